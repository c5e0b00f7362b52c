// The SPE extensions (`PmuDataExt`) the records of one array point into. A read takes room for the
// records of each CPU and thread; the room never moves while the store lives or until it is cleared,
// and a cleared store is filled again by the next read of the task without asking for memory, so a
// task that reads about as many records each pass allocates none once warm.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "pmu/pmu.h"

namespace SORVANT_PMU
{

class ExtStore
{
public:
    // Room for `count` extensions side by side, valid until Clear or the end of the store.
    PmuDataExt* Take(size_t count);
    // Makes all the room reusable. A fill that needed more than one chunk leaves one chunk of what
    // it took and some headroom, made at the next Take.
    void Clear();
    // The extensions the store can hold without allocating.
    size_t Capacity() const;

private:
    struct Chunk {
        std::unique_ptr<PmuDataExt[]> block;
        size_t size = 0;
    };

    std::vector<Chunk> chunks;
    size_t current = 0; // the chunk being filled
    size_t used = 0;    // of the current chunk
    size_t taken = 0;   // since the last clear
    size_t wanted = 0;  // the size of the first chunk a Take makes
};

} // namespace SORVANT_PMU
