/*
 * Holds one event of a task as a matrix of perf events: a row per CPU and, within each row, an
 * event per thread in pidList order. Init fills the matrix, joining each event to its group
 * leader's event for the same thread and CPU. The Collector methods run one task over every event
 * and record the list's state, and Read gathers every event's records and fills in their common
 * fields. AddNewProcess, called from the fork-following thread, adds a column for a new thread,
 * and ClearExitFdLocked removes the columns of threads that have ended. Every member is read and
 * changed under mutex.
 */
#include "pmu/evt_list.h"

#include <algorithm>
#include <string>

#include "pmu/common.h"
#include "pmu/perf_counter.h"
#include "pmu/sampler.h"
#include "pmu/spe_sampler.h"

namespace SORVANT_PMU
{
namespace
{

// Both are returned as codes: the first for an unknown task, the second for a group member whose
// leader has no event for its thread on that CPU.
constexpr int UNKNOWN_TASK = 9999;
constexpr int NO_GROUP_LEADER = 9999;

} // namespace

EvtList::EvtList(int symMode, std::vector<std::shared_ptr<CpuTopology>> cpuList,
                 std::vector<std::shared_ptr<ProcTopology>> pidList, std::shared_ptr<PmuEvt> pmuEvt, int groupNo)
    : cpuList(std::move(cpuList)), pidList(std::move(pidList)), pmuEvt(std::move(pmuEvt)), groupNo(groupNo),
      numCpu(static_cast<unsigned>(this->cpuList.size())), numPid(static_cast<unsigned>(this->pidList.size())),
      symMode(symMode)
{
}

std::shared_ptr<PerfEvt> EvtList::MapPmuAttr(int cpu, int pid, PmuEvt* evt)
{
    switch (evt->collectType) {
    case COUNTING:
        return std::make_shared<PerfCounter>(cpu, pid, evt, &procMap);
    case SAMPLING:
        return std::make_shared<PerfSampler>(cpu, pid, evt, &procMap, std::make_shared<PerfMmap>());
    case SPE_SAMPLING:
        return std::make_shared<PerfSpe>(cpu, pid, evt, &procMap);
    default:
        return nullptr;
    }
}

int EvtList::GroupFd(size_t row, int pid)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (row >= xyCounterArray.size()) {
        return -1;
    }
    for (const auto& evt : xyCounterArray[row]) {
        if (evt->pid == pid) {
            return evt->fd;
        }
    }
    return -1;
}

int EvtList::OpenEvent(const std::shared_ptr<PerfEvt>& evt, size_t row, bool groupEnable,
                       const std::shared_ptr<EvtList>& evtLeader)
{
    evt->symMode = symMode;
    int groupFd = -1;
    // The leader's own list skips the lookup, because GroupFd would lock this list's mutex a
    // second time while Init or AddNewProcess already holds it.
    if (groupEnable && evtLeader != nullptr && evtLeader.get() != this) {
        // The member joins its leader's event of the same thread on the same CPU; rows of lists
        // that dropped threads no longer line up by column.
        groupFd = evtLeader->GroupFd(row, evt->pid);
        if (groupFd < 0) {
            return NO_GROUP_LEADER;
        }
    }
    return evt->Init(groupEnable, groupFd);
}

int EvtList::Init(bool groupEnable, const std::shared_ptr<EvtList>& evtLeader)
{
    std::lock_guard<std::mutex> lock(mutex);
    // procMap is filled before any event is opened, because IsMainPid looks the thread up there
    // when an open fails.
    for (const auto& proc : pidList) {
        if (proc && proc->tid > 0) {
            procMap[proc->tid] = proc;
        }
    }
    bool threadFailed = false;
    for (size_t i = 0; i < cpuList.size(); ++i) {
        std::vector<std::shared_ptr<PerfEvt>> row;
        for (const auto& proc : pidList) {
            auto evt = MapPmuAttr(cpuList[i]->core, proc->tid, pmuEvt.get());
            // An event of an unknown collect type is skipped and leaves a gap in the row.
            if (evt == nullptr) {
                continue;
            }
            int result = OpenEvent(evt, i, groupEnable, evtLeader);
            if (result == 0) {
                fdList.insert(evt->fd);
                row.push_back(evt);
                continue;
            }
            if (evt->IsMainPid()) {
                // The row under construction goes, and its events give their descriptors back.
                for (const auto& opened : row) {
                    fdList.erase(opened->fd);
                    opened->Close();
                }
                return result;
            }
            // The event is dropped and the row goes on without that column. Rows can therefore
            // lack columns, so Read and GroupFd find an event by its pid.
            threadFailed = true;
        }
        xyCounterArray.push_back(std::move(row));
        // Once any thread has failed, every later row also runs the exit sweep. The sweep removes
        // ended threads from the rows already pushed and from pidList.
        if (threadFailed) {
            ClearExitFdLocked();
        }
    }
    return 0;
}

int EvtList::CollectorDoTask(const std::shared_ptr<PerfEvt>& evt, int task)
{
    switch (task) {
    case START:
        return evt->Start();
    case PAUSE:
        return evt->Pause();
    case DISABLE:
        return evt->Disable();
    case ENABLE:
        return evt->Enable();
    case RESET:
        return evt->Reset();
    case CLOSE: {
        // The descriptor is read first because PerfEvt::Close sets fd to -1.
        int fd = evt->fd;
        int result = evt->Close();
        if (result == 0) {
            fdList.erase(fd);
        }
        return result;
    }
    case INIT:
        return evt->Init(false, -1);
    default:
        return UNKNOWN_TASK;
    }
}

int EvtList::CollectorXYArrayDoTask(std::vector<std::vector<std::shared_ptr<PerfEvt>>>& matrix, int task)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The rows change only under the list's lock, which is held: they are walked as they are.
    for (const auto& row : matrix) {
        for (const auto& evt : row) {
            int result = CollectorDoTask(evt, task);
            // The first failure stops the walk: the events before it have already had the task,
            // and evtStat stays unchanged.
            if (result != 0) {
                return result;
            }
        }
    }
    // The state records only a task that reached every event; AddNewProcess reads it to decide
    // whether to enable a new thread's events.
    prevStat = evtStat;
    evtStat = task;
    return 0;
}

int EvtList::Start()
{
    return CollectorXYArrayDoTask(xyCounterArray, START);
}

int EvtList::Pause()
{
    return CollectorXYArrayDoTask(xyCounterArray, PAUSE);
}

int EvtList::Enable()
{
    return CollectorXYArrayDoTask(xyCounterArray, ENABLE);
}

int EvtList::Reset()
{
    return CollectorXYArrayDoTask(xyCounterArray, RESET);
}

int EvtList::Close()
{
    int result = CollectorXYArrayDoTask(xyCounterArray, CLOSE);
    if (result != 0) {
        return result;
    }
    std::lock_guard<std::mutex> lock(mutex);
    procMap.clear();
    return 0;
}

int EvtList::Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext)
{
    std::lock_guard<std::mutex> lock(mutex);
    const size_t first = data.size();
    if (numCpu == 0) {
        ClearExitFdLocked();
        lastReadCount = 0;
        return 0;
    }
    // Every event's BeginRead runs before any Read, and every EndRead runs after all reads; the
    // first nonzero code is returned unchanged.
    for (const auto& row : xyCounterArray) {
        for (const auto& evt : row) {
            int result = evt->BeginRead();
            if (result != 0) {
                return result;
            }
        }
    }
    for (size_t i = 0; i < xyCounterArray.size(); ++i) {
        CpuTopology* cpuTopo = i < cpuList.size() ? cpuList[i].get() : nullptr;
        // A row holds its events in column order but may lack some columns, so each event is
        // matched to its own thread.
        size_t column = 0;
        for (const auto& evt : xyCounterArray[i]) {
            size_t begin = data.size();
            int result = evt->Read(data, sampleIps, ext);
            if (result != 0) {
                return result;
            }
            ProcTopology* procTopo = nullptr;
            // The search starts at the column the last event matched and wraps around. Example:
            // with tids [10, 11, 12] and a row holding events for 10 and 12, the event for 10
            // matches column 0; the event for 12 then tries columns 0 and 1 and matches column 2.
            for (size_t tried = 0; tried < pidList.size(); ++tried, column = (column + 1) % pidList.size()) {
                if (pidList[column] && pidList[column]->tid == evt->pid) {
                    procTopo = pidList[column].get();
                    break;
                }
            }
            FillFields(begin, data.size(), cpuTopo, procTopo, data);
        }
    }
    for (const auto& row : xyCounterArray) {
        for (const auto& evt : row) {
            int result = evt->EndRead();
            if (result != 0) {
                return result;
            }
        }
    }
    ClearExitFdLocked();
    lastReadCount = data.size() - first;
    return 0;
}

size_t EvtList::LastReadCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastReadCount;
}

void EvtList::FillFields(size_t begin, size_t end, CpuTopology* cpuTopo, ProcTopology* procTopo,
                         std::vector<PmuData>& data)
{
    for (size_t i = begin; i < end && i < data.size(); ++i) {
        data[i].topology = cpuTopo;
        data[i].eventName = pmuEvt->name.c_str();
        data[i].timeMs = ts;
        // A name the record already has is kept; the thread's name is only a fallback.
        if (data[i].comm == nullptr && procTopo != nullptr) {
            data[i].comm = procTopo->comm;
        }
    }
}

int EvtList::ClearExitFd()
{
    std::lock_guard<std::mutex> lock(mutex);
    ClearExitFdLocked();
    return 0;
}

void EvtList::ClearExitFdLocked()
{
    // Only counting lists are swept, and not a list whose single entry is tid -1.
    if (pmuEvt->collectType != COUNTING || (pidList.size() == 1 && pidList[0]->tid == -1)) {
        return;
    }
    std::set<int> exited;
    for (const auto& proc : pidList) {
        // A thread counts as ended once /proc has no entry for its tid.
        if (!ExistPath("/proc/" + std::to_string(proc->tid))) {
            exited.insert(proc->tid);
        }
    }
    if (exited.empty()) {
        return;
    }
    for (auto& row : xyCounterArray) {
        auto gone = std::remove_if(row.begin(), row.end(), [this, &exited](const std::shared_ptr<PerfEvt>& evt) {
            if (exited.count(evt->pid) == 0) {
                return false;
            }
            fdList.erase(evt->fd);
            evt->Close();
            return true;
        });
        row.erase(gone, row.end());
    }
    // stable_partition keeps the surviving threads in their order, so the order of events in each
    // row still follows pidList.
    auto kept =
        std::stable_partition(pidList.begin(), pidList.end(), [&exited](const std::shared_ptr<ProcTopology>& proc) {
            return exited.count(proc->tid) == 0;
        });
    exitedList.insert(exitedList.end(), kept, pidList.end());
    pidList.erase(kept, pidList.end());
    for (int tid : exited) {
        procMap.erase(tid);
    }
    numPid = static_cast<unsigned>(pidList.size());
}

void EvtList::AddNewProcess(int pid, bool groupEnable, const std::shared_ptr<EvtList>& evtLeader)
{
    if (pid <= 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A closed list takes no new thread. The check runs again after the topology has been read
        // without the lock, since the list may have been closed in between.
        if (evtStat == CLOSE) {
            return;
        }
    }
    std::shared_ptr<ProcTopology> topology(GetProcTopology(pid), FreeProcTopo);
    if (topology == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (evtStat == CLOSE) {
        return;
    }
    pidList.push_back(topology);
    procMap[pid] = topology;
    numPid = static_cast<unsigned>(pidList.size());
    // One event per CPU row is appended at the row's end, matching the thread's new last place in
    // pidList. A failed open ends the attach: earlier rows keep the new event and later rows do
    // not get one.
    for (size_t i = 0; i < xyCounterArray.size() && i < cpuList.size(); ++i) {
        auto evt = MapPmuAttr(cpuList[i]->core, pid, pmuEvt.get());
        if (evt == nullptr || OpenEvent(evt, i, groupEnable, evtLeader) != 0) {
            return;
        }
        fdList.insert(evt->fd);
        xyCounterArray[i].push_back(evt);
        // If the list was started or enabled, the new events are enabled too; otherwise they stay
        // as the event's Init left them.
        if (evtStat == START || evtStat == ENABLE) {
            evt->Enable();
        }
    }
}

} // namespace SORVANT_PMU
