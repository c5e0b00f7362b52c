// The policy creation of the test build of tarvelin: the shipped NUMA policy, or with
// QX_TEST_POLICY=recording one recording policy that stands in for it where a test needs control the
// real one cannot give; and a simulated PMU whose events count and sample only while they are enabled
// (counting_model.h): per pass and node 1000 operations, 100 outer and 50 sccl, one cycles sample
// and one SPE record per CPU, all of the daemon's own main thread.
//
// The recording policy wants kinds {1, 2, 3} at all and {3} at first, and adds 2 and then 1 after its first
// tune period, as the NUMA policy does when it decides to tune. It logs what it is handed:
//   "test policy data: <kind> n=<count> [sum=<summed counts>] ms=<interval>, ..." for every pass,
//   "test policy tune: score=<score> ops=<n> sccl=<n> outer=<n> ms=<n>" for every tune period,
// and copies the period's score into the metrics record, as the NUMA policy does.
// Environment (test build only): QX_TEST_POLICY_INIT_MS, QX_TEST_POLICY_TUNE_MS and
// QX_TEST_POLICY_EXIT_MS make Init, every Tune and Exit take that long; QX_TEST_POLICY_FAIL_INIT=1
// makes Init fail.
#include "tests/daemon/counting_model.h"
#include "src/common/logger.h"
#include "src/common/metrics.h"
#include "src/tune/numa/numa_tune.h"
#include "src/tune_policy_factory.h"
#include "src/common/util.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace
{

// Counts per enabled interval of each uncore event, by its config in the simulated machine.
const std::map<uint64_t, uint64_t> UNCORE_STEP = {{0x00, 1000}, {0x01, 100}, {0x02, 50}}; // ops, outer, sccl

unsigned EnvMs(const char* name)
{
    const char* value = std::getenv(name);
    unsigned ms = 0;
    return value != nullptr && StringToUint(value, ms) ? ms : 0;
}

void Pause(const char* name)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(EnvMs(name)));
}

class RecordingPolicy : public TunePolicy
{
public:
    RecordingPolicy() : log(LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

    bool Init(const Conf&) override
    {
        allPmuEvents = {PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE, PMU_EVT_UNCORE};
        curPmuEvents = {PMU_EVT_UNCORE};
        log.logFunc(LOG_LEVEL_INFO, "test policy init");
        Pause("QX_TEST_POLICY_INIT_MS");
        const char* fail = std::getenv("QX_TEST_POLICY_FAIL_INIT");
        return fail == nullptr || std::string(fail) != "1";
    }

    void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                       std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) override
    {
        std::string text = "test policy data:";
        const char* separator = " ";
        for (QxPmuEvent kind : events) {
            text += separator + std::to_string(kind) + " n=" + std::to_string(count[kind]);
            if (kind == PMU_EVT_UNCORE) {
                uint64_t sum = 0;
                for (int i = 0; i < count[kind]; ++i) {
                    sum += records[kind][i].count;
                }
                text += " sum=" + std::to_string(sum);
            }
            text += " ms=" + std::to_string(intervalMs[kind]);
            separator = ", ";
        }
        log.logFunc(LOG_LEVEL_INFO, text);
    }

    void Tune() override
    {
        ScenarioNumaScore score = GetScenarioNumaScore();
        log.logFunc(LOG_LEVEL_INFO,
                    "test policy tune: score=" + FloatToStr(score.numaScore, 6) +
                        " ops=" + std::to_string(score.rxOpsNum) + " sccl=" + std::to_string(score.rxSccl) +
                        " outer=" + std::to_string(score.rxOuter) + " ms=" + std::to_string(score.durationMs));
        UncoreMetrics uncore{score.durationMs, score.rxOpsNum, score.rxOuter, score.rxSccl, score.numaScore};
        Metrics::GetInstance().UpdateUncoreMetrics(uncore);
        curPmuEvents.insert(PMU_EVT_SPE);
        curPmuEvents.insert(PMU_EVT_CYCLES_SAMPLING);
        Pause("QX_TEST_POLICY_TUNE_MS");
    }

    void Exit() override
    {
        Pause("QX_TEST_POLICY_EXIT_MS");
        log.logFunc(LOG_LEVEL_INFO, "test policy exit");
    }

private:
    Log log;
};

} // namespace

std::vector<std::unique_ptr<TunePolicy>> CreateTunePolicies(const Conf& conf)
{
    simpmu::SetModel(std::make_shared<CountingModel>(UNCORE_STEP, CountingModel::IsUncore));
    std::vector<std::unique_ptr<TunePolicy>> policies;
    const char* which = std::getenv("QX_TEST_POLICY");
    if (which != nullptr && std::string(which) == "recording") {
        policies.push_back(std::make_unique<RecordingPolicy>());
    } else if (conf.policy != POLICY_CGROUP) {
        policies.push_back(std::make_unique<NumaTune>());
    }
    return policies;
}
