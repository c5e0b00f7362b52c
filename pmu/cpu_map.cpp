#include "pmu/cpu_map.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numa.h>

#include "pmu/common.h"
#include "pmu/pcerr.h"

namespace SORVANT_PMU
{
namespace
{

const char* const MIDR_EL1 = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";
const char* const CPU_TOPOLOGY_PACKAGE_ID = "/sys/bus/cpu/devices/cpu%d/topology/physical_package_id";

// Set once detection succeeds; readers take it without the detection lock.
std::atomic<int> g_chipType{UNDEFINED_TYPE};

// libnuma caches each node's CPU mask on first use and hands the cache to later callers without any
// lock: a thread opening a task beside another could read a mask the other has published but not yet
// filled, and place a CPU on no node or the wrong one.
std::mutex g_numaLookupMtx;

} // namespace

CHIP_TYPE ChipTypeOfMidr(const std::string& midr)
{
    // Whole-text match: another variant or revision of the same part is a different chip.
    static const std::map<std::string, CHIP_TYPE> chipMap = {
        {"0x00000000481fd010", ZEP_A_TYPE},
        {"0x00000000480fd020", ZEP_B_TYPE},
        {"0x00000000480fd030", ZEP_C_TYPE},
        {"0x00000000480fd220", ZEP_F_TYPE},
    };
    auto found = chipMap.find(midr);
    return found == chipMap.end() ? UNDEFINED_TYPE : found->second;
}

bool InitCpuType()
{
    static std::mutex mtx;
    std::lock_guard<std::mutex> lock(mtx);
    std::string midr;
    std::ifstream file(MIDR_EL1);
    if (file.is_open()) {
        file >> midr;
    }
    CHIP_TYPE chip = ChipTypeOfMidr(midr);
    if (chip == UNDEFINED_TYPE) {
        pcerr::New(1001, "invalid chip type");
        return false;
    }
    g_chipType = chip;
    return true;
}

bool ReadCpuPackageId(int cpu, CpuTopology* topology)
{
    char path[256];
    int length = std::snprintf(path, sizeof(path), CPU_TOPOLOGY_PACKAGE_ID, cpu);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        return false;
    }
    std::ifstream file(path);
    if (!file.is_open()) {
        return false;
    }
    std::string word;
    file >> word;
    int packageId = 0;
    if (!ParseLeadingInt(word, packageId)) {
        return false;
    }
    topology->socket = packageId;
    return true;
}

} // namespace SORVANT_PMU

extern "C" {

CHIP_TYPE GetCpuType(void)
{
    if (SORVANT_PMU::g_chipType == UNDEFINED_TYPE) {
        SORVANT_PMU::InitCpuType();
    }
    return static_cast<CHIP_TYPE>(SORVANT_PMU::g_chipType.load());
}

CpuTopology* GetCpuTopology(int cpu)
{
    auto* topology = static_cast<CpuTopology*>(std::calloc(1, sizeof(CpuTopology)));
    if (topology == nullptr) {
        return nullptr;
    }
    if (cpu == -1) {
        topology->core = -1;
        topology->node = -1;
        topology->socket = -1;
        return topology;
    }
    if (!SORVANT_PMU::ReadCpuPackageId(cpu, topology)) {
        std::free(topology);
        return nullptr;
    }
    topology->core = cpu;
    std::lock_guard<std::mutex> lock(SORVANT_PMU::g_numaLookupMtx);
    topology->node = numa_node_of_cpu(cpu);
    return topology;
}
}
