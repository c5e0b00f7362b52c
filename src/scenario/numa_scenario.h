#pragma once

#include "pmu/pmu.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The system NUMA score of one period. The scenario plug-in hands it to the tuning plug-in as raw
// bytes through the plug-in host, so its layout is fixed (host byte order).
struct ScenarioNumaScore {
    float numaScore; // 1: no cross-node traffic, 0: all of it (or more)
    uint64_t rxOpsNum;
    uint64_t rxSccl;
    uint64_t rxOuter;
    uint64_t durationMs; // summed collection intervals of the period
};
static_assert(sizeof(ScenarioNumaScore) == 40, "the score travels between plug-ins as 40 raw bytes");
static_assert(offsetof(ScenarioNumaScore, rxOpsNum) == 8, "score layout");
static_assert(offsetof(ScenarioNumaScore, rxSccl) == 16, "score layout");
static_assert(offsetof(ScenarioNumaScore, rxOuter) == 24, "score layout");
static_assert(offsetof(ScenarioNumaScore, durationMs) == 32, "score layout");

// Sums the uncore memory-traffic counters over the collections of a period and turns them into the
// share of memory requests that stayed within their NUMA domain. One thread only.
class NumaScenario
{
public:
    enum UncoreEvent { RX_OUTER = 0, RX_SCCL = 1, RX_OPS_NUM = 2 };

    static NumaScenario* GetInstance();

    // Takes the records of the uncore kind (by its label); any other label is ignored.
    void UpdatePmu(const std::string& label, int count, const PmuData* data, int intervalMs);
    // Adds one collection: the first `count` records (none when count <= 0) and the interval.
    void UpdateScoreParam(int count, const PmuData* data, int intervalMs);
    void GetNumaScore(ScenarioNumaScore& score);
    void ResetScoreParam();

    std::map<UncoreEvent, uint64_t> uncoreCounts;
    uint64_t totalMs = 0;
};
