// Memory balance: which nodes are short, which processes are candidates, their costs per node and the
// matching of processes to nodes; and, in a simulated machine whose node 1 is short of memory, the
// switch that activates it.
#include "tests/sim/machine_current.h"
#include "src/tune/numa/memory_balance_algorithm.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using Node = MemoryBalanceAlgorithm::Node;

TEST(MemoryBalanceTest, ANodeIsShortAtMostAFifthFree)
{
    EXPECT_TRUE(MemoryBalanceAlgorithm::IsNodeShort(200, 1000));
    EXPECT_TRUE(MemoryBalanceAlgorithm::IsNodeShort(0, 1000));
    EXPECT_FALSE(MemoryBalanceAlgorithm::IsNodeShort(201, 1000));
    EXPECT_FALSE(MemoryBalanceAlgorithm::IsNodeShort(0, 0)) << "a node without memory is never short";
    EXPECT_TRUE(MemoryBalanceAlgorithm::IsNodeShort(1ULL << 40, 6LL << 40)) << "in 64 bits";
}

TEST(MemoryBalanceTest, TheLargestResidentProcessesAreTheCandidates)
{
    const uint64_t GB = 1024 * 1024;
    auto pids = [](const std::vector<Node>& nodes) {
        std::vector<int> out;
        for (const Node& n : nodes) {
            out.push_back(n.pid);
        }
        return out;
    };
    EXPECT_EQ(pids(MemoryBalanceAlgorithm::Largest({{10, 5 * GB}, {11, 9 * GB}, {12, 7 * GB}}, 2)),
              (std::vector<int>{12, 11}));
    EXPECT_EQ(pids(MemoryBalanceAlgorithm::Largest({{10, 5 * GB}}, 2)), (std::vector<int>{10}));
    EXPECT_TRUE(MemoryBalanceAlgorithm::Largest({{10, 5 * GB}}, 0).empty());
    // Of equal sizes the lower pids stay, whatever the order of the scan.
    EXPECT_EQ(pids(MemoryBalanceAlgorithm::Largest({{30, GB}, {10, GB}, {20, GB}, {5, 2 * GB}}, 3)),
              (std::vector<int>{20, 10, 5}));
    EXPECT_EQ(pids(MemoryBalanceAlgorithm::Largest({{20, GB}, {5, 2 * GB}, {10, GB}, {30, GB}}, 3)),
              (std::vector<int>{20, 10, 5}));
}

TEST(MemoryBalanceTest, ResidentMemoryOfAStatusText)
{
    uint64_t rss = 0;
    std::istringstream status("Name:\tapp\nVmRSS:\t  123456 kB\nThreads:\t4\n");
    EXPECT_TRUE(MemoryBalanceAlgorithm::ParseVmRss(status, rss));
    EXPECT_EQ(rss, 123456u);
    std::istringstream kernel("Name:\tkthreadd\nPPid:\t0\n");
    EXPECT_FALSE(MemoryBalanceAlgorithm::ParseVmRss(kernel, rss));
    std::istringstream bad("VmRSS:\tmany kB\n");
    EXPECT_FALSE(MemoryBalanceAlgorithm::ParseVmRss(bad, rss));
}

// For node i: the pages on the other nodes k times distance[k][i].
TEST(MemoryBalanceTest, RemoteCostsPerNode)
{
    const std::vector<std::vector<int>> distance = {
        {10, 12, 20, 20}, {12, 10, 20, 20}, {20, 20, 10, 12}, {20, 20, 12, 10}};
    EXPECT_EQ(MemoryBalanceAlgorithm::RemoteCosts({100, 0, 50, 0}, distance),
              (std::vector<uint64_t>{1000, 2200, 2000, 2600}));
    EXPECT_EQ(MemoryBalanceAlgorithm::RemoteCosts({UINT32_MAX, UINT32_MAX}, {{10, 20}, {20, 10}}),
              (std::vector<uint64_t>{20ULL * UINT32_MAX, 20ULL * UINT32_MAX}))
        << "in 64 bits";
    EXPECT_EQ(MemoryBalanceAlgorithm::RemoteCosts({500}, {{10}}), (std::vector<uint64_t>{0}));
}

MemoryBalanceAlgorithm Balance(int nodes, const std::vector<std::pair<int, std::vector<uint32_t>>>& candidates,
                               const std::vector<std::vector<int>>& distance,
                               const std::vector<TuneNode>& topology = {})
{
    MemoryBalanceAlgorithm balance;
    balance.Init(nodes);
    if (!topology.empty()) {
        balance.IsEnable(topology);
    }
    for (const auto& [pid, pages] : candidates) {
        balance.AddCandidate(pid, pages, distance);
    }
    balance.CalPreferredNuma();
    return balance;
}

TEST(MemoryBalanceTest, CheapestPairsFirstEachNodeAndProcessOnce)
{
    const std::vector<std::vector<int>> two = {{10, 20}, {20, 10}};
    // A: pages {0: 5, 1: 1} costs {20, 100}; B: pages {0: 3, 1: 2} costs {40, 60}. A takes node 0
    // (20), B's cheapest free node is 1.
    MemoryBalanceAlgorithm balance = Balance(2, {{100, {5, 1}}, {200, {3, 2}}}, two);
    EXPECT_EQ(balance.ProcessPreferredNode(100), 0);
    EXPECT_EQ(balance.ProcessPreferredNode(200), 1);
    EXPECT_TRUE(balance.IsPidExist(200));
    EXPECT_FALSE(balance.IsPidExist(300));
    EXPECT_EQ(balance.ProcessPreferredNode(300), -1);

    // Equal costs: lower pid first, then lower node, in whatever order they were added.
    for (const auto& order : std::vector<std::vector<std::pair<int, std::vector<uint32_t>>>>{
             {{7, {1, 1}}, {3, {1, 1}}}, {{3, {1, 1}}, {7, {1, 1}}}}) {
        MemoryBalanceAlgorithm tie = Balance(2, order, two);
        EXPECT_EQ(tie.ProcessPreferredNode(3), 0);
        EXPECT_EQ(tie.ProcessPreferredNode(7), 1);
    }

    // Fewer processes than nodes: each gets its cheapest node.
    const std::vector<std::vector<int>> four = {{10, 12, 20, 20}, {12, 10, 20, 20}, {20, 20, 10, 12}, {20, 20, 12, 10}};
    MemoryBalanceAlgorithm few = Balance(4, {{1, {0, 0, 0, 9}}, {2, {0, 0, 9, 0}}}, four);
    EXPECT_EQ(few.ProcessPreferredNode(1), 3);
    EXPECT_EQ(few.ProcessPreferredNode(2), 2);

    // More processes than nodes: the cheapest pairs win, the rest get nothing.
    MemoryBalanceAlgorithm many = Balance(2, {{1, {9, 0}}, {2, {8, 0}}, {3, {0, 1}}}, two);
    EXPECT_EQ(many.ProcessPreferredNode(1), 0);
    EXPECT_EQ(many.ProcessPreferredNode(3), 1);
    EXPECT_EQ(many.ProcessPreferredNode(2), -1);

    // One node: every cost is 0 and one process gets it.
    MemoryBalanceAlgorithm one = Balance(1, {{4, {9}}, {2, {9}}}, {{10}});
    EXPECT_EQ(one.ProcessPreferredNode(2), 0);
    EXPECT_EQ(one.ProcessPreferredNode(4), -1);
}

// A node without CPUs holds memory but runs no thread: it is given to no process.
TEST(MemoryBalanceTest, ANodeWithoutCpusIsGivenToNoProcess)
{
    const TuneNumaInfo machine = TestMachine(3, 2, 1, false, 1, {{10, 20, 15}, {20, 10, 15}, {15, 15, 10}});
    // All memory on node 2: node 2 costs 0, nodes 0 and 1 cost 15 × 100.
    MemoryBalanceAlgorithm balance =
        Balance(3, {{5, {0, 0, 100}}, {6, {0, 0, 100}}}, machine.numaDistance, machine.nodes);
    EXPECT_EQ(balance.ProcessPreferredNode(5), 0);
    EXPECT_EQ(balance.ProcessPreferredNode(6), 1);
}

TEST(MemoryBalanceTest, ResetForgets)
{
    MemoryBalanceAlgorithm balance = Balance(2, {{100, {5, 1}}}, {{10, 20}, {20, 10}});
    EXPECT_TRUE(balance.IsPidExist(100));
    balance.Reset();
    EXPECT_FALSE(balance.IsPidExist(100));
    EXPECT_FALSE(balance.GetState());
}

// The simulated machine: node 0 has 900 of 1000 MB free, node 1 150 of 1000.
TEST(MemoryBalanceSim, ActiveWhileANodeIsShortOfMemory)
{
    QX_REQUIRE_SIM_MACHINE();
    TuneNumaInfo machine;
    machine.Init();
    ASSERT_EQ(machine.nodes.size(), 2u);
    MemoryBalanceAlgorithm balance;
    balance.Init(2);
    EXPECT_TRUE(balance.IsEnable(machine.nodes));
    EXPECT_TRUE(balance.GetState());
    balance.Reset();
    EXPECT_FALSE(balance.GetState());
    std::vector<TuneNode> first(machine.nodes.begin(), machine.nodes.begin() + 1);
    EXPECT_FALSE(balance.IsEnable(first)) << "node 0 alone has enough";
}

} // namespace
