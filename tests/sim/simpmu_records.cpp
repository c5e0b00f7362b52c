/*
 * Builds the byte images of perf ring records for a given perf_event_attr, with fields in the
 * order the kernel lays them out. Each public encoder first checks one of two things: that the
 * attr asked for that record kind, or that it uses only sample bits this code can write. If not,
 * it throws std::invalid_argument. It then drives a Builder: the constructor writes the header's
 * type and misc, fields are appended, Trailer adds the sample_id fields when sample_id_all is set,
 * and Finish writes the total size into the header. EncodeSample reuses EncodeReadValues for its
 * PERF_SAMPLE_READ part, and the encoders keep no state between calls.
 */
#include "tests/sim/simpmu_records.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace simpmu
{
namespace
{

// Sample bits this encoder writes; anything else in sample_type is refused rather than mis-laid.
constexpr uint64_t SUPPORTED_SAMPLE_TYPE =
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR | PERF_SAMPLE_ID |
    PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD | PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN |
    PERF_SAMPLE_RAW | PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_PHYS_ADDR;

// Accumulates one record in bytes_. The calls must come in this order: construct, append fields,
// Trailer, then Finish exactly once. Finish patches the size and moves the vector out, so nothing
// useful can follow it.
class Builder
{
public:
    // The vector starts as eight zero bytes, one perf_event_header. Its size field stays zero
    // until Finish knows the full length.
    Builder(uint32_t type, uint16_t misc) : bytes_(sizeof(perf_event_header))
    {
        perf_event_header header{};
        header.type = type;
        header.misc = misc;
        // Only type and misc are set here; the size is filled in by Finish.
        std::memcpy(bytes_.data(), &header, sizeof(header));
    }

    void U32(uint32_t v) { Put(&v, sizeof(v)); }
    void U64(uint64_t v) { Put(&v, sizeof(v)); }
    void Bytes(const void* p, size_t n) { Put(p, n); }
    // A NUL-terminated text padded with zeros to the next 8-byte boundary.
    void Text(const std::string& s)
    {
        // Alignment is counted from the record start, not the string: a COMM record has 16 bytes
        // before "worker", so 16 + 6 + 1 NUL = 23 is padded to 24.
        Put(s.data(), s.size());
        bytes_.push_back(0);
        Align8();
    }
    // Rounds the length up to a multiple of 8, e.g. 23 becomes 24 while 24 stays 24, zero-filling
    // the new bytes.
    void Align8() { bytes_.resize((bytes_.size() + 7) & ~size_t{7}, 0); }

    // Writes nothing unless sample_id_all is set. The fields follow the trailer order: TID, TIME,
    // ID, STREAM_ID, CPU, then IDENTIFIER last, so a reader can find the id at a fixed distance
    // from the record's end. Only sample_type bits are consulted here, and unsupported ones are
    // not refused.
    void Trailer(const perf_event_attr& attr, const RecordSource& src, const SampleId& sid)
    {
        if (!attr.sample_id_all) {
            return;
        }
        const uint64_t st = attr.sample_type;
        if (st & PERF_SAMPLE_TID) {
            U32(sid.pid);
            U32(sid.tid);
        }
        if (st & PERF_SAMPLE_TIME) {
            U64(sid.time);
        }
        if (st & PERF_SAMPLE_ID) {
            U64(src.id);
        }
        if (st & PERF_SAMPLE_STREAM_ID) {
            U64(src.streamId);
        }
        if (st & PERF_SAMPLE_CPU) {
            U32(sid.cpu);
            // The CPU field is a u32 followed by a reserved u32, kept zero.
            U32(0);
        }
        if (st & PERF_SAMPLE_IDENTIFIER) {
            U64(src.id);
        }
    }

    // The header's size field is 16 bits, so any record over 65535 bytes is refused rather than
    // written with a truncated size.
    std::vector<uint8_t> Finish()
    {
        if (bytes_.size() > std::numeric_limits<uint16_t>::max()) {
            throw std::invalid_argument("record of " + std::to_string(bytes_.size()) + " bytes exceeds 65535");
        }
        const auto size = static_cast<uint16_t>(bytes_.size());
        // Patches the size into the header in place, at the offset the struct defines.
        std::memcpy(bytes_.data() + offsetof(perf_event_header, size), &size, sizeof(size));
        return std::move(bytes_);
    }

private:
    // Appends bytes in host byte order, which is the order the kernel uses for ring records.
    void Put(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }

    // The record built so far, header first.
    std::vector<uint8_t> bytes_;
};

// The fields MMAP and MMAP2 records begin with.
template <typename Record> void MappingHead(Builder& b, const Record& rec)
{
    // MMAP and MMAP2 share these five fields at offsets 8 through 39, so the parts that follow
    // start at offset 40 in both.
    b.U32(rec.pid);
    b.U32(rec.tid);
    b.U64(rec.addr);
    b.U64(rec.len);
    b.U64(rec.pgoff);
}

// Shared guard: each record kind is emitted only when the attr bit that makes the kernel send it
// is set.
void RequireRecordFlag(bool set, const char* what)
{
    if (!set) {
        throw std::invalid_argument(std::string("the event did not ask for ") + what + " records");
    }
}

} // namespace

// Starts with the counter value, then appends time enabled, time running, id and lost, each only
// if its read_format bit is set. For example, PERF_FORMAT_ID alone gives 16 bytes, {value, id}.
// The lost argument is written only under PERF_FORMAT_LOST.
std::vector<uint8_t> EncodeReadValues(uint64_t readFormat, uint64_t id, const CounterValues& values, uint64_t lost)
{
    std::vector<uint64_t> words{values.value};
    if (readFormat & PERF_FORMAT_TOTAL_TIME_ENABLED) {
        words.push_back(values.timeEnabled);
    }
    if (readFormat & PERF_FORMAT_TOTAL_TIME_RUNNING) {
        words.push_back(values.timeRunning);
    }
    if (readFormat & PERF_FORMAT_ID) {
        words.push_back(id);
    }
    if (readFormat & PERF_FORMAT_LOST) {
        words.push_back(lost);
    }
    // The words are copied out as native-endian u64s.
    std::vector<uint8_t> bytes(words.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Bits outside SUPPORTED_SAMPLE_TYPE throw before anything is written, so a record is never
// produced with a field missing from its layout. The fields then follow the kernel's sample order,
// each written only when its bit is set.
std::vector<uint8_t> EncodeSample(const perf_event_attr& attr, const RecordSource& src, const Sample& sample)
{
    const uint64_t st = attr.sample_type;
    if (st & ~SUPPORTED_SAMPLE_TYPE) {
        throw std::invalid_argument("sample_type bits not supported by the simulation: " +
                                    std::to_string(st & ~SUPPORTED_SAMPLE_TYPE));
    }
    // PERF_SAMPLE_READ with a group read_format would need the group layout, which
    // EncodeReadValues does not write, so it is refused.
    if ((st & PERF_SAMPLE_READ) && (attr.read_format & PERF_FORMAT_GROUP)) {
        throw std::invalid_argument("group reads inside samples are not supported by the simulation");
    }
    Builder b(PERF_RECORD_SAMPLE, sample.misc);
    // IDENTIFIER comes first in a sample, so the id always sits at offset 8 whatever other bits
    // are set.
    if (st & PERF_SAMPLE_IDENTIFIER) {
        b.U64(src.id);
    }
    if (st & PERF_SAMPLE_IP) {
        b.U64(sample.ip);
    }
    if (st & PERF_SAMPLE_TID) {
        b.U32(sample.pid);
        b.U32(sample.tid);
    }
    if (st & PERF_SAMPLE_TIME) {
        b.U64(sample.time);
    }
    if (st & PERF_SAMPLE_ADDR) {
        b.U64(sample.addr);
    }
    if (st & PERF_SAMPLE_ID) {
        b.U64(src.id);
    }
    if (st & PERF_SAMPLE_STREAM_ID) {
        b.U64(src.streamId);
    }
    if (st & PERF_SAMPLE_CPU) {
        b.U32(sample.cpu);
        // Reserved u32 after the CPU number, written as zero.
        b.U32(0);
    }
    if (st & PERF_SAMPLE_PERIOD) {
        b.U64(sample.period);
    }
    if (st & PERF_SAMPLE_READ) {
        // Samples carry no lost count, so 0 is passed; it only appears under PERF_FORMAT_LOST.
        const auto values = EncodeReadValues(attr.read_format, src.id, sample.read, 0);
        b.Bytes(values.data(), values.size());
    }
    if (st & PERF_SAMPLE_CALLCHAIN) {
        // The entry count goes first, then each address as given, including any context markers.
        b.U64(sample.callchain.size());
        for (uint64_t ip : sample.callchain) {
            b.U64(ip);
        }
    }
    if (st & PERF_SAMPLE_RAW) {
        // The kernel pads the raw bytes so that the u32 size and the data end on an 8-byte boundary,
        // and the size it writes includes that padding.
        const size_t padded = ((sample.raw.size() + sizeof(uint32_t) + 7) & ~size_t{7}) - sizeof(uint32_t);
        b.U32(static_cast<uint32_t>(padded));
        b.Bytes(sample.raw.data(), sample.raw.size());
        const std::vector<uint8_t> pad(padded - sample.raw.size(), 0);
        b.Bytes(pad.data(), pad.size());
    }
    if (st & PERF_SAMPLE_WEIGHT) {
        b.U64(sample.weight);
    }
    if (st & PERF_SAMPLE_DATA_SRC) {
        b.U64(sample.dataSrc);
    }
    if (st & PERF_SAMPLE_PHYS_ADDR) {
        b.U64(sample.physAddr);
    }
    return b.Finish();
}

std::vector<uint8_t> EncodeMmap(const perf_event_attr& attr, const RecordSource& src, const MmapRecord& rec,
                                const SampleId& sid)
{
    // With mmap2 set the kernel emits MMAP2 instead, so a plain MMAP is accepted only when mmap is
    // set and mmap2 is not.
    RequireRecordFlag(attr.mmap && !attr.mmap2, "MMAP");
    Builder b(PERF_RECORD_MMAP, rec.misc);
    MappingHead(b, rec);
    b.Text(rec.fileName);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

std::vector<uint8_t> EncodeMmap2(const perf_event_attr& attr, const RecordSource& src, const Mmap2Record& rec,
                                 const SampleId& sid)
{
    RequireRecordFlag(attr.mmap2, "MMAP2");
    Builder b(PERF_RECORD_MMAP2, rec.misc);
    MappingHead(b, rec);
    // The MMAP2-only fields follow the shared head, which places the file name at offset 72.
    b.U32(rec.maj);
    b.U32(rec.min);
    b.U64(rec.ino);
    b.U64(rec.inoGeneration);
    b.U32(rec.prot);
    b.U32(rec.flags);
    b.Text(rec.fileName);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

std::vector<uint8_t> EncodeComm(const perf_event_attr& attr, const RecordSource& src, const CommRecord& rec,
                                const SampleId& sid)
{
    RequireRecordFlag(attr.comm, "COMM");
    // The exec flag becomes PERF_RECORD_MISC_COMM_EXEC in the header misc; otherwise misc is zero.
    Builder b(PERF_RECORD_COMM, rec.exec ? PERF_RECORD_MISC_COMM_EXEC : 0);
    b.U32(rec.pid);
    b.U32(rec.tid);
    b.Text(rec.comm);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

std::vector<uint8_t> EncodeTask(const perf_event_attr& attr, const RecordSource& src, uint32_t type,
                                const TaskRecord& rec, const SampleId& sid)
{
    // The type is checked before the attr flags, so a wrong type throws this message even on an
    // attr that asked for no task records.
    if (type != PERF_RECORD_FORK && type != PERF_RECORD_EXIT) {
        throw std::invalid_argument("a task record is FORK or EXIT");
    }
    // The kernel reports task events to every event that watches task life cycles in any way.
    RequireRecordFlag(attr.task || attr.comm || attr.mmap || attr.mmap2 || attr.mmap_data, "FORK/EXIT");
    // FORK and EXIT differ only in the header type; the body and misc are the same.
    Builder b(type, 0);
    b.U32(rec.pid);
    b.U32(rec.ppid);
    b.U32(rec.tid);
    b.U32(rec.ptid);
    b.U64(rec.time);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

std::vector<uint8_t> EncodeSwitchCpuWide(const perf_event_attr& attr, const RecordSource& src, const SwitchRecord& rec,
                                         const SampleId& sid)
{
    RequireRecordFlag(attr.context_switch, "context switch");
    // Preemption is recorded only for a switch-out. A switch-in always gets misc 0.
    uint16_t misc = 0;
    if (rec.out) {
        misc |= PERF_RECORD_MISC_SWITCH_OUT;
        if (rec.preempt) {
            misc |= PERF_RECORD_MISC_SWITCH_OUT_PREEMPT;
        }
    }
    Builder b(PERF_RECORD_SWITCH_CPU_WIDE, misc);
    b.U32(rec.nextPrevPid);
    b.U32(rec.nextPrevTid);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

// No attr flag is required, since the kernel reports losses to any ring. The body is the event id
// followed by the number of records lost.
std::vector<uint8_t> EncodeLost(const perf_event_attr& attr, const RecordSource& src, uint64_t lost,
                                const SampleId& sid)
{
    Builder b(PERF_RECORD_LOST, 0);
    b.U64(src.id);
    b.U64(lost);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

// No attr flag is checked. The body is the AUX offset, size and flags, followed by the optional
// trailer.
std::vector<uint8_t> EncodeAux(const perf_event_attr& attr, const RecordSource& src, uint64_t auxOffset,
                               uint64_t auxSize, uint64_t flags, const SampleId& sid)
{
    Builder b(PERF_RECORD_AUX, 0);
    b.U64(auxOffset);
    b.U64(auxSize);
    b.U64(flags);
    b.Trailer(attr, src, sid);
    return b.Finish();
}

} // namespace simpmu
