// A sampling perf event with its ring buffer: each read turns the records the kernel wrote since the
// previous read into samples and keeps the list's thread map current.
#pragma once

#include <memory>

#include "pmu/evt.h"
#include "pmu/sample_process.h"

namespace SORVANT_PMU
{

// Hands the module of a mapping record (its file name at `nameOffset`) to the symbol resolver in the
// symbol modes; its result is not looked at, as a module that cannot be read only leaves its
// addresses unresolved.
void RecordModule(int symMode, const PerfEvent* event, size_t nameOffset);

class PerfSampler : public PerfEvt
{
public:
    PerfSampler(int cpu, int pid, PmuEvt* evt, ProcMap* procMap, std::shared_ptr<PerfMmap> mmap);

    // Opens and maps; 1014 when the ring cannot be mapped (the descriptor is released then).
    int Init(bool groupEnable, int groupFd) override;
    // One pass over the ring; 9999 when the ring is not mapped.
    int Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext) override;
    int MapPerfAttr(bool groupEnable, int groupFd) override;
    // Unmaps the ring and releases the descriptor, once.
    int Close() override;
    bool IsMainPid() const override { return true; }

    int Mmap();
    int ReadInit();
    PerfEvent* SampleReadEvent();
    // Fills one sample from its record; the record's call chain must fit it (SampleCallChainFits).
    void RawSampleProcess(PmuData* data, PerfSampleIps* ips, PerfEvent* event);
    void UpdatePidInfo(int pid, int tid);
    void UpdateCommInfo(PerfEvent* event);
    void FillComm(size_t begin, size_t end, std::vector<PmuData>& data);
    void ReadRingBuffer(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps);

    static int pages;

    std::shared_ptr<PerfMmap> mmap;
};

} // namespace SORVANT_PMU
