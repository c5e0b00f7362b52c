// The resolved form of one event name: what a perf event needs for its attribute, plus the collection
// settings the task set-up copies in.
#pragma once

#include <cstdint>
#include <string>

// Kind of an event name and of its PMU.
enum PmuEvtKind {
    EVT_KIND_RAW = 0,
    EVT_KIND_CORE = 1,
    EVT_KIND_UNCORE = 2,
    EVT_KIND_UNCORE_RAW = 3,
    EVT_KIND_TRACE = 4,
};

struct PmuEvt {
    PmuEvt() : skipUser(0), skipKernel(0), withCallChain(0), freqMode(0), followForks(0) {}

    uint64_t type = 0;    // perf type (its low 32 bits go to perf_event_open)
    uint64_t config = 0;  // event number, trace-point id or uncore event code
    uint64_t config1 = 0; // SPE event filter
    uint64_t config2 = 0; // SPE minimum latency
    int pmuType = 0;      // PmuEvtKind
    int collectType = 0;  // PmuTaskType of the task the record was built for
    std::string name;     // as the caller wrote it; empty for SPE
    int cpumask = 0;      // -1: open on the caller's CPUs; else the uncore device's CPU
    uint8_t skipUser : 1;
    uint8_t skipKernel : 1;
    uint8_t withCallChain : 1;
    unsigned period = 0; // sample period, or the frequency when freqMode is set
    uint8_t freqMode : 1;
    uint8_t followForks : 1;
};

// Frees a record made by the event builders; null is ignored.
void PmuEvtFree(PmuEvt* evt);
