#pragma once

#include "src/tune/numa/flat_index.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// How a sampled page is shared.
enum PaType : int {
    PA_TYPE_THREAD = 0,  // sampled from one thread so far
    PA_TYPE_THREADS = 1, // sampled from several threads of one process
    PA_TYPE_PROCS = 2,   // sampled from more than one process
};
const int PA_TYPE_COUNT = 3;

// One sampled physical page of the current tune cycle.
struct TunePa {
    explicit TunePa(size_t nodeCount) : nodeCount(nodeCount, 0) {}

    // The record of page `key` as it starts, with `nodes` zero counts, in the storage of an earlier one.
    void Restart(uint64_t key, size_t nodes);

    // Counts one usable SPE sample of the page, taken by `tid` of `pid` on a CPU of `node`; a node
    // beyond the nodes (a CPU that no node lists) counts on none.
    void AddSample(int samplePid, int sampleTid, size_t node, uint64_t sampleVa);
    // `total` := the sum of `nodeCount`.
    void Prepare();

    uint64_t pa = 0;
    // Data virtual address of the latest sample.
    uint64_t va = 0;
    uint64_t total = 0;
    PaType type = PA_TYPE_THREAD;
    // Samples per node of the sampling CPU.
    std::vector<uint64_t> nodeCount;
    int pid = -1;
    int lastPid = -1;
    int lastTid = -1;
    // Node the page query found the page on; -1 until then.
    int node = -1;
    // The page query of a pass that asks for this page: which one (a number the caller gives each
    // process's query), the virtual page asked for and its entry in the query.
    uint64_t query = 0;
    uint64_t queryVa = 0;
    uint32_t queryEntry = 0;
};

// The sampled pages of the current tune cycle by page key (the physical address with the page offset
// cleared). The records and their node counts stay in place until Clear, which forgets them but keeps
// their storage for the next cycle: a daemon in its steady state makes no new records.
class TunePaTable
{
public:
    using const_iterator = std::deque<TunePa>::const_iterator;
    using iterator = std::deque<TunePa>::iterator;

    // The record of page `key`, a new one with `nodes` zero counts when it has none.
    TunePa& Get(uint64_t key, size_t nodes)
    {
        bool inserted = false;
        const uint32_t index = byKey.Insert(key, static_cast<uint32_t>(used), inserted);
        if (!inserted) {
            return records[index];
        }
        if (used == records.size()) {
            records.emplace_back(nodes);
        }
        TunePa& page = records[used++];
        page.Restart(key, nodes);
        return page;
    }
    // The record of page `key`, or null.
    TunePa* Find(uint64_t key)
    {
        const uint32_t* index = byKey.Find(key);
        return index == nullptr ? nullptr : &records[*index];
    }
    void Clear()
    {
        byKey.Clear();
        used = 0;
    }
    size_t size() const { return used; }
    bool empty() const { return used == 0; }
    // The records in the order they were made.
    iterator begin() { return records.begin(); }
    iterator end() { return records.begin() + static_cast<std::ptrdiff_t>(used); }
    const_iterator begin() const { return records.begin(); }
    const_iterator end() const { return records.begin() + static_cast<std::ptrdiff_t>(used); }

private:
    // Records past `used` wait for reuse.
    std::deque<TunePa> records;
    size_t used = 0;
    // Index of each key's record.
    FlatIndex byKey;
};
