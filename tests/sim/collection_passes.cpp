/*
 * Opens three PMU descriptors through the PMU library: system-wide cycles sampling at 100 Hz, SPE
 * sampling, and counting of three traffic events on every "hha" device. `Read` stops, reads and
 * restarts each descriptor in turn. It sums uncore counts per device into a `Pass` and copies each
 * sample into a `SampleRecord`. The two timestamps carried between calls give each pass its
 * interval and cover times, and `Pass::Score` turns the summed counts into one figure.
 */
#include "tests/sim/collection_passes.h"

#include "pmu/pcerr.h"
#include "pmu/pmu.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

namespace qx::sim
{

namespace
{

const char* const UNCORE_EVENTS[] = {"rx_outer", "rx_sccl", "rx_ops_num"};

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The memory-traffic devices: directories of /sys/devices whose name holds "hha", in listing order.
std::vector<std::string> HhaDevices()
{
    // An empty result, including when /sys/devices cannot be opened, makes the constructor throw.
    std::vector<std::string> devices;
    DIR* dir = opendir("/sys/devices");
    if (dir == nullptr) {
        return devices;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {
        };
        // `stat` follows symbolic links, so a link to a directory counts as a device too.
        if (name.find("hha") != std::string::npos && stat(("/sys/devices/" + name).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            devices.push_back(name);
        }
    }
    closedir(dir);
    return devices;
}

int Open(PmuTaskType type, PmuAttr& attr, const char* what)
{
    // A negative descriptor is a failure, reported with the library's last error text.
    const int pd = PmuOpen(type, &attr);
    if (pd < 0) {
        throw std::runtime_error(std::string("cannot open ") + what + ": " + Perror());
    }
    return pd;
}

// Stops, reads and restarts one kind; the records are copied out before the array goes back.
template <typename Take> void ReadKind(int pd, Take&& take)
{
    // Counting is paused while the records are read. A negative count from PmuRead runs no
    // iterations.
    PmuDisable(pd);
    PmuData* data = nullptr;
    const int count = PmuRead(pd, &data);
    for (int i = 0; i < count; ++i) {
        take(data[i]);
    }
    PmuDataFree(data);
    PmuEnable(pd);
}

// Only plain fields are copied, so the record stays valid after the library's array is freed.
// Cycles samples have no SPE extension, so va, pa and event stay 0.
SampleRecord RecordOf(const PmuData& d)
{
    SampleRecord r;
    r.pid = d.pid;
    r.tid = d.tid;
    r.cpu = d.cpu;
    r.period = d.period;
    if (d.speExt != nullptr) {
        r.va = d.speExt->va;
        r.pa = d.speExt->pa;
        r.event = d.speExt->event;
    }
    return r;
}

} // namespace

float Pass::Score() const
{
    UncoreCounts all;
    for (const auto& [device, counts] : uncore) {
        all.ops += counts.ops;
        all.sccl += counts.sccl;
        all.outer += counts.outer;
    }
    // No traffic scores 1 rather than dividing by zero.
    if (all.ops == 0) {
        return 1.0f;
    }
    // For example, 1000 ops with 50 sccl and 50 outer give remote 0.1 and a score of 0.9. A remote
    // share above 1 scores 0.
    const float remote = (static_cast<float>(all.sccl) + static_cast<float>(all.outer)) / static_cast<float>(all.ops);
    return remote > 1.0f ? 0.0f : 1.0f - remote;
}

CollectionPasses::CollectionPasses(std::uint64_t speMinLatency)
{
    try {
        char cycles[] = "cycles";
        char* cyclesNames[] = {cycles};
        PmuAttr cyclesAttr{};
        cyclesAttr.eventNames = cyclesNames;
        cyclesAttr.eventCount = 1;
        cyclesAttr.freq = 100;
        cyclesAttr.freqMode = 1;
        // Frequency mode makes 100 a rate in samples per second rather than a period.
        cycles_ = Open(SAMPLING, cyclesAttr, "cycles sampling");

        PmuAttr speAttr{};
        speAttr.period = 2048;
        speAttr.speDataFilter = 0x700010007;
        speAttr.speEventFilter = 2;
        speAttr.speMinLatency = speMinLatency;
        spe_ = Open(SPE_SAMPLING, speAttr, "SPE sampling");

        std::vector<std::string> names;
        for (const std::string& device : HhaDevices()) {
            for (const char* event : UNCORE_EVENTS) {
                names.push_back(device + "/" + event + "/");
            }
        }
        if (names.empty()) {
            throw std::runtime_error("no hha devices under /sys/devices");
        }
        // These pointers point into `names`, which must stay alive until the uncore descriptor is
        // opened.
        std::vector<char*> texts;
        for (std::string& name : names) {
            texts.push_back(name.data());
        }
        PmuAttr uncoreAttr{};
        uncoreAttr.eventNames = texts.data();
        uncoreAttr.eventCount = static_cast<unsigned>(texts.size());
        // Taken just before the uncore open, as the start of the time the first uncore read
        // covers.
        uncoreReadStartMs_ = NowMs();
        uncore_ = Open(COUNTING, uncoreAttr, "the uncore counters");
    } catch (...) {
        // Descriptors not yet opened are still -1 and are skipped; the error is then rethrown
        // unchanged.
        for (int pd : {cycles_, spe_, uncore_}) {
            if (pd >= 0) {
                PmuClose(pd);
            }
        }
        throw;
    }
    uncoreReadMs_ = NowMs();
}

CollectionPasses::~CollectionPasses()
{
    PmuClose(cycles_);
    PmuClose(spe_);
    PmuClose(uncore_);
}

Pass CollectionPasses::Read()
{
    Pass pass;
    const std::int64_t startMs = NowMs();
    // The time since the previous read ended, or since the constructor finished.
    pass.intervalMs = static_cast<int>(startMs - uncoreReadMs_);
    ReadKind(uncore_, [&](const PmuData& d) {
        const std::string name = d.eventName != nullptr ? d.eventName : "";
        // Counts are grouped by the device part of the event name, before the first slash. Events
        // with no name go under the empty key.
        UncoreCounts& counts = pass.uncore[name.substr(0, name.find('/'))];
        if (name.find("rx_outer") != std::string::npos) {
            counts.outer += d.count;
        } else if (name.find("rx_sccl") != std::string::npos) {
            counts.sccl += d.count;
        } else if (name.find("rx_ops_num") != std::string::npos) {
            counts.ops += d.count;
        }
    });
    uncoreReadMs_ = NowMs();
    // The time from the previous read's start, or the uncore open, to the end of this read. This
    // read's start then becomes the next pass's starting point.
    pass.coverMs = static_cast<int>(uncoreReadMs_ - uncoreReadStartMs_);
    uncoreReadStartMs_ = startMs;
    ReadKind(cycles_, [&](const PmuData& d) { pass.cycles.push_back(RecordOf(d)); });
    ReadKind(spe_, [&](const PmuData& d) { pass.spe.push_back(RecordOf(d)); });
    return pass;
}

} // namespace qx::sim
