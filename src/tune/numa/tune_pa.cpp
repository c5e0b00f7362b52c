/*
 * Copies node counts through Assign, which reuses the target's storage, and gives counts beyond
 * the inline ones a heap array that grows only when too small.
 */
#include "src/tune/numa/tune_pa.h"

#include <algorithm>

NodeCounts& NodeCounts::operator=(const NodeCounts& other)
{
    if (this != &other) {
        Assign(other.count);
        std::copy(other.begin(), other.end(), data());
    }
    return *this;
}

void NodeCounts::AssignMore(size_t nodes)
{
    if (nodes > moreCapacity) {
        more.reset(new uint64_t[nodes]);
        moreCapacity = static_cast<uint32_t>(nodes);
    }
    count = static_cast<uint32_t>(nodes);
    std::fill(data(), data() + count, 0);
}
