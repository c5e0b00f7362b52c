// One event of a task opened on every CPU of its CPU list for every thread of its thread list: a
// matrix of perf events, one row per CPU and one column per thread, driven and read as one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "pmu/evt.h"
#include "pmu/pmu.h"
#include "pmu/pmu_evt.h"
#include "pmu/process_map.h"

namespace SORVANT_PMU
{

// Operations on every event of a list; 5 is none of them (the state of a new list).
enum PmuTask {
    START = 0,
    PAUSE = 1,
    DISABLE = 2,
    ENABLE = 3,
    RESET = 4,
    CLOSE = 6,
    INIT = 7,
};

class EvtList
{
public:
    EvtList(int symMode, std::vector<std::shared_ptr<CpuTopology>> cpuList,
            std::vector<std::shared_ptr<ProcTopology>> pidList, std::shared_ptr<PmuEvt> pmuEvt, int groupNo);

    // Opens every event; `evtLeader` is the list of the group's leader when `groupEnable` is set.
    // A failed open of a thread the task named (or of any sampler) returns its code; any other
    // thread's failed event is dropped.
    int Init(bool groupEnable, const std::shared_ptr<EvtList>& evtLeader);
    int Start();
    int Pause();
    int Enable();
    int Reset();
    // Closes every event; on success the thread map is emptied.
    int Close();
    // Appends the records of every event, with their common fields, then drops exited threads.
    int Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext);
    // The number of records the last successful Read appended.
    size_t LastReadCount();
    void FillFields(size_t begin, size_t end, CpuTopology* cpuTopo, ProcTopology* procTopo, std::vector<PmuData>& data);
    int CollectorDoTask(const std::shared_ptr<PerfEvt>& evt, int task);
    int CollectorXYArrayDoTask(std::vector<std::vector<std::shared_ptr<PerfEvt>>>& matrix, int task);
    // Attaches newly forked thread `pid` on every CPU; started lists start its events too.
    void AddNewProcess(int pid, bool groupEnable, const std::shared_ptr<EvtList>& evtLeader);
    // Drops (and closes) the events of a counting list's threads that no longer exist; 0.
    int ClearExitFd();
    // The descriptor of this list's event of thread `pid` on CPU row `row`, or -1.
    int GroupFd(size_t row, int pid);
    std::shared_ptr<PerfEvt> MapPmuAttr(int cpu, int pid, PmuEvt* evt);

    std::vector<std::shared_ptr<CpuTopology>> cpuList;
    std::vector<std::shared_ptr<ProcTopology>> pidList;
    // Threads dropped after they exited: records already handed out still point at their names.
    std::vector<std::shared_ptr<ProcTopology>> exitedList;
    std::shared_ptr<PmuEvt> pmuEvt;
    int groupNo;
    std::vector<std::vector<std::shared_ptr<PerfEvt>>> xyCounterArray;
    unsigned numCpu;
    unsigned numPid;
    std::set<int> fdList;
    int64_t ts = 0;
    ProcMap procMap;
    int symMode;
    int prevStat = 5;
    int evtStat = 5;
    std::mutex mutex;

private:
    int OpenEvent(const std::shared_ptr<PerfEvt>& evt, size_t row, bool groupEnable,
                  const std::shared_ptr<EvtList>& evtLeader);
    void ClearExitFdLocked();

    size_t lastReadCount = 0;
};

// One event group of a task.
struct EventGroupInfo {
    std::shared_ptr<EvtList> evtLeader;
    std::vector<std::shared_ptr<EvtList>> evtGroupChildList;
    // Bit 0: every event seen so far is an uncore event; bit 1: at least one is.
    int uncoreState = 0;
};

// A task's event groups by group number.
using EventGroupMap = std::unordered_map<int, EventGroupInfo>;

} // namespace SORVANT_PMU
