// Resolution of an event name, in any form the interface accepts, into a PmuEvt.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "pmu/pmu_evt.h"

namespace SORVANT_PMU
{

using EvtBuilder = std::function<PmuEvt*(const char* name, int collectType)>;

// One builder per name form.
extern const std::unordered_map<int, EvtBuilder> EvtMap;

// Classifies the name (raw, then core, trace point, uncore event, uncore event code) and builds its
// record; null when the name fits no form or its builder fails. A null or empty name is rejected
// with error 1007.
PmuEvt* PfmGetPmuEvent(const char* name, int collectType);

// The SPE event with the three filter words as its config words; null without a usable SPE type.
PmuEvt* PfmGetSpeEvent(uint64_t dataFilter, uint64_t eventFilter, uint64_t minLatency, int collectType);

// "r" followed by a hexadecimal event number; null when anything but the number follows the "r".
PmuEvt* GetRawEvent(const char* name, int collectType);

} // namespace SORVANT_PMU
