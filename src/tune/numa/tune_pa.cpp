#include "src/tune/numa/tune_pa.h"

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
