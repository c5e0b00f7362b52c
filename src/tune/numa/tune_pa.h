#pragma once

#include "src/tune/numa/flat_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

// How a sampled page is shared.
enum PaType : int {
    PA_TYPE_THREAD = 0,  // sampled from one thread so far
    PA_TYPE_THREADS = 1, // sampled from several threads of one process
    PA_TYPE_PROCS = 2,   // sampled from more than one process
};
const int PA_TYPE_COUNT = 3;

struct Proc;

// Samples of a page per node. The counts of up to INLINE_NODES nodes (the machines this runs on have
// two to four per socket pair) live inside the page record, so that counting a sample touches no memory
// beyond the record; more nodes take an array of their own.
class NodeCounts
{
public:
    NodeCounts() = default;
    NodeCounts(const NodeCounts& other) { *this = other; }
    NodeCounts& operator=(const NodeCounts& other);

    // `nodes` zero counts; the storage of earlier ones is reused where it suffices.
    void Assign(size_t nodes)
    {
        if (nodes <= INLINE_NODES) {
            std::fill(inlineCounts, inlineCounts + INLINE_NODES, 0);
            count = static_cast<uint32_t>(nodes);
            return;
        }
        AssignMore(nodes);
    }
    size_t size() const { return count; }
    uint64_t& operator[](size_t node) { return data()[node]; }
    uint64_t operator[](size_t node) const { return data()[node]; }
    const uint64_t* begin() const { return data(); }
    const uint64_t* end() const { return data() + count; }

private:
    static const size_t INLINE_NODES = 4;

    // Assign for more nodes than the record holds.
    void AssignMore(size_t nodes);

    uint64_t* data() { return count <= INLINE_NODES ? inlineCounts : more.get(); }
    const uint64_t* data() const { return count <= INLINE_NODES ? inlineCounts : more.get(); }

    uint64_t inlineCounts[INLINE_NODES] = {};
    // Counts of a machine with more nodes, and how many they can be.
    std::unique_ptr<uint64_t[]> more;
    uint32_t moreCapacity = 0;
    uint32_t count = 0;
};

// One sampled physical page of the current tune cycle. A pass finds the records cold in the cache (there
// are tens of thousands, and the machine's work evicts them between passes): what a sample touches
// comes first and the whole record fits an aligned pair of cache lines, which are asked for together
// (PrefetchPage).
struct alignas(128) TunePa {
    TunePa() = default;
    explicit TunePa(size_t nodes) { nodeCount.Assign(nodes); }

    // The record of page `key` as it starts, with `nodes` zero counts, in the storage of an earlier one.
    void Restart(uint64_t key, size_t nodes)
    {
        nodeCount.Assign(nodes);
        pa = key;
        va = 0;
        total = 0;
        type = PA_TYPE_THREAD;
        pid = -1;
        lastPid = -1;
        lastTid = -1;
        node = -1;
        query = 0;
        queryVa = 0;
        queryEntry = 0;
        firstRef = nullptr;
    }

    // Counts one usable SPE sample of the page, taken by `tid` of `pid` on a CPU of `node`; a node
    // beyond the nodes (a CPU that no node lists) counts on none.
    void AddSample(int samplePid, int sampleTid, size_t sampleNode, uint64_t sampleVa)
    {
        if (lastPid == -1) {
            type = PA_TYPE_THREAD;
        } else if (lastPid == samplePid) {
            if (type != PA_TYPE_PROCS && lastTid != sampleTid) {
                type = PA_TYPE_THREADS;
            }
        } else {
            type = PA_TYPE_PROCS;
        }
        pid = samplePid;
        lastPid = samplePid;
        lastTid = sampleTid;
        if (sampleNode < nodeCount.size()) {
            ++nodeCount[sampleNode];
        }
        va = sampleVa;
    }
    // `total` := the sum of `nodeCount`.
    void Prepare() { total = std::accumulate(nodeCount.begin(), nodeCount.end(), uint64_t{0}); }

    // Samples per node of the sampling CPU.
    NodeCounts nodeCount;
    uint64_t pa = 0;
    // Data virtual address of the latest sample.
    uint64_t va = 0;
    int pid = -1;
    int lastPid = -1;
    int lastTid = -1;
    PaType type = PA_TYPE_THREAD;
    // Node the page query found the page on; -1 until then.
    int node = -1;
    // The page query of a pass that asks for this page: which one (a number the caller gives each
    // process's query), the virtual page asked for and its entry in the query.
    uint32_t queryEntry = 0;
    uint64_t query = 0;
    uint64_t queryVa = 0;
    // The first process that located the page in this cycle (Proc::AddPageRef).
    const Proc* firstRef = nullptr;
    uint64_t total = 0;
};
static_assert(sizeof(TunePa) == 128, "a page record is one aligned pair of cache lines");

// Asks the processor for both lines of a page record: counting a sample and querying the page touch
// both, and not every processor fetches a line's neighbour along with it.
inline void PrefetchPage(const TunePa* page)
{
    PrefetchLine(page);
    PrefetchLine(reinterpret_cast<const char*>(page) + sizeof(TunePa) / 2);
}

// The sampled pages of the current tune cycle by page key (the physical address with the page offset
// cleared). The records and their node counts stay in place until Clear, which forgets them but keeps
// their storage for the next cycle: a daemon in its steady state makes no new records.
class TunePaTable
{
public:
    // Walks the records in the order they were made.
    template <typename Table, typename Record> class Iterator
    {
    public:
        Iterator(Table& table, size_t at) : table(table), at(at) {}
        Record& operator*() const { return table.At(at); }
        Iterator& operator++()
        {
            ++at;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at != other.at; }

    private:
        Table& table;
        size_t at;
    };
    using iterator = Iterator<TunePaTable, TunePa>;
    using const_iterator = Iterator<const TunePaTable, const TunePa>;

    TunePaTable() = default;
    TunePaTable(const TunePaTable& other) : used(other.used), byKey(other.byKey)
    {
        for (const auto& chunk : other.chunks) {
            chunks.emplace_back(new TunePa[CHUNK_RECORDS]);
            std::copy(chunk.get(), chunk.get() + CHUNK_RECORDS, chunks.back().get());
        }
    }
    TunePaTable& operator=(TunePaTable other)
    {
        chunks.swap(other.chunks);
        std::swap(used, other.used);
        std::swap(byKey, other.byKey);
        return *this;
    }

    // The record of page `key`, a new one with `nodes` zero counts when it has none.
    TunePa& Get(uint64_t key, size_t nodes)
    {
        bool inserted = false;
        const uint32_t index = byKey.Insert(key, static_cast<uint32_t>(used), inserted);
        if (!inserted) {
            return At(index);
        }
        if (used == chunks.size() * CHUNK_RECORDS) {
            chunks.emplace_back(new TunePa[CHUNK_RECORDS]);
        }
        TunePa& page = At(used++);
        page.Restart(key, nodes);
        return page;
    }
    // Asks the processor for the index entry of page `key`, to be looked up soon.
    void PrefetchEntry(uint64_t key) const { byKey.Prefetch(key); }
    // Asks the processor for the record of page `key` where it has one; its index entry is at hand.
    void PrefetchRecord(uint64_t key) const
    {
        if (const uint32_t* index = byKey.Find(key)) {
            PrefetchPage(&At(*index));
        }
    }
    // The record of page `key`, or null.
    TunePa* Find(uint64_t key)
    {
        const uint32_t* index = byKey.Find(key);
        return index == nullptr ? nullptr : &At(*index);
    }
    void Clear()
    {
        byKey.Clear();
        used = 0;
    }
    size_t size() const { return used; }
    bool empty() const { return used == 0; }
    iterator begin() { return {*this, 0}; }
    iterator end() { return {*this, used}; }
    const_iterator begin() const { return {*this, 0}; }
    const_iterator end() const { return {*this, used}; }

private:
    // Records live in chunks that never move, so that a record stays where samples found it while
    // the table grows; finding one by its number takes a shift and a mask.
    static const size_t CHUNK_SHIFT = 8;
    static const size_t CHUNK_RECORDS = size_t{1} << CHUNK_SHIFT;

    TunePa& At(size_t index) { return chunks[index >> CHUNK_SHIFT][index & (CHUNK_RECORDS - 1)]; }
    const TunePa& At(size_t index) const { return chunks[index >> CHUNK_SHIFT][index & (CHUNK_RECORDS - 1)]; }

    // Records past `used` wait for reuse.
    std::vector<std::unique_ptr<TunePa[]>> chunks;
    size_t used = 0;
    // Index of each key's record.
    FlatIndex byKey;
};
