#include "src/tune/irq/collector_net.h"

#include "src/tune/irq/libperf_ext/evlist_ext.h"
#include "src/common/util.h"

#include <linux/perf_event.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <perf/core.h>
#include <perf/cpumap.h>
#include <perf/evlist.h>
#include <perf/evsel.h>
#include <perf/mmap.h>
}

namespace
{

const char* const TRACING_EVENTS = "/sys/kernel/debug/tracing/events/";
const char* const NIRQ_TRACEPOINT = "skb/skb_copy_datagram_iovec";
const char* const QUEUE_TRACEPOINT = "net/napi_gro_receive_entry";
// One sample every ten hits.
const uint64_t SAMPLE_PERIOD = 10;
const int NIRQ_RING_FACTOR = 30;
const int QUEUE_RING_FACTOR = 100;
const int MIN_RING_PAGES = 4;
// The tracepoint's fixed fields end where the device name starts; skbaddr is the last one a consumer sample
// needs.
const size_t QUEUE_RAW_FIXED = netrx_queue_sampling::DEV - netrx_queue_sampling::RAW;
const size_t NIRQ_RAW_FIXED = netrx_nirq_sampling::SKBADDR + sizeof(uint64_t) - netrx_nirq_sampling::RAW;

int LibPerfPrint(enum libperf_print_level, const char* format, va_list args)
{
    return vfprintf(stderr, format, args);
}

template <typename T> T Field(const uint8_t* body, size_t offset)
{
    T value;
    std::memcpy(&value, body + offset, sizeof(value));
    return value;
}

// The raw data of a sample body: its size field at `sizeField`, its bytes from `start`; false when the body
// cannot hold the size field or the raw data it announces.
bool RawData(const uint8_t* body, size_t size, size_t sizeField, size_t start, size_t& rawSize)
{
    if (body == nullptr || size < start) {
        return false;
    }
    rawSize = Field<uint32_t>(body, sizeField);
    return rawSize <= size - start;
}

// Opens one sampled tracepoint on every online CPU and maps its rings: the CPU map and the event list, each
// holding the reference the context keeps; both null, with everything released, on failure.
netrx_ctx OpenPmu(perf_event_attr attr, int pages)
{
    netrx_ctx opened;
    opened.cpus = perf_cpu_map__new(nullptr);
    if (opened.cpus == nullptr) {
        return {};
    }
    opened.evlist = perf_evlist__new();
    perf_evsel* evsel = opened.evlist != nullptr ? perf_evsel__new(&attr) : nullptr;
    if (evsel != nullptr) {
        perf_evlist__add(opened.evlist, evsel);
        perf_evlist__set_maps(opened.evlist, opened.cpus, nullptr);
        if (perf_evlist__open(opened.evlist) == 0 && perf_evlist__mmap(opened.evlist, pages) == 0) {
            return opened;
        }
    }
    // Deleting the list closes and unmaps what it opened and frees its event.
    perf_evlist__delete_with_maps(opened.evlist);
    perf_cpu_map__put(opened.cpus);
    return {};
}

perf_event_attr TracepointAttr(int id, uint64_t sampleType)
{
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = static_cast<uint64_t>(id);
    attr.sample_period = SAMPLE_PERIOD;
    attr.sample_type = sampleType;
    attr.disabled = 1;
    return attr;
}

} // namespace

bool GetEventId(const std::string& name, int& id)
{
    std::string word;
    unsigned value = 0;
    if (!ReadStrFromFile(TRACING_EVENTS + name + "/id", word) || !StringToUint(word, value) || value > INT_MAX) {
        return false;
    }
    id = static_cast<int>(value);
    return true;
}

int RingPagesFor(long long bytes, long pageSize)
{
    const long long pages = pageSize > 0 && bytes > 0 ? bytes / pageSize : 0;
    if (pages <= 1) {
        return MIN_RING_PAGES;
    }
    long long ring = MIN_RING_PAGES;
    // The kernel maps at most INT_MAX / 2 pages; larger budgets stop there.
    while (ring < pages && ring <= INT_MAX / 4) {
        ring *= 2;
    }
    return static_cast<int>(ring);
}

int CollectorNet::RingPages(int factor) const
{
    return RingPagesFor(static_cast<long long>(capacity) * factor, sysconf(_SC_PAGESIZE));
}

CollectorNet* CollectorNet::GetInstance()
{
    static CollectorNet instance;
    return &instance;
}

bool CollectorNet::Init()
{
    libperf_init(LibPerfPrint);
    const struct {
        Event key;
        const char* name;
        uint64_t sampleType;
        int factor;
    } tracepoints[] = {
        {NETRX_NIRQ, NIRQ_TRACEPOINT, PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_RAW, NIRQ_RING_FACTOR},
        {NETRX_QUEUE, QUEUE_TRACEPOINT, PERF_SAMPLE_TIME | PERF_SAMPLE_RAW, QUEUE_RING_FACTOR},
    };
    bool opened = true;
    for (const auto& tracepoint : tracepoints) {
        int id = 0;
        netrx_ctx& context = ctx[tracepoint.key];
        if (context.evlist == nullptr && GetEventId(tracepoint.name, id)) {
            context = OpenPmu(TracepointAttr(id, tracepoint.sampleType), RingPages(tracepoint.factor));
        }
        opened = opened && context.evlist != nullptr;
    }
    // Half a collector is of no use to its caller, which never reads or closes it: release it now.
    if (!opened) {
        Exit();
    }
    return opened;
}

void CollectorNet::Read(std::vector<netrx_queue_record>& records)
{
    ReadPmu(NETRX_QUEUE, records);
}

void CollectorNet::Read(std::vector<netrx_nirq_record>& records)
{
    ReadPmu(NETRX_NIRQ, records);
}

template <typename Record> void CollectorNet::ReadPmu(Event key, std::vector<Record>& records)
{
    auto found = ctx.find(key);
    if (found == ctx.end() || found->second.evlist == nullptr) {
        return;
    }
    perf_evlist* evlist = found->second.evlist;
    perf_evlist__disable(evlist);
    for (perf_mmap* map = perf_evlist__next_mmap(evlist, nullptr, false); map != nullptr;
         map = perf_evlist__next_mmap(evlist, map, false)) {
        // Nothing new in this ring.
        if (perf_mmap__read_init(map) < 0) {
            continue;
        }
        while (const auto* event = reinterpret_cast<const perf_event_header*>(perf_mmap__read_event(map))) {
            if (event->type == PERF_RECORD_SAMPLE && event->size > sizeof(*event)) {
                SavePmuData(reinterpret_cast<const uint8_t*>(event + 1), event->size - sizeof(*event), records);
            }
            perf_mmap__consume(map);
        }
        perf_mmap__read_done(map);
    }
    perf_evlist__enable(evlist);
}

template void CollectorNet::ReadPmu(Event, std::vector<netrx_queue_record>&);
template void CollectorNet::ReadPmu(Event, std::vector<netrx_nirq_record>&);

bool CollectorNet::SavePmuData(const uint8_t* body, size_t size, std::vector<netrx_queue_record>& records)
{
    using Layout = netrx_queue_sampling;
    size_t rawSize = 0;
    if (!RawData(body, size, Layout::RAW_SIZE, Layout::RAW, rawSize) || rawSize < QUEUE_RAW_FIXED) {
        return false;
    }
    // The name runs to its NUL, and never past the raw data.
    const char* name = reinterpret_cast<const char*>(body + Layout::DEV);
    const size_t nameRoom = rawSize - QUEUE_RAW_FIXED;
    records.push_back({Field<uint64_t>(body, Layout::TIME),
                       static_cast<uint16_t>(Field<uint16_t>(body, Layout::QUEUE_MAPPING) - 1),
                       Field<uint64_t>(body, Layout::SKBADDR), std::string(name, strnlen(name, nameRoom))});
    return true;
}

bool CollectorNet::SavePmuData(const uint8_t* body, size_t size, std::vector<netrx_nirq_record>& records)
{
    using Layout = netrx_nirq_sampling;
    size_t rawSize = 0;
    if (!RawData(body, size, Layout::RAW_SIZE, Layout::RAW, rawSize) || rawSize < NIRQ_RAW_FIXED) {
        return false;
    }
    records.push_back({Field<uint64_t>(body, Layout::TIME), static_cast<int>(Field<uint32_t>(body, Layout::CPU)),
                       Field<uint64_t>(body, Layout::SKBADDR)});
    return true;
}

void CollectorNet::Exit()
{
    for (auto& entry : ctx) {
        if (entry.second.evlist != nullptr) {
            perf_evlist__delete_with_maps(entry.second.evlist);
            entry.second.evlist = nullptr;
        }
        perf_cpu_map__put(entry.second.cpus);
        entry.second.cpus = nullptr;
    }
}
