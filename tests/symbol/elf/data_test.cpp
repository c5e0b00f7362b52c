/*
 * Checks that canon_hdr turns raw program headers, symbols and section headers of either ELF class
 * and byte order into the same canonical structs, and that special section indexes print as names.
 * Raw writes the fields in one layout's on-disk order, each test canonicalises them, and the
 * widened fields are compared.
 */
#include "symbol/elf/data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using elf::elfclass;
using elf::elfdata;

// Serialises numbers of the given widths in one byte order.
std::vector<unsigned char> Raw(elfdata order, std::initializer_list<std::pair<int, std::uint64_t>> fields)
{
    std::vector<unsigned char> out;
    for (auto [width, value] : fields) {
        for (int i = 0; i < width; ++i) {
            // For lsb the lowest byte comes first (shifts 0, 8, ...); for msb the highest comes
            // first, so a 4-byte 0x1234 becomes 00 00 12 34.
            int shift = order == elfdata::lsb ? i * 8 : (width - 1 - i) * 8;
            out.push_back(static_cast<unsigned char>(value >> shift));
        }
    }
    return out;
}

TEST(ElfData, ProgramHeadersOfBothClassesAndOrdersCanonicaliseAlike)
{
    // 32-bit layout keeps p_flags after p_memsz; 64-bit puts it second.
    auto be32 = Raw(elfdata::msb,
                    {{4, 1}, {4, 0x1000}, {4, 0x8048000}, {4, 0x8048001}, {4, 0x234}, {4, 0x567}, {4, 5}, {4, 0x1000}});
    auto le64 = Raw(elfdata::lsb,
                    {{4, 1}, {4, 5}, {8, 0x1000}, {8, 0x8048000}, {8, 0x8048001}, {8, 0x234}, {8, 0x567}, {8, 0x1000}});
    // The field lists must fill exactly one record: eight 4-byte words make 32 bytes, and two
    // 4-byte plus six 8-byte words make 56.
    ASSERT_EQ(be32.size(), elf::raw_size<elf::Phdr>(elfclass::_32));
    ASSERT_EQ(le64.size(), elf::raw_size<elf::Phdr>(elfclass::_64));
    elf::Phdr a{}, b{};
    elf::canon_hdr(&a, be32.data(), elfclass::_32, elfdata::msb);
    elf::canon_hdr(&b, le64.data(), elfclass::_64, elfdata::lsb);
    // Every byte is compared, not only the checked fields, so the two layouts must produce one
    // identical record.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    EXPECT_EQ(a.p_flags, 5u);
    EXPECT_EQ(a.p_vaddr, 0x8048000u);
    EXPECT_EQ(a.p_memsz, 0x567u);
}

TEST(ElfData, SymbolsOfBothClassesAndOrdersCanonicaliseAlike)
{
    // 32-bit: name, value, size, info, other, shndx. 64-bit: name, info, other, shndx, value, size.
    auto be32 = Raw(elfdata::msb, {{4, 7}, {4, 0x80481f0}, {4, 0x2c}, {1, 0x12}, {1, 2}, {2, 0xfff1}});
    auto le64 = Raw(elfdata::lsb, {{4, 7}, {1, 0x12}, {1, 2}, {2, 0xfff1}, {8, 0x80481f0}, {8, 0x2c}});
    elf::Sym a{}, b{};
    elf::canon_hdr(&a, be32.data(), elfclass::_32, elfdata::msb);
    elf::canon_hdr(&b, le64.data(), elfclass::_64, elfdata::lsb);
    for (const elf::Sym& s : {a, b}) {
        EXPECT_EQ(s.st_name, 7u);
        EXPECT_EQ(s.st_value, 0x80481f0u);
        EXPECT_EQ(s.st_size, 0x2cu);
        // The info byte 0x12 splits into binding 1 in its high nibble and type STT_FUNC in its low
        // nibble.
        EXPECT_EQ(s.binding(), 1);
        EXPECT_EQ(s.type(), elf::STT_FUNC);
        EXPECT_EQ(s.st_other, 2);
        EXPECT_EQ(s.st_shndx, 0xfff1);
    }
}

TEST(ElfData, SectionHeaderOf32BitBigEndianWidensEveryField)
{
    auto raw =
        Raw(elfdata::msb,
            {{4, 0x11}, {4, 3}, {4, 0x80000002}, {4, 0x1234}, {4, 0x40}, {4, 0x99}, {4, 6}, {4, 9}, {4, 4}, {4, 16}});
    ASSERT_EQ(raw.size(), elf::raw_size<elf::Shdr>(elfclass::_32));
    elf::Shdr s{};
    elf::canon_hdr(&s, raw.data(), elfclass::_32, elfdata::msb);
    EXPECT_EQ(s.sh_name, 0x11u);
    EXPECT_EQ(s.sh_type, elf::SHT_STRTAB);
    // A 32-bit flag word with its top bit set must be zero-extended into the wider sh_flags, not
    // sign-extended.
    EXPECT_EQ(s.sh_flags, 0x80000002u);
    EXPECT_EQ(s.sh_addr, 0x1234u);
    EXPECT_EQ(s.sh_offset, 0x40u);
    EXPECT_EQ(s.sh_size, 0x99u);
    EXPECT_EQ(s.sh_link, 6u);
    EXPECT_EQ(s.sh_info, 9u);
    EXPECT_EQ(s.sh_addralign, 4u);
    EXPECT_EQ(s.sh_entsize, 16u);
}

TEST(ElfData, UnknownClassOrOrderLeavesRecordUnchanged)
{
    // Filling the input with 0xab makes any write visible. sh_name keeping 42 and sh_size staying
    // 0 show that neither the bad class nor the bad order touched the record.
    std::vector<unsigned char> raw(64, 0xab);
    elf::Shdr s{};
    s.sh_name = 42;
    elf::canon_hdr(&s, raw.data(), static_cast<elfclass>(3), elfdata::lsb);
    elf::canon_hdr(&s, raw.data(), elfclass::_64, static_cast<elfdata>(0));
    EXPECT_EQ(s.sh_name, 42u);
    EXPECT_EQ(s.sh_size, 0u);
}

TEST(ElfData, SpecialSectionIndexNames)
{
    // Only 0, 0xfff1 and 0xfff2 get names here. Other values, including 0xff00 and 0xffff, print
    // as plain decimal.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0, "undef"}, {0xfff1, "abs"}, {0xfff2, "common"}, {7, "7"}, {0xff00, "65280"}, {0xffff, "65535"},
    };
    for (auto [value, text] : cases) {
        EXPECT_EQ(elf::enums::to_string(static_cast<elf::enums::shn>(value)), text) << value;
    }
}

} // namespace
