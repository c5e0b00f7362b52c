// For the stand-in plug-in host: where the records of a PMU collector's topic come from.
#pragma once

#include "vantorb/host_interface.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qx::host
{

// The host opens a source when its topic gets a first subscriber, collects from it once per collector
// period while the topic has subscribers, and closes it after the last one left.
class CollectorSource
{
public:
    virtual ~CollectorSource() = default;
    virtual void Open() {}
    virtual void Close() {}
    // One collection covering the last `intervalMs` milliseconds. The records stay the source's and
    // valid until the next Collect or Close.
    virtual CollectorPmuData Collect(int intervalMs) = 0;
};

// Records of one collection as a test writes them: every record starts zeroed, with its event name; the
// set owns the names and the SPE parts the records point to.
class RecordSet
{
public:
    RecordSet() = default;
    RecordSet(const RecordSet& other);
    RecordSet& operator=(const RecordSet& other);
    RecordSet(RecordSet&&) = default;
    RecordSet& operator=(RecordSet&&) = default;

    // Appends a record; the reference stays valid while the set lives.
    PmuData& Add(const std::string& eventName, uint64_t count = 0);
    // Gives the record an SPE part (physical and virtual address, SPE event bits).
    void SetSpe(PmuData& record, const PmuDataExt& ext);
    size_t Size() const { return records.size(); }
    // The records as one array, as a collector delivers them; valid until the set changes.
    PmuData* Array();

private:
    std::deque<std::string> names;
    std::deque<PmuDataExt> exts;
    std::deque<PmuData> records;
    std::vector<PmuData> array;
};

// Delivers queued record sets, one per collection; once they are spent, empty collections.
class ScriptedCollector : public CollectorSource
{
public:
    // `intervalMs` overrides the interval the host names for that collection.
    void Queue(RecordSet records, std::optional<int> intervalMs = std::nullopt);
    CollectorPmuData Collect(int intervalMs) override;
    // Collections made so far.
    unsigned Collections() const { return collections; }

private:
    struct Scripted {
        RecordSet records;
        std::optional<int> intervalMs;
    };
    std::deque<Scripted> script;
    std::optional<Scripted> current;
    unsigned collections = 0;
};

} // namespace qx::host
