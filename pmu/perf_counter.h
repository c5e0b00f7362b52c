// A counting perf event: each read reports the increase since the previous read, scaled up for the
// time the kernel multiplexed the counter off the hardware.
#pragma once

#include <cstdint>

#include "pmu/evt.h"

namespace SORVANT_PMU
{

// One read of a counter in the kernel's terms.
struct CounterSnapshot {
    uint64_t value = 0;
    uint64_t timeEnabled = 0;
    uint64_t timeRunning = 0;
};

// The increase from `last` to `now`, scaled by enabled over running time, into `count`, and the
// running share of the interval (-1.0 when nothing ran) into `runningShare`. 1035 when the value or
// a time went backwards (nothing is written then), else 0.
int ScaleCount(const CounterSnapshot& last, const CounterSnapshot& now, uint64_t& count, double& runningShare);

class PerfCounter : public PerfEvt
{
public:
    using PerfEvt::PerfEvt;

    // A successful enable starts a new interval: the next read reports everything since.
    int Enable() override;
    int Init(bool groupEnable, int groupFd) override;
    // Appends one record; 9999 for a counter that is not open or a read shorter than the read
    // format, 1035 for a counter that went backwards. A failed read keeps the previous snapshot.
    int Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext) override;
    int MapPerfAttr(bool groupEnable, int groupFd) override;

    uint64_t lastCount = 0;
    uint64_t lastEnabled = 0;
    uint64_t lastRunning = 0;
};

} // namespace SORVANT_PMU
