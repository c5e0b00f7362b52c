// The registry behind the library's C interface: every open task by its descriptor (pd), with its
// event lists, event groups, epoll set, SPE CPUs, event names, buffered records and the arrays
// lent to the caller.
//
// The C interface may be called from several threads at once, for one task or for several. Every
// per-task map is guarded by one of the mutexes below, and no reference into a map outlives its lock:
// reads fill a buffer of their own and hand it over under the lock. A task's perf events are read,
// started, paused and closed under the task's key in taskLock, so a close never pulls the events
// from under a read of another thread.
//
// Lock order: a task key, then sharedCacheMtx, then dataListMtx, then pmuListMtx; none is taken the
// other way round. dataEvtGroupListMtx and dataParentMtx are taken with no other registry lock held.
//
// The daemon reads its tasks every pass: an array freed while its task is open becomes the task's
// spare, whose room (and map node) the next read of the task fills, so that reading the same amount
// pass after pass allocates nothing.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pmu/dummy_event.h"
#include "pmu/evt_list.h"
#include "pmu/ext_store.h"
#include "pmu/pmu.h"
#include "symbol/safe_handler.h"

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
        // The stores of SPE extensions and the trace-point raw records the records point into. Arrays
        // made by appending share them, so each is released with the last array that holds it; a
        // read fills the last store when no other array holds it.
        std::vector<std::shared_ptr<ExtStore>> extPool;
        std::vector<std::shared_ptr<TraceRawData>> rawPool;
        // A counting read's room: its records as read, summed into `data`, and the pending sums.
        // Empty once lent.
        std::vector<PmuData> unsummed;
        std::vector<PmuData> sums;
    };

    // What a read lends the caller: the first record and the number of records, null and 0 for none.
    struct LentArray {
        PmuData* data = nullptr;
        size_t count = 0;
    };

    // Keeps the caches that every task shares (the symbol resolver, the event-name lists and the
    // trace-point field descriptions) from being cleared while it lives. They are cleared when the
    // last task is closed and no hold is left, so what they handed out stays valid as long as a task
    // that may have lent it is open.
    class CacheHold
    {
    public:
        CacheHold(PmuList& registry, bool held) : registry(registry), held(held) {}
        ~CacheHold();
        CacheHold(const CacheHold&) = delete;
        CacheHold& operator=(const CacheHold&) = delete;
        explicit operator bool() const { return held; }

    private:
        PmuList& registry;
        bool held;
    };

    static PmuList* GetInstance();

    unsigned NewPd();
    bool IsPdAlive(unsigned pd) const;
    int GetTaskType(unsigned pd) const;
    void SetSymbolMode(unsigned pd, SymbolMode mode);
    // SYMBOL_NONE for a pd without a mode.
    SymbolMode GetSymbolMode(unsigned pd) const;

    // Held by a task being opened, from before it fetches the event-name lists until it is registered.
    CacheHold HoldSharedCaches();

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
    // Removes the task with everything it owns, the arrays still lent for it included. The shared
    // caches go with the last task.
    void Close(unsigned pd);

    // True when every watched descriptor of the pd has hung up, or the pd watches none.
    bool AllPmuDead(unsigned pd);
    // True when the pd was opened for pids and none of them exists any more.
    bool IsAllPidExit(unsigned pd);

    // Reads every event list of the pd once into its buffer: 0 or the first error code (the
    // records read before it stay buffered). Nothing is buffered for a pd that is not open.
    int ReadDataToBuffer(unsigned pd);
    // The pd's buffered records (read now when none are), lent to the caller. A failed read lends
    // nothing and leaves its code in `err`; so does a task closed while the read went on, with 1006.
    LentArray Read(unsigned pd, int& err);
    // Appends a lent array to another, or copies it into a new array when `*destination` is
    // null: 0, or 1024 for a null argument or an array that was not lent.
    int AppendData(PmuData* source, PmuData** destination, int& length);
    // Releases a lent array with what it owns; any other address changes nothing.
    void FreeData(PmuData* data);

    // Sums the records of uncore events split over several devices under the caller's name, into
    // `out`; `sums` is room for the pending sums.
    void AggregateUncoreData(unsigned pd, const std::vector<PmuData>& records, std::vector<PmuData>& out,
                             std::vector<PmuData>& sums);

    // Descriptors a task of `cpuCount` CPUs and `procCount` threads needs.
    static unsigned CalRequireFd(unsigned cpuCount, unsigned procCount, unsigned collectType);

private:
    using EvtLists = std::vector<std::shared_ptr<EvtList>>;
    using LentList = std::unordered_map<PmuData*, EventData>;
    // Split event name -> the caller's name, found by a name's text without copying it.
    using ParentNames = std::map<std::string, char*, std::less<>>;

    PmuList() = default;

    EvtLists EvtListsOf(unsigned pd) const;
    // The pd's event list at `index`, or null past its last one.
    std::shared_ptr<EvtList> EvtListAt(unsigned pd, size_t index) const;
    // Runs `task` on every event list of the pd in order; the first nonzero code stops it.
    int ForEachEvtList(unsigned pd, int (EvtList::*task)());
    void InsertEvtList(unsigned pd, std::shared_ptr<EvtList> evtList);
    void EraseEvtList(unsigned pd);
    std::vector<int> PidsOf(unsigned pd) const;
    int PrepareCpuTopoList(unsigned pd, PmuTaskAttr* node, std::vector<std::shared_ptr<CpuTopology>>& cpuTopoList);
    int PrepareProcTopoList(PmuTaskAttr* node, std::vector<std::shared_ptr<ProcTopology>>& procTopoList) const;
    int InitSymbolRecordModule(unsigned pd, int collectType);
    int Init(unsigned pd);
    int EvtInit(bool groupEnable, const std::shared_ptr<EvtList>& evtLeader, unsigned pd,
                const std::shared_ptr<EvtList>& evtList);
    int AddToEpollFd(unsigned pd, const std::shared_ptr<EvtList>& evtList);
    void RemoveEpollFd(unsigned pd);
    // Claims the CPU for the pd's SPE sampling unless a task (this one included) holds it already.
    bool ClaimSpeCpu(unsigned pd, int cpu);
    void EraseSpeCpu(unsigned pd);
    void EraseParentEventMap(unsigned pd);
    // Starts the task's fork observer when it counts named processes and follows their forks.
    void OpenDummyEvent(PmuTaskAttr* taskAttr, unsigned pd);
    // Stops (joining its threads) and deletes the task's fork observer.
    void EraseDummyEvent(unsigned pd);

    // Held while the pd is open only: false (and nothing held) for a pd that is not.
    CacheHold HoldSharedCachesFor(unsigned pd);
    void ReleaseSharedCaches();
    // Clears the shared caches when no task is open and nothing holds them; sharedCacheMtx held.
    void ClearUnusedSharedCaches();

    // Reads every event list of the pd once into `buffer`, under the task's key: 0 or the first error.
    int ReadEvents(unsigned pd, EventData& buffer);
    // Appends a read to the pd's buffer while the pd is open; a closed pd's read is dropped.
    void AppendToBuffer(unsigned pd, EventData&& read);
    // Sums (counting) or resolves the call stacks of (sampling) the records of the node and lends
    // them; nothing when the pd was closed meanwhile.
    LentArray Lend(unsigned pd, LentList::node_type&& node, int& err);
    void FillStackInfo(EventData& eventData);
    // The node a read of the pd fills: its spare, or a new one. dataListMtx held.
    LentList::node_type TakeSpare(unsigned pd);
    // Empties a node no array uses any more and keeps it as its pd's spare while the pd is open and
    // has none; otherwise the node is left to its owner to release. dataListMtx held.
    void KeepSpare(LentList::node_type&& node);
    void EraseDataList(unsigned pd);

    std::unordered_map<unsigned, EvtLists> pmuList;
    std::unordered_map<unsigned, EventData> dataList;
    LentList userDataList;
    std::unordered_map<unsigned, LentList::node_type> spareList;
    std::unordered_map<unsigned, ParentNames> parentEventMap;
    std::unordered_map<unsigned, std::pair<unsigned, char**>> splitDataList;
    std::unordered_map<unsigned, int> epollList;
    std::unordered_map<int, std::vector<epoll_event>> epollEventList;
    std::unordered_map<unsigned, std::set<int>> speCpuList;
    std::unordered_map<unsigned, std::unique_ptr<DummyEvent>> dummyList;
    unsigned maxPd = 0;
    std::unordered_map<unsigned, SymbolMode> symModeList;
    std::unordered_map<unsigned, std::vector<int>> pidList;
    std::unordered_map<unsigned, std::shared_ptr<EventGroupMap>> dataEvtGroupList;

    // Tasks being opened and reads resolving call stacks: the shared caches stay while any is left.
    unsigned cacheHolders = 0;
    SafeHandler<unsigned> taskLock;

    static std::mutex pmuListMtx;
    static std::mutex dataListMtx;
    static std::mutex dataEvtGroupListMtx;
    static std::mutex dataParentMtx;
    static std::mutex sharedCacheMtx;
};

} // namespace SORVANT_PMU
