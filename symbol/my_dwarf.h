// The DWARF data of one recorded file, read lazily: compilation units one at a time until one covers
// the address asked for, a unit's line table only when a lookup first falls into it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
    explicit RangeL(const dwarf::compilation_unit& unit);

    // Fills `addrRanges` from the unit's range list, else from its line table's sequences. A unit whose
    // DWARF cannot be read keeps no ranges: it never stops the units after it from being read.
    void ReadRange(bool fileHasDebugRanges);
    // A range whose start is the greatest not above `addr` ends at or above it.
    bool Covers(std::uint64_t addr) const;
    // Sets `entry` from the row that covers `addr`; leaves it unchanged when none does.
    void FindLine(std::uint64_t addr, DwarfEntry& entry);

    // Start to end; lookups treat the end as inclusive.
    std::map<std::uint64_t, std::uint64_t> addrRanges;
    bool lineTableLoaded = false;
    dwarf::line_table lineTable;
    dwarf::compilation_unit unit;

private:
    struct Row {
        std::uint64_t address;
        const dwarf::file* file;
        std::uint32_t line;
        bool endSequence;
    };

    // Decodes the table once into `rows`; a table that fails to decode leaves the rows read before.
    void LoadLineTable();
    // Index of the first row whose address is not above `addr`, below the next row's address, and which
    // does not end a sequence; the row count when there is none.
    std::size_t FindAddress(std::uint64_t addr) const;

    std::vector<Row> rows;
};

class MyDwarf
{
public:
    MyDwarf(const dwarf::dwarf& file, const std::string& path);

    // Reads further units until one covers `addr` and finds its row.
    void LoadDwarf(std::uint64_t addr, DwarfEntry& entry);
    // Looks `addr` up in the units already read.
    void FindLine(std::uint64_t addr, DwarfEntry& entry);

    dwarf::dwarf dwarfFile;
    std::string path;
    bool allLoaded = false;
    std::size_t loadedCount = 0;
    std::vector<RangeL> unitRanges;
    std::vector<dwarf::compilation_unit> units;
};

} // namespace SORVANT_SYM
