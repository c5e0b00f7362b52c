#pragma once

#include "src/common/config.h"
#include "src/scenario/numa_scenario.h"
#include "pmu/pmu.h"

#include <map>
#include <set>
#include <string>

// The kinds of PMU data the daemon collects. Ordered by value: every set and map keyed by a kind
// walks the kinds in ascending value.
enum QxPmuEvent : int {
    PMU_EVT_CYCLES_COUNTING = 0,
    PMU_EVT_CYCLES_SAMPLING = 1,
    PMU_EVT_SPE = 2,
    PMU_EVT_UNCORE = 3,
    PMU_EVT_NETIF_RX = 4,
};

// The text under which the records of a kind reach their consumers; the labels of kinds 1 to 3 are
// also the plug-in host's topic keys. "" for a value that names no kind.
inline std::string GetPmuEventLabel(QxPmuEvent kind)
{
    switch (kind) {
    case PMU_EVT_CYCLES_COUNTING:
        return "cycles_counting";
    case PMU_EVT_CYCLES_SAMPLING:
        return "pmu_sampling_collector::cycles::";
    case PMU_EVT_SPE:
        return "pmu_spe_collector::spe::";
    case PMU_EVT_UNCORE:
        return "pmu_uncore_collector::uncore::";
    case PMU_EVT_NETIF_RX:
        return "pmu_netif_rx_counting";
    }
    return "";
}

// A tuning policy of the daemon. The driver owns its policies in creation order and calls them
// only through this interface, all on its main thread:
//   Init once; then every loop UpdatePmuData with the kinds read in that loop; every tune period
//   GetScore and Tune; at shutdown (also after a failed start) Exit.
// `allPmuEvents` are the kinds the policy may ever need (opened once at start), `curPmuEvents` the
// kinds it wants read in the next loop; the driver reads the union of the latter after every loop.
class TunePolicy
{
public:
    virtual ~TunePolicy() = default;

    virtual bool Init(const Conf& conf) = 0;
    // Only the entries of the kinds in `events` are of this loop; a count of 0 or below means no
    // records. The arrays belong to the driver and are freed at the end of the loop: a policy copies
    // what it keeps.
    virtual void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                               std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) = 0;
    virtual void Tune() = 0;
    virtual void Exit() = 0;

    // Stores the score of the current tune period for every policy (a setter, whatever its name says).
    static void GetScore(const ScenarioNumaScore& s);
    static ScenarioNumaScore GetScenarioNumaScore();

    std::set<QxPmuEvent> allPmuEvents;
    std::set<QxPmuEvent> curPmuEvents;

private:
    static ScenarioNumaScore score;
};
