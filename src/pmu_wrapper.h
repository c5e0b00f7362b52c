#pragma once

#include "src/common/logger.h"
#include "pmu/pmu.h"
#include "src/tune/tune_policy.h"

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

// Opens the daemon's kinds of PMU data system-wide through the PMU library, reads a kind with its
// counters paused around the read, and closes everything at the end. Main thread only.
class PmuWrapper
{
public:
    struct PmuDataInfo {
        int pd = -1;
        // End of the open or of the last read: the start of the interval the next read covers.
        std::chrono::steady_clock::time_point lastReadTime{};
    };

    static PmuWrapper* GetInstance();

    // Opens every listed kind; false when a kind other than the network tracepoint failed to open,
    // and then every kind that did open is closed again.
    bool Init(const std::vector<QxPmuEvent>& events, unsigned spePeriod);
    // The records read since the last read (or since the open): their count, 0 for a kind that is
    // not open (data and intervalMs then untouched), or the library's negative result. The events
    // are paused while they are read and start counting again when this returns.
    int Read(const QxPmuEvent& kind, PmuData** data, int& intervalMs);
    void Disable(const QxPmuEvent& kind);
    void Close();
    void Free(PmuData* data);

    int OpenEvent(const QxPmuEvent& kind, PmuAttr& attr);
    int OpenCyclesCount(PmuAttr& attr);
    int OpenCyclesSample(PmuAttr& attr);
    int OpenSpe(PmuAttr& attr);
    int OpenUncore(PmuAttr& attr);
    int OpenNetifRx(PmuAttr& attr);

    Log log;
    std::unordered_map<QxPmuEvent, PmuDataInfo> pmuDataInfos;

private:
    PmuWrapper();
    int Open(PmuTaskType type, PmuAttr& attr, const char* failure);
    void LogReadFailure(const QxPmuEvent& kind, const char* what);
};

// The uncore devices that carry the memory-traffic counters: the directories under `dir` whose name
// holds "hha", in the order the directory lists them; none when it cannot be listed.
std::vector<std::string> ListHhaDevices(const std::string& dir);
// "<device>/<event>/" for every device and each of "rx_outer", "rx_sccl", "rx_ops_num", in that order.
std::vector<std::string> UncoreEventNames(const std::vector<std::string>& devices);
