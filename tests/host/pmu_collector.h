// For the stand-in plug-in host: a collector topic served by our PMU collection library, as the host's
// own collectors serve it on the target (in tests: inside the simulated machine, with the simulated PMU).
#pragma once

#include "tests/host/collector_source.h"

#include <string>
#include <vector>

namespace qx::host
{

// Opens the events system-wide when the topic opens, enables them, and hands over what each read
// returns, stopping sampling events meanwhile; frees every array it read and closes the events when the topic closes.
class PmuCollector : public CollectorSource
{
public:
    // `attr` gives the other fields of the open (period, SPE filters, ...); its event names are ignored.
    PmuCollector(PmuTaskType type, std::vector<std::string> eventNames, const PmuAttr& attr = {});
    ~PmuCollector() override;

    void Open() override;
    void Close() override;
    CollectorPmuData Collect(int intervalMs) override;

    // The library's message when the open or its enable failed; empty otherwise.
    const std::string& OpenError() const { return openError; }

private:
    void FreeLast();

    PmuTaskType type;
    std::vector<std::string> eventNames;
    PmuAttr attr;
    int pd = -1;
    PmuData* last = nullptr;
    std::string openError;
};

} // namespace qx::host
