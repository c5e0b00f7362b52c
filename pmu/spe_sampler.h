// An SPE event of one CPU and thread column of an event list. Every column of a CPU shares that CPU's
// single SPE unit (`Spe`): the first to open it opens it, the first to read it in a read cycle decodes
// it and hands out the records of every thread the list knows.
#pragma once

#include <memory>
#include <vector>

#include "pmu/evt.h"
#include "pmu/spe.h"

namespace SORVANT_PMU
{

// The SPE unit of `cpu` that some event of this process opened, or null.
Spe* FindSpe(int cpu);

class PerfSpe : public PerfEvt
{
public:
    using PerfEvt::PerfEvt;
    // The descriptor belongs to the shared unit; a unit whose thread map goes with this event's list
    // is closed with it.
    ~PerfSpe() override;

    int Disable() override;
    int Enable() override;
    // Closes and forgets the CPU's unit, whichever column opened it; always 0.
    int Close() override;
    int BeginRead() override;
    int EndRead() override;
    // Opens the CPU's unit unless some event already did; the arguments are not used.
    int Init(bool groupEnable, int groupFd) override;
    int Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext) override;
    // The unit is opened by Init; there is no perf event of this object's own.
    int MapPerfAttr(bool groupEnable, int groupFd) override;
    bool IsMainPid() const override { return true; }

    // One record per SPE sample of thread `tid`, when the list knows the thread.
    void InsertSpeRecords(int tid, const std::vector<SpeRecord*>& records, std::vector<PmuData>& data,
                          std::vector<PerfSampleIps>& sampleIps, ExtStore& ext);
};

} // namespace SORVANT_PMU
