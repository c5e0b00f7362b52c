/*
 * Builds the event-name lists that PmuEventList hands out, keeping one cached list per class, all
 * guarded by one mutex. Core names are the chip's core-event table entries that the kernel accepts
 * when probed, followed by the files of the core PMU's sysfs events directory. Uncore names are
 * "device/event/" for sysfs devices with a supported prefix, and trace names are "system:event"
 * from the trace event directory. A class list is built on its first query and reused until
 * FreeEventListCache clears all three.
 */
#include "pmu/pmu_event_list.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/perf_event.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "pmu/common.h"
#include "pmu/core.h"
#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"

namespace SORVANT_PMU
{
namespace
{

const std::string SYS_DEVICES = "/sys/devices/";
const std::string EVENT_DIR = "/events/";
const std::string SLASH = "/";
const std::string COLON = ":";
const std::string CORE_PMU_EVENTS = "/sys/devices/armv8_pmuv3_0/events/";
// Uncore PMU devices are recognised by the start of their sysfs name.
const std::vector<const char*> supportDevPrefixs = {"lumo", "smmuv3"};

// Cached names of one class; each name is its own heap text, handed out as the list's array.
class NameList
{
public:
    NameList() = default;
    // Copying is deleted because two lists would each delete[] the same texts.
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;
    ~NameList() { Clear(); }

    void Append(const std::string& name)
    {
        auto* copy = new char[name.size() + 1];
        std::memcpy(copy, name.c_str(), name.size() + 1);
        names.push_back(copy);
    }

    void Clear()
    {
        for (char* name : names) {
            delete[] name;
        }
        names.clear();
    }

    bool Empty() const { return names.empty(); }

    // The array points into the vector, so it stays valid only until Clear or until an Append
    // reallocates. For an empty list the pointer may be null, with a count of 0.
    const char** Handout(unsigned* eventCount)
    {
        *eventCount = static_cast<unsigned>(names.size());
        return const_cast<const char**>(names.data());
    }

private:
    std::vector<char*> names;
};

// Both PmuEventList and FreeEventListCache take pmuEventListMtx before touching these caches.
NameList coreEventList;
NameList uncoreEventList;
NameList traceEventList;
std::mutex pmuEventListMtx;

// Only the first strlen(prefix) characters are compared: "smmuv3_pmcg" matches "smmuv3", while a
// name shorter than the prefix never matches.
bool IsUncoreDevice(const std::string& name)
{
    for (const char* prefix : supportDevPrefixs) {
        if (name.compare(0, std::strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// A non-empty cache is returned without rebuilding. If the sysfs directory cannot be listed, the
// function returns null but keeps the table names already appended, so the next call hands those
// out as the cached list.
const char** QueryCoreEvent(unsigned* eventCount)
{
    if (!coreEventList.Empty()) {
        return coreEventList.Handout(eventCount);
    }
    // at() throws when the map has no entry for the chip kind; PmuEventList reports that as 1030.
    const CoreEventTable table = *CORE_EVENT_MAP.at(GetCpuType());
    for (const auto& [name, event] : table) {
        if (ProbeCoreEvent(event.type, event.config)) {
            coreEventList.Append(name);
        }
    }
    std::vector<std::string> files;
    if (!ListDirEntries(CORE_PMU_EVENTS, DT_REG, files)) {
        return nullptr;
    }
    for (const std::string& file : files) {
        coreEventList.Append(file);
    }
    return coreEventList.Handout(eventCount);
}

const char** QueryUncoreEvent(unsigned* eventCount)
{
    if (!uncoreEventList.Empty()) {
        return uncoreEventList.Handout(eventCount);
    }
    std::vector<std::string> devices;
    if (!ListDirEntries(SYS_DEVICES, DT_DIR, devices)) {
        return nullptr;
    }
    for (const std::string& device : devices) {
        if (!IsUncoreDevice(device)) {
            continue;
        }
        std::vector<std::string> events;
        // A device whose events directory cannot be listed contributes nothing. If no device
        // matches, the cache stays empty and the next call scans again.
        ListDirEntries(SYS_DEVICES + device + EVENT_DIR, DT_REG, events);
        for (const std::string& event : events) {
            uncoreEventList.Append(device + SLASH + event + SLASH);
        }
    }
    return uncoreEventList.Handout(eventCount);
}

bool IsPlainName(const std::string& name)
{
    return name.find('.') == std::string::npos;
}

const char** QueryTraceEvent(unsigned* eventCount)
{
    if (!traceEventList.Empty()) {
        return traceEventList.Handout(eventCount);
    }
    // The directory is joined to the system name with no separator added.
    std::string dir = GetTraceEventDir();
    std::vector<std::string> systems;
    if (dir.empty() || !ListDirEntries(dir, DT_DIR, systems)) {
        return nullptr;
    }
    for (const std::string& system : systems) {
        // Names that contain a dot are left out, both as systems and as events.
        if (!IsPlainName(system)) {
            continue;
        }
        std::vector<std::string> events;
        ListDirEntries(dir + system, DT_DIR, events);
        for (const std::string& event : events) {
            if (IsPlainName(event)) {
                traceEventList.Append(system + COLON + event);
            }
        }
    }
    return traceEventList.Handout(eventCount);
}

const char** QueryAllEvent(unsigned* eventCount)
{
    unsigned counts[3] = {0, 0, 0};
    const char** lists[3] = {QueryCoreEvent(&counts[0]), QueryUncoreEvent(&counts[1]), QueryTraceEvent(&counts[2])};
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        total += lists[i] == nullptr ? 0 : counts[i];
    }
    // At least one slot is allocated, so a null result can only mean allocation failure; it is
    // thrown as bad_alloc and reported as 1030. A class whose query failed counts as zero, e.g. 5
    // core, null uncore and 7 trace give 12 pointers.
    auto** all = static_cast<const char**>(std::malloc(sizeof(char*) * (total == 0 ? 1 : total)));
    if (all == nullptr) {
        throw std::bad_alloc();
    }
    size_t next = 0;
    for (int i = 0; i < 3; ++i) {
        if (lists[i] != nullptr) {
            std::memcpy(all + next, lists[i], sizeof(char*) * counts[i]);
            next += counts[i];
        }
    }
    *eventCount = static_cast<unsigned>(total);
    return all;
}

// Keyed by int, so a class value from C that lies outside the enumeration misses the map and gets
// 1029.
const std::unordered_map<int, std::function<const char**(unsigned*)>> QueryMap = {
    {EVENT_CLASS_CORE, QueryCoreEvent},
    {EVENT_CLASS_UNCORE, QueryUncoreEvent},
    {EVENT_CLASS_TRACE, QueryTraceEvent},
    {EVENT_CLASS_ALL, QueryAllEvent},
};

} // namespace

// Opens the event disabled, for the calling process on any CPU (pid 0, cpu -1), and closes it at
// once; true means the kernel accepts this type and config here.
bool ProbeCoreEvent(uint64_t type, uint64_t config)
{
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.size = PERF_ATTR_SIZE_VER5;
    attr.type = static_cast<uint32_t>(type);
    attr.config = config;
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
    attr.disabled = 1;
    attr.inherit = 1;
    long fd = syscall(__NR_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(static_cast<int>(fd));
    return true;
}

// Taking the same mutex keeps a clear from running during a build; arrays handed out earlier point
// at freed texts afterwards.
void FreeEventListCache()
{
    std::lock_guard<std::mutex> lock(pmuEventListMtx);
    coreEventList.Clear();
    uncoreEventList.Clear();
    traceEventList.Clear();
}

void PmuEventListFree()
{
    FreeEventListCache();
    pcerr::New(0);
}

} // namespace SORVANT_PMU

extern "C" const char** PmuEventList(PmuEventClass type, unsigned* eventCount)
{
    using namespace SORVANT_PMU;
    // The lock is held for the whole query, including the core-event probes.
    std::lock_guard<std::mutex> lock(pmuEventListMtx);
    pcerr::SetWarn(0);
    auto query = QueryMap.find(type);
    if (query == QueryMap.end()) {
        pcerr::New(1029, "Event type is invalid.");
        return nullptr;
    }
    const char** names = nullptr;
    try {
        // A query that returns null without throwing still records 0, which is how a missing
        // source directory reaches the caller.
        names = query->second(eventCount);
    } catch (...) {
        pcerr::New(1030, "Query event failed.");
        return nullptr;
    }
    pcerr::New(0);
    return names;
}
