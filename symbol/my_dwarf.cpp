#include "symbol/my_dwarf.h"

#include <algorithm>

#include "symbol/dwarf/accessors.h"
#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{
RangeL::RangeL(const dwarf::compilation_unit& unit) : unit(unit) {}

void RangeL::ReadRange(bool fileHasDebugRanges)
{
    // Version 5 range lists live in .debug_rnglists, which the reader does not take: those units use
    // their line table's sequences like units without ranges.
    IgnoreReaderErrors([&] {
        const dwarf::die& root = unit.root();
        if (unit.version() < 5 && fileHasDebugRanges && root.has(dwarf::DW_AT_ranges)) {
            for (const auto& range : dwarf::at_ranges(root)) {
                if (range.first < range.second) {
                    addrRanges.emplace(range.first, range.second);
                }
            }
        }
    });
    if (!addrRanges.empty()) {
        return;
    }
    LoadLineTable();
    bool open = false;
    std::uint64_t sequenceStart = 0;
    std::uint64_t lastAddress = 0;
    for (const Row& row : rows) {
        if (!open) {
            sequenceStart = row.address;
            open = true;
        }
        lastAddress = row.address;
        if (row.endSequence) {
            addrRanges.emplace(sequenceStart, std::max(sequenceStart, row.address));
            open = false;
        }
    }
    if (open && lastAddress > sequenceStart) {
        addrRanges.emplace(sequenceStart, lastAddress);
    }
}

bool RangeL::Covers(std::uint64_t addr) const
{
    auto after = addrRanges.upper_bound(addr);
    return after != addrRanges.begin() && std::prev(after)->second >= addr;
}

void RangeL::LoadLineTable()
{
    if (lineTableLoaded) {
        return;
    }
    lineTableLoaded = true;
    IgnoreReaderErrors([&] {
        lineTable = unit.get_line_table();
        for (const auto& row : lineTable) {
            rows.push_back({row.address, row.file, row.line, row.end_sequence});
        }
    });
}

std::size_t RangeL::FindAddress(std::uint64_t addr) const
{
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (rows[i].address <= addr && addr < rows[i + 1].address && !rows[i].endSequence) {
            return i;
        }
    }
    return rows.size();
}

void RangeL::FindLine(std::uint64_t addr, DwarfEntry& entry)
{
    LoadLineTable();
    std::size_t index = FindAddress(addr);
    if (index == rows.size() || rows[index].file == nullptr) {
        return;
    }
    entry.found = true;
    entry.file = rows[index].file->path;
    entry.line = rows[index].line;
}

MyDwarf::MyDwarf(const dwarf::dwarf& file, const std::string& path) : dwarfFile(file), path(path) {}

void MyDwarf::FindLine(std::uint64_t addr, DwarfEntry& entry)
{
    for (RangeL& range : unitRanges) {
        if (range.Covers(addr)) {
            range.FindLine(addr, entry);
            if (entry.found) {
                return;
            }
        }
    }
}

void MyDwarf::LoadDwarf(std::uint64_t addr, DwarfEntry& entry)
{
    if (allLoaded) {
        return;
    }
    if (units.empty()) {
        units = dwarfFile.compilation_units();
    }
    bool hasDebugRanges = dwarfFile.has_section(dwarf::section_type::ranges);
    while (loadedCount < units.size()) {
        unitRanges.emplace_back(units[loadedCount]);
        ++loadedCount;
        RangeL& range = unitRanges.back();
        range.ReadRange(hasDebugRanges);
        if (range.Covers(addr)) {
            range.FindLine(addr, entry);
            if (entry.found) {
                return;
            }
        }
    }
    allLoaded = true;
}

} // namespace SORVANT_SYM
