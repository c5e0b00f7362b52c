#pragma once

#include <cstddef>
#include <cstdint>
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
};
