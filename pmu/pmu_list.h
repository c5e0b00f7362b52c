// The registry behind the library's C interface: every open task by its descriptor (pd), with its
// event lists, event groups, epoll set, SPE CPUs, event names, buffered records and the arrays
// lent to the caller.
//
// Lock order: dataListMtx may be held while pmuListMtx is taken, never the other way round.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pmu/dummy_event.h"
#include "pmu/evt_list.h"
#include "pmu/pmu.h"

namespace SORVANT_PMU
{

// One node of the task chain PmuOpen builds: allocated zero-filled with malloc, its arrays with
// new[], released only by PmuTaskAttrFree.
struct PmuTaskAttr {
    unsigned cpuCount;
    int* cpus; // -1: any CPU
    unsigned pidCount;
    int* pids;
    std::shared_ptr<PmuEvt> pmuEvt; // deleter PmuEvtFree
    int groupNo;                    // -1 for none
    PmuTaskAttr* next;
};

// Releases the chain from `node` on; null is ignored.
void PmuTaskAttrFree(PmuTaskAttr* node);

// Releases `count` event names made with new[] and their array; a null array is ignored.
void FreeEvtList(unsigned count, char** names);

class PmuList
{
public:
    // The records of one task at one stage: buffered by reads, or lent to the caller as `data`.
    struct EventData {
        unsigned pd = 0;
        PmuTaskType collectType = COUNTING;
        std::vector<PmuData> data;
        std::vector<PerfSampleIps> sampleIps; // entry i: call chain of record i (sampling only)
        // The SPE extension blocks and trace-point raw records the records point into. Arrays made
        // by appending share them, so each is released once, with the last array that holds it.
        std::vector<std::shared_ptr<PmuDataExt>> extPool;
        std::vector<std::shared_ptr<TraceRawData>> rawPool;
    };

    static PmuList* GetInstance();

    unsigned NewPd();
    bool IsPdAlive(unsigned pd) const;
    int GetTaskType(unsigned pd) const;
    void SetSymbolMode(unsigned pd, SymbolMode mode);
    SymbolMode GetSymbolMode(unsigned pd);

    // Builds, opens and registers every event of the chain under `pd`: 0 or the first error code.
    // A failure leaves the partial registration for Close.
    int Register(unsigned pd, PmuTaskAttr* taskAttr);
    // Takes over the copied event names (freed at close) and the map from every opened event name
    // to the name the caller wrote; an existing entry of the pd is kept.
    void StoreSplitData(unsigned pd, std::pair<unsigned, char**> namePair,
                        std::unordered_map<std::string, char*>& nameMap);

    // Reset and enable (Start) or disable (Pause) every event of the pd; the first error code.
    // A pd without events gives 0 and stays unknown.
    int Start(unsigned pd);
    int Pause(unsigned pd);
    void Close(unsigned pd);

    // True when every watched descriptor of the pd has hung up, or the pd watches none.
    bool AllPmuDead(unsigned pd);
    // True when the pd was opened for pids and none of them exists any more.
    bool IsAllPidExit(unsigned pd);

    // Reads every event list of the pd once into its buffer: 0 or the first error code (the
    // records read before it stay buffered).
    int ReadDataToBuffer(unsigned pd);
    // The pd's buffered records (read now when none are), lent to the caller. A failed read lends
    // an empty array and leaves its code in `err`.
    std::vector<PmuData>& Read(unsigned pd, int& err);
    // Appends a lent array to another, or copies it into a new array when `*destination` is
    // null: 0, or 1024 for a null argument or an array that was not lent.
    int AppendData(PmuData* source, PmuData** destination, int& length);
    // Releases a lent array with what it owns; any other address changes nothing.
    void FreeData(PmuData* data);

    // Sums the records of uncore events split over several devices under the caller's name.
    void AggregateUncoreData(unsigned pd, const std::vector<PmuData>& records, std::vector<PmuData>& out);

    // Descriptors a task of `cpuCount` CPUs and `procCount` threads needs.
    static unsigned CalRequireFd(unsigned cpuCount, unsigned procCount, unsigned collectType);

private:
    using EvtLists = std::vector<std::shared_ptr<EvtList>>;

    PmuList() = default;

    EvtLists EvtListsOf(unsigned pd) const;
    // Runs `task` on every event list of the pd in order; the first nonzero code stops it.
    int ForEachEvtList(unsigned pd, int (EvtList::*task)());
    void InsertEvtList(unsigned pd, std::shared_ptr<EvtList> evtList);
    void EraseEvtList(unsigned pd);
    int PrepareCpuTopoList(unsigned pd, PmuTaskAttr* node, std::vector<std::shared_ptr<CpuTopology>>& cpuTopoList);
    int PrepareProcTopoList(PmuTaskAttr* node, std::vector<std::shared_ptr<ProcTopology>>& procTopoList) const;
    int InitSymbolRecordModule(unsigned pd, int collectType);
    int Init(unsigned pd);
    int EvtInit(bool groupEnable, const std::shared_ptr<EvtList>& evtLeader, unsigned pd,
                const std::shared_ptr<EvtList>& evtList);
    int AddToEpollFd(unsigned pd, const std::shared_ptr<EvtList>& evtList);
    void RemoveEpollFd(unsigned pd);
    bool IsCpuInList(int cpu) const;
    void AddSpeCpu(unsigned pd, int cpu);
    void EraseSpeCpu(unsigned pd);
    void EraseParentEventMap(unsigned pd);
    // Starts the task's fork observer when it counts named processes and follows their forks.
    void OpenDummyEvent(PmuTaskAttr* taskAttr, unsigned pd);
    // Stops (joining its threads) and deletes the task's fork observer.
    void EraseDummyEvent(unsigned pd);

    EventData& GetDataList(unsigned pd);
    std::vector<PmuData>& ExchangeToUserData(unsigned pd);
    void FillStackInfo(EventData& eventData);
    std::vector<PmuData>& GetPreviousData(unsigned pd);
    void EraseDataList(unsigned pd);

    std::unordered_map<unsigned, EvtLists> pmuList;
    std::unordered_map<unsigned, EventData> dataList;
    std::unordered_map<PmuData*, EventData> userDataList;
    std::unordered_map<unsigned, std::unordered_map<std::string, char*>> parentEventMap;
    std::unordered_map<unsigned, std::pair<unsigned, char**>> splitDataList;
    std::unordered_map<unsigned, int> epollList;
    std::unordered_map<int, std::vector<epoll_event>> epollEventList;
    std::unordered_map<unsigned, std::set<int>> speCpuList;
    std::unordered_map<unsigned, std::unique_ptr<DummyEvent>> dummyList;
    unsigned maxPd = 0;
    std::unordered_map<unsigned, SymbolMode> symModeList;
    std::unordered_map<unsigned, std::vector<int>> pidList;
    std::unordered_map<unsigned, std::shared_ptr<EventGroupMap>> dataEvtGroupList;

    static std::mutex pmuListMtx;
    static std::mutex dataListMtx;
    static std::mutex dataEvtGroupListMtx;
    static std::mutex dataParentMtx;
};

} // namespace SORVANT_PMU
