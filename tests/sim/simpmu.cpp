/*
 * Implements the test-facing functions of the simulated PMU: each hands a lambda to Locked, which
 * passes it the Kernel so that event lookups, counter changes, ring and AUX writes and fault
 * registration run under the simulation's lock. ScriptedModel keeps per-event queues of counter
 * values in a shared Script with its own mutex; ScriptReads fills them through the kernel's
 * scripted model and OnRead drains them one read at a time. The record Push functions share one
 * template that encodes a record for the event's attr and source and writes it into the data ring.
 */
#include "tests/sim/simpmu.h"

#include "tests/sim/simpmu_kernel.h"

#include <deque>
#include <map>
#include <mutex>

namespace simpmu
{

// The base hooks do nothing, so a model that overrides neither leaves the counter values as the
// simulation passed them.
void EventModel::OnChange(const EventInfo&, Change) {}
void EventModel::OnRead(const EventInfo&, CounterValues&) {}

struct ScriptedModel::Script {
    std::mutex mutex;
    // Pending reads per event id; the front of each queue is what the next read reports.
    std::map<uint64_t, std::deque<CounterValues>> reads;
};

ScriptedModel::ScriptedModel() : script_(std::make_shared<Script>()) {}

void ScriptedModel::Queue(uint64_t id, const CounterValues& values)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    // operator[] creates the queue on an id's first Queue call.
    script_->reads[id].push_back(values);
}

void ScriptedModel::OnChange(const EventInfo& event, Change change)
{
    // Only CLOSE drops the event's queue, so values queued but never read are discarded with it.
    if (change == Change::CLOSE) {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->reads.erase(event.id);
    }
}

void ScriptedModel::OnRead(const EventInfo& event, CounterValues& counter)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    auto it = script_->reads.find(event.id);
    // A missing or spent queue leaves `counter` untouched, which is how the counter keeps the last
    // scripted values.
    if (it == script_->reads.end() || it->second.empty()) {
        return;
    }
    // With A and B queued, the first read gives A, the second B, and every later read still B.
    counter = it->second.front();
    it->second.pop_front();
}

namespace
{

// `encode` builds the record bytes from the event's attr and its source; the result is
// WriteData's, false when the record was lost.
template <typename Encode> bool Push(uint64_t id, Encode&& encode)
{
    return Locked([&](Kernel& k) {
        SimEvent& ev = k.Event(id);
        return k.WriteData(ev, encode(ev.attr, k.SourceOf(ev)));
    });
}
} // namespace

std::vector<uint64_t> FindEvents(const EventMatch& match)
{
    return Locked([&](Kernel& k) { return k.Find(match); });
}

uint64_t FindEvent(uint32_t type, uint64_t config, int cpu, int pid)
{
    const auto ids = FindEvents(EventMatch{type, config, cpu, pid});
    // FindEvents lists ids in opening order, so this is the earliest opened match.
    return ids.empty() ? 0 : ids.front();
}

EventInfo Info(uint64_t id)
{
    return Locked([&](Kernel& k) { return k.InfoOf(k.Event(id)); });
}

perf_event_mmap_page* RingHeader(uint64_t id)
{
    return Locked([&](Kernel& k) { return reinterpret_cast<perf_event_mmap_page*>(k.Event(id).data.base); });
}

void SetModel(std::shared_ptr<EventModel> model)
{
    Locked([&](Kernel& k) { k.SetModel(std::move(model)); });
}

void ScriptReads(uint64_t id, const std::vector<CounterValues>& reads)
{
    Locked([&](Kernel& k) {
        // The event is looked up before anything is queued, so the id is checked even when `reads`
        // is empty.
        k.Event(id);
        for (const CounterValues& values : reads) {
            k.Scripted().Queue(id, values);
        }
    });
}

void SetCounter(uint64_t id, const CounterValues& values)
{
    Locked([&](Kernel& k) {
        SimEvent& ev = k.Event(id);
        ev.counter = values;
        k.PublishTime(ev);
    });
}

bool PushSample(uint64_t id, const Sample& sample)
{
    return Push(id,
                [&](const perf_event_attr& attr, const RecordSource& src) { return EncodeSample(attr, src, sample); });
}

bool PushMmap(uint64_t id, const MmapRecord& rec, const SampleId& sid)
{
    return Push(id,
                [&](const perf_event_attr& attr, const RecordSource& src) { return EncodeMmap(attr, src, rec, sid); });
}

bool PushMmap2(uint64_t id, const Mmap2Record& rec, const SampleId& sid)
{
    return Push(id,
                [&](const perf_event_attr& attr, const RecordSource& src) { return EncodeMmap2(attr, src, rec, sid); });
}

bool PushComm(uint64_t id, const CommRecord& rec, const SampleId& sid)
{
    return Push(id,
                [&](const perf_event_attr& attr, const RecordSource& src) { return EncodeComm(attr, src, rec, sid); });
}

bool PushFork(uint64_t id, const TaskRecord& rec, const SampleId& sid)
{
    return Push(id, [&](const perf_event_attr& attr, const RecordSource& src) {
        return EncodeTask(attr, src, PERF_RECORD_FORK, rec, sid);
    });
}

bool PushExit(uint64_t id, const TaskRecord& rec, const SampleId& sid)
{
    return Push(id, [&](const perf_event_attr& attr, const RecordSource& src) {
        return EncodeTask(attr, src, PERF_RECORD_EXIT, rec, sid);
    });
}

bool PushSwitchCpuWide(uint64_t id, const SwitchRecord& rec, const SampleId& sid)
{
    return Push(id, [&](const perf_event_attr& attr, const RecordSource& src) {
        return EncodeSwitchCpuWide(attr, src, rec, sid);
    });
}

bool PushRecordBytes(uint64_t id, const std::vector<uint8_t>& bytes)
{
    // The attr and source are ignored: the bytes go into the ring exactly as given.
    return Push(id, [&](const perf_event_attr&, const RecordSource&) { return bytes; });
}

bool PushAux(uint64_t id, const std::vector<uint8_t>& bytes)
{
    // AUX data bypasses Push because it is written to the AUX area, not encoded as a ring record.
    return Locked([&](Kernel& k) { return k.WriteAux(k.Event(id), bytes); });
}

void SetTimeConversion(uint64_t id, const TimeConversion& conversion)
{
    Locked([&](Kernel& k) {
        SimEvent& ev = k.Event(id);
        ev.time = conversion;
        k.PublishTime(ev);
    });
}

void SetPossibleCpus(int cpus)
{
    Locked([&](Kernel& k) { k.SetPossibleCpus(cpus); });
}

void HangUp(uint64_t id)
{
    Locked([&](Kernel& k) { k.HangUp(k.Event(id)); });
}

void EndTask(int pid)
{
    Locked([&](Kernel& k) {
        // Empty type, config and CPU match anything, so every open owned event watching `pid` is
        // hung up.
        for (uint64_t id : k.Find(EventMatch{std::nullopt, std::nullopt, std::nullopt, pid})) {
            k.HangUp(k.Event(id));
        }
    });
}

void FailOpen(const EventMatch& match, int err, int times)
{
    // Fault fields after the match are request, error, short-read byte count and times; a request
    // only matters for ioctl faults.
    Locked([&](Kernel& k) { k.AddFault(Fault{FaultKind::OPEN, match, 0, err, 0, times}); });
}

void FailIoctl(const EventMatch& match, unsigned long request, int err, int times)
{
    Locked([&](Kernel& k) { k.AddFault(Fault{FaultKind::IOCTL, match, request, err, 0, times}); });
}

void FailMmap(const EventMatch& match, int err, int times)
{
    Locked([&](Kernel& k) { k.AddFault(Fault{FaultKind::MMAP, match, 0, err, 0, times}); });
}

void FailRead(const EventMatch& match, int err, int times)
{
    Locked([&](Kernel& k) { k.AddFault(Fault{FaultKind::READ, match, 0, err, 0, times}); });
}

void ShortRead(const EventMatch& match, size_t bytes, int times)
{
    // A short read carries no error, only the byte count the read is cut to.
    Locked([&](Kernel& k) { k.AddFault(Fault{FaultKind::SHORT_READ, match, 0, 0, bytes, times}); });
}

void ClearFaults()
{
    Locked([](Kernel& k) { k.ClearFaults(); });
}

std::string LeakReport()
{
    return Locked([](Kernel& k) { return k.LeakReport(); });
}

} // namespace simpmu
