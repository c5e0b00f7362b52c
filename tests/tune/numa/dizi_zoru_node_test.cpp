// The placement candidates: weighted memory distance, the candidates of one entity, their order, the
// charging of a picked candidate to the projected loads, and the text of a binding. Machines: two
// sockets of two nodes (distances 10 local, 12 on the socket, 20 across), and one whose third node has
// memory but no CPUs.
#include "src/tune/numa/dizi_zoru_node.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

TuneNumaInfo WithCpulessNode()
{
    return TestMachine(3, 2, 1, false, 1, {{10, 20, 15}, {20, 10, 15}, {15, 15, 10}});
}

TEST(CalcMemDistanceTest, DistanceWeightedAccessesPerNode)
{
    const TuneNumaInfo machine = FourNodes();
    std::vector<uint64_t> out;
    // Node 0: 100 × 10 + 50 × 20; node 1: 100 × 12 + 50 × 20; node 2: 100 × 20 + 50 × 10; node 3:
    // 100 × 20 + 50 × 12.
    EXPECT_EQ(CalcMemDistance({100, 0, 50, 0}, out, machine), 2600u);
    EXPECT_EQ(out, (std::vector<uint64_t>{2000, 2200, 2500, 2600}));
    out.clear();
    EXPECT_EQ(CalcMemDistance({UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}, out, machine), 62ULL * UINT32_MAX)
        << "in 64 bits";
    out.clear();
    EXPECT_EQ(CalcMemDistance({}, out, machine), 0u);
    EXPECT_EQ(out, (std::vector<uint64_t>{0, 0, 0, 0}));
    out.clear();
    EXPECT_EQ(CalcMemDistance({1}, out, TuneNumaInfo()), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(InitAllNumaDistanceTest, OneCandidatePerNodeWithCpus)
{
    const TuneNumaInfo machine = FourNodes();
    MigrationEntity members;
    std::vector<MigrationUnit> units;
    InitAllNumaDistance(units, 7, true, 1234, 2, 1, &members, {100, 0, 50, 0}, true, false, machine);
    ASSERT_EQ(units.size(), 4u);
    const std::vector<uint64_t> gains = {600, 400, 100, 0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].id, 7);
        EXPECT_EQ(units[i].node, i);
        EXPECT_EQ(units[i].cycles, 1234u);
        EXPECT_EQ(units[i].gain, gains[i]);
        EXPECT_EQ(units[i].balanceProcNum, 1);
        EXPECT_EQ(units[i].isPreferred, i == 2 ? 1 : 0);
        EXPECT_EQ(units[i].isCurrent, i == 1 ? 1 : 0);
        EXPECT_TRUE(units[i].fixed);
        EXPECT_FALSE(units[i].socket);
        EXPECT_EQ(units[i].members, &members);
        EXPECT_EQ(units[i].samples, 151u);
        EXPECT_TRUE(units[i].trace.empty());
    }
    // No accesses: every gain 0, every samples 1; no preferred node.
    units.clear();
    InitAllNumaDistance(units, 1, false, 0, -1, -1, &members, {0, 0, 0, 0}, false, true, machine);
    for (const MigrationUnit& unit : units) {
        EXPECT_EQ(unit.gain, 0u);
        EXPECT_EQ(unit.samples, 1u);
        EXPECT_EQ(unit.isPreferred + unit.isCurrent, 0);
        EXPECT_TRUE(unit.socket);
    }
    // Accesses beyond 32 bits in sum: samples stop at the largest count.
    units.clear();
    InitAllNumaDistance(units, 1, false, 0, -1, -1, &members, {UINT32_MAX, 5, 0, 0}, false, false, machine);
    EXPECT_EQ(units[0].samples, UINT32_MAX);
}

// A node without CPUs counts in the distances (its memory is reached) but is no candidate.
TEST(InitAllNumaDistanceTest, ANodeWithoutCpusIsNoCandidate)
{
    const TuneNumaInfo machine = WithCpulessNode();
    MigrationEntity members;
    std::vector<MigrationUnit> units;
    // Distances from nodes 0, 1, 2 of 100 accesses on node 2: 1500, 1500, 1000.
    InitAllNumaDistance(units, 1, false, 10, 2, 2, &members, {0, 0, 100}, false, false, machine);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].node, 0);
    EXPECT_EQ(units[1].node, 1);
    EXPECT_EQ(units[0].gain, 0u);
    EXPECT_EQ(units[0].isPreferred, 0);
}

MigrationUnit Unit(int id, int node, bool socket, int bpn, int preferred, uint64_t gain, int current)
{
    MigrationUnit unit;
    unit.id = id;
    unit.node = node;
    unit.socket = socket;
    unit.balanceProcNum = bpn;
    unit.isPreferred = preferred;
    unit.gain = gain;
    unit.isCurrent = current;
    return unit;
}

// The keys in their order, each deciding only between units equal in the ones before; units equal in
// all five by entity id, then node.
TEST(UnitBeforeTest, TheKeysInTheirOrder)
{
    std::vector<MigrationUnit> units = {
        Unit(9, 0, false, 0, 0, 5, 0), Unit(8, 1, false, 0, 0, 5, 0),   Unit(8, 0, false, 0, 0, 5, 0),
        Unit(7, 0, false, 0, 0, 5, 1), Unit(6, 0, false, 0, 0, 900, 0), Unit(5, 0, false, 0, 1, 0, 0),
        Unit(4, 0, false, 1, 0, 0, 0), Unit(3, 0, true, 0, 0, 0, 0),    Unit(2, 0, true, 1, 0, 0, 0),
        Unit(1, 3, false, 0, 0, 5, 0),
    };
    std::reverse(units.begin(), units.end());
    std::sort(units.begin(), units.end(), UnitBefore);
    std::vector<std::pair<int, int>> order;
    for (const MigrationUnit& unit : units) {
        order.emplace_back(unit.id, unit.node);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{
                         {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {1, 3}, {8, 0}, {8, 1}, {9, 0}}));
    EXPECT_FALSE(UnitBefore(units[0], units[0]));
}

TEST(NodeCyclesUpdateTest, ANodeOrTheNodesWithCpusOfItsSocket)
{
    const TuneNumaInfo four = FourNodes();
    std::vector<uint64_t> cycles(4, 0);
    MigrationUnit unit = Unit(1, 2, true, 0, 0, 0, 0);
    unit.cycles = 1001;
    NodeCyclesUpdate(cycles, unit, four);
    EXPECT_EQ(cycles, (std::vector<uint64_t>{0, 0, 500, 500}));
    unit.socket = false;
    unit.node = 1;
    NodeCyclesUpdate(cycles, unit, four);
    EXPECT_EQ(cycles, (std::vector<uint64_t>{0, 1001, 500, 500}));

    const TuneNumaInfo cpuless = WithCpulessNode();
    std::vector<uint64_t> three(3, 0);
    unit.socket = true;
    unit.node = 0;
    NodeCyclesUpdate(three, unit, cpuless);
    EXPECT_EQ(three, (std::vector<uint64_t>{500, 500, 0}));
}

TEST(GetBindInfoTest, TheTextOfABinding)
{
    const TuneNumaInfo machine = FourNodes();
    EXPECT_EQ(GetBindInfo(BIND_TO_NODE, 2, machine), "n2");
    EXPECT_EQ(GetBindInfo(BIND_TO_SOCKET, 3, machine), "s1");
    EXPECT_EQ(GetBindInfo(BIND_TO_SOCKET, 1, machine), "s0");
    EXPECT_EQ(GetBindInfo(BIND_TO_NONE, 2, machine), "2");
    EXPECT_EQ(GetBindInfo(BIND_TO_NODE, -1, machine), "-1");
    EXPECT_EQ(GetBindInfo(BIND_TO_SOCKET, -1, machine), "-1");
    EXPECT_EQ(GetBindInfo(static_cast<BindToType>(7), 2, machine), "2");
}

} // namespace
