// One CPU's ARM Statistical Profiling Extension unit as the kernel exposes it: an SPE perf event whose
// AUX area receives the hardware's sample packets, and a companion software event whose ring reports
// context switches, forks and module mappings. `Spe` drives the pair and decodes the packets into
// `SpeRecord`s grouped by thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/perf_event.h>
#include <map>
#include <memory>
#include <vector>

#include "pmu/evt.h"
#include "pmu/pmu_evt.h"

// One decoded sample.
struct SpeRecord {
    uint64_t event;     // the Events packet's bits
    uint64_t pid;       // all ones until the switch list supplies one
    uint64_t tid;       // from the Context packet; all ones when the record had none
    int cpu;            // CPU of the AUX area
    uint64_t va;        // data virtual address
    uint64_t pa;        // data physical address
    uint64_t timestamp; // converted to perf time
    uint64_t pc;        // address of the sampled instruction
};
static_assert(sizeof(SpeRecord) == 64, "an SPE record is 64 bytes");

// One entry of a CPU's switch list. Entry 0 holds pid and tid -1 and, in `time`, the number of
// entries in use; the entries after it name the tasks that ran on the CPU, each until its `time`,
// the last one being the task switched in last.
struct ContextSwitchData {
    int pid;
    int tid;
    uint64_t time;
};
static_assert(sizeof(ContextSwitchData) == 16, "a switch entry is 16 bytes");

// The events and mappings of one CPU.
struct SpeCoreContext {
    int cpu = -1;
    int speFd = -1;
    int dummyFd = -1;
    perf_event_mmap_page* mpage = nullptr;      // header page of the SPE event's ring
    uint8_t* auxBuf = nullptr;                  // the AUX area
    perf_event_mmap_page* dummyMpage = nullptr; // header page of the companion event's ring
    uint64_t auxPrev = 0;                       // AUX position read so far
    uint64_t auxMask = 0;
};

// Owns the descriptors and mappings of its cores: destroying it releases them.
struct SpeContext {
    SpeContext() = default;
    ~SpeContext();
    SpeContext(const SpeContext&) = delete;
    SpeContext& operator=(const SpeContext&) = delete;

    int cpuNum = 0;
    uint64_t mmapLen = 0;
    uint64_t auxLen = 0;
    int dummyLen = 0;
    int pageSize = 0;
    std::vector<SpeCoreContext> coreCtxs;
};

// One stretch of AUX data to decode, with the switch list that fills in missing threads.
struct AuxContext {
    ContextSwitchData* switchList;
    int* switchIndex; // current position in the switch list
    int cpu;
    uint64_t offset;
    uint64_t size;
};

// The clock conversion a ring header advertises.
struct SpeClock {
    uint64_t timeZero = 0;
    uint32_t timeMult = 0;
    uint16_t timeShift = 0;
};

constexpr int SPE_MAX_RECORDS = 100000;
constexpr uint64_t SPE_AUX_LEN = 262144;
constexpr uint64_t SPE_RING_DATA_LEN = 65536;

// Opens the SPE event of `evt` and the companion event on `cpu` with their rings and AUX area into
// `ctx`. 0; 1008 when SPE is unavailable or a mapping or the companion event fails; the errno code of
// a failed SPE open. On failure `ctx` holds nothing open.
int SpeOpen(const PmuEvt* evt, int cpu, SpeContext& ctx);
// Companion first, then SPE; 1025 on a failed ioctl or a missing descriptor.
int SpeEnable(SpeContext& ctx);
// SPE first, then the companion; 1026 on failure.
int SpeDisable(SpeContext& ctx);
// Releases every descriptor and mapping of `ctx`, once.
void SpeClose(SpeContext& ctx);

// Decodes the packets of [from, to) into at most `remaining` records and returns one past the last
// completed record. A record still open when the bytes run out is not counted; `consumed`, when
// given, receives the number of bytes up to the end of the last completed record.
SpeRecord* SpeGetRecord(const uint8_t* from, const uint8_t* to, SpeRecord* records, int remaining,
                        size_t* consumed = nullptr);

// The clock conversion of `header`, read under its sequence lock; false when the lock does not
// settle within its retries or the header offers no time_zero.
bool ReadSpeClock(const perf_event_mmap_page* header, SpeClock& clock);
// A raw SPE timestamp in perf time.
uint64_t ConvertSpeTime(uint64_t raw, const SpeClock& clock);
// The switch entry that names the task running at `timestamp`, advancing `*position` through the
// list as the timestamps of one read grow.
const ContextSwitchData& SwitchEntryAt(const ContextSwitchData* switchList, int* position, uint64_t timestamp);

// Decodes one chunk: its records, converted to perf time and given their threads. Returns the number
// of records written; `clockOk` is cleared when the clock conversion could not be read (the records
// then keep their raw times and unfilled threads).
int CoreAuxData(const SpeCoreContext& core, const AuxContext& aux, SpeRecord* records, int remaining, bool& clockOk);

class Spe
{
public:
    static constexpr uint16_t NONE = 0;
    static constexpr uint16_t OPENED = 1;
    static constexpr uint16_t ENABLED = 2;
    static constexpr uint16_t DISABLED = 4;
    static constexpr uint16_t READ = 8;

    Spe(int cpu, int symMode, SORVANT_PMU::ProcMap* procMap);
    // A unit still open is closed.
    ~Spe();
    Spe(const Spe&) = delete;
    Spe& operator=(const Spe&) = delete;

    // 0 at once when already open; 1 when memory runs out; else SpeOpen's code.
    int Open(const PmuEvt* evt);
    // With `clear`, the grouped records of the last read are dropped first (a thread's group keeps
    // its room; the group of a thread that had no records in that read goes).
    int Enable(bool clear);
    int Disable();
    // 1 whether or not anything was open.
    int Close();
    bool HaveRead() const { return (status & READ) != 0; }
    // Decodes what the unit wrote since the last read and groups it by thread: 0, 9999 when not
    // open, 1016 when the clock conversion was unavailable for this read.
    int Read();
    // The records of thread `tid` in the last read, empty for a thread without any.
    const std::vector<SpeRecord*>& GetPidRecords(int tid) const;
    // Empties the grouped records (see Enable).
    void ClearPidRecords();
    // Records thread `tid` when watched process `pid` created it.
    void UpdateProcMap(int pid, int tid);
    // Builds the switch list from the companion ring (and follows forks) and hands the ring back.
    void CoreDummyData(SpeCoreContext& core, ContextSwitchData* switchList, int bytes, int pageSize);
    // Number of records written to `records`; `clockOk` as for CoreAuxData.
    int SpeReadData(SpeContext& ctx, SpeRecord* records, int max, bool& clockOk);

    int cpu;
    int symMode;
    std::unique_ptr<SpeContext> ctx;
    uint16_t status = NONE;
    int dummyFd = -1;
    int speFd = -1;
    std::unique_ptr<SpeRecord[]> records;
    std::unique_ptr<ContextSwitchData[]> switchData;
    // A companion record that the ring's end cut in two, joined; kept for its room.
    std::vector<uint8_t> wrapped;
    // The last read's records by thread; a group may be empty (see Enable).
    std::map<int, std::vector<SpeRecord*>> pidRecords;
    // Whether pidRecords holds what a read grouped: only then does a clear tell which threads had
    // none in that read (the list enables its unit again after a read, and so may the caller).
    bool grouped = false;
    SORVANT_PMU::ProcMap* procMap;
};
