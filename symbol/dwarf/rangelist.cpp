/*
 * Walks lists of address ranges stored as pairs of addresses. A list is either read from a section
 * at an offset or built in memory from given pairs. Both constructors leave a section whose offset
 * 0 is the list's first pair, so iterator positions count from the list start. begin() loads the
 * first pair through operator++, which adds the current base to each pair, treats a pair led by
 * the all-ones address as a new base, and becomes end() at a (0, 0) pair.
 */
#include "symbol/dwarf/rangelist.h"

#include <vector>

namespace dwarf
{

namespace
{

// A section over bytes it owns: iterators keep an in-memory list alive through the section alone.
struct owned_section : section {
    std::vector<std::uint8_t> bytes;

    explicit owned_section(std::vector<std::uint8_t> data)
        : section(section_type::ranges, nullptr, 0, byte_order::lsb, dwarf_format::unknown, 8), bytes(std::move(data))
    {
        begin = bytes.data();
        end = begin + bytes.size();
    }
};

// Writes `v` low byte first, matching the section's lsb order: 0x1234 gives 34 12 00 00 00 00 00
// 00.
void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

rangelist::rangelist(const std::shared_ptr<section>& s, std::uint64_t off, unsigned unit_addr_size,
                     std::uint64_t unit_low_pc)
    : base(unit_low_pc)
{
    // An offset past the section gives an empty slice, whose first read fails.
    std::uint64_t start = off < s->size() ? off : s->size();
    sec = std::make_shared<section>(s->type, s->begin + start, s->size() - start, s->order, s->format,
                                    unit_addr_size ? unit_addr_size : s->address_size);
}

rangelist::rangelist(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve((ranges.size() + 1) * 16);
    for (const auto& range : ranges) {
        append_le64(bytes, range.first);
        append_le64(bytes, range.second);
    }
    // This (0, 0) pair ends the list for operator++. A (0, 0) among the given pairs would end it
    // there too.
    append_le64(bytes, 0);
    append_le64(bytes, 0);
    sec = std::make_shared<owned_section>(std::move(bytes));
}

rangelist::iterator rangelist::begin() const
{
    if (!sec)
        return end();
    iterator it(sec, base);
    ++it;
    return it;
}

rangelist::iterator rangelist::end() const
{
    return iterator();
}

bool rangelist::contains(std::uint64_t addr) const
{
    for (iterator it = begin(); it != end(); ++it) {
        auto range = *it;
        if (range.first <= addr && addr < range.second)
            return true;
    }
    return false;
}

rangelist::iterator& rangelist::iterator::operator++()
{
    if (!sec)
        return *this;
    unsigned size = sec->address_size;
    // The all-ones address of the unit's size, 0xffffffff for size 4. The shift is skipped at size
    // 8, where shifting a 64-bit value by 64 is undefined.
    std::uint64_t largest = size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
    cursor c(sec, pos);
    for (;;) {
        std::uint64_t first = c.address();
        std::uint64_t second = c.address();
        if (first == 0 && second == 0) {
            *this = iterator();
            return *this;
        }
        if (first == largest) {
            // The new base stays in the iterator and applies to every later pair: base 0x1000,
            // then (0x10, 0x20), gives [0x1010, 0x1020).
            base = second;
            continue;
        }
        low = first + base;
        high = second + base;
        pos = c.get_section_offset();
        return *this;
    }
}

} // namespace dwarf
