#include "src/tune/numa/numa_tune.h"

#include "src/common/health_monitor.h"
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/common/util.h"
#include "src/tune/change_record.h"
#include "src/tune/numa/numa_migrate.h"
#include "src/tune/numa/placement_decision.h"

#include <numaif.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

namespace
{

// The gate: every this many undecided calls a score just above the upper threshold starts tuning.
const int GATE_COUNTING_CALLS = 100;
const float GATE_UPPER_MARGIN = 0.005F;
const float PER_MILLE = 1000.0F;
const double MS_PER_SECOND = 1000.0;
const float PERCENT = 100.0F;
// How many samples ahead the page records are asked for: enough to cover a fetch from memory while the
// samples between are counted from the cache.
const int PAGE_PREFETCH_AHEAD = 16;

// The word in the NUMA balancing switch; empty when it cannot be read.
std::string NumaBalancingValue()
{
    std::string value;
    return ReadStrFromFile(NB_PATH, value) ? value : "";
}

// Records, before the bind, that thread `tid` is bound to `cpus`: 0, ESRCH when the thread is gone, or the
// errno of a record that cannot hold the binding, which is then not to be made. The CPUs asked for are what is
// recorded, also where the thread's cpuset lets the kernel keep only some of them: a start after a kill reads
// the cpuset for what the kernel made of them, so no line need follow the bind.
int RecordBinding(int tid, const cpu_set_t& cpus)
{
    ChangeRecord& record = ChangeRecord::GetInstance();
    if (!record.IsOpen()) {
        return 0;
    }
    TaskStat stat;
    if (!GetTaskStat(tid, stat) || stat.IsZombie()) {
        return ESRCH;
    }
    return record.ThreadBinding({tid, stat.startTime}, cpus) ? 0 : errno;
}

// A failed bind leaves the thread's CPUs as they were: an earlier binding of ours stays recorded as the
// thread holds it (the record keeps it even when it cannot take its line just now), and a thread we never
// bound is not ours to put back.
void RecordFailedBinding(const TaskIdentity& thread, bool boundBefore)
{
    ChangeRecord& record = ChangeRecord::GetInstance();
    cpu_set_t now;
    CPU_ZERO(&now);
    if (boundBefore && sched_getaffinity(thread.tid, sizeof(now), &now) == 0) {
        record.ThreadStillBound(thread, now);
        return;
    }
    record.ThreadReleased(thread.tid);
}

// The process of `pid` in a table in rising pid; null when it holds none. The search halves the range
// without a branch on the comparison, which a pid from a random page could not predict.
Proc* FindByPid(const std::vector<std::pair<int, Proc*>>& byPid, int pid)
{
    if (byPid.empty()) {
        return nullptr;
    }
    const std::pair<int, Proc*>* first = byPid.data();
    size_t length = byPid.size();
    while (length > 1) {
        const size_t half = length / 2;
        first += static_cast<size_t>(first[half - 1].first < pid) * half;
        length -= half;
    }
    return first->first == pid ? first->second : nullptr;
}

} // namespace

NumaTune::NumaTune() : numaInfo(TuneNumaInfo::GetInstance()) {}

bool NumaTune::Init(const Conf& config)
{
    LoadConf(config);
    SwitchOffNumaBalancing();
    return true;
}

void NumaTune::LoadConf(const Conf& config)
{
    allPmuEvents = {PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE, PMU_EVT_UNCORE};
    curPmuEvents = {PMU_EVT_UNCORE};
    log = LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE);
    conf = config;

    // A policy enabled again (the plug-in) starts clean: nothing of an earlier run is kept.
    procs.clear();
    pages.Clear();
    groupIndex.clear();
    groupNode.clear();
    for (size_t i = 0; i < conf.group.size(); ++i) {
        for (const std::string& name : conf.group[i]) {
            groupIndex[name] = static_cast<int>(i);
            groupNode[static_cast<int>(i)] = -1;
        }
    }
    minIntervalMs = static_cast<int64_t>(conf.samplingInterval) * conf.samplingTimes;
    cyclesIntervalMs = 0;
    avgCycles = 0;
    shouldTune = false;
    lowerScoreNum = 0;
    noProcessSaid = false;
    untunedCycles.assign(NodeCount(), 0);
    memoryBalance.Init(static_cast<int>(NodeCount()));
    WarnInvalidMigrationNodes();
}

void NumaTune::WarnInvalidMigrationNodes()
{
    // By name, so that the warnings come in one order.
    std::map<std::string, std::vector<ProcConf>*> entries;
    for (auto& [name, list] : conf.process) {
        entries[name] = &list;
    }
    for (auto& [name, list] : entries) {
        for (ProcConf& entry : *list) {
            const int node = entry.defaultMigMemNode;
            if (node == -1 || (node >= 0 && static_cast<size_t>(node) < NodeCount())) {
                continue;
            }
            log.logFunc(LOG_LEVEL_WARN, "default-mig-mem-node " + std::to_string(static_cast<uint32_t>(node)) +
                                            " of process " + name + " is not a node of this machine, ignored.");
            entry.defaultMigMemNode = -1;
        }
    }
}

void NumaTune::SwitchOffNumaBalancing()
{
    if (!ProcfsIsNbEnable()) {
        return;
    }
    // A switch the record cannot hold is not made: a start after a crash could not switch it on again.
    const bool recorded = ChangeRecord::GetInstance().FileChanging(NB_PATH, ValueForm::TEXT, NumaBalancingValue(), "0");
    if (recorded) {
        ProcfsChangeNbState(true);
    }
    if (!recorded || NumaBalancingValue() != "0") {
        log.logFunc(LOG_LEVEL_WARN, "switch off numa balancing failed, it stays on.");
        return;
    }
    numaBalancingWasOn = true;
    log.logFunc(LOG_LEVEL_INFO, "switch off numa balancing temporarily.");
}

void NumaTune::RestoreNumaBalancing()
{
    if (!numaBalancingWasOn) {
        return;
    }
    numaBalancingWasOn = false;
    const std::string now = NumaBalancingValue();
    if (now != "0") {
        log.logFunc(LOG_LEVEL_WARN, "numa balancing was changed meanwhile (now " + (now.empty() ? "unreadable" : now) +
                                        "), left as it is.");
        return;
    }
    ProcfsChangeNbState(false);
    if (NumaBalancingValue() != "1") {
        log.logFunc(LOG_LEVEL_WARN, "switch on numa balancing failed.");
        return;
    }
    ChangeRecord::GetInstance().FileRestored(NB_PATH);
    log.logFunc(LOG_LEVEL_INFO, "switch on numa balancing.");
}

void NumaTune::UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                             std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count)
{
    for (QxPmuEvent event : events) {
        auto data = records.find(event);
        auto interval = intervalMs.find(event);
        auto number = count.find(event);
        UpdatePmu(GetPmuEventLabel(event), number == count.end() ? 0 : number->second,
                  data == records.end() ? nullptr : data->second, interval == intervalMs.end() ? 0 : interval->second);
    }
    UpdateForEveryCollect();
}

void NumaTune::UpdatePmu(const std::string& label, int count, const PmuData* records, int intervalMs)
{
    static const std::string CYCLES_LABEL = GetPmuEventLabel(PMU_EVT_CYCLES_SAMPLING);
    static const std::string SPE_LABEL = GetPmuEventLabel(PMU_EVT_SPE);
    if (log.SnapWrites(LOG_LEVEL_TRACE)) {
        log.snapFunc(LOG_LEVEL_TRACE, "update pmu: topic_type " + label + ", data_len " + std::to_string(count));
    }
    if (label == CYCLES_LABEL) {
        cyclesIntervalMs += std::max(intervalMs, 0);
        UpdateCycles(count, records);
    } else if (label == SPE_LABEL) {
        UpdateSpe(count, records);
        UpdatePages(count, records);
        UpdateAccess();
    }
}

void NumaTune::UpdateForEveryCollect()
{
    for (auto& entry : procs) {
        entry.second.Decay();
    }
}

Proc& NumaTune::GetProc(int pid)
{
    return procs.try_emplace(pid, NodeCount()).first->second;
}

template <typename Visit> void NumaTune::ForEachSpeSample(int count, const PmuData* records, Visit visit) const
{
    const uint64_t mask = static_cast<uint64_t>(GetPageMask());
    for (int i = 0; records != nullptr && i < count; ++i) {
        const PmuData& record = records[i];
        int node = -1;
        // Only last-level-cache misses tell where memory is reached from.
        if (record.speExt != nullptr && (record.speExt->event & SPE_EVENT_LLC_MISS) != 0 &&
            UsableSample(record, node)) {
            visit(record, record.speExt->pa & mask, node);
        }
    }
}

void NumaTune::UpdateCycles(int count, const PmuData* records)
{
    for (int i = 0; records != nullptr && i < count; ++i) {
        const PmuData& record = records[i];
        int node = -1;
        // A cycle sample places its thread on the node of its CPU: one that no node lists places nothing.
        if (!UsableSample(record, node) || node < 0) {
            continue;
        }
        Proc& proc = GetProc(record.pid);
        proc.pid = record.pid;
        Thread& thread = proc.GetThread(record.tid);
        thread.cpu = static_cast<int>(record.cpu);
        thread.node = node;
        thread.cycles += record.period;
        thread.decayedCycles += record.period;
    }
}

void NumaTune::UpdateSpe(int count, const PmuData* records)
{
    uint32_t sample = 0;
    // Samples come in runs of one thread: the records of the previous sample's are kept at hand.
    Proc* proc = nullptr;
    Thread* thread = nullptr;
    int procId = 0;
    int threadId = 0;
    ForEachSpeSample(count, records, [&](const PmuData& record, uint64_t, int) {
        if (proc == nullptr || procId != record.pid) {
            proc = &GetProc(record.pid);
            procId = record.pid;
            thread = nullptr;
        }
        if (thread == nullptr || threadId != record.tid) {
            thread = &proc->GetThread(record.tid);
            threadId = record.tid;
        }
        proc->speSamples.push_back({record.tid, record.speExt->va, sample++, 0});
        thread->cpu = static_cast<int>(record.cpu);
    });
}

void NumaTune::UpdatePages(int count, const PmuData* records)
{
    samplePages.clear();
    const size_t nodes = NodeCount();
    const uint64_t mask = static_cast<uint64_t>(GetPageMask());
    // The records of the samples ahead are asked for while this one is counted: their index entries
    // PAGE_PREFETCH_AHEAD samples ahead, the records themselves (their entries at hand by then) half as
    // far.
    const auto keyAhead = [records, count, mask](const PmuData& record, int ahead, uint64_t& key) {
        const std::ptrdiff_t at = &record - records + ahead;
        if (at >= count || records[at].speExt == nullptr) {
            return false;
        }
        key = records[at].speExt->pa & mask;
        return true;
    };
    ForEachSpeSample(count, records, [&](const PmuData& record, uint64_t pageKey, int node) {
        uint64_t key = 0;
        if (keyAhead(record, PAGE_PREFETCH_AHEAD, key)) {
            pages.PrefetchEntry(key);
        }
        if (keyAhead(record, PAGE_PREFETCH_AHEAD / 2, key)) {
            pages.PrefetchRecord(key);
        }
        TunePa& page = pages.Get(pageKey, nodes);
        // A CPU that no node lists counts on no node; the page and its process's access still count.
        page.AddSample(record.pid, record.tid, node < 0 ? nodes : static_cast<size_t>(node), record.speExt->va);
        samplePages.push_back(&page);
    });
}

void NumaTune::UpdateAccess()
{
    const uint64_t mask = static_cast<uint64_t>(GetPageMask());
    for (auto& [pid, proc] : procs) {
        if (proc.speSamples.empty()) {
            continue;
        }
        // The query names each page once, however often the process's samples hit it: a page's record
        // remembers the entry that asks for it.
        const uint64_t query = ++pageQueries;
        // Both walks over the samples find their page records cold (the query itself walks the
        // process's page tables): the record of the sample PAGE_PREFETCH_AHEAD places ahead is asked for.
        // An init-capture: C++17 lets no lambda capture a structured binding by name.
        const auto prefetchAhead = [this, &samples = proc.speSamples](size_t i) {
            if (i + PAGE_PREFETCH_AHEAD < samples.size()) {
                const uint32_t ahead = samples[i + PAGE_PREFETCH_AHEAD].sample;
                if (ahead < samplePages.size()) {
                    PrefetchPage(samplePages[ahead]);
                }
            }
        };
        proc.speVas.clear();
        for (size_t i = 0; i < proc.speSamples.size(); ++i) {
            SpeRef& ref = proc.speSamples[i];
            prefetchAhead(i);
            TunePa* page = ref.sample < samplePages.size() ? samplePages[ref.sample] : nullptr;
            const uint64_t va = ref.va & mask;
            if (page != nullptr && page->query == query && page->queryVa == va) {
                ref.queryEntry = page->queryEntry;
                continue;
            }
            ref.queryEntry = static_cast<uint32_t>(proc.speVas.size());
            proc.speVas.push_back(reinterpret_cast<void*>(ref.va));
            if (page != nullptr) {
                page->query = query;
                page->queryVa = va;
                page->queryEntry = ref.queryEntry;
            }
        }
        queryStatus.assign(proc.speVas.size(), 0);
        // With no target nodes the call only asks where each page lies.
        if (move_pages(pid, proc.speVas.size(), proc.speVas.data(), nullptr, queryStatus.data(), MPOL_MF_MOVE_ALL) ==
            0) {
            const size_t nodes = NodeCount();
            auto thread = proc.threads.end();
            for (size_t i = 0; i < proc.speSamples.size(); ++i) {
                const SpeRef& ref = proc.speSamples[i];
                prefetchAhead(i);
                const int node = queryStatus[ref.queryEntry];
                if (node < 0 || static_cast<size_t>(node) >= nodes) {
                    continue;
                }
                if (thread == proc.threads.end() || thread->first != ref.tid) {
                    thread = proc.threads.find(ref.tid);
                }
                if (thread != proc.threads.end()) {
                    thread->second.access[node] = SaturatingAdd(thread->second.access[node], 1);
                }
                if (ref.sample < samplePages.size()) {
                    TunePa* page = samplePages[ref.sample];
                    page->node = node;
                    proc.AddPageRef(page);
                }
            }
        }
        proc.speVas.clear();
        proc.speSamples.clear();
    }
    samplePages.clear();
}

bool NumaTune::ShouldTuneMemAccess(const float& numaScore, const uint64_t& rxOpsNum, const uint64_t& durationMs)
{
    const float rate = static_cast<float>(rxOpsNum) / static_cast<float>(durationMs);
    const float min = static_cast<float>(conf.minRxOpsPerMs);
    const std::string rateText = "rx ops num (ops/ms): " + FloatToStr(rate, 6);
    // Written so that a rate that is not a number (no operations over no time) fails it.
    if (!(min < rate)) {
        log.Trace(rateText + " <= " + std::to_string(conf.minRxOpsPerMs));
        shouldTune = false;
        return false;
    }
    log.Trace(rateText + " > " + std::to_string(conf.minRxOpsPerMs));
    const float upper = static_cast<float>(conf.maxNumaScore) / PER_MILLE;
    const float lower = static_cast<float>(conf.minNumaScore) / PER_MILLE;
    const std::string scoreText = "score: " + FloatToStr(numaScore, 6);
    if (numaScore > upper) {
        log.Trace(scoreText + " > upper_threshold: " + FloatToStr(upper, 6));
        shouldTune = false;
    } else if (numaScore < lower) {
        log.Trace(scoreText + " < lower_threshold: " + FloatToStr(lower, 6));
        shouldTune = true;
        return true;
    } else {
        log.Trace(scoreText + " is in the range of [" + FloatToStr(lower, 6) + ", " + FloatToStr(upper, 6) + "]");
        if (shouldTune) {
            return true;
        }
    }
    if (++lowerScoreNum <= GATE_COUNTING_CALLS) {
        return shouldTune;
    }
    lowerScoreNum = 0;
    const float upperPlus = upper + GATE_UPPER_MARGIN;
    if (numaScore < upperPlus) {
        log.Trace(scoreText + " < upper_threshold_plus: " + FloatToStr(upperPlus, 6));
        shouldTune = true;
        return true;
    }
    return shouldTune;
}

void NumaTune::Tune()
{
    const ScenarioNumaScore score = GetScenarioNumaScore();
    UncoreMetrics uncore{score.durationMs, score.rxOpsNum, score.rxOuter, score.rxSccl, score.numaScore};
    Metrics::GetInstance().UpdateUncoreMetrics(uncore);
    const bool verdict = ShouldTuneMemAccess(score.numaScore, score.rxOpsNum, score.durationMs);
    log.snapFunc(LOG_LEVEL_TRACE,
                 "numa score: " + FloatToStr(score.numaScore, 6) + ", should tune: " + (verdict ? "1" : "0"));
    if (verdict) {
        tune();
        curPmuEvents.insert(PMU_EVT_SPE);
        curPmuEvents.insert(PMU_EVT_CYCLES_SAMPLING);
    }
}

void NumaTune::tune()
{
    if (procs.empty()) {
        // Nothing sampled tends to stay so (no process of the machine is tuned) while the score keeps the gate
        // open: said every tune period, the line would fill the log.
        if (!noProcessSaid) {
            log.logFunc(LOG_LEVEL_WARN, "no process info collected, skip this tune cycle.");
            noProcessSaid = true;
        }
        return;
    }
    noProcessSaid = false;
    Prepare();
    FindPreferredNode();
    HealthMonitor::GetInstance()->StartPhase("migrate");
    migrate();
    HealthMonitor::GetInstance()->EndPhase("migrate");
    Reset();
}

void NumaTune::Exit()
{
    // Threads gone, zombies, ids now of other threads and threads another tool pinned since are not
    // this policy's to undo, nor described as bound.
    for (auto& [pid, proc] : procs) {
        for (auto it = proc.boundTids.begin(); it != proc.boundTids.end();) {
            it = HoldsBinding(pid, proc, *it) ? std::next(it) : ForgetBinding(proc, it);
        }
    }
    SnapSystem();
    for (auto& [pid, proc] : procs) {
        for (int tid : proc.boundTids) {
            UnbindThread(tid);
        }
        proc.boundTids.clear();
    }
    procs.clear();
    pages.Clear();
    RestoreNumaBalancing();
}

void NumaTune::Prepare()
{
    log.Trace("cycles data interval :" + std::to_string(cyclesIntervalMs) + " ms");
    // Every conversion of cycles to a load in this cycle divides by this interval.
    cyclesIntervalMs = std::max<int64_t>({cyclesIntervalMs, minIntervalMs, 1});
    PrepareProcessAccess();
    PrepareProcessConf();
    PrepareProcessPages();
    PrepareProcessBase();
    PrepareProcessAlg();
}

void NumaTune::PrepareProcessAccess()
{
    // The pages are many times the processes: each finds its process in a table of pids, which stays
    // in the cache where the nodes of the process tree would not.
    std::vector<std::pair<int, Proc*>> byPid;
    byPid.reserve(procs.size());
    for (auto& [pid, proc] : procs) {
        byPid.emplace_back(pid, &proc);
    }
    // Records are made in the order of their first samples, which come in runs of one process.
    Proc* proc = nullptr;
    int procPid = -1;
    for (const TunePa& page : pages) {
        if (page.pid != procPid) {
            proc = FindByPid(byPid, page.pid);
            procPid = page.pid;
        }
        if (proc != nullptr) {
            ++proc->paTypeCount[page.type];
        }
    }
    for (auto& entry : procs) {
        entry.second.CalcAccessRatio();
    }
}

void NumaTune::PrepareProcessConf()
{
    for (auto& [pid, proc] : procs) {
        if (proc.IsInit()) {
            continue;
        }
        ProcStatus status;
        if (!GetProcStatus(static_cast<unsigned long>(pid), status)) {
            log.Trace("get proc status failed for pid " + std::to_string(pid));
            proc.procConf.needTune = false;
            continue;
        }
        proc.name = status.name;
        proc.ppid = status.ppid <= INT_MAX ? static_cast<int>(status.ppid) : -1;
        proc.cmdline = GetCmdline(pid);
        const ProcConf entry = conf.GetProcConf(proc.name, proc.cmdline);
        proc.procConf = entry;
        if (proc.configReads <= 1) {
            ++proc.configReads;
        }
        proc.procConf.needTune = entry.needTune && proc.IsUserProcess() && proc.IsInit();
        if (log.SnapWrites(LOG_LEVEL_TRACE)) {
            log.snapFunc(LOG_LEVEL_TRACE, "set process config: pid " + std::to_string(pid) + ", name " + proc.name +
                                              ", params: " + proc.cmdline +
                                              ", conf_id: " + std::to_string(proc.procConf.confId) +
                                              ", tune: " + (proc.procConf.needTune ? "1" : "0"));
        }
        auto group = groupIndex.find(proc.name);
        if (group != groupIndex.end()) {
            proc.groupId = group->second;
        }
    }
}

void NumaTune::PrepareProcessPages()
{
    for (TunePa& page : pages) {
        page.Prepare();
    }
}

void NumaTune::PrepareProcessBase()
{
    // The lines of removed threads and processes, built only when the log writes them.
    const bool traced = log.SnapWrites(LOG_LEVEL_TRACE);
    std::fill(untunedCycles.begin(), untunedCycles.end(), 0);
    for (auto it = procs.begin(); it != procs.end();) {
        const int pid = it->first;
        Proc& proc = it->second;
        std::vector<int> removed;
        proc.CleanInvalidThreads(pid, removed, untunedCycles);
        // A dropped thread has no binding of this policy left to undo: it is gone, a zombie or its id is
        // another thread's now; or no cycle sample placed it, and then it was never bound.
        for (int tid : removed) {
            auto bound = proc.boundTids.find(tid);
            if (bound != proc.boundTids.end()) {
                ForgetBinding(proc, bound);
            }
        }
        if (traced && !removed.empty()) {
            std::string text = "remove threads " + proc.name + ", pid " + std::to_string(pid) + ": (";
            for (int tid : removed) {
                text += std::to_string(tid) + " ";
            }
            log.snapFunc(LOG_LEVEL_TRACE, text + ")");
        }
        if (!proc.threads.empty()) {
            ReleaseRepinnedThreads(pid, proc, traced);
            proc.PrepareLoad(pid, numaInfo->allCpus);
            ++it;
            continue;
        }
        if (traced) {
            std::string text = "remove pid " + std::to_string(pid) + ": tuned tid (";
            for (int tid : proc.boundTids) {
                text += std::to_string(tid) + ",";
            }
            log.snapFunc(LOG_LEVEL_TRACE, text + ")");
        }
        it = procs.erase(it);
    }
}

void NumaTune::PrepareProcessAlg()
{
    if (conf.memBalance) {
        memoryBalance.Reset();
        if (memoryBalance.IsEnable(numaInfo->nodes)) {
            memoryBalance.Prepare(numaInfo->numaDistance);
        }
    }
    if (memoryBalance.GetState()) {
        memoryBalance.CalPreferredNuma();
    }
    uint64_t sum = 0;
    for (const auto& entry : procs) {
        if (entry.second.procConf.needTune) {
            sum += entry.second.totalCycles;
        }
    }
    // Averaged over the nodes that can run threads.
    size_t nodes = 0;
    for (size_t i = 0; i < NodeCount(); ++i) {
        nodes += numaInfo->nodes[i].cpuNum > 0 ? 1 : 0;
    }
    avgCycles =
        nodes == 0 ? 0 : static_cast<uint64_t>(std::ceil(static_cast<double>(sum) / static_cast<double>(nodes)));
}

void NumaTune::FindPreferredNode()
{
    decision.Run();
}

void NumaTune::migrate()
{
    HealthMonitor* health = HealthMonitor::GetInstance();
    health->StartPhase("MigrateThread");
    if (NeedMigThread()) {
        MigrateThread();
    }
    health->EndPhase("MigrateThread");
    health->StartPhase("MigratePage");
    if (NeedMigPage()) {
        MigratePage();
    }
    health->EndPhase("MigratePage");
    // Whatever the mode, no thread waits for a bind past its tune cycle: the threads it names may be
    // dropped before the next one.
    for (auto& entry : procs) {
        entry.second.toMigrate.clear();
    }
}

bool NumaTune::NeedMigThread() const
{
    return conf.tuneMode == TUNE_MODE_BOTH || conf.tuneMode == TUNE_MODE_THREAD;
}

bool NumaTune::NeedMigPage() const
{
    return conf.tuneMode == TUNE_MODE_BOTH || conf.tuneMode == TUNE_MODE_PAGE;
}

void NumaTune::SetGroupNode(const Proc& proc, int node)
{
    if (proc.groupId != -1) {
        groupNode[proc.groupId] = node;
    }
}

void NumaTune::MigrateThread()
{
    const auto start = std::chrono::steady_clock::now();
    TaskMetrics task{};
    for (auto& [pid, proc] : procs) {
        AddToFigure(task.threadsNum, proc.threads.size());
        std::string msg;
        bool failed = false;
        for (int id : proc.toMigrate) {
            auto thread = proc.threads.find(id);
            if (thread != proc.threads.end() && thread->second.tid > 0 && thread->second.targetNode >= 0) {
                BindThread(pid, proc, thread->second, failed, task, msg);
            }
        }
        if (!msg.empty()) {
            log.snapFunc(LOG_LEVEL_TRACE, "set affinity " + proc.name + ", pid " + std::to_string(pid) +
                                              ", thread num(collect|migrate) " + std::to_string(proc.threads.size()) +
                                              "|" + std::to_string(proc.toMigrate.size()) + ": " + msg);
        }
    }
    task.migrateCostUs = MetricsFigure(static_cast<uint64_t>(std::max<int64_t>(MicrosecondsSince(start), 0)));
    Metrics::GetInstance().UpdateTaskMetrics(task);
}

void NumaTune::BindThread(int pid, Proc& proc, Thread& thread, bool& failed, TaskMetrics& task, std::string& msg)
{
    const int node = thread.targetNode;
    const std::string text = proc.socketBound
                                 ? "s" + std::to_string(static_cast<unsigned>(numaInfo->SocketOfNode(node)))
                                 : "n" + std::to_string(node);
    const cpu_set_t* mask = BindMask(*numaInfo, node, proc.socketBound, thread.phyCore);
    thread.phyCore = false;
    int err = 0;
    if (mask == nullptr) {
        err = EINVAL;
    } else if (!IsSameLiveThread(pid, thread.tid, thread.startTime)) {
        // An exited thread's id may already name another thread, which is not ours to bind.
        err = ESRCH;
    } else {
        // A binding the record cannot hold is not made: a start after a crash could not undo it.
        err = RecordBinding(thread.tid, *mask);
        if (err == 0 && sched_setaffinity(thread.tid, sizeof(cpu_set_t), mask) != 0) {
            err = errno;
            RecordFailedBinding({thread.tid, thread.startTime}, proc.boundTids.count(thread.tid) != 0);
        }
    }
    if (err != 0) {
        proc.placed = false;
        proc.targetNode = -1;
        SetGroupNode(proc, -1);
        AddToFigure(task.bindFailNum, 1);
        failed = true;
    } else {
        thread.boundNode = node;
        // What the kernel made of the mask (it keeps only the CPUs the thread's cpuset allows) is what
        // later checks find while the binding is ours.
        if (sched_getaffinity(thread.tid, sizeof(cpu_set_t), &thread.boundMask) != 0) {
            thread.boundMask = *mask;
        }
        proc.boundTids.insert(thread.tid);
        SetGroupNode(proc, node);
        AddToFigure(task.bindSuccessNum, 1);
        if (failed) {
            // A process whose threads are only partly where it was placed has no placement.
            proc.placed = false;
            proc.targetNode = -1;
            SetGroupNode(proc, -1);
        }
    }
    msg += "[" + std::to_string(thread.tid) + ">" + text + ", L(" + FloatToStr(CyclesToLoad(thread.cycles), 2) + "), " +
           std::strerror(err) + "]";
}

void NumaTune::MigratePage()
{
    MemMetrics mem{};
    const long pageKb = GetPageSizeKb();
    std::vector<uint64_t> freePages(NodeCount(), 0);
    for (size_t i = 0; i < NodeCount(); ++i) {
        const uint64_t freeKb = GetNumaFreeMem(static_cast<int>(i));
        if (i < static_cast<size_t>(METRICS_MAX_NUMA_NODES)) {
            mem.freeMemKb[i] = MetricsFigure(freeKb);
        }
        freePages[i] = pageKb > 0 ? freeKb / static_cast<uint64_t>(pageKb) : 0;
    }
    for (auto& [pid, proc] : procs) {
        if (proc.procConf.needTune) {
            MigrateProcPages(pid, proc, freePages, mem);
        }
    }
    Metrics::GetInstance().UpdateMemMetrics(mem);
}

void NumaTune::MigrateProcPages(int pid, Proc& proc, std::vector<uint64_t>& freePages, MemMetrics& mem)
{
    const int def = proc.procConf.defaultMigMemNode;
    if ((!proc.placed || proc.targetNode < 0) && def == -1) {
        return;
    }
    const uint64_t pageKb = static_cast<uint64_t>(std::max(GetPageSizeKb(), 0L));
    // The sampled pages to move, and their records; or, when all memory moves, the private ranges.
    std::vector<void*> addresses;
    std::vector<TunePa*> records;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const bool allMemory = def == -1 && proc.procConf.migrateAllMemory && proc.targetNode != proc.memNode;
    if (def != -1) {
        // The process keeps this target for the later tune cycles.
        proc.targetNode = def;
    }
    const int target = proc.targetNode;
    if (target < 0 || static_cast<size_t>(target) >= freePages.size()) {
        return;
    }
    const bool targetInRecord = target < METRICS_MAX_NUMA_NODES;
    if (allMemory) {
        proc.GetPrivateRanges(ranges);
    } else {
        for (TunePa* page : proc.pageRefs) {
            if (page->node == target || (def == -1 && (page->node < 0 || page->type == PA_TYPE_PROCS))) {
                continue;
            }
            addresses.push_back(reinterpret_cast<void*>(page->va));
            records.push_back(page);
            if (def == -1 && targetInRecord && page->node < METRICS_MAX_NUMA_NODES) {
                AddToFigure(mem.migrateMatrixKb[page->node][target], pageKb);
            }
        }
    }
    RangePages allPages(std::move(ranges), pageKb * 1024);
    const uint64_t count = allMemory ? allPages.Count() : addresses.size();
    if (allMemory) {
        log.Trace("migrate all memory for " + proc.name + ", pid " + std::to_string(pid) + ", page num " +
                  std::to_string(count) + " from nid " + std::to_string(proc.memNode) + " to " +
                  std::to_string(target));
    }
    if (count == 0) {
        return;
    }
    if (!PagesFitReserve(conf.pageReserve, count, freePages[target])) {
        if (targetInRecord) {
            AddToFigure(mem.giveUpKb[target], count * pageKb);
        }
        return;
    }
    freePages[target] -= count;
    PageMoveOutcome outcome;
    if (allMemory) {
        MoveRangePages(pid, allPages, target, outcome);
    } else {
        std::vector<int> status(addresses.size(), -1);
        MovePages(pid, addresses.data(), addresses.size(), target, status.data(), outcome);
        // A page record follows only a move that reached the page's target.
        for (size_t i = 0; i < records.size(); ++i) {
            if (status[i] == target) {
                records[i]->node = target;
            }
        }
    }
    log.snapFunc(LOG_LEVEL_TRACE, "move_pages " + proc.name + ", pid " + std::to_string(pid) + " > n" +
                                      std::to_string(target) + " , " + std::strerror(outcome.err) + ", page num:" +
                                      std::to_string(count) + " duration " + std::to_string(outcome.costUs) + " us");
    AddToFigure(mem.migrateCostUs, static_cast<uint64_t>(std::max<int64_t>(outcome.costUs, 0)));
    AddToFigure(mem.migratedKb, outcome.moved * pageKb);
    AddToFigure(mem.nonMigratedKb, outcome.notMoved * pageKb);
    AddToFigure(mem.failedMemKb, (outcome.failed + outcome.callFailed) * pageKb);
    if (outcome.err != 0) {
        AddToFigure(mem.failedProcNum, 1);
        return;
    }
    proc.memNode = target;
}

void NumaTune::Reset()
{
    for (auto& entry : procs) {
        entry.second.Reset();
    }
    pages.Clear();
    cyclesIntervalMs = 0;
}

float NumaTune::CyclesToLoad(uint64_t cycles) const
{
    const uint64_t cpuHz = numaInfo->cpuCycles.empty() ? 0 : numaInfo->cpuCycles[0];
    if (cyclesIntervalMs <= 0 || cpuHz == 0) {
        return 0;
    }
    const auto perSecond =
        static_cast<float>(static_cast<double>(cycles) / static_cast<double>(cyclesIntervalMs) * MS_PER_SECOND);
    return perSecond / static_cast<float>(cpuHz) * PERCENT;
}

uint64_t NumaTune::NodeCapacity() const
{
    const unsigned __int128 cap =
        MulDiv(numaInfo->maxCyclesPerNode, static_cast<uint64_t>(std::max<int64_t>(cyclesIntervalMs, 0)), 1000);
    return cap > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(cap);
}

int NumaTune::UnbindThread(int tid) const
{
    const int result = sched_setaffinity(tid, sizeof(cpu_set_t), &numaInfo->allCpus);
    if (result == 0) {
        ChangeRecord::GetInstance().ThreadReleased(tid);
    }
    return result;
}

void NumaTune::ReleaseRepinnedThreads(int pid, Proc& proc, bool traced)
{
    // The preparation has just found every thread alive and the same: only the affinity is asked.
    std::string released;
    for (auto it = proc.boundTids.begin(); it != proc.boundTids.end();) {
        auto thread = proc.threads.find(*it);
        if (thread != proc.threads.end() && ThreadAffinityIs(*it, thread->second.boundMask)) {
            ++it;
            continue;
        }
        if (thread != proc.threads.end()) {
            thread->second.boundNode = -1;
        }
        if (traced) {
            released += std::to_string(*it) + " ";
        }
        it = ForgetBinding(proc, it);
    }
    if (!released.empty()) {
        log.snapFunc(LOG_LEVEL_TRACE, "affinity changed by others " + proc.name + ", pid " + std::to_string(pid) +
                                          ": (" + released + ")");
    }
}

std::set<int>::iterator NumaTune::ForgetBinding(Proc& proc, std::set<int>::iterator bound) const
{
    ChangeRecord::GetInstance().ThreadReleased(*bound);
    return proc.boundTids.erase(bound);
}

bool NumaTune::HoldsBinding(int pid, const Proc& proc, int tid) const
{
    auto thread = proc.threads.find(tid);
    return thread != proc.threads.end() && IsSameLiveThread(pid, tid, thread->second.startTime) &&
           ThreadAffinityIs(tid, thread->second.boundMask);
}

void NumaTune::SnapSystem() const
{
    if (!log.SnapWrites(LOG_LEVEL_TRACE)) {
        return;
    }
    for (const auto& [pid, proc] : procs) {
        std::vector<uint32_t> summary(NodeCount(), 0);
        proc.GetSummary(summary);
        std::string text = "stat before exit: proc " + proc.name + ", pid " + std::to_string(proc.pid) +
                           ", thread num " + std::to_string(proc.threads.size()) + ", mem access ( ";
        for (uint32_t value : summary) {
            text += std::to_string(value) + " ";
        }
        text += "), thread( ";
        for (const auto& [tid, thread] : proc.threads) {
            text += "[" + std::to_string(tid) + ">" +
                    GetBindInfo(static_cast<BindToType>(thread.bindType), thread.boundNode, *numaInfo) + "," +
                    (proc.boundTids.count(tid) != 0 ? "1" : "0") + "]";
        }
        log.snapFunc(LOG_LEVEL_TRACE, text + ")");
    }
}
