/*
 * Turns a counting perf event into records. MapPerfAttr opens the event with a read format of
 * value, two times and an id. Read takes one snapshot, passes it and the previous one to
 * ScaleCount, and appends the scaled increase as a PmuData. The three last* fields carry the
 * snapshot between reads; a successful Enable zeroes them, so the next read is measured from zero.
 */
#include "pmu/perf_counter.h"

#include <cerrno>
#include <unistd.h>

namespace SORVANT_PMU
{
namespace
{

constexpr int READ_FAILED = 9999;
constexpr int COUNT_OVERFLOWED = 1035;

// What a read returns for read_format TOTAL_TIME_ENABLED | TOTAL_TIME_RUNNING | ID.
struct ReadFormat {
    uint64_t value;
    uint64_t timeEnabled;
    uint64_t timeRunning;
    uint64_t id;
};

} // namespace

int ScaleCount(const CounterSnapshot& last, const CounterSnapshot& now, uint64_t& count, double& runningShare)
{
    // Any field going backwards returns before count or runningShare is written, and Read then
    // keeps its old snapshot.
    if (now.value < last.value || now.timeEnabled < last.timeEnabled || now.timeRunning < last.timeRunning) {
        return COUNT_OVERFLOWED;
    }
    double scale = -1.0;
    count = 0;
    // Example: value up 1000, enabled up 200 and running up 100 give scale 2.0, count 2000 and
    // runningShare 0.5. With value or running time unchanged, scale stays -1.0, so count is 0 and
    // runningShare -1.0.
    if (now.value != last.value && now.timeRunning != last.timeRunning) {
        scale = static_cast<double>(now.timeEnabled - last.timeEnabled) /
                static_cast<double>(now.timeRunning - last.timeRunning);
        count = static_cast<uint64_t>(static_cast<double>(now.value - last.value) * scale);
    }
    runningShare = 1.0 / scale;
    return 0;
}

int PerfCounter::Enable()
{
    int result = PerfEvt::Enable();
    if (result == 0) {
        lastCount = 0;
        lastEnabled = 0;
        lastRunning = 0;
    }
    return result;
}

int PerfCounter::Init(bool groupEnable, int groupFd)
{
    return MapPerfAttr(groupEnable, groupFd);
}

int PerfCounter::MapPerfAttr(bool groupEnable, int groupFd)
{
    perf_event_attr attr{};
    attr.type = static_cast<uint32_t>(evt->type);
    attr.size = PERF_ATTR_SIZE_VER5;
    attr.config = evt->config;
    // For these flags the kernel lays a read out as value, enabled, running, id, the order
    // ReadFormat mirrors and whose size Read checks.
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
    attr.disabled = groupEnable ? 0 : 1;
    attr.inherit = 1;
    // An uncore device counts for the whole system; only inside a group does it take the member's thread.
    int thread = (evt->pmuType == EVT_KIND_UNCORE && !groupEnable) ? -1 : pid;
    fd = PerfEventOpen(&attr, thread, cpu, groupFd, PERF_FLAG_FD_CLOEXEC);
    return fd < 0 ? MapErrno(errno) : 0;
}

int PerfCounter::Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>&, ExtStore&)
{
    if (fd < 0) {
        lastCount = 0;
        return READ_FAILED;
    }
    ReadFormat values{};
    if (read(fd, &values, sizeof(values)) != static_cast<ssize_t>(sizeof(values))) {
        return READ_FAILED;
    }
    CounterSnapshot now{values.value, values.timeEnabled, values.timeRunning};
    uint64_t count = 0;
    double runningShare = -1.0;
    int result = ScaleCount(CounterSnapshot{lastCount, lastEnabled, lastRunning}, now, count, runningShare);
    if (result != 0) {
        return result;
    }
    lastCount = now.value;
    lastEnabled = now.timeEnabled;
    lastRunning = now.timeRunning;

    PmuData record{};
    record.count = count;
    record.runningShare = runningShare;
    record.tid = pid;
    record.cpu = static_cast<unsigned>(cpu);
    // The record's pid stays 0 when procMap has no entry for the thread or the entry is null.
    auto thread = procMap->find(pid);
    if (thread != procMap->end() && thread->second) {
        record.pid = thread->second->tgid;
    }
    data.push_back(record);
    return 0;
}

} // namespace SORVANT_PMU
