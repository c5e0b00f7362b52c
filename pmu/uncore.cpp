/*
 * Builds uncore PMU events from sysfs. A name is split at its first '/' into a device and a middle
 * part. The event code comes from the device's event file or from a "config=" value in the name,
 * and the device's type and cpumask files fill the rest of the event, which the caller owns.
 */
#include "pmu/uncore.h"

#include <cstdlib>
#include <stdexcept>

#include "pmu/common.h"
#include "pmu/pmu_event_list.h"

namespace SORVANT_PMU
{
namespace
{

const std::string SYS_DEVICES = "/sys/devices/";

// The first word of a device's sysfs file as a decimal int (its leading number), -1 when the file
// cannot be read. A word that does not start with a number throws std::invalid_argument.
int ReadDeviceNumber(const std::string& device, const char* file)
{
    std::string word;
    if (!ReadFirstWord(SYS_DEVICES + device + "/" + file, word)) {
        return -1;
    }
    return std::stoi(word);
}

PmuEvt* NewUncoreEvt(const char* name, uint64_t config, PmuEvtKind kind, int collectType)
{
    auto* evt = new PmuEvt();
    evt->config = config;
    evt->name = name;
    evt->pmuType = kind;
    evt->collectType = collectType;
    // On failure the half-filled event is freed here, so the caller only ever receives a complete
    // one.
    if (FillUncoreFields(name, evt) != 0) {
        PmuEvtFree(evt);
        return nullptr;
    }
    return evt;
}

} // namespace

std::string UncoreDevicePart(const std::string& name)
{
    return name.substr(0, name.find('/'));
}

std::string UncoreMiddlePart(const std::string& name)
{
    size_t slash = name.find('/');
    if (slash == std::string::npos || slash + 1 >= name.size()) {
        return "";
    }
    // Drops the '/' and the name's last character: "dev/evt/" has its slash at 3 and size 8,
    // giving substr(4, 3) = "evt".
    return name.substr(slash + 1, name.size() - slash - 2);
}

int ParseConfig(const std::string& name)
{
    std::string middle = UncoreMiddlePart(name);
    size_t equal = middle.find('=');
    std::string value = equal == std::string::npos ? middle : middle.substr(equal + 1);
    try {
        // stoi with base 16 accepts the "0x" prefix: "dev/config=0x1a/" gives 26, and
        // "dev/config=12/" gives 12.
        return value.find("0x") != std::string::npos ? std::stoi(value, nullptr, 16) : std::stoi(value);
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

int64_t ParseUncoreEventCode(const std::string& word)
{
    size_t equal = word.find('=');
    if (equal == std::string::npos || equal + 1 == word.size()) {
        return -1;
    }
    // Whatever follows '=' is read as hexadecimal even without "0x": "event=12" gives 18, and text
    // with no hex digits gives 0.
    return static_cast<int64_t>(std::strtoull(word.c_str() + equal + 1, nullptr, 16));
}

int64_t GetUncoreEventConfig(const std::string& name)
{
    std::string word;
    std::string path = SYS_DEVICES + UncoreDevicePart(name) + "/events/" + UncoreMiddlePart(name);
    if (!ReadFirstWord(path, word)) {
        return -1;
    }
    return ParseUncoreEventCode(word);
}

int FillUncoreFields(const std::string& name, PmuEvt* evt)
{
    std::string device = UncoreDevicePart(name);
    int type = ReadDeviceNumber(device, "type");
    if (type == -1) {
        return 9999;
    }
    evt->type = static_cast<uint64_t>(static_cast<int64_t>(type));
    int cpu = ReadDeviceNumber(device, "cpumask");
    if (cpu == -1) {
        return 9999;
    }
    // Only the file's leading number is kept, so a list such as "0,48" yields CPU 0.
    evt->cpumask = cpu;
    evt->name = name;
    return 0;
}

bool CheckUncoreRawEvent(const char* name)
{
    std::string text = name;
    if (text.find('/') == std::string::npos) {
        return false;
    }
    unsigned count = 0;
    const char** uncore = PmuEventList(EVENT_CLASS_UNCORE, &count);
    // The checks short-circuit, so ParseConfig runs only on a name whose middle part holds
    // "config=".
    if (uncore == nullptr || UncoreMiddlePart(text).find(CONFIG_EQUAL) == std::string::npos ||
        ParseConfig(text) == -1) {
        return false;
    }
    std::string device = UncoreDevicePart(text);
    if (device.empty()) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        // A substring match: the device counts as present when any listed uncore event name
        // contains it.
        if (std::string(uncore[i]).find(device) != std::string::npos) {
            return true;
        }
    }
    return false;
}

PmuEvt* GetUncoreEvent(const char* name, int collectType)
{
    int64_t code = GetUncoreEventConfig(name);
    if (code == -1) {
        return nullptr;
    }
    return NewUncoreEvt(name, static_cast<uint64_t>(code), EVT_KIND_UNCORE, collectType);
}

PmuEvt* GetUncoreRawEvent(const char* name, int collectType)
{
    int code = ParseConfig(name);
    if (code == -1) {
        return nullptr;
    }
    // A negative code is sign-extended through int64_t before it becomes the unsigned config.
    return NewUncoreEvt(name, static_cast<uint64_t>(static_cast<int64_t>(code)), EVT_KIND_UNCORE_RAW, collectType);
}

} // namespace SORVANT_PMU
