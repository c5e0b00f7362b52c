#pragma once

#include "pmu/pmu.h"
#include "src/common/config.h"
#include "src/common/logger.h"
#include "src/common/metrics.h"
#include "src/tune/numa/memory_balance_algorithm.h"
#include "src/tune/numa/placement_decision.h"
#include "src/tune/numa/tune_pa.h"
#include "src/tune/numa/tune_proc.h"
#include "src/tune/tune_numa_info.h"
#include "src/tune/tune_policy.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The NUMA memory-access policy: the daemon's default policy and the engine of the tuning plug-in.
// After every collection it takes the cycle and SPE samples into its process, thread and page
// records; every tune period it decides from the system NUMA score whether to run a tune cycle:
// prepare the records, choose a node for every process, thread or process group, migrate, and reset
// the per-cycle counts. It switches the kernel's automatic NUMA balancing off while it runs.
//
// Every walk over the records goes in ascending pid and tid, so the same samples give the same
// decision and the same log, whatever the order of the hash tables.
class NumaTune : public TunePolicy
{
public:
    NumaTune();
    NumaTune(const NumaTune&) = delete;
    NumaTune& operator=(const NumaTune&) = delete;

    // TunePolicy.
    bool Init(const Conf& config) override;
    void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                       std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) override;
    void Tune() override;
    void Exit() override;

    // Called by the tuning plug-in directly.
    void UpdatePmu(const std::string& label, int count, const PmuData* records, int intervalMs);
    void UpdateForEveryCollect();
    // The gate: whether this tune period runs a tune cycle.
    bool ShouldTuneMemAccess(const float& numaScore, const uint64_t& rxOpsNum, const uint64_t& durationMs);
    // One tune cycle.
    void tune();

    // Init without the switch of automatic NUMA balancing: the configuration, the log, the groups and
    // the per-node tables; every record and the gate's memory start afresh.
    void LoadConf(const Conf& config);
    // Switches automatic NUMA balancing off when it is on, and remembers that it did only when the
    // switch took.
    void SwitchOffNumaBalancing();
    // Switches automatic NUMA balancing on again when this policy switched it off and it is still off.
    void RestoreNumaBalancing();

    // Per collection.
    void UpdateCycles(int count, const PmuData* records);
    void UpdateSpe(int count, const PmuData* records);
    void UpdatePages(int count, const PmuData* records);
    void UpdateAccess();

    // Per tune cycle.
    void Prepare();
    void PrepareProcessAccess();
    void PrepareProcessConf();
    void PrepareProcessPages();
    void PrepareProcessBase();
    void PrepareProcessAlg();
    void FindPreferredNode();
    // Binds the threads the decision chose and moves their processes' pages, as the tune mode asks,
    // and reports both into the metrics record. Every process's toMigrate is empty afterwards.
    void migrate();
    // The tune mode binds threads ("b" or "t"); moves pages ("b" or "p").
    bool NeedMigThread() const;
    bool NeedMigPage() const;
    // Binds every thread of toMigrate to the CPUs of its target node or socket.
    void MigrateThread();
    // Moves the pages of every placed process (or one with a default memory node) to its node.
    void MigratePage();
    void Reset();

    // Cycles of the tune cycle as a percentage of one CPU at the frequency of CPU 0.
    float CyclesToLoad(uint64_t cycles) const;
    // Cycles one node can give over the tune cycle's interval.
    uint64_t NodeCapacity() const;
    // Gives a thread all CPUs again; the sched_setaffinity result.
    int UnbindThread(int tid) const;
    // One line per known process at exit.
    void SnapSystem() const;
    // The number of nodes of the topology; asked of every sample.
    size_t NodeCount() const
    {
        return std::min(numaInfo->nodes.size(), static_cast<size_t>(std::max(numaInfo->numaNum, 0)));
    }

    Conf conf;
    Log log;
    // By pid.
    std::map<int, Proc> procs;
    // By physical page address: the sampled pages of the current tune cycle.
    TunePaTable pages;
    // Index of the configured group that lists a process name.
    std::unordered_map<std::string, int> groupIndex;
    // Node a group's threads were last bound to, -1 when none; by group index.
    std::map<int, int> groupNode;
    // Cycles of the threads dropped in the current tune cycle, per node.
    std::vector<uint64_t> untunedCycles;
    const TuneNumaInfo* numaInfo;
    // Average cycles per node with CPUs of the tuned processes in the current tune cycle.
    uint64_t avgCycles = 0;
    // This policy switched automatic NUMA balancing off.
    bool numaBalancingWasOn = false;
    // sampling-interval × sampling-times: the shortest interval over which cycles are judged.
    int64_t minIntervalMs = 0;
    // Milliseconds of cycle samples since the last tune cycle.
    int64_t cyclesIntervalMs = 0;
    MemoryBalanceAlgorithm memoryBalance;
    // The gate's memory: its last verdict, and the calls that reached its counting step.
    bool shouldTune = false;
    int lowerScoreNum = 0;
    // A tune cycle found no process and said so; said again only after one that found some.
    bool noProcessSaid = false;
    // The preferred-node decision, run in every tune cycle.
    PlacementDecision decision{*this};

private:
    // The page record of each usable SPE sample of the collection, in the samples' order: the record
    // UpdatePages counted the sample in is the one UpdateAccess gives the page query's node.
    std::vector<TunePa*> samplePages;
    // The answer of a page query; kept from one query to the next.
    std::vector<int> queryStatus;
    // The number of the latest page query.
    uint64_t pageQueries = 0;

    Proc& GetProc(int pid);
    // A sample the records take: pid and tid above 1000. `node` is the node of its CPU, -1 when no node
    // lists the CPU.
    // Inline: every sample of a pass is asked, twice.
    bool UsableSample(const PmuData& record, int& node) const
    {
        if (record.pid <= SAMPLE_ID_MIN || record.tid <= SAMPLE_ID_MIN) {
            return false;
        }
        node = numaInfo->NodeOfCpu(static_cast<int>(record.cpu));
        if (node < 0 || static_cast<size_t>(node) >= NodeCount()) {
            node = -1;
        }
        return true;
    }

    // Samples of pids and tids up to this belong to the system's early processes and are not tuned.
    static const int SAMPLE_ID_MIN = 1000;
    // Calls visit(record, page key, node) for every usable SPE sample, node -1 included.
    template <typename Visit> void ForEachSpeSample(int count, const PmuData* records, Visit visit) const;
    void WarnInvalidMigrationNodes();
    // The bind of one thread of toMigrate; its part of the "set affinity " line goes to `msg`.
    void BindThread(int pid, Proc& proc, Thread& thread, bool& failed, TaskMetrics& task, std::string& msg);
    // The page move of one tuned process, counted into `mem`; freePages is the free pages per node left.
    void MigrateProcPages(int pid, Proc& proc, std::vector<uint64_t>& freePages, MemMetrics& mem);
    // The group's node, when the process belongs to a group.
    void SetGroupNode(const Proc& proc, int node);
    // Once per tune cycle, of the live threads this policy bound: those another tool has pinned since are
    // no longer bound by it, and the decision may bind them again.
    void ReleaseRepinnedThreads(int pid, Proc& proc, bool traced);
    // The binding of `tid` is still this policy's to undo: the thread is the one bound, still runs and
    // still has the affinity this policy gave it.
    bool HoldsBinding(int pid, const Proc& proc, int tid) const;
    // The thread of `bound` is no longer bound by this policy: its affinity is left as it is, and the
    // change record no longer holds it. The next bound thread.
    std::set<int>::iterator ForgetBinding(Proc& proc, std::set<int>::iterator bound) const;
};
