/*
 * Drives one CPU's SPE unit: SpeOpen opens the SPE event with its ring and AUX area plus a
 * companion event whose ring carries switch, fork and mapping records, and SpeClose releases them.
 * Spe::Read first turns the companion ring into a switch list (CoreDummyData), then decodes the
 * AUX bytes written since the last read into SpeRecords (SpeReadData, DecodeChunk, SpeGetRecord).
 * Each record's time is converted to perf time, and a record without a thread takes one from the
 * switch list. The records land in a fixed array and are grouped by thread as pointers into it.
 * The expected call order is Open, Enable, Read, then Enable with clear before the next read;
 * Close drops the groups before their array.
 */
#include "pmu/spe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pmu/dummy_event.h"
#include "pmu/pcerr.h"
#include "pmu/process_map.h"
#include "pmu/sampler.h"

namespace
{

constexpr int SUCCESS = 0;
constexpr int OUT_OF_MEMORY = 1;
constexpr int CLOCK_UNSUPPORTED = 1016;
constexpr int ENABLE_FAILED = 1025;
constexpr int DISABLE_FAILED = 1026;
constexpr int NOT_OPENED = 9999;
constexpr int CONTEXT_MISSING_WARNING = 1000;

// Passed as perf_event_attr.size, so the kernel reads that many bytes of `attr`.
constexpr uint32_t ATTR_SIZE = 112;
constexpr uint64_t AUX_MASK = SPE_AUX_LEN - 1;
constexpr int CLOCK_READS = 10001;
constexpr uint64_t CAP_USER_TIME_ZERO = 1ULL << 4;
constexpr uint64_t MAX_SWITCH_TIME = 1000000000000000000ULL;
// Sentinel for a pid or tid not yet known; SignedToU64(-1) yields the same value.
constexpr uint64_t ALL_ONES = ~0ULL;
constexpr uint64_t ADDRESS_BITS = (1ULL << 56) - 1;
constexpr uint64_t TOP_BYTE = 0xffULL << 56;
// Longest stretch on either side of the AUX area's end that is joined to decode a record the wrap cut
// in two; anything longer is not a record.
constexpr size_t STITCH_LIMIT = 256;

// Byte offsets in the companion ring's records (sample_type TIME, so the time follows the body).
constexpr size_t FORK_PID = 8;
constexpr size_t FORK_TID = 16;
constexpr size_t SWITCH_PID = 8;
constexpr size_t SWITCH_TID = 12;
constexpr size_t SWITCH_TIME = 16;
constexpr uint16_t SWITCH_IN = 0;

// The group of a thread without records.
const std::vector<SpeRecord*> NO_RECORDS;

// Reads a value through memcpy, so ring and packet bytes need no alignment.
template <typename T> T Load(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The little-endian value of `bytes` bytes at `at`.
uint64_t LoadLe(const uint8_t* at, size_t bytes)
{
    // Builds from the last byte down: bytes {0x34, 0x12} give 0x12, then 0x1234.
    uint64_t value = 0;
    for (size_t i = bytes; i > 0; --i) {
        value = (value << 8) | at[i - 1];
    }
    return value;
}

// Sign-extends first, so -1 becomes all ones and not 0xffffffff.
uint64_t SignedToU64(int value)
{
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

void ReleaseBarrier()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Hands ring space back to the kernel: the release store keeps the reads of the data before the
// new tail.
void StoreTail(__u64* position, uint64_t value)
{
    __atomic_store_n(position, value, __ATOMIC_RELEASE);
    ReleaseBarrier();
}

// Starts each record with pid and tid all ones, so FinishRecords can tell which ones had no
// Context packet.
SpeRecord FreshRecord()
{
    SpeRecord record{};
    record.pid = ALL_ONES;
    record.tid = ALL_ONES;
    return record;
}

enum class SpePacketKind { OTHER, END, TIMESTAMP, EVENTS, CONTEXT, ADDRESS };

struct SpePacket {
    SpePacketKind kind;
    size_t length; // header included
};

// What a packet header announces; packets the records take nothing from are skipped by their length.
SpePacket ClassifyPacket(uint8_t header)
{
    if (header == 0x01) {
        return {SpePacketKind::END, 1};
    }
    if (header == 0x71) {
        return {SpePacketKind::TIMESTAMP, 9};
    }
    // Bit 0 tells the two apart: 0x42 under the mask is Events, 0x43 is Data Source.
    if ((header & 0xcf) == 0x42 || (header & 0xcf) == 0x43) {
        // Events, or Data Source with the same size field.
        const size_t size = size_t{1} << ((header >> 4) & 3);
        // Bits 4 and 5 give the payload size as a power of two: header 0x52 gives (0x52 >> 4) & 3
        // = 1, a payload of 2 and a length of 3.
        return {(header & 0x01) == 0 ? SpePacketKind::EVENTS : SpePacketKind::OTHER, 1 + size};
    }
    if ((header & 0xfc) == 0x64) {
        return {SpePacketKind::CONTEXT, 5};
    }
    if ((header & 0xfc) == 0x48) {
        return {SpePacketKind::OTHER, 2}; // Operation Type
    }
    if ((header & 0xf8) == 0xb0) {
        return {SpePacketKind::ADDRESS, 9};
    }
    if ((header & 0xf8) == 0x98) {
        return {SpePacketKind::OTHER, 3}; // Counter
    }
    // An unknown header is skipped one byte at a time.
    return {SpePacketKind::OTHER, 1};
}

// An Address packet's 56-bit address into the field its index names; instruction and data virtual
// addresses of the kernel's upper half get their top byte back.
void StoreAddress(SpeRecord& record, unsigned index, uint64_t payload)
{
    uint64_t address = payload & ADDRESS_BITS;
    // Only when bits 52 to 55 are all set: a payload of 0x00fff00012345678 at index 0 becomes
    // 0xfffff00012345678. Index 3, the physical address, is never extended.
    if ((index == 0 || index == 2) && ((address >> 52) & 0xf) == 0xf) {
        address |= TOP_BYTE;
    }
    if (index == 0) {
        record.pc = address;
    } else if (index == 2) {
        record.va = address;
    } else if (index == 3) {
        record.pa = address;
    }
}

void* MapRing(int fd, size_t length, off_t offset)
{
    void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return area == MAP_FAILED ? nullptr : area;
}

// Puts converted times and missing threads into records [begin, end) of one chunk.
void FinishRecords(const SpeCoreContext& core, const AuxContext& aux, SpeRecord* begin, SpeRecord* end, bool& clockOk)
{
    // The clock is read once per chunk; when it cannot be read, the whole chunk keeps its raw
    // times, its cpu and its missing threads.
    SpeClock clock;
    if (!ReadSpeClock(core.mpage, clock)) {
        pcerr::New(CLOCK_UNSUPPORTED);
        clockOk = false;
        return;
    }
    bool contextMissing = false;
    for (SpeRecord* record = begin; record != end; ++record) {
        record->cpu = aux.cpu;
        record->timestamp = ConvertSpeTime(record->timestamp, clock);
        // The switch list is walked forward with `aux.switchIndex`, which relies on the records of
        // one read coming in rising time order.
        if (record->tid == ALL_ONES) {
            contextMissing = true;
            const ContextSwitchData& entry = SwitchEntryAt(aux.switchList, aux.switchIndex, record->timestamp);
            record->pid = SignedToU64(entry.pid);
            record->tid = SignedToU64(entry.tid);
        }
    }
    if (contextMissing) {
        pcerr::SetWarn(CONTEXT_MISSING_WARNING);
    }
}

// CoreAuxData, also telling how many bytes of the chunk the completed records took.
int DecodeChunk(const SpeCoreContext& core, const AuxContext& aux, SpeRecord* records, int remaining, bool& clockOk,
                size_t* consumed)
{
    // auxMask + 1 is the area size, since the area is a power of two (262144).
    const uint64_t areaSize = core.auxMask + 1;
    const uint64_t offset = aux.offset % areaSize;
    // Clips the chunk at the area's end; the caller decodes whatever lies past it as a second
    // chunk.
    const uint64_t size = aux.size > areaSize - offset ? areaSize - offset : aux.size;
    const uint8_t* from = core.auxBuf + offset;
    // SpeGetRecord writes into `records` directly, and FinishRecords then completes exactly the
    // records it returned.
    SpeRecord* end = SpeGetRecord(from, from + size, records, remaining, consumed);
    FinishRecords(core, aux, records, end, clockOk);
    return static_cast<int>(end - records);
}

} // namespace

SpeContext::~SpeContext()
{
    SpeClose(*this);
}

int SpeOpen(const PmuEvt* evt, int cpu, SpeContext& ctx)
{
    // Checks both the 64-bit and the 32-bit all-ones type, since the type is narrowed to 32 bits
    // for the attribute.
    if (evt == nullptr || evt->type == ALL_ONES || static_cast<uint32_t>(evt->type) == UINT32_MAX) {
        return pcerr::ERR_SPE_UNAVAILABLE;
    }
    // A single core per context: every later step uses coreCtxs[0].
    ctx.cpuNum = 1;
    ctx.pageSize = static_cast<int>(sysconf(_SC_PAGESIZE));
    // One header page, then the data ring; the AUX area is mapped right after it at offset
    // mmapLen.
    ctx.mmapLen = static_cast<uint64_t>(ctx.pageSize) + SPE_RING_DATA_LEN;
    ctx.dummyLen = ctx.pageSize + static_cast<int>(SPE_RING_DATA_LEN);
    ctx.auxLen = SPE_AUX_LEN;
    ctx.coreCtxs.assign(1, SpeCoreContext{});
    SpeCoreContext& core = ctx.coreCtxs[0];
    core.cpu = cpu;
    core.auxPrev = 0;
    core.auxMask = AUX_MASK;

    perf_event_attr attr{};
    attr.type = static_cast<uint32_t>(evt->type);
    attr.size = ATTR_SIZE;
    attr.config = evt->config;
    attr.config1 = evt->config1;
    attr.config2 = evt->config2;
    attr.sample_period = evt->period;
    attr.sample_type = PERF_SAMPLE_TID;
    attr.read_format = PERF_FORMAT_ID;
    attr.disabled = 1;
    attr.exclude_user = evt->skipUser;
    attr.exclude_kernel = evt->skipKernel;
    attr.freq = evt->freqMode;
    attr.sample_id_all = 1;
    attr.exclude_guest = 1;
    core.speFd = SORVANT_PMU::PerfEventOpen(&attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (core.speFd < 0) {
        int code = SORVANT_PMU::MapErrno(errno);
        SpeClose(ctx);
        return code;
    }
    core.mpage = static_cast<perf_event_mmap_page*>(MapRing(core.speFd, ctx.mmapLen, 0));
    if (core.mpage != nullptr) {
        // The perf ABI wants aux_offset and aux_size in the header page before the AUX area is
        // mapped at that offset.
        core.mpage->aux_offset = ctx.mmapLen;
        core.mpage->aux_size = ctx.auxLen;
        core.auxBuf = static_cast<uint8_t*>(MapRing(core.speFd, ctx.auxLen, static_cast<off_t>(ctx.mmapLen)));
    }
    // Also covers a failed header mapping, since auxBuf then stays null.
    if (core.auxBuf == nullptr) {
        SpeClose(ctx);
        return pcerr::ERR_SPE_UNAVAILABLE;
    }

    // The companion follows every task on the CPU: its switch records say whose the samples are.
    perf_event_attr dummy = SORVANT_PMU::TaskDummyAttr();
    dummy.inherit = 1;
    dummy.mmap = 1;
    dummy.context_switch = 1;
    core.dummyFd = SORVANT_PMU::PerfEventOpen(&dummy, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    // A failed open leaves dummyMpage null, so the check below covers both failures.
    if (core.dummyFd >= 0) {
        core.dummyMpage = static_cast<perf_event_mmap_page*>(MapRing(core.dummyFd, ctx.dummyLen, 0));
    }
    if (core.dummyMpage == nullptr) {
        SpeClose(ctx);
        return pcerr::ERR_SPE_UNAVAILABLE;
    }
    return SUCCESS;
}

int SpeEnable(SpeContext& ctx)
{
    for (const SpeCoreContext& core : ctx.coreCtxs) {
        // The companion is enabled before SPE, so switch records exist for the first samples; a
        // descriptor of 0 counts as missing here.
        if (core.speFd <= 0 || core.dummyFd <= 0 || ioctl(core.dummyFd, PERF_EVENT_IOC_ENABLE, 0) != 0 ||
            ioctl(core.speFd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
            return ENABLE_FAILED;
        }
    }
    return SUCCESS;
}

int SpeDisable(SpeContext& ctx)
{
    for (const SpeCoreContext& core : ctx.coreCtxs) {
        // SPE stops before the companion, so the last samples still have their switch records.
        if (core.speFd <= 0 || core.dummyFd <= 0 || ioctl(core.speFd, PERF_EVENT_IOC_DISABLE, 0) != 0 ||
            ioctl(core.dummyFd, PERF_EVENT_IOC_DISABLE, 0) != 0) {
            return DISABLE_FAILED;
        }
    }
    return SUCCESS;
}

void SpeClose(SpeContext& ctx)
{
    for (SpeCoreContext& core : ctx.coreCtxs) {
        if (core.auxBuf != nullptr) {
            munmap(core.auxBuf, ctx.auxLen);
        }
        if (core.mpage != nullptr) {
            munmap(core.mpage, ctx.mmapLen);
        }
        if (core.dummyMpage != nullptr) {
            munmap(core.dummyMpage, static_cast<size_t>(ctx.dummyLen));
        }
        if (core.speFd >= 0) {
            close(core.speFd);
        }
        if (core.dummyFd >= 0) {
            close(core.dummyFd);
        }
        // Resetting the core to its defaults makes a second SpeClose, such as the destructor's,
        // release nothing again.
        core = SpeCoreContext{};
    }
    ctx.coreCtxs.clear();
}

SpeRecord* SpeGetRecord(const uint8_t* from, const uint8_t* to, SpeRecord* records, int remaining, size_t* consumed)
{
    if (consumed != nullptr) {
        *consumed = 0;
    }
    if (from == nullptr || from >= to || remaining <= 0) {
        return records;
    }
    const uint8_t* at = from;
    // End of the last completed record; the bytes of a record still open after it are left for the
    // caller to join.
    const uint8_t* completedAt = from;
    SpeRecord* out = records;
    SpeRecord current = FreshRecord();
    while (at < to && remaining > 0) {
        const uint8_t header = *at;
        const SpePacket packet = ClassifyPacket(header);
        // A packet that runs past `to` ends the pass, leaving its record open.
        if (packet.length > static_cast<size_t>(to - at)) {
            break;
        }
        const uint8_t* payload = at + 1;
        switch (packet.kind) {
        case SpePacketKind::TIMESTAMP:
            current.timestamp = Load<uint64_t>(payload);
            break;
        case SpePacketKind::EVENTS:
            // The payload is 1, 2, 4 or 8 bytes, read little-endian into the 64-bit field.
            current.event = LoadLe(payload, packet.length - 1);
            break;
        case SpePacketKind::CONTEXT:
            current.tid = Load<uint32_t>(payload);
            break;
        case SpePacketKind::ADDRESS:
            StoreAddress(current, header & 0x07, Load<uint64_t>(payload));
            break;
        default:
            break;
        }
        at += packet.length;
        // A record closes at an End or a Timestamp packet, so a Timestamp is always the last field
        // a record takes.
        if (packet.kind == SpePacketKind::END || packet.kind == SpePacketKind::TIMESTAMP) {
            *out++ = current;
            --remaining;
            current = FreshRecord();
            completedAt = at;
        }
    }
    if (consumed != nullptr) {
        *consumed = static_cast<size_t>(completedAt - from);
    }
    return out;
}

bool ReadSpeClock(const perf_event_mmap_page* header, SpeClock& clock)
{
    // volatile forces each field to be re-read from the shared page on every retry.
    const volatile perf_event_mmap_page* page = header;
    for (int reads = 0; reads < CLOCK_READS; ++reads) {
        const uint32_t sequence = page->lock;
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t capabilities = page->capabilities;
        const uint16_t shift = page->time_shift;
        const uint32_t mult = page->time_mult;
        const uint64_t zero = page->time_zero;
        std::atomic_thread_fence(std::memory_order_acquire);
        // An odd sequence means the kernel is mid-update; a sequence that changed means the fields
        // are torn. Either way the page is read again.
        if (page->lock != sequence || (sequence & 1) != 0) {
            continue;
        }
        // Without time_zero the conversion cannot be done, so retrying would not help.
        if ((capabilities & CAP_USER_TIME_ZERO) == 0) {
            return false;
        }
        clock.timeZero = zero;
        clock.timeMult = mult;
        clock.timeShift = shift;
        return true;
    }
    return false;
}

uint64_t ConvertSpeTime(uint64_t raw, const SpeClock& clock)
{
    // A shift of 64 or more would be undefined in the shifts below.
    if (clock.timeShift >= 64) {
        return clock.timeZero;
    }
    // Splitting raw into quotient and remainder keeps raw * mult from overflowing: shift 10, mult
    // 3, raw 2050 gives 2 * 3 + ((2 * 3) >> 10) = 6 added to timeZero.
    const uint64_t quotient = raw >> clock.timeShift;
    const uint64_t remainder = raw & ((uint64_t{1} << clock.timeShift) - 1);
    return clock.timeZero + quotient * clock.timeMult + ((remainder * clock.timeMult) >> clock.timeShift);
}

const ContextSwitchData& SwitchEntryAt(const ContextSwitchData* switchList, int* position, uint64_t timestamp)
{
    // Entry 0 holds the count; a list never filled has a count of 0 and yields entry 0, with pid
    // and tid -1.
    const uint64_t count = switchList[0].time;
    if (count < 2) {
        return switchList[0];
    }
    const int last = static_cast<int>(count - 1);
    const int current = *position;
    // A position outside the walked range falls back to the last entry in use.
    if (current < 1 || current >= last) {
        return switchList[last];
    }
    if (timestamp < switchList[current].time) {
        return switchList[current];
    }
    // Finds the first entry whose end time lies after the timestamp and stores its index, so the
    // next record resumes from there.
    for (int next = current + 1; next < last; ++next) {
        if (switchList[next].time > timestamp) {
            *position = next;
            return switchList[next];
        }
    }
    *position = last;
    return switchList[last];
}

int CoreAuxData(const SpeCoreContext& core, const AuxContext& aux, SpeRecord* records, int remaining, bool& clockOk)
{
    return DecodeChunk(core, aux, records, remaining, clockOk, nullptr);
}

Spe::Spe(int cpu, int symMode, SORVANT_PMU::ProcMap* procMap) : cpu(cpu), symMode(symMode), procMap(procMap) {}

Spe::~Spe()
{
    Close();
}

int Spe::Open(const PmuEvt* evt)
{
    if (status != NONE) {
        return SUCCESS;
    }
    // Allocates with nothrow, so running out of memory becomes code 1 rather than an exception.
    ctx.reset(new (std::nothrow) SpeContext());
    if (ctx == nullptr) {
        return OUT_OF_MEMORY;
    }
    int result = SpeOpen(evt, cpu, *ctx);
    if (result != SUCCESS) {
        ctx.reset();
        return result;
    }
    // One slot more than the ring can hold whole entries, matching the capacity that CoreDummyData
    // computes.
    const size_t switchEntries = static_cast<size_t>(ctx->dummyLen) / sizeof(ContextSwitchData) + 1;
    if (records == nullptr) {
        records.reset(new (std::nothrow) SpeRecord[SPE_MAX_RECORDS]);
    }
    if (switchData == nullptr) {
        // Value-initialised, so entry 0 reads as a count of 0 until the first read.
        switchData.reset(new (std::nothrow) ContextSwitchData[switchEntries]());
    }
    if (records == nullptr || switchData == nullptr) {
        ctx.reset();
        records.reset();
        switchData.reset();
        return OUT_OF_MEMORY;
    }
    // The descriptors are copied out only after every allocation has succeeded.
    status |= OPENED;
    dummyFd = ctx->coreCtxs[0].dummyFd;
    speFd = ctx->coreCtxs[0].speFd;
    return SUCCESS;
}

int Spe::Enable(bool clear)
{
    // The clear runs before the open check, so it also drops groups when the unit is not open.
    if (clear) {
        ClearPidRecords();
    }
    if ((status & OPENED) == 0) {
        return ENABLE_FAILED;
    }
    if ((status & ENABLED) != 0) {
        return SUCCESS;
    }
    int result = SpeEnable(*ctx);
    if (result == SUCCESS) {
        // Clearing READ lets the next Read decode again; DISABLED goes so Disable acts once more.
        status = static_cast<uint16_t>(ENABLED | (status & ~(DISABLED | READ)));
    }
    return result;
}

int Spe::Disable()
{
    if ((status & OPENED) == 0) {
        return DISABLE_FAILED;
    }
    if ((status & DISABLED) != 0) {
        return SUCCESS;
    }
    int result = SpeDisable(*ctx);
    if (result == SUCCESS) {
        status = static_cast<uint16_t>(DISABLED | (status & ~ENABLED));
    }
    return result;
}

int Spe::Close()
{
    // Returns 1 in both branches.
    if (status == NONE) {
        return 1;
    }
    // The grouped records point into the array that goes with the unit.
    pidRecords.clear();
    grouped = false;
    ctx.reset();
    records.reset();
    switchData.reset();
    dummyFd = -1;
    speFd = -1;
    status = NONE;
    return 1;
}

int Spe::Read()
{
    if ((status & OPENED) == 0) {
        return NOT_OPENED;
    }
    if (HaveRead()) {
        return SUCCESS;
    }
    bool clockOk = true;
    // Records go into the fixed array of SPE_MAX_RECORDS; each group below holds pointers into it.
    int count = SpeReadData(*ctx, records.get(), SPE_MAX_RECORDS, clockOk);
    std::vector<SpeRecord*>* group = nullptr;
    int groupTid = 0;
    for (int i = 0; i < count; ++i) {
        const int tid = static_cast<int>(records[i].tid);
        // A thread's records mostly follow one another: its group is looked up once for the run.
        if (group == nullptr || tid != groupTid) {
            group = &pidRecords[tid];
            groupTid = tid;
        }
        // Groups are appended to and not replaced, so records from an earlier read stay unless
        // ClearPidRecords ran.
        group->push_back(&records[i]);
    }
    grouped = true;
    status |= READ;
    // The records still count on a clock failure; they only keep raw times and unfilled threads.
    return clockOk ? SUCCESS : CLOCK_UNSUPPORTED;
}

const std::vector<SpeRecord*>& Spe::GetPidRecords(int tid) const
{
    auto found = pidRecords.find(tid);
    return found == pidRecords.end() ? NO_RECORDS : found->second;
}

void Spe::ClearPidRecords()
{
    if (!grouped) {
        return;
    }
    grouped = false;
    // A thread's records come pass after pass: its group keeps its room. One that stayed empty for
    // a whole read goes, so that threads that ended do not pile up.
    for (auto group = pidRecords.begin(); group != pidRecords.end();) {
        // A group emptied by the previous clear and still empty had no records in the last read.
        if (group->second.empty()) {
            group = pidRecords.erase(group);
        } else {
            group->second.clear();
            ++group;
        }
    }
}

void Spe::UpdateProcMap(int pid, int tid)
{
    // Only threads created by a process the map already holds are added.
    if (procMap == nullptr || procMap->count(pid) == 0) {
        return;
    }
    std::shared_ptr<ProcTopology> topology(GetProcTopology(tid), FreeProcTopo);
    // A tid already in the map keeps its entry; the new topology is then freed by its deleter.
    if (topology == nullptr || procMap->count(tid) != 0) {
        return;
    }
    (*procMap)[tid] = std::move(topology);
}

void Spe::CoreDummyData(SpeCoreContext& core, ContextSwitchData* switchList, int bytes, int pageSize)
{
    perf_event_mmap_page* header = core.dummyMpage;
    const int capacity = bytes / static_cast<int>(sizeof(ContextSwitchData));
    const uint64_t head = SORVANT_PMU::ReadOnce(&header->data_head);
    uint64_t tail = SORVANT_PMU::ReadOnce(&header->data_tail);
    // Orders the reads of the ring data after the read of data_head.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The ring's size is the one mapped, whatever the header claims.
    const uint64_t dataSize = static_cast<uint64_t>(bytes - pageSize);
    const uint8_t* area = reinterpret_cast<const uint8_t*>(header) + pageSize;
    // Slot 1 is the first list entry; `next` counts the entries handed out and becomes the count
    // in entry 0.
    int slot = 1;
    int next = 2;
    ContextSwitchData pending{0, 0, 0};
    while (tail < head && slot < capacity) {
        // The tail only grows, so the modulo folds it into the ring; `dataSize` is the ring size
        // that was mapped.
        const uint64_t offset = tail % dataSize;
        perf_event_header record{};
        // The header is copied byte by byte because its 8 bytes may themselves straddle the ring's
        // end.
        for (size_t i = 0; i < sizeof(record); ++i) {
            reinterpret_cast<uint8_t*>(&record)[i] = area[(offset + i) % dataSize];
        }
        // A record shorter than its header or running past the head is not one the kernel wrote
        // whole: the rest of the ring cannot be walked.
        if (record.size < sizeof(record) || record.size > head - tail) {
            tail = head;
            break;
        }
        const uint8_t* at = area + offset;
        // A record crossing the end is joined in `wrapped`, so the loads below read it as one
        // block.
        if (offset + record.size > dataSize) {
            const size_t first = static_cast<size_t>(dataSize - offset);
            wrapped.assign(at, at + first);
            wrapped.insert(wrapped.end(), area, area + (record.size - first));
            at = wrapped.data();
        }
        if (record.type == PERF_RECORD_MMAP) {
            SORVANT_PMU::RecordModule(symMode, reinterpret_cast<const SORVANT_PMU::PerfEvent*>(at),
                                      SORVANT_PMU::MMAP_FILE_NAME);
        } else if (record.type == PERF_RECORD_FORK && record.size >= FORK_TID + sizeof(uint32_t)) {
            UpdateProcMap(Load<int>(at + FORK_PID), Load<int>(at + FORK_TID));
        } else if (record.type == PERF_RECORD_SWITCH_CPU_WIDE && record.size >= SWITCH_TIME + sizeof(uint64_t)) {
            const uint64_t time = Load<uint64_t>(at + SWITCH_TIME);
            const ContextSwitchData entry{Load<int>(at + SWITCH_PID), Load<int>(at + SWITCH_TID), time};
            // Only switches with a time below MAX_SWITCH_TIME are kept.
            if (record.misc == SWITCH_IN && time < MAX_SWITCH_TIME) {
                switchList[slot] = entry;
                slot = next++;
            } else if (record.misc == PERF_RECORD_MISC_SWITCH_OUT && time < MAX_SWITCH_TIME) {
                pending = entry;
                slot = next++;
            }
        }
        tail += record.size;
    }
    // A full list drops the rest of the ring, which would otherwise pile up behind every read.
    if (slot >= capacity) {
        tail = head;
    }
    // The entry after the last filled slot holds the pending switch-out, or zeros when there was
    // none.
    switchList[slot] = pending;
    // The count is `next`, so SwitchEntryAt treats index next - 1 as the last entry.
    switchList[0] = ContextSwitchData{-1, -1, static_cast<uint64_t>(next)};
    // The new tail frees the walked records, or the whole ring when the walk was cut short.
    StoreTail(&header->data_tail, tail);
}

int Spe::SpeReadData(SpeContext& ctx, SpeRecord* records, int max, bool& clockOk)
{
    SpeCoreContext& core = ctx.coreCtxs[0];
    CoreDummyData(core, switchData.get(), ctx.dummyLen, ctx.pageSize);
    uint64_t head = SORVANT_PMU::ReadOnce(&core.mpage->aux_head);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Nothing new in the AUX area: the companion ring has still been drained above.
    if (head == core.auxPrev) {
        return 0;
    }
    const uint64_t areaSize = core.auxMask + 1;
    // The kernel never writes more than one area ahead of the tail; a larger gap keeps the newest area.
    const uint64_t from = head - core.auxPrev > areaSize ? head - areaSize : core.auxPrev;
    const uint64_t start = from & core.auxMask;
    const uint64_t end = head & core.auxMask;
    // Equal start and end with new data means a full area. With an area of 262144, auxPrev 262000
    // and head 262244, start is 262000 and end is 100, giving a length of 244: 144 bytes before
    // the wrap and 100 after it.
    const uint64_t length = end > start ? end - start : areaSize - start + end;
    const uint64_t firstSize = std::min(length, areaSize - start);
    // The switch-list walk starts at entry 1 for each read and carries over from the first chunk
    // to the second.
    int position = 1;
    AuxContext aux{switchData.get(), &position, core.cpu, start, firstSize};
    size_t consumed = 0;
    int written = DecodeChunk(core, aux, records, max, clockOk, &consumed);
    uint64_t secondOffset = 0;
    uint64_t secondSize = length - firstSize;
    // `cut` is the size of the record left open at the area's end.
    const size_t cut = static_cast<size_t>(firstSize) - consumed;
    if (clockOk && secondSize != 0 && written < max && cut != 0 && cut <= STITCH_LIMIT) {
        // A record that the area's end cut in two is joined with its rest, so that it is neither lost
        // nor misread from the middle of a packet at the start of the second stretch.
        uint8_t joined[2 * STITCH_LIMIT];
        const size_t rest = static_cast<size_t>(std::min<uint64_t>(secondSize, STITCH_LIMIT));
        // The open record starts `consumed` bytes into the first stretch; its rest is at the start
        // of the area.
        std::memcpy(joined, core.auxBuf + start + consumed, cut);
        std::memcpy(joined + cut, core.auxBuf, rest);
        size_t used = 0;
        SpeRecord* end = SpeGetRecord(joined, joined + cut + rest, records + written, 1, &used);
        // Accepted only when the joined record ends past the cut; the second stretch then starts
        // after that record's rest.
        if (end != records + written && used > cut) {
            FinishRecords(core, aux, records + written, end, clockOk);
            ++written;
            secondOffset = used - cut;
            secondSize -= secondOffset;
        }
    }
    if (clockOk && secondSize != 0 && written < max) {
        aux.offset = secondOffset;
        aux.size = secondSize;
        written += DecodeChunk(core, aux, records + written, max - written, clockOk, nullptr);
    }
    // auxPrev moves to head even when `max` stopped decoding early, so undecoded bytes are not
    // read again.
    core.auxPrev = head;
    // The SPE event's own data ring is not read; its tail is moved to its head so it does not
    // fill.
    StoreTail(&core.mpage->data_tail, SORVANT_PMU::ReadOnce(&core.mpage->data_head));
    StoreTail(&core.mpage->aux_tail, head);
    return written;
}
