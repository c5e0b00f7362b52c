// Byte encoders for the records a perf ring carries, laid out as the kernel writes them for a given
// perf_event_attr. They are pure: the simulated PMU and a workload model both build records here.
#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simpmu
{

// What a read of a counting event reports, in kernel terms.
struct CounterValues {
    uint64_t value = 0;
    uint64_t timeEnabled = 0;
    uint64_t timeRunning = 0;
};

// The identity of the event a record belongs to: written where the sample type asks for an id.
struct RecordSource {
    uint64_t id = 0;
    uint64_t streamId = 0;
};

// Fields of the sample_id trailer that non-sample records carry when sample_id_all is set.
struct SampleId {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t time = 0;
    uint32_t cpu = 0;
};

// One PERF_RECORD_SAMPLE; only the fields the event's sample_type names are written.
struct Sample {
    uint64_t ip = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t time = 0;
    uint64_t addr = 0;
    uint32_t cpu = 0;
    uint64_t period = 1;
    CounterValues read;              // PERF_SAMPLE_READ, laid out by the event's read_format
    std::vector<uint64_t> callchain; // PERF_SAMPLE_CALLCHAIN, context markers included as given
    std::vector<uint8_t> raw;        // PERF_SAMPLE_RAW payload; padded as the kernel pads it
    uint64_t weight = 0;
    uint64_t dataSrc = 0;
    uint64_t physAddr = 0;
    uint16_t misc = PERF_RECORD_MISC_USER;
};

struct MmapRecord {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t addr = 0;
    uint64_t len = 0;
    uint64_t pgoff = 0;
    std::string fileName;
    uint16_t misc = PERF_RECORD_MISC_USER;
};

struct Mmap2Record {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t addr = 0;
    uint64_t len = 0;
    uint64_t pgoff = 0;
    uint32_t maj = 0;
    uint32_t min = 0;
    uint64_t ino = 0;
    uint64_t inoGeneration = 0;
    uint32_t prot = 0;
    uint32_t flags = 0;
    std::string fileName;
    uint16_t misc = PERF_RECORD_MISC_USER;
};

struct CommRecord {
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string comm;
    bool exec = false;
};

// FORK and EXIT share one body.
struct TaskRecord {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    uint32_t tid = 0;
    uint32_t ptid = 0;
    uint64_t time = 0;
};

// A CPU-wide context switch: on a switch-out the task named is the one coming in, on a switch-in
// the one that went out.
struct SwitchRecord {
    bool out = false;
    bool preempt = false;
    uint32_t nextPrevPid = 0;
    uint32_t nextPrevTid = 0;
};

// Each encoder throws std::invalid_argument when the attr asks for a layout it cannot write.
std::vector<uint8_t> EncodeSample(const perf_event_attr& attr, const RecordSource& src, const Sample& sample);
std::vector<uint8_t> EncodeMmap(const perf_event_attr& attr, const RecordSource& src, const MmapRecord& rec,
                                const SampleId& sid);
std::vector<uint8_t> EncodeMmap2(const perf_event_attr& attr, const RecordSource& src, const Mmap2Record& rec,
                                 const SampleId& sid);
std::vector<uint8_t> EncodeComm(const perf_event_attr& attr, const RecordSource& src, const CommRecord& rec,
                                const SampleId& sid);
// type is PERF_RECORD_FORK or PERF_RECORD_EXIT.
std::vector<uint8_t> EncodeTask(const perf_event_attr& attr, const RecordSource& src, uint32_t type,
                                const TaskRecord& rec, const SampleId& sid);
std::vector<uint8_t> EncodeSwitchCpuWide(const perf_event_attr& attr, const RecordSource& src, const SwitchRecord& rec,
                                         const SampleId& sid);
std::vector<uint8_t> EncodeLost(const perf_event_attr& attr, const RecordSource& src, uint64_t lost,
                                const SampleId& sid);
std::vector<uint8_t> EncodeAux(const perf_event_attr& attr, const RecordSource& src, uint64_t auxOffset,
                               uint64_t auxSize, uint64_t flags, const SampleId& sid);

// The read_format layout of one non-group read.
std::vector<uint8_t> EncodeReadValues(uint64_t readFormat, uint64_t id, const CounterValues& values, uint64_t lost);

} // namespace simpmu
