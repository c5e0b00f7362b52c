/*
 * Tests that a rangelist built over an in-memory ranges section, or from literal pairs, yields the
 * expected address pairs. Each section-backed list takes an offset into the section, an address
 * size and a base address, in that order. A pair whose start is all ones for the address size sets
 * a new base instead of producing a range, and a 0,0 pair ends the list. The `all` helper drains
 * an iterator into a vector so whole lists compare in one assertion.
 */
#include "symbol/dwarf/rangelist.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Walks from begin() to end() with the iterator alone, so each test also checks that the iterator
// stops at the list's terminator.
Ranges all(const rangelist& list)
{
    Ranges out;
    for (auto it = list.begin(); it != list.end(); ++it)
        out.push_back(*it);
    return out;
}

// The dwarf format is left unknown because range entries are sized by the address size alone.
std::shared_ptr<section> ranges_section(const Bytes& b, unsigned address_size)
{
    return std::make_shared<section>(section_type::ranges, b.b.data(), b.size(),
                                     b.big_endian ? byte_order::msb : byte_order::lsb, dwarf_format::unknown,
                                     address_size);
}

TEST(DwarfRangelist, BaseAddressSelectionAndEnd)
{
    Bytes b;
    b.u32(0xdead).u32(0xbeef); // before the list
    // With base 0x100, the pair 0x10,0x20 gives 0x110..0x120. Then 0xffffffff with 0x500 sets the
    // base to 0x500, so 0x10,0x20 gives 0x510..0x520, and 0,0 ends the list.
    b.u32(0x10).u32(0x20).u32(0xffffffff).u32(0x500).u32(0x10).u32(0x20).u32(0).u32(0);
    // Offset 8 skips the two leading words, and address size 4 matches the u32 entries. contains()
    // below treats each end as exclusive, so 0x120 is outside.
    rangelist list(ranges_section(b, 8), 8, 4, 0x100);
    EXPECT_EQ(all(list), (Ranges{{0x110, 0x120}, {0x510, 0x520}}));
    EXPECT_TRUE(list.contains(0x110));
    EXPECT_FALSE(list.contains(0x120));
    EXPECT_TRUE(list.contains(0x51f));
    EXPECT_FALSE(list.contains(0x200));

    // The address size of the section applies when the unit gives none; big-endian pairs.
    Bytes be(true);
    be.u16(0xffff).u16(0x1000).u16(1).u16(2).u16(0).u16(0);
    // The unit's address size is 0, so the section's size of 2 is used. 0xffff selects base
    // 0x1000, and the pair 1,2 becomes 0x1001..0x1002.
    EXPECT_EQ(all(rangelist(ranges_section(be, 2), 0, 0, 0)), (Ranges{{0x1001, 0x1002}}));
    Bytes one;
    one.u8(0xff).u8(0x40).u8(1).u8(3).u8(0).u8(0);
    // One-byte addresses: 0xff selects base 0x40, so 1,3 becomes 0x41..0x43.
    EXPECT_EQ(all(rangelist(ranges_section(one, 1), 0, 1, 0)), (Ranges{{0x41, 0x43}}));

    Bytes empty;
    empty.u64(0).u64(0);
    // A list whose first entry is the terminator is empty, even with a nonzero base.
    rangelist none(ranges_section(empty, 8), 0, 8, 0x100);
    EXPECT_TRUE(none.begin() == none.end());
}

TEST(DwarfRangelist, MalformedLists)
{
    Bytes unterminated;
    unterminated.u32(1).u32(2);
    rangelist cut(ranges_section(unterminated, 4), 0, 4, 0);
    auto it = cut.begin();
    EXPECT_EQ(*it, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    // The first pair reads fine. Advancing past it looks for the next entry beyond the 8-byte
    // section and throws.
    ExpectMessage([&] { ++it; }, "cannot read past end of DWARF section");
    // An offset of 1000 lies past the 8-byte section, so begin() fails when it reads the first
    // entry.
    ExpectMessage([&] { rangelist(ranges_section(unterminated, 4), 1000, 4, 0).begin(); },
                  "cannot read past end of DWARF section");
    ExpectMessage([&] { rangelist(ranges_section(unterminated, 4), 0, 3, 0).begin(); }, "address size 3 not supported");
}

TEST(DwarfRangelist, InMemoryPairs)
{
    EXPECT_EQ(all(rangelist{{1, 3}, {5, 9}}), (Ranges{{1, 3}, {5, 9}}));
    EXPECT_EQ(all(rangelist{{1, 3}, {0, 0}, {5, 9}}), (Ranges{{1, 3}}));
    // In-memory pairs follow the same rules: an all-ones start makes 0x100 the base, so 1,2 is
    // returned as 0x101..0x102.
    EXPECT_EQ(all(rangelist{{~std::uint64_t{0}, 0x100}, {1, 2}}), (Ranges{{0x101, 0x102}}));
    EXPECT_TRUE(rangelist{}.begin() == rangelist{}.end());
    // An iterator keeps working after its list is gone, and copies share the pairs.
    auto it = rangelist{{1, 3}, {5, 9}}.begin();
    ++it;
    EXPECT_EQ(*it, (std::pair<std::uint64_t, std::uint64_t>{5, 9}));
    rangelist copy = [] {
        rangelist original{{7, 8}};
        return original;
    }();
    EXPECT_TRUE(copy.contains(7));
}

} // namespace
} // namespace dwarf
