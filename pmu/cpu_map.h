/* Chip detection and the topology record of one CPU. */
#ifndef QX_PMU_CPU_MAP_H
#define QX_PMU_CPU_MAP_H

#include "pmu/pmu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The chip kind; 1 to 4 select the core-event table of the detected processor. */
enum CHIP_TYPE {
    UNDEFINED_TYPE = 0,
    ZEP_A_TYPE = 1,
    ZEP_B_TYPE = 2,
    ZEP_C_TYPE = 3,
    ZEP_F_TYPE = 4,
};

/* The detected chip kind, detecting it on first use; UNDEFINED_TYPE when the chip is not supported
 * (error 1001 "invalid chip type" is recorded then, and the next call tries again). */
enum CHIP_TYPE GetCpuType(void);

/* A new topology record of `cpu` (all fields -1 for cpu -1), freed by the caller with free(); null
 * when the CPU's package id cannot be read. */
struct CpuTopology* GetCpuTopology(int cpu);

#ifdef __cplusplus
}

#include <string>

namespace SORVANT_PMU
{

// Reads the main ID register and keeps the chip kind for the life of the process.
bool InitCpuType();

// The chip kind of a main ID register text as the kernel prints it; UNDEFINED_TYPE when unknown.
CHIP_TYPE ChipTypeOfMidr(const std::string& midr);

// Fills `topology->socket` from the CPU's physical package id.
bool ReadCpuPackageId(int cpu, CpuTopology* topology);

} // namespace SORVANT_PMU
#endif

#endif
