// Uncore PMU events, named by device and event file ("device/event/") or by device and event code
// ("device/config=number/"). Every uncore form ends in '/', which is dropped unchecked.
#pragma once

#include <cstdint>
#include <string>

#include "pmu/pmu_evt.h"

namespace SORVANT_PMU
{

// The marker of the event-code form.
const std::string CONFIG_EQUAL = "config=";

// An uncore event of the device's event file; null when the file or the device cannot be read.
PmuEvt* GetUncoreEvent(const char* name, int collectType);
// An uncore event given by its code; null when the code or the device cannot be read.
PmuEvt* GetUncoreRawEvent(const char* name, int collectType);
// Whether the name is an event code for a device that offers uncore events.
bool CheckUncoreRawEvent(const char* name);

// The text before the first '/'.
std::string UncoreDevicePart(const std::string& name);
// The text after the first '/' without the name's last character ("" when nothing follows the '/').
std::string UncoreMiddlePart(const std::string& name);
// The event code of an event-code name: decimal, or hexadecimal with "0x"; -1 when it does not
// convert. A code beyond the int range throws std::out_of_range.
int ParseConfig(const std::string& name);
// The code in an uncore event file's first word, read as hexadecimal after its '='; -1 without '='
// or without any text after it.
int64_t ParseUncoreEventCode(const std::string& word);
// The code read from the device's event file, -1 on failure.
int64_t GetUncoreEventConfig(const std::string& name);
// Fills type, cpumask and name from the device's sysfs files; 0, or 9999 when one cannot be read.
int FillUncoreFields(const std::string& name, PmuEvt* evt);

} // namespace SORVANT_PMU
