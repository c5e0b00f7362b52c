// One kernel perf event on one CPU for one thread (or for every thread): the base every event class
// of the library derives from, and the open, ring-position and errno helpers they share.
#pragma once

#include <cstdint>
#include <linux/perf_event.h>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pmu/ext_store.h"
#include "pmu/pmu.h"
#include "pmu/pmu_evt.h"
#include "pmu/process_map.h"

namespace SORVANT_PMU
{

// Call-chain addresses of one sample; entry i of a read's vector belongs to record i.
struct PerfSampleIps {
    std::vector<unsigned long> ips;
};

// Thread topology by thread id, shared by every event of one event list.
using ProcMap = std::unordered_map<int, std::shared_ptr<ProcTopology>>;

// The perf_event_open system call with its five arguments unchanged: a descriptor, or -1 with errno.
int PerfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags);

// One 8-byte load of a ring position the kernel advances (data_head, aux_head).
uint64_t ReadOnce(const __u64* position);

// The library's code for the errno of a failed perf_event_open: 1011, 1012, 1013, 1021, 1022, or
// 9999 for any errno it does not know.
int MapErrno(int err);

class PerfEvt
{
public:
    PerfEvt(int cpu, int pid, PmuEvt* evt, ProcMap* procMap);
    // An event dropped without Close still gives its descriptor back.
    virtual ~PerfEvt();
    PerfEvt(const PerfEvt&) = delete;
    PerfEvt& operator=(const PerfEvt&) = delete;

    // Reset (its result ignored), then Enable.
    virtual int Start();
    virtual int Pause();
    virtual int Disable();
    virtual int Enable();
    virtual int Reset();
    // Releases the descriptor once; later calls do nothing. Always 0.
    virtual int Close();
    virtual int BeginRead();
    virtual int EndRead();
    virtual int Init(bool groupEnable, int groupFd) = 0;
    // Appends the event's records; the extensions of SPE records are taken from `ext`.
    virtual int Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext) = 0;
    virtual int MapPerfAttr(bool groupEnable, int groupFd) = 0;
    // Whether a failed open of this event must abort its whole list: true for threads the task
    // named and for threads the list does not know.
    virtual bool IsMainPid() const;

    // Owned: released by Close or, for an event dropped without it, by the destructor. A subclass
    // that borrows a descriptor owned elsewhere must leave this at -1 when it lets go of it.
    int fd = -1;
    int cpu;
    int pid;
    PmuEvt* evt;
    ProcMap* procMap;
    int symMode = 0;
};

} // namespace SORVANT_PMU
