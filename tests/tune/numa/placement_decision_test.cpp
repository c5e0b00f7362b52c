// The preferred-node decision on small machines with a handful of processes and threads whose loads
// and memory accesses are given: the candidates, their order and the picks, and the trace lines, worked
// out by hand below.
//
// Loads are computed in single precision, as the traces show them (1.2e9 cycles: 60.000004).
//
// Unless a case says otherwise: 2 GHz CPUs, a tune cycle of 1000 ms, so that 1e9 cycles are a load of
// 50.00 (half a CPU); a node of two CPUs can give 4e9 cycles (its capacity); under the default load
// way a node may take the average plus half a CPU (1e9 cycles). Distances: 10 local, 12 on one socket,
// 20 across sockets; the two-node machine has one node per socket.
#include "src/tune/numa/numa_tune.h"
#include "src/tune/numa/placement_decision.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>
#include <numaif.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

namespace
{

const uint64_t G = 1000000000;
uint64_t g_queriedPages = 0;
uint64_t g_queriedTwice = 0;

class DecisionTest : public ::testing::Test
{
protected:
    void SetUp() override { Use(TwoNodes()); }

    void Use(TuneNumaInfo described, Conf conf = Conf{})
    {
        machine = std::move(described);
        tune.numaInfo = &machine;
        tune.LoadConf(conf);
        tune.log = sink.MakeLog();
        tune.cyclesIntervalMs = 1000;
        sink.lines.clear();
    }

    // A process whose configuration was read in two cycles and which is tuned.
    Proc& AddProc(int pid, const std::string& name)
    {
        Proc& proc = tune.procs.emplace(pid, Proc(tune.NodeCount())).first->second;
        proc.pid = pid;
        proc.name = name;
        proc.ppid = 1;
        proc.configReads = 2;
        return proc;
    }

    // A prepared thread running on the first CPU of `node`.
    Thread& AddThread(Proc& proc, int tid, int node, uint64_t cycles, std::vector<uint32_t> access)
    {
        Thread& thread = proc.GetThread(tid);
        thread.tid = tid;
        thread.node = node;
        thread.cpu = machine.nodes[node].cpus.front();
        thread.cycles = cycles;
        thread.access = std::move(access);
        proc.totalCycles += cycles;
        return thread;
    }

    // The average of the tune cycle, then the decision.
    void Decide()
    {
        tune.PrepareProcessAlg();
        tune.FindPreferredNode();
    }

    std::vector<std::string> Traces() const
    {
        std::vector<std::string> traces;
        for (const auto& line : sink.lines) {
            if (line.find("migrate: ") != std::string::npos) {
                traces.push_back(line);
            }
        }
        return traces;
    }

    TuneNumaInfo machine;
    NumaTune tune;
    LogSink sink;
};

// Two single-threaded processes, each with its memory on the other's node. P1's memory on node 1: its
// weighted distances are 30 × 20 = 600 from node 0 and 30 × 10 = 300 from node 1, so its gains are 0 and
// 300; P2 mirrored. The order: P1 n1, P2 n0 (equal keys, by id), P1 n0, P2 n1. The average is 1e9, so
// each node may take 2e9: both go where their memory is. The whole log of the decision.
TEST_F(DecisionTest, EachProcessGoesWhereItsMemoryIs)
{
    AddThread(AddProc(2001, "p1"), 2101, 0, G, {0, 30});
    AddThread(AddProc(2002, "p2"), 2201, 1, G, {30, 0});
    Decide();
    EXPECT_EQ(sink.lines,
              (std::vector<std::string>{
                  "snap [TRACE] migrate init: pid 2001 thread num 1 load 50.00 suggestBS 0, name p1",
                  "snap [TRACE] migrate init: pid 2002 thread num 1 load 50.00 suggestBS 0, name p2",
                  "snap [TRACE] avg load 50.00",
                  "[TRACE] load(invalid process): 0.000000 0.000000 ",
                  "[TRACE] load(invalid process + numa ratio): 0.000000 0.000000 ",
                  "snap [TRACE] migrate: pid 2001, -1>n1, pri (0,0,0,300,0), load 50.00, access 31, nload[1] 0.00, "
                  "AVG_BALANCE, name p1",
                  "snap [TRACE] migrate: pid 2002, -1>n0, pri (0,0,0,300,0), load 50.00, access 31, nload[0] 0.00, "
                  "AVG_BALANCE, name p2",
                  "snap [TRACE] load(after tune): 50.000000 50.000000 ",
              }));
    const Proc& p1 = tune.procs.at(2001);
    EXPECT_TRUE(p1.placed);
    EXPECT_EQ(p1.targetNode, 1);
    EXPECT_EQ(p1.bindType, BIND_TO_NODE);
    EXPECT_FALSE(p1.socketBound);
    EXPECT_EQ(p1.threads.at(2101).targetNode, 1);
    EXPECT_EQ(p1.threads.at(2101).bindType, static_cast<uint32_t>(BIND_TO_NODE));
    EXPECT_EQ(p1.toMigrate, (std::set<int>{2101}));
    EXPECT_EQ(tune.procs.at(2002).targetNode, 0);
}

// The same records, entered in another order and decided by a new policy, give the same decision and
// the same log.
TEST_F(DecisionTest, TheSameRecordsGiveTheSameDecision)
{
    auto run = [this](bool reversed) {
        Use(FourNodes());
        std::vector<int> pids = {3001, 3002, 3003, 3004, 3005};
        if (reversed) {
            std::reverse(pids.begin(), pids.end());
        }
        for (int pid : pids) {
            Proc& proc = AddProc(pid, "same");
            for (int t = 0; t < 3; ++t) {
                AddThread(proc, pid * 10 + t, t % 4, G / 2, {5, 5, 5, 5}); // every gain 0
            }
        }
        sink.lines.clear();
        Decide();
        std::vector<int> targets;
        for (const auto& [pid, proc] : tune.procs) {
            for (const auto& [tid, thread] : proc.threads) {
                targets.push_back(thread.targetNode);
            }
        }
        return std::make_pair(targets, sink.lines);
    };
    EXPECT_EQ(run(false), run(true));
}

// Three processes with their memory on node 1 (gains 2000 there, 0 on node 0), 1.2e9 cycles each: the
// average is 1.8e9, so a node may take 2.8e9. Two fit on node 1; the third (2.4e9 + 1.2e9 = 3.6e9 there)
// has more than 99 accesses and is refused, then fits on node 0.
TEST_F(DecisionTest, ABusyNodeRefusesAnEntityWithManyAccesses)
{
    for (int pid : {2001, 2002, 2003}) {
        AddThread(AddProc(pid, "p" + std::to_string(pid % 10)), pid + 100, 0, 1200000000, {0, 200});
    }
    Decide();
    EXPECT_EQ(Traces(),
              (std::vector<std::string>{
                  "snap [TRACE] migrate: pid 2001, -1>n1, pri (0,0,0,2000,0), load 60.00, access 201, nload[1] 0.00, "
                  "AVG_BALANCE, name p1",
                  "snap [TRACE] migrate: pid 2002, -1>n1, pri (0,0,0,2000,0), load 60.00, access 201, nload[1] 60.00, "
                  "AVG_BALANCE, name p2",
                  "snap [TRACE] not_migrate: pid 2003, -1>n1, pri (0,0,0,2000,0), load 60.00, access 201, nload[1] "
                  "120.00, LOW_ACCESS_NOT_BALANCE, name p3",
                  "snap [TRACE] migrate: pid 2003, -1>n0, pri (0,0,0,0,0), load 60.00, access 201, nload[0] 0.00, "
                  "AVG_BALANCE, name p3",
              }));
    EXPECT_EQ(sink.lines.back(), "snap [TRACE] load(after tune): 60.000004 120.000008 ");
}

// With fewer than 100 accesses (50 on node 1: gains 500 and 0) the third goes to node 1 all the same,
// up to its capacity of 4e9.
TEST_F(DecisionTest, AnEntityWithFewAccessesMayGoAboveTheAverageUpToCapacity)
{
    for (int pid : {2001, 2002, 2003}) {
        AddThread(AddProc(pid, "p"), pid + 100, 0, 1200000000, {0, 50});
    }
    Decide();
    EXPECT_EQ(Traces().back(), "snap [TRACE] migrate: pid 2003, -1>n1, pri (0,0,0,500,0), load 60.00, access 51, "
                               "nload[1] 120.00, LOW_ACCESS_BALANCE, name p");
    for (int pid : {2001, 2002, 2003}) {
        EXPECT_EQ(tune.procs.at(pid).targetNode, 1);
    }
}

// P1 (3e9, memory on node 1) and P2 (3e9, memory on node 0) take their nodes. P3 (2.5e9, memory on node
// 1) would bring either node to 5.5e9, above the capacity of 4e9: refused on both. The last pass then
// takes it to the least loaded node, node 0 of two equal ones. The average is 4.25e9.
TEST_F(DecisionTest, AnEntityNoNodeTakesGoesToTheLeastLoadedNode)
{
    AddThread(AddProc(2001, "p1"), 2101, 0, 3 * G, {0, 200});
    AddThread(AddProc(2002, "p2"), 2201, 0, 3 * G, {200, 0});
    AddThread(AddProc(2003, "p3"), 2301, 0, 2500000000, {0, 200});
    Decide();
    const std::vector<std::string> traces = Traces();
    ASSERT_EQ(traces.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(traces.begin() + 2, traces.end()),
              (std::vector<std::string>{
                  "snap [TRACE] not_migrate: pid 2003, -1>n1, pri (0,0,0,2000,0), load 125.00, access 201, nload[1] "
                  "150.00, LOW_ACCESS_NOT_BALANCE, name p3",
                  "snap [TRACE] not_migrate: pid 2003, -1>n0, pri (0,0,0,0,0), load 125.00, access 201, nload[0] "
                  "150.00, LOW_ACCESS_NOT_BALANCE, name p3",
                  "snap [TRACE] migrate: pid 2003, -1>n0, pri (0,0,0,0,0), load 125.00, access 201, nload[0] 150.00, "
                  "LOW_ACCESS_NOT_BALANCE HIGH_LOAD_MIGRATE, name p3",
              }));
    EXPECT_EQ(sink.lines.back(), "snap [TRACE] load(after tune): 275.000031 150.000000 ");
}

// Under the centralizing load way a node is filled up to its capacity: P1 (3e9) fits node 1, P2 (2e9,
// memory on node 1 too) would exceed it and goes to node 0.
TEST_F(DecisionTest, CentralizedLoadFillsANodeUpToItsCapacity)
{
    Conf conf;
    conf.loadWay = LOAD_WAY_CENTRALIZE;
    Use(TwoNodes(), conf);
    AddThread(AddProc(2001, "p1"), 2101, 0, 3 * G, {0, 200});
    AddThread(AddProc(2002, "p2"), 2201, 0, 2 * G, {0, 100});
    Decide();
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [TRACE] migrate: pid 2001, -1>n1, pri (0,0,0,2000,0), load 150.00, access 201, "
                            "nload[1] 0.00, CENTRALIZED, name p1",
                            "snap [TRACE] not_migrate: pid 2002, -1>n1, pri (0,0,0,1000,0), load 100.00, access 101, "
                            "nload[1] 150.00, CENTRALIZED, name p2",
                            "snap [TRACE] migrate: pid 2002, -1>n0, pri (0,0,0,0,0), load 100.00, access 101, "
                            "nload[0] 0.00, CENTRALIZED, name p2",
                        }));
}

// A process placed on node 1 in an earlier cycle has that node first among its candidates even though
// node 0 holds its memory; its thread is already bound there and is not bound again. A process moved by
// its network node from node 0 to node 1 is traced at INFO.
TEST_F(DecisionTest, AnEarlierPlacementComesFirstAndAMoveIsTracedAtInfo)
{
    Proc& kept = AddProc(2001, "kept");
    AddThread(kept, 2101, 1, G, {100, 0}).boundNode = 1;
    kept.placed = true;
    kept.targetNode = 1;
    kept.bindType = BIND_TO_NODE;
    Proc& moved = AddProc(2002, "moved");
    AddThread(moved, 2201, 0, G, {100, 0}).boundNode = 0;
    moved.targetNode = 0;
    moved.bindType = BIND_TO_NODE;
    moved.procConf.netNode = 1;
    Decide();
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [INFO] migrate: pid 2002, n0>n1, pri (0,0,1,0,1), load 50.00, access 101, , name "
                            "moved",
                            "snap [TRACE] migrate: pid 2001, n1>n1, pri (0,0,1,0,1), load 50.00, access 101, nload[1] "
                            "50.00, AVG_BALANCE, name kept",
                        }));
    EXPECT_TRUE(kept.toMigrate.empty());
    EXPECT_EQ(moved.toMigrate, (std::set<int>{2201}));
    EXPECT_EQ(moved.targetNode, 1);
}

// A process of more threads than a node has CPUs, whose pages its threads do not share, is placed
// thread by thread: each thread where its own memory is (gain 400 there). Thread 2102, bound to node 0
// by an earlier cycle, has the current node as well: it comes first, and stays off the migration list.
TEST_F(DecisionTest, ThreadsOfAProcessThatDoesNotShareArePlacedOneByOne)
{
    Proc& proc = AddProc(2001, "split");
    proc.accessRatio = 1;
    AddThread(proc, 2101, 0, G / 2, {0, 40});
    AddThread(proc, 2102, 0, G / 2, {40, 0}).boundNode = 0;
    AddThread(proc, 2103, 1, G / 2, {0, 40});
    Decide();
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [TRACE] migrate: tid 2102, pid 2001, 0>n0, pri (0,0,0,400,1), load 25.00, access "
                            "41, nload[0] 0.00, AVG_BALANCE, name split",
                            "snap [TRACE] migrate: tid 2101, pid 2001, -1>n1, pri (0,0,0,400,0), load 25.00, access "
                            "41, nload[1] 0.00, AVG_BALANCE, name split",
                            "snap [TRACE] migrate: tid 2103, pid 2001, -1>n1, pri (0,0,0,400,0), load 25.00, access "
                            "41, nload[1] 25.00, AVG_BALANCE, name split",
                        }));
    EXPECT_EQ(proc.toMigrate, (std::set<int>{2101, 2103}));
    EXPECT_EQ(proc.targetNode, -1) << "thread placements leave the process unplaced";
    EXPECT_EQ(proc.threads.at(2102).targetNode, 0);

    // Two threads, or threads that share their pages, make the process one entity.
    Use(TwoNodes());
    Proc& sharing = AddProc(2001, "share");
    sharing.accessRatio = 2;
    AddThread(sharing, 2101, 0, G / 2, {0, 40});
    AddThread(sharing, 2102, 0, G / 2, {40, 0});
    Decide();
    EXPECT_EQ(Traces().size(), 1u);
    EXPECT_EQ(sharing.toMigrate, (std::set<int>{2101, 2102}));
}

// Three BalanceProcNum processes of one name on two nodes, all with their memory on node 0: at most
// the ceiling of 3 / 2 = 2 per node, so the third goes to node 1.
TEST_F(DecisionTest, BalanceProcNumSpreadsProcessesOfOneName)
{
    for (int pid : {2001, 2002, 2003}) {
        Proc& proc = AddProc(pid, "srv");
        proc.procConf.algorithm = PROC_ALG_BALANCE_PROC_NUM;
        AddThread(proc, pid + 100, 0, G / 10, {10, 0});
    }
    Decide();
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [TRACE] migrate: pid 2001, -1>n0, pri (0,1,0,100,0), load 5.00, access 11, , node "
                            "id 0, this proc num 0, total proc num 3, avg proc num 2 low proc num, name srv",
                            "snap [TRACE] migrate: pid 2002, -1>n0, pri (0,1,0,100,0), load 5.00, access 11, , node "
                            "id 0, this proc num 1, total proc num 3, avg proc num 2 low proc num, name srv",
                            "snap [TRACE] migrate: pid 2003, -1>n1, pri (0,1,0,0,0), load 5.00, access 11, , node id "
                            "1, this proc num 0, total proc num 3, avg proc num 2 low proc num, name srv",
                        }));
}

// A group moves as one: its processes' loads and accesses add up (memory 10 + 20 on node 1: gain 300),
// and each process gets the node and a line of its own. The group is the last entity (id 2); "solo"
// (gain 50 on node 1) follows it there: 2e9 + 1e9 passes the average of 1.5e9 plus half a CPU, but with
// few accesses and within the capacity it is let in.
TEST_F(DecisionTest, AGroupMovesAsOne)
{
    Conf conf;
    conf.group = {{"g1", "g2"}};
    Use(TwoNodes(), conf);
    Proc& g1 = AddProc(2001, "g1");
    g1.groupId = 0;
    AddThread(g1, 2101, 0, G, {0, 10});
    Proc& g2 = AddProc(2002, "g2");
    g2.groupId = 0;
    AddThread(g2, 2201, 0, G, {0, 20});
    AddThread(AddProc(2003, "solo"), 2301, 0, G, {0, 5});
    Decide();
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [TRACE] migrate: pid 2001, -1>n1, pri (0,0,0,300,0), load 100.00, access 31, "
                            "nload[1] 0.00, AVG_BALANCE, name g1",
                            "snap [TRACE] migrate: pid 2002, -1>n1, pri (0,0,0,300,0), load 100.00, access 31, "
                            "nload[1] 0.00, AVG_BALANCE, name g2",
                            "snap [TRACE] migrate: pid 2003, -1>n1, pri (0,0,0,50,0), load 50.00, access 6, nload[1] "
                            "100.00, LOW_ACCESS_BALANCE, name solo",
                        }));
    EXPECT_EQ(g1.targetNode, 1);
    EXPECT_EQ(g2.targetNode, 1);
}

// Memory balance imposes its node whatever the memory of the process's threads and the load; the
// network node of another process too. Both are decided before any load test.
TEST_F(DecisionTest, MemoryBalanceAndTheNetworkNodeImposeTheirNodes)
{
    Proc& big = AddProc(2001, "big");
    AddThread(big, 2101, 1, 5 * G, {0, 100});
    Proc& net = AddProc(2002, "net");
    net.procConf.netNode = 1;
    AddThread(net, 2201, 0, 5 * G, {100, 0});
    tune.memoryBalance.Init(2);
    tune.memoryBalance.AddCandidate(2001, {1000, 0}, machine.numaDistance);
    tune.memoryBalance.CalPreferredNuma();
    Decide();
    EXPECT_EQ(big.targetNode, 0);
    EXPECT_EQ(net.targetNode, 1);
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "snap [TRACE] migrate: pid 2001, -1>n0, pri (0,0,1,0,1), load 250.00, access 101, , name "
                            "big",
                            "snap [TRACE] migrate: pid 2002, -1>n1, pri (0,0,1,0,1), load 250.00, access 101, , name "
                            "net",
                        }));
}

// Two sockets of two nodes: a process placed on a whole socket shares its load among the socket's nodes.
// Its memory on node 3 gives gains 0, 0, 800, 1000 (100 accesses at 20, 20, 12, 10).
TEST_F(DecisionTest, ASocketPlacementSharesTheLoadOfTheSocket)
{
    Use(FourNodes());
    Proc& proc = AddProc(2001, "wide");
    proc.procConf.algorithm = PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED;
    AddThread(proc, 2101, 0, G, {0, 0, 0, 100});
    AddThread(AddProc(2002, "small"), 2201, 0, G / 10, {0, 0, 0, 0});
    Decide();
    const std::vector<std::string> traces = Traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0], "snap [TRACE] migrate: pid 2001, -1>s1, pri (1,0,0,1000,0), load 50.00, access 101, "
                         "nload[3] 0.00, sload[1] 0.00, SKT_BALANCE, name wide");
    EXPECT_EQ(proc.bindType, BIND_TO_SOCKET);
    EXPECT_TRUE(proc.socketBound);
    EXPECT_EQ(proc.targetNode, 3);
    EXPECT_EQ(proc.threads.at(2101).bindType, static_cast<uint32_t>(BIND_TO_SOCKET));
    // "small" (no memory: every gain 0) goes to node 0, the first candidate, where the average allows it.
    EXPECT_EQ(sink.lines.back(), "snap [TRACE] load(after tune): 5.000000 0.000000 25.000000 25.000000 ");
}

// Cycles of threads that went and the reserved share of numa-ratio start the projected loads.
TEST_F(DecisionTest, TheProjectedLoadsStartFromDroppedThreadsAndTheReservedShare)
{
    Conf conf;
    conf.numaRatio = {50};
    Use(TwoNodes(), conf);
    tune.untunedCycles = {G, 2 * G};
    AddThread(AddProc(2001, "p"), 2101, 0, G, {0, 0});
    Decide();
    EXPECT_EQ(sink.With("[TRACE] load("), (std::vector<std::string>{
                                              "[TRACE] load(invalid process): 50.000000 100.000000 ",
                                              "[TRACE] load(invalid process + numa ratio): 150.000000 100.000000 ",
                                          }));
    // Node 0 starts at 1e9 + 2e9. With the process (1e9, every gain 0, node 0 first) it passes the average
    // (5e8) plus half a CPU but not its capacity of 4e9, and the process has a single access: it goes there.
    EXPECT_EQ(tune.procs.at(2001).targetNode, 0);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"snap [TRACE] migrate: pid 2001, -1>n0, pri (0,0,0,0,0), load 50.00, "
                                                  "access 1, nload[0] 150.00, LOW_ACCESS_BALANCE, name p"}));
}

// A node without CPUs is never a target, also not as the least loaded node.
TEST_F(DecisionTest, ANodeWithoutCpusIsNeverATarget)
{
    Use(TestMachine(3, 2, 1, false, 1, {{10, 20, 15}, {20, 10, 15}, {15, 15, 10}}));
    AddThread(AddProc(2001, "far"), 2101, 0, 3 * G, {0, 0, 500});
    AddThread(AddProc(2002, "busy"), 2201, 0, 3 * G, {0, 0, 500});
    Decide();
    for (const auto& [pid, proc] : tune.procs) {
        EXPECT_NE(proc.targetNode, 2) << pid;
        EXPECT_GE(proc.targetNode, 0) << pid;
    }
    EXPECT_EQ(tune.avgCycles, 3 * G) << "6e9 over the two nodes with CPUs";
}

// With SMT a thread moved onto a node whose moved threads stay below 45 % of its capacity is bound to
// the node's physical cores; two CPUs per core, four CPUs per node: capacity 8e9, the limit 3.6e9.
TEST_F(DecisionTest, ThreadsMovedOntoALightNodeUseItsPhysicalCores)
{
    Use(TwoNodes(4, true));
    Proc& proc = AddProc(2001, "smt");
    proc.accessRatio = 0;
    for (int t = 0; t < 5; ++t) {
        AddThread(proc, 2101 + t, 0, G, {0, 10});
    }
    Decide();
    int physical = 0;
    for (const auto& [tid, thread] : proc.threads) {
        physical += thread.phyCore ? 1 : 0;
    }
    // Node 1 gets the threads first (all their memory is there): 1e9, 2e9, 3e9 stay below 3.6e9.
    EXPECT_EQ(physical, 3);

    Conf off;
    off.smt = SMT_ALG_OFF;
    Use(TwoNodes(4, true), off);
    Proc& again = AddProc(2001, "smt");
    for (int t = 0; t < 5; ++t) {
        AddThread(again, 2101 + t, 0, G, {0, 10});
    }
    Decide();
    for (const auto& [tid, thread] : again.threads) {
        EXPECT_FALSE(thread.phyCore);
    }
    Use(TwoNodes(4, false));
    Proc& noSmt = AddProc(2001, "smt");
    for (int t = 0; t < 5; ++t) {
        AddThread(noSmt, 2101 + t, 0, G, {0, 10});
    }
    Decide();
    for (const auto& [tid, thread] : noSmt.threads) {
        EXPECT_FALSE(thread.phyCore);
    }
}

// Processes that are not tuned form no candidate.
TEST_F(DecisionTest, UntunedProcessesAreLeftAlone)
{
    Proc& proc = AddProc(2001, "skip");
    proc.procConf.needTune = false;
    AddThread(proc, 2101, 0, G, {0, 10});
    Decide();
    EXPECT_TRUE(Traces().empty());
    EXPECT_EQ(proc.targetNode, -1);
    EXPECT_EQ(tune.avgCycles, 0u);
}

// The low nodes: below a fifth of the average, and the least loaded one (the first of equal ones).
TEST_F(DecisionTest, LowLoadNodes)
{
    Use(TestMachine(3, 2, 1));
    PlacementDecision decision(tune);
    std::vector<bool> low;
    tune.avgCycles = 1000;
    decision.nodeCycles = {10, 10, 10};
    decision.FindLowLoadNode(low);
    EXPECT_EQ(low, (std::vector<bool>{true, true, true}));
    decision.nodeCycles = {500, 400, 400};
    decision.FindLowLoadNode(low);
    EXPECT_EQ(low, (std::vector<bool>{false, true, false}));
}

// A fixed pseudo-random table of processes, decided in two cycles (the second after the first cycle's
// choices were bound): every kind of entity (thread by thread, whole processes, sockets, a group,
// BalanceProcNum, network nodes, memory balance), SMT, a reserved share, and in the second cycle moves
// that are traced at INFO. What the decisions and the whole log were when the table was made is kept
// below as digests: any change of a candidate, its order, a pick or a byte of a trace line shows.
struct RandomTable {
    uint64_t state = 7;
    uint32_t Next(uint32_t bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>((state >> 33) % bound);
    }
};

// FNV-1a, 64 bits.
uint64_t Digest(const std::string& text)
{
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

class RandomTableTest : public DecisionTest
{
protected:
    void Fill()
    {
        Conf conf;
        conf.group = {{"grp-a", "grp-b"}};
        conf.numaRatio = {10};
        Use(FourNodes(4, true), conf);
        const Log made = sink.MakeLog();
        tune.log = Log{made.logFunc, made.snapFunc, filter};
        RandomTable random;
        const char* const NAMES[] = {"app0", "app1", "app2", "grp-a", "grp-b", "srv", "wide", "net"};
        for (int p = 0; p < 60; ++p) {
            const int pid = 3000 + p;
            const std::string name = NAMES[random.Next(8)];
            Proc& proc = AddProc(pid, name);
            proc.accessRatio = random.Next(4);
            if (name == "grp-a" || name == "grp-b") {
                proc.groupId = 0;
            } else if (name == "srv") {
                proc.procConf.algorithm = PROC_ALG_BALANCE_PROC_NUM;
            } else if (name == "wide") {
                proc.procConf.algorithm = random.Next(2) == 0 ? PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED
                                                              : PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE;
            } else if (name == "net") {
                proc.procConf.netNode = static_cast<int>(random.Next(5)) - 1;
            }
            const int threads = 1 + static_cast<int>(random.Next(7));
            const uint32_t home = random.Next(4);
            for (int t = 0; t < threads; ++t) {
                std::vector<uint32_t> access(4);
                for (uint32_t n = 0; n < 4; ++n) {
                    access[n] = random.Next(n == home ? 120 : 15);
                }
                // Drawn one after the other: the order of a call's arguments is the compiler's.
                const uint64_t cycles = G / 20 + static_cast<uint64_t>(random.Next(400)) * (G / 1000);
                const int node = static_cast<int>(random.Next(4));
                AddThread(proc, pid * 10 + t, node, cycles, access);
            }
        }
        tune.memoryBalance.Init(4);
        tune.memoryBalance.AddCandidate(3001, {0, 0, 900, 100}, machine.numaDistance);
        tune.memoryBalance.CalPreferredNuma();
    }

    // The next cycle starts where the migration would leave it: the chosen threads bound to their nodes.
    void Migrate()
    {
        RandomTable random;
        random.state = 11;
        for (auto& [pid, proc] : tune.procs) {
            for (auto& [tid, thread] : proc.threads) {
                if (proc.toMigrate.count(tid) != 0) {
                    thread.boundNode = thread.targetNode;
                }
                thread.phyCore = false;
                thread.cycles = G / 20 + static_cast<uint64_t>(random.Next(1200)) * (G / 1000);
                // The memory moved on: every thread's accesses one node further.
                std::rotate(thread.access.begin(), thread.access.begin() + 1, thread.access.end());
            }
            if (proc.procConf.netNode >= 0) {
                proc.procConf.netNode = (proc.procConf.netNode + 1) % 4;
            }
            proc.toMigrate.clear();
            proc.totalCycles = 0;
            for (const auto& [tid, thread] : proc.threads) {
                proc.totalCycles += thread.cycles;
            }
        }
    }

    // Every record's placement after a cycle.
    std::string Decisions() const
    {
        std::string text;
        for (const auto& [pid, proc] : tune.procs) {
            text += std::to_string(pid) + ":" + std::to_string(proc.targetNode) + "/" + std::to_string(proc.bindType) +
                    (proc.socketBound ? "s" : "") + (proc.placed ? "p" : "") + " ";
            for (const auto& [tid, thread] : proc.threads) {
                text += std::to_string(tid) + ">" + std::to_string(thread.targetNode) + "/" +
                        std::to_string(thread.bindType) + (thread.phyCore ? "c" : "") +
                        (proc.toMigrate.count(tid) != 0 ? "m" : "") + " ";
            }
            text += "\n";
        }
        return text;
    }

    // Both cycles: their decisions and their logs.
    std::vector<std::string> Run()
    {
        Fill();
        sink.lines.clear();
        Decide();
        std::vector<std::string> result = {Decisions(), Joined(sink.lines)};
        Migrate();
        sink.lines.clear();
        Decide();
        result.push_back(Decisions());
        result.push_back(Joined(sink.lines));
        return result;
    }

    // The log's filter; none: every line is handed to the log.
    LogFilter filter;
};

TEST_F(RandomTableTest, DecidesAndTracesAsWhenTheTableWasMade)
{
    const std::vector<std::string> result = Run();
    ASSERT_EQ(result.size(), 4u);
    // The decisions of the first cycle, its log, and the same of the second cycle: length and digest.
    const std::vector<std::pair<size_t, uint64_t>> made = {
        {3456, 0xe0818865115da45fULL},
        {28939, 0x3341add88407741dULL},
        {3258, 0x6ef45d849f526d5cULL},
        {30309, 0x17eb77e74aa3d425ULL},
    };
    for (size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(std::make_pair(result[i].size(), Digest(result[i])), made[i]) << result[i];
    }
    // The second cycle moves entities from one node to another, which is traced at INFO.
    EXPECT_NE(result[3].find("snap [INFO] migrate: tid "), std::string::npos);
    EXPECT_NE(result[3].find("snap [INFO] migrate: pid "), std::string::npos);
}

// The log is handed exactly the lines its filter lets through, whatever the level and the snapshot
// clock say, and nothing else: a line the log would drop is not built, and neither are the load tests'
// traces of units whose lines would all be dropped. The decisions stay the same.
TEST_F(RandomTableTest, OnlyTheLinesTheLogWritesAreBuilt)
{
    const std::vector<std::string> everything = Run();
    // The log level, and whether a snapshot is due.
    struct Case {
        LogLevel level;
        bool due;
    };
    for (const Case& c : {Case{LOG_LEVEL_INFO, false}, Case{LOG_LEVEL_INFO, true}, Case{LOG_LEVEL_DEBUG, false},
                          Case{LOG_LEVEL_TRACE, false}, Case{LOG_LEVEL_WARN, false}}) {
        SCOPED_TRACE(std::to_string(c.level) + (c.due ? " due" : ""));
        size_t asked = 0;
        filter = [&asked, c](LogLevel level, bool snapshot) {
            ++asked;
            return level >= c.level || (snapshot && c.due);
        };
        const std::vector<std::string> written = Run();
        ASSERT_EQ(written.size(), 4u);
        EXPECT_EQ(written[0], everything[0]);
        EXPECT_EQ(written[2], everything[2]);
        for (size_t cycle : {1, 3}) {
            std::string expected;
            std::istringstream lines(everything[cycle]);
            for (std::string line; std::getline(lines, line);) {
                const bool snapshot = line.compare(0, 5, "snap ") == 0;
                const bool info = line.find("[INFO] ") != std::string::npos;
                if ((info && c.level <= LOG_LEVEL_INFO) || c.level == LOG_LEVEL_TRACE || (snapshot && c.due)) {
                    expected += line + "\n";
                }
            }
            EXPECT_EQ(written[cycle], expected);
        }
        // A few questions per cycle, not one per line.
        EXPECT_LT(asked, 20u);
    }
}

// The same kind of table, but its records come from samples, over three tune cycles of five passes:
// cycles and SPE samples of fixed pseudo-random threads, pages, sharing (threads of one process, and
// pages of several processes), samples without a cache miss, without SPE data or of early pids, and the
// page query answered by this binary's move_pages (below). Kept as digests per cycle: every page record
// and every process's records after the preparation, the decisions and the whole log. Whatever keeps the
// records must give the same bytes.
class SampledTableTest : public RandomTableTest
{
protected:
    static constexpr int PROCS = 40;
    static constexpr int PAGES_PER_PROC = 48;
    static constexpr int SHARED_PAGES = 16;
    static constexpr uint64_t PAGE = 4096;
    static constexpr uint64_t LLC_MISS = 0x200;

    void Start()
    {
        Conf conf;
        conf.group = {{"grp-a", "grp-b"}};
        conf.numaRatio = {10};
        Use(FourNodes(4, true), conf);
        RandomTable random;
        random.state = 23;
        const char* const NAMES[] = {"app0", "app1", "grp-a", "grp-b", "srv", "wide"};
        for (int p = 0; p < PROCS; ++p) {
            const int pid = 3000 + p;
            const std::string name = NAMES[random.Next(6)];
            Proc& proc = AddProc(pid, name);
            if (name == "grp-a" || name == "grp-b") {
                proc.groupId = 0;
            } else if (name == "srv") {
                proc.procConf.algorithm = PROC_ALG_BALANCE_PROC_NUM;
            } else if (name == "wide") {
                proc.procConf.algorithm = PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED;
            }
            threads.push_back(1 + static_cast<int>(random.Next(6)));
        }
    }

    // One collection: cycles samples of every thread, then SPE samples, as the daemon hands them over.
    void Pass(RandomTable& random)
    {
        std::vector<PmuData> cycles;
        std::vector<PmuData> spe;
        std::vector<PmuDataExt> ext;
        ext.reserve(PROCS * 7 * 12);
        for (int p = 0; p < PROCS; ++p) {
            const int pid = 3000 + p;
            for (int t = 0; t < threads[p]; ++t) {
                PmuData sample{};
                sample.pid = pid;
                sample.tid = pid * 10 + t;
                // A thread keeps to a node of its own mostly.
                sample.cpu = random.Next(4) == 0 ? random.Next(16) : static_cast<unsigned>((p + t) % 4 * 4 + t % 4);
                sample.period = 20000000 + static_cast<uint64_t>(random.Next(400)) * 1000000;
                cycles.push_back(sample);
                const uint32_t count = random.Next(12);
                for (uint32_t k = 0; k < count; ++k) {
                    const bool shared = random.Next(10) == 0;
                    const uint64_t page = random.Next(shared ? SHARED_PAGES : PAGES_PER_PROC);
                    const uint64_t offset = random.Next(PAGE / 8) * 8;
                    const uint64_t pa = (shared ? uint64_t(0x7000) : static_cast<uint64_t>(p + 1) << 8 | 0x80) << 20;
                    const uint64_t va = (shared ? 0x500000000000ULL : 0x7f0000000000ULL + (uint64_t(p) << 32));
                    const uint32_t kind = random.Next(16);
                    ext.push_back({pa + page * PAGE + offset, va + page * PAGE + offset, kind == 0 ? 0x2 : LLC_MISS});
                    PmuData s = sample;
                    s.period = 0;
                    s.cpu = random.Next(16);
                    s.speExt = kind == 1 ? nullptr : &ext.back();
                    s.pid = kind == 2 ? 900 : pid;
                    spe.push_back(s);
                }
            }
        }
        tune.UpdatePmu("pmu_sampling_collector::cycles::", static_cast<int>(cycles.size()), cycles.data(), 100);
        tune.UpdatePmu("pmu_spe_collector::spe::", static_cast<int>(spe.size()), spe.data(), 100);
        tune.UpdateForEveryCollect();
    }

    // The steps of a tune cycle up to the decision, every thread taken as alive (their ids are made up).
    void Prepare()
    {
        tune.cyclesIntervalMs = std::max<int64_t>({tune.cyclesIntervalMs, tune.minIntervalMs, 1});
        tune.PrepareProcessAccess();
        tune.PrepareProcessConf();
        tune.PrepareProcessPages();
        std::vector<int> removed;
        for (auto& [pid, proc] : tune.procs) {
            proc.CleanInvalidThreads(pid, removed, tune.untunedCycles, [](int, int, TaskStat& stat) {
                stat.state = 'S';
                stat.startTime = 1;
                return true;
            });
            proc.PrepareLoad(pid, machine.allCpus);
        }
    }

    // Every page record in rising address, and every process's records.
    std::string Records() const
    {
        std::vector<const TunePa*> pages;
        for (const TunePa& page : tune.pages) {
            pages.push_back(&page);
        }
        std::sort(pages.begin(), pages.end(), [](const TunePa* a, const TunePa* b) { return a->pa < b->pa; });
        std::ostringstream text;
        for (const TunePa* page : pages) {
            text << std::hex << page->pa << " " << page->va << std::dec << " " << page->total << " " << page->type
                 << " " << page->pid << " " << page->lastPid << " " << page->lastTid << " " << page->node << " (";
            for (uint64_t count : page->nodeCount) {
                text << count << " ";
            }
            text << ")\n";
        }
        for (const auto& [pid, proc] : tune.procs) {
            text << pid << " ratio " << proc.accessRatio << " types " << proc.paTypeCount[0] << "/"
                 << proc.paTypeCount[1] << "/" << proc.paTypeCount[2] << " cycles " << proc.totalCycles << " refs";
            for (const TunePa* page : proc.pageRefs) {
                text << " " << std::hex << page->pa << std::dec;
            }
            text << "\n";
            for (const auto& [tid, thread] : proc.threads) {
                text << "  " << tid << " cpu " << thread.cpu << " node " << thread.node << " cycles " << thread.cycles
                     << " decayed " << thread.decayedCycles << " access";
                for (uint32_t count : thread.access) {
                    text << " " << count;
                }
                text << "\n";
            }
        }
        return text.str();
    }

    // Per cycle: the records, the decisions and the log.
    std::vector<std::string> RunCycles()
    {
        Start();
        RandomTable random;
        random.state = 5;
        std::vector<std::string> result;
        for (int cycle = 0; cycle < 3; ++cycle) {
            sink.lines.clear();
            for (int pass = 0; pass < 5; ++pass) {
                Pass(random);
            }
            Prepare();
            result.push_back(Records());
            Decide();
            result.push_back(Decisions());
            result.push_back(Joined(sink.lines));
            // As after the migration: the chosen threads bound, nothing left to bind, the cycle's counts gone.
            for (auto& [pid, proc] : tune.procs) {
                for (int tid : proc.toMigrate) {
                    proc.threads.at(tid).boundNode = proc.threads.at(tid).targetNode;
                }
                proc.toMigrate.clear();
            }
            tune.Reset();
        }
        return result;
    }

    std::vector<int> threads;
};

TEST_F(SampledTableTest, KeepsTheRecordsDecidesAndTracesAsWhenTheTableWasMade)
{
    if (sysconf(_SC_PAGESIZE) != static_cast<long>(PAGE)) {
        GTEST_SKIP() << "the table was made with pages of 4 KiB";
    }
    g_queriedPages = 0;
    g_queriedTwice = 0;
    const std::vector<std::string> result = RunCycles();
    // Each page of a process once in the query of a pass, however often its samples hit it.
    EXPECT_GT(g_queriedPages, 2000u);
    EXPECT_EQ(g_queriedTwice, 0u);
    ASSERT_EQ(result.size(), 9u);
    // Per cycle: the records, the decisions, the log.
    const std::vector<std::pair<size_t, uint64_t>> made = {
        {103027, 0xbca587da4b8f4c53ULL}, {2045, 0xecf807928cd86ec8ULL}, {22780, 0x2541a5d5162893c4ULL},
        {103735, 0xa0d80b23d0204fdeULL}, {1974, 0x7262a637011059b1ULL}, {24041, 0x5654e70a3fa3eba0ULL},
        {105911, 0x9357594c59bdaea6ULL}, {1977, 0xc34f075eaa6d919dULL}, {23990, 0x53ae4031894de8a0ULL},
    };
    for (size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(std::make_pair(result[i].size(), Digest(result[i])), made[i]) << i << "\n" << result[i];
    }
}

// The candidates come in the comparator's order, also when their gains are too large for the compact
// order key and the wide one is sorted instead.
TEST_F(DecisionTest, CandidatesComeInTheComparatorsOrder)
{
    for (int distance : {20, 2000000000}) {
        SCOPED_TRACE(distance);
        Use(TestMachine(3, 2, 1, false, 0, {{10, 12, distance}, {12, 10, distance}, {distance, distance, 10}}));
        RandomTable random;
        for (int pid = 2001; pid < 2020; ++pid) {
            Proc& proc = AddProc(pid, "p");
            proc.accessRatio = random.Next(3);
            if (pid % 5 == 0) {
                proc.procConf.algorithm = PROC_ALG_BALANCE_PROC_NUM;
            }
            for (int t = 0; t < 3; ++t) {
                const uint32_t big = 4000000000U;
                AddThread(proc, pid * 10 + t, t % 3, G,
                          {random.Next(big), random.Next(big), random.Next(2) == 0 ? 0 : random.Next(big)});
            }
            proc.targetNode = static_cast<int>(random.Next(4)) - 1;
        }
        tune.PrepareProcessAlg();
        tune.decision.BuildUnits();
        std::vector<MigrationUnit> units;
        for (size_t position : tune.decision.ranked) {
            units.push_back(tune.decision.units.at(position));
        }
        EXPECT_EQ(units.size(), tune.decision.units.size());
        EXPECT_GT(units.size(), 57u);
        EXPECT_TRUE(std::is_sorted(units.begin(), units.end(), UnitBefore));
        const bool huge = std::any_of(units.begin(), units.end(),
                                      [](const MigrationUnit& unit) { return unit.gain > (uint64_t(1) << 60); });
        EXPECT_EQ(huge, distance > 20);
        tune.decision.Clear();
    }
}

} // namespace

// The page query of this binary: the processes of the tables are made up, so the kernel's move_pages is
// answered here, from the address alone. A query gives each page a node of the four, now and then a node
// the machine lacks or -ENOENT; a move reports every page on its target node. Queries are counted: the
// pages asked for, and those a query asked for before.
extern "C" long move_pages(int, unsigned long count, void** pages, const int* nodes, int* status, int)
{
    std::set<uint64_t> asked;
    for (unsigned long i = 0; i < count; ++i) {
        if (nodes == nullptr) {
            ++g_queriedPages;
            g_queriedTwice += asked.insert(reinterpret_cast<uint64_t>(pages[i]) >> 12).second ? 0 : 1;
        }
        if (nodes != nullptr) {
            status[i] = nodes[i];
            continue;
        }
        const uint64_t page = reinterpret_cast<uint64_t>(pages[i]) >> 12;
        const uint64_t spread = (page * 0x9E3779B97F4A7C15ULL) >> 59;
        status[i] = spread < 28 ? static_cast<int>(spread % 4) : spread < 30 ? 6 : -ENOENT;
    }
    return 0;
}
