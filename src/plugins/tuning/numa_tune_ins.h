#pragma once

#include "src/common/conf_ctl.h"
#include "src/common/config.h"
#include "src/scenario/numa_scenario.h"
#include "src/tune/numa/numa_tune.h"
#include "vantorb/host_interface.h"

#include <cstdint>
#include <set>
#include <string>

namespace vantorb
{

// The instance "dizi_zoru_mem_access" of libquorvel: the daemon's NUMA tuning engine inside the vantorb
// host. It takes the system score from the scenario plug-in's topic while enabled, and the SPE and
// cycles samples of the host's collectors only while the engine's last verdict asks for tuning; it
// turns the host's Run calls into the daemon's rhythm of collections and decisions, writes the
// daemon's metrics file and logs through the host's logger. It relies on the host calling one
// operation at a time and takes no lock of its own.
class NumaTuneIns : public Interface
{
public:
    NumaTuneIns();
    // An instance destroyed while enabled (by a host that drops it, or unloads the library, without
    // Disable) undoes what the engine changed on the machine, as Disable does.
    ~NumaTuneIns() override;

    Result OpenTopic(const Topic& topic) override;
    void CloseTopic(const Topic& topic) override;
    void UpdateData(const DataList& list) override;
    Result Enable(const std::string& param) override;
    void Disable() override;
    void Run() override;

    // Zeroes the Run, collection and SPE counters and reads the machine's topology.
    bool Init();
    // Queue a subscribe (unsubscribe) message unless the topic is already (not) subscribed.
    void TuneSubscribeTopics(const Topic& topic);
    void TuneUnsubscribeTopics(const Topic& topic);

    std::set<std::string> subscribedKeys;
    Topic speTopic{"pmu_spe_collector", "spe", ""};
    Topic cyclesTopic{"pmu_sampling_collector", "cycles", ""};
    Topic scoreTopic{"scenario_numa", "system_score", ""};
    // The last score received; its rxSccl and rxOuter are not kept.
    ScenarioNumaScore score{};
    NumaTune numaTune;
    // The engine's last verdict: the SPE and cycles topics are subscribed while it holds.
    bool tuneEnabled = false;
    uint32_t runCount = 0;
    uint32_t collectCount = 0;
    uint32_t speUpdateTimes = 0;
    ConfCtl confCtl{CONFIG_TYPE_TARVELIN};
    Conf conf;
    // Run calls since construction: the loop count of the metrics records.
    uint64_t loopCnt = 0;

private:
    void Collect();
    void Decide();
    void LogPhasesIfDue();
    // Ends the engine's run when one is going: automatic NUMA balancing back on when the engine switched
    // it off, and the threads it bound given every CPU again.
    void StopEngine();

    // The engine was started by an Enable and not stopped by a Disable since; Run and UpdateData act
    // only meanwhile.
    bool engineRunning = false;
};

} // namespace vantorb
