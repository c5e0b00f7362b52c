/*
 * Scripted PMU collection for host tests: RecordSet keeps PmuData records whose eventName and
 * speExt point into its own names and exts, and ScriptedCollector hands out one queued set per
 * Collect, holding it in current so the returned array stays usable until the next Collect.
 */
#include "tests/host/collector_source.h"

namespace qx::host
{

RecordSet::RecordSet(const RecordSet& other)
{
    *this = other;
}

RecordSet& RecordSet::operator=(const RecordSet& other)
{
    // Self-assignment would clear the very records it then copies.
    if (this == &other) {
        return *this;
    }
    names.clear();
    exts.clear();
    records.clear();
    array.clear();
    for (const PmuData& record : other.records) {
        PmuData& copy = Add(record.eventName != nullptr ? record.eventName : "", record.count);
        const char* name = copy.eventName;
        // Whole-struct copy brings the source's pointers along, so this set's own name is restored
        // and the SPE extension re-added into exts.
        copy = record;
        copy.eventName = name;
        copy.speExt = nullptr;
        if (record.speExt != nullptr) {
            SetSpe(copy, *record.speExt);
        }
    }
    return *this;
}

PmuData& RecordSet::Add(const std::string& eventName, uint64_t count)
{
    names.push_back(eventName);
    PmuData& record = records.emplace_back();
    record.eventName = names.back().c_str();
    record.count = count;
    return record;
}

void RecordSet::SetSpe(PmuData& record, const PmuDataExt& ext)
{
    exts.push_back(ext);
    record.speExt = &exts.back();
}

PmuData* RecordSet::Array()
{
    // Rebuilt on each call; an empty set gives nullptr.
    array.assign(records.begin(), records.end());
    return array.empty() ? nullptr : array.data();
}

void ScriptedCollector::Queue(RecordSet records, std::optional<int> intervalMs)
{
    script.push_back({std::move(records), intervalMs});
}

CollectorPmuData ScriptedCollector::Collect(int intervalMs)
{
    ++collections;
    current.reset();
    if (script.empty()) {
        return {nullptr, 0, intervalMs};
    }
    current = std::move(script.front());
    script.pop_front();
    // A queued interval wins: Queue(set, 250) then Collect(100) reports 250.
    int interval = current->intervalMs.value_or(intervalMs);
    return {current->records.Array(), static_cast<int>(current->records.Size()), interval};
}

} // namespace qx::host
