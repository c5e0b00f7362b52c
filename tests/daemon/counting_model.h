// A simulated PMU whose events do something only while they are enabled, as the hardware's do: every
// interval between an enable and the next disable is one unit of activity. A counting event advances by
// the step its config is given (events without a step keep what the scripted default gives them); a
// cycles sampling event writes one sample and an SPE unit one record, both of this process on the
// event's CPU. It also counts the reads made while an event was enabled.
#pragma once

#include "tests/sim/simpmu.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

class CountingModel : public simpmu::EventModel
{
public:
    // `steps`: counts per enabled interval by event config; `counted`: which perf types count.
    CountingModel(std::map<uint64_t, uint64_t> steps, bool (*counted)(uint32_t type))
        : steps(std::move(steps)), counted(counted)
    {
    }

    void OnChange(const simpmu::EventInfo& event, simpmu::Change change) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        State& state = states[event.id];
        switch (change) {
        case simpmu::Change::ENABLE:
            state.enabled = true;
            break;
        case simpmu::Change::DISABLE:
            if (state.enabled) {
                ++state.sinceReset;
                ++state.total;
                Produce(event);
            }
            state.enabled = false;
            break;
        case simpmu::Change::RESET:
            state.sinceReset = 0;
            break;
        case simpmu::Change::CLOSE:
            states.erase(event.id);
            break;
        default:
            break;
        }
    }

    void OnRead(const simpmu::EventInfo& event, simpmu::CounterValues& counter) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        readsWhileEnabled += event.enabled ? 1 : 0;
        auto step = steps.find(event.attr.config);
        if (!counted(event.attr.type) || step == steps.end()) {
            return;
        }
        const State& state = states[event.id];
        counter.value = state.sinceReset * step->second;
        counter.timeEnabled = state.total * INTERVAL_NS;
        counter.timeRunning = state.total * INTERVAL_NS;
    }

    int ReadsWhileEnabled()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return readsWhileEnabled;
    }

    static bool IsUncore(uint32_t type)
    {
        return type >= simpmu::UNCORE_PMU_TYPE_FIRST && type <= simpmu::UNCORE_PMU_TYPE_LAST;
    }

private:
    static constexpr uint64_t INTERVAL_NS = 1000000;

    struct State {
        bool enabled = false;
        uint64_t sinceReset = 0;
        uint64_t total = 0;
    };

    void Produce(const simpmu::EventInfo& event)
    {
        const uint32_t self = static_cast<uint32_t>(getpid());
        const uint32_t cpu = event.cpu < 0 ? 0 : static_cast<uint32_t>(event.cpu);
        ++clock;
        if (simpmu::DeviceTypeOf(event.attr.type) == simpmu::CORE_PMU_TYPE && event.attr.sample_period != 0) {
            simpmu::Sample sample;
            sample.ip = 0x401000;
            sample.pid = self;
            sample.tid = self;
            sample.time = clock * INTERVAL_NS;
            sample.cpu = cpu;
            sample.period = 1000;
            simpmu::PushSample(event.id, sample);
        } else if (event.attr.type == simpmu::SPE_PMU_TYPE) {
            simpmu::SpeSample sample;
            sample.context = self;
            sample.pc = 0x401000;
            sample.va = 0x7f0000001000;
            sample.pa = 0x80002000;
            sample.latency = 120;
            sample.timestamp = clock * INTERVAL_NS;
            simpmu::PushAux(event.id, simpmu::EncodeSpeSample(sample));
        }
    }

    const std::map<uint64_t, uint64_t> steps;
    bool (*const counted)(uint32_t type);
    std::mutex mutex;
    std::map<uint64_t, State> states;
    uint64_t clock = 0;
    int readsWhileEnabled = 0;
};
