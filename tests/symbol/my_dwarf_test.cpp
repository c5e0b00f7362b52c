#include "symbol/my_dwarf.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "symbol/elf/mmap_loader.h"
#include "tests/symbol/command_output.h"

using namespace SORVANT_SYM;

namespace
{

// The fixture executable: its first unit holds main, its second one Leaf.
const std::string FIXTURE = std::string(RESOLVER_FIXTURE_DIR) + "/qxfix";

MyDwarf OpenFixture(const std::string& path = FIXTURE)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    elf::elf file(elf::create_mmap_loader(fd));
    return MyDwarf(dwarf::dwarf(std::make_shared<dwarf::elf::elf_loader<elf::elf>>(file)), path);
}

std::uint64_t NmAddress(const std::string& name)
{
    return NmSymbol(FIXTURE, name).first;
}

} // namespace

TEST(MyDwarf, ReadsUnitsOnlyUntilOneCoversTheAddress)
{
    MyDwarf dwarf = OpenFixture();
    std::uint64_t main = NmAddress("main");
    std::uint64_t leaf = NmAddress("_ZN5qxfix4LeafEPmi");
    ASSERT_NE(main, 0u);
    ASSERT_NE(leaf, 0u);

    DwarfEntry first;
    dwarf.LoadDwarf(main, first);
    EXPECT_TRUE(first.found);
    EXPECT_EQ(dwarf.loadedCount, 1u);

    DwarfEntry notYetRead;
    dwarf.FindLine(leaf, notYetRead);
    EXPECT_FALSE(notYetRead.found);
    DwarfEntry second;
    dwarf.LoadDwarf(leaf, second);
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.file.substr(second.file.rfind('/') + 1), "fixture_leaf.cpp");
    EXPECT_EQ(dwarf.loadedCount, 2u);
    EXPECT_FALSE(dwarf.allLoaded);

    DwarfEntry again;
    dwarf.FindLine(main, again);
    EXPECT_TRUE(again.found);
    EXPECT_EQ(again.line, first.line);

    DwarfEntry nowhere;
    dwarf.LoadDwarf(0x10, nowhere);
    EXPECT_FALSE(nowhere.found);
    EXPECT_TRUE(dwarf.allLoaded);
    EXPECT_EQ(dwarf.unitRanges.size(), 2u);
}

TEST(MyDwarf, TheEndOfASequenceBelongsToNoRow)
{
    MyDwarf dwarf = OpenFixture();
    DwarfEntry all;
    dwarf.LoadDwarf(0x10, all);
    ASSERT_TRUE(dwarf.allLoaded);
    int checked = 0;
    for (RangeL& unit : dwarf.unitRanges) {
        for (const auto& range : unit.addrRanges) {
            bool endStartsAnother = false;
            for (RangeL& other : dwarf.unitRanges) {
                endStartsAnother = endStartsAnother || other.addrRanges.count(range.second) != 0;
            }
            DwarfEntry atStart;
            unit.FindLine(range.first, atStart);
            EXPECT_TRUE(atStart.found);
            if (!endStartsAnother) {
                EXPECT_TRUE(unit.Covers(range.second));
                DwarfEntry atEnd;
                unit.FindLine(range.second, atEnd);
                EXPECT_FALSE(atEnd.found) << std::hex << range.second;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(MyDwarf, AUnitThatCannotBeReadNeverBlocksTheUnitsAfterIt)
{
    // A copy whose first line table (the first unit's, which gives that unit its ranges) has a version
    // no reader knows. Named after this process, as the native and the cross-built trees may run this
    // test at the same moment and share the temporary directory.
    std::string copy = testing::TempDir() + "/qxfix-bad-line-table-" + std::to_string(getpid());
    std::ifstream in(FIXTURE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        int fd = open(FIXTURE.c_str(), O_RDONLY | O_CLOEXEC);
        elf::elf file(elf::create_mmap_loader(fd));
        std::uint64_t versionAt = file.get_section(".debug_line").get_hdr().sh_offset + 4;
        ASSERT_LT(versionAt + 2, bytes.size());
        bytes[versionAt] = 99;
        bytes[versionAt + 1] = 0;
    }
    std::ofstream(copy, std::ios::binary) << bytes;

    MyDwarf dwarf = OpenFixture(copy);
    // As a lookup asks: the units read so far first, then further ones.
    auto lookUp = [&dwarf](std::uint64_t addr) {
        DwarfEntry entry;
        dwarf.FindLine(addr, entry);
        if (!entry.found) {
            dwarf.LoadDwarf(addr, entry);
        }
        return entry.found;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(lookUp(NmAddress("_ZN5qxfix4LeafEPmi")));
        EXPECT_EQ(dwarf.loadedCount, 2u);
        EXPECT_FALSE(lookUp(NmAddress("main")));
    }
    EXPECT_TRUE(dwarf.unitRanges[0].addrRanges.empty());
    std::remove(copy.c_str());
}
