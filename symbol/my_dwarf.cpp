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
                    addrRanges.push_back({range.first, range.second});
                }
            }
        }
    });
    if (addrRanges.empty()) {
        ReadSequences();
    }
    // Of several ranges with one start, the first one stands.
    std::stable_sort(addrRanges.begin(), addrRanges.end(),
                     [](const AddrRange& a, const AddrRange& b) { return a.start < b.start; });
    addrRanges.erase(std::unique(addrRanges.begin(), addrRanges.end(),
                                 [](const AddrRange& a, const AddrRange& b) { return a.start == b.start; }),
                     addrRanges.end());
}

bool RangeL::Covers(std::uint64_t addr) const
{
    std::size_t index = LastAtOrBelow(addrRanges, addr, [](const AddrRange& range) { return range.start; });
    return index < addrRanges.size() && addrRanges[index].end >= addr;
}

void RangeL::ReadSequences()
{
    // A sequence runs from its first row to the row that ends it; one left open by the table's end, to
    // its last row.
    bool open = false;
    std::uint64_t sequenceStart = 0;
    std::uint64_t lastAddress = 0;
    IgnoreReaderErrors([&] {
        lineTable = unit.get_line_table();
        lineTable.for_each_row([&](const dwarf::line_table::entry& row) {
            if (!open) {
                sequenceStart = row.address;
                open = true;
            }
            lastAddress = row.address;
            if (row.end_sequence) {
                addrRanges.push_back({sequenceStart, std::max(sequenceStart, row.address)});
                open = false;
            }
        });
    });
    if (open && lastAddress > sequenceStart) {
        addrRanges.push_back({sequenceStart, lastAddress});
    }
}

void RangeL::LoadLineTable()
{
    if (lineTableLoaded) {
        return;
    }
    lineTableLoaded = true;
    // A row covers from its address up to the next row's when it does not end a sequence.
    bool previous = false;
    std::uint64_t lastAddress = 0;
    RowLine lastLine{};
    bool lastEnds = true;
    IgnoreReaderErrors([&] {
        lineTable = unit.get_line_table();
        lineTable.for_each_row([&](const dwarf::line_table::entry& row) {
            if (previous && !lastEnds && lastAddress < row.address) {
                rowIntervals.push_back({lastAddress, row.address - 1, static_cast<std::uint32_t>(rowLines.size())});
                rowLines.push_back(lastLine);
            }
            previous = true;
            lastAddress = row.address;
            lastLine = {row.line, row.file_index};
            lastEnds = row.end_sequence;
        });
    });
}

void RangeL::FindLine(std::uint64_t addr, DwarfEntry& entry)
{
    LoadLineTable();
    if (!rowsIndexed) {
        rowsIndexed = true;
        rowIndex = AddressIndex::Build(std::move(rowIntervals));
        rowIntervals = {};
    }
    AddressIndex::Hit hit = rowIndex.Find(addr);
    if (hit.owner == AddressIndex::NO_OWNER) {
        return;
    }
    const RowLine& row = rowLines[hit.owner];
    entry.found = true;
    entry.file = lineTable.get_file(row.file)->path;
    entry.line = row.line;
}

MyDwarf::MyDwarf(const dwarf::dwarf& file, const std::string& path) : dwarfFile(file), path(path) {}

void MyDwarf::FindLine(std::uint64_t addr, DwarfEntry& entry)
{
    AddressIndex::Hit hit = unitIndex.Find(addr);
    if (hit.owner == AddressIndex::NO_OWNER) {
        return;
    }
    unitRanges[hit.owner].FindLine(addr, entry);
    // Only where another unit covers part of the same stretch can a later unit answer.
    for (std::size_t i = hit.owner + 1; !entry.found && hit.shared && i < unitRanges.size(); ++i) {
        if (unitRanges[i].Covers(addr)) {
            unitRanges[i].FindLine(addr, entry);
        }
    }
}

void MyDwarf::LoadDwarf(std::uint64_t addr, DwarfEntry& entry)
{
    if (allLoaded) {
        return;
    }
    const std::vector<dwarf::compilation_unit>& units = dwarfFile.compilation_units();
    // One place per unit at once: a program's start pays for every page that copies as the list grows
    // would touch.
    unitRanges.reserve(units.size());
    bool hasDebugRanges = dwarfFile.has_section(dwarf::section_type::ranges);
    while (loadedCount < units.size()) {
        auto owner = static_cast<std::uint32_t>(unitRanges.size());
        unitRanges.emplace_back(units[loadedCount]);
        ++loadedCount;
        RangeL& range = unitRanges.back();
        range.ReadRange(hasDebugRanges);
        // The unit covers from each start up to its end, but not beyond the next start: there the next
        // range is the one a lookup takes.
        for (std::size_t i = 0; i < range.addrRanges.size(); ++i) {
            std::uint64_t end = range.addrRanges[i].end;
            if (i + 1 < range.addrRanges.size()) {
                end = std::min(end, range.addrRanges[i + 1].start - 1);
            }
            unitIndex.Add(range.addrRanges[i].start, end, owner);
        }
        if (loadedCount == units.size()) {
            unitIndex.Compact();
        }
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
