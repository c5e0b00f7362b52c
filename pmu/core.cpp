/*
 * Turns core event names into PmuEvt objects. One definition list, tagged with the chips that
 * offer each event, is split during static initialisation into one name table per chip.
 * GetCoreEvent looks first in the detected chip's table and otherwise reads the armv8_pmuv3_0
 * device's sysfs event and type files. Both routes end in NewCoreEvt, which allocates the event
 * and returns it by raw pointer.
 */
#include "pmu/core.h"

#include <linux/perf_event.h>

#include "pmu/common.h"
#include "pmu/cpu_map.h"

namespace SORVANT_PMU
{
namespace
{

// Each event file under events/ is read for its first word, which ParseSysfsEventCode decodes. The
// type file's number becomes the event's type.
const std::string CORE_PMU_EVENTS = "/sys/devices/armv8_pmuv3_0/events/";
const std::string CORE_PMU_TYPE = "/sys/devices/armv8_pmuv3_0/type";

// Which chip tables hold an event.
enum ChipBit : unsigned {
    // One bit per chip table. BuildChipTable puts a definition into every table whose bit it
    // carries, so L1_ICACHE_LOAD_MISSES, tagged A | C | F, lands in three of the four tables.
    A = 1u << 0,
    B = 1u << 1,
    C = 1u << 2,
    F = 1u << 3,
    ABCF = A | B | C | F,
};

struct CoreEventDefinition {
    const char* name;
    uint64_t type;
    uint64_t config;
    unsigned chips;
};

constexpr uint64_t SW = PERF_TYPE_SOFTWARE;
constexpr uint64_t HW = PERF_TYPE_HARDWARE;
constexpr uint64_t CACHE = PERF_TYPE_HW_CACHE;
constexpr uint64_t RAW = PERF_TYPE_RAW;

// Cache numbers are cache id + 256 x operation + 65536 x result; raw numbers are Arm PMUv3 events.
const CoreEventDefinition CORE_EVENT_DEFINITIONS[] = {
    {COMMON::ALIGNMENT_FAULTS, SW, 0x7, ABCF},
    {COMMON::BPF_OUTPUT, SW, 0xa, ABCF},
    {COMMON::CONTEXT_SWITCHES, SW, 0x3, ABCF},
    {COMMON::CS, SW, 0x3, ABCF},
    {COMMON::CPU_CLOCK, SW, 0x0, ABCF},
    {COMMON::CPU_MIGRATIONS, SW, 0x4, ABCF},
    {COMMON::MIGRATIONS, SW, 0x4, ABCF},
    {COMMON::DUMMY, SW, 0x9, ABCF},
    {COMMON::EMULATION_FAULTS, SW, 0x8, ABCF},
    {COMMON::MAJOR_FAULTS, SW, 0x6, ABCF},
    {COMMON::MINOR_FAULTS, SW, 0x5, ABCF},
    {COMMON::PAGE_FAULTS, SW, 0x2, ABCF},
    {COMMON::FAULTS, SW, 0x2, ABCF},
    {COMMON::TASK_CLOCK, SW, 0x1, ABCF},
    {COMMON::BRANCH_MISSES, HW, 0x5, ABCF},
    {COMMON::CACHE_MISSES, HW, 0x3, ABCF},
    {COMMON::CACHE_REFERENCES, HW, 0x2, ABCF},
    {COMMON::CPU_CYCLES, HW, 0x0, ABCF},
    {COMMON::CYCLES, HW, 0x0, ABCF},
    {COMMON::INSTRUCTIONS, HW, 0x1, ABCF},
    {COMMON::STALLED_CYCLES_BACKEND, HW, 0x8, ABCF},
    {COMMON::STALLED_CYCLES_FRONTEND, HW, 0x7, ABCF},
    {COMMON::IDLE_CYCLES_BACKEND, HW, 0x8, ABCF},
    {COMMON::IDLE_CYCLES_FRONTEND, HW, 0x7, ABCF},
    {COMMON::BUS_CYCLES, HW, 0x6, A},
    {COMMON::L1_DCACHE_LOAD_MISSES, CACHE, 0x10000, ABCF},
    {COMMON::L1_DCACHE_LOADS, CACHE, 0x0, A | F},
    {COMMON::L1_ICACHE_LOAD_MISSES, CACHE, 0x10001, A | C | F},
    {COMMON::L1_ICACHE_LOADS, CACHE, 0x1, ABCF},
    {COMMON::LLC_LOAD_MISSES, CACHE, 0x10002, ABCF},
    {COMMON::LLC_LOADS, CACHE, 0x2, ABCF},
    {COMMON::BRANCH_LOAD_MISSES, CACHE, 0x10005, ABCF},
    {COMMON::BRANCH_LOADS, CACHE, 0x5, ABCF},
    {COMMON::DTLB_LOAD_MISSES, CACHE, 0x10003, ABCF},
    {COMMON::DTLB_LOADS, CACHE, 0x3, ABCF},
    {COMMON::ITLB_LOAD_MISSES, CACHE, 0x10004, ABCF},
    {COMMON::ITLB_LOADS, CACHE, 0x4, ABCF},
    {COMMON::L1_DCACHE_STORE_MISSES, CACHE, 0x10100, A},
    {COMMON::L1_DCACHE_STORES, CACHE, 0x100, A},
    {ZEP_A::CORE::L1D_CACHE_RD, RAW, 0x40, A},
    {ZEP_A::CORE::L1D_CACHE_WR, RAW, 0x41, A},
    {ZEP_A::CORE::L1D_CACHE_REFILL_RD, RAW, 0x42, A},
    {ZEP_A::CORE::L1D_CACHE_REFILL_WR, RAW, 0x43, A},
    {ZEP_A::CORE::L1D_CACHE_WB_VICTIM, RAW, 0x46, A},
    {ZEP_A::CORE::L1D_CACHE_WB_CLEAN, RAW, 0x47, A},
    {ZEP_A::CORE::L1D_CACHE_INVAL, RAW, 0x48, A},
    {ZEP_A::CORE::L1D_TLB_REFILL_RD, RAW, 0x4c, A},
    {ZEP_A::CORE::L1D_TLB_REFILL_WR, RAW, 0x4d, A},
    {ZEP_A::CORE::L1D_TLB_RD, RAW, 0x4e, A},
    {ZEP_A::CORE::L1D_TLB_WR, RAW, 0x4f, A},
    {ZEP_A::CORE::L2D_CACHE_RD, RAW, 0x50, A},
    {ZEP_A::CORE::L2D_CACHE_WR, RAW, 0x51, A},
    {ZEP_A::CORE::L2D_CACHE_REFILL_RD, RAW, 0x52, A},
    {ZEP_A::CORE::L2D_CACHE_REFILL_WR, RAW, 0x53, A},
    {ZEP_A::CORE::L2D_CACHE_WB_VICTIM, RAW, 0x56, A},
    {ZEP_A::CORE::L2D_CACHE_WB_CLEAN, RAW, 0x57, A},
    {ZEP_A::CORE::L2D_CACHE_INVAL, RAW, 0x58, A},
    {ZEP_A::CORE::L1I_CACHE_PRF, RAW, 0x102e, A},
    {ZEP_A::CORE::L1I_CACHE_PRF_REFILL, RAW, 0x102f, A},
    {ZEP_A::CORE::IQ_IS_EMPTY, RAW, 0x1043, A},
    {ZEP_A::CORE::IF_IS_STALL, RAW, 0x1044, A},
    {ZEP_A::CORE::FETCH_BUBBLE, RAW, 0x2014, A},
    {ZEP_A::CORE::PRF_REQ, RAW, 0x6013, A},
    {ZEP_A::CORE::HIT_ON_PRF, RAW, 0x6014, A},
    {ZEP_A::CORE::EXE_STALL_CYCLE, RAW, 0x7001, A},
    {ZEP_A::CORE::MEM_STALL_ANYLOAD, RAW, 0x7004, A},
    {ZEP_A::CORE::MEM_STALL_L1MISS, RAW, 0x7006, A},
    {ZEP_A::CORE::MEM_STALL_L2MISS, RAW, 0x7007, A},
};

// Filters the definition list by one chip bit. With B, every ABCF row is kept, while BUS_CYCLES,
// L1_DCACHE_LOADS, L1_ICACHE_LOAD_MISSES, the store rows and all raw rows are dropped. Alias names
// such as cs and context-switches are separate keys that share one config.
CoreEventTable BuildChipTable(unsigned chip)
{
    CoreEventTable table;
    for (const CoreEventDefinition& definition : CORE_EVENT_DEFINITIONS) {
        if ((definition.chips & chip) != 0) {
            table.emplace(definition.name, CoreConfig{definition.type, definition.config, definition.name});
        }
    }
    return table;
}

// Both lookup routes end here, so every core event gets pmuType EVT_KIND_CORE and cpumask -1.
PmuEvt* NewCoreEvt(uint64_t type, uint64_t config, const std::string& name, int collectType)
{
    auto* evt = new PmuEvt();
    evt->type = type;
    evt->config = config;
    evt->name = name;
    evt->pmuType = EVT_KIND_CORE;
    evt->collectType = collectType;
    evt->cpumask = -1;
    return evt;
}

} // namespace

// These are defined above CORE_EVENT_MAP in the same file, so static initialisation builds them
// first and the pointers taken below refer to finished tables.
const CoreEventTable ZEP_A_CORE_PMU_MAP = BuildChipTable(A);
const CoreEventTable ZEP_B_CORE_PMU_MAP = BuildChipTable(B);
const CoreEventTable ZEP_C_CORE_PMU_MAP = BuildChipTable(C);
const CoreEventTable ZEP_F_CORE_PMU_MAP = BuildChipTable(F);

const std::unordered_map<int, const CoreEventTable*> CORE_EVENT_MAP = {
    {ZEP_A_TYPE, &ZEP_A_CORE_PMU_MAP},
    {ZEP_B_TYPE, &ZEP_B_CORE_PMU_MAP},
    {ZEP_C_TYPE, &ZEP_C_CORE_PMU_MAP},
    {ZEP_F_TYPE, &ZEP_F_CORE_PMU_MAP},
};

int64_t ParseSysfsEventCode(const std::string& word)
{
    // The text after the first '=' is converted as hexadecimal. stoi with base 16 accepts the 0x
    // prefix, so "event=0x11" gives 17. A value beyond the int range throws std::out_of_range even
    // though the result is 64-bit.
    size_t equal = word.find('=');
    if (equal == std::string::npos) {
        return -1;
    }
    return std::stoi(word.substr(equal + 1), nullptr, 16);
}

PmuEvt* GetCoreEvent(const char* name, int collectType)
{
    // A chip type missing from CORE_EVENT_MAP returns null at once, and the sysfs files are read
    // only for a known chip.
    auto table = CORE_EVENT_MAP.find(GetCpuType());
    if (table == CORE_EVENT_MAP.end()) {
        return nullptr;
    }
    // A table row takes precedence over a sysfs file of the same name.
    auto row = table->second->find(name);
    if (row != table->second->end()) {
        return NewCoreEvt(row->second.type, row->second.config, row->second.name, collectType);
    }
    std::string word;
    // A missing or unreadable event file, or a word without '=', leaves config at -1.
    int64_t config = ReadFirstWord(CORE_PMU_EVENTS + name, word) ? ParseSysfsEventCode(word) : -1;
    int type = -1;
    // word is reused here. The type file is read even when the event lookup has already failed,
    // and stoi throws on text that is not a number.
    if (ReadFirstWord(CORE_PMU_TYPE, word)) {
        type = std::stoi(word);
    }
    if (config == -1 || type == -1) {
        return nullptr;
    }
    return NewCoreEvt(static_cast<uint64_t>(type), static_cast<uint64_t>(config), name, collectType);
}

} // namespace SORVANT_PMU
