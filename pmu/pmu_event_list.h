// The event catalogue behind PmuEventList (declared in pmu/pmu.h): what the library keeps of it.
#pragma once

#include <cstdint>

#include "pmu/pmu.h"

namespace SORVANT_PMU
{

// Frees every cached name and records success; the next query of a class collects it again.
void PmuEventListFree();
// The same without touching the error store, for clearing caches as a side effect of another call.
void FreeEventListCache();

// Whether the kernel accepts a counting event of this perf type and config on CPU 0.
bool ProbeCoreEvent(uint64_t type, uint64_t config);

} // namespace SORVANT_PMU
