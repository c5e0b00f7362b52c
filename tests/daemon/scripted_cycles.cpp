// The cycle samples of the cgroup policy's test build of tarvelin: the simulated PMU linked into it gets,
// before main, a model that samples the threads the environment names. QX_TEST_CYCLES holds entries
// "pid:tid:cpu:cycles per second" separated by commas; every interval in which a cycles sampling event of
// that CPU was enabled ends with one sample of each entry's thread whose period is the rate times the
// interval, so the policy measures the rate whatever the pace of the daemon's loop.
#include "tests/sim/simpmu.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Entry {
    uint32_t pid = 0;
    uint32_t tid = 0;
    int cpu = 0;
    double cyclesPerSecond = 0;
};

std::vector<Entry> ParseEntries(const char* text)
{
    std::vector<Entry> entries;
    std::istringstream list(text != nullptr ? text : "");
    std::string item;
    while (std::getline(list, item, ',')) {
        Entry entry;
        char colon = 0;
        std::istringstream fields(item);
        if (fields >> entry.pid >> colon >> entry.tid >> colon >> entry.cpu >> colon >> entry.cyclesPerSecond) {
            entries.push_back(entry);
        }
    }
    return entries;
}

class ScriptedCycles : public simpmu::EventModel
{
public:
    explicit ScriptedCycles(std::vector<Entry> entries) : entries(std::move(entries)) {}

    // Called with the simulation's lock held, one call at a time.
    void OnChange(const simpmu::EventInfo& event, simpmu::Change change) override
    {
        const bool cycles =
            simpmu::DeviceTypeOf(event.attr.type) == simpmu::CORE_PMU_TYPE && event.attr.sample_period != 0;
        if (!cycles) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (change == simpmu::Change::ENABLE) {
            enabledAt[event.id] = now;
        } else if (change == simpmu::Change::DISABLE) {
            auto since = enabledAt.find(event.id);
            if (since != enabledAt.end()) {
                Produce(event, std::chrono::duration<double>(now - since->second).count());
                enabledAt.erase(since);
            }
        } else if (change == simpmu::Change::CLOSE) {
            enabledAt.erase(event.id);
        }
    }

private:
    void Produce(const simpmu::EventInfo& event, double seconds)
    {
        for (const auto& entry : entries) {
            if (entry.cpu != event.cpu) {
                continue;
            }
            simpmu::Sample sample;
            sample.ip = 0x401000;
            sample.pid = entry.pid;
            sample.tid = entry.tid;
            sample.time = ++clock;
            sample.cpu = static_cast<uint32_t>(entry.cpu);
            sample.period = static_cast<uint64_t>(entry.cyclesPerSecond * seconds);
            simpmu::PushSample(event.id, sample);
        }
    }

    const std::vector<Entry> entries;
    std::map<uint64_t, std::chrono::steady_clock::time_point> enabledAt;
    uint64_t clock = 0;
};

const bool g_installed = [] {
    simpmu::SetModel(std::make_shared<ScriptedCycles>(ParseEntries(std::getenv("QX_TEST_CYCLES"))));
    return true;
}();

} // namespace
