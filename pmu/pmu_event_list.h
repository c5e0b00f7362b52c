/* The event names this machine offers, by class. */
#ifndef QX_PMU_PMU_EVENT_LIST_H
#define QX_PMU_PMU_EVENT_LIST_H

#include "pmu/pmu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The names of class `type`, their number in `*eventCount`; null on failure (1029 for an unknown
 * class, 1030 when the query fails) or when the class's source directory is missing (then
 * `*eventCount` is left as it was). The arrays of the single classes belong to the library and stay
 * valid until PmuEventListFree; the EVENT_CLASS_ALL array is new on every call and freed by the
 * caller with free(), its names still belonging to the library. */
const char** PmuEventList(enum PmuEventClass type, unsigned* eventCount);

#ifdef __cplusplus
}

#include <cstdint>

namespace SORVANT_PMU
{

// Frees every cached name; the next query of a class collects it again.
void PmuEventListFree();

// Whether the kernel accepts a counting event of this perf type and config on CPU 0.
bool ProbeCoreEvent(uint64_t type, uint64_t config);

} // namespace SORVANT_PMU
#endif

#endif
