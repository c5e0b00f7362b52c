// Reader of a perf ring buffer (perf_event_mmap_page and the data area after it), and the layout of
// the ring records the samplers decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/perf_event.h>

namespace SORVANT_PMU
{

// A ring record: the kernel's header (type, misc, whole size), then a body of the type's layout.
struct PerfEvent {
    perf_event_header header;
};

// Offsets from the start of a record.
constexpr size_t RECORD_PID = 8;
constexpr size_t RECORD_TID = 12;
constexpr size_t MMAP_ADDR = 16;
constexpr size_t MMAP_FILE_NAME = 40;
constexpr size_t MMAP2_FILE_NAME = 72;
constexpr size_t COMM_NAME = 16;
constexpr size_t FORK_PID = 8;
constexpr size_t FORK_TID = 16;
// SAMPLE records of sample type IP, TID, TIME, CALLCHAIN, ID, CPU, PERIOD, RAW, IDENTIFIER.
constexpr uint64_t SAMPLE_TYPE = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME |
                                 PERF_SAMPLE_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD | PERF_SAMPLE_CALLCHAIN |
                                 PERF_SAMPLE_RAW;
constexpr size_t SAMPLE_PID = 24;
constexpr size_t SAMPLE_TID = 28;
constexpr size_t SAMPLE_CPU = 48;
constexpr size_t SAMPLE_PERIOD = 56;
constexpr size_t SAMPLE_CALLCHAIN_NR = 64;
constexpr size_t SAMPLE_CALLCHAIN_IPS = 72;

// The number of call-chain addresses of the SAMPLE record `sample` of `size` bytes into `nr`; false
// when the record cannot hold the fixed fields and that many addresses.
bool SampleCallChainFits(const char* sample, size_t size, uint64_t& nr);

// Reader state of one ring.
struct PerfMmap {
    PerfMmap() = default;
    // Unmaps the ring when it is still mapped.
    ~PerfMmap();
    PerfMmap(const PerfMmap&) = delete;
    PerfMmap& operator=(const PerfMmap&) = delete;

    void* base = nullptr; // the header page; null while unmapped
    size_t length = 0;    // bytes mapped at base
    uint64_t mask = 0;    // data-area size minus one
    int fd = -1;
    uint64_t prev = 0;  // consumed up to here (what data_tail says)
    uint64_t start = 0; // read position of the current pass
    uint64_t end = 0;   // head position of the current pass
    bool overwrite = false;
    uint64_t flush = 0;
    // A record that wraps the end of the data area is copied here whole; a record is at most 64 KiB.
    alignas(8) char eventCopy[65536] = {};
};

// Maps `dataPages` pages of data after the header page of event `fd`; 0, or 9999 with `base` null.
int PerfMmapMap(PerfMmap& map, int fd, unsigned dataPages);
// Unmaps the ring once; later calls do nothing.
void PerfMmapUnmap(PerfMmap& map);
// Starts a pass at the consumed position. A reader that fell a whole ring behind drops what it
// missed and starts at the head. 0, or 9999 when fewer than `flush` bytes are waiting.
int RingbufferReadInit(PerfMmap& map);
// The next whole record of the pass, or null when none is complete yet.
PerfEvent* ReadEvent(PerfMmap& map);
// Copies `length` bytes (at most the size of `eventCopy`) from ring position `position` of the data
// area into `eventCopy`, continuing at the start of the area where the record wraps.
void CopyDataInWhileLoop(PerfMmap& map, uint64_t position, const char* dataArea, size_t length);
// Hands the records read so far back to the kernel.
void PerfMmapConsume(PerfMmap& map);
// Ends a pass: what was read is handed back; records not yet complete stay for the next pass.
void PerfMmapReadDone(PerfMmap& map);

} // namespace SORVANT_PMU
