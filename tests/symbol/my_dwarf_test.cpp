#include "symbol/my_dwarf.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "symbol/dwarf/accessors.h"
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

// As the resolver asks: the units read so far first, then further ones.
DwarfEntry LookUp(MyDwarf& dwarf, std::uint64_t addr)
{
    DwarfEntry entry;
    dwarf.FindLine(addr, entry);
    if (!entry.found) {
        dwarf.LoadDwarf(addr, entry);
    }
    return entry;
}

// The lookup done the plain way, over every unit of the file and every row of its line table: the units
// in file order, each with its ranges (from its range list, else one per line-table sequence; of two
// ranges with one start the first stands, and a range's end is included), and the first unit that
// covers the address and has a row for it answers with its first row in table order whose address is not
// above the address, whose next row's address is above it, and which does not end a sequence.
class PlainLookup
{
public:
    explicit PlainLookup(const dwarf::dwarf& file) : file(file)
    {
        bool hasDebugRanges = file.has_section(dwarf::section_type::ranges);
        for (const dwarf::compilation_unit& cu : file.compilation_units()) {
            Unit unit;
            unit.table = cu.get_line_table();
            unit.rows.assign(unit.table.begin(), unit.table.end());
            const dwarf::die& root = cu.root();
            if (cu.version() < 5 && hasDebugRanges && root.has(dwarf::DW_AT_ranges)) {
                for (const auto& range : dwarf::at_ranges(root)) {
                    if (range.first < range.second) {
                        unit.ranges.emplace(range.first, range.second);
                    }
                }
            }
            if (unit.ranges.empty()) {
                std::size_t start = 0;
                for (std::size_t i = 0; i < unit.rows.size(); ++i) {
                    if (unit.rows[i].end_sequence) {
                        std::uint64_t from = unit.rows[start].address;
                        unit.ranges.emplace(from, std::max(from, unit.rows[i].address));
                        start = i + 1;
                    }
                }
                if (start < unit.rows.size() && unit.rows.back().address > unit.rows[start].address) {
                    unit.ranges.emplace(unit.rows[start].address, unit.rows.back().address);
                }
            }
            units.push_back(std::move(unit));
        }
    }

    DwarfEntry Find(std::uint64_t addr) const
    {
        DwarfEntry entry;
        for (const Unit& unit : units) {
            if (!Covers(unit, addr)) {
                continue;
            }
            for (std::size_t i = 0; i + 1 < unit.rows.size(); ++i) {
                const auto& row = unit.rows[i];
                if (!row.end_sequence && row.address <= addr && addr < unit.rows[i + 1].address) {
                    entry.found = true;
                    entry.file = row.file->path;
                    entry.line = row.line;
                    return entry;
                }
            }
        }
        return entry;
    }

    std::size_t CoveringUnits(std::uint64_t addr) const
    {
        return static_cast<std::size_t>(
            std::count_if(units.begin(), units.end(), [addr](const Unit& unit) { return Covers(unit, addr); }));
    }

    // Addresses where the answer may change: each row's address, each range's ends, one on either side.
    std::vector<std::uint64_t> EdgeAddresses() const
    {
        std::vector<std::uint64_t> edges;
        for (const Unit& unit : units) {
            for (const auto& row : unit.rows) {
                edges.insert(edges.end(), {row.address - 1, row.address, row.address + 1});
            }
            for (const auto& range : unit.ranges) {
                edges.insert(edges.end(), {range.first - 1, range.first, range.second, range.second + 1});
            }
        }
        return edges;
    }

private:
    struct Unit {
        dwarf::line_table table;
        std::vector<dwarf::line_table::entry> rows;
        std::map<std::uint64_t, std::uint64_t> ranges;
    };

    static bool Covers(const Unit& unit, std::uint64_t addr)
    {
        auto after = unit.ranges.upper_bound(addr);
        return after != unit.ranges.begin() && std::prev(after)->second >= addr;
    }

    dwarf::dwarf file;
    std::vector<Unit> units;
};

} // namespace

// The multi-unit program built four ways: every lookup, whatever the order of the addresses (and so of
// the units read), answers as the plain walk over all units and rows does, on every address of the
// program and around every row and range edge.
TEST(MyDwarf, LooksUpEveryAddressAsThePlainWalkOverUnitsAndRows)
{
    for (const char* name : {"scale-gcc-dwarf4", "scale-gcc-dwarf5", "scale-clang-dwarf4", "scale-clang-dwarf5"}) {
        SCOPED_TRACE(name);
        std::string path = std::string(RESOLVER_FIXTURE_DIR) + "/" + name;
        PlainLookup plain(OpenFixture(path).dwarfFile);
        std::vector<std::uint64_t> addrs = plain.EdgeAddresses();
        ASSERT_GT(addrs.size(), 1000u);
        std::uint64_t top = *std::max_element(addrs.begin(), addrs.end());
        std::mt19937_64 random(42);
        std::uniform_int_distribution<std::uint64_t> anywhere(0, top + 0x100);
        for (int i = 0; i < 20000; ++i) {
            addrs.push_back(anywhere(random));
        }
        // Every address from 0 (where the linker dropped copies of shared code) past the last row, merged
        // identical functions included.
        for (std::uint64_t addr = 0; addr <= top + 0x100; ++addr) {
            addrs.push_back(addr);
        }
        std::size_t shared = static_cast<std::size_t>(std::count_if(
            addrs.begin(), addrs.end(), [&plain](std::uint64_t addr) { return plain.CoveringUnits(addr) > 1; }));
        EXPECT_GT(shared, 100u);

        std::vector<std::uint64_t> ascending = addrs;
        std::sort(ascending.begin(), ascending.end());
        std::shuffle(addrs.begin(), addrs.end(), random);
        for (const auto& order : {ascending, addrs}) {
            MyDwarf dwarf = OpenFixture(path);
            std::size_t found = 0;
            int mismatches = 0;
            for (std::uint64_t addr : order) {
                DwarfEntry expected = plain.Find(addr);
                DwarfEntry entry = LookUp(dwarf, addr);
                found += entry.found ? 1 : 0;
                if (entry.found != expected.found || entry.file != expected.file || entry.line != expected.line) {
                    ADD_FAILURE() << std::hex << "0x" << addr << ": " << entry.file << ":" << std::dec << entry.line
                                  << " (found " << entry.found << "), the walk gives " << expected.file << ":"
                                  << expected.line << " (found " << expected.found << ")";
                    if (++mismatches == 10) {
                        break;
                    }
                }
            }
            EXPECT_GT(found, order.size() / 4);
        }
    }
}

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
        for (const RangeL::AddrRange& range : unit.addrRanges) {
            bool endStartsAnother = false;
            for (RangeL& other : dwarf.unitRanges) {
                for (const RangeL::AddrRange& otherRange : other.addrRanges) {
                    endStartsAnother = endStartsAnother || otherRange.start == range.end;
                }
            }
            DwarfEntry atStart;
            unit.FindLine(range.start, atStart);
            EXPECT_TRUE(atStart.found);
            if (!endStartsAnother) {
                EXPECT_TRUE(unit.Covers(range.end));
                DwarfEntry atEnd;
                unit.FindLine(range.end, atEnd);
                EXPECT_FALSE(atEnd.found) << std::hex << range.end;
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
