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

void NodeCounts::Assign(size_t nodes)
{
    if (nodes > INLINE_NODES && nodes > moreCapacity) {
        more.reset(new uint64_t[nodes]);
        moreCapacity = static_cast<uint32_t>(nodes);
    }
    count = static_cast<uint32_t>(nodes);
    std::fill(data(), data() + count, 0);
}

void TunePa::Restart(uint64_t key, size_t nodes)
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

void TunePa::AddSample(int samplePid, int sampleTid, size_t sampleNode, uint64_t sampleVa)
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

void TunePa::Prepare()
{
    total = 0;
    for (uint64_t count : nodeCount) {
        total += count;
    }
}
