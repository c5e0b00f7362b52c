// The cgroup policy's decisions at the scale users run: a machine of 4 sockets, 16 nodes and 128 CPUs with
// 8 clusters per node, and thousands of sampled processes (in groups of one, and in containers of ten). One
// iteration is a tune period's work between reading the system and writing to it: groups to containers or
// plain groups, re-use of the previous placement and placement of the rest, the balance test, the saved
// solution and the cluster choice. The first iteration finds no earlier placement; later ones re-use it.
// A separate benchmark takes one loop's cycle samples (10 per CPU and 100 ms) into the process records.
#include "src/tune/cgroup/light_tune.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{

constexpr int SOCKETS = 4;
constexpr int NODES = 16;
constexpr int CPUS_PER_NODE = 8;
constexpr int CPUS = NODES * CPUS_PER_NODE;
constexpr uint64_t HZ = 2600000000ULL;
constexpr int PROCESSES_PER_CONTAINER = 10;

void DescribeMachine()
{
    NumaFacts facts;
    facts.numaNum = NODES;
    facts.cpuNum = CPUS;
    for (int node = 0; node < NODES; ++node) {
        facts.cpusOfNode.emplace_back();
        for (int i = 0; i < CPUS_PER_NODE; ++i) {
            facts.cpusOfNode.back().push_back(node * CPUS_PER_NODE + i);
        }
        facts.memTotalKb.push_back(64LL << 20);
        facts.distance.emplace_back();
        for (int other = 0; other < NODES; ++other) {
            facts.distance.back().push_back(other == node ? 10 : 20);
        }
    }
    facts.cpuHz.assign(CPUS, HZ);
    facts.packageIdOf = [](unsigned cpu) { return static_cast<int>(cpu / (CPUS / SOCKETS)); };
    TuneNumaInfo::GetInstance()->Fill(facts);
}

// A policy with its units built and `processes` sampled processes: every tenth group of ten in a container.
void Prepare(LightTune& policy, int processes)
{
    DescribeMachine();
    CgroupManager::BuildUnits(
        *TuneNumaInfo::GetInstance(),
        [](int cpu, uint64_t& id) {
            id = static_cast<uint64_t>(cpu / 2);
            return true;
        },
        policy.cgroupManager.cgroupUnits);
    policy.cgroupGroups.assign(policy.cgroupManager.cgroupUnits.size(), {});
    policy.cgroupHistory.SetSize(static_cast<size_t>(policy.historySize));
    policy.log.logFunc = [](LogLevel, const std::string&) {};
    policy.log.snapFunc = policy.log.logFunc;
    policy.processController.log = policy.log;
    std::mt19937 random(1);
    // Loads that fill about three quarters of the machine.
    std::uniform_real_distribution<double> load(0, 1.5 * CPUS * HZ / processes);
    for (int pid = 1001; pid < 1001 + processes; ++pid) {
        ProcessUnit unit;
        unit.pid = pid;
        unit.groupId = static_cast<int>(policy.processController.processGroups.size());
        unit.load = load(random);
        unit.numaMemory.assign(NODES, 0);
        unit.numaMemory[pid % NODES] = 1 << 20;
        unit.memory = 1 << 20;
        unit.threadPeriods[pid] = 1;
        const int container = (pid / PROCESSES_PER_CONTAINER) % 10 == 0 ? pid / PROCESSES_PER_CONTAINER : -1;
        unit.dockerId = container < 0 ? "" : std::to_string(container);
        policy.processController.processUnits[pid] = unit;
        ProcessGroup group;
        group.processes.push_back(unit);
        group.load = unit.load;
        group.memory = unit.memory;
        policy.processController.processGroups.push_back(group);
    }
}

void BM_PlacementPeriod(benchmark::State& state)
{
    LightTune policy;
    Prepare(policy, static_cast<int>(state.range(0)));
    policy.conf.clusterSchedule = true;
    for (auto _ : state) {
        policy.CollectGroups();
        for (auto& entry : policy.dockers) {
            entry.second.id = entry.first;
        }
        policy.CalProcessAffinity();
        policy.Balance();
        policy.SaveCurrentTuneSolution();
        policy.ClusterSchedule();
        benchmark::DoNotOptimize(policy.groupToCgroup.size());
        // What the period's reset clears, without the system reads of the next period.
        policy.groupToCgroup.clear();
        policy.cgroupManager.Reset();
        for (auto& entry : policy.dockers) {
            entry.second.Reset();
        }
        policy.normalGroups.clear();
        for (auto& groups : policy.cgroupGroups) {
            groups.clear();
        }
    }
    state.counters["placed"] = static_cast<double>(policy.preProcessIdToNumaNode.size());
}
BENCHMARK(BM_PlacementPeriod)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_CycleSamplesOfOneLoop(benchmark::State& state)
{
    ProcessController controller;
    controller.log.logFunc = [](LogLevel, const std::string&) {};
    std::vector<PmuData> records(static_cast<size_t>(CPUS) * 10);
    std::mt19937 random(2);
    std::uniform_int_distribution<int> pid(1001, 1000 + static_cast<int>(state.range(0)));
    for (auto& record : records) {
        record.pid = pid(random);
        record.tid = record.pid;
        record.period = HZ / 100;
    }
    for (auto _ : state) {
        controller.UpdateProcessData(records.data(), static_cast<int>(records.size()), 100);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_CycleSamplesOfOneLoop)->Arg(5000);

} // namespace
