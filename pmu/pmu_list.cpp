#include "pmu/pmu_list.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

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
constexpr int UNKNOWN_ARRAY = 1024;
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

// Takes over the extension blocks and raw records a read just handed to `entry`.
void AdoptReadBlocks(PmuList::EventData& entry, size_t firstRecord, const std::vector<PmuDataExt*>& extBlocks)
{
    for (PmuDataExt* block : extBlocks) {
        if (block != nullptr) {
            entry.extPool.emplace_back(block, [](PmuDataExt* owned) { delete[] owned; });
        }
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

void PmuList::InsertEvtList(unsigned pd, std::shared_ptr<EvtList> evtList)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    pmuList[pd].push_back(std::move(evtList));
}

void PmuList::EraseEvtList(unsigned pd)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    pmuList.erase(pd);
}

void PmuList::SetSymbolMode(unsigned pd, SymbolMode mode)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    symModeList[pd] = mode;
}

SymbolMode PmuList::GetSymbolMode(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    return symModeList.emplace(pd, SYMBOL_NONE).first->second;
}

unsigned PmuList::CalRequireFd(unsigned cpuCount, unsigned procCount, unsigned collectType)
{
    unsigned need = cpuCount * procCount;
    return collectType == SPE_SAMPLING ? need * 2 : need;
}

int PmuList::Register(unsigned pd, PmuTaskAttr* taskAttr)
{
    pidList[pd].assign(taskAttr->pids, taskAttr->pids + taskAttr->pidCount);
    const int collectType = taskAttr->pmuEvt->collectType;
    int result = InitSymbolRecordModule(pd, collectType);
    if (result != 0) {
        return result;
    }
    {
        EventData& buffer = GetDataList(pd);
        buffer.pd = pd;
        buffer.collectType = static_cast<PmuTaskType>(collectType);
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
        if (spe && IsCpuInList(cpu)) {
            return 1012;
        }
        CpuTopology* topology = GetCpuTopology(cpu);
        if (topology == nullptr) {
            return 1009;
        }
        if (spe) {
            AddSpeCpu(pd, cpu);
        }
        cpuTopoList.emplace_back(topology, [](CpuTopology* owned) { std::free(owned); });
    }
    return 0;
}

int PmuList::PrepareProcTopoList(PmuTaskAttr* node, std::vector<std::shared_ptr<ProcTopology>>& procTopoList) const
{
    if (node->pidCount == 0) {
        ProcTopology* system = GetProcTopology(-1);
        if (system == nullptr) {
            return 1010;
        }
        procTopoList.emplace_back(system, FreeProcTopo);
        return 0;
    }
    for (unsigned i = 0; i < node->pidCount; ++i) {
        int pid = node->pids[i];
        int count = 0;
        std::unique_ptr<int[]> tids(GetChildTid(pid, &count));
        if (tids == nullptr || count <= 0) {
            return 1018;
        }
        size_t before = procTopoList.size();
        for (int t = 0; t < count; ++t) {
            ProcTopology* thread = GetProcTopology(tids[t]);
            if (thread == nullptr) {
                pcerr::SetWarn(1001, "process not found: " + std::to_string(tids[t]));
                continue;
            }
            thread->isMain = thread->tid == pid;
            procTopoList.emplace_back(thread, FreeProcTopo);
        }
        if (procTopoList.size() == before) {
            return 1010;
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
    for (int pid : pidList[pd]) {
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
                return 1037;
            }
            if (group.uncoreState == SOME_UNCORE) {
                pcerr::SetWarn(1002);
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
        epollFd = epoll_create1(0);
        if (epollFd < 0) {
            return 1002;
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
            return 1002;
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

bool PmuList::IsCpuInList(int cpu) const
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    for (const auto& [pd, cpus] : speCpuList) {
        if (cpus.count(cpu) != 0) {
            return true;
        }
    }
    return false;
}

void PmuList::AddSpeCpu(unsigned pd, int cpu)
{
    std::lock_guard<std::mutex> lock(pmuListMtx);
    speCpuList[pd].insert(cpu);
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
    parentEventMap[pd] = std::move(nameMap);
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
    for (const auto& evtList : EvtListsOf(pd)) {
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
    for (const auto& evtList : EvtListsOf(pd)) {
        evtList->Close();
    }
    EraseEvtList(pd);
    EraseDataList(pd);
    {
        std::lock_guard<std::mutex> lock(dataEvtGroupListMtx);
        dataEvtGroupList.erase(pd);
    }
    RemoveEpollFd(pd);
    EraseSpeCpu(pd);
    EraseParentEventMap(pd);
    // The resolver and the name and field caches are shared by every task: a close of any task
    // clears them, and the next task fetches what it needs again.
    SymResolverDestroy();
    PmuEventListFree();
    PointerPasser::FreeRawFieldMap();
}

bool PmuList::AllPmuDead(unsigned pd)
{
    std::vector<epoll_event> events;
    int epollFd = -1;
    {
        std::lock_guard<std::mutex> lock(pmuListMtx);
        auto found = epollList.find(pd);
        if (found == epollList.end()) {
            return true;
        }
        epollFd = found->second;
        events = epollEventList.at(epollFd);
    }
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
    const std::vector<int>& pids = pidList[pd];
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

PmuList::EventData& PmuList::GetDataList(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    return dataList[pd];
}

int PmuList::ReadDataToBuffer(unsigned pd)
{
    EventData& buffer = GetDataList(pd);
    buffer.pd = pd;
    int collectType = GetTaskType(pd);
    if (collectType >= 0) {
        buffer.collectType = static_cast<PmuTaskType>(collectType);
    }
    int64_t now = GetCurrentTime();
    for (const auto& evtList : EvtListsOf(pd)) {
        evtList->ts = now;
        size_t firstRecord = buffer.data.size();
        std::vector<PmuDataExt*> extBlocks;
        int result = evtList->Read(buffer.data, buffer.sampleIps, extBlocks);
        AdoptReadBlocks(buffer, firstRecord, extBlocks);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

std::vector<PmuData>& PmuList::Read(unsigned pd, int& err)
{
    err = 0;
    bool buffered = false;
    {
        std::lock_guard<std::mutex> lock(dataListMtx);
        auto found = dataList.find(pd);
        buffered = found != dataList.end() && !found->second.data.empty();
    }
    if (!buffered) {
        err = ReadDataToBuffer(pd);
        if (err != 0) {
            std::lock_guard<std::mutex> lock(dataListMtx);
            return userDataList[nullptr].data;
        }
    }
    return ExchangeToUserData(pd);
}

std::vector<PmuData>& PmuList::ExchangeToUserData(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    auto buffered = dataList.find(pd);
    if (buffered == dataList.end()) {
        return GetPreviousData(pd);
    }
    EventData lent;
    const bool counting = GetTaskType(pd) == COUNTING;
    if (counting) {
        lent.pd = pd;
        lent.collectType = COUNTING;
        AggregateUncoreData(pd, buffered->second.data, lent.data);
        lent.extPool = std::move(buffered->second.extPool);
        lent.rawPool = std::move(buffered->second.rawPool);
    } else {
        lent = std::move(buffered->second);
    }
    dataList.erase(buffered);
    PmuData* key = KeyOf(lent.data);
    auto [stored, inserted] = userDataList.emplace(key, std::move(lent));
    if (inserted && !counting) {
        FillStackInfo(stored->second);
    }
    return stored->second.data;
}

void PmuList::AggregateUncoreData(unsigned pd, const std::vector<PmuData>& records, std::vector<PmuData>& out)
{
    std::unordered_map<std::string, char*> parents;
    {
        std::lock_guard<std::mutex> lock(dataParentMtx);
        parents = parentEventMap.at(pd);
    }
    std::unordered_map<std::string, PmuData> pending;
    std::vector<std::string> order;
    for (const PmuData& record : records) {
        char* parent = parents.at(record.eventName);
        if (std::strcmp(parent, record.eventName) == 0) {
            if (pending.size() == 1) {
                out.push_back(pending.begin()->second);
                pending.clear();
                order.clear();
            }
            out.push_back(record);
            continue;
        }
        auto found = pending.find(parent);
        if (found != pending.end()) {
            found->second.count += record.count;
            continue;
        }
        PmuData sum = record;
        sum.eventName = parent;
        sum.cpu = 0;
        sum.topology = nullptr;
        pending.emplace(parent, sum);
        order.emplace_back(parent);
    }
    for (const auto& parent : order) {
        out.push_back(pending.at(parent));
    }
}

void PmuList::FillStackInfo(EventData& eventData)
{
    auto mode = symModeList.find(eventData.pd);
    if (mode == symModeList.end() || mode->second == SYMBOL_NONE) {
        return;
    }
    for (size_t i = 0; i < eventData.data.size(); ++i) {
        PmuData& record = eventData.data[i];
        if (mode->second == SYMBOL_ELF) {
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

std::vector<PmuData>& PmuList::GetPreviousData(unsigned pd)
{
    EventData* latest = nullptr;
    for (auto& [key, entry] : userDataList) {
        if (entry.pd != pd || entry.data.empty() || entry.data.front().timeMs <= 0) {
            continue;
        }
        if (latest == nullptr || entry.data.front().timeMs > latest->data.front().timeMs) {
            latest = &entry;
        }
    }
    if (latest == nullptr) {
        throw std::runtime_error("");
    }
    return latest->data;
}

int PmuList::AppendData(PmuData* source, PmuData** destination, int& length)
{
    if (source == nullptr || destination == nullptr) {
        return UNKNOWN_ARRAY;
    }
    std::lock_guard<std::mutex> lock(dataListMtx);
    auto from = userDataList.find(source);
    if (from == userDataList.end()) {
        return UNKNOWN_ARRAY;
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
        return UNKNOWN_ARRAY;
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
    userDataList.erase(data);
}

void PmuList::EraseDataList(unsigned pd)
{
    std::lock_guard<std::mutex> lock(dataListMtx);
    dataList.erase(pd);
    for (auto entry = userDataList.begin(); entry != userDataList.end();) {
        entry = entry->second.pd == pd ? userDataList.erase(entry) : std::next(entry);
    }
}

} // namespace SORVANT_PMU
