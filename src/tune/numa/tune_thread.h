#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Kind of the last binding of a process or thread.
enum BindToType : int {
    BIND_TO_NONE = 0,
    BIND_TO_NODE = 1,
    BIND_TO_SOCKET = 2,
};

// One sampled thread of a process.
struct Thread {
    explicit Thread(size_t nodeCount) : access(nodeCount, 0) {}

    // The id as recorded: -1 until the thread's first tune-cycle preparation, although the record is
    // already stored under its id. Whatever asks the system about the thread uses that key instead.
    int tid = -1;
    // The thread's start time, recorded when a preparation first finds it alive: with the id, which
    // thread the record is (the kernel gives an id again to a thread that starts at another time). 0
    // until then.
    uint64_t startTime = 0;
    // CPU of the latest sample.
    int cpu = 0;
    // Sampled cycles of the current tune cycle.
    uint64_t cycles = 0;
    // Sampled cycles, aged after every collection.
    uint64_t decayedCycles = 0;
    // Node of the CPU of the latest cycle sample; -1 while no cycle sample placed it.
    int node = -1;
    // At its first preparation the thread's CPU affinity covered fewer CPUs than the machine has.
    bool boundByOthers = false;
    // Node this policy last bound the thread to; -1 again once the binding is no longer this policy's.
    int boundNode = -1;
    // The CPU affinity the thread had right after this policy bound it: while the thread keeps it, the
    // binding is this policy's to undo; another tool that pins the thread again takes it over.
    cpu_set_t boundMask{};
    // Node chosen in the current or an earlier tune cycle.
    int targetNode = -1;
    // The next binding uses the physical cores only.
    bool phyCore = false;
    // BindToType of the binding the thread is to get.
    uint32_t bindType = BIND_TO_NONE;
    // Aged count of the thread's sampled memory accesses per node holding the page.
    std::vector<uint32_t> access;
};

// val × y^n with y^32 = 1/2, as the scheduler's per-entity load tracking ages a load: 0 beyond 2016
// periods (64 halvings).
uint64_t DecayLoad(uint64_t val, uint64_t n);

// The thread `tid` of process `pid` still runs (is no zombie) and is the one that started at `startTime`:
// an id the kernel has since given to another thread, of this process or another, does not count.
bool IsSameLiveThread(int pid, int tid, uint64_t startTime);

// The thread's CPU affinity is exactly `cpus`; false when it cannot be read.
bool ThreadAffinityIs(int tid, const cpu_set_t& cpus);

// The thread's CPU affinity covers fewer CPUs than `allCpus`; false when it cannot be read.
bool ThreadAffinityBound(int tid, const cpu_set_t& allCpus);

// Counts add up to the largest count rather than wrap.
inline uint32_t SaturatingAdd(uint32_t a, uint32_t b)
{
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}
