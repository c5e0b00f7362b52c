// The cgroup policy. Placement, re-use, balance and cluster choice as tables of process groups on
// described 2- and 4-node machines (the units built without touching the hierarchy); the policy's tune
// periods with real helper processes on the simulated machine's cpuset hierarchy: a 4-node scratch tree
// with preferred CPU sets served, and the host kernel's hierarchy with a container cgroup.
#include "src/tune/cgroup/light_tune.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/tune/cgroup/cgroup_fixture.h"

#include <gtest/gtest.h>

#include "tests/sim/simcgroup.h"

#include <sys/mount.h>

#include <functional>
#include <optional>

namespace
{

// One CPU's cycles per second on the described machines.
const double CPU = 2000000000.0;

bool PairClusters(int cpu, uint64_t& id)
{
    id = static_cast<uint64_t>(cpu / 2);
    return true;
}

TEST(VecToStrTest, ValuesBetweenBracketsSeparatedByACommaAndABlank)
{
    EXPECT_EQ(VecToStr(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
    EXPECT_EQ(VecToStr(std::vector<uint64_t>{18446744073709551615ULL}), "[18446744073709551615]");
    EXPECT_EQ(VecToStr(std::vector<int>{}), "[]");
}

TEST(PrioElementCompareTest, NodesFirstThenFewestCyclesThenLeastMemoryThenLowestIndex)
{
    CgroupUnit node;
    CgroupUnit socket;
    socket.cgroupType = CGROUP_TYPE_SOCKET;
    PlacementQueue queue;
    node.usedCycles = 5;
    queue.emplace(node, 3);
    node.usedCycles = 1;
    node.usedMemory = 9;
    queue.emplace(node, 2);
    node.usedMemory = 1;
    queue.emplace(node, 1);
    queue.emplace(node, 0);
    queue.emplace(socket, 4);
    std::vector<int> order;
    for (; !queue.empty(); queue.pop()) {
        order.push_back(queue.top().second);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

class LightTuneTableTest : public ::testing::Test
{
protected:
    // Nodes of `cpusPerNode` CPUs at 2 GHz, clusters of two CPUs, 16 GiB per node, nothing booked.
    void Machine(int nodes, int cpusPerNode, int nodesPerSocket, const std::set<int>& empty = {})
    {
        DescribeMachine(nodes, cpusPerNode, nodesPerSocket, empty);
        ASSERT_TRUE(CgroupManager::BuildUnits(*TuneNumaInfo::GetInstance(), PairClusters, Units()));
        policy.cgroupGroups.assign(Units().size(), {});
        policy.cgroupHistory.SetSize(static_cast<size_t>(policy.historySize));
        policy.log = LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE);
        policy.InitProcessController(Conf());
    }

    std::vector<CgroupUnit>& Units() { return policy.cgroupManager.cgroupUnits; }

    // A group of this period: its processes share `cpus` CPUs' worth of load; each has `kb` KB on each node.
    int Group(const std::vector<int>& pids, double cpus, const std::vector<uint64_t>& kb = {},
              const std::string& docker = "")
    {
        const int id = static_cast<int>(policy.processController.processGroups.size());
        ProcessGroup group;
        for (int pid : pids) {
            ProcessUnit unit;
            unit.pid = pid;
            unit.groupId = id;
            unit.load = cpus * CPU / static_cast<double>(pids.size());
            unit.numaMemory = kb;
            for (uint64_t part : kb) {
                unit.memory += part;
            }
            unit.dockerId = docker;
            unit.threadPeriods[pid] = 1;
            group.processes.push_back(unit);
            group.load += unit.load;
            group.memory += unit.memory;
            policy.processController.processUnits[pid] = unit;
        }
        policy.processController.processGroups.push_back(group);
        return id;
    }

    // Places the period's groups as the policy's tune period does, up to the balance step.
    void Place()
    {
        policy.CollectGroups();
        policy.CalProcessAffinity();
    }

    // The period's placement: group id to unit index, and whether as part of a container.
    std::map<int, CgroupPlace> Placed() const { return policy.groupToCgroup; }

    CapturedLog log{LOG_LEVEL_TRACE};
    LightTune policy;
};

TEST_F(LightTuneTableTest, TheFirstGroupGoesToTheNodeOfLeastUsedMemoryAndTheNextToTheOneOfFewerCycles)
{
    Machine(2, 4, 2);
    Units()[0].usedMemory = 1000;
    Units()[1].usedMemory = 500;
    const int first = Group({100}, 1);
    const int second = Group({200}, 1);
    Place();
    EXPECT_EQ(Placed(), (std::map<int, CgroupPlace>{{first, {1, false}}, {second, {0, false}}}));
    EXPECT_EQ(Units()[1].usedCycles, CPU);
    EXPECT_EQ(Units()[2].usedCycles, 2 * CPU) << "both nodes' socket";
    ASSERT_EQ(policy.cgroupGroups[1].size(), 1u);
    EXPECT_EQ(policy.cgroupGroups[1][0].processes[0].pid, 100);
    EXPECT_TRUE(policy.normalGroups[0].assigned);
    EXPECT_TRUE(
        log.Has(LOG_LEVEL_TRACE, "Bind process 100 to cgroup 1, usedCycles: 2000000000.000000, usedMemory: 500"));
}

TEST_F(LightTuneTableTest, PlacementOnAFourNodeMachine)
{
    // Nodes of 2 CPUs (4e9 cycles), sockets of two nodes.
    struct Case {
        std::string name;
        std::vector<double> cpus;              // one group each, pids 100, 200, ...
        std::vector<std::vector<uint64_t>> kb; // per group: KB on each node (empty: none)
        std::vector<uint64_t> usedMemory;      // of the node units before placement
        std::map<int, CgroupPlace> placed;
        std::vector<double> usedCycles; // of all six units afterwards, in CPUs
    };
    const uint64_t full = 16u << 20;
    const Case cases[] = {
        {"one per node, then doubling up",
         {1, 1, 1, 1, 1},
         {},
         {},
         {{0, {0, false}}, {1, {1, false}}, {2, {2, false}}, {3, {3, false}}, {4, {0, false}}},
         {2, 1, 1, 1, 3, 2}},
        {"too large for a node: a socket, which raises its nodes",
         {3, 1.5},
         {},
         {},
         {{0, {4, false}}, {1, {2, false}}},
         {1.5, 1.5, 1.5, 0, 3, 1.5}},
        {"too large for a socket: unplaced", {5, 1}, {}, {}, {{1, {0, false}}}, {1, 0, 0, 0, 1, 0}},
        {"memory already on a node needs no room there, even where there is none left",
         {1, 1},
         {{100, 0, 0, 0}, {100, 0, 0, 0}},
         {full - 50, full - 50, full, full},
         {{0, {0, false}}, {1, {0, false}}},
         {2, 0, 0, 0, 2, 0}},
        {"memory elsewhere needs room: the nodes without it are passed over",
         {1},
         {{0, 0, 0, 100}},
         {full - 50, full - 40, full - 40, full - 40},
         {{0, {3, false}}},
         {0, 0, 0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy = LightTune();
        Machine(4, 2, 2);
        for (size_t i = 0; i < c.usedMemory.size(); ++i) {
            Units()[i].usedMemory = c.usedMemory[i];
        }
        for (size_t g = 0; g < c.cpus.size(); ++g) {
            Group({static_cast<int>(100 * (g + 1))}, c.cpus[g], g < c.kb.size() ? c.kb[g] : std::vector<uint64_t>{});
        }
        Place();
        EXPECT_EQ(Placed(), c.placed);
        std::vector<double> used;
        for (const auto& unit : Units()) {
            used.push_back(unit.usedCycles / CPU);
        }
        EXPECT_EQ(used, c.usedCycles);
    }
}

TEST_F(LightTuneTableTest, ANodeWithoutCpusTakesNothingNotEvenAGroupOfNoLoad)
{
    Machine(2, 4, 2, {0});
    const int idle = Group({100}, 0);
    Place();
    EXPECT_EQ(Placed(), (std::map<int, CgroupPlace>{{idle, {1, false}}}));
    EXPECT_FALSE(policy.IsGroupSuitableForCgroup(policy.normalGroups[0], 0));
}

TEST_F(LightTuneTableTest, ContainersArePlacedWholeAndOneOnASocketStaysUnbound)
{
    Machine(4, 2, 2);
    const int a1 = Group({100}, 1, {}, "ca");
    const int a2 = Group({101}, 0.5, {}, "ca");
    const int big = Group({200}, 3, {}, "cb");
    const int plain = Group({300}, 1);
    Place();
    const DockerInfo& ca = policy.dockers.at("ca");
    const DockerInfo& cb = policy.dockers.at("cb");
    EXPECT_EQ(ca.load, 1.5 * CPU);
    EXPECT_TRUE(ca.assigned);
    EXPECT_EQ(ca.cgroupIdx, 0);
    EXPECT_FALSE(cb.assigned);
    EXPECT_EQ(cb.cgroupIdx, -1) << "a socket is no place for a container's cpuset";
    EXPECT_EQ(Placed(),
              (std::map<int, CgroupPlace>{{a1, {0, true}}, {a2, {0, true}}, {big, {5, true}}, {plain, {1, false}}}));
    EXPECT_EQ(policy.cgroupGroups[0].size(), 2u);
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "Bind process 101 to cgroup 0, usedCycles: 3000000000.000000, usedMemory: 0"));
}

TEST_F(LightTuneTableTest, AUserLimitedContainerIsOnlyBookedOnItsOwnNodeOnceThereIsAnEarlierPlacement)
{
    Machine(2, 4, 2);
    DockerInfo& limited = policy.dockers["cl"];
    limited.id = "cl";
    limited.userLimited = true;
    Group({100}, 1, {}, "cl");
    DockerInfo& unplaced = policy.dockers["cu"];
    unplaced.id = "cu";
    unplaced.userLimited = true;
    Group({200}, 1, {}, "cu");
    limited.UpdateCpus({4, 5, 6, 7}, *TuneNumaInfo::GetInstance());
    ASSERT_EQ(limited.cgroupIdx, 1);
    Place();
    EXPECT_TRUE(Placed().empty()) << "the queue never takes a user-limited container";

    policy.dockers.at("cl").Reset();
    policy.dockers.at("cu").Reset();
    policy.normalGroups.clear();
    policy.preProcessIdToNumaNode[999] = {0, false};
    Place();
    EXPECT_EQ(Placed(), (std::map<int, CgroupPlace>{{0, {1, true}}}));
    EXPECT_FALSE(policy.dockers.at("cl").assigned);
}

TEST_F(LightTuneTableTest, AnEarlierPlacementIsReusedWhileItFitsAndTheFirstPlacedProcessDecides)
{
    Machine(2, 4, 2);
    policy.preProcessIdToNumaNode = {{100, {1, false}}, {201, {1, false}}, {202, {0, false}}, {300, {0, true}}};
    const int kept = Group({100}, 1);
    const int firstDecides = Group({200, 201, 202}, 1);
    const int tooBig = Group({300}, 4); // node 0 had it; now node 0 has no room left for it
    Units()[0].usedCycles = 1 * CPU;
    Place();
    EXPECT_EQ(Placed(),
              (std::map<int, CgroupPlace>{{kept, {1, false}}, {firstDecides, {1, false}}, {tooBig, {2, false}}}));
    EXPECT_TRUE(log.Has(LOG_LEVEL_TRACE, "Pre-bind process 100 to cgroup 1"));
    EXPECT_TRUE(log.Has(LOG_LEVEL_TRACE, "Pre-bind process 201 to cgroup 1"));

    policy.SaveCurrentTuneSolution();
    EXPECT_EQ(policy.preProcessIdToNumaNode.at(200), (CgroupPlace{1, false}));
    EXPECT_EQ(policy.preProcessIdToNumaNode.at(202), (CgroupPlace{1, false}));
    EXPECT_EQ(policy.preProcessIdToNumaNode.at(300), (CgroupPlace{2, false}));
    policy.preProcessIdToNumaNode[400] = {0, false};
    policy.processIdToLlc[400] = {1};
    policy.processIdToLlc[100] = {1};
    policy.CleanPreProcessIdToNumaNode();
    EXPECT_EQ(policy.preProcessIdToNumaNode.count(400), 0u) << "no samples in this period";
    EXPECT_EQ(policy.processIdToLlc.count(400), 0u);
    EXPECT_EQ(policy.preProcessIdToNumaNode.size(), 5u);
    EXPECT_EQ(policy.processIdToLlc.count(100), 1u);
}

// The balance step: history of the node units' used cycles, and the moves from the busiest node.
class LightTuneBalanceTest : public LightTuneTableTest
{
protected:
    // Two nodes of 48 CPUs; the history holds three periods of node cycles (in CPUs) before this one.
    void History(const std::vector<std::pair<double, double>>& earlier, std::pair<double, double> now)
    {
        Machine(2, 48, 1);
        for (const auto& period : earlier) {
            Units()[0].usedCycles = period.first * CPU;
            Units()[1].usedCycles = period.second * CPU;
            policy.cgroupHistory.PushBack(Units());
        }
        Units()[0].usedCycles = now.first * CPU;
        Units()[1].usedCycles = now.second * CPU;
        policy.preProcessIdToNumaNode[1] = {0, false};
    }

    // A group booked on node 1 in this period (in its cgroup's list, and in the controller), with `kb` KB on
    // each of nodes 0 and 1.
    int OnNodeOne(int pid, double cpus, uint64_t kb, const std::string& docker = "")
    {
        const int id = Group({pid}, cpus, {kb, kb}, docker);
        policy.cgroupGroups[1].push_back(policy.processController.processGroups[id]);
        policy.groupToCgroup[id] = {1, !docker.empty()};
        return id;
    }
};

TEST_F(LightTuneBalanceTest, NodesApartByMoreThanTheMarginOverTheHistoryAreBalanced)
{
    History({{10, 34}, {15, 36}, {20, 40}}, {12, 35});
    const int small = OnNodeOne(100, 5, 10);
    const int larger = OnNodeOne(200, 3, 20);
    const int tooMuch = OnNodeOne(300, 20, 30);
    // A container's group that is on node 1 without its container being placed there by the policy.
    const int contained = OnNodeOne(400, 2, 5, "cu");
    Group({500}, 20); // elsewhere, making the load above one node's
    policy.Balance();

    EXPECT_EQ(policy.minOfPeaks, 20 * CPU);
    EXPECT_EQ(policy.maxOfTroughs, 34 * CPU);
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "system load: 50.000000"));
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "system is not balanced, start to balance"));
    EXPECT_EQ(policy.groupToCgroup,
              (std::map<int, CgroupPlace>{
                  {small, {0, false}}, {larger, {0, false}}, {tooMuch, {1, false}}, {contained, {1, true}}}));
    EXPECT_EQ(Units()[0].usedCycles, 20 * CPU);
    EXPECT_EQ(Units()[1].usedCycles, 27 * CPU);
    EXPECT_EQ(Units()[1].usedMemory, 0u) << "saturating, not wrapping";
}

TEST_F(LightTuneBalanceTest, AContainerPlacedOnTheBusiestNodeMovesWhole)
{
    History({{10, 34}, {15, 36}, {20, 40}}, {12, 35});
    const int part1 = OnNodeOne(100, 2, 10, "ca");
    const int part2 = OnNodeOne(101, 2, 10, "ca");
    policy.CollectGroups();
    DockerInfo& container = policy.dockers.at("ca");
    container.id = "ca";
    container.assigned = true;
    container.cgroupIdx = 1;
    Group({500}, 46);
    policy.Balance();
    EXPECT_EQ(policy.dockers.at("ca").cgroupIdx, 0);
    EXPECT_EQ(policy.groupToCgroup, (std::map<int, CgroupPlace>{{part1, {0, true}}, {part2, {0, true}}}));
    EXPECT_EQ(Units()[0].usedCycles, 16 * CPU);
    EXPECT_EQ(Units()[1].usedCycles, 31 * CPU);
}

TEST_F(LightTuneBalanceTest, NoBalanceWithinTheMarginUnderLowLoadOrBeforeAnyPlacement)
{
    History({{10, 24}, {15, 30}, {20, 40}}, {12, 35});
    const int group = OnNodeOne(100, 5, 10);
    Group({500}, 45);
    policy.Balance();
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "system is balanced, no need to balance"));
    EXPECT_EQ(policy.groupToCgroup.at(group), (CgroupPlace{1, false}));

    policy = LightTune();
    History({{10, 34}, {15, 36}, {20, 40}}, {12, 35});
    OnNodeOne(100, 5, 10);
    policy.Balance();
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "system load is low, no need to balance"));
    EXPECT_EQ(policy.groupToCgroup.at(0), (CgroupPlace{1, false}));

    policy = LightTune();
    History({}, {0, 40});
    policy.preProcessIdToNumaNode.clear();
    policy.Balance();
    EXPECT_EQ(policy.cgroupHistory.GetMaxCycles(1), 0.0) << "nothing remembered before a placement";
}

TEST_F(LightTuneBalanceTest, NoPairWhenEveryNodeIsIdleOrFull)
{
    Machine(3, 4, 1, {2});
    EXPECT_TRUE(policy.NumaAdjustMaxAndMin(Units()).empty());
    for (auto& unit : Units()) {
        unit.usedCycles = 8 * CPU;
    }
    EXPECT_TRUE(policy.NumaAdjustMaxAndMin(Units()).empty());
}

TEST_F(LightTuneBalanceTest, ANodeWithoutCpusNeitherLooksIdleNorTakesLoad)
{
    Machine(3, 48, 1, {2});
    for (double busy : {34.0, 36.0, 40.0, 35.0}) {
        Units()[0].usedCycles = (busy - 20) * CPU;
        Units()[1].usedCycles = busy * CPU;
        policy.cgroupHistory.PushBack(Units());
    }
    EXPECT_EQ(policy.GetLimitCycles(), (std::pair<double, double>{20 * CPU, 34 * CPU}));
    const int group = OnNodeOne(100, 5, 10);
    EXPECT_EQ(policy.NumaAdjustMaxAndMin(Units()), (std::map<int, CgroupPlace>{{group, {0, false}}}));
}

TEST_F(LightTuneTableTest, ClustersAreFilledMostFreeFirstAndKeptWhileTheyHaveRoom)
{
    // One node of four CPUs: clusters 0 (CPUs 0-1) and 1 (CPUs 2-3) of 4e9 cycles each.
    Machine(1, 4, 1);
    policy.conf.clusterSchedule = true;
    const int a = Group({100}, 1.5);
    const int b = Group({200, 201}, 1);
    const int c = Group({300}, 2.5);
    for (int id : {a, b, c}) {
        policy.groupToCgroup[id] = {0, false};
    }
    policy.ClusterSchedule();
    EXPECT_EQ(policy.processIdToLlc,
              (std::map<int, std::vector<uint64_t>>{{100, {1}}, {200, {0}}, {201, {0}}, {300, {0, 1}}}));
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "process 300 bind to llc [0, 1]"));
    EXPECT_EQ(Units()[0].llcUnits.at(0).usedCycles, 2 * CPU) << "full";
    EXPECT_EQ(Units()[0].llcUnits.at(1).usedCycles, 2 * CPU) << "full";

    // The next period: the earlier clusters still have room for a and b, not for c with more load.
    policy.cgroupManager.Reset();
    policy.processController.processGroups[c].load = 3.5 * CPU;
    log.lines.clear();
    policy.ClusterSchedule();
    EXPECT_EQ(policy.processIdToLlc.at(100), std::vector<uint64_t>{1});
    EXPECT_EQ(policy.processIdToLlc.at(300), (std::vector<uint64_t>{1, 0}));
    EXPECT_FALSE(log.Has(LOG_LEVEL_DEBUG, "process 100 bind to llc [1]")) << "a kept choice is not logged";

    // A node without clusters gives the empty list.
    Units()[0].llcUnits.clear();
    policy.processIdToLlc.clear();
    policy.ClusterSchedule();
    EXPECT_EQ(policy.processIdToLlc.at(200), std::vector<uint64_t>{});
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "process 200 bind to llc []"));
}

TEST_F(LightTuneTableTest, OnlyCycleSamplesAndTheirIntervalReachTheProcessController)
{
    Machine(2, 4, 2);
    PmuData cycles[2]{};
    cycles[0].pid = 100;
    cycles[0].tid = 100;
    cycles[0].period = 1000;
    cycles[1] = cycles[0];
    PmuData network[1]{};
    network[0].pid = 100;
    network[0].period = 5000;
    std::map<QxPmuEvent, PmuData*> data{{PMU_EVT_CYCLES_SAMPLING, cycles}, {PMU_EVT_NETIF_RX, network}};
    std::map<QxPmuEvent, int> interval{{PMU_EVT_CYCLES_SAMPLING, 100}, {PMU_EVT_NETIF_RX, 70}};
    std::map<QxPmuEvent, int> count{{PMU_EVT_CYCLES_SAMPLING, 2}, {PMU_EVT_NETIF_RX, 1}};
    policy.UpdatePmuData({PMU_EVT_CYCLES_SAMPLING, PMU_EVT_NETIF_RX}, data, interval, count);
    policy.UpdatePmuData({PMU_EVT_NETIF_RX}, data, interval, count);
    policy.UpdatePmuData({PMU_EVT_CYCLES_SAMPLING}, data, interval, count);
    EXPECT_EQ(policy.processController.GetCollectTime(), 200u);
    EXPECT_EQ(policy.processController.processUnits.at(100).load, 4000.0);

    std::map<QxPmuEvent, PmuData*> none;
    std::map<QxPmuEvent, int> zero;
    policy.UpdatePmuData({PMU_EVT_CYCLES_SAMPLING}, none, zero, zero);
    EXPECT_EQ(policy.processController.GetCollectTime(), 200u);
    EXPECT_TRUE(none.empty()) << "the driver's maps are left as they are";
}

// The policy's tune periods on the simulated machine, with real helpers and scripted cycle samples.
class LightTuneSystemTest : public ::testing::Test
{
protected:
    void TearDown() override { RemovePolicyCgroups(); }

    // One loop's samples: each (pid, tid) with `cpus` CPUs' worth of cycles over 100 ms.
    void Samples(const std::vector<std::tuple<int, int, double>>& load)
    {
        std::vector<PmuData> records;
        const double hz = static_cast<double>(TuneNumaInfo::GetInstance()->cpuCycles.at(0));
        for (const auto& entry : load) {
            PmuData record{};
            record.pid = std::get<0>(entry);
            record.tid = std::get<1>(entry);
            record.period = static_cast<uint64_t>(std::get<2>(entry) * hz / 10);
            records.push_back(record);
        }
        std::map<QxPmuEvent, PmuData*> data{{PMU_EVT_CYCLES_SAMPLING, records.data()}};
        std::map<QxPmuEvent, int> interval{{PMU_EVT_CYCLES_SAMPLING, 100}};
        std::map<QxPmuEvent, int> count{{PMU_EVT_CYCLES_SAMPLING, static_cast<int>(records.size())}};
        policy.UpdatePmuData({PMU_EVT_CYCLES_SAMPLING}, data, interval, count);
    }

    // A tune period on `load`, with `midway` run after its look at the processes and containers and before the
    // placement, and `beforeBind` right before its writes.
    void Period(
        const std::vector<std::tuple<int, int, double>>& load, const std::function<void()>& midway = [] {},
        const std::function<void()>& beforeBind = [] {})
    {
        Samples(load);
        policy.CalculateTuneData();
        midway();
        policy.CalProcessAffinity();
        policy.Balance();
        policy.SaveCurrentTuneSolution();
        beforeBind();
        policy.BindProcessesToCgroup();
        policy.Reset();
    }

    // How many lines hold `text`.
    int Said(const std::string& text) const
    {
        return static_cast<int>(
            std::count_if(log.lines.begin(), log.lines.end(), [&](const LogLine& line) { return line.text == text; }));
    }

    CapturedLog log{LOG_LEVEL_DEBUG};
    LightTune policy;
};

TEST_F(LightTuneSystemTest, GroupsAreBoundToTheirNodesAndSocketsAndEveryThreadPrefersItsClusters)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    Conf conf;
    conf.clusterSchedule = true;
    ASSERT_TRUE(policy.Init(conf));
    EXPECT_EQ(policy.allPmuEvents, std::set<QxPmuEvent>{PMU_EVT_CYCLES_SAMPLING});
    EXPECT_EQ(policy.curPmuEvents, std::set<QxPmuEvent>{PMU_EVT_CYCLES_SAMPLING});

    Helper small("qx_small", 1);
    Helper big("qx_big");
    const std::vector<int> smallTids = small.Tids();
    // Its threads; under an emulator, the emulator's own one too.
    ASSERT_GE(smallTids.size(), 2u);
    const double nodeCpus = machine.cpusPerNode;
    policy.Tune(); // the first tune period: no samples yet
    for (int period = 0; period < 2; ++period) {
        Samples({{small.pid, smallTids[0], 0.5}, {small.pid, smallTids[1], 0.5}, {big.pid, big.pid, nodeCpus * 1.5}});
        policy.Tune();
    }

    // The big one fits no node; whatever came first, the small one is alone on a node.
    std::vector<std::string> bigIn;
    std::vector<std::string> smallIn;
    for (const std::string name : {"qx_node0", "qx_node1", "qx_node2", "qx_node3", "qx_socket0", "qx_socket1"}) {
        if (Lists(name, big.pid)) {
            bigIn.push_back(name);
        }
        if (Lists(name, small.pid)) {
            smallIn.push_back(name);
        }
    }
    ASSERT_EQ(bigIn.size(), 1u);
    EXPECT_EQ(bigIn[0].rfind("qx_socket", 0), 0u);
    ASSERT_EQ(smallIn.size(), 1u);
    ASSERT_EQ(smallIn[0].rfind("qx_node", 0), 0u);
    const unsigned node = static_cast<unsigned>(std::stoi(smallIn[0].substr(7)));
    // Its threads prefer the CPUs of one cluster of its node.
    const std::string preferred = ReadFile(qx::sim::PreferredCpusetFile(small.pid, smallTids[1]));
    EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(small.pid, small.pid)), preferred);
    const std::set<std::string> clusterTexts = ClusterCpuTexts(machine, node);
    EXPECT_EQ(clusterTexts.count(preferred), 1u) << preferred;
    EXPECT_FALSE(std::ifstream(qx::sim::PreferredCpusetFile(big.pid, big.pid)).is_open()) << "no list on a socket";
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG,
                        "Assigned process " + std::to_string(small.pid) + " to cgroup " + std::to_string(node)));

    policy.Exit();
    for (const std::string name : {"qx_node0", "qx_node3", "qx_socket0", "qx_socket1"}) {
        EXPECT_FALSE(IsDir(CPUSET_DIR + name)) << name;
    }
    EXPECT_TRUE(Lists("", small.pid));
    EXPECT_TRUE(Lists("", big.pid));
}

TEST_F(LightTuneSystemTest, AContainersCpusetIsRewrittenAndItsProcessesStayInIt)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    TuneNumaInfo::GetInstance()->Init();
    const std::string id = ContainerId(20);
    TestCgroup container("docker/" + id, CgroupText("cpuset.cpus"), "0");
    ASSERT_TRUE(container.ok);
    Helper contained("qx_contained");
    Helper plain("qx_plain");
    ASSERT_TRUE(container.Add(contained.pid));
    ASSERT_TRUE(policy.Init(Conf()));
    policy.Tune();
    // The container sits on the node already; once there is an earlier placement it is booked there too.
    for (int period = 0; period < 2; ++period) {
        Samples({{contained.pid, contained.pid, 0.2}, {plain.pid, plain.pid, 0.2}});
        policy.Tune();
    }

    EXPECT_EQ(ProcsOf(container.path), std::vector<int>{contained.pid});
    EXPECT_EQ(ProcsOf("qx_node0"), std::vector<int>{plain.pid});
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "Modified docker " + id + " cpuset to [0, 1]"));
    EXPECT_EQ(CgroupText(container.path + "/cpuset.cpus"), "0-1");
    // Without cluster scheduling no preferred CPU set is written: the host kernel, which has none, is not
    // asked for one.
    EXPECT_TRUE(std::none_of(log.lines.begin(), log.lines.end(),
                             [](const LogLine& line) { return line.text.find(" to llc ") != std::string::npos; }));

    policy.Exit();
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_TRUE(Lists("", plain.pid));
    EXPECT_EQ(ProcsOf(container.path), std::vector<int>{contained.pid}) << "still in its container";
}

TEST_F(LightTuneSystemTest, ContainersListsAndPreferredSetsArePutBackAtExitUnlessChangedSince)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    const std::string cpus = CgroupText("cpuset.cpus");
    const std::string mems = CgroupText("cpuset.mems");
    TestCgroup ours("docker/" + ContainerId(40), cpus, mems);
    TestCgroup theirs("docker/" + ContainerId(41), cpus, mems);
    ASSERT_TRUE(ours.ok && theirs.ok);
    Helper helper("qx_threads", 1);
    const std::vector<int> tids = helper.Tids();
    ASSERT_GE(tids.size(), 2u);
    const std::string mainSet = qx::sim::PreferredCpusetFile(helper.pid, tids[0]);
    const std::string threadSet = qx::sim::PreferredCpusetFile(helper.pid, tids[1]);
    WriteText(mainSet, "0-1\n");
    ScratchRecord record;
    ASSERT_TRUE(record.ok);
    Conf conf;
    conf.clusterSchedule = true;
    ASSERT_TRUE(policy.Init(conf));
    // Containers the policy placed before, with no process sampled in them since.
    for (const auto& placed : {std::make_pair(ContainerId(40), 1), std::make_pair(ContainerId(41), 2)}) {
        policy.dockers[placed.first].assigned = true;
        policy.dockers[placed.first].cgroupIdx = placed.second;
    }
    policy.Tune();
    Samples({{helper.pid, tids[0], 0.5}, {helper.pid, tids[1], 0.5}});
    policy.Tune();

    EXPECT_EQ(CgroupText(ours.path + "/cpuset.cpus"), qx::sim::CpuListText(machine.CpusOfNode(1)));
    EXPECT_EQ(CgroupText(theirs.path + "/cpuset.mems"), "2");
    const std::string preferred = ReadFile(threadSet);
    EXPECT_NE(preferred, "");
    EXPECT_EQ(ReadFile(mainSet), preferred);
    const std::vector<std::string> recorded = record.Paths(RecordedChange::FILE);
    for (const std::string& path :
         {CPUSET_DIR + ours.path + "/cpuset.cpus", CPUSET_DIR + theirs.path + "/cpuset.mems",
          "/proc/" + std::to_string(helper.pid) + "/task/" + std::to_string(tids[1]) + "/preferred_cpuset"}) {
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), path), recorded.end()) << path;
    }

    // Someone else sets one container's CPUs and one thread's preferred set.
    const std::string theirCpus = qx::sim::CpuListText(machine.CpusOfNode(0));
    ASSERT_TRUE(Echo(CPUSET_DIR + theirs.path + "/cpuset.cpus", theirCpus));
    WriteText(threadSet, "3\n");
    policy.Exit();
    EXPECT_EQ(CgroupText(ours.path + "/cpuset.cpus"), cpus);
    EXPECT_EQ(CgroupText(ours.path + "/cpuset.mems"), mems);
    EXPECT_EQ(CgroupText(theirs.path + "/cpuset.cpus"), theirCpus);
    EXPECT_EQ(CgroupText(theirs.path + "/cpuset.mems"), mems);
    EXPECT_EQ(ReadFile(mainSet), "0-1");
    EXPECT_EQ(ReadFile(threadSet), "3\n");
    EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
    EXPECT_TRUE(record.Paths(RecordedChange::DIRECTORY).empty());
}

// A container the policy placed is removed and started again under its id, its owner having limited it
// meanwhile: seen gone in a tune period between, made again between two, between a period's look and its
// writes, or looked at while its maker has set its CPUs but not yet its nodes. It is a new container: on one node's
// CPUs the policy writes that node's list into it, on two nodes' it leaves it alone; the record a start after a
// crash reads and the exit put back its own lists, never the removed one's. A period that finds it on no node, or
// whose write it refuses (the write was decided for the removed one), says that it failed to modify it.
TEST_F(LightTuneSystemTest, AContainerStartedAgainUnderItsIdIsANewOneWithItsOwnListsToPutBack)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    const std::string nodeOne = qx::sim::CpuListText(machine.CpusOfNode(1));
    std::vector<unsigned> lastTwoNodes = machine.CpusOfNode(2);
    for (unsigned cpu : machine.CpusOfNode(3)) {
        lastTwoNodes.push_back(cpu);
    }
    enum When { SEEN_GONE, BETWEEN_PERIODS, BETWEEN_LOOK_AND_WRITES, WHILE_SET_UP };
    struct Case {
        std::string name;
        When when;
        std::string cpus;
        std::string mems;
        std::string writtenMems;  // what the policy leaves in it
        std::string recordedMems; // the original recorded for its nodes; empty for none
        bool failed;              // "Failed to modify docker <id> cpuset" in some period
    };
    const Case cases[] = {
        {"seen gone, one node", SEEN_GONE, nodeOne, "0-1", "1", "0-1", true},
        {"made again between two periods, one node", BETWEEN_PERIODS, nodeOne, "0-1", "1", "0-1", false},
        {"made again between two periods, two nodes", BETWEEN_PERIODS, qx::sim::CpuListText(lastTwoNodes), "2-3", "2-3",
         "", true},
        {"made again between a look and the writes, one node", BETWEEN_LOOK_AND_WRITES, nodeOne, "0-1", "1", "0-1",
         true},
        {"looked at while its maker sets it up, one node", WHILE_SET_UP, nodeOne, "0-1", "1", "0-1", true},
    };
    TestCgroup parent("docker", all, allNodes);
    Helper helper("qx_contained");
    ASSERT_TRUE(parent.ok);
    // A tune period, with `midway` run between its look at the containers and its writes.
    const auto period = [&](const std::function<void()>& midway) { Period({{helper.pid, helper.pid, 0.5}}, midway); };
    const auto nothing = [] {};
    unsigned n = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = ContainerId(n++);
        const std::string path = "docker/" + id;
        ScratchRecord record;
        ASSERT_TRUE(record.ok);
        std::optional<TestCgroup> container(std::in_place, path, all, allNodes);
        ASSERT_TRUE(container->ok && container->Add(helper.pid));
        policy = LightTune();
        ASSERT_TRUE(policy.Init(Conf()));
        policy.Tune();
        period(nothing);
        period(nothing);
        ASSERT_EQ(CgroupText(path + "/cpuset.cpus"), qx::sim::CpuListText(machine.CpusOfNode(0)))
            << "placed on the first of the idle nodes";

        container.reset();
        const auto startAgain = [&] {
            container.emplace(path, c.cpus, c.mems);
            EXPECT_TRUE(container->ok && container->Add(helper.pid));
        };
        if (c.when == SEEN_GONE) {
            period(nothing);
        }
        if (c.when == BETWEEN_LOOK_AND_WRITES) {
            period(startAgain);
            EXPECT_EQ(CgroupText(path + "/cpuset.mems"), c.mems) << "not written with the removed one's place";
        } else if (c.when == WHILE_SET_UP) {
            container.emplace(path, c.cpus, "");
            ASSERT_TRUE(container->ok);
            period(nothing);
            EXPECT_EQ(CgroupText(path + "/cpuset.mems"), "") << "nothing written into a cgroup being set up";
            EXPECT_TRUE(record.Paths(RecordedChange::FILE).empty());
            ASSERT_TRUE(Echo(CPUSET_DIR + path + "/cpuset.mems", c.mems) && container->Add(helper.pid));
        } else {
            startAgain();
        }
        period(nothing);
        EXPECT_EQ(CgroupText(path + "/cpuset.cpus"), c.cpus);
        EXPECT_EQ(CgroupText(path + "/cpuset.mems"), c.writtenMems);
        EXPECT_EQ(ScratchRecord::File(CPUSET_DIR + path + "/cpuset.mems").original, c.recordedMems);
        EXPECT_EQ(ScratchRecord::File(CPUSET_DIR + path + "/cpuset.cpus").original,
                  c.recordedMems.empty() ? "" : c.cpus);
        EXPECT_EQ(log.Has(LOG_LEVEL_WARN, "Failed to modify docker " + id + " cpuset"), c.failed);

        policy.Exit();
        EXPECT_EQ(CgroupText(path + "/cpuset.cpus"), c.cpus);
        EXPECT_EQ(CgroupText(path + "/cpuset.mems"), c.mems);
    }
}

// A plain process the period found in the root cpuset is moved into its unit once: a period that finds it there
// writes no cgroup.procs (every write holds every fork, exit and exec of the machine, whether it moves the process
// or not). Moved back out by someone else, it is moved into its unit again, and said to be.
TEST_F(LightTuneSystemTest, AProcessIsMovedIntoItsUnitOnlyWhenItIsNotThere)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    ASSERT_TRUE(policy.Init(Conf()));
    Helper small("qx_small");
    Helper pair("qx_pair", 1);
    const std::vector<int> pairTids = pair.Tids();
    ASSERT_GE(pairTids.size(), 2u);
    const std::vector<std::tuple<int, int, double>> load{
        {small.pid, small.pid, 0.5}, {pair.pid, pairTids[0], 0.5}, {pair.pid, pairTids[1], 0.5}};
    policy.Tune();
    Period(load);
    const std::string smallIn = CgroupOf(small.pid);
    const std::string pairIn = CgroupOf(pair.pid);
    ASSERT_EQ(smallIn.rfind("/qx_node", 0), 0u) << smallIn;
    ASSERT_EQ(pairIn.rfind("/qx_node", 0), 0u) << pairIn;
    const std::string smallAssigned =
        "Assigned process " + std::to_string(small.pid) + " to cgroup " + smallIn.substr(8);
    EXPECT_EQ(Said(smallAssigned), 1);

    uint64_t writes = simcgroup::ProcsWrites();
    for (int steady = 0; steady < 3; ++steady) {
        Period(load);
    }
    EXPECT_EQ(simcgroup::ProcsWrites() - writes, 0u) << "no process written into the cgroup it is in";
    EXPECT_EQ(CgroupOf(small.pid), smallIn);
    EXPECT_EQ(CgroupOf(pair.pid), pairIn);
    EXPECT_EQ(Said(smallAssigned), 1);

    ASSERT_TRUE(Echo(CPUSET_DIR + "cgroup.procs", std::to_string(small.pid)));
    writes = simcgroup::ProcsWrites();
    Period(load);
    EXPECT_EQ(simcgroup::ProcsWrites() - writes, 1u);
    EXPECT_EQ(CgroupOf(small.pid), smallIn);
    EXPECT_EQ(Said(smallAssigned), 2);
    policy.Exit();
}

// A plain process the period found in its unit or in the root cpuset, moved into a container between the period's
// look and its writes, stays in the container: the period moves a process only from where it found it.
TEST_F(LightTuneSystemTest, AProcessMovedIntoAContainerAfterThePeriodsLookStaysThere)
{
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
    }
    TuneNumaInfo::GetInstance()->Init();
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    TestCgroup parent("docker", all, allNodes);
    ASSERT_TRUE(parent.ok);
    const struct {
        const char* name;
        int placedPeriods; // periods before the move
    } cases[] = {{"found in the root cpuset", 0}, {"found in its unit", 2}};
    unsigned id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy = LightTune();
        ASSERT_TRUE(policy.Init(Conf()));
        Helper moved("qx_moved");
        const std::string pid = std::to_string(moved.pid);
        TestCgroup container("docker/" + ContainerId(id++), all, allNodes);
        ASSERT_TRUE(container.ok);
        const std::vector<std::tuple<int, int, double>> load{{moved.pid, moved.pid, 0.5}};
        policy.Tune();
        for (int i = 0; i < c.placedPeriods; ++i) {
            Period(load);
        }
        const bool placed = c.placedPeriods > 0;
        ASSERT_EQ(CgroupOf(moved.pid).rfind(placed ? "/qx_" : "/", 0), 0u) << CgroupOf(moved.pid);
        log.lines.clear();

        Period(load, [&] { ASSERT_TRUE(container.Add(moved.pid)); });
        EXPECT_EQ(ProcsOf(container.path), std::vector<int>{moved.pid});
        Period(load);
        EXPECT_EQ(ProcsOf(container.path), std::vector<int>{moved.pid}) << "a process of the container since";
        EXPECT_TRUE(std::none_of(log.lines.begin(), log.lines.end(), [&](const LogLine& line) {
            return line.text.find("ssign process " + pid + " ") != std::string::npos ||
                   line.text.find("ssigned process " + pid + " ") != std::string::npos;
        }));
        policy.Exit();
        EXPECT_EQ(ProcsOf(container.path), std::vector<int>{moved.pid});
    }
}

// A plain process the period finds in a cpuset that is neither the root nor a unit (another tool's, a pod's) is placed
// on a unit as any other, but stays where it is, period after period: whoever put it there keeps it there. On the
// scratch tree, whose library counts them, not one write to a cgroup.procs is made for it.
TEST_F(LightTuneSystemTest, AProcessInAnotherToolsCpusetStaysThere)
{
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
    }
    const bool counted = qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::TREE;
    TuneNumaInfo::GetInstance()->Init();
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    for (const std::string path : {"othertool", "kubepods/burstable/pod7f3e"}) {
        SCOPED_TRACE(path);
        TestCgroup outside(path, all, allNodes);
        Helper helper("qx_outside");
        ASSERT_TRUE(outside.ok && outside.Add(helper.pid));
        const std::string pid = std::to_string(helper.pid);
        policy = LightTune();
        ASSERT_TRUE(policy.Init(Conf()));
        log.lines.clear();
        policy.Tune();
        const uint64_t writes = simcgroup::ProcsWrites();
        for (int period = 0; period < 5; ++period) {
            Period({{helper.pid, helper.pid, 0.5}});
            EXPECT_EQ(CgroupOf(helper.pid), "/" + path) << "period " << period;
        }
        if (counted) {
            EXPECT_EQ(simcgroup::ProcsWrites() - writes, 0u);
        }
        EXPECT_EQ(policy.preProcessIdToNumaNode.count(helper.pid), 1u) << "placed on a unit all the same";
        EXPECT_TRUE(std::none_of(log.lines.begin(), log.lines.end(), [&](const LogLine& line) {
            return line.text.find("ssign process " + pid + " ") != std::string::npos ||
                   line.text.find("ssigned process " + pid + " ") != std::string::npos;
        }));
        policy.Exit();
        EXPECT_EQ(ProcsOf(outside.path), std::vector<int>{helper.pid});
    }
}

// /dev/null in the place of a file of the simulated machine's namespace for the object's life, as a container
// runtime masks a file of /proc: it opens, but as no regular file.
class MaskedFile
{
public:
    explicit MaskedFile(const std::string& path) : path(path)
    {
        ok = mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~MaskedFile()
    {
        if (ok) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    MaskedFile(const MaskedFile&) = delete;
    MaskedFile& operator=(const MaskedFile&) = delete;

    const std::string path;
    bool ok = false;
};

// An empty directory in the place of a file that is not there, for the object's life.
class DirectoryInPlace
{
public:
    explicit DirectoryInPlace(const std::string& path) : path(path) { ok = mkdir(path.c_str(), 0755) == 0; }
    ~DirectoryInPlace()
    {
        if (ok) {
            rmdir(path.c_str());
        }
    }
    DirectoryInPlace(const DirectoryInPlace&) = delete;
    DirectoryInPlace& operator=(const DirectoryInPlace&) = delete;

    const std::string path;
    bool ok = false;
};

// A failure that lasts comes again every tune period, and is said once, and again when it changes:
//  - a move the kernel refuses (every unit's cgroup emptied of its nodes by someone else), per process and unit: the
//    process grows from a node's load to more than a node holds, and is placed on a socket;
//  - a preferred CPU set that cannot be written (something that is no file in the place of its main thread's), per
//    process and clusters: the process grows from one cluster's load to two clusters';
//  - memory that cannot be read (its numa_maps masked), per process: read in a period between, it fails anew.
// The process is the only one sampled, on the 4-node machine: placed on the first of the idle nodes, node 0 (clusters
// 0 and 1, of two CPUs each, the larger id first between equals), or of the idle sockets, socket 0 (unit 4).
TEST_F(LightTuneSystemTest, ALastingFailureIsSaidOnceAndAgainWhenItChanges)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    ASSERT_EQ(machine.cpusPerNode, 4u);
    ASSERT_EQ(machine.clustersPerNode, 2u);
    enum Failure { MOVE, PREFERRED_SET, MEMORY };
    const struct {
        const char* name;
        Failure failure;
        double cpus;    // the load before the change
        double changed; // and after it
        // The warnings, whole: the first said before the change, the second after it.
        std::function<std::vector<std::string>(const std::string& pid)> said;
    } cases[] = {
        {"a move refused", MOVE, 0.5, 6,
         [](const std::string& pid) {
             return std::vector<std::string>{"Failed to assign process " + pid + " to cgroup 0",
                                             "Failed to assign process " + pid + " to cgroup 4"};
         }},
        {"a preferred set not written", PREFERRED_SET, 0.5, 3,
         [](const std::string& pid) {
             return std::vector<std::string>{"Failed to set process " + pid + " to llc [1]",
                                             "Failed to set process " + pid + " to llc [1, 0]"};
         }},
        {"memory not read", MEMORY, 0.5, 0.5,
         [](const std::string& pid) {
             return std::vector<std::string>{"Get memory failed for pid " + pid, "Get memory failed for pid " + pid};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Helper helper("qx_failing");
        const std::string pid = std::to_string(helper.pid);
        const std::vector<std::string> said = c.said(pid);
        Conf conf;
        conf.clusterSchedule = true;
        policy = LightTune();
        ASSERT_TRUE(policy.Init(conf));
        const std::string numaMaps = "/proc/" + pid + "/numa_maps";
        std::optional<MaskedFile> masked;
        std::optional<DirectoryInPlace> planted;
        if (c.failure == MOVE) {
            for (const std::string unit :
                 {"qx_node0", "qx_node1", "qx_node2", "qx_node3", "qx_socket0", "qx_socket1"}) {
                ASSERT_TRUE(Echo(CPUSET_DIR + unit + "/cpuset.mems", "\n")) << unit;
            }
        } else if (c.failure == PREFERRED_SET) {
            planted.emplace(qx::sim::PreferredCpusetFile(helper.pid, helper.pid));
            ASSERT_TRUE(planted->ok);
        } else {
            masked.emplace(numaMaps);
            ASSERT_TRUE(masked->ok);
        }
        log.lines.clear();
        policy.Tune();
        const auto warnings = [this] {
            std::vector<std::string> texts;
            for (const LogLine& line : log.lines) {
                if (line.level == LOG_LEVEL_WARN) {
                    texts.push_back(line.text);
                }
            }
            return texts;
        };
        const auto period = [&](double cpus) {
            Samples({{helper.pid, helper.pid, cpus}});
            policy.Tune();
        };
        for (int i = 0; i < 3; ++i) {
            period(c.cpus);
        }
        EXPECT_EQ(warnings(), std::vector<std::string>{said[0]});

        if (c.failure == MEMORY) {
            masked.reset();
            period(c.cpus);
            masked.emplace(numaMaps);
            ASSERT_TRUE(masked->ok);
        }
        for (int i = 0; i < 3; ++i) {
            period(c.changed);
        }
        EXPECT_EQ(warnings(), said);
        policy.Exit();
    }
}

// The change record refuses one container's list, says so once, and the policy with it; in a later period, a write
// into another container fails for a reason of its own. That failure is said: the refusal said before does not
// silence it. Each is said once while the condition lasts.
TEST_F(LightTuneSystemTest, AFailureToModifyAContainerIsSaidAfterAnotherContainersRefusalWasSaid)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TuneNumaInfo::GetInstance()->Init();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    TestCgroup parent("docker", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    ASSERT_TRUE(parent.ok);
    enum Failure { MADE_AGAIN, NO_UNIT };
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {{"its cgroup made again since the look", MADE_AGAIN}, {"placed on no unit", NO_UNIT}};
    unsigned id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRecord record;
        ASSERT_TRUE(record.ok);
        // Each limited by its user to a node: the first to node 0, with a control byte in its node list, which
        // the change record cannot hold; the second to node 1.
        const std::string refusedId = ContainerId(id++);
        const std::string failingId = ContainerId(id++);
        TestCgroup refused("docker/" + refusedId, qx::sim::CpuListText(machine.CpusOfNode(0)), "0");
        const std::string failingCpus = qx::sim::CpuListText(machine.CpusOfNode(1));
        std::optional<TestCgroup> failing(std::in_place, "docker/" + failingId, failingCpus, "1");
        Helper inRefused("qx_refused");
        Helper inFailing("qx_failing");
        ASSERT_TRUE(refused.ok && failing->ok && refused.Add(inRefused.pid) && failing->Add(inFailing.pid));
        ASSERT_TRUE(qx::sim::ReplaceFileText(CPUSET_DIR + refused.path + "/cpuset.mems", "0\x01\n"));
        const std::vector<std::tuple<int, int, double>> load{{inRefused.pid, inRefused.pid, 0.2},
                                                             {inFailing.pid, inFailing.pid, 0.2}};
        policy = LightTune();
        ASSERT_TRUE(policy.Init(Conf()));
        log.lines.clear();
        Period(load);
        const std::string refusedSaid = "Failed to modify docker " + refusedId + " cpuset";
        const std::string failingSaid = "Failed to modify docker " + failingId + " cpuset";
        ASSERT_EQ(Said(refusedSaid), 1);
        ASSERT_EQ(Said(failingSaid), 0);
        ASSERT_EQ(CgroupText(failing->path + "/cpuset.mems"), "1");

        const auto madeAgain = [&] {
            if (c.failure == MADE_AGAIN) {
                failing.reset();
                failing.emplace("docker/" + failingId, failingCpus, "1");
                ASSERT_TRUE(failing->ok && failing->Add(inFailing.pid));
            }
        };
        const auto noUnit = [&] {
            if (c.failure == NO_UNIT) {
                policy.dockers.at(failingId).cgroupIdx = 99;
            }
        };
        Period(load, madeAgain, noUnit);
        EXPECT_EQ(Said(refusedSaid), 1);
        EXPECT_EQ(Said(failingSaid), 1);
        Period(
            load, [] {}, noUnit);
        EXPECT_EQ(Said(refusedSaid), 1);
        EXPECT_EQ(Said(failingSaid), 1);
        policy.Exit();
    }
}

TEST_F(LightTuneSystemTest, AStartTheKernelRefusesFailsAndTheExitRemovesWhatWasMade)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    DescribeMachine(2, 1, 1);
    EXPECT_FALSE(policy.Init(Conf()));
    EXPECT_TRUE(log.Has(LOG_LEVEL_ERROR, "CgroupManager init failed"));
    EXPECT_TRUE(IsDir(CPUSET_DIR + "qx_node0"));
    policy.Tune();
    policy.Exit();
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_FALSE(log.Has(LOG_LEVEL_ERROR, "CgroupManager exit failed"));
}

} // namespace
