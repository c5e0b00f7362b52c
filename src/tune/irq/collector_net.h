#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct perf_cpu_map;
struct perf_evlist;

// One sample of the queue tracepoint: a packet entered the stack from a device's receive queue.
struct netrx_queue_record {
    uint64_t time;
    // The tracepoint's queue_mapping minus 1 in 16-bit arithmetic: 65535 when no queue was recorded.
    uint16_t queue;
    uint64_t skbaddr;
    std::string dev;
};

// One sample of the consumer tracepoint: a packet's data was copied to a reader on `cpu`.
struct netrx_nirq_record {
    uint64_t time;
    int cpu;
    uint64_t skbaddr;
};

// Where the fields of a queue sample sit: offsets from the start of the sample's body (after the 8-byte perf
// event header) for sample_type TIME | RAW, following the kernel's format of "net/napi_gro_receive_entry".
// The raw data starts at RAW; the device name follows the tracepoint's fixed fields, at DEV.
struct netrx_queue_sampling {
    static constexpr size_t TIME = 0;
    static constexpr size_t RAW_SIZE = 8;
    static constexpr size_t RAW = 12;
    static constexpr size_t QUEUE_MAPPING = 28;
    static constexpr size_t SKBADDR = 36;
    static constexpr size_t DEV = 90;
};

// The same for a consumer sample, sample_type TIME | CPU | RAW, of "skb/skb_copy_datagram_iovec".
struct netrx_nirq_sampling {
    static constexpr size_t TIME = 0;
    static constexpr size_t CPU = 8;
    static constexpr size_t RAW_SIZE = 16;
    static constexpr size_t RAW = 20;
    static constexpr size_t SKBADDR = 28;
};

// One opened tracepoint: the CPU map of all online CPUs and the event list holding the one event, opened and
// mapped; both null when the tracepoint is not open.
struct netrx_ctx {
    perf_cpu_map* cpus = nullptr;
    perf_evlist* evlist = nullptr;
};

// Samples the two tracepoints of received packets on every CPU through libperf's event lists and rings, for
// the hard half of the IRQ policy: the queue tracepoint ("net/napi_gro_receive_entry": device and receive
// queue) and the consumer tracepoint ("skb/skb_copy_datagram_iovec": the CPU that read the data), which it
// pairs by socket buffer address. Main thread only.
class CollectorNet
{
public:
    enum Event { NETRX_NIRQ = 0, NETRX_QUEUE = 1 };

    static CollectorNet* GetInstance();

    // Opens both tracepoints, disabled (the first Read enables them); true only when both opened. On failure
    // nothing stays open.
    bool Init();
    // Appends the samples gathered since the last read; the events pause while their rings are drained.
    void Read(std::vector<netrx_queue_record>& records);
    void Read(std::vector<netrx_nirq_record>& records);
    template <typename Record> void ReadPmu(Event key, std::vector<Record>& records);
    // Convert one sample body of `size` bytes and append it; false (nothing appended) for a body too short
    // for the layout or whose raw data does not fit in it.
    static bool SavePmuData(const uint8_t* body, size_t size, std::vector<netrx_queue_record>& records);
    static bool SavePmuData(const uint8_t* body, size_t size, std::vector<netrx_nirq_record>& records);
    // Closes both tracepoints; a second call does nothing.
    void Exit();

    // Ring pages per CPU for a size factor: (capacity x factor) / page size rounded up to a power of two, at
    // least 4.
    int RingPages(int factor) const;

    std::unordered_map<Event, netrx_ctx> ctx;
    int capacity = 1000000;
};

// The tracing file system's id of a tracepoint named "system/event"; false when it cannot be read.
bool GetEventId(const std::string& name, int& id);
// The ring size rule for a byte budget and a page size: budget / page size, rounded up to a power of two,
// never below 4 pages.
int RingPagesFor(long long bytes, long pageSize);
