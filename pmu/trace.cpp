/*
 * Resolves kernel trace points through tracefs: a name picks its event directory, whose id file
 * becomes the config of a tracepoint perf event that the caller owns.
 */
#include "pmu/trace.h"

#include <linux/perf_event.h>

#include "pmu/common.h"

namespace SORVANT_PMU
{

std::string TraceEventSubdir(const std::string& dir, const std::string& name)
{
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
        // `dir` is joined without a separator, so it must end in '/': "sched:sched_switch" gives
        // dir + "sched/sched_switch", and "foo" gives dir + "foo/foo".
        return dir + name + "/" + name;
    }
    return dir + name.substr(0, colon) + "/" + name.substr(colon + 1);
}

int GetTraceEventConfig(const std::string& name)
{
    std::string dir = GetTraceEventDir();
    if (dir.empty()) {
        return -1;
    }
    std::string word;
    if (!ReadFirstWord(TraceEventSubdir(dir, name) + "/id", word)) {
        return -1;
    }
    return std::stoi(word);
}

PmuEvt* GetKernelTraceEvent(const char* name, int collectType)
{
    int id = GetTraceEventConfig(name);
    if (id == -1) {
        return nullptr;
    }
    auto* evt = new PmuEvt();
    evt->type = PERF_TYPE_TRACEPOINT;
    evt->config = static_cast<uint64_t>(static_cast<int64_t>(id));
    evt->pmuType = EVT_KIND_TRACE;
    evt->cpumask = -1;
    evt->name = name;
    evt->collectType = collectType;
    return evt;
}

} // namespace SORVANT_PMU
