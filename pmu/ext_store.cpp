#include "pmu/ext_store.h"

#include <algorithm>

namespace SORVANT_PMU
{
namespace
{

// The smallest chunk: a CPU's records of a quiet pass fit, and a busy first pass takes a few chunks.
constexpr size_t MIN_CHUNK = 4096;

} // namespace

PmuDataExt* ExtStore::Take(size_t count)
{
    while (current < chunks.size() && chunks[current].size - used < count) {
        ++current;
        used = 0;
    }
    if (current == chunks.size()) {
        // Each chunk at least doubles the room, so a fill of any size takes few of them.
        const size_t size = std::max({count, wanted, Capacity(), MIN_CHUNK});
        chunks.push_back(Chunk{std::unique_ptr<PmuDataExt[]>(new PmuDataExt[size]), size});
        current = chunks.size() - 1;
        used = 0;
    }
    PmuDataExt* room = chunks[current].block.get() + used;
    used += count;
    taken += count;
    return room;
}

void ExtStore::Clear()
{
    if (chunks.size() > 1) {
        wanted = taken + taken / 4;
        chunks.clear();
    }
    current = 0;
    used = 0;
    taken = 0;
}

size_t ExtStore::Capacity() const
{
    size_t total = 0;
    for (const Chunk& chunk : chunks) {
        total += chunk.size;
    }
    return total;
}

} // namespace SORVANT_PMU
