/*
 * Turns an event name into a heap PmuEvt. ClassifyName tries the forms in a fixed order: raw
 * number, core list, trace list, uncore list, uncore event code. PfmGetPmuEvent then calls the
 * builder EvtMap keeps for that kind. PfmGetSpeEvent instead reads the SPE device's perf type from
 * sysfs and puts the three filters into the config words. Failures return null, and this file
 * records an error only for a null or empty name.
 */
#include "pmu/pfm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/perf_event.h>
#include <memory>

#include "pmu/core.h"
#include "pmu/pcerr.h"
#include "pmu/pmu_event_list.h"
#include "pmu/trace.h"
#include "pmu/uncore.h"

namespace SORVANT_PMU
{
namespace
{

const char* const SPE_TYPE = "/sys/devices/arm_spe_0/type";

// The hexadecimal number after the leading "r" into `config`; false when anything else follows or
// the number does not fit.
bool ParseRawNumber(const char* name, uint64_t& config)
{
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so that ERANGE marks an overflowed number and not an earlier failure;
    // for "r1b" the text after the "r" gives config 0x1b.
    unsigned long long value = std::strtoull(name + 1, &end, 16);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    config = value;
    return true;
}

bool InList(PmuEventClass type, const char* name)
{
    unsigned count = 0;
    const char** names = PmuEventList(type, &count);
    if (names == nullptr) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (std::strcmp(names[i], name) == 0) {
            return true;
        }
    }
    return false;
}

bool ClassifyName(const char* name, PmuEvtKind& kind)
{
    uint64_t config = 0;
    // Raw is tried first, so a name that is "r" followed by hexadecimal digits is taken as raw
    // even if a list also holds it.
    if (name[0] == 'r' && ParseRawNumber(name, config)) {
        kind = EVT_KIND_RAW;
    } else if (InList(EVENT_CLASS_CORE, name)) {
        kind = EVT_KIND_CORE;
    } else if (InList(EVENT_CLASS_TRACE, name)) {
        kind = EVT_KIND_TRACE;
    } else if (InList(EVENT_CLASS_UNCORE, name)) {
        kind = EVT_KIND_UNCORE;
    } else if (CheckUncoreRawEvent(name)) {
        kind = EVT_KIND_UNCORE_RAW;
    } else {
        return false;
    }
    return true;
}

} // namespace

const std::unordered_map<int, EvtBuilder> EvtMap = {
    {EVT_KIND_RAW, GetRawEvent},           {EVT_KIND_CORE, GetCoreEvent},
    {EVT_KIND_UNCORE, GetUncoreEvent},     {EVT_KIND_UNCORE_RAW, GetUncoreRawEvent},
    {EVT_KIND_TRACE, GetKernelTraceEvent},
};

PmuEvt* GetRawEvent(const char* name, int collectType)
{
    uint64_t config = 0;
    if (name[0] != 'r' || !ParseRawNumber(name, config)) {
        return nullptr;
    }
    auto* evt = new PmuEvt();
    evt->type = PERF_TYPE_RAW;
    evt->config = config;
    evt->pmuType = EVT_KIND_CORE;
    // A cpumask of -1 leaves the choice of CPUs to the task's CPU list.
    evt->cpumask = -1;
    evt->name = name;
    evt->collectType = collectType;
    return evt;
}

PmuEvt* PfmGetPmuEvent(const char* name, int collectType)
{
    // An unnamed event must never reach perf as an all-zero attribute (which counts cycles).
    if (name == nullptr || name[0] == '\0') {
        pcerr::New(1007);
        return nullptr;
    }
    PmuEvtKind kind = EVT_KIND_RAW;
    if (!ClassifyName(name, kind)) {
        return nullptr;
    }
    auto builder = EvtMap.find(kind);
    return builder == EvtMap.end() ? nullptr : builder->second(name, collectType);
}

PmuEvt* PfmGetSpeEvent(uint64_t dataFilter, uint64_t eventFilter, uint64_t minLatency, int collectType)
{
    // The deleter frees the record on every early return; release hands it to the caller only once
    // it is filled.
    std::unique_ptr<PmuEvt, decltype(&PmuEvtFree)> evt(new PmuEvt(), PmuEvtFree);
    evt->collectType = collectType;
    FILE* raw = std::fopen(SPE_TYPE, "re");
    if (raw == nullptr) {
        return nullptr;
    }
    int type = -1;
    int converted = std::fscanf(raw, "%d", &type);
    // type keeps -1 when the file holds no number, so a failed conversion and a failed close both
    // give null.
    if (std::fclose(raw) != 0 || converted != 1 || type == -1) {
        return nullptr;
    }
    evt->type = static_cast<uint64_t>(static_cast<int64_t>(type));
    evt->config = dataFilter;
    evt->config1 = eventFilter;
    evt->config2 = minLatency;
    evt->cpumask = -1;
    return evt.release();
}

} // namespace SORVANT_PMU
