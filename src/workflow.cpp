#include "src/workflow.h"

#include "src/common/health_monitor.h"
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"
#include "src/common/util.h"
#include "src/common/watchdog.h"
#include "src/tune/change_record.h"
#include "src/tune/tune_numa_info.h"
#include "src/tune_policy_factory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <thread>

const std::map<RtSigProc, int> g_rtSigProcMap = {{RT_SIG_SERVER_RELOAD, 1}};

const std::unordered_map<SysLogLevel, LogLevel> g_sysLogLevelMap = {
    {SYS_LOG_TRACE, LOG_LEVEL_TRACE}, {SYS_LOG_DEBUG, LOG_LEVEL_DEBUG}, {SYS_LOG_INFO, LOG_LEVEL_INFO},
    {SYS_LOG_WARN, LOG_LEVEL_WARN},   {SYS_LOG_ERROR, LOG_LEVEL_ERROR}, {SYS_LOG_FATAL, LOG_LEVEL_FATAL},
};

namespace
{

const unsigned OPEN_FILE_LIMIT = 10240;
const char* const DAEMON_COMM = "tarvelin";
// The longest sleep between two heartbeats and two looks at the stop flag.
const std::chrono::milliseconds SLEEP_SLICE(100);
// Both under /run, which the system empties at boot: a record never outlives the boot whose changes it
// names.
const char* const INSTANCE_LOCK_FILE = "/run/tarvelin/tarvelin.pid";
const char* const CHANGE_RECORD_FILE = "/run/tarvelin/changes";

void ApplyLogLevel(SysLogLevel level)
{
    auto entry = g_sysLogLevelMap.find(level);
    if (entry != g_sysLogLevelMap.end()) {
        LoggerCtl::GetInstance()->level.store(entry->second);
    }
}

void PrintLine(const std::string& text)
{
    std::cout << text << std::endl;
}

// A process that is the daemon: this process's user, and "tarvelin" exactly as its command name or as the
// file name of its executable. Started through a link of another name, the daemon keeps its executable's;
// under a user-mode emulator of another architecture the executable is the emulator's, and the command name
// the daemon's.
bool IsOwnDaemon(const std::string& pid)
{
    const std::string dir = "/proc/" + pid;
    struct stat info {
    };
    if (stat(dir.c_str(), &info) != 0 || info.st_uid != geteuid()) {
        return false;
    }
    RegularFileStream comm(dir + "/comm");
    std::string line;
    if (comm.IsOpen() && std::getline(comm, line) && line == DAEMON_COMM) {
        return true;
    }
    std::string exe;
    if (!ReadLink(dir + "/exe", exe)) {
        return false;
    }
    // An executable replaced since it was started (an upgrade) reads with this mark after its name.
    const std::string replaced = " (deleted)";
    if (exe.size() > replaced.size() && exe.compare(exe.size() - replaced.size(), replaced.size(), replaced) == 0) {
        exe.resize(exe.size() - replaced.size());
    }
    return FileNameOf(exe) == DAEMON_COMM;
}

// A directory standing at `path` itself, not one a link there names.
bool IsDirectoryNotLink(const std::string& path)
{
    struct stat info {
    };
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

Workflow::Workflow()
    : log(LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)), pmuWrapper(PmuWrapper::GetInstance()),
      numaScenario(NumaScenario::GetInstance()), envCheck(EnvCheck::GetInstance())
{
    // The signal handlers reach the watchdog too: it is built here, before any handler exists, so
    // that a handler never constructs it.
    PassiveWatchdog::GetInstance();
}

Workflow* Workflow::GetInstance()
{
    static Workflow instance;
    return &instance;
}

bool Workflow::CheckEnv()
{
    if (!envCheck->CheckHardware()) {
        log.logFunc(LOG_LEVEL_ERROR, "tarvelin doesn't support this CPU hardware.");
        return false;
    }
    return true;
}

bool Workflow::GetConfig(int argc, char** argv)
{
    QxResult warn;
    QxResult res = confCtl.Init(argc, argv, false, conf, warn);
    if (res.code != 0) {
        log.logFunc(LOG_LEVEL_ERROR, res.msg);
        return false;
    }
    if (warn.code != 0) {
        log.logFunc(LOG_LEVEL_WARN, warn.msg);
    }
    if (conf.showVersion) {
        PrintLine(conf.versionInfo);
        return false;
    }
    if (conf.showHelp != HELP_TYPE_OFF) {
        PrintLine(conf.helpInfo);
        return false;
    }
    if (conf.reload) {
        ClientReload();
        return false;
    }
    LoggerCtl::GetInstance()->SetLogFile(conf.logFile);
    ApplyLogLevel(conf.logLevel);
    log.logFunc(LOG_LEVEL_INFO, res.msg);
    log.logFunc(LOG_LEVEL_INFO, "final effective config: \n" + conf.confInfo);
    return true;
}

bool Workflow::CheckWritePlaces()
{
    const LoggerCtl* logger = LoggerCtl::GetInstance();
    if (!logger->logFileRefused.empty()) {
        log.logFunc(LOG_LEVEL_ERROR, RefusedLogFileText() + ".");
        return false;
    }
    std::set<std::string> dirs;
    if (!logger->logFile.empty()) {
        dirs.insert(DirectoryOf(logger->logFile));
    }
    if (conf.metrics) {
        dirs.insert(DirectoryOf(METRICS_PATH));
    }
    // Both directories may lie below the same one others may write: it is said once.
    std::vector<std::string> named;
    for (const std::string& dir : dirs) {
        const std::string place = FirstPlaceOthersMayWrite(dir);
        if (!place.empty() && std::find(named.begin(), named.end(), place) == named.end()) {
            named.push_back(place);
            log.logFunc(LOG_LEVEL_WARN, "the directory " + place +
                                            " may be written by others than root, who could put a link or a file "
                                            "where tarvelin writes.");
        }
    }
    return true;
}

bool Workflow::Claim()
{
    pid_t holder = 0;
    std::string reason;
    switch (instanceLock.Take(INSTANCE_LOCK_FILE, holder, reason)) {
    case InstanceLock::Result::TAKEN:
        break;
    case InstanceLock::Result::HELD:
        log.logFunc(LOG_LEVEL_ERROR, "another tarvelin is already running (" +
                                         (holder > 0 ? "pid " + std::to_string(holder) + ", " : std::string()) +
                                         "lock " + INSTANCE_LOCK_FILE + "), this one exits.");
        return false;
    case InstanceLock::Result::FAILED:
        log.logFunc(LOG_LEVEL_ERROR, "cannot take the single-instance lock: " + reason);
        return false;
    }
    // The daemon never runs without a record it can write, or a kill would leave changes no start puts
    // back; and a directory, unlike a file, is not the daemon's to remove.
    if (IsDirectoryNotLink(CHANGE_RECORD_FILE)) {
        log.logFunc(LOG_LEVEL_ERROR, std::string("the change record ") + CHANGE_RECORD_FILE +
                                         " is a directory, not a file tarvelin can keep its record in: remove it, "
                                         "then start tarvelin again.");
        instanceLock.Release();
        return false;
    }
    // The lock says no daemon runs, but a lock file removed by hand lets a second start take a new one
    // beside a running daemon: the record names its keeper, and a live keeper's record is never repaired.
    // A keeper is a tarvelin: a record naming any other process is a stopped daemon's.
    const StoppedRecord stopped = ReadStoppedRecord(CHANGE_RECORD_FILE);
    const TaskIdentity& owner = stopped.record.owner;
    if (owner.tid != 0 && IsSameLiveTask(owner.tid, owner.startTime) && IsOwnDaemon(std::to_string(owner.tid))) {
        log.logFunc(LOG_LEVEL_ERROR, "another tarvelin is already running (pid " + std::to_string(owner.tid) +
                                         ", change record " + CHANGE_RECORD_FILE + "), this one exits.");
        instanceLock.Release();
        return false;
    }
    RepairStoppedDaemon(stopped);
    if (!ChangeRecord::GetInstance().Open(CHANGE_RECORD_FILE)) {
        log.logFunc(LOG_LEVEL_ERROR,
                    std::string("cannot open the change record ") + CHANGE_RECORD_FILE + ": " + std::strerror(errno));
        instanceLock.Release();
        return false;
    }
    return true;
}

void Workflow::RepairStoppedDaemon(const StoppedRecord& stopped)
{
    // The lock is ours and the record's keeper has ended, so a record left here is a daemon's that ended
    // without its exit: killed, or ended by the watchdog.
    if (!stopped.problem.empty()) {
        LogUnreadRecord(stopped.problem);
        return;
    }
    for (const auto& [kind, counts] : RepairChanges(stopped.record.changes)) {
        const std::string restored = std::to_string(counts.restored);
        const std::string left = std::to_string(counts.leftAlone);
        switch (kind) {
        case RecordedChange::FILE:
            log.logFunc(LOG_LEVEL_INFO,
                        "restored " + restored + " files a stopped tarvelin changed, left " + left + " changed since.");
            break;
        case RecordedChange::THREAD:
            log.logFunc(LOG_LEVEL_INFO, "gave every CPU back to " + restored +
                                            " threads a stopped tarvelin bound, left " + left +
                                            " re-pinned or gone since.");
            break;
        case RecordedChange::DIRECTORY:
            log.logFunc(LOG_LEVEL_INFO, "removed " + restored +
                                            " cgroup directories a stopped tarvelin created, left " + left +
                                            " gone or busy.");
            break;
        }
    }
    const size_t skipped = stopped.record.skippedLines;
    if (skipped == 0) {
        return;
    }
    const std::string lines = std::to_string(skipped) + (skipped == 1 ? " line of " : " lines of ") +
                              CHANGE_RECORD_FILE +
                              " skipped (not in its format, or naming a path tarvelin does not write)";
    if (stopped.record.changes.empty()) {
        LogUnreadRecord(lines);
    } else {
        log.logFunc(LOG_LEVEL_WARN, lines + "; the rest was restored");
    }
}

void Workflow::LogUnreadRecord(const std::string& problem)
{
    log.logFunc(LOG_LEVEL_WARN, "the change record of a stopped tarvelin could not be read: " + problem +
                                    "; what it changed stays as it is");
}

bool Workflow::Init()
{
    log.logFunc(LOG_LEVEL_INFO, "tarvelin init start...");
    bool ok = LoggerCtl::GetInstance()->InitSnapshot(GetSnapshotIntervalMs(conf));
    ok = Metrics::GetInstance().Init(conf.metrics) && ok;
    ok = TuneNumaInfo::GetInstance()->Init() && ok;
    if (!SetResourceLimit(OPEN_FILE_LIMIT)) {
        log.logFunc(LOG_LEVEL_ERROR, "set open file limit to " + std::to_string(OPEN_FILE_LIMIT) + " failed.");
        ok = false;
    }

    tunePolicies = CreateTunePolicies(conf);
    for (auto& policy : tunePolicies) {
        ok = policy->Init(conf) && ok;
    }
    std::vector<QxPmuEvent> events;
    for (const auto& policy : tunePolicies) {
        events.insert(events.end(), policy->allPmuEvents.begin(), policy->allPmuEvents.end());
    }
    ok = pmuWrapper->Init(events, conf.spePeriod) && ok;

    if (!ok) {
        log.logFunc(LOG_LEVEL_ERROR, "workflow init failed.");
        return false;
    }
    log.logFunc(LOG_LEVEL_INFO, "numa topo info: \n" + TuneNumaInfo::GetInstance()->GetTopoInfo());
    log.logFunc(LOG_LEVEL_DEBUG, "pmu period: " + std::to_string(conf.samplingInterval) +
                                     " ms, collect times per tune: " + std::to_string(conf.samplingTimes));
    started = true;
    return true;
}

void Workflow::Run()
{
    PassiveWatchdog& watchdog = PassiveWatchdog::GetInstance();
    watchdog.Start(std::chrono::milliseconds(static_cast<int64_t>(conf.watchdogTimeout) * 1000));
    const auto interval = std::chrono::milliseconds(conf.samplingInterval);
    while (!stopFlag.load()) {
        watchdog.Heartbeat();
        // A steady clock: a step of the wall clock neither stalls the loop nor makes it spin.
        const auto start = std::chrono::steady_clock::now();
        ServerReload();
        if (LoggerCtl::GetInstance()->NeedReloadLog()) {
            ReloadLog();
        }
        Collect();
        UpdateData();
        const bool tunePeriod = IsTunePeriod();
        if (tunePeriod) {
            ScenarioNumaScore score{};
            numaScenario->GetNumaScore(score);
            TunePolicy::GetScore(score);
            numaScenario->ResetScoreParam();
            // The period's changes go into a record a start after a crash can read.
            ChangeRecord::GetInstance().KeepUp();
            Tune();
        }
        CollectDataFree();
        UpdateEvent();

        const auto cost =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log.snapFunc(LOG_LEVEL_TRACE,
                     "run " + std::to_string(loopCnt) + " loop cost " + std::to_string(cost.count()) + " ms");
        SleepUntil(start + interval);
        std::string phases = HealthMonitor::GetInstance()->LogAllIfNeeded();
        if (!phases.empty()) {
            log.logFunc(LOG_LEVEL_TRACE, phases);
        }
        if (tunePeriod) {
            log.snapFunc(LOG_LEVEL_TRACE,
                         "System Metrics: \n" + GetSystemMetricsReport(Metrics::GetInstance().systemMetrics));
            Metrics::GetInstance().Dump();
        }
        UpdateLoopCnt();
    }
    StopWatchdog();
}

void Workflow::ReloadLog()
{
    LoggerCtl* logger = LoggerCtl::GetInstance();
    log.logFunc(LOG_LEVEL_INFO, "tarvelin reload log.");
    logger->ReloadLogFile();
    if (!logger->logFileRefused.empty()) {
        log.logFunc(LOG_LEVEL_WARN,
                    RefusedLogFileText() + (logger->logFd.Get() >= 0 ? "; tarvelin keeps writing the file it had open."
                                                                     : "; tarvelin keeps writing to standard error."));
    }
}

std::string Workflow::RefusedLogFileText() const
{
    const LoggerCtl* logger = LoggerCtl::GetInstance();
    return "the log file " + logger->logFile + " is " + logger->logFileRefused;
}

void Workflow::SleepUntil(std::chrono::steady_clock::time_point end)
{
    // An interval longer than the watchdog's timeout is no stall, and a stop does not wait it out.
    PassiveWatchdog& watchdog = PassiveWatchdog::GetInstance();
    for (auto now = std::chrono::steady_clock::now(); now < end && !stopFlag.load();
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, SLEEP_SLICE));
        watchdog.Heartbeat();
    }
}

void Workflow::StopWatchdog()
{
    // The stop handler only asks the monitor thread to end; the wait for it happens here, on the
    // main thread, whatever stopped the loop.
    PassiveWatchdog& watchdog = PassiveWatchdog::GetInstance();
    watchdog.Stop();
    watchdog.Join();
}

void Workflow::Exit()
{
    pmuWrapper->Close();
    for (auto& policy : tunePolicies) {
        policy->Exit();
    }
    // Every change is undone: a later start has nothing to repair.
    ChangeRecord::GetInstance().Close();
    instanceLock.Release();
    log.snapFunc(LOG_LEVEL_INFO, " config info : \n" + conf.confInfo);
    if (started) {
        log.logFunc(LOG_LEVEL_INFO, "tarvelin exit success.");
    } else {
        log.logFunc(LOG_LEVEL_ERROR, "tarvelin exit after failed init.");
    }
}

void Workflow::Collect()
{
    HealthMonitor* monitor = HealthMonitor::GetInstance();
    monitor->EndPhase("tarvelin_cycle_time");
    monitor->StartPhase("tarvelin_cycle_time");
    monitor->EndPhase("collection");
    monitor->StartPhase("pmu_read");
    for (QxPmuEvent kind : pmuEvents) {
        PmuData*& data = pmuDataMap[kind];
        int& interval = pmuIntervalMap[kind];
        pmuCountMap[kind] = pmuWrapper->Read(kind, &data, interval);
    }
    monitor->EndPhase("pmu_read");
    monitor->StartPhase("collection");
}

void Workflow::UpdateData()
{
    for (QxPmuEvent kind : pmuEvents) {
        numaScenario->UpdatePmu(GetPmuEventLabel(kind), pmuCountMap[kind], pmuDataMap[kind], pmuIntervalMap[kind]);
    }
    for (auto& policy : tunePolicies) {
        policy->UpdatePmuData(pmuEvents, pmuDataMap, pmuIntervalMap, pmuCountMap);
    }
}

void Workflow::Tune()
{
    HealthMonitor::GetInstance()->StartPhase("tune_algorithm");
    for (auto& policy : tunePolicies) {
        policy->Tune();
    }
    HealthMonitor::GetInstance()->EndPhase("tune_algorithm");
}

void Workflow::CollectDataFree()
{
    // Each array is released once, in the pass that read it; no pointer to it outlives the pass.
    for (auto& entry : pmuDataMap) {
        pmuWrapper->Free(entry.second);
        entry.second = nullptr;
    }
}

void Workflow::UpdateEvent()
{
    pmuEvents.clear();
    for (const auto& policy : tunePolicies) {
        pmuEvents.insert(policy->curPmuEvents.begin(), policy->curPmuEvents.end());
    }
}

bool Workflow::IsTunePeriod() const
{
    return conf.samplingTimes == 0 || loopCnt % conf.samplingTimes == 0;
}

void Workflow::UpdateLoopCnt()
{
    ++loopCnt;
    LoggerCtl::GetInstance()->snapshot.UpdateInterval(
        static_cast<int>(std::min<uint32_t>(conf.samplingInterval, INT_MAX)));
    Metrics::GetInstance().UpdateLoopCnt(loopCnt);
}

void Workflow::Stop()
{
    stopFlag.store(true);
}

bool Workflow::SetServerReload()
{
    reloadRequests.fetch_add(1);
    return true;
}

bool Workflow::RealtimeSigInit()
{
    struct sigaction action {
    };
    action.sa_sigaction = SigRtMinHandle;
    // Installed before the start's slow steps: a request that arrives during one must not cut its reads
    // short.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGRTMIN, &action, nullptr) != 0) {
        log.logFunc(LOG_LEVEL_ERROR, "sigaction failed");
        return false;
    }
    return true;
}

void Workflow::ServerReload()
{
    const uint32_t requested = reloadRequests.load();
    if (requested == reloadsApplied) {
        return;
    }
    // Every request beyond the first since the last pass found a reload already pending: one line says
    // them all, however fast they came.
    const uint32_t more = requested - reloadsApplied - 1;
    if (more > 0) {
        log.logFunc(LOG_LEVEL_WARN, "server reload already in progress: " + std::to_string(more) + " more " +
                                        (more == 1 ? "request" : "requests") + " arrived while one was pending");
    }
    reloadsApplied = requested;
    log.logFunc(LOG_LEVEL_INFO, "server start reload config...");
    Conf reloaded = conf;
    QxResult res = confCtl.ParseYaml(TARVELIN_YAML, false, true, reloaded);
    for (const auto& line : confCtl.YamlWarnings()) {
        log.logFunc(LOG_LEVEL_WARN, line);
    }
    if (res.code != 0) {
        log.logFunc(LOG_LEVEL_ERROR, res.msg);
        return;
    }
    if (reloaded.logLevel != conf.logLevel) {
        log.logFunc(LOG_LEVEL_INFO, "log level changed, reload logger");
        ApplyLogLevel(reloaded.logLevel);
        conf.logLevel = reloaded.logLevel;
    }
}

void Workflow::ClientReload()
{
    int pid = 0;
    QxResult res = GetserverPid(pid);
    if (res.code != 0) {
        log.logFunc(LOG_LEVEL_ERROR, res.msg);
        return;
    }
    sigval value{};
    value.sival_int = g_rtSigProcMap.at(RT_SIG_SERVER_RELOAD);
    if (sigqueue(pid, SIGRTMIN, value) == -1) {
        log.logFunc(LOG_LEVEL_ERROR, "send sigqueue failed");
        return;
    }
    log.logFunc(LOG_LEVEL_INFO, "send reload signal to server pid: " + std::to_string(pid) + " success");
}

QxResult GetserverPid(int& pid)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return {1, "Failed to open /proc directory"};
    }
    const std::string self = std::to_string(getpid());
    const pid_t holder = InstanceLockHolder(INSTANCE_LOCK_FILE);
    std::vector<int> found;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        unsigned number = 0;
        if (entry->d_type != DT_DIR || !StringToUint(name, number) || number > INT_MAX || name == self ||
            static_cast<pid_t>(number) != holder) {
            continue;
        }
        if (IsOwnDaemon(name)) {
            found.push_back(static_cast<int>(number));
        }
    }
    if (found.size() != 1) {
        return {1, "Found " + std::to_string(found.size()) + " tarvelin processes, but only one is allowed"};
    }
    pid = found.front();
    return {};
}

void quit_handler(int)
{
    Workflow::GetInstance()->Stop();
    PassiveWatchdog::GetInstance().Stop();
    LoggerCtl::GetInstance()->snapshot.force.store(true);
}

void hup_handler(int)
{
    LoggerCtl::GetInstance()->ReloadPrepare();
}

void SigRtMinHandle(int sig, siginfo_t* info, void*)
{
    if (sig != SIGRTMIN || info == nullptr) {
        return;
    }
    for (const auto& entry : g_rtSigProcMap) {
        if (entry.second == info->si_value.sival_int) {
            if (entry.first == RT_SIG_SERVER_RELOAD) {
                Workflow::GetInstance()->SetServerReload();
            }
            return;
        }
    }
}
