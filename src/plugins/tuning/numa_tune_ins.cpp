#include "src/plugins/tuning/numa_tune_ins.h"

#include "src/env_check.h"
#include "src/common/health_monitor.h"
#include "src/plugins/tuning/host_log.h"
#include "src/common/logger.h"
#include "src/common/metrics.h"
#include "src/tune/tune_numa_info.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

namespace vantorb
{
namespace
{

const char* const CYCLE_PHASE = "tarvelin_cycle_time";
const char* const DECISION_PHASE = "tune_decision_interval";
const char* const TUNE_PHASE = "tune_algorithm";
const char* const UPDATE_PHASE = "update_data";
const char* const UPDATE_PAUSED_PHASE = "update_data_tmp";

// The key of a delivered list: its producer and topic; its params take no part.
std::string ListKey(const DataList& list)
{
    return Concat({list.topic.producer, list.topic.topic, ""}, "::");
}

// What a list must hold before its first record is read: a topic and a record.
bool HoldsRecord(const DataList& list)
{
    return list.topic.producer != nullptr && list.topic.topic != nullptr && list.count != 0 && list.data != nullptr &&
           list.data[0] != nullptr;
}

// A collection's records: none, or a count and the array it counts.
bool ValidCollection(const CollectorPmuData& collected)
{
    return collected.count == 0 || (collected.count > 0 && collected.records != nullptr);
}

} // namespace

NumaTuneIns::NumaTuneIns()
{
    name = "dizi_zoru_mem_access";
    version = "v2.2.1";
    description = "tarvelin is a userspace tool designed for Sorvant Chips that aims to improve system performance by "
                  "reducing cross-NUMA memory access. \n";
    order = 2;
    kind = 16;
    period = 100;
}

NumaTuneIns::~NumaTuneIns()
{
    StopEngine();
}

Result NumaTuneIns::OpenTopic(const Topic& /* topic */)
{
    return {0, ""};
}

void NumaTuneIns::CloseTopic(const Topic& /* topic */) {}

bool NumaTuneIns::Init()
{
    runCount = 0;
    collectCount = 0;
    speUpdateTimes = 0;
    return TuneNumaInfo::GetInstance()->Init();
}

Result NumaTuneIns::Enable(const std::string& param)
{
    Result setup = CheckHostSetup(*this);
    if (setup.code != 0) {
        return setup;
    }
    // Enabled again without a Disable in between: everything the running engine did is undone first,
    // so that this start is as clean as the first, and a refused one leaves nothing running.
    if (engineRunning) {
        Disable();
    }
    g_zbNumaTunelogger = hostLogger;
    LoggerCtl* loggerCtl = LoggerCtl::GetInstance();
    loggerCtl->SetLogFunc(LOG_TYPE_TUNE, LogFunc, SnapFunc, HostWrites);
    // The topology's warnings too: a plug-in writes nothing to the host's standard output.
    loggerCtl->SetLogFunc(LOG_TYPE_COMMON, LogFunc, SnapFunc, HostWrites);
    Init();
    if (!EnvCheck::GetInstance()->CheckHardware()) {
        return {-1, name + " plugin doesn't support this CPU hardware."};
    }
    WriteHostLog(hostLogger, HOST_INFO_LEVEL, "param: " + param);

    QxResult warning{0, ""};
    QxResult res = confCtl.ParseStringCmd(param, conf, warning);
    if (warning.code != 0) {
        WriteHostLog(hostLogger, HOST_WARN_LEVEL, warning.msg);
    } else {
        WriteHostLog(hostLogger, HOST_INFO_LEVEL, "yaml config parse finish. " + warning.msg);
    }
    if (res.code != 0) {
        return {-1, " Invalid parameter, please check.\n" + res.msg};
    }
    WriteHostLog(hostLogger, HOST_INFO_LEVEL, "config parse finish, " + res.msg);
    if (conf.showHelp != HELP_TYPE_OFF) {
        return {-1, "show help message: \n" + conf.helpInfo};
    }
    if (conf.showVersion) {
        return {-1, "show version: \n" + conf.versionInfo};
    }
    WriteHostLog(hostLogger, HOST_INFO_LEVEL, "final effective config: \n" + conf.confInfo);

    // Saturating: the product of the three options can exceed 32 bits, and wrapped it would make
    // snapshots due far more often than asked (or never). The period counts from this start, as the
    // daemon's does from its own, not from where an earlier run of the engine left it.
    loggerCtl->snapshot.elapsed = 0;
    loggerCtl->InitSnapshot(GetSnapshotIntervalMs(conf));
    Metrics::GetInstance().Init(conf.metrics);
    // The verdict and score of an earlier run belong to the engine that ended with it.
    tuneEnabled = false;
    score = ScenarioNumaScore{};
    if (!numaTune.Init(conf)) {
        return {-1, "Failed to initialize numa tune"};
    }
    engineRunning = true;
    TuneSubscribeTopics(scoreTopic);
    return {0, ""};
}

void NumaTuneIns::Disable()
{
    TuneUnsubscribeTopics(scoreTopic);
    TuneUnsubscribeTopics(speTopic);
    TuneUnsubscribeTopics(cyclesTopic);
    HealthMonitor::GetInstance()->Clear();
    StopEngine();
}

void NumaTuneIns::StopEngine()
{
    // As the daemon's exit.
    if (engineRunning) {
        engineRunning = false;
        numaTune.Exit();
    }
}

void NumaTuneIns::Run()
{
    if (!engineRunning) {
        return;
    }
    if (HostLogEnabled(hostLogger, HOST_TRACE_LEVEL)) {
        WriteHostLog(hostLogger, HOST_TRACE_LEVEL,
                     name + " plugin speUpdateTimes : " + std::to_string(speUpdateTimes) +
                         ". (collect-update)/conf sampling times : (" + std::to_string(collectCount) + "-" +
                         std::to_string(runCount) + ")/" + std::to_string(conf.samplingTimes));
    }
    // A collection every sampling-interval ms of Run calls; at least one call per collection, whatever
    // period the host set.
    const uint32_t runsPerCollection =
        period > 0 ? std::max<uint32_t>(conf.samplingInterval / static_cast<uint32_t>(period), 1) : 1;
    const bool collected = ++runCount >= runsPerCollection;
    if (collected) {
        Collect();
    }
    ++loopCnt;
    if (collected && collectCount >= conf.samplingTimes) {
        Decide();
    } else {
        LogPhasesIfDue();
    }
}

void NumaTuneIns::Collect()
{
    ++collectCount;
    runCount = 0;
    HealthMonitor* monitor = HealthMonitor::GetInstance();
    monitor->EndPhase(CYCLE_PHASE);
    monitor->StartPhase(CYCLE_PHASE);
    numaTune.UpdateForEveryCollect();
    monitor->ArchivePhase(UPDATE_PAUSED_PHASE, UPDATE_PHASE);
}

void NumaTuneIns::Decide()
{
    collectCount = 0;
    HealthMonitor* monitor = HealthMonitor::GetInstance();
    monitor->EndPhase(DECISION_PHASE);
    monitor->StartPhase(DECISION_PHASE);
    if (tuneEnabled) {
        speUpdateTimes = 0;
        monitor->StartPhase(TUNE_PHASE);
        numaTune.tune();
        monitor->EndPhase(TUNE_PHASE);
    }
    tuneEnabled = numaTune.ShouldTuneMemAccess(score.numaScore, score.rxOpsNum, score.durationMs);
    if (tuneEnabled) {
        TuneSubscribeTopics(speTopic);
        TuneSubscribeTopics(cyclesTopic);
    } else {
        TuneUnsubscribeTopics(speTopic);
        TuneUnsubscribeTopics(cyclesTopic);
    }
    if (HostLogEnabled(hostLogger, HOST_TRACE_LEVEL)) {
        std::ostringstream text;
        text << "numa score: " << score.numaScore << ", rxOpsNum: " << score.rxOpsNum
             << ", interval: " << score.durationMs << ", should tune: " << (tuneEnabled ? 1 : 0);
        WriteHostLog(hostLogger, HOST_TRACE_LEVEL, text.str());
    }
    LogPhasesIfDue();
    Metrics& metrics = Metrics::GetInstance();
    metrics.Dump();
    const uint64_t tunePeriodMs = static_cast<uint64_t>(conf.samplingInterval) * conf.samplingTimes;
    LoggerCtl::GetInstance()->snapshot.UpdateInterval(static_cast<int>(std::min<uint64_t>(tunePeriodMs, INT_MAX)));
    metrics.UpdateLoopCnt(loopCnt);
}

void NumaTuneIns::LogPhasesIfDue()
{
    std::string phases = HealthMonitor::GetInstance()->LogAllIfNeeded();
    if (!phases.empty()) {
        WriteHostLog(hostLogger, HOST_TRACE_LEVEL, phases);
    }
}

void NumaTuneIns::UpdateData(const DataList& list)
{
    // The list comes from the host: one without a topic or a record carries nothing to take, and a
    // disabled instance takes nothing.
    if (!engineRunning || !HoldsRecord(list)) {
        return;
    }
    HealthMonitor* monitor = HealthMonitor::GetInstance();
    monitor->ResumePhase(UPDATE_PAUSED_PHASE);
    const std::string key = ListKey(list);
    if (key == TopicKey(scoreTopic)) {
        ScenarioNumaScore received;
        std::memcpy(&received, list.data[0], sizeof(received));
        score.numaScore = received.numaScore;
        score.rxOpsNum = received.rxOpsNum;
        score.durationMs = received.durationMs;
    } else if (tuneEnabled && (key == TopicKey(speTopic) || key == TopicKey(cyclesTopic))) {
        const auto* collected = static_cast<const CollectorPmuData*>(list.data[0]);
        if (ValidCollection(*collected)) {
            numaTune.UpdatePmu(key, collected->count, collected->records, collected->intervalMs);
            if (key == TopicKey(speTopic)) {
                ++speUpdateTimes;
            }
        }
    }
    monitor->PausePhase(UPDATE_PAUSED_PHASE);
}

void NumaTuneIns::TuneSubscribeTopics(const Topic& topic)
{
    ChangeSubscription(*this, subscribedKeys, Subscribe, topic);
}

void NumaTuneIns::TuneUnsubscribeTopics(const Topic& topic)
{
    ChangeSubscription(*this, subscribedKeys, Unsubscribe, topic);
}

} // namespace vantorb

extern "C" void GetInstance(std::vector<std::shared_ptr<vantorb::Interface>>& instances)
{
    instances.push_back(std::make_shared<vantorb::NumaTuneIns>());
}
