/*
 * Wraps one PMU descriptor `pd`, which is -1 while closed, and the last array PmuRead returned.
 * Open opens and enables the events, Collect frees the previous array before it reads a new one,
 * and Close, also run by the destructor, frees the array and closes the descriptor.
 */
#include "tests/host/pmu_collector.h"

#include "pmu/pcerr.h"

namespace qx::host
{

PmuCollector::PmuCollector(PmuTaskType type, std::vector<std::string> eventNames, const PmuAttr& attr)
    : type(type), eventNames(std::move(eventNames)), attr(attr)
{
}

PmuCollector::~PmuCollector()
{
    Close();
}

void PmuCollector::Open()
{
    if (pd >= 0) {
        return;
    }
    std::vector<char*> names;
    for (std::string& name : eventNames) {
        names.push_back(name.data());
    }
    PmuAttr open = attr;
    // The pointers point into the collector's own eventNames strings, which outlive the open; an
    // empty name list is passed as null.
    open.eventNames = names.empty() ? nullptr : names.data();
    open.eventCount = static_cast<unsigned>(names.size());
    pd = PmuOpen(type, &open);
    if (pd < 0 || PmuEnable(pd) != 0) {
        openError = Perror();
        // Close returns pd to -1, so later Collect calls deliver empty collections until a
        // successful Open.
        Close();
        return;
    }
    openError.clear();
}

void PmuCollector::FreeLast()
{
    PmuDataFree(last);
    last = nullptr;
}

void PmuCollector::Close()
{
    FreeLast();
    if (pd >= 0) {
        PmuClose(pd);
        pd = -1;
    }
}

CollectorPmuData PmuCollector::Collect(int intervalMs)
{
    FreeLast();
    if (pd < 0) {
        return {nullptr, 0, intervalMs};
    }
    // Sampling events are stopped while they are read, as the daemon's collections stop them: the simulated
    // PMU's workload model makes their records when they stop.
    const bool sampling = type != COUNTING;
    if (sampling) {
        PmuDisable(pd);
    }
    int count = PmuRead(pd, &last);
    if (sampling) {
        PmuEnable(pd);
    }
    // A zero or negative count frees whatever PmuRead may have stored and delivers an empty
    // collection with the same interval.
    if (count <= 0) {
        FreeLast();
        return {nullptr, 0, intervalMs};
    }
    return {last, count, intervalMs};
}

} // namespace qx::host
