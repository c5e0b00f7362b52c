// The cpuset cgroup layer: units built from the topology and their budgets (described machines), and the
// cgroups themselves on the simulated machine's cpuset hierarchy: a private cgroup of the host kernel
// (one node, sim-machine --cpuset kernel) and a scratch tree of a 4-node machine (--cpuset tree, with the
// per-thread preferred CPU set files served).
#include "src/tune/cgroup/cgroup.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/tune/cgroup/cgroup_fixture.h"
#include "tests/tune/small_disk.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fcntl.h>

namespace
{

// Cycles per second that each described CPU adds to a budget: a node of four CPUs totals 4 * GHZ
// and a two-CPU cluster 2 * GHZ, so n * GHZ reads as n CPUs' worth.
const double GHZ = 2000000000.0;

// Clusters of two CPUs: CPUs 0 and 1 are cluster 0, 2 and 3 cluster 1, and so on.
bool PairClusters(int cpu, uint64_t& id)
{
    // Integer division pairs neighbours, so CPUs 4 and 5 give cluster 2 and 6 and 7 give 3; node i
    // of FourNodes therefore owns clusters 2i and 2i+1. The reader never fails.
    id = static_cast<uint64_t>(cpu / 2);
    return true;
}

// Four nodes of four CPUs on two sockets, clusters of two CPUs.
CgroupManager FourNodes()
{
    // BuildUnits reads the topology through the TuneNumaInfo singleton, so the machine must be
    // described before it is called.
    DescribeMachine(4, 4, 2);
    CgroupManager manager;
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function; a
    // failed build still returns the manager for the caller's checks.
    EXPECT_TRUE(CgroupManager::BuildUnits(*TuneNumaInfo::GetInstance(), PairClusters, manager.cgroupUnits));
    return manager;
}

// Each unit's used cycles in CPUs, in unit order (nodes, then sockets), so a budget compares
// against a literal list such as {3.5, 3.5, 0, 0, 7, 0}.
std::vector<double> UsedCycles(const CgroupManager& manager)
{
    std::vector<double> used;
    for (const auto& unit : manager.cgroupUnits) {
        used.push_back(unit.usedCycles / GHZ);
    }
    return used;
}

TEST(ParseClusterIdTest, LeadingNumberAsA32BitSignedValue)
{
    // The expectations follow a signed 32-bit reading widened to 64 bits: "-1" becomes all ones,
    // "2147483648" wraps to the lowest 32-bit value and is sign-extended, and "4294967296" wraps
    // to 0. Reading stops at the first non-digit ("12abc" gives 12), and no leading digit gives 0.
    const std::pair<std::string, uint64_t> cases[] = {
        {"0", 0},      {"65535", 65535},  {"-1", UINT64_MAX},
        {"12abc", 12}, {"abc", 0},        {"", 0},
        {"+7", 7},     {"4294967296", 0}, {"2147483648", 0xffffffff80000000ULL},
    };
    for (const auto& c : cases) {
        // The input is streamed so a failure names the case.
        EXPECT_EQ(ParseClusterId(c.first), c.second) << c.first;
    }
}

TEST(CgroupUnitsTest, NodesThenSocketsWithTheirCpusNodesClustersAndCapacities)
{
    CgroupManager manager = FourNodes();
    const std::vector<CgroupUnit>& units = manager.cgroupUnits;
    // Four node units come first, then two socket units, so socket s sits at index 4 + s.
    ASSERT_EQ(units.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].cgroupName, "qx_node" + std::to_string(i));
        EXPECT_EQ(units[i].Dir(), "/sys/fs/cgroup/cpuset/qx_node" + std::to_string(i));
        EXPECT_EQ(units[i].cgroupType, CGROUP_TYPE_NODE);
        EXPECT_EQ(units[i].cgroupId, static_cast<uint64_t>(i));
        EXPECT_EQ(units[i].GetNumaList(), std::vector<int>{i});
        // Node i holds CPUs 4i to 4i+3; node 2, for example, holds 8, 9, 10 and 11.
        EXPECT_EQ(units[i].GetCpuList(), (std::vector<int>{4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3}));
        EXPECT_TRUE(units[i].cpuSetConfig.memoryMigrate);
        EXPECT_EQ(units[i].totalMemory, 16u << 20);
        EXPECT_EQ(units[i].totalCycles, 4 * GHZ);
        ASSERT_EQ(units[i].llcUnits.size(), 2u);
        // Cluster units are keyed by cluster id rather than position. For i = 1 the second cluster
        // is id 3, holding CPUs 6 and 7, with two CPUs' worth of capacity.
        const LlcUnit& second = units[i].llcUnits.at(2 * i + 1);
        EXPECT_EQ(second.llc.cpus, (std::vector<int>{4 * i + 2, 4 * i + 3}));
        EXPECT_EQ(second.llc.numaNode, i);
        EXPECT_EQ(second.totalCycles, 2 * GHZ);
    }
    EXPECT_EQ(units[4].cgroupName, "qx_socket0");
    EXPECT_EQ(units[5].cgroupName, "qx_socket1");
    EXPECT_EQ(units[5].cgroupType, CGROUP_TYPE_SOCKET);
    EXPECT_EQ(units[5].cgroupId, 1u);
    // Socket 1 spans nodes 2 and 3, so it takes their eight CPUs, twice a node's memory and 8
    // CPUs' worth of cycles. It has no cluster units of its own.
    EXPECT_EQ(units[5].GetNumaList(), (std::vector<int>{2, 3}));
    EXPECT_EQ(units[5].GetCpuList(), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(units[5].totalMemory, 32u << 20);
    EXPECT_EQ(units[5].totalCycles, 8 * GHZ);
    EXPECT_TRUE(units[5].llcUnits.empty());
    // Node 3 is on socket 1, whose unit is at 4 + 1 = 5.
    EXPECT_EQ(manager.SocketUnitIndex(3), 5);

    // A CPU whose cluster cannot be read fails the build, which still names every unit's directory and
    // lists, so that a start can take the directories before it fails.
    std::vector<CgroupUnit> unread;
    EXPECT_FALSE(CgroupManager::BuildUnits(
        *TuneNumaInfo::GetInstance(), [](int cpu, uint64_t&) { return cpu != 6; }, unread));
    ASSERT_EQ(unread.size(), 6u);
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(unread[i].cgroupName, units[i].cgroupName);
        EXPECT_EQ(unread[i].GetCpuList(), units[i].GetCpuList());
        EXPECT_EQ(unread[i].GetNumaList(), units[i].GetNumaList());
    }
}

TEST(CgroupUnitsTest, ANodeWithoutCpusHasNoCapacityAndNoCluster)
{
    // The fourth argument names node 1, which the checks below show to have no CPUs; socket 0 then
    // spans nodes 0 and 1 but only node 0's two CPUs.
    DescribeMachine(4, 2, 2, {1});
    CgroupManager manager;
    ASSERT_TRUE(CgroupManager::BuildUnits(*TuneNumaInfo::GetInstance(), PairClusters, manager.cgroupUnits));
    const CgroupUnit& empty = manager.cgroupUnits[1];
    EXPECT_FALSE(empty.HasCpus());
    EXPECT_EQ(empty.totalCycles, 0.0);
    EXPECT_TRUE(empty.llcUnits.empty());
    EXPECT_EQ(manager.cgroupUnits[4].GetCpuList(), (std::vector<int>{0, 1}));
    EXPECT_EQ(manager.cgroupUnits[4].GetNumaList(), (std::vector<int>{0, 1}));
    // Socket 0's capacity counts only the CPUs it really has, 2, not two nodes' worth.
    EXPECT_EQ(manager.cgroupUnits[4].totalCycles, 2 * GHZ);

    // A socket charge never raises the node that cannot run anything.
    manager.UpdateCycles(GHZ, 4);
    // Node 0, the only node with room, takes the whole CPU's worth.
    EXPECT_EQ(manager.cgroupUnits[0].usedCycles, GHZ);
    EXPECT_EQ(manager.cgroupUnits[1].usedCycles, 0.0);
}

TEST(CgroupBudgetTest, ANodeChargeAlsoChargesItsSocketAndASocketChargeFillsItsLeastLoadedNodes)
{
    CgroupManager manager = FourNodes();
    manager.UpdateCycles(1 * GHZ, 0);
    manager.UpdateCycles(3 * GHZ, 1);
    // Each node charge is added to socket 0 as well: 1 + 3 = 4 at unit 4.
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{1, 3, 0, 0, 4, 0}));

    // 1 CPU's worth raises node 0 to 2; 2 more raise nodes 0 and 1 to 3.5 each.
    manager.UpdateCycles(1 * GHZ, 4);
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{2, 3, 0, 0, 5, 0}));
    // Tracing the fill: the first CPU's worth lifts node 0 from 2 to node 1's 3, and the second is
    // split evenly, 0.5 each; the socket gets all 2.
    manager.UpdateCycles(2 * GHZ, 4);
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{3.5, 3.5, 0, 0, 7, 0}));
    // More than the nodes can still take (2 * 4 - 7 = 1): only the socket carries it.
    manager.UpdateCycles(1.5 * GHZ, 4);
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{3.5, 3.5, 0, 0, 8.5, 0}));
    // Exactly what is left fills both nodes.
    manager.UpdateCycles(1 * GHZ, 4);
    // The socket's count, 9.5, passes its 8-CPU total. A socket charge is added in full, whatever
    // share its nodes take.
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{4, 4, 0, 0, 9.5, 0}));
    // An index past the units adds no unit.
    manager.UpdateCycles(1 * GHZ, 99);
    EXPECT_EQ(UsedCycles(manager).size(), 6u);

    manager.Reset();
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{0, 0, 0, 0, 0, 0}));

    // Without its socket's unit a node's charge stays its own.
    manager.cgroupUnits.resize(4);
    // After the resize node 0 has no socket unit, so neither the cycle charge nor the memory
    // charge below has anywhere else to go.
    EXPECT_EQ(manager.SocketUnitIndex(0), -1);
    manager.UpdateCycles(1 * GHZ, 0);
    manager.UpdateMemory(10, 0);
    EXPECT_EQ(UsedCycles(manager), (std::vector<double>{1, 0, 0, 0}));
}

TEST(CgroupBudgetTest, MemoryChargesSaturateAndAreNeverAvailableBeyondTheTotal)
{
    CgroupManager manager = FourNodes();
    std::vector<CgroupUnit>& units = manager.cgroupUnits;
    // A node memory charge reaches the node and its socket: node 2 and socket 1 (unit 5) each
    // carry 1000.
    manager.UpdateMemory(1000, 2);
    EXPECT_EQ(units[2].usedMemory, 1000u);
    EXPECT_EQ(units[5].usedMemory, 1000u);
    // Unlike a socket cycle charge, this stays on unit 5 alone.
    manager.UpdateMemory(500, 5);
    EXPECT_EQ(units[5].usedMemory, 1500u);
    EXPECT_EQ(units[2].usedMemory + units[3].usedMemory, 1000u) << "a socket's memory is not spread";

    const uint64_t total = units[0].totalMemory;
    // Availability holds while used plus requested stays at or below the total: with nothing used,
    // exactly the total fits.
    EXPECT_TRUE(manager.IsMemoryAvailable(total, 0));
    EXPECT_FALSE(manager.IsMemoryAvailable(total + 1, 0));
    manager.UpdateMemory(total - 10, 0);
    EXPECT_TRUE(manager.IsMemoryAvailable(10, 0));
    EXPECT_FALSE(manager.IsMemoryAvailable(11, 0));
    // Used is total - 10 here, so adding ULONG_MAX would wrap to a small sum; the check must still
    // refuse it.
    EXPECT_FALSE(manager.IsMemoryAvailable(ULONG_MAX, 0)) << "no wrap of the sum";
    // The charge saturates at UINT64_MAX on node 0 and on its socket (unit 4) rather than
    // wrapping.
    manager.UpdateMemory(ULONG_MAX, 0);
    EXPECT_EQ(units[0].usedMemory, UINT64_MAX);
    EXPECT_EQ(units[4].usedMemory, UINT64_MAX);
    EXPECT_FALSE(manager.IsMemoryAvailable(0, 0)) << "used above the total";
    // Index 6 is past the six units, so nothing is available there.
    EXPECT_FALSE(manager.IsMemoryAvailable(0, 6));

    // Node 1 has used nothing, so its 4 CPUs' worth fits exactly and one cycle more does not.
    EXPECT_TRUE(manager.IsCyclesAvailable(4 * GHZ, 1));
    EXPECT_FALSE(manager.IsCyclesAvailable(4 * GHZ + 1, 1));
    EXPECT_FALSE(manager.IsCyclesAvailable(0, 6));
}

TEST(CgroupBudgetTest, ClusterBudgetsFillInListOrderAndUnknownClustersHaveNoRoom)
{
    CgroupManager manager = FourNodes();
    // Node 1 owns clusters 2 (CPUs 4, 5) and 3 (CPUs 6, 7), each 2 * GHZ.
    CgroupUnit& node = manager.cgroupUnits[1];
    const std::vector<uint64_t> both = {3, 2};
    EXPECT_TRUE(node.IsClusterAvailable(both, 4 * GHZ));
    EXPECT_FALSE(node.IsClusterAvailable(both, 4 * GHZ + 1));
    // Clusters 0 and 1 belong to node 0, so node 1 counts no room for them.
    EXPECT_FALSE(node.IsClusterAvailable({0, 1}, 1)) << "clusters of another node";
    EXPECT_TRUE(node.IsClusterAvailable({}, 0));
    // An empty list has no room, so only a zero request fits.
    EXPECT_FALSE(node.IsClusterAvailable({}, 1));

    // The charge fills the listed clusters in order: cluster 3 takes its full 2 * GHZ and the
    // remaining 1 * GHZ goes to cluster 2.
    node.UpdateLlcUsedCycles(both, 3 * GHZ);
    EXPECT_EQ(node.llcUnits.at(3).usedCycles, 2 * GHZ);
    EXPECT_EQ(node.llcUnits.at(2).usedCycles, 1 * GHZ);
    // Cluster 7 is not node 1's, so it is skipped and not added. Cluster 2 has 1 * GHZ of room and
    // takes it; the other 4 * GHZ is lost.
    node.UpdateLlcUsedCycles({7, 2}, 5 * GHZ);
    EXPECT_EQ(node.llcUnits.at(2).usedCycles, 2 * GHZ) << "what does not fit is dropped";
    EXPECT_EQ(node.llcUnits.size(), 2u);

    // Each listed cluster's CPUs, in list order, each followed by a comma. Unknown clusters add
    // nothing.
    EXPECT_EQ(node.LlcCpuText({3, 2}), "6,7,4,5,");
    EXPECT_EQ(node.LlcCpuText({}), "");
    EXPECT_EQ(node.LlcCpuText({0}), "");
    // A unit's Reset also zeroes its clusters' used cycles.
    node.Reset();
    EXPECT_EQ(node.llcUnits.at(3).usedCycles, 0.0);
}

TEST(HistoryCgroupInfoTest, ARingOfFiveSlotsKeepsTheLastFourSnapshots)
{
    HistoryCgroupInfo history;
    history.SetSize(5);
    // An empty history answers with 2^64 for the minimum and 0 for the maximum.
    EXPECT_EQ(history.GetMinCycles(0), std::ldexp(1.0, 64));
    EXPECT_EQ(history.GetMaxCycles(0), 0.0);
    CgroupUnit unit;
    for (double used : {1.0, 9.0, 4.0, 5.0, 6.0}) {
        unit.usedCycles = used;
        // With five slots only four snapshots are kept, so after five pushes the oldest (1.0) is
        // gone and unit 0's values are {9, 4, 5, 6}: minimum 4, maximum 9.
        history.PushBack({unit});
    }
    EXPECT_EQ(history.GetMinCycles(0), 4.0) << "the first snapshot was dropped";
    EXPECT_EQ(history.GetMaxCycles(0), 9.0);
    // An index no snapshot has, 1 or -1, gets the same answers as an empty history.
    EXPECT_EQ(history.GetMaxCycles(1), 0.0);
    EXPECT_EQ(history.GetMinCycles(-1), std::ldexp(1.0, 64));
}

TEST(WriteToFileTest, CountsOnlyAWholeWriteThatTheKernelTookAndNeverCreates)
{
    TempDir dir;
    const std::string file = dir.path + "/value";
    // The old text is longer than the new, so reading back "new" alone shows the write replaces
    // the whole content.
    std::ofstream(file) << "old text that is longer";
    EXPECT_TRUE(WriteToFile(file, "new"));
    EXPECT_EQ(ReadFile(file), "new");

    // A missing file is not created; the failure leaves ENOENT in errno.
    EXPECT_FALSE(WriteToFile(dir.path + "/missing", "x"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IsDir(dir.path + "/missing")) << "nothing created";
    EXPECT_EQ(access((dir.path + "/missing").c_str(), F_OK), -1);

    // The kernel refuses the value in the write.
    EXPECT_FALSE(WriteToFile("/proc/self/oom_score_adj", "not a number"));
    EXPECT_EQ(errno, EINVAL);
}

// A stand-in for a cgroup whose list never changes: a plain directory listing `pid`, reached from the
// hierarchy, in a directory with a list of its own.
CgroupFile StuckCgroup(const TempDir& dir, int pid)
{
    // The parent's list starts empty, so a later read shows whether a removal wrote the pid into
    // it.
    WriteText(dir.path + "/cgroup.procs", "");
    mkdir((dir.path + "/stuck").c_str(), 0755);
    WriteText(dir.path + "/stuck/cgroup.procs", std::to_string(pid) + "\n");
    CgroupFile stuck;
    // Cgroup names are taken below /sys/fs/cgroup/cpuset/, whose four components the four ".."
    // climb back out of. The absolute temporary path then lands on the directory itself.
    stuck.cgroupName = "../../../.." + dir.path + "/stuck";
    return stuck;
}

// The layer on the simulated machine's cpuset hierarchy; each test removes what it made.
class CgroupHierarchyTest : public ::testing::Test
{
protected:
    // Runs after every test, one stopped by a fatal assertion included, so no policy cgroup is
    // left for the next.
    void TearDown() override { RemovePolicyCgroups(); }

    // The topology is read again from the simulated machine, so a description set by an earlier
    // test does not apply.
    void UseTheSimulatedMachine() { TuneNumaInfo::GetInstance()->Init(); }
};

TEST_F(CgroupHierarchyTest, NodeAndSocketCgroupsAreMadeFilledAndRemovedOnTheKernel)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    UseTheSimulatedMachine();
    // The host kernel's machine here has one node, so each unit must hold every CPU the root
    // cpuset has.
    const std::string cpus = CgroupText("cpuset.cpus");
    CgroupManager manager;
    std::string failure;
    ASSERT_TRUE(manager.Init(failure));
    ASSERT_EQ(manager.GetCgroupUnits().size(), 2u);
    for (const std::string name : {"qx_node0", "qx_socket0"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CgroupText(name + "/cpuset.cpus"), cpus);
        EXPECT_EQ(CgroupText(name + "/cpuset.mems"), "0");
        EXPECT_EQ(CgroupText(name + "/cpuset.memory_migrate"), "1");
    }

    Helper helper;
    Helper ended;
    const int endedPid = ended.pid;
    // Stopping the second helper leaves a pid with no process behind it.
    ended.Stop();
    EXPECT_EQ(manager.AssignPidToCgroup(helper.pid, 0), MoveResult::MOVED);
    EXPECT_EQ(ProcsOf("qx_node0"), std::vector<int>{helper.pid});
    EXPECT_NE(ReadFile("/proc/" + std::to_string(helper.pid) + "/cgroup").find(":cpuset:/qx_node0\n"),
              std::string::npos);
    EXPECT_EQ(manager.AssignPidToCgroup(endedPid, 0), MoveResult::ENDED) << "nothing left to move";
    // Only indexes 0 and 1 exist; 2 and -1 fail without moving anything.
    EXPECT_EQ(manager.AssignPidToCgroup(helper.pid, 2), MoveResult::FAILED);
    EXPECT_EQ(manager.AssignPidToCgroup(helper.pid, -1), MoveResult::FAILED);
    EXPECT_EQ(manager.AssignPidToCgroup(helper.pid, 1), MoveResult::MOVED);
    EXPECT_EQ(ProcsOf("qx_socket0"), std::vector<int>{helper.pid});
    // Moving to the socket's cgroup takes the process out of the node's list.
    EXPECT_EQ(ProcsOf("qx_node0"), std::vector<int>{});

    ASSERT_TRUE(manager.Exit());
    EXPECT_TRUE(manager.GetCgroupUnits().empty());
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_socket0"));
    // Exit empties the unit list and removes both directories. The helper ends up back in the root
    // cpuset's list.
    EXPECT_TRUE(Lists("", helper.pid));
}

TEST_F(CgroupHierarchyTest, ACgroupFoundAtStartIsTakenOverWithItsUnitsListsAndRecordedUntilRemoved)
{
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
    }
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    // The last node's cgroup, left with the first node's CPUs (the first CPU alone when that is the same
    // node), without memory migration, and a process in it.
    const unsigned last = machine.nodes - 1;
    const std::string name = "qx_node" + std::to_string(last);
    std::vector<unsigned> otherCpus = machine.CpusOfNode(0);
    if (last == 0) {
        // On one node the other node is node 0 itself, so the left cgroup is cut to its first CPU
        // and still differs from what Init writes.
        otherCpus.resize(1);
    }
    TestCgroup left(name, qx::sim::CpuListText(otherCpus), "0");
    ASSERT_TRUE(left.ok);
    Helper helper;
    ASSERT_TRUE(left.Add(helper.pid));
    // The record lists the directories the layer holds. After Init it holds each unit's directory,
    // in unit order; after Exit it holds none.
    ScratchRecord record;
    ASSERT_TRUE(record.ok);

    CgroupManager manager;
    std::string failure;
    ASSERT_TRUE(manager.Init(failure));
    // Take-over rewrites the cpus and mems to the last node's own and turns memory migration on,
    // while keeping the process already listed.
    EXPECT_EQ(CgroupText(name + "/cpuset.cpus"), qx::sim::CpuListText(machine.CpusOfNode(last)));
    EXPECT_EQ(CgroupText(name + "/cpuset.mems"), std::to_string(last));
    EXPECT_EQ(CgroupText(name + "/cpuset.memory_migrate"), "1");
    EXPECT_EQ(ProcsOf(name), std::vector<int>{helper.pid});
    std::vector<std::string> dirs;
    for (const CgroupUnit& unit : manager.GetCgroupUnits()) {
        dirs.push_back(unit.Dir());
    }
    EXPECT_EQ(record.Paths(RecordedChange::DIRECTORY), dirs);

    ASSERT_TRUE(manager.Exit());
    EXPECT_FALSE(IsDir(CPUSET_DIR + name));
    EXPECT_TRUE(Lists("", helper.pid));
    EXPECT_TRUE(record.Paths(RecordedChange::DIRECTORY).empty());
}

TEST_F(CgroupHierarchyTest, AClusterThatCannotBeReadFailsTheStartAfterEveryCgroupIsTakenSoTheExitRemovesThem)
{
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
    }
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    // The reused cgroup holds a process, so the exit has to move it out before the directory can
    // go.
    TestCgroup reused("qx_node0", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    ASSERT_TRUE(reused.ok);
    Helper helper;
    ASSERT_TRUE(reused.Add(helper.pid));
    // The last CPU's cluster id file is hidden, so the cluster build fails only after every unit
    // has been named.
    HiddenFile unreadable(ClusterIdFile(machine.CpuCount() - 1));
    ASSERT_TRUE(unreadable.ok);
    ScratchRecord record;
    ASSERT_TRUE(record.ok);

    CgroupManager manager;
    std::string failure;
    EXPECT_FALSE(manager.Init(failure));
    // The failure text stays empty because taking the directories succeeded; only the cluster read
    // failed.
    EXPECT_EQ(failure, "") << "every directory was taken";
    EXPECT_EQ(manager.GetCgroupUnits().size(), machine.nodes + machine.sockets);
    EXPECT_EQ(record.Paths(RecordedChange::DIRECTORY).size(), machine.nodes + machine.sockets);
    EXPECT_TRUE(manager.Exit());
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_socket0"));
    EXPECT_TRUE(Lists("", helper.pid));
    EXPECT_TRUE(record.Paths(RecordedChange::DIRECTORY).empty());
}

TEST_F(CgroupHierarchyTest, ACgroupTheKernelRefusesFailsTheStartAndTheOnesMadeBeforeAreRemovedAtExit)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    // Two nodes, where the kernel has one: the second node's memory is refused.
    DescribeMachine(2, 1, 1);
    CgroupManager manager;
    std::string failure;
    EXPECT_FALSE(manager.Init(failure));
    EXPECT_EQ(failure, "cannot make the cgroup directory /sys/fs/cgroup/cpuset/qx_node1: Invalid argument");
    // Only the node made before the refusal is kept as a unit, and Exit later removes it.
    ASSERT_EQ(manager.GetCgroupUnits().size(), 1u);
    EXPECT_TRUE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node1")) << "made and removed again";
    EXPECT_TRUE(manager.Exit());
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
}

// A cgroup directory that cannot be made or taken over is said with what failed and why: the change record that
// cannot hold it (its disk full), and a directory left in place because the removal gave up on a process the kernel
// kept listed after a move (here one listed in two cgroups, which a move takes out of the one it looks at), for
// which the kernel's answer to a removal is said, not an errno the removal never set.
TEST_F(CgroupHierarchyTest, ACgroupThatCannotBeMadeIsSaidWithWhatFailedAndWhy)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    CgroupUnit unit;
    unit.cgroupName = "qx_node0";
    unit.cpuSetConfig.cpus = {0};
    unit.cpuSetConfig.mems = {0};
    std::string failure;
    {
        SmallDisk disk("size=64k");
        ASSERT_TRUE(disk.mounted);
        ScratchRecord record(disk.dir);
        ASSERT_TRUE(record.ok);
        ASSERT_NO_FATAL_FAILURE(PadLastBlock(record.Path(), "/sys/pad", 0));
        // With the record padded and the disk filled, recording the new directory meets ENOSPC. No
        // directory is made, as the check below shows.
        disk.Fill();
        EXPECT_FALSE(unit.Init(failure));
        EXPECT_EQ(failure, "the change record cannot hold the cgroup directory /sys/fs/cgroup/cpuset/qx_node0 (No "
                           "space left on device); it is not made.");
        EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    }

    TestCgroup found("qx_node0", qx::sim::CpuListText(machine.CpusOfNode(0)), "0");
    ASSERT_TRUE(found.ok);
    Helper helper;
    const std::string pid = std::to_string(helper.pid) + "\n";
    // The process is listed in the root first.
    ASSERT_TRUE(Echo(CPUSET_DIR + "cgroup.procs", pid));
    {
        // Written past the simulated library, which takes it for the root cpuset's alone.
        const UniqueFd procs(open((CPUSET_DIR + found.path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        // A second listing in the found cgroup puts the pid in two lists. Moving it to the root
        // then leaves it listed here, so the removal gives up.
        ASSERT_EQ(pwrite(procs.Get(), pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    }
    // Without cpuset.cpus the take-over fails with ENOENT, which leads to the removal.
    ASSERT_EQ(unlink((CPUSET_DIR + found.path + "/cpuset.cpus").c_str()), 0);
    EXPECT_FALSE(unit.Init(failure));
    EXPECT_EQ(failure, "cannot take over the cgroup directory /sys/fs/cgroup/cpuset/qx_node0: No such file or "
                       "directory; it is left busy (Device or resource busy): remove it, then start tarvelin again.");
    EXPECT_TRUE(IsDir(CPUSET_DIR + found.path));
    // Emptying the list lets TearDown remove the directory.
    ASSERT_EQ(truncate((CPUSET_DIR + found.path + "/cgroup.procs").c_str(), 0), 0);
}

// The removal the cgroup's own exit and the repair share. A path that leads out of the hierarchy ("..") is
// never walked, so the stand-in is removed by its own path.
TEST_F(CgroupHierarchyTest, RemovalGivesUpOnAProcessThatStaysListedAfterItWasMoved)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    TempDir dir;
    Helper helper;
    CgroupFile stuck = StuckCgroup(dir, helper.pid);
    // A name containing ".." is refused before any write.
    EXPECT_FALSE(stuck.DeleteCgroupFile());
    EXPECT_EQ(ReadFile(dir.path + "/cgroup.procs"), "") << "nothing written through a path with \"..\"";
    // The plain path writes the pid to the parent's list, but the stuck list keeps it, so the
    // directory stays.
    EXPECT_FALSE(RemoveCgroupDirectory(dir.path + "/stuck"));
    EXPECT_TRUE(IsDir(dir.path + "/stuck"));
    EXPECT_EQ(ReadFile(dir.path + "/cgroup.procs"), std::to_string(helper.pid)) << "written to its parent";
}

TEST_F(CgroupHierarchyTest, ACgroupThatCannotGoKeepsNoOtherBehind)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    UseTheSimulatedMachine();
    CgroupManager manager;
    std::string failure;
    ASSERT_TRUE(manager.Init(failure));
    Helper helper;
    ASSERT_EQ(manager.AssignPidToCgroup(helper.pid, 1), MoveResult::MOVED);
    // In front of them, a stand-in whose list never changes.
    TempDir dir;
    Helper stuckHelper;
    CgroupUnit stuck;
    stuck.cgroupName = StuckCgroup(dir, stuckHelper.pid).cgroupName;
    // Put first so that Exit meets the unremovable directory before the real ones.
    manager.cgroupUnits.insert(manager.cgroupUnits.begin(), stuck);

    EXPECT_FALSE(manager.Exit());
    // Exit goes on past the failure. Only the unit it could not remove is kept.
    ASSERT_EQ(manager.GetCgroupUnits().size(), 1u);
    EXPECT_EQ(manager.GetCgroupUnits()[0].cgroupName, stuck.cgroupName);
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node0"));
    EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_socket0"));
    EXPECT_TRUE(Lists("", helper.pid));
}

TEST_F(CgroupHierarchyTest, AContainerCgroupTakesAUnitsCpusAndNodes)
{
    QX_REQUIRE_SIM_MACHINE();
    if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
        GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
    }
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    CgroupManager manager;
    std::string failure;
    ASSERT_TRUE(manager.Init(failure));
    const int last = static_cast<int>(machine.nodes) - 1;
    const std::string cpus = CgroupText("cpuset.cpus");
    const std::string mems = CgroupText("cpuset.mems");
    TestCgroup container("docker/" + ContainerId(3), cpus, mems);
    ASSERT_TRUE(container.ok);
    FileIdentity dir;
    ASSERT_TRUE(ReadFileIdentity(CPUSET_DIR + container.path, dir));
    // The empty outcome means success. The container's cpuset becomes the last node's CPUs and
    // memory.
    EXPECT_EQ(manager.ModifyCgroupCpuset(container.path, last, dir), WriteOutcome{});
    std::vector<unsigned> nodeCpus = machine.CpusOfNode(last);
    EXPECT_EQ(CgroupText(container.path + "/cpuset.cpus"), qx::sim::CpuListText(nodeCpus));
    EXPECT_EQ(CgroupText(container.path + "/cpuset.mems"), std::to_string(last));
    // The container named by id 4 was never made.
    EXPECT_EQ(manager.ModifyCgroupCpuset("docker/" + ContainerId(4), 0, dir), WriteOutcome::Failure(ENOENT))
        << "no such container";
    // No node 99 exists among the units.
    EXPECT_EQ(manager.ModifyCgroupCpuset(container.path, 99, dir), WriteOutcome::Failure(EINVAL));
    FileIdentity other = dir;
    ++other.inode;
    // Changing the inode makes the identity differ from the directory that was read. The write is
    // refused as stale, and the next check shows mems unchanged.
    EXPECT_EQ(manager.ModifyCgroupCpuset(container.path, 0, other), WriteOutcome::Failure(ESTALE))
        << "not the directory decided for";
    EXPECT_EQ(CgroupText(container.path + "/cpuset.mems"), std::to_string(last));
    EXPECT_TRUE(manager.Exit());
    // Exit writes back the cpus and mems the container had before its first change.
    EXPECT_EQ(CgroupText(container.path + "/cpuset.cpus"), cpus) << "put back at exit";
    EXPECT_EQ(CgroupText(container.path + "/cpuset.mems"), mems);
}

TEST_F(CgroupHierarchyTest, TheCgroupsOfAFourNodeMachineAndThePreferredCpusOfEveryThread)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    ASSERT_EQ(machine.sockets, 2u);
    CgroupManager manager;
    std::string failure;
    ASSERT_TRUE(manager.Init(failure));
    ASSERT_EQ(manager.GetCgroupUnits().size(), 6u);
    for (unsigned node = 0; node < 4; ++node) {
        const std::string name = "qx_node" + std::to_string(node);
        EXPECT_EQ(CgroupText(name + "/cpuset.cpus"), qx::sim::CpuListText(machine.CpusOfNode(node)));
        EXPECT_EQ(CgroupText(name + "/cpuset.mems"), std::to_string(node));
        EXPECT_EQ(CgroupText(name + "/cpuset.memory_migrate"), "1");
        const CgroupUnit& unit = manager.GetCgroupUnits()[node];
        // Each node has the machine's count of clusters, and each cluster's CPUs carry that
        // cluster's id.
        ASSERT_EQ(unit.llcUnits.size(), machine.clustersPerNode);
        for (const auto& cluster : unit.llcUnits) {
            for (int cpu : cluster.second.llc.cpus) {
                EXPECT_EQ(machine.ClusterOfCpu(static_cast<unsigned>(cpu)), cluster.first);
            }
        }
    }
    EXPECT_EQ(CgroupText("qx_socket1/cpuset.cpus"), qx::sim::CpuListText(machine.CpusOfSocket(1)));
    // Socket 1's memory list covers nodes 2 and 3.
    EXPECT_EQ(CgroupText("qx_socket1/cpuset.mems"), "2-3");

    Helper helper("qx_threads", 2);
    const std::vector<int> tids = helper.Tids();
    // Its threads; under an emulator, the emulator's own one too.
    ASSERT_GE(tids.size(), 3u);
    ASSERT_EQ(manager.AssignPidToCgroup(helper.pid, 3), MoveResult::MOVED);
    EXPECT_EQ(ProcsOf("qx_node3"), std::vector<int>{helper.pid});

    const CgroupUnit& node3 = manager.GetCgroupUnits()[3];
    // The node's highest cluster id.
    const uint64_t cluster = node3.llcUnits.rbegin()->first;
    ProcessUnit unit;
    unit.pid = helper.pid;
    for (int tid : tids) {
        unit.threadPeriods[tid] = 1;
    }
    unit.threadPeriods[999999] = 1; // a thread that has ended since it was sampled
    // A value set before the first write, so the exit's restore can be told from any later write.
    WriteText(qx::sim::PreferredCpusetFile(helper.pid, tids[1]), "0-1\n");
    // Every listed thread's file gets the cluster's CPUs, each followed by a comma, as built in
    // expected. The ended thread 999999 does not fail the call.
    EXPECT_EQ(node3.SetPidToLlc(unit, {cluster}, manager.overwritten), WriteOutcome{});
    std::string expected;
    for (int cpu : node3.llcUnits.at(cluster).llc.cpus) {
        expected += std::to_string(cpu) + ",";
    }
    for (int tid : tids) {
        EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(helper.pid, tid)), expected) << tid;
    }
    // Overwriting with the empty list must not replace the recorded original; the exit still
    // restores "0-1".
    EXPECT_EQ(node3.SetPidToLlc(unit, {}, manager.overwritten), WriteOutcome{});
    EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(helper.pid, tids[1])), "\n") << "no cluster: the empty list";
    ProcessUnit gone;
    gone.pid = 999999;
    // A process that does not exist has no files, so the write fails with ENOENT.
    EXPECT_EQ(node3.SetPidToLlc(gone, {cluster}, manager.overwritten), WriteOutcome::Failure(ENOENT));

    ASSERT_TRUE(manager.Exit());
    for (const std::string name : {"qx_node0", "qx_node3", "qx_socket1"}) {
        EXPECT_FALSE(IsDir(CPUSET_DIR + name)) << name;
    }
    EXPECT_TRUE(Lists("", helper.pid));
    EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(helper.pid, tids[1])), "0-1") << "put back as found";
}

TEST_F(CgroupHierarchyTest, AKernelWithoutPreferredCpuSetsFailsTheWrite)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    // An empty path means the simulated machine does not serve these files.
    if (!qx::sim::PreferredCpusetFile(1, 1).empty()) {
        GTEST_SKIP() << "the simulated machine serves the preferred CPU sets";
    }
    Helper helper;
    CgroupUnit unit;
    ProcessUnit process;
    process.pid = helper.pid;
    OverwrittenFiles files;
    // Even the empty cluster list needs the file, so the write fails with ENOENT.
    EXPECT_EQ(unit.SetPidToLlc(process, {}, files), WriteOutcome::Failure(ENOENT));
}

TEST_F(CgroupHierarchyTest, UsedMemoryIsTheNodesMemoryThatIsNotFree)
{
    QX_REQUIRE_SIM_MACHINE();
    UseTheSimulatedMachine();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    CgroupManager manager;
    // ReadClusterId reads each CPU's cluster from the machine's files instead of pairing CPUs.
    ASSERT_TRUE(CgroupManager::BuildUnits(*TuneNumaInfo::GetInstance(), ReadClusterId, manager.cgroupUnits));
    std::vector<CgroupUnit>& units = manager.cgroupUnits;
    // Used memory is the total less the free memory of the unit's nodes, and it clamps at zero
    // when the free memory exceeds the total.
    units.back().totalMemory = 1000; // less than its nodes have free
    manager.UpdateDynamicCgroupInfo();
    // The simulated figures are in megabytes; shifting by 10 gives kilobytes.
    const uint64_t usedKb = (machine.memTotalMb[0] - machine.memFreeMb[0]) << 10;
    EXPECT_EQ(units[0].usedMemory, usedKb);
    if (machine.sockets > 1) {
        // The first socket's unit follows the nodes and is expected to carry NodesPerSocket times
        // node 0's used memory.
        EXPECT_EQ(units[machine.nodes].usedMemory, usedKb * machine.NodesPerSocket());
    }
    EXPECT_EQ(units.back().usedMemory, 0u) << "no wrap below zero";
}

} // namespace
