// The DWARF data of one recorded file, read lazily: compilation units one at a time until one covers
// the address asked for, a unit's line table only when a lookup first falls into it (or when the unit's
// ranges have to come from it). Lookups take logarithmic time in the number of units read and of rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "symbol/address_index.h"
#include "symbol/dwarf/dwarf.h"
#include "symbol/dwarf/line.h"

namespace SORVANT_SYM
{

struct DwarfEntry {
    std::uint32_t line = 0;
    std::string file;
    bool found = false;
};

// One compilation unit that has been read.
class RangeL
{
public:
    // Addresses from `start` to `end`, both included.
    struct AddrRange {
        std::uint64_t start;
        std::uint64_t end;
    };

    explicit RangeL(const dwarf::compilation_unit& unit);

    // Fills `addrRanges` from the unit's range list, else from its line table's sequences. A unit whose
    // DWARF cannot be read keeps no ranges: it never stops the units after it from being read.
    void ReadRange(bool fileHasDebugRanges);
    // A range whose start is the greatest not above `addr` ends at or above it.
    bool Covers(std::uint64_t addr) const;
    // Sets `entry` from the row that covers `addr`: the first in table order whose address is not above
    // `addr`, whose next row's address is above it, and which does not end a sequence. Leaves `entry`
    // unchanged when there is none.
    void FindLine(std::uint64_t addr, DwarfEntry& entry);

    // Sorted by start, one range per start (the first the unit gives).
    std::vector<AddrRange> addrRanges;
    bool lineTableLoaded = false;
    dwarf::line_table lineTable;
    dwarf::compilation_unit unit;

private:
    // The line a row that covers addresses gives them.
    struct RowLine {
        std::uint32_t line;
        // Index into the table's file list.
        std::uint32_t file;
    };

    // Runs the table's program for the ranges of its sequences alone. Its rows are not kept: most units
    // read for their ranges are never looked up in, and keeping every row of them would cost more memory
    // (and its page faults) than running a program again for the units that are.
    void ReadSequences();
    // Decodes the table once, keeping each row that covers addresses. A table that fails to decode keeps
    // the rows read before.
    void LoadLineTable();

    // Of each row that covers addresses, in table order: the addresses (until the rows are indexed) and
    // the line.
    std::vector<AddressIndex::Interval> rowIntervals;
    std::vector<RowLine> rowLines;
    bool rowsIndexed = false;
    AddressIndex rowIndex;
};

class MyDwarf
{
public:
    MyDwarf(const dwarf::dwarf& file, const std::string& path);

    // Reads further units until one covers `addr` and finds its row.
    void LoadDwarf(std::uint64_t addr, DwarfEntry& entry);
    // Looks `addr` up in the units already read: the first unit in file order that covers it and has a
    // row for it answers.
    void FindLine(std::uint64_t addr, DwarfEntry& entry);

    dwarf::dwarf dwarfFile;
    std::string path;
    bool allLoaded = false;
    std::size_t loadedCount = 0;
    std::vector<RangeL> unitRanges;

private:
    // The units read so far, by the addresses their ranges cover (the first unit read owns an address
    // that several cover).
    AddressIndex unitIndex;
};

} // namespace SORVANT_SYM
