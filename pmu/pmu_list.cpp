#include "pmu/pmu_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "pmu/common.h"
#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"
#include "pmu/pmu_event_list.h"
#include "pmu/process_map.h"
#include "pmu/trace_pointer_parser.h"
#include "symbol/symbol_resolve.h"

namespace SORVANT_PMU
{

namespace
{

constexpr unsigned NO_PD = std::numeric_limits<unsigned>::max();
// Uncore bit (1) and all-uncore bit (0) of a group's uncoreState.
constexpr int ALL_UNCORE = 3;
constexpr int SOME_UNCORE = 2;

bool IsUncore(const std::shared_ptr<EvtList>& evtList)
{
    return evtList->pmuEvt->pmuType == EVT_KIND_UNCORE || evtList->pmuEvt->pmuType == EVT_KIND_UNCORE_RAW;
}

void FreeRawRecord(TraceRawData* raw)
{
    PointerPasser::FreePointerData(raw->rawBytes);
    std::free(raw);
}

// The store a read into `entry` fills: its last one, or a new one. A read fills a buffer or a spare,
// whose stores no lent array holds (KeepSpare keeps only such a store).
ExtStore& FillableStore(PmuList::EventData& entry)
{
    if (entry.extPool.empty()) {
        entry.extPool.push_back(std::make_shared<ExtStore>());
    }
    return *entry.extPool.back();
}

// Takes over the raw records a read of a list of `collectType` just handed to `entry`.
void AdoptRawRecords(PmuList::EventData& entry, int collectType, size_t firstRecord)
{
    // Only ring-buffer samples of trace points carry raw records.
    if (collectType != SAMPLING) {
        return;
    }
    for (size_t i = firstRecord; i < entry.data.size(); ++i) {
        if (entry.data[i].rawData != nullptr) {
            entry.rawPool.emplace_back(entry.data[i].rawData, FreeRawRecord);
        }
    }
}

PmuData* KeyOf(std::vector<PmuData>& records)
{
    return records.empty() ? nullptr : records.data();
}

} // namespace

std::mutex PmuList::pmuListMtx;
std::mutex PmuList::dataListMtx;
std::mutex PmuList::dataEvtGroupListMtx;
std::mutex PmuList::dataParentMtx;
std::mutex PmuList::sharedCacheMtx;

void FreeEvtList(unsigned count, char** names)
{
    if (names == nullptr) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        delete[] names[i];
        names[i] = nullptr;
    }
    delete[] names;
}

void PmuTaskAttrFree(PmuTaskAttr* node)
{
    while (node != nullptr) {
        PmuTaskAttr* next = node->next;
        delete[] node->pids;
        delete[] node->cpus;
        // The node came from malloc; its one non-trivial member is ended by hand.
        node->pmuEvt.~shared_ptr();
        std::free(node);
        node = next;
    }
}

PmuList* PmuList::GetInstance()
{
    static PmuList instance;
    return &instance;
}

unsigned PmuList::NewPd()
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    if (maxPd != NO_PD) {
        return ++maxPd;
    }
    for (unsigned pd = 0; pd != NO_PD; ++pd) {
        if (pmuList.find(pd) == pmuList.end()) {
            maxPd = pd;
            return pd;
        }
    }
    return NO_PD;
}

bool PmuList::IsPdAlive(unsigned pd) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    return pmuList.find(pd) != pmuList.end();
}

int PmuList::GetTaskType(unsigned pd) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = pmuList.find(pd);
    if (found == pmuList.end() || found->second.empty()) {
        return -1;
    }
    return found->second.front()->pmuEvt->collectType;
}

PmuList::EvtLists PmuList::EvtListsOf(unsigned pd) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = pmuList.find(pd);
    return found == pmuList.end() ? EvtLists{} : found->second;
}

std::shared_ptr<EvtList> PmuList::EvtListAt(unsigned pd, size_t index) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = pmuList.find(pd);
    return found == pmuList.end() || index >= found->second.size() ? nullptr : found->second[index];
}

void PmuList::InsertEvtList(unsigned pd, std::shared_ptr<EvtList> evtList)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    pmuList[pd].push_back(std::move(evtList));
}

void PmuList::EraseEvtList(unsigned pd)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    pmuList.erase(pd);
    pidList.erase(pd);
}

std::vector<int> PmuList::PidsOf(unsigned pd) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = pidList.find(pd);
    return found == pidList.end() ? std::vector<int>{} : found->second;
}

void PmuList::SetSymbolMode(unsigned pd, SymbolMode mode)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    symModeList[pd] = mode;
}

SymbolMode PmuList::GetSymbolMode(unsigned pd) const
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    auto found = symModeList.find(pd);
    return found == symModeList.end() ? SYMBOL_NONE : found->second;
}

PmuList::CacheHold::~CacheHold()
{
    if (held) {
        registry.ReleaseSharedCaches();
    }
}

PmuList::CacheHold PmuList::HoldSharedCaches()
{
    std::lock_guard<std::mutex> lock(sharedCacheMtx);
    ++cacheHolders;
    return CacheHold(*this, true);
}

PmuList::CacheHold PmuList::HoldSharedCachesFor(unsigned pd)
{
    std::lock_guard<std::mutex> lock(sharedCacheMtx);
    if (!IsPdAlive(pd)) {
        return CacheHold(*this, false);
    }
    ++cacheHolders;
    return CacheHold(*this, true);
}

void PmuList::ReleaseSharedCaches()
{
    std::lock_guard<std::mutex> lock(sharedCacheMtx);
    --cacheHolders;
    ClearUnusedSharedCaches();
}

void PmuList::ClearUnusedSharedCaches()
{
    if (cacheHolders != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pmuListMtx);
        if (!pmuList.empty()) {
            return;
        }
    }
    // What they handed out (call stacks, event names, field descriptions) can only be held through
    // a task's arrays, and no task is left. The resolver waits for calls still inside it.
    SymResolverDestroy();
    FreeEventListCache();
    PointerPasser::FreeRawFieldMap();
}

unsigned PmuList::CalRequireFd(unsigned cpuCount, unsigned procCount, unsigned collectType)
{
    unsigned need = cpuCount * procCount;
    return collectType == SPE_SAMPLING ? need * 2 : need;
}

int PmuList::Register(unsigned pd, PmuTaskAttr* taskAttr)
{
    {
        std::lock_guard<std::mutex> lock(pmuListMtx);
        pidList[pd].assign(taskAttr->pids, taskAttr->pids + taskAttr->pidCount);
    }
    const int collectType = taskAttr->pmuEvt->collectType;
    int result = InitSymbolRecordModule(pd, collectType);
    if (result != 0) {
        return result;
    }
    unsigned long budget = 0;
    for (PmuTaskAttr* node = taskAttr; node != nullptr; node = node->next) {
        std::vector<std::shared_ptr<CpuTopology>> cpuTopoList;
        result = PrepareCpuTopoList(pd, node, cpuTopoList);
        if (result != 0) {
            return result;
        }
        std::vector<std::shared_ptr<ProcTopology>> procTopoList;
        result = PrepareProcTopoList(node, procTopoList);
        if (result != 0) {
            return result;
        }
        budget += CalRequireFd(static_cast<unsigned>(cpuTopoList.size()), static_cast<unsigned>(procTopoList.size()),
                               static_cast<unsigned>(collectType));
        InsertEvtList(pd, std::make_shared<EvtList>(GetSymbolMode(pd), std::move(cpuTopoList), std::move(procTopoList),
                                                    node->pmuEvt, node->groupNo));
    }
    // The limit is raised once for the whole task, before any descriptor is opened.
    result = RaiseNumFd(budget);
    if (result != 0) {
        return result;
    }
    result = Init(pd);
    if (result != 0) {
        return result;
    }
    OpenDummyEvent(taskAttr, pd);
    return 0;
}

void PmuList::OpenDummyEvent(PmuTaskAttr* taskAttr, unsigned pd)
{
    if (taskAttr->pmuEvt->collectType != COUNTING || taskAttr->pidCount == 0 || !taskAttr->pmuEvt->followForks) {
        return;
    }
    std::shared_ptr<EventGroupMap> groups;
    {
        std::lock_guard<std::mutex> lock(dataEvtGroupListMtx);
        groups = dataEvtGroupList[pd];
    }
    std::lock_guard<std::mutex> lock(pmuListMtx);
    // The observer walks the task's stored lists: elements of the map keep their address, and the
    // close of the task stops the observer before it drops them.
    auto observer = std::make_unique<DummyEvent>(&pmuList[pd], pidList[pd], groups);
    observer->ObserverForkThread();
    dummyList[pd] = std::move(observer);
}

void PmuList::EraseDummyEvent(unsigned pd)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = dummyList.find(pd);
    if (found == dummyList.end()) {
        return;
    }
    // Joining its threads here is safe: they take no lock of the registry.
    found->second.reset();
    dummyList.erase(found);
}

int PmuList::PrepareCpuTopoList(unsigned pd, PmuTaskAttr* node, std::vector<std::shared_ptr<CpuTopology>>& cpuTopoList)
{
    const bool spe = node->pmuEvt->collectType == SPE_SAMPLING;
    for (unsigned i = 0; i < node->cpuCount; ++i) {
        int cpu = node->cpus[i];
        std::unique_ptr<CpuTopology, void (*)(void*)> topology(GetCpuTopology(cpu), std::free);
        if (topology == nullptr) {
            return pcerr::ERR_CPU_INFO;
        }
        // Tested and claimed at once: of two tasks opened together for one CPU, one gets it.
        if (spe && !ClaimSpeCpu(pd, cpu)) {
            return pcerr::ERR_DEVICE_BUSY;
        }
        cpuTopoList.emplace_back(topology.release(), std::free);
    }
    return 0;
}

int PmuList::PrepareProcTopoList(PmuTaskAttr* node, std::vector<std::shared_ptr<ProcTopology>>& procTopoList) const
{
    if (node->pidCount == 0) {
        ProcTopology* system = GetProcTopology(-1);
        if (system == nullptr) {
            return pcerr::ERR_PROCESS_INFO;
        }
        procTopoList.emplace_back(system, FreeProcTopo);
        return 0;
    }
    for (unsigned i = 0; i < node->pidCount; ++i) {
        int pid = node->pids[i];
        int count = 0;
        std::unique_ptr<int[]> tids(GetChildTid(pid, &count));
        if (tids == nullptr || count <= 0) {
            return pcerr::ERR_FIND_PROCESS;
        }
        size_t before = procTopoList.size();
        for (int t = 0; t < count; ++t) {
            ProcTopology* thread = GetProcTopology(tids[t]);
            if (thread == nullptr) {
                pcerr::SetWarn(pcerr::WARN_PROCESS_NOT_FOUND, "process not found: " + std::to_string(tids[t]));
                continue;
            }
            thread->isMain = thread->tid == pid;
            procTopoList.emplace_back(thread, FreeProcTopo);
        }
        if (procTopoList.size() == before) {
            return pcerr::ERR_PROCESS_INFO;
        }
    }
    return 0;
}

int PmuList::InitSymbolRecordModule(unsigned pd, int collectType)
{
    SymbolMode mode = GetSymbolMode(pd);
    if (mode == SYMBOL_NONE || collectType == COUNTING) {
        return 0;
    }
    SymResolverInit();
    int result = SymResolverRecordKernel();
    if (result != 0) {
        return result;
    }
    // A process whose modules cannot be recorded does not stop the task; its addresses resolve
    // as unknown and the resolver has recorded why.
    for (int pid : PidsOf(pd)) {
        int recorded = mode == SYMBOL_ELF ? SymResolverRecordModuleNoDwarf(pid) : SymResolverRecordModule(pid);
        if (recorded != 0) {
            break;
        }
    }
    return 0;
}

int PmuList::Init(unsigned pd)
{
    EventGroupMap groups;
    for (const auto& evtList : EvtListsOf(pd)) {
        if (evtList->groupNo == -1) {
            int result = EvtInit(false, nullptr, pd, evtList);
            if (result != 0) {
                return result;
            }
            continue;
        }
        auto found = groups.find(evtList->groupNo);
        EventGroupInfo* group = nullptr;
        if (found == groups.end()) {
            int result = EvtInit(false, nullptr, pd, evtList);
            if (result != 0) {
                return result;
            }
            group = &groups[evtList->groupNo];
            group->evtLeader = evtList;
            group->uncoreState = 1;
        } else {
            group = &found->second;
            group->evtGroupChildList.push_back(evtList);
        }
        group->uncoreState =
            IsUncore(evtList) ? (group->uncoreState | SOME_UNCORE) : (group->uncoreState & SOME_UNCORE);
    }
    for (auto& [groupNo, group] : groups) {
        for (const auto& child : group.evtGroupChildList) {
            int result = 0;
            if (group.uncoreState == ALL_UNCORE) {
                return pcerr::ERR_GROUP_ALL_UNCORE;
            }
            if (group.uncoreState == SOME_UNCORE) {
                pcerr::SetWarn(pcerr::WARN_GROUP_HAS_UNCORE);
                result = EvtInit(false, nullptr, pd, child);
            } else {
                result = EvtInit(true, group.evtLeader, pd, child);
            }
            if (result != 0) {
                return result;
            }
        }
    }
    std::lock_guard<std::mutex> lock(dataEvtGroupListMtx);
    dataEvtGroupList[pd] = std::make_shared<EventGroupMap>(std::move(groups));
    return 0;
}

int PmuList::EvtInit(bool groupEnable, const std::shared_ptr<EvtList>& evtLeader, unsigned pd,
                     const std::shared_ptr<EvtList>& evtList)
{
    int result = evtList->Init(groupEnable, evtLeader);
    if (result != 0) {
        return result;
    }
    return AddToEpollFd(pd, evtList);
}

int PmuList::AddToEpollFd(unsigned pd, const std::shared_ptr<EvtList>& evtList)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = epollList.find(pd);
    int epollFd = -1;
    if (found == epollList.end()) {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) {
            return pcerr::ERR_LISTEN_PROCESS;
        }
        epollList[pd] = epollFd;
    } else {
        epollFd = found->second;
    }
    std::vector<epoll_event>& watched = epollEventList[epollFd];
    for (int fd : evtList->fdList) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        watched.push_back(event);
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            return pcerr::ERR_LISTEN_PROCESS;
        }
    }
    return 0;
}

void PmuList::RemoveEpollFd(unsigned pd)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = epollList.find(pd);
    if (found == epollList.end()) {
        return;
    }
    close(found->second);
    epollEventList.erase(found->second);
    epollList.erase(found);
}

bool PmuList::ClaimSpeCpu(unsigned pd, int cpu)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    for (const auto& [holder, cpus] : speCpuList) {
        if (cpus.count(cpu) != 0) {
            return false;
        }
    }
    speCpuList[pd].insert(cpu);
    return true;
}

void PmuList::EraseSpeCpu(unsigned pd)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    speCpuList.erase(pd);
}

void PmuList::StoreSplitData(unsigned pd, std::pair<unsigned, char**> namePair,
                             std::unordered_map<std::string, char*>& nameMap)
{
    std::lock_guard<std::mutex> lock(dataParentMtx);
    if (splitDataList.find(pd) != splitDataList.end()) {
        FreeEvtList(namePair.first, namePair.second);
        return;
    }
    parentEventMap[pd] = ParentNames(nameMap.begin(), nameMap.end());
    splitDataList[pd] = namePair;
}

void PmuList::EraseParentEventMap(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataParentMtx);
    parentEventMap.erase(pd);
    auto found = splitDataList.find(pd);
    if (found == splitDataList.end()) {
        return;
    }
    FreeEvtList(found->second.first, found->second.second);
    splitDataList.erase(found);
}

int PmuList::ForEachEvtList(unsigned pd, int (EvtList::*task)())
{
    SafeHandlerGuard<unsigned> hold(taskLock, pd);
    // One list at a time: a copy of the task's lists would cost an allocation per call.
    for (size_t i = 0; std::shared_ptr<EvtList> evtList = EvtListAt(pd, i); ++i) {
        int result = (evtList.get()->*task)();
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

int PmuList::Start(unsigned pd)
{
    return ForEachEvtList(pd, &EvtList::Start);
}

int PmuList::Pause(unsigned pd)
{
    return ForEachEvtList(pd, &EvtList::Pause);
}

void PmuList::Close(unsigned pd)
{
    // The fork observer attaches threads to the task's lists: it is stopped before they are
    // closed and released.
    EraseDummyEvent(pd);
    {
        // A read, start or pause of another thread finishes first; later ones find no events.
        SafeHandlerGuard<unsigned> hold(taskLock, pd);
        for (const auto& evtList : EvtListsOf(pd)) {
            evtList->Close();
        }
        EraseEvtList(pd);
    }
    EraseDataList(pd);
    {
        std::lock_guard<std::mutex> lock(dataEvtGroupListMtx);
        dataEvtGroupList.erase(pd);
    }
    RemoveEpollFd(pd);
    EraseSpeCpu(pd);
    EraseParentEventMap(pd);
    std::lock_guard<std::mutex> lock(sharedCacheMtx);
    ClearUnusedSharedCaches();
}

bool PmuList::AllPmuDead(unsigned pd)
{
    // The descriptor is used under the lock that its close takes, so a close on another thread can
    // neither close it under the wait nor let a new descriptor take its number first. The wait does
    // not block.
    std::lock_guard<std::mutex> lock(pmuListMtx);
    auto found = epollList.find(pd);
    if (found == epollList.end()) {
        return true;
    }
    const int epollFd = found->second;
    std::vector<epoll_event> events = epollEventList.at(epollFd);
    if (events.empty()) {
        return true;
    }
    // Events the kernel does not report keep their registered bits, which hold no hang-up.
    epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 0);
    for (const auto& event : events) {
        if ((event.events & EPOLLHUP) == 0) {
            return false;
        }
    }
    return true;
}

bool PmuList::IsAllPidExit(unsigned pd)
{
    const std::vector<int> pids = PidsOf(pd);
    if (pids.empty()) {
        return false;
    }
    for (int pid : pids) {
        if (ExistPath("/proc/" + std::to_string(pid))) {
            return false;
        }
    }
    return true;
}

int PmuList::ReadEvents(unsigned pd, EventData& buffer)
{
    SafeHandlerGuard<unsigned> hold(taskLock, pd);
    buffer.pd = pd;
    if (std::shared_ptr<EvtList> first = EvtListAt(pd, 0)) {
        buffer.collectType = static_cast<PmuTaskType>(first->pmuEvt->collectType);
    }
    // A task brings about as many records each pass as in the pass before: room for them all at once
    // spares copying the records (and touching new memory) each time they would outgrow their room.
    // The lists are taken one at a time, as in ForEachEvtList.
    size_t expected = 0;
    for (size_t i = 0; std::shared_ptr<EvtList> evtList = EvtListAt(pd, i); ++i) {
        expected += evtList->LastReadCount();
    }
    buffer.data.reserve(buffer.data.size() + expected);
    if (buffer.collectType != COUNTING) {
        buffer.sampleIps.reserve(buffer.sampleIps.size() + expected);
    }
    ExtStore& ext = FillableStore(buffer);
    int64_t now = GetCurrentTime();
    for (size_t i = 0; std::shared_ptr<EvtList> evtList = EvtListAt(pd, i); ++i) {
        evtList->ts = now;
        size_t firstRecord = buffer.data.size();
        int result = evtList->Read(buffer.data, buffer.sampleIps, ext);
        AdoptRawRecords(buffer, evtList->pmuEvt->collectType, firstRecord);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

void PmuList::AppendToBuffer(unsigned pd, EventData&& read)
{
    if (read.data.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(dataListMtx);
    if (!IsPdAlive(pd)) {
        return;
    }
    EventData& buffer = dataList[pd];
    buffer.pd = pd;
    buffer.collectType = read.collectType;
    // Call chains stay aligned with their records: a read gives one per sampled record.
    buffer.data.insert(buffer.data.end(), read.data.begin(), read.data.end());
    std::move(read.sampleIps.begin(), read.sampleIps.end(), std::back_inserter(buffer.sampleIps));
    std::move(read.extPool.begin(), read.extPool.end(), std::back_inserter(buffer.extPool));
    std::move(read.rawPool.begin(), read.rawPool.end(), std::back_inserter(buffer.rawPool));
}

int PmuList::ReadDataToBuffer(unsigned pd)
{
    EventData read;
    int result = ReadEvents(pd, read);
    AppendToBuffer(pd, std::move(read));
    return result;
}

PmuList::LentArray PmuList::Read(unsigned pd, int& err)
{
    err = 0;
    LentList::node_type node;
    {
        std::lock_guard<std::mutex> lock(dataListMtx);
        node = TakeSpare(pd);
        auto buffered = dataList.find(pd);
        if (buffered != dataList.end()) {
            node.mapped() = std::move(buffered->second);
            dataList.erase(buffered);
        }
    }
    EventData& records = node.mapped();
    if (records.data.empty()) {
        err = ReadEvents(pd, records);
        if (err != 0) {
            // What the failed read got waits for the next read.
            AppendToBuffer(pd, std::move(records));
            return {};
        }
    }
    return Lend(pd, std::move(node), err);
}

PmuList::LentArray PmuList::Lend(unsigned pd, LentList::node_type&& node, int& err)
{
    EventData& records = node.mapped();
    if (records.collectType == COUNTING) {
        records.pd = pd;
        // The records as read are summed into the array lent; both keep their room for the next read.
        records.unsummed.swap(records.data);
        records.data.clear();
        AggregateUncoreData(pd, records.unsummed, records.data, records.sums);
        records.unsummed.clear();
    } else {
        // Resolving may load a process's modules: done without any registry lock held, while the
        // hold keeps the resolver for the stacks it hands out.
        CacheHold hold = HoldSharedCachesFor(pd);
        if (hold) {
            FillStackInfo(records);
        }
    }
    std::lock_guard<std::mutex> lock(dataListMtx);
    if (!IsPdAlive(pd)) {
        err = pcerr::ERR_INVALID_PD;
        return {};
    }
    if (records.data.empty()) {
        KeepSpare(std::move(node));
        return {};
    }
    PmuData* key = records.data.data();
    const size_t count = records.data.size();
    node.key() = key;
    userDataList.insert(std::move(node));
    return {key, count};
}

PmuList::LentList::node_type PmuList::TakeSpare(unsigned pd)
{
    auto spare = spareList.find(pd);
    if (spare != spareList.end() && !spare->second.empty()) {
        return std::move(spare->second);
    }
    // Made as the lent list makes its nodes, so that lending it costs no further allocation.
    LentList fresh;
    return fresh.extract(fresh.emplace(nullptr, EventData{}).first);
}

void PmuList::KeepSpare(LentList::node_type&& node)
{
    EventData& spare = node.mapped();
    if (!IsPdAlive(spare.pd)) {
        return;
    }
    LentList::node_type& slot = spareList[spare.pd];
    if (!slot.empty()) {
        return;
    }
    spare.data.clear();
    spare.sampleIps.clear();
    spare.rawPool.clear();
    spare.unsummed.clear();
    spare.sums.clear();
    // The first store no other array holds is emptied for the next read; the records of other
    // arrays still point into the rest.
    auto own = std::find_if(spare.extPool.begin(), spare.extPool.end(),
                            [](const std::shared_ptr<ExtStore>& store) { return store.use_count() == 1; });
    if (own == spare.extPool.end()) {
        spare.extPool.clear();
    } else {
        (*own)->Clear();
        std::swap(*own, spare.extPool.front());
        spare.extPool.resize(1);
    }
    slot = std::move(node);
}

void PmuList::AggregateUncoreData(unsigned pd, const std::vector<PmuData>& records, std::vector<PmuData>& out,
                                  std::vector<PmuData>& sums)
{
    // The parents are what the task's open stored; they go with its close, which waits for no read.
    std::lock_guard<std::mutex> lock(dataParentMtx);
    auto stored = parentEventMap.find(pd);
    const ParentNames* parents = stored != parentEventMap.end() ? &stored->second : nullptr;
    // Pending sums by parent text, in the order their parents first came.
    sums.clear();
    for (const PmuData& record : records) {
        // A name without a parent stands for itself: a task read from another thread before its
        // names are stored, or closed while it was read.
        const char* parent = record.eventName;
        if (parents != nullptr) {
            auto known = parents->find(record.eventName);
            if (known != parents->end()) {
                parent = known->second;
            }
        }
        if (std::strcmp(parent, record.eventName) == 0) {
            // A single pending sum ends where a record of its own comes; more of them wait for the end.
            if (sums.size() == 1) {
                out.push_back(sums.front());
                sums.clear();
            }
            out.push_back(record);
            continue;
        }
        auto found = std::find_if(sums.begin(), sums.end(),
                                  [parent](const PmuData& sum) { return std::strcmp(sum.eventName, parent) == 0; });
        if (found != sums.end()) {
            found->count += record.count;
            continue;
        }
        PmuData sum = record;
        sum.eventName = parent;
        sum.cpu = 0;
        sum.topology = nullptr;
        sums.push_back(sum);
    }
    out.insert(out.end(), sums.begin(), sums.end());
    sums.clear();
}

void PmuList::FillStackInfo(EventData& eventData)
{
    const SymbolMode mode = GetSymbolMode(eventData.pd);
    if (mode == SYMBOL_NONE) {
        return;
    }
    for (size_t i = 0; i < eventData.data.size(); ++i) {
        PmuData& record = eventData.data[i];
        if (mode == SYMBOL_ELF) {
            SymResolverRecordModuleNoDwarf(record.pid);
        } else {
            SymResolverRecordModule(record.pid);
        }
        if (record.stack == nullptr && i < eventData.sampleIps.size()) {
            std::vector<unsigned long>& ips = eventData.sampleIps[i].ips;
            record.stack = StackToHash(record.pid, ips.data(), static_cast<int>(ips.size()));
        }
    }
}

int PmuList::AppendData(PmuData* source, PmuData** destination, int& length)
{
    if (source == nullptr || destination == nullptr) {
        return pcerr::ERR_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(dataListMtx);
    auto from = userDataList.find(source);
    if (from == userDataList.end()) {
        return pcerr::ERR_INVALID_ARGUMENT;
    }
    if (*destination == nullptr) {
        EventData copy = from->second;
        PmuData* key = KeyOf(copy.data);
        auto stored = userDataList.emplace(key, std::move(copy)).first;
        *destination = key;
        length = static_cast<int>(stored->second.data.size());
        return 0;
    }
    auto to = userDataList.find(*destination);
    if (to == userDataList.end()) {
        return pcerr::ERR_INVALID_ARGUMENT;
    }
    // Copied first: the source may be the destination itself.
    std::vector<PmuData> appended = from->second.data;
    EventData& target = to->second;
    target.data.insert(target.data.end(), appended.begin(), appended.end());
    // The appended records point into the source's blocks, which must outlive either array.
    const EventData& origin = from->second;
    if (&origin != &target) {
        target.extPool.insert(target.extPool.end(), origin.extPool.begin(), origin.extPool.end());
        target.rawPool.insert(target.rawPool.end(), origin.rawPool.begin(), origin.rawPool.end());
    }
    length = static_cast<int>(target.data.size());
    PmuData* key = KeyOf(target.data);
    if (key != *destination) {
        auto node = userDataList.extract(to);
        node.key() = key;
        userDataList.insert(std::move(node));
        *destination = key;
    }
    return 0;
}

void PmuList::FreeData(PmuData* data)
{
    if (data == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(dataListMtx);
    LentList::node_type node = userDataList.extract(data);
    if (!node.empty()) {
        KeepSpare(std::move(node));
    }
}

void PmuList::EraseDataList(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    dataList.erase(pd);
    spareList.erase(pd);
    symModeList.erase(pd);
    for (auto entry = userDataList.begin(); entry != userDataList.end();) {
        entry = entry->second.pd == pd ? userDataList.erase(entry) : std::next(entry);
    }
}

} // namespace SORVANT_PMU
