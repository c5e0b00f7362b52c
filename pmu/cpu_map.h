// Chip detection and the topology record of one CPU (GetCpuType and GetCpuTopology are declared in
// pmu/pmu.h).
#pragma once

#include <string>

#include "pmu/pmu.h"

namespace SORVANT_PMU
{

// Reads the main ID register and keeps the chip kind for the life of the process.
bool InitCpuType();

// The chip kind of a main ID register text as the kernel prints it; UNDEFINED_TYPE when unknown.
CHIP_TYPE ChipTypeOfMidr(const std::string& midr);

// Fills `topology->socket` from the CPU's physical package id.
bool ReadCpuPackageId(int cpu, CpuTopology* topology);

} // namespace SORVANT_PMU
