// The C interface that opens, drives and closes tasks: checks what the caller asks for, expands
// uncore device families and hands the work to the task registry.
#include "pmu/pmu.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pmu/pcerr.h"
#include "pmu/pfm.h"
#include "pmu/pmu_event_list.h"
#include "pmu/pmu_list.h"
#include "symbol/safe_handler.h"

using namespace SORVANT_PMU;

namespace
{

constexpr unsigned MIN_COLLECT_INTERVAL = 100;
constexpr int64_t COLLECT_V_SLICE = 100;

const char* const MAX_SAMPLE_RATE_PATH = "/proc/sys/kernel/perf_event_max_sample_rate";

// The uncore event names ("device/event/") an open expands family names with; the catalogue owns them.
struct UncoreNames {
    unsigned count = 0;
    const char** names = nullptr;
};

unsigned OnlineCpus()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 0;
}

// The caller's names, copied; the registry takes them over once the task is open.
struct NameCopies {
    unsigned count = 0;
    char** names = nullptr;

    NameCopies() = default;
    NameCopies(const NameCopies&) = delete;
    NameCopies& operator=(const NameCopies&) = delete;
    ~NameCopies() { FreeEvtList(count, names); }

    std::pair<unsigned, char**> Release()
    {
        std::pair<unsigned, char**> pair{count, names};
        count = 0;
        names = nullptr;
        return pair;
    }
};

struct ChainDeleter {
    void operator()(PmuTaskAttr* node) const { PmuTaskAttrFree(node); }
};
using TaskChain = std::unique_ptr<PmuTaskAttr, ChainDeleter>;

// Records `code` (with its default text, or `text` when one is given) and returns it.
int Record(int code, const std::string& text = std::string())
{
    if (text.empty()) {
        pcerr::New(code);
    } else {
        pcerr::New(code, text);
    }
    return code;
}

// The first failing check of the attribute, recorded; 0 when it passes.
int CheckAttr(PmuTaskType collectType, const PmuAttr& attr)
{
    if (attr.cpuCount > OnlineCpus()) {
        return Record(pcerr::ERR_INVALID_CPU_LIST, "Invalid numCpu: " + std::to_string(attr.cpuCount));
    }
    if (attr.cpuCount != 0 && attr.cpus == nullptr) {
        return Record(pcerr::ERR_INVALID_CPU_LIST);
    }
    for (unsigned i = 0; i < attr.cpuCount; ++i) {
        if (attr.cpus[i] < 0 || static_cast<unsigned>(attr.cpus[i]) >= OnlineCpus()) {
            return Record(pcerr::ERR_INVALID_CPU_LIST, "Invalid cpu id: " + std::to_string(attr.cpus[i]));
        }
    }
    if (attr.pidCount != 0 && attr.pids == nullptr) {
        return Record(pcerr::ERR_INVALID_PID_LIST);
    }
    for (unsigned i = 0; i < attr.pidCount; ++i) {
        if (attr.pids[i] < 0) {
            return Record(pcerr::ERR_INVALID_PID_LIST, "Invalid pid: " + std::to_string(attr.pids[i]));
        }
    }
    if (attr.eventCount != 0 && attr.eventNames == nullptr) {
        return Record(pcerr::ERR_INVALID_EVENT_LIST);
    }
    if (static_cast<unsigned>(collectType) >= 3) {
        return Record(pcerr::ERR_INVALID_TASK_TYPE);
    }
    if (collectType == SPE_SAMPLING && attr.eventGroups != nullptr) {
        return Record(pcerr::ERR_GROUP_WITH_SPE);
    }
    if (collectType != SPE_SAMPLING && (attr.eventNames == nullptr || attr.eventCount == 0)) {
        return Record(pcerr::ERR_INVALID_EVENT_LIST);
    }
    if (collectType == SAMPLING && attr.freqMode) {
        FILE* file = std::fopen(MAX_SAMPLE_RATE_PATH, "re");
        if (file != nullptr) {
            unsigned limit = 0;
            if (std::fscanf(file, "%u", &limit) != 1) {
                limit = 0;
            }
            std::fclose(file);
            if (attr.freq > limit) {
                return Record(pcerr::ERR_INVALID_SAMPLE_RATE);
            }
        }
    }
    // A missing name would otherwise be read as text further on.
    for (unsigned i = 0; i < attr.eventCount; ++i) {
        if (attr.eventNames[i] == nullptr) {
            return Record(pcerr::ERR_INVALID_EVENT_LIST);
        }
    }
    return 0;
}

char* CopyText(const char* text)
{
    size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

// Splits "device/event/" at its first slash: the device text before it, the event text after it
// without the name's last character. False without a slash.
bool SplitUncoreName(const std::string& name, std::string& device, std::string& event)
{
    size_t slash = name.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    device = name.substr(0, slash);
    event = slash + 1 < name.size() ? name.substr(slash + 1, name.size() - slash - 2) : std::string();
    return true;
}

// A name written for a whole family of uncore devices ("lumo_ddrc/event/"): a device text that does
// not end in a digit.
bool IsFamilyName(const std::string& name)
{
    size_t slash = name.find('/');
    return slash != std::string::npos && slash != 0 && !std::isdigit(static_cast<unsigned char>(name[slash - 1]));
}

// Enters every name into `nameMap` (final event name -> the caller's name it came from), a family
// name once per matching uncore device; 0, or 1007 recorded.
int ExpandNames(const NameCopies& copies, const UncoreNames& uncore, std::unordered_map<std::string, char*>& nameMap)
{
    for (unsigned i = 0; i < copies.count; ++i) {
        char* name = copies.names[i];
        std::string device;
        std::string event;
        if (!IsFamilyName(name) || !SplitUncoreName(name, device, event)) {
            nameMap.emplace(name, name);
            continue;
        }
        if (uncore.names == nullptr) {
            return Record(pcerr::ERR_INVALID_EVENT, "Invalid uncore event list");
        }
        bool matched = false;
        for (unsigned e = 0; e < uncore.count; ++e) {
            const char* entry = uncore.names[e];
            std::string entryDevice;
            std::string entryEvent;
            if (entry == nullptr || !SplitUncoreName(entry, entryDevice, entryEvent)) {
                continue;
            }
            std::string text(entry);
            if (entryDevice.compare(0, device.size(), device) == 0 && entryEvent == event) {
                nameMap.emplace(text, name);
                matched = true;
            }
        }
        if (!matched) {
            return Record(pcerr::ERR_INVALID_EVENT, std::string("Invalid uncore event ") + name);
        }
    }
    return 0;
}

// The final event names in the caller's order, each with the group of the name it came from.
void FinalLists(const NameCopies& copies, const EvtAttr* groups, const std::unordered_map<std::string, char*>& nameMap,
                std::vector<std::string>& names, std::vector<int>& groupNos)
{
    for (unsigned i = 0; i < copies.count; ++i) {
        const char* name = copies.names[i];
        int group = groups == nullptr ? -1 : groups[i].groupNo;
        if (nameMap.count(name) != 0) {
            names.emplace_back(name);
            groupNos.push_back(group);
            continue;
        }
        for (const auto& [event, parent] : nameMap) {
            if (std::strcmp(parent, name) == 0) {
                names.push_back(event);
                groupNos.push_back(group);
            }
        }
    }
}

PmuTaskAttr* NewTaskNode(const PmuAttr& attr)
{
    auto* node = static_cast<PmuTaskAttr*>(std::calloc(1, sizeof(PmuTaskAttr)));
    if (node == nullptr) {
        throw std::bad_alloc();
    }
    new (&node->pmuEvt) std::shared_ptr<PmuEvt>();
    node->pidCount = attr.pidCount;
    if (attr.pidCount != 0) {
        node->pids = new int[attr.pidCount];
        std::memcpy(node->pids, attr.pids, attr.pidCount * sizeof(int));
    }
    return node;
}

void AssignCpus(PmuTaskAttr* node, PmuTaskType collectType, const PmuAttr& attr)
{
    std::vector<int> cpus;
    if (node->pmuEvt->cpumask >= 0) {
        cpus.push_back(node->pmuEvt->cpumask);
    } else if (attr.cpus != nullptr) {
        cpus.assign(attr.cpus, attr.cpus + attr.cpuCount);
    } else if (attr.pids != nullptr && collectType == COUNTING) {
        cpus.push_back(-1);
    } else {
        for (unsigned cpu = 0; cpu < OnlineCpus(); ++cpu) {
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    node->cpuCount = static_cast<unsigned>(cpus.size());
    node->cpus = new int[cpus.size()];
    std::copy(cpus.begin(), cpus.end(), node->cpus);
}

void CopySettings(PmuEvt* evt, const PmuAttr& attr)
{
    evt->period = attr.period;
    evt->freqMode = attr.freqMode;
    evt->skipUser = attr.skipUser;
    evt->skipKernel = attr.skipKernel;
    evt->withCallChain = attr.withCallChain;
    evt->followForks = attr.followForks;
}

// The task chain of the final names (one node for SPE); null with the failure recorded, or with
// nothing to open.
TaskChain AssignPmuTaskParam(PmuTaskType collectType, const PmuAttr& attr, const std::vector<std::string>& names,
                             const std::vector<int>& groupNos)
{
    if (collectType == SPE_SAMPLING) {
        TaskChain node(NewTaskNode(attr));
        PmuEvt* evt = PfmGetSpeEvent(attr.speDataFilter, attr.speEventFilter, attr.speMinLatency, SPE_SAMPLING);
        if (evt == nullptr) {
            Record(pcerr::ERR_SPE_UNAVAILABLE);
            return nullptr;
        }
        node->pmuEvt.reset(evt, PmuEvtFree);
        CopySettings(evt, attr);
        AssignCpus(node.get(), collectType, attr);
        node->groupNo = 0;
        return node;
    }
    TaskChain head;
    PmuTaskAttr* tail = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        TaskChain node(NewTaskNode(attr));
        PmuEvt* evt = PfmGetPmuEvent(names[i].c_str(), collectType);
        if (evt == nullptr) {
            Record(pcerr::ERR_INVALID_EVENT, "Invalid event: " + names[i]);
            return nullptr;
        }
        node->pmuEvt.reset(evt, PmuEvtFree);
        CopySettings(evt, attr);
        AssignCpus(node.get(), collectType, attr);
        node->groupNo = groupNos[i];
        PmuTaskAttr* added = node.release();
        if (tail == nullptr) {
            head.reset(added);
        } else {
            tail->next = added;
        }
        tail = added;
    }
    return head;
}

int OpenTask(PmuTaskType collectType, const PmuAttr& caller)
{
    if (CheckAttr(collectType, caller) != 0) {
        return -1;
    }
    PmuAttr attr = caller;
    NameCopies copies;
    if (attr.eventCount != 0) {
        copies.names = new char*[attr.eventCount]();
        copies.count = attr.eventCount;
        for (unsigned i = 0; i < attr.eventCount; ++i) {
            copies.names[i] = CopyText(attr.eventNames[i]);
        }
    }
    std::vector<EvtAttr> ownGroups;
    const EvtAttr* groups = attr.eventGroups;
    if (groups == nullptr && collectType != SPE_SAMPLING) {
        ownGroups.assign(attr.eventCount, EvtAttr{-1});
        groups = ownGroups.data();
    }
    PmuList* registry = PmuList::GetInstance();
    // The uncore list, and the resolver the registration records modules in, must not be cleared by
    // the close of another task on another thread until this one is open.
    PmuList::CacheHold hold = registry->HoldSharedCaches();
    UncoreNames uncore;
    uncore.names = PmuEventList(EVENT_CLASS_UNCORE, &uncore.count);

    std::unordered_map<std::string, char*> nameMap;
    if (ExpandNames(copies, uncore, nameMap) != 0) {
        return -1;
    }
    std::vector<std::string> names;
    std::vector<int> groupNos;
    FinalLists(copies, groups, nameMap, names, groupNos);
    TaskChain chain = AssignPmuTaskParam(collectType, attr, names, groupNos);
    if (chain == nullptr) {
        return -1;
    }
    unsigned pd = registry->NewPd();
    if (pd == static_cast<unsigned>(-1)) {
        Record(pcerr::ERR_NO_AVAILABLE_PD);
        return -1;
    }
    registry->SetSymbolMode(pd, attr.resolveMode);
    int code = 0;
    try {
        code = registry->Register(pd, chain.get());
    } catch (...) {
        registry->Close(pd);
        throw;
    }
    if (code != 0) {
        registry->Close(pd);
        pcerr::New(code);
        return -1;
    }
    pcerr::New(pcerr::SUCCESS);
    registry->StoreSplitData(pd, copies.Release(), nameMap);
    return static_cast<int>(pd);
}

void RecordException(const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        pcerr::New(pcerr::ERR_NO_MEMORY);
    } else {
        pcerr::New(pcerr::ERR_UNKNOWN, error.what());
    }
}

// Starts or pauses the task: 0, or -1 with the failure recorded; a success records nothing.
int DriveTask(int pd, int (PmuList::*operation)(unsigned))
{
    pcerr::SetWarn(0);
    int code = (PmuList::GetInstance()->*operation)(static_cast<unsigned>(pd));
    if (code != 0) {
        pcerr::New(code);
        return -1;
    }
    return 0;
}

// Whether a collection loop of each pd may go on. PmuStop may clear a flag from another thread while
// the loop runs; a flag is read or written only with its pd held in pdMutex, and the map itself is
// changed under runningStatusMtx, since holders of different pds may create entries together.
std::unordered_map<int, bool> runningStatus;
std::mutex runningStatusMtx;
SafeHandler<int> pdMutex;

void SetRunning(int pd, bool running)
{
    SafeHandlerGuard<int> hold(pdMutex, pd);
    std::lock_guard<std::mutex> lock(runningStatusMtx);
    runningStatus[pd] = running;
}

bool IsRunning(int pd)
{
    SafeHandlerGuard<int> hold(pdMutex, pd);
    std::lock_guard<std::mutex> lock(runningStatusMtx);
    return runningStatus[pd];
}

void SleepMs(int64_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Starts or pauses a task inside a collection loop: a failure is recorded and the loop goes on.
void DriveInLoop(unsigned pd, int (PmuList::*operation)(unsigned))
{
    int code = (PmuList::GetInstance()->*operation)(pd);
    if (code != 0) {
        pcerr::New(code);
    }
}

// A counting task counts the whole time and is read once at the end: the run's code. A task that
// another thread closes ends the run at the next slice with 1006.
int CollectCounting(unsigned pd, bool limited, int64_t budget, int64_t interval)
{
    PmuList* registry = PmuList::GetInstance();
    DriveInLoop(pd, &PmuList::Start);
    while (!limited || budget > 0) {
        const int64_t slice = limited ? std::min(budget, interval) : interval;
        SleepMs(slice);
        if (!registry->IsPdAlive(pd)) {
            return pcerr::ERR_INVALID_PD;
        }
        if (registry->IsAllPidExit(pd) || !IsRunning(static_cast<int>(pd))) {
            break;
        }
        budget -= slice;
    }
    DriveInLoop(pd, &PmuList::Pause);
    return registry->ReadDataToBuffer(pd);
}

// A sampling task is read into its buffer once per slice: the run's code, 1006 once another thread
// closed the task.
int CollectSampling(unsigned pd, bool limited, int64_t budget, int64_t interval)
{
    PmuList* registry = PmuList::GetInstance();
    while (!limited || budget > 0) {
        const int64_t slice = limited ? std::min(budget, interval) : interval;
        DriveInLoop(pd, &PmuList::Start);
        SleepMs(slice);
        DriveInLoop(pd, &PmuList::Pause);
        int code = registry->ReadDataToBuffer(pd);
        if (code != 0) {
            return code;
        }
        if (!registry->IsPdAlive(pd)) {
            return pcerr::ERR_INVALID_PD;
        }
        if (registry->AllPmuDead(pd) || !IsRunning(static_cast<int>(pd))) {
            break;
        }
        budget -= slice;
    }
    return 0;
}

// One pass of PmuCollectV over every pd: 0 to go on, -1 to end with 0, or a failing read's code.
int CollectSlice(const int* pds, unsigned len, int64_t slice)
{
    PmuList* registry = PmuList::GetInstance();
    for (unsigned i = 0; i < len; ++i) {
        DriveInLoop(static_cast<unsigned>(pds[i]), &PmuList::Start);
    }
    SleepMs(slice);
    for (unsigned i = 0; i < len; ++i) {
        DriveInLoop(static_cast<unsigned>(pds[i]), &PmuList::Pause);
    }
    for (unsigned i = 0; i < len; ++i) {
        const auto pd = static_cast<unsigned>(pds[i]);
        int code = registry->ReadDataToBuffer(pd);
        if (code == 0 && !registry->IsPdAlive(pd)) {
            code = pcerr::ERR_INVALID_PD;
        }
        if (code != 0) {
            pcerr::New(code);
            return code;
        }
    }
    bool allDead = true;
    for (unsigned i = 0; i < len && allDead; ++i) {
        const auto pd = static_cast<unsigned>(pds[i]);
        allDead = registry->GetTaskType(pd) != COUNTING && registry->AllPmuDead(pd);
    }
    if (allDead) {
        return -1;
    }
    bool anyRunning = false;
    for (unsigned i = 0; i < len; ++i) {
        anyRunning = IsRunning(pds[i]) || anyRunning;
    }
    return anyRunning ? 0 : -1;
}

// The loop of PmuCollectV over tasks that are all open: 0, or a failing read's code.
int CollectTogether(const int* pds, unsigned len, int milliseconds)
{
    const bool limited = milliseconds != -1;
    int64_t budget = milliseconds;
    while (!limited || budget > 0) {
        const int64_t slice = limited ? std::min<int64_t>(budget, COLLECT_V_SLICE) : COLLECT_V_SLICE;
        if (len == 0) {
            SleepMs(slice);
            return 0;
        }
        int result = CollectSlice(pds, len, slice);
        if (result != 0) {
            return result < 0 ? 0 : result;
        }
        budget -= slice;
    }
    return 0;
}

} // namespace

extern "C" {

int PmuOpen(enum PmuTaskType collectType, struct PmuAttr* attr)
{
    pcerr::SetWarn(0);
    if (attr == nullptr) {
        Record(pcerr::ERR_INVALID_EVENT_LIST);
        return -1;
    }
    try {
        return OpenTask(collectType, *attr);
    } catch (const std::exception& error) {
        RecordException(error);
        return -1;
    }
}

int PmuEnable(int pd)
{
    return DriveTask(pd, &PmuList::Start);
}

int PmuDisable(int pd)
{
    return DriveTask(pd, &PmuList::Pause);
}

int PmuRead(int pd, struct PmuData** data)
{
    pcerr::SetWarn(0);
    if (data == nullptr) {
        Record(pcerr::ERR_INVALID_ARGUMENT, "data cannot be nullptr.");
        return -1;
    }
    try {
        PmuList* registry = PmuList::GetInstance();
        if (!registry->IsPdAlive(static_cast<unsigned>(pd))) {
            Record(pcerr::ERR_INVALID_PD);
            return -1;
        }
        pcerr::New(pcerr::SUCCESS);
        int code = 0;
        PmuList::LentArray lent = registry->Read(static_cast<unsigned>(pd), code);
        // Resolving call stacks records its own results; the read's outcome is what the caller sees.
        pcerr::New(code);
        if (code == pcerr::ERR_INVALID_PD) {
            // Another thread closed the task while it was read.
            return -1;
        }
        *data = lent.data;
        return static_cast<int>(lent.count);
    } catch (const std::exception& error) {
        RecordException(error);
        return -1;
    }
}

int PmuAppendData(struct PmuData* fromData, struct PmuData** toData)
{
    pcerr::SetWarn(0);
    int length = 0;
    return PmuList::GetInstance()->AppendData(fromData, toData, length) == 0 ? length : 0;
}

void PmuDataFree(struct PmuData* data)
{
    pcerr::SetWarn(0);
    PmuList::GetInstance()->FreeData(data);
    pcerr::New(pcerr::SUCCESS);
}

void PmuClose(int pd)
{
    pcerr::SetWarn(0);
    try {
        PmuList* registry = PmuList::GetInstance();
        if (!registry->IsPdAlive(static_cast<unsigned>(pd))) {
            Record(pcerr::ERR_INVALID_PD);
            return;
        }
        registry->Close(static_cast<unsigned>(pd));
        pcerr::New(pcerr::SUCCESS);
    } catch (const std::exception& error) {
        RecordException(error);
    }
}

int PmuCollect(int pd, int milliseconds, unsigned collectInterval)
{
    pcerr::SetWarn(0);
    PmuList* registry = PmuList::GetInstance();
    if (!registry->IsPdAlive(static_cast<unsigned>(pd))) {
        Record(pcerr::ERR_INVALID_PD);
        return -1;
    }
    if (milliseconds < -1 || collectInterval < MIN_COLLECT_INTERVAL) {
        Record(pcerr::ERR_INVALID_SAMPLING_TIME);
        return -1;
    }
    SetRunning(pd, true);
    const bool limited = milliseconds != -1;
    int code = 0;
    std::string text;
    try {
        const auto task = static_cast<unsigned>(pd);
        code = registry->GetTaskType(task) == COUNTING ? CollectCounting(task, limited, milliseconds, collectInterval)
                                                       : CollectSampling(task, limited, milliseconds, collectInterval);
    } catch (const std::bad_alloc&) {
        code = pcerr::ERR_NO_MEMORY;
    } catch (const std::exception& error) {
        code = pcerr::ERR_UNKNOWN;
        text = error.what();
    }
    SetRunning(pd, false);
    Record(code, text);
    return code == 0 ? 0 : -1;
}

int PmuCollectV(int* pds, unsigned len, int milliseconds)
{
    pcerr::SetWarn(0);
    if (pds == nullptr && len != 0) {
        return Record(pcerr::ERR_INVALID_PD);
    }
    PmuList* registry = PmuList::GetInstance();
    for (unsigned i = 0; i < len; ++i) {
        if (!registry->IsPdAlive(static_cast<unsigned>(pds[i]))) {
            return Record(pcerr::ERR_INVALID_PD);
        }
    }
    for (unsigned i = 0; i < len; ++i) {
        SetRunning(pds[i], true);
    }
    int code = 0;
    try {
        code = CollectTogether(pds, len, milliseconds);
    } catch (const std::exception& error) {
        RecordException(error);
        code = Perrorno();
    }
    for (unsigned i = 0; i < len; ++i) {
        SetRunning(pds[i], false);
    }
    return code;
}

void PmuStop(int pd)
{
    pcerr::SetWarn(0);
    if (!PmuList::GetInstance()->IsPdAlive(static_cast<unsigned>(pd))) {
        Record(pcerr::ERR_INVALID_PD);
        return;
    }
    SetRunning(pd, false);
    pcerr::New(pcerr::SUCCESS);
}

} // extern "C"
