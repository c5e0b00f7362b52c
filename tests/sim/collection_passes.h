// Collection passes as the daemon makes them, through the PMU library's C interface: "cycles" sampled at
// 100 Hz, SPE with the daemon's filters, and the three memory-traffic counters of every "hha" device
// under /sys/devices, all system-wide; each pass stops, reads and restarts each kind. Test programs use it
// to look at what the simulated PMU gives a daemon.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qx::sim
{

struct UncoreCounts {
    std::uint64_t ops = 0;
    std::uint64_t sccl = 0;
    std::uint64_t outer = 0;
};

struct SampleRecord {
    int pid = 0;
    int tid = 0;
    unsigned cpu = 0;
    std::uint64_t period = 0;
    // SPE samples only.
    std::uint64_t va = 0;
    std::uint64_t pa = 0;
    std::uint64_t event = 0;
};

struct Pass {
    // The time the uncore counts cover lies between these: from the end of the pass before's uncore read (or
    // the open) to the start of this one, and from the start of that read (or the open's enable) to the end of
    // this one.
    int intervalMs = 0;
    int coverMs = 0;
    std::map<std::string, UncoreCounts> uncore; // by device
    std::vector<SampleRecord> spe;
    std::vector<SampleRecord> cycles;

    // 1 - (sccl + outer) / ops over all devices, in single precision as the daemon's score; 1 without
    // traffic.
    float Score() const;
};

class CollectionPasses
{
public:
    // Opens the three kinds; throws std::runtime_error with the library's message.
    explicit CollectionPasses(std::uint64_t speMinLatency = 96);
    ~CollectionPasses();
    CollectionPasses(const CollectionPasses&) = delete;
    CollectionPasses& operator=(const CollectionPasses&) = delete;

    // One pass. The first finds nothing: the events start counting when it ends, as in the daemon.
    Pass Read();

private:
    int cycles_ = -1;
    int spe_ = -1;
    int uncore_ = -1;
    std::int64_t uncoreReadStartMs_ = 0;
    std::int64_t uncoreReadMs_ = 0;
};

} // namespace qx::sim
