// Simulated kernel PMU: the perf events of the simulated machine's PMU devices, served inside the
// process by interposing syscall(SYS_perf_event_open), ioctl, read, mmap, munmap and close.
//
// Owned events:
//  - every perf_event_open whose type is the core PMU (CORE_PMU_TYPE), SPE (SPE_PMU_TYPE) or an
//    uncore device (UNCORE_PMU_TYPE_FIRST to UNCORE_PMU_TYPE_LAST), the types the machine tree
//    writes into the devices' sysfs "type" files;
//  - the generic PERF_TYPE_HARDWARE, PERF_TYPE_HW_CACHE and PERF_TYPE_RAW events ("cycles"), which the
//    target's kernel serves with its core PMU and the host has no business counting;
//  - the SPE companion events: a software dummy event (PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY) with
//    context_switch set, opened CPU-wide (pid -1, cpu >= 0) while an owned SPE event is open on that
//    CPU. Its switch records must come from the same simulated clock as the SPE timestamps, so the
//    host kernel's own switches cannot stand in for them. A dummy event without context_switch, or
//    one that watches a task, is an ordinary host event (fork following uses those on real tasks).
// Inside a simulated machine (QX_SIM_MACHINE set by sim-machine), a device the machine was built
// without answers ENOENT, as a kernel without that PMU does.
// Every other perf event goes to the host kernel; its descriptor is only noted, so that injected
// failures and the leak report cover it too.
//
// An owned event's descriptor is one end of a socket pair: epoll and close work on it, and hanging up
// the other end (HangUp, EndTask) makes it report EPOLLHUP as the event of an exited task does.
//
// Test-side use: find the event the code under test opened (FindEvent), script what its reads report
// (ScriptReads, SetCounter) or install an EventModel, push records into its ring and SPE packets into
// its AUX area, inject failures, and at teardown expect LeakReport() to be empty.
#pragma once

#include "tests/sim/machine_pmu_types.h"
#include "tests/sim/simpmu_records.h"
#include "tests/sim/simpmu_spe.h"

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simpmu
{

// The types the machine tree advertises; uncore device i has UNCORE_PMU_TYPE_FIRST + i.
constexpr uint32_t CORE_PMU_TYPE = qx::sim::CORE_PMU_TYPE;
constexpr uint32_t SPE_PMU_TYPE = qx::sim::SPE_PMU_TYPE;
constexpr uint32_t UNCORE_PMU_TYPE_FIRST = qx::sim::UNCORE_PMU_TYPE_BASE;
constexpr uint32_t UNCORE_PMU_TYPE_LAST = UNCORE_PMU_TYPE_FIRST + 1023;

// A process whose environment names this variable stops itself (SIGSTOP) at its first perf_event_open, before
// the call is answered: a test holds a program at that point of its start, and lets it go on with SIGCONT.
inline constexpr const char* STOP_AT_FIRST_OPEN_ENV = "QX_SIM_STOP_AT_FIRST_PERF_OPEN";

// The simulated device that serves a perf type: the generic hardware, hardware-cache and raw types
// go to the core PMU, as they do on the target; other types are their own.
uint32_t DeviceTypeOf(uint32_t type);
// Whether a perf type is served by one of the simulated devices.
bool IsSimulatedType(uint32_t type);

// An event as the simulation sees it. `fd` is -1 once the descriptor is closed (an event lives on
// while its ring is still mapped, as in the kernel).
struct EventInfo {
    uint64_t id = 0;
    int fd = -1;
    perf_event_attr attr{};
    int pid = -1; // the thread watched (pid 0 at open is resolved to the calling thread), -1 for all
    int cpu = -1;
    uint64_t leaderId = 0; // 0 when the event leads its own group
    bool enabled = false;
    // ENABLE, DISABLE and RESET ioctls the event has taken (directly or through its group leader).
    unsigned enables = 0;
    unsigned disables = 0;
    unsigned resets = 0;
    bool hungUp = false;
    CounterValues counter;
    bool ringMapped = false;
    bool auxMapped = false;
    uint64_t lost = 0; // records dropped because the ring had no room or no mapping
};

// Criteria for finding events and aiming injected faults; an empty field matches anything.
struct EventMatch {
    std::optional<uint32_t> type;
    std::optional<uint64_t> config;
    std::optional<int> cpu;
    std::optional<int> pid;
};

// Event ids of the owned events whose descriptors are open and that match, in opening order.
std::vector<uint64_t> FindEvents(const EventMatch& match);
// The first open owned event with exactly this type, config, CPU and thread; 0 when there is none.
uint64_t FindEvent(uint32_t type, uint64_t config, int cpu, int pid);
// Throws std::out_of_range for an unknown id.
EventInfo Info(uint64_t id);
// The mapped header page of the event's ring, or null while it is not mapped. Tests may write to it
// to stage what a misbehaving kernel or reader would leave there.
perf_event_mmap_page* RingHeader(uint64_t id);

enum class Change { OPEN, ENABLE, DISABLE, RESET, CLOSE };

// What owned events produce. The simulation asks the model on every read of a counter and tells it
// about every state change; a model writes ring records and AUX data with the Push functions below
// (from these hooks or from its own thread). Tests use the default ScriptedModel; a workload model
// replaces it with SetModel. The hooks run on the thread that made the call, with the simulation's
// lock held: they may call the functions of this header, but must not wait for other threads that do.
class EventModel
{
public:
    virtual ~EventModel() = default;
    virtual void OnChange(const EventInfo& event, Change change);
    // `counter` holds the event's values (a reset clears the value); the model may change them.
    virtual void OnRead(const EventInfo& event, CounterValues& counter);
};

// Each read takes the next queued values as the counter's state; once the queue is spent the counter
// keeps the last of them (a reset still clears its value).
class ScriptedModel : public EventModel
{
public:
    ScriptedModel();
    void Queue(uint64_t id, const CounterValues& values);
    void OnChange(const EventInfo& event, Change change) override;
    void OnRead(const EventInfo& event, CounterValues& counter) override;

private:
    struct Script;
    std::shared_ptr<Script> script_;
};

// Installs a model for every event; null restores the default scripted one.
void SetModel(std::shared_ptr<EventModel> model);
// Queues the values successive reads of the event report (default model).
void ScriptReads(uint64_t id, const std::vector<CounterValues>& reads);
// Sets the event's counter state now, as if the hardware had counted up to it.
void SetCounter(uint64_t id, const CounterValues& values);

// Ring records, laid out for the event's attr. Each returns false when the record was lost because
// the ring is not mapped or has no room (the kernel then reports a LOST record before the next one
// that fits); it throws std::invalid_argument for a record the event did not ask for.
bool PushSample(uint64_t id, const Sample& sample);
bool PushMmap(uint64_t id, const MmapRecord& rec, const SampleId& sid = {});
bool PushMmap2(uint64_t id, const Mmap2Record& rec, const SampleId& sid = {});
bool PushComm(uint64_t id, const CommRecord& rec, const SampleId& sid = {});
bool PushFork(uint64_t id, const TaskRecord& rec, const SampleId& sid = {});
bool PushExit(uint64_t id, const TaskRecord& rec, const SampleId& sid = {});
bool PushSwitchCpuWide(uint64_t id, const SwitchRecord& rec, const SampleId& sid = {});
// Bytes written into the data ring as they are, for records no kernel would write.
bool PushRecordBytes(uint64_t id, const std::vector<uint8_t>& bytes);
// Bytes (SPE packets) written into the AUX area, followed by a PERF_RECORD_AUX in the data ring.
bool PushAux(uint64_t id, const std::vector<uint8_t>& bytes);

// Clock conversion the ring header advertises (time_zero, time_mult, time_shift and the
// cap_user_time_zero bit); defaults are zero 0, mult 1, shift 0 with the bit set.
struct TimeConversion {
    uint64_t zero = 0;
    uint32_t mult = 1;
    uint16_t shift = 0;
    bool capUserTimeZero = true;
};
void SetTimeConversion(uint64_t id, const TimeConversion& conversion);

// CPU numbers an open accepts: below `cpus`, or with cpus <= 0 below one more than the highest CPU
// of /sys/devices/system/cpu/possible (the simulated machine's list inside its namespace). Lets a
// benchmark stand for a machine larger than the host.
void SetPossibleCpus(int cpus);

// Hangs up the event's descriptor (EPOLLHUP), as the kernel does when the watched task exits.
void HangUp(uint64_t id);
// Hangs up every open owned event that watches thread `pid`.
void EndTask(int pid);

// Injected failures: the next `times` matching calls fail with `err` (times < 0: every call). They
// cover host events too. A short read returns only the first `bytes` of what the read would give.
void FailOpen(const EventMatch& match, int err, int times = 1);
void FailIoctl(const EventMatch& match, unsigned long request, int err, int times = 1);
void FailMmap(const EventMatch& match, int err, int times = 1);
void FailRead(const EventMatch& match, int err, int times = 1);
void ShortRead(const EventMatch& match, size_t bytes, int times = 1);
void ClearFaults();

// One line per perf descriptor closed a second time since the last report, per perf descriptor still
// open and per ring or AUX mapping still mapped; empty when everything was released exactly once.
std::string LeakReport();

} // namespace simpmu
