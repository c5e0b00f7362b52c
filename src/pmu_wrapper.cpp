/*
 * Wraps the PMU library for the daemon. Init opens one descriptor per requested event kind through
 * OpenEvent and the per-kind Open helpers, and records each in pmuDataInfos with the time of its
 * last read. Read pauses a descriptor, takes its records and the milliseconds since its previous
 * read, then restarts it. Close forgets every descriptor. Uncore events are built from the
 * /sys/devices directories whose names contain the device mark. One shared instance logs through
 * the common channel, and Init must come before any Read.
 */
#include "src/pmu_wrapper.h"

#include "pmu/pcerr.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace
{

const char* const DEVICES_DIR = "/sys/devices";
const char* const UNCORE_DEVICE_MARK = "hha";
const char* const UNCORE_EVENTS[] = {"rx_outer", "rx_sccl", "rx_ops_num"};
const char* const CYCLES = "cycles";
const char* const NETIF_RX = "net:netif_rx";
// Used as a frequency, not a period, because OpenCyclesSample sets freqMode.
const unsigned CYCLES_SAMPLE_FREQ = 100;
const unsigned NETIF_RX_PERIOD = 10;
// Taken by Init when the caller passes an SPE period of 0.
const unsigned DEFAULT_SPE_PERIOD = 2048;
// Timestamps and physical addresses for sampled branches, loads and stores, at a randomised
// interval (ts_enable, pa_enable, pct_enable, jitter, branch_filter, load_filter, store_filter).
const SpeDataFilter SPE_DATA_FILTER = SPE_TS_ENABLE | SPE_PA_ENABLE | SPE_PCT_ENABLE | SPE_JITTER | SPE_BRANCH_FILTER |
                                      SPE_LOAD_FILTER | SPE_STORE_FILTER;
const SpeEventFilter SPE_EVENT_FILTER = SPE_EVENT_RETIRED;
const uint64_t SPE_MIN_LATENCY = 96;
static_assert(SPE_DATA_FILTER == 0x700010007, "the SPE data filter the daemon samples with");

// Trusts d_type when the filesystem fills it in and falls back to lstat only for DT_UNKNOWN; since
// lstat does not follow links, a symlink to a directory does not count.
bool IsDirectory(const std::string& dir, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat info {
    };
    return lstat((dir + "/" + entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Clamped so that a very long gap between reads yields INT_MAX instead of a wrapped, negative
// interval.
int ElapsedMs(std::chrono::steady_clock::time_point since)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

// Gives names, not paths, in readdir's order, unsorted; a directory that cannot be opened gives an
// empty list, which OpenUncore reports as missing devices.
std::vector<std::string> ListHhaDevices(const std::string& dir)
{
    std::vector<std::string> devices;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) {
        return devices;
    }
    while (const dirent* entry = readdir(listing.get())) {
        if (strstr(entry->d_name, UNCORE_DEVICE_MARK) != nullptr && IsDirectory(dir, *entry)) {
            devices.emplace_back(entry->d_name);
        }
    }
    return devices;
}

// Gives three names per device, e.g. {"hha0"} gives "hha0/rx_outer/", "hha0/rx_sccl/" and
// "hha0/rx_ops_num/"; an empty device list gives none.
std::vector<std::string> UncoreEventNames(const std::vector<std::string>& devices)
{
    std::vector<std::string> names;
    for (const auto& device : devices) {
        for (const char* event : UNCORE_EVENTS) {
            names.push_back(device + "/" + event + "/");
        }
    }
    return names;
}

PmuWrapper::PmuWrapper() : log(LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

PmuWrapper* PmuWrapper::GetInstance()
{
    static PmuWrapper instance;
    return &instance;
}

// Each kind gets a fresh, zeroed PmuAttr; only SPE takes a period from the caller. On any required
// failure every open descriptor is closed, so a false return leaves nothing open.
bool PmuWrapper::Init(const std::vector<QxPmuEvent>& events, unsigned spePeriod)
{
    for (QxPmuEvent kind : events) {
        PmuAttr attr{};
        if (kind == PMU_EVT_SPE) {
            attr.period = spePeriod != 0 ? spePeriod : DEFAULT_SPE_PERIOD;
        }
        pmuDataInfos[kind].pd = OpenEvent(kind, attr);
    }
    const auto now = std::chrono::steady_clock::now();
    bool opened = true;
    // Walks the whole map, so kinds recorded by an earlier Init also get their clock reset and are
    // checked.
    for (auto& entry : pmuDataInfos) {
        entry.second.lastReadTime = now;
        // Without the network tracepoint the IRQ policy only gets no records; every other kind is needed.
        if (entry.second.pd == -1 && entry.first != PMU_EVT_NETIF_RX) {
            opened = false;
        }
    }
    if (!opened) {
        Close();
    }
    return opened;
}

// A kind outside the switch yields -1, which Init treats as a failed open.
int PmuWrapper::OpenEvent(const QxPmuEvent& kind, PmuAttr& attr)
{
    switch (kind) {
    case PMU_EVT_CYCLES_COUNTING:
        return OpenCyclesCount(attr);
    case PMU_EVT_CYCLES_SAMPLING:
        return OpenCyclesSample(attr);
    case PMU_EVT_SPE:
        return OpenSpe(attr);
    case PMU_EVT_UNCORE:
        return OpenUncore(attr);
    case PMU_EVT_NETIF_RX:
        return OpenNetifRx(attr);
    }
    return -1;
}

// The library's error text is appended to `failure` only when the open returns -1.
int PmuWrapper::Open(PmuTaskType type, PmuAttr& attr, const char* failure)
{
    int pd = PmuOpen(type, &attr);
    if (pd == -1) {
        log.logFunc(LOG_LEVEL_ERROR, std::string(failure) + Perror());
    }
    return pd;
}

int PmuWrapper::OpenCyclesCount(PmuAttr& attr)
{
    // The array lives on this stack frame; it is valid for Open because the call returns before
    // the frame ends.
    char* names[] = {const_cast<char*>(CYCLES)};
    attr.eventNames = names;
    attr.eventCount = 1;
    // A period of 0 makes the event a plain counter.
    attr.period = 0;
    return Open(COUNTING, attr, "OpenCyclesCount failed, reason is: ");
}

int PmuWrapper::OpenCyclesSample(PmuAttr& attr)
{
    char* names[] = {const_cast<char*>(CYCLES)};
    attr.eventNames = names;
    attr.eventCount = 1;
    attr.freq = CYCLES_SAMPLE_FREQ;
    attr.freqMode = 1;
    return Open(SAMPLING, attr, "OpenCyclesSample failed, reason is: ");
}

int PmuWrapper::OpenSpe(PmuAttr& attr)
{
    attr.eventNames = nullptr;
    attr.eventCount = 0;
    attr.speDataFilter = SPE_DATA_FILTER;
    attr.speEventFilter = SPE_EVENT_FILTER;
    attr.speMinLatency = SPE_MIN_LATENCY;
    return Open(SPE_SAMPLING, attr, "OpenSpe failed, reason is: ");
}

int PmuWrapper::OpenUncore(PmuAttr& attr)
{
    std::vector<std::string> names = UncoreEventNames(ListHhaDevices(DEVICES_DIR));
    if (names.empty()) {
        log.logFunc(LOG_LEVEL_ERROR, "uncore hha devices don't exist.");
        return -1;
    }
    // The library copies the names during the open; the array only has to live until it returns.
    std::vector<char*> pointers;
    for (auto& name : names) {
        pointers.push_back(name.data());
    }
    attr.eventNames = pointers.data();
    attr.eventCount = static_cast<unsigned>(pointers.size());
    attr.period = 0;
    int pd = Open(COUNTING, attr, "OpenUncore failed, reason is: ");
    // Cleared because `pointers` ends with this call, so attr must not keep the address.
    attr.eventNames = nullptr;
    return pd;
}

int PmuWrapper::OpenNetifRx(PmuAttr& attr)
{
    char* names[] = {const_cast<char*>(NETIF_RX)};
    attr.eventNames = names;
    attr.eventCount = 1;
    attr.period = NETIF_RX_PERIOD;
    return Open(COUNTING, attr, "OpenNetifRx failed, reason is: ");
}

void PmuWrapper::LogReadFailure(const QxPmuEvent& kind, const char* what)
{
    log.logFunc(LOG_LEVEL_ERROR,
                std::string(what) + " event " + GetPmuEventLabel(kind) + " failed, reason is: " + Perror());
}

// A kind without a descriptor returns 0 and leaves `data` and `intervalMs` untouched. Failures to
// disable, read or enable are only logged, and a negative count is passed back as is. The clock is
// reset after the re-enable, so the next interval counts from this read.
int PmuWrapper::Read(const QxPmuEvent& kind, PmuData** data, int& intervalMs)
{
    PmuDataInfo& info = pmuDataInfos[kind];
    if (info.pd == -1) {
        return 0;
    }
    if (PmuDisable(info.pd) != 0) {
        LogReadFailure(kind, "Read");
    }
    intervalMs = ElapsedMs(info.lastReadTime);
    int count = PmuRead(info.pd, data);
    if (count < 0) {
        LogReadFailure(kind, "Read");
    }
    if (PmuEnable(info.pd) != 0) {
        LogReadFailure(kind, "Read");
    }
    info.lastReadTime = std::chrono::steady_clock::now();
    return count;
}

// A kind without a descriptor is skipped; a failing disable is logged under "Disable".
void PmuWrapper::Disable(const QxPmuEvent& kind)
{
    PmuDataInfo& info = pmuDataInfos[kind];
    if (info.pd != -1 && PmuDisable(info.pd) != 0) {
        LogReadFailure(kind, "Disable");
    }
}

void PmuWrapper::Close()
{
    // A closed descriptor is forgotten: the library may hand its number to a later open.
    for (auto& entry : pmuDataInfos) {
        if (entry.second.pd != -1) {
            PmuClose(entry.second.pd);
            entry.second.pd = -1;
        }
    }
}

// A null pointer, as from a kind that was never read, is ignored.
void PmuWrapper::Free(PmuData* data)
{
    if (data != nullptr) {
        PmuDataFree(data);
    }
}
