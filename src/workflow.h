#pragma once

#include "src/common/conf_ctl.h"
#include "src/common/config.h"
#include "src/common/logger.h"
#include "src/env_check.h"
#include "src/instance_lock.h"
#include "src/pmu_wrapper.h"
#include "src/scenario/numa_scenario.h"
#include "src/tune/change_record.h"
#include "src/tune/tune_policy.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The requests a SIGRTMIN value can carry, and the value that travels with each.
enum RtSigProc { RT_SIG_SERVER_RELOAD = 1 };
extern const std::map<RtSigProc, int> g_rtSigProcMap;

// The logger level of every configured log level.
extern const std::unordered_map<SysLogLevel, LogLevel> g_sysLogLevelMap;

// The daemon's driver: start-up, the collection and tuning loop, reload and shutdown. Everything
// runs on the main thread; the signal handlers only store the atomics marked below.
class Workflow
{
public:
    static Workflow* GetInstance();

    bool CheckEnv();
    // False when the process is to end with status 2: a rejected configuration, a version or help
    // print, or a reload request sent to the running daemon.
    bool GetConfig(int argc, char** argv);
    // Looks at the places the daemon writes in before it changes anything: false, with the reason logged,
    // when something other than a file it may write stands in the log file's place (a link, a FIFO, a
    // directory, a hard link, another user's file...; the process then ends with status 3); a warning
    // naming the first directory others than root may write on the way to each directory written in.
    bool CheckWritePlaces();
    // Makes this process the machine's one daemon: takes the single-instance lock, puts back what a
    // stopped daemon's record still holds, and starts this daemon's record. False, with the reason
    // logged, when another daemon runs (it holds the lock, or still keeps the record) or the lock or the
    // record cannot be had: the process then ends with status 3 before any policy starts.
    bool Claim();
    // Runs every start step whatever an earlier one returned; true when all succeeded.
    bool Init();
    void Run();
    void Exit();

    // Signal-safe: a lock-free store.
    void Stop();
    // Signal-safe: counts one reload request for the loop; always true.
    bool SetServerReload();
    bool RealtimeSigInit();
    // Applies the reload requests that arrived since the last pass.
    void ServerReload();
    void ClientReload();

    uint64_t loopCnt = 0;
    // Set by the stop signal handler.
    std::atomic<bool> stopFlag{false};
    // Reload requests received (by the SIGRTMIN handler) and applied (by the loop). A request that
    // arrives while another is pending or being applied is never lost: the loop applies it next pass.
    std::atomic<uint32_t> reloadRequests{0};
    uint32_t reloadsApplied = 0;
    Conf conf;
    ConfCtl confCtl{CONFIG_TYPE_TARVELIN};
    Log log;
    PmuWrapper* pmuWrapper;
    NumaScenario* numaScenario;
    EnvCheck* envCheck;
    std::vector<std::unique_ptr<TunePolicy>> tunePolicies;
    std::set<QxPmuEvent> pmuEvents{PMU_EVT_UNCORE};
    std::map<QxPmuEvent, PmuData*> pmuDataMap;
    std::map<QxPmuEvent, int> pmuIntervalMap;
    std::map<QxPmuEvent, int> pmuCountMap;
    InstanceLock instanceLock;

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "reload requests are counted in a signal handler");

private:
    Workflow();

    void Collect();
    void UpdateData();
    void Tune();
    void CollectDataFree();
    void UpdateEvent();
    bool IsTunePeriod() const;
    void UpdateLoopCnt();
    // Sleeps in slices, each ending with a heartbeat, until `end` or a stop request.
    void SleepUntil(std::chrono::steady_clock::time_point end);
    void StopWatchdog();
    // Reopens the log file (SIGHUP); what stands in its place and is not written is warned about.
    void ReloadLog();
    // "the log file <path> is <what stands there>, which tarvelin never writes to".
    std::string RefusedLogFileText() const;
    void RepairStoppedDaemon(const StoppedRecord& stopped);
    void LogUnreadRecord(const std::string& problem);

    // Init succeeded: the exit is a clean stop, not the end of a failed start.
    bool started = false;
};

// Stop signals (SIGINT, SIGTERM): end the loop after the current pass.
void quit_handler(int sig);
// SIGHUP: reopen the log file at the start of the next pass.
void hup_handler(int sig);
// SIGRTMIN with the reload value: reload the configuration at the start of the next pass.
void SigRtMinHandle(int sig, siginfo_t* info, void* context);

// The one running daemon: a process other than this one whose command name is "tarvelin", that runs as
// this process's user and that holds the single-instance lock (a reload client, of the same name, holds
// none).
QxResult GetserverPid(int& pid);
