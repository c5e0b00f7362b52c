// Kernel trace points, named "system:event".
#pragma once

#include <string>

#include "pmu/pmu_evt.h"

namespace SORVANT_PMU
{

// The trace point's id from tracefs, -1 when it cannot be read. An id file that does not start
// with a number throws std::invalid_argument.
int GetTraceEventConfig(const std::string& name);

// A trace-point event (perf type 2), null when the trace point is unknown.
PmuEvt* GetKernelTraceEvent(const char* name, int collectType);

// The trace point's directory below the events directory `dir`: "system/event" for "system:event",
// "name/name" for a name without ':'.
std::string TraceEventSubdir(const std::string& dir, const std::string& name);

} // namespace SORVANT_PMU
