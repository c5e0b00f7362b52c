// Which of several owners covers an address first. Owners (the compilation units of a file in the
// order they are read, the rows of a line table in table order) cover address intervals, and an
// address belongs to the earliest owner that covers it. Lookups take logarithmic time however many
// owners there are.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace SORVANT_SYM
{

class AddressIndex
{
public:
    static constexpr std::uint32_t NO_OWNER = UINT32_MAX;

    // Addresses from `start` to `end`, both included.
    struct Interval {
        std::uint64_t start;
        std::uint64_t end;
        std::uint32_t owner;
    };

    struct Hit {
        // The earliest owner that covers the address, or NO_OWNER.
        std::uint32_t owner = NO_OWNER;
        // Another owner may cover some address of the stretch the address lies in (and may or may not
        // cover the address itself); when false, no other owner covers any of them.
        bool shared = false;
    };

    // The index of intervals known all at once, in any order.
    static AddressIndex Build(std::vector<Interval> intervals);

    // Adds an interval of `owner`, which must not be below an owner added before. Addresses that an
    // earlier owner covers keep that owner.
    void Add(std::uint64_t start, std::uint64_t end, std::uint32_t owner);
    Hit Find(std::uint64_t addr) const;
    // Moves the stretches added lately into the sorted table. Add does it by itself as they grow in
    // number; a caller that adds no more intervals can do it at once.
    void Compact();

private:
    // A stretch of addresses that one owner covers first, up to `end` (included).
    struct Stretch {
        std::uint64_t end;
        std::uint32_t owner;
        bool shared;
    };
    struct Owner {
        std::uint32_t owner;
        bool shared;
    };
    // The sorted table: stretch i runs from starts[i] up to the next start (the last one to the top of
    // the address space); stretches of NO_OWNER are gaps, as is everything below the first start. The
    // starts apart from the rest, so that a search reads as few cache lines as it can.
    struct Table {
        std::vector<std::uint64_t> starts;
        std::vector<Owner> owners;
        // The first start of each block of BLOCK starts: a search reads a few cache lines of these, then
        // one block, instead of a cache line per step through the whole table.
        std::vector<std::uint64_t> blockStarts;
        // The end of the last stretch appended.
        std::uint64_t end = 0;

        // Appends a stretch after the last one, with a gap between them when they do not touch.
        void Append(std::uint64_t start, std::uint64_t stretchEnd, std::uint32_t owner, bool shared);
        // Ends the table with a gap after its last stretch.
        void Close();
        // Index of the stretch that holds `addr` (perhaps a gap); the size when `addr` lies below all.
        std::size_t Locate(std::uint64_t addr) const;
    };

    // Paints [start, end], which lies in gaps of the table, into `recent`.
    void AddRecent(std::uint64_t start, std::uint64_t end, std::uint32_t owner);

    Table table;
    // Stretches added since the table was last compacted, by start, in the table's gaps: a tree, as
    // owners add intervals anywhere in the address space.
    std::map<std::uint64_t, Stretch> recent;
};

} // namespace SORVANT_SYM
