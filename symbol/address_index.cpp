#include "symbol/address_index.h"

#include <algorithm>
#include <iterator>
#include <queue>
#include <tuple>

#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{
namespace
{

// Lately added stretches are moved into the sorted table once they are this many, or an eighth of the
// table: lookups stay in the table mostly, and each move copies the table a bounded number of times.
constexpr std::size_t RECENT_LIMIT = 256;
// Two cache lines of starts.
constexpr std::size_t BLOCK = 16;

} // namespace

AddressIndex AddressIndex::Build(std::vector<Interval> intervals)
{
    AddressIndex index;
    auto below = [](const Interval& a, const Interval& b) {
        return std::tie(a.start, a.owner) < std::tie(b.start, b.owner);
    };
    // A line table's rows come in runs of rising addresses, one run per sequence: the runs are put in
    // order by their first intervals, and only when that does not order all of them are they sorted.
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (i == 0 || below(intervals[i], intervals[i - 1])) {
            runs.push_back(i);
        }
    }
    if (runs.size() > 1) {
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            spans.emplace_back(runs[r], r + 1 < runs.size() ? runs[r + 1] : intervals.size());
        }
        std::sort(spans.begin(), spans.end(),
                  [&](const auto& a, const auto& b) { return below(intervals[a.first], intervals[b.first]); });
        std::vector<Interval> ordered;
        ordered.reserve(intervals.size());
        for (const auto& span : spans) {
            ordered.insert(ordered.end(), intervals.begin() + static_cast<std::ptrdiff_t>(span.first),
                           intervals.begin() + static_cast<std::ptrdiff_t>(span.second));
        }
        intervals = std::move(ordered);
        if (!std::is_sorted(intervals.begin(), intervals.end(), below)) {
            std::sort(intervals.begin(), intervals.end(), below);
        }
    }
    // Intervals that do not overlap (a line table's rows, as compilers write them) are the table as they
    // stand. Where they overlap (the sequences of code the linker dropped, all at address 0), a sweep
    // through the starts keeps the earliest owner of the intervals that cover each stretch on top of a
    // heap; those that ended are dropped when they come to the top.
    // Room for a stretch per interval and the gaps between them: all that intervals that do not overlap
    // need.
    std::size_t gaps = 1;
    std::uint64_t reach = 0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        gaps += i > 0 && intervals[i].start - 1 > reach ? 1 : 0;
        reach = i == 0 ? intervals[i].end : std::max(reach, intervals[i].end);
    }
    index.table.starts.reserve(intervals.size() + gaps);
    index.table.owners.reserve(intervals.size() + gaps);
    struct Active {
        std::uint32_t owner;
        std::uint64_t end;
        bool operator<(const Active& other) const { return owner > other.owner; }
    };
    std::priority_queue<Active> active;
    std::size_t next = 0;
    std::uint64_t at = 0;
    while (next < intervals.size() || !active.empty()) {
        if (active.empty()) {
            at = intervals[next].start;
        }
        for (; next < intervals.size() && intervals[next].start <= at; ++next) {
            active.push({intervals[next].owner, intervals[next].end});
        }
        while (!active.empty() && active.top().end < at) {
            active.pop();
        }
        if (active.empty()) {
            continue;
        }
        // Up to where the owner on top ends, or the next interval starts.
        std::uint64_t end = active.top().end;
        if (next < intervals.size() && intervals[next].start - 1 < end) {
            end = intervals[next].start - 1;
        }
        // Others on the heap may cover the stretch too (or have ended): shared, to be safe.
        index.table.Append(at, end, active.top().owner, active.size() > 1);
        if (end == UINT64_MAX) {
            break;
        }
        at = end + 1;
    }
    index.table.Close();
    return index;
}

void AddressIndex::Add(std::uint64_t start, std::uint64_t end, std::uint32_t owner)
{
    if (end < start) {
        return;
    }
    // Walks the table's stretches across [start, end] (a gap below the first start, too): the covered
    // ones keep their owners and learn that a later owner covers part of them; the gaps go to `recent`.
    const std::vector<std::uint64_t>& starts = table.starts;
    std::size_t i = table.Locate(start);
    bool below = i == starts.size();
    for (std::uint64_t next = start;;) {
        std::size_t following = below ? 0 : i + 1;
        std::uint64_t stretchEnd = following < starts.size() ? starts[following] - 1 : UINT64_MAX;
        std::uint64_t pieceEnd = std::min(stretchEnd, end);
        if (below || table.owners[i].owner == NO_OWNER) {
            AddRecent(next, pieceEnd, owner);
        } else {
            table.owners[i].shared = true;
        }
        if (pieceEnd == end) {
            break;
        }
        next = pieceEnd + 1;
        i = following;
        below = false;
    }
    if (recent.size() > RECENT_LIMIT + starts.size() / 8) {
        Compact();
    }
}

void AddressIndex::AddRecent(std::uint64_t start, std::uint64_t end, std::uint32_t owner)
{
    // As in the table: stretches that overlap [start, end] keep their owners and learn of the later one,
    // the gaps between them go to `owner`. `next` is the first address not walked.
    std::uint64_t next = start;
    auto it = recent.upper_bound(start);
    if (it != recent.begin()) {
        Stretch& before = std::prev(it)->second;
        if (before.end >= start) {
            before.shared = true;
            if (before.end >= end) {
                return;
            }
            next = before.end + 1;
        }
    }
    for (; it != recent.end() && it->first <= end; ++it) {
        if (it->first > next) {
            recent.emplace_hint(it, next, Stretch{it->first - 1, owner, false});
        }
        it->second.shared = true;
        if (it->second.end >= end) {
            return;
        }
        next = it->second.end + 1;
    }
    recent.emplace_hint(it, next, Stretch{end, owner, false});
}

AddressIndex::Hit AddressIndex::Find(std::uint64_t addr) const
{
    std::size_t i = table.Locate(addr);
    if (i < table.starts.size() && table.owners[i].owner != NO_OWNER) {
        return {table.owners[i].owner, table.owners[i].shared};
    }
    auto after = recent.upper_bound(addr);
    if (after == recent.begin() || std::prev(after)->second.end < addr) {
        return {};
    }
    return {std::prev(after)->second.owner, std::prev(after)->second.shared};
}

void AddressIndex::Compact()
{
    if (recent.empty()) {
        return;
    }
    // Both hold covered stretches that never overlap: merged in address order.
    Table merged;
    merged.starts.reserve(table.starts.size() + 2 * recent.size() + 1);
    merged.owners.reserve(table.starts.size() + 2 * recent.size() + 1);
    auto it = recent.begin();
    for (std::size_t i = 0; i < table.starts.size(); ++i) {
        if (table.owners[i].owner == NO_OWNER) {
            continue;
        }
        for (; it != recent.end() && it->first < table.starts[i]; ++it) {
            merged.Append(it->first, it->second.end, it->second.owner, it->second.shared);
        }
        std::uint64_t end = i + 1 < table.starts.size() ? table.starts[i + 1] - 1 : UINT64_MAX;
        merged.Append(table.starts[i], end, table.owners[i].owner, table.owners[i].shared);
    }
    for (; it != recent.end(); ++it) {
        merged.Append(it->first, it->second.end, it->second.owner, it->second.shared);
    }
    merged.Close();
    table = std::move(merged);
    recent.clear();
}

void AddressIndex::Table::Append(std::uint64_t start, std::uint64_t stretchEnd, std::uint32_t owner, bool shared)
{
    // A stretch that continues the last one with the same owner lengthens it.
    if (!starts.empty() && start - 1 == end && owners.back().owner == owner && owners.back().shared == shared) {
        end = stretchEnd;
        return;
    }
    if (!starts.empty() && start - 1 > end) {
        starts.push_back(end + 1);
        owners.push_back({NO_OWNER, false});
    }
    starts.push_back(start);
    owners.push_back({owner, shared});
    end = stretchEnd;
}

void AddressIndex::Table::Close()
{
    // Nothing follows a last stretch that reaches the top of the address space.
    if (!starts.empty() && end != UINT64_MAX) {
        starts.push_back(end + 1);
        owners.push_back({NO_OWNER, false});
    }
    blockStarts.reserve(starts.size() / BLOCK + 1);
    for (std::size_t i = 0; i < starts.size(); i += BLOCK) {
        blockStarts.push_back(starts[i]);
    }
}

std::size_t AddressIndex::Table::Locate(std::uint64_t addr) const
{
    std::size_t block = LastAtOrBelow(blockStarts, addr, [](std::uint64_t s) { return s; });
    if (block == blockStarts.size()) {
        return starts.size();
    }
    auto first = starts.begin() + static_cast<std::ptrdiff_t>(block * BLOCK);
    auto last = starts.begin() + static_cast<std::ptrdiff_t>(std::min(starts.size(), (block + 1) * BLOCK));
    // The block's first start is not above `addr`, so the stretch lies in the block.
    return static_cast<std::size_t>(std::upper_bound(first, last, addr) - starts.begin()) - 1;
}

} // namespace SORVANT_SYM
