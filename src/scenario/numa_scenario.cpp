#include "src/scenario/numa_scenario.h"

#include <cstring>

namespace
{
const char* const UNCORE_LABEL = "pmu_uncore_collector::uncore::";

// Searched in this order, with their "rx_" prefix, so that a device name holding "sccl" does not
// by itself select a sum.
const struct {
    const char* name;
    NumaScenario::UncoreEvent event;
} UNCORE_NAMES[] = {
    {"rx_outer", NumaScenario::RX_OUTER},
    {"rx_sccl", NumaScenario::RX_SCCL},
    {"rx_ops_num", NumaScenario::RX_OPS_NUM},
};
} // namespace

NumaScenario* NumaScenario::GetInstance()
{
    static NumaScenario instance;
    return &instance;
}

void NumaScenario::UpdatePmu(const std::string& label, int count, const PmuData* data, int intervalMs)
{
    if (label == UNCORE_LABEL) {
        UpdateScoreParam(count, data, intervalMs);
    }
}

void NumaScenario::UpdateScoreParam(int count, const PmuData* data, int intervalMs)
{
    for (int i = 0; data != nullptr && i < count; ++i) {
        const char* name = data[i].eventName;
        if (name == nullptr) {
            continue;
        }
        for (const auto& entry : UNCORE_NAMES) {
            if (strstr(name, entry.name) != nullptr) {
                uncoreCounts[entry.event] += data[i].count;
                break;
            }
        }
    }
    totalMs += static_cast<uint64_t>(static_cast<int64_t>(intervalMs));
}

void NumaScenario::GetNumaScore(ScenarioNumaScore& score)
{
    uint64_t ops = uncoreCounts[RX_OPS_NUM];
    uint64_t sccl = uncoreCounts[RX_SCCL];
    uint64_t outer = uncoreCounts[RX_OUTER];
    // Single precision throughout: each sum is rounded to a float before the ratio, so the score of
    // large sums keeps a float's precision, the same in the daemon and in both plug-ins.
    if (ops == 0) {
        score.numaScore = 1.0f;
    } else {
        float ratio = (static_cast<float>(sccl) + static_cast<float>(outer)) / static_cast<float>(ops);
        score.numaScore = ratio > 1.0f ? 0.0f : 1.0f - ratio;
    }
    score.rxOpsNum = ops;
    score.rxSccl = sccl;
    score.rxOuter = outer;
    score.durationMs = totalMs;
}

void NumaScenario::ResetScoreParam()
{
    for (auto& entry : uncoreCounts) {
        entry.second = 0;
    }
    totalMs = 0;
}
