// The core PMU events the library knows by name, the chip tables that say which of them each
// processor offers, and the builder that turns a core event name into a PmuEvt.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "pmu/pmu_evt.h"

namespace SORVANT_PMU
{

struct CoreConfig {
    uint64_t type;   // 0 hardware, 1 software, 3 hardware cache, 4 raw
    uint64_t config; // event number
    std::string name;
};

using CoreEventTable = std::unordered_map<std::string, CoreConfig>;

namespace COMMON
{
constexpr const char* ALIGNMENT_FAULTS = "alignment-faults";
constexpr const char* BPF_OUTPUT = "bpf-output";
constexpr const char* CONTEXT_SWITCHES = "context-switches";
constexpr const char* CS = "cs";
constexpr const char* CPU_CLOCK = "cpu_clock";
constexpr const char* CPU_MIGRATIONS = "cpu-migrations";
constexpr const char* MIGRATIONS = "migrations";
constexpr const char* DUMMY = "dummy";
constexpr const char* EMULATION_FAULTS = "emulation-faults";
constexpr const char* MAJOR_FAULTS = "major-faults";
constexpr const char* MINOR_FAULTS = "minor-faults";
constexpr const char* PAGE_FAULTS = "page-faults";
constexpr const char* FAULTS = "faults";
constexpr const char* TASK_CLOCK = "task-clock";
constexpr const char* BRANCH_MISSES = "branch-misses";
constexpr const char* CACHE_MISSES = "cache-misses";
constexpr const char* CACHE_REFERENCES = "cache-references";
constexpr const char* CPU_CYCLES = "cpu-cycles";
constexpr const char* CYCLES = "cycles";
constexpr const char* INSTRUCTIONS = "instructions";
constexpr const char* STALLED_CYCLES_BACKEND = "stalled-cycles-backend";
constexpr const char* STALLED_CYCLES_FRONTEND = "stalled-cycles-frontend";
constexpr const char* IDLE_CYCLES_BACKEND = "idle-cycles-backend";
constexpr const char* IDLE_CYCLES_FRONTEND = "idle-cycles-frontend";
constexpr const char* BUS_CYCLES = "bus-cycles";
constexpr const char* L1_DCACHE_LOAD_MISSES = "L1-dcache-load-misses";
constexpr const char* L1_DCACHE_LOADS = "L1-dcache-loads";
constexpr const char* L1_ICACHE_LOAD_MISSES = "L1-icache-load-misses";
constexpr const char* L1_ICACHE_LOADS = "L1-icache-loads";
constexpr const char* LLC_LOAD_MISSES = "LLC-load-misses";
constexpr const char* LLC_LOADS = "LLC-loads";
constexpr const char* BRANCH_LOAD_MISSES = "branch-load-misses";
constexpr const char* BRANCH_LOADS = "branch-loads";
constexpr const char* DTLB_LOAD_MISSES = "dTLB-load-misses";
constexpr const char* DTLB_LOADS = "dTLB-loads";
constexpr const char* ITLB_LOAD_MISSES = "iTLB-load-misses";
constexpr const char* ITLB_LOADS = "iTLB-loads";
constexpr const char* L1_DCACHE_STORE_MISSES = "L1-dcache-store-misses";
constexpr const char* L1_DCACHE_STORES = "L1-dcache-stores";
} // namespace COMMON

namespace ZEP_A::CORE
{
constexpr const char* L1D_CACHE_RD = "l1d_cache_rd";
constexpr const char* L1D_CACHE_WR = "l1d_cache_wr";
constexpr const char* L1D_CACHE_REFILL_RD = "l1d_cache_refill_rd";
constexpr const char* L1D_CACHE_REFILL_WR = "l1d_cache_refill_wr";
constexpr const char* L1D_CACHE_WB_VICTIM = "l1d_cache_wb_victim";
constexpr const char* L1D_CACHE_WB_CLEAN = "l1d_cache_wb_clean";
constexpr const char* L1D_CACHE_INVAL = "l1d_cache_inval";
constexpr const char* L1D_TLB_REFILL_RD = "l1d_tlb_refill_rd";
constexpr const char* L1D_TLB_REFILL_WR = "l1d_tlb_refill_wr";
constexpr const char* L1D_TLB_RD = "l1d_tlb_rd";
constexpr const char* L1D_TLB_WR = "l1d_tlb_wr";
constexpr const char* L2D_CACHE_RD = "l2d_cache_rd";
constexpr const char* L2D_CACHE_WR = "l2d_cache_wr";
constexpr const char* L2D_CACHE_REFILL_RD = "l2d_cache_refill_rd";
constexpr const char* L2D_CACHE_REFILL_WR = "l2d_cache_refill_wr";
constexpr const char* L2D_CACHE_WB_VICTIM = "l2d_cache_wb_victim";
constexpr const char* L2D_CACHE_WB_CLEAN = "l2d_cache_wb_clean";
constexpr const char* L2D_CACHE_INVAL = "l2d_cache_inval";
constexpr const char* L1I_CACHE_PRF = "l1i_cache_prf";
constexpr const char* L1I_CACHE_PRF_REFILL = "l1i_cache_prf_refill";
constexpr const char* IQ_IS_EMPTY = "iq_is_empty";
constexpr const char* IF_IS_STALL = "if_is_stall";
constexpr const char* FETCH_BUBBLE = "fetch_bubble";
constexpr const char* PRF_REQ = "prf_req";
constexpr const char* HIT_ON_PRF = "hit_on_prf";
constexpr const char* EXE_STALL_CYCLE = "exe_stall_cycle";
constexpr const char* MEM_STALL_ANYLOAD = "mem_stall_anyload";
constexpr const char* MEM_STALL_L1MISS = "mem_stall_l1miss";
constexpr const char* MEM_STALL_L2MISS = "mem_stall_l2miss";
} // namespace ZEP_A::CORE

// One table per chip kind.
extern const CoreEventTable ZEP_A_CORE_PMU_MAP;
extern const CoreEventTable ZEP_B_CORE_PMU_MAP;
extern const CoreEventTable ZEP_C_CORE_PMU_MAP;
extern const CoreEventTable ZEP_F_CORE_PMU_MAP;

// Chip kind (1 to 4) to its table; an undetected chip (0) has none.
extern const std::unordered_map<int, const CoreEventTable*> CORE_EVENT_MAP;

// A core event of the detected chip's table, or else of the core PMU's sysfs event files; null
// when the chip is undetected or the name is neither. A sysfs number that does not convert throws
// std::invalid_argument or std::out_of_range.
PmuEvt* GetCoreEvent(const char* name, int collectType);

// The number in a kernel PMU event file's first word ("event=0x11" gives 0x11); -1 without "=".
// Throws std::invalid_argument or std::out_of_range when the text after "=" is no 32-bit number.
int64_t ParseSysfsEventCode(const std::string& word);

} // namespace SORVANT_PMU
