// What the NUMA policy's migration step needs below its records: the CPU mask a thread is bound with,
// the free-memory reserve test, the metrics figures, and page moves in bounded move_pages calls.
#pragma once

#include "src/tune/tune_numa_info.h"
#include "src/tune/numa/tune_proc.h"

#include <sched.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// Pages one move_pages call is given at most: the kernel copies the address, node and status lists of a
// call in at once, and a process with a large resident set would otherwise need one huge list.
const size_t MOVE_PAGES_CHUNK = 4096;

// The CPUs a thread placed on `node` is bound with: those of its socket when `toSocket`, else those of
// the node; only the physical cores when `phyCore`. Null for a node or socket outside the topology.
// The sets hold CPUs below 1024 only, the width of the mask the kernel is given.
const cpu_set_t* BindMask(const TuneNumaInfo& numa, int node, bool toSocket, bool phyCore);

// Whether `count` more pages leave more than `reserve` of a node's `freePages` free. Summed in 64 bits,
// so that a reserve near the top of its 32-bit setting cannot wrap to a small number.
bool PagesFitReserve(uint32_t reserve, uint64_t count, uint64_t freePages);

// A count as a 32-bit metrics figure, stopping at the largest one the record holds.
int32_t MetricsFigure(uint64_t value);
// Adds `value` to a metrics figure, stopping at the largest one.
void AddToFigure(int32_t& figure, uint64_t value);

// Whole microseconds since `start` on the monotonic clock, which a change of the system time leaves alone.
int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start);

// What the moves of one process's pages to one node came to, in pages.
struct PageMoveOutcome {
    // On the target node when the move returned.
    uint64_t moved = 0;
    // Pages the kernel reported it could not move (the calls' positive results).
    uint64_t notMoved = 0;
    // Other pages whose status gave a move error (busy, no permission, ...): the kernel reports these
    // only in the status, never in its result.
    uint64_t failed = 0;
    // Pages of a call that failed as a whole, and of those not tried after it.
    uint64_t callFailed = 0;
    // errno of the failed call; 0 when none failed.
    int err = 0;
    // Time spent in move_pages.
    int64_t costUs = 0;
};

// Moves `count` pages of process `pid` to `node` with move_pages and MPOL_MF_MOVE_ALL, at most `chunk`
// pages per call and never with none, and adds the outcome to `out`. `status`, of `count` entries, gets
// each page's status: its node, or the kernel's negative error. Stops at the first call that fails
// (out.err set): its pages and the rest count in callFailed, untried, and keep status -1. False then.
bool MovePages(int pid, void* const* pages, size_t count, int node, int* status, PageMoveOutcome& out,
               size_t chunk = MOVE_PAGES_CHUNK);

// Moves every page of the ranges to `node` in the same way, taking the addresses a chunk at a time.
void MoveRangePages(int pid, RangePages& pages, int node, PageMoveOutcome& out, size_t chunk = MOVE_PAGES_CHUNK);
