// tarvelin with the cgroup policy, as a process: helper processes end up in the cgroups the policy chooses,
// and after SIGTERM the cgroups are gone, the helpers back in the root cpuset and their preferred CPU sets
// as they were.
// - The shipped daemon in the closed loop: the simulated machine's workload helpers (cgroup_workload.yaml),
//   sampled by the workload model of the preloaded simulated PMU, on 4 nodes with a scratch cpuset tree and
//   preferred CPU sets served; a cgroup of the policy's name found at start; a start that fails after the
//   cgroups were taken.
// - The test build, whose simulated PMU samples helpers at rates the test scripts (scripted_cycles.cpp): a
//   process too large for a node, on the same machine; a container stopped and started again under its id,
//   with the daemon stopped or killed; a container on the host kernel's hierarchy; the preferred CPU sets
//   with cluster scheduling off and on, with the file served and without it; the change record of a container
//   moved between two nodes with a process of 40 threads that get new preferred CPU sets each time, on a small
//   disk of its own, and that disk full while a container starts, then the daemon killed; a thread's preferred
//   CPU set and a container's node list that hold a control byte, refused every period and said once; a container
//   its user limited to two nodes, never placed, said once until its lists change; the record removed, or renamed
//   away, while the daemon runs, written again, then the daemon killed.
// - The shipped daemon at a thousand containers, each with a helper of the simulated machine's workload
//   (container_workload.yaml), on a machine of 16 nodes and 128 CPUs.
#include "src/common/unique_fd.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/workload.h"
#include "tests/tune/cgroup/cgroup_fixture.h"
#include "tests/tune/small_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

// Success when `found` holds the values `expected` does; otherwise the entries that differ, each with both values
// (GoogleTest shows two maps whole, cut at 32 entries, which may leave out the one entry that differs).
::testing::AssertionResult SameValues(const std::map<std::string, std::string>& found,
                                      const std::map<std::string, std::string>& expected)
{
    std::map<std::string, std::pair<std::string, std::string>> differing;
    auto valueIn = [](const std::map<std::string, std::string>& values, const std::string& key) {
        const auto at = values.find(key);
        return at != values.end() ? "'" + at->second + "'" : std::string("nothing");
    };
    for (const auto* values : {&found, &expected}) {
        for (const auto& entry : *values) {
            if (valueIn(found, entry.first) != valueIn(expected, entry.first)) {
                differing[entry.first] = {valueIn(found, entry.first), valueIn(expected, entry.first)};
            }
        }
    }
    if (differing.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << differing.size() << " of " << expected.size() << " values differ:";
    for (const auto& [key, values] : differing) {
        failure << "\n  " << key << ": " << values.first << ", expected " << values.second;
    }
    return failure;
}

// What a daemon's log says of containers, read on from where the last look stopped: how often each was named as
// placed on a node ("Modified docker <id> cpuset to [...]", with the CPUs of the last such line) or as placed on
// none ("Failed to modify docker <id> cpuset"), and whether the watchdog spoke. A log of a thousand containers
// grows by a few hundred kilobytes a tune period: read whole at every look, it would keep the test's own CPU
// busy.
class ContainerLog
{
public:
    explicit ContainerLog(std::string path) : path(std::move(path)) {}

    void ReadOn()
    {
        std::ifstream in(path);
        in.seekg(static_cast<std::streamoff>(offset));
        // A line is taken once its end is written.
        for (std::string line; std::getline(in, line) && !in.eof();) {
            offset += line.size() + 1;
            const std::string placed = Note(line, "[DEBUG] Modified docker ", PLACED_ON);
            if (!placed.empty()) {
                lists[placed] = line.substr(line.find(PLACED_ON) + PLACED_ON.size());
            }
            Note(line, "[WARN] Failed to modify docker ", " cpuset");
            heartbeatLost = heartbeatLost || line.find("Heartbeat timeout") != std::string::npos;
        }
    }

    // The fewest times a container was named; 0 until every one of `ids` was.
    int FewestNamings(const std::set<std::string>& ids) const
    {
        int fewest = INT_MAX;
        for (const std::string& id : ids) {
            const auto found = named.find(id);
            fewest = std::min(fewest, found != named.end() ? found->second : 0);
        }
        return fewest;
    }

    std::map<std::string, int> named;
    // The CPUs of each container's last line that names it as placed, as the line gives them ("[0, 1, 2, 3]").
    std::map<std::string, std::string> lists;
    bool heartbeatLost = false;

private:
    // Counts the naming of the container the line names between `before` and `after`; the id, empty for a line
    // of another kind.
    std::string Note(const std::string& line, const std::string& before, const std::string& after)
    {
        const size_t at = line.find(before);
        const size_t end = at == std::string::npos ? at : line.find(after, at + before.size());
        if (end == std::string::npos) {
            return "";
        }
        const std::string id = line.substr(at + before.size(), end - at - before.size());
        ++named[id];
        return id;
    }

    inline static const std::string PLACED_ON = " cpuset to ";

    const std::string path;
    size_t offset = 0;
};

// Moves a container that its user limited to one node between nodes 0 and 1, once at each call that finds the
// daemon followed the last move: to the other node once the log says the daemon wrote the node the container is
// on, and back onto that node where the daemon wrote the node before over the move. Each move the daemon follows
// gives the container's lists, and the preferred CPU sets of its processes, new values.
class ContainerMover
{
public:
    // A node's CPUs as a cpuset's list takes them ("0,1,2,3") and as the policy's log gives them ("[0, 1, 2, 3]").
    struct Node {
        std::string cpus;
        std::string logged;
    };

    // The container starts on node 0.
    ContainerMover(const std::string& log, std::string id, std::array<Node, 2> nodes)
        : containerLog(log), id(std::move(id)), dir(CPUSET_DIR + DOCKER + this->id + "/"), nodes(std::move(nodes))
    {
    }

    void MoveOn()
    {
        containerLog.ReadOn();
        if (containerLog.named[id] > namedWhenMoved && containerLog.lists[id] == nodes[node].logged) {
            node = 1 - node;
        } else if (IsOnNode()) {
            return;
        }
        namedWhenMoved = containerLog.named[id];
        Echo(dir + "cpuset.cpus", nodes[node].cpus);
        Echo(dir + "cpuset.mems", std::to_string(node));
    }

    inline static const std::string DOCKER = "docker/";

private:
    ContainerLog containerLog;
    const std::string id;
    const std::string dir;
    const std::array<Node, 2> nodes;
    // Whether the container's lists are those of the node the test put it on. They are compared with what the
    // test wrote, not read back after the writes: the daemon may write its own between the test's write and a
    // look, and a move it wrote over would then pass for one that holds.
    bool IsOnNode() const
    {
        return qx::sim::ParseCpuList(ReadFile(dir + "cpuset.cpus")) == qx::sim::ParseCpuList(nodes[node].cpus) &&
               qx::sim::ParseCpuList(ReadFile(dir + "cpuset.mems")) ==
                   std::vector<unsigned>{static_cast<unsigned>(node)};
    }

    // The node the test put the container on, and how often the log had named it as placed then.
    int node = 0;
    int namedWhenMoved = 0;
};

class CgroupPolicyDaemonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        machine = qx::sim::CurrentMachine();
    }
    void TearDown() override { RemovePolicyCgroups(); }

    // A sampled thread of a helper at `cpus` CPUs' worth of cycles per second, on CPU 0.
    std::string Load(int pid, int tid, double cpus) const
    {
        const double hz = static_cast<double>(machine->freqKhz.at(0)) * 1000;
        return std::to_string(pid) + ":" + std::to_string(tid) + ":0:" + std::to_string(cpus * hz) + ",";
    }

    // The test build with scripted loads, or (no loads) the shipped daemon; `environment` as Daemon takes it.
    std::unique_ptr<Daemon> Start(const std::string& config, const std::string& loads = "",
                                  std::vector<std::string> environment = {})
    {
        WriteText(CONFIG_FILE, config);
        unlink(log.c_str());
        environment.push_back("QX_TEST_CYCLES=" + loads);
        return std::make_unique<Daemon>(loads.empty() ? TARVELIN_PROGRAM : CGROUP_TARVELIN_PROGRAM,
                                        std::vector<std::string>{"--log-file", log, "--log-level", "debug",
                                                                 "--sampling-times", "2", "--snapshot-interval", "0"},
                                        dir.path + "/out", environment);
    }

    // The CPUs of a node, joined by `separator`.
    std::string NodeCpus(int node, const std::string& separator = ",") const
    {
        std::string list;
        for (unsigned cpu : machine->CpusOfNode(static_cast<unsigned>(node))) {
            list += (list.empty() ? "" : separator) + std::to_string(cpu);
        }
        return list;
    }

    // Nodes 0 and 1 as a ContainerMover moves a container between them.
    std::array<ContainerMover::Node, 2> FirstTwoNodes() const
    {
        return {ContainerMover::Node{NodeCpus(0), "[" + NodeCpus(0, ", ") + "]"},
                ContainerMover::Node{NodeCpus(1), "[" + NodeCpus(1, ", ") + "]"}};
    }

    // The policy's cgroup that lists the pid; empty when none does.
    static std::string PolicyCgroupOf(int pid)
    {
        for (const std::string prefix : {"qx_node", "qx_socket"}) {
            for (int i = 0; i < 16; ++i) {
                if (Lists(prefix + std::to_string(i), pid)) {
                    return prefix + std::to_string(i);
                }
            }
        }
        return "";
    }

    static bool AnyPolicyCgroup()
    {
        for (const std::string prefix : {"qx_node", "qx_socket"}) {
            for (int i = 0; i < 16; ++i) {
                if (IsDir(CPUSET_DIR + prefix + std::to_string(i))) {
                    return true;
                }
            }
        }
        return false;
    }

    // The workload's helpers by name (cgroup_workload.yaml); false without a workload.
    static bool ReadWorkload(std::map<std::string, qx::sim::WorkloadProcess>& helpers)
    {
        const char* file = std::getenv(qx::sim::WORKLOAD_ENV);
        if (file == nullptr) {
            return false;
        }
        for (const auto& process : qx::sim::WorkloadFromYaml(ReadFile(file)).processes) {
            helpers[process.name] = process;
        }
        return true;
    }

    // Waits until every group of the workload is in a cgroup of the policy, the pair together; the cgroups
    // of the pair and of each solo helper then go to `in`.
    bool WaitForPlacement(const std::map<std::string, qx::sim::WorkloadProcess>& helpers,
                          std::vector<std::string>& in) const
    {
        const bool placed = WaitFor(
            [&] {
                in = {PolicyCgroupOf(helpers.at("qx-pair-a").pid), PolicyCgroupOf(helpers.at("qx-solo-a").pid),
                      PolicyCgroupOf(helpers.at("qx-solo-b").pid)};
                return PolicyCgroupOf(helpers.at("qx-pair-b").pid) == in[0] &&
                       std::find(in.begin(), in.end(), "") == in.end();
            },
            HANG_LIMIT);
        EXPECT_TRUE(placed) << "pair " << in[0] << ", solo " << in[1] << " and " << in[2] << "\n" << ReadFile(log);
        return placed;
    }

    // Waits until both threads of the two-thread helper prefer the CPUs of one cluster of the node of its
    // cgroup.
    bool WaitForClusters(const qx::sim::WorkloadProcess& helper, const std::string& cgroup) const
    {
        const std::set<std::string> clusters =
            ClusterCpuTexts(*machine, static_cast<unsigned>(std::stoi(cgroup.substr(7))));
        const bool preferred = WaitFor(
            [&] {
                const std::string first = ReadFile(qx::sim::PreferredCpusetFile(helper.pid, helper.tids[0]));
                return clusters.count(first) != 0 &&
                       ReadFile(qx::sim::PreferredCpusetFile(helper.pid, helper.tids[1])) == first;
            },
            HANG_LIMIT);
        EXPECT_TRUE(preferred) << ReadFile(log);
        return preferred;
    }

    // What a daemon with cluster scheduling writes for helper threads and a container of theirs: each thread's
    // preferred CPU set ("(none)" while it has none) and the container's two lists.
    static std::map<std::string, std::string> Written(const std::vector<std::string>& sets, const TestCgroup& container)
    {
        std::map<std::string, std::string> now;
        for (const std::string& set : sets) {
            now[set] = access(set.c_str(), F_OK) == 0 ? ReadFile(set) : "(none)";
        }
        for (const char* list : {"/cpuset.cpus", "/cpuset.mems"}) {
            now[container.path + list] = CgroupText(container.path + list);
        }
        return now;
    }

    // Waits until the daemon has given every set CPUs and written the container's lists.
    bool WaitForWritten(const std::vector<std::string>& sets, const TestCgroup& container) const
    {
        const std::string modified =
            "[DEBUG] Modified docker " + container.path.substr(ContainerMover::DOCKER.size()) + " cpuset to ";
        const bool written = WaitFor([&] {
            const std::map<std::string, std::string> now = Written(sets, container);
            return std::all_of(sets.begin(), sets.end(),
                               [&](const std::string& set) {
                                   return now.at(set) != "" && now.at(set) != "\n" && now.at(set) != "(none)";
                               }) &&
                   ReadFile(log).find(modified) != std::string::npos;
        });
        EXPECT_TRUE(written) << ReadFile(log);
        return written;
    }

    // The test build started again on `loads` after a daemon that wrote `sets` and the container's lists was
    // killed, held at its first perf_event_open: after the repair and the policy's start, before its first pass.
    // The repair has put back every value as `before` held it, each set as it was found before the daemon first
    // wrote it (none: the empty list, written as a newline, since the kernel takes a write of nothing as no value),
    // and said so. The restarted daemon, to let go with StopHeld.
    std::unique_ptr<Daemon> StartAfterKill(const std::string& loads, const std::map<std::string, std::string>& before,
                                           const std::vector<std::string>& sets, const TestCgroup& container)
    {
        auto restarted = Start("policy: cgroup\ncluster-schedule: true\n", loads,
                               {std::string(simpmu::STOP_AT_FIRST_OPEN_ENV) + "=1"});
        const pid_t pid = restarted->Pid();
        if (!WaitForChild(pid, [pid] { return Stopped(pid); })) {
            ADD_FAILURE() << "not held at its first perf_event_open\n" << ReadFile(log);
            return restarted;
        }
        std::map<std::string, std::string> expected = before;
        for (const std::string& set : sets) {
            expected[set] = "\n";
        }
        EXPECT_TRUE(SameValues(Written(sets, container), expected));
        const std::string text = StripLog(ReadFile(log));
        EXPECT_NE(text.find("[INFO] restored " + std::to_string(sets.size() + 2) +
                            " files a stopped tarvelin changed, left 0 changed since.\n"),
                  std::string::npos)
            << text;
        return restarted;
    }

    // Lets a daemon held at its first perf_event_open go, and stops it: it ends in order, its cgroups removed.
    void StopHeld(Daemon& held) const
    {
        held.Signal(SIGTERM);
        kill(held.Pid(), SIGCONT);
        ASSERT_EQ(held.Wait(), 0) << ReadFile(log);
        EXPECT_FALSE(AnyPolicyCgroup());
    }

    // A container "docker/<id>" limited by its user to node 0, with a sampled process in it, and beside it a
    // sampled process of `threads` threads besides its main one, in no container, each thread at `threadLoad`
    // CPUs: with cluster scheduling the daemon writes the container's two lists and the preferred CPU set of every
    // thread of the two (`sets`). `loads` holds what the test build samples.
    struct ContainerScene {
        ContainerScene(const CgroupPolicyDaemonTest& test, unsigned id, int threads, double threadLoad)
            : docker("docker", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems")),
              placed(ContainerMover::DOCKER + ContainerId(id), test.NodeCpus(0), "0"), many("qx_many", threads),
              inPlaced("qx_placed"), tids(many.Tids())
        {
            ok = docker.ok && placed.ok && placed.Add(inPlaced.pid) && tids.size() >= static_cast<size_t>(threads) + 1;
            loads = test.Load(inPlaced.pid, inPlaced.pid, 0.1);
            sets = {qx::sim::PreferredCpusetFile(inPlaced.pid, inPlaced.pid)};
            for (int tid : tids) {
                loads += test.Load(many.pid, tid, threadLoad);
                sets.push_back(qx::sim::PreferredCpusetFile(many.pid, tid));
            }
        }

        TestCgroup docker;
        TestCgroup placed;
        Helper many;
        Helper inPlaced;
        const std::vector<int> tids;
        std::string loads;
        std::vector<std::string> sets;
        bool ok = false;
    };

    const qx::sim::Machine* machine = nullptr;
    TempDir dir;
    const std::string log = LOG_DIR + "/cgroup.log";
};

const std::string WORKLOAD_CONFIG = "policy: cgroup\ncluster-schedule: true\ngroup:\n  - [qx-pair-a, qx-pair-b]\n";

// A line of each tune period once the policy has placed a process.
const std::string TUNE_PERIOD = "[DEBUG] system load: ";

TEST_F(CgroupPolicyDaemonTest, TheShippedDaemonKeepsEachGroupOfTheWorkloadOnANodeAndUndoesItAtTheEnd)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    std::map<std::string, qx::sim::WorkloadProcess> helpers;
    if (!ReadWorkload(helpers)) {
        GTEST_SKIP() << "needs the simulated machine's workload (sim-machine --workload)";
    }
    ASSERT_EQ(helpers.size(), 4u);
    const int pairA = helpers.at("qx-pair-a").pid;
    const int pairB = helpers.at("qx-pair-b").pid;
    const qx::sim::WorkloadProcess& soloA = helpers.at("qx-solo-a");
    const int soloB = helpers.at("qx-solo-b").pid;
    // Node 1's cgroup, left with node 3's CPUs and a process in it.
    TestCgroup left("qx_node1", qx::sim::CpuListText(machine->CpusOfNode(3)), "3");
    ASSERT_TRUE(left.ok);
    Helper confined("qx_confined");
    ASSERT_TRUE(left.Add(confined.pid));
    // A preferred CPU set someone gave a thread before.
    ASSERT_EQ(soloA.tids.size(), 2u);
    WriteText(qx::sim::PreferredCpusetFile(soloA.pid, soloA.tids[1]), "0-1\n");
    auto daemon = Start(WORKLOAD_CONFIG);

    // Every group fits every node: each goes to the least loaded one, the pair together.
    std::vector<std::string> in;
    ASSERT_TRUE(WaitForPlacement(helpers, in));
    EXPECT_EQ((std::set<std::string>{in[0].substr(0, 7), in[1].substr(0, 7), in[2].substr(0, 7)}),
              std::set<std::string>{"qx_node"});
    EXPECT_EQ((std::set<std::string>(in.begin(), in.end())).size(), 3u) << "three groups on three nodes";
    for (unsigned node = 0; node < machine->nodes; ++node) {
        const std::string name = "qx_node" + std::to_string(node);
        EXPECT_EQ(CgroupText(name + "/cpuset.cpus"), qx::sim::CpuListText(machine->CpusOfNode(node))) << name;
        EXPECT_EQ(CgroupText(name + "/cpuset.mems"), std::to_string(node)) << name;
    }
    EXPECT_EQ(CgroupText("qx_node1/cpuset.memory_migrate"), "1");

    WaitForClusters(soloA, in[1]);

    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    EXPECT_FALSE(AnyPolicyCgroup());
    for (int pid : {pairA, pairB, soloA.pid, soloB, confined.pid}) {
        EXPECT_TRUE(Lists("", pid)) << pid << " back in the root cpuset";
    }
    EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(soloA.pid, soloA.tids[1])), "0-1");
    EXPECT_EQ(ReadFile(qx::sim::PreferredCpusetFile(soloA.pid, soloA.tids[0])), "\n") << "the empty list it had";
    EXPECT_EQ(StripLog(ReadFile(log)).find("CgroupManager"), std::string::npos);
}

// A daemon killed while its cgroups hold the helpers and the helpers' threads prefer its clusters: the next
// start empties and removes the cgroups and puts back the preferred sets, except one someone set since.
TEST_F(CgroupPolicyDaemonTest, AStartAfterAKillUndoesWhatTheKilledDaemonLeftUnlessChangedSince)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    std::map<std::string, qx::sim::WorkloadProcess> helpers;
    if (!ReadWorkload(helpers)) {
        GTEST_SKIP() << "needs the simulated machine's workload (sim-machine --workload)";
    }
    const qx::sim::WorkloadProcess& soloA = helpers.at("qx-solo-a");
    ASSERT_EQ(soloA.tids.size(), 2u);
    const std::string mainSet = qx::sim::PreferredCpusetFile(soloA.pid, soloA.tids[0]);
    const std::string threadSet = qx::sim::PreferredCpusetFile(soloA.pid, soloA.tids[1]);
    WriteText(mainSet, "");
    WriteText(threadSet, "0-1\n");
    {
        auto killed = Start(WORKLOAD_CONFIG);
        std::vector<std::string> in;
        ASSERT_TRUE(WaitForPlacement(helpers, in));
        ASSERT_TRUE(WaitForClusters(soloA, in[1]));
        // Killed once every thread's preferred set is written, so that the record holds all five.
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const auto& helper : helpers) {
                    const std::string cgroup = PolicyCgroupOf(helper.second.pid);
                    if (cgroup.rfind("qx_node", 0) != 0) {
                        return false;
                    }
                    const std::set<std::string> clusters =
                        ClusterCpuTexts(*machine, static_cast<unsigned>(std::stoi(cgroup.substr(7))));
                    for (int tid : helper.second.tids) {
                        if (clusters.count(ReadFile(qx::sim::PreferredCpusetFile(helper.second.pid, tid))) == 0) {
                            return false;
                        }
                    }
                }
                return true;
            },
            HANG_LIMIT))
            << ReadFile(log);
        killed->Signal(SIGKILL);
        killed->Wait();
    }
    ASSERT_TRUE(AnyPolicyCgroup()) << "a killed daemon undoes nothing";
    const std::string killedLog = ReadFile(log);
    // Every CPU: no cluster's set.
    const std::string everyCpu = "0-" + std::to_string(machine->CpuCount() - 1);
    WriteText(mainSet, everyCpu + "\n");

    // It places the helpers again, and at its own end puts back what it found: what the repair left.
    auto restarted = Start(WORKLOAD_CONFIG);
    std::vector<std::string> in;
    ASSERT_TRUE(WaitForPlacement(helpers, in)) << killedLog;
    ASSERT_TRUE(WaitForClusters(soloA, in[1]));
    restarted->Signal(SIGTERM);
    ASSERT_EQ(restarted->Wait(), 0) << ReadFile(log);

    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[INFO] restored 4 files a stopped tarvelin changed, left 1 changed since.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[INFO] removed 6 cgroup directories a stopped tarvelin created, left 0 gone or busy.\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(AnyPolicyCgroup());
    for (const auto& helper : helpers) {
        EXPECT_TRUE(Lists("", helper.second.pid)) << helper.first << " back in the root cpuset";
    }
    EXPECT_EQ(ReadFile(threadSet), "0-1");
    EXPECT_EQ(ReadFile(mainSet), everyCpu);
}

TEST_F(CgroupPolicyDaemonTest, AStartThatFailsAfterTakingTheCgroupsEmptiesAndRemovesThem)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    TestCgroup reused("qx_node0", qx::sim::CpuListText(machine->CpusOfNode(0)), "0");
    ASSERT_TRUE(reused.ok);
    Helper confined("qx_confined");
    ASSERT_TRUE(reused.Add(confined.pid));
    // The last CPU's cluster, which the policy reads after it took the cgroups.
    HiddenFile unreadable(ClusterIdFile(machine->CpuCount() - 1));
    ASSERT_TRUE(unreadable.ok);

    auto daemon = Start("policy: cgroup\n");
    EXPECT_EQ(daemon->Wait(), 3) << ReadFile(log);
    EXPECT_NE(StripLog(ReadFile(log)).find("[ERROR] CgroupManager init failed\n"), std::string::npos) << ReadFile(log);
    EXPECT_FALSE(AnyPolicyCgroup());
    EXPECT_TRUE(Lists("", confined.pid));
}

// A start that cannot make one of its cgroups says which and why, in the line before "CgroupManager init failed":
// a file in the directory's place; a directory found there that can be neither taken over (a list missing, as no
// kernel leaves a cgroup) nor removed (a child cgroup in it), which stays for the user to remove.
TEST_F(CgroupPolicyDaemonTest, AStartThatCannotMakeACgroupNamesItsDirectoryAndWhy)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    const std::string dir = CPUSET_DIR + "qx_node0";
    const std::string child = dir + "/held";
    const struct {
        const char* name;
        std::function<bool()> plant;
        std::string said;
        std::function<bool()> clear;
    } cases[] = {
        {"a file in its place", [&] { return mknod(dir.c_str(), S_IFREG | 0644, 0) == 0; },
         "[ERROR] cannot make the cgroup directory /sys/fs/cgroup/cpuset/qx_node0: File exists\n",
         [&] { return unlink(dir.c_str()) == 0; }},
        {"a directory that can be neither taken over nor removed",
         [&] {
             return mkdir(dir.c_str(), 0755) == 0 && mkdir(child.c_str(), 0755) == 0 &&
                    unlink((dir + "/cpuset.cpus").c_str()) == 0;
         },
         "[ERROR] cannot take over the cgroup directory /sys/fs/cgroup/cpuset/qx_node0: No such file or directory; it "
         "is left busy (Device or resource busy): remove it, then start tarvelin again.\n",
         [&] { return rmdir(child.c_str()) == 0 && rmdir(dir.c_str()) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant()) << std::strerror(errno);
        auto daemon = Start("policy: cgroup\n");
        EXPECT_EQ(daemon->Wait(), 3) << ReadFile(log);
        const std::string text = StripLog(ReadFile(log));
        EXPECT_NE(text.find(c.said + "[ERROR] CgroupManager init failed\n"), std::string::npos) << text;
        EXPECT_FALSE(IsDir(CPUSET_DIR + "qx_node1")) << "nothing made after it";
        EXPECT_TRUE(c.clear()) << std::strerror(errno);
    }
}

TEST_F(CgroupPolicyDaemonTest, GroupsLandOnNodesOrASocketByTheirLoadAndAllIsUndoneAtTheEnd)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (machine->cpusPerNode != 4 || std::getenv(qx::sim::WORKLOAD_ENV) != nullptr) {
        GTEST_SKIP() << "needs nodes of 4 CPUs and no workload";
    }
    Helper small("qx_small", 1);
    Helper big("qx_big");
    Helper pairA("qx_pair_a");
    Helper pairB("qx_pair_b");
    Helper excluded("qx_black");
    const std::vector<int> smallTids = small.Tids();
    // Its threads; under an emulator, the emulator's own one too.
    ASSERT_GE(smallTids.size(), 2u);
    auto daemon = Start("policy: cgroup\ncluster-schedule: true\ngroup:\n  - [qx_pair_a, qx_pair_b]\n"
                        "blacklist: [qx_black]\n",
                        Load(small.pid, smallTids[0], 0.5) + Load(small.pid, smallTids[1], 0.5) +
                            Load(big.pid, big.pid, 6) + Load(pairA.pid, pairA.pid, 0.5) +
                            Load(pairB.pid, pairB.pid, 0.5) + Load(excluded.pid, excluded.pid, 1));

    // A node holds 4 CPUs' worth, a socket 8: the big one fits no node; the others each fit one, the pair
    // together. Whatever the order of the first placements, the policy settles there.
    std::string smallIn;
    std::string pairIn;
    std::string bigIn;
    const bool settled = WaitFor(
        [&] {
            smallIn = PolicyCgroupOf(small.pid);
            pairIn = PolicyCgroupOf(pairA.pid);
            bigIn = PolicyCgroupOf(big.pid);
            return smallIn.rfind("qx_node", 0) == 0 && pairIn.rfind("qx_node", 0) == 0 && smallIn != pairIn &&
                   PolicyCgroupOf(pairB.pid) == pairIn && bigIn.rfind("qx_socket", 0) == 0;
        },
        HANG_LIMIT);
    ASSERT_TRUE(settled) << "small " << smallIn << ", pair " << pairIn << ", big " << bigIn << "\n" << ReadFile(log);
    EXPECT_EQ(PolicyCgroupOf(excluded.pid), "");

    // Each of the small one's threads prefers the CPUs of one cluster of its node.
    const unsigned node = static_cast<unsigned>(std::stoi(smallIn.substr(7)));
    const std::set<std::string> clusters = ClusterCpuTexts(*machine, node);
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string first = ReadFile(qx::sim::PreferredCpusetFile(small.pid, smallTids[0]));
            return clusters.count(first) != 0 &&
                   ReadFile(qx::sim::PreferredCpusetFile(small.pid, smallTids[1])) == first;
        },
        HANG_LIMIT));

    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    EXPECT_FALSE(AnyPolicyCgroup());
    for (int pid : {small.pid, big.pid, pairA.pid, pairB.pid}) {
        EXPECT_TRUE(Lists("", pid)) << pid << " back in the root cpuset";
    }
    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[DEBUG] Assigned process " + std::to_string(small.pid) + " to cgroup " + std::to_string(node) +
                        "\n"),
              std::string::npos);
    EXPECT_EQ(text.find("CgroupManager"), std::string::npos) << "neither its start nor its exit failed";
    EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
}

TEST_F(CgroupPolicyDaemonTest, AContainerIsPlacedThroughItsOwnCpusetOnTheKernel)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    const std::string id = ContainerId(30);
    TestCgroup container("docker/" + id, CgroupText("cpuset.cpus"), "0");
    ASSERT_TRUE(container.ok);
    Helper contained("qx_contained");
    Helper plain("qx_plain");
    ASSERT_TRUE(container.Add(contained.pid));
    auto daemon = Start("policy: cgroup\n", Load(contained.pid, contained.pid, 0.3) + Load(plain.pid, plain.pid, 0.3));

    ASSERT_TRUE(WaitFor([&] { return Lists("qx_node0", plain.pid); }, HANG_LIMIT)) << ReadFile(log);
    EXPECT_TRUE(WaitForText(log, "[DEBUG] Modified docker " + id + " cpuset to [0, 1]")) << ReadFile(log);
    EXPECT_EQ(ProcsOf(container.path), std::vector<int>{contained.pid});
    EXPECT_EQ(CgroupText(container.path + "/cpuset.cpus"), "0-1");

    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    EXPECT_FALSE(AnyPolicyCgroup());
    EXPECT_NE(ReadFile("/proc/" + std::to_string(plain.pid) + "/cgroup").find(":cpuset:/\n"), std::string::npos);
    EXPECT_EQ(ProcsOf(container.path), std::vector<int>{contained.pid}) << "still in its container";
    // Without cluster scheduling the kernel, which has no preferred CPU sets, is not asked for one.
    EXPECT_EQ(CountOf(ReadFile(log), " to llc "), 0);
}

// A container the daemon placed is stopped and started again under its id, its owner having limited it to one
// node meanwhile, and the daemon writes that node into it. Whether the daemon then stops, or is killed and the
// next start repairs what it left, the container ends with its own lists, not the removed container's. And a
// container made again only after the kill, with the very lists the killed daemon wrote into the removed one,
// is not the one the record names: the repair leaves it alone.
TEST_F(CgroupPolicyDaemonTest, AContainerStartedAgainUnderItsIdEndsWithItsOwnListsNotTheRemovedOnes)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (machine->nodes != 4 || machine->cpusPerNode != 2 || std::getenv(qx::sim::WORKLOAD_ENV) != nullptr) {
        GTEST_SKIP() << "needs 4 nodes of 2 CPUs and no workload";
    }
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    const std::string nodeOne = qx::sim::CpuListText(machine->CpusOfNode(1));
    std::map<std::string, unsigned> nodeOfList;
    for (unsigned node = 0; node < machine->nodes; ++node) {
        nodeOfList[qx::sim::CpuListText(machine->CpusOfNode(node))] = node;
    }
    TestCgroup parent("docker", all, allNodes);
    // Where the container's process waits while its container is gone: a container its owner limited to two
    // nodes, which the daemon leaves as it is.
    TestCgroup waiting("docker/" + ContainerId(80), "0-3", allNodes);
    Helper contained("qx_contained");
    ASSERT_TRUE(parent.ok && waiting.ok);
    enum End { STOPPED, KILLED, KILLED_THEN_MADE_AGAIN };
    const struct {
        const char* name;
        End end;
        unsigned id;
    } cases[] = {
        {"stopped", STOPPED, 81},
        {"killed, and started again", KILLED, 82},
        {"killed, then the container made again with the lists written", KILLED_THEN_MADE_AGAIN, 83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "docker/" + ContainerId(c.id);
        std::optional<TestCgroup> container(std::in_place, path, all, allNodes);
        ASSERT_TRUE(container->ok && container->Add(contained.pid));
        auto daemon = Start("policy: cgroup\n", Load(contained.pid, contained.pid, 0.3));
        ASSERT_TRUE(WaitFor([&] { return nodeOfList.count(CgroupText(path + "/cpuset.cpus")) != 0; }, HANG_LIMIT))
            << "placed on a node\n"
            << ReadFile(log);
        // What the container is to hold at the end.
        std::string cpus = nodeOne;
        std::string mems = "0-1";
        const auto startAgain = [&] {
            ASSERT_TRUE(waiting.Add(contained.pid));
            container.reset();
            container.emplace(path, cpus, mems);
            ASSERT_TRUE(container->ok && container->Add(contained.pid));
        };
        if (c.end == KILLED_THEN_MADE_AGAIN) {
            ASSERT_TRUE(WaitFor(
                [&] {
                    return !CgroupText(path + "/cpuset.mems").empty() && CgroupText(path + "/cpuset.mems") != allNodes;
                },
                HANG_LIMIT))
                << ReadFile(log);
            cpus = CgroupText(path + "/cpuset.cpus");
            mems = CgroupText(path + "/cpuset.mems");
            ASSERT_EQ(mems, std::to_string(nodeOfList[cpus]));
            daemon->Signal(SIGKILL);
            daemon->Wait();
            startAgain();
        } else {
            startAgain();
            ASSERT_TRUE(WaitFor([&] { return CgroupText(path + "/cpuset.mems") == "1"; }, HANG_LIMIT))
                << "the daemon writes the node of its CPUs\n"
                << ReadFile(log);
        }
        if (c.end != STOPPED) {
            if (c.end == KILLED) {
                daemon->Signal(SIGKILL);
                daemon->Wait();
            }
            // No process is sampled: only the repair touches the container.
            daemon = Start("policy: cgroup\n");
            const std::string repaired =
                c.end == KILLED ? "[INFO] restored 2 files a stopped tarvelin changed, left 0 changed since.\n"
                                : "[INFO] restored 0 files a stopped tarvelin changed, left 2 changed since.\n";
            EXPECT_TRUE(WaitForText(log, repaired)) << ReadFile(log);
        }
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
        EXPECT_EQ(CgroupText(path + "/cpuset.cpus"), cpus) << ReadFile(log);
        EXPECT_EQ(CgroupText(path + "/cpuset.mems"), mems) << ReadFile(log);
    }
}

// A container whose user limited it to two nodes' lists is never placed, and the daemon tries every tune period:
// it says so once, and once more only when the container's lists change.
TEST_F(CgroupPolicyDaemonTest, AContainerNeverPlacedIsSaidOnceUntilItsListsChange)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (machine->nodes != 4 || machine->cpusPerNode != 2 || std::getenv(qx::sim::WORKLOAD_ENV) != nullptr) {
        GTEST_SKIP() << "needs 4 nodes of 2 CPUs and no workload";
    }
    TestCgroup docker("docker", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    const std::string id = ContainerId(96);
    TestCgroup limited(ContainerMover::DOCKER + id, "0-3", "0-1");
    Helper contained("qx_contained");
    // A process of no container, which the daemon places: from then on each tune period says so.
    Helper plain("qx_plain");
    ASSERT_TRUE(docker.ok && limited.ok && limited.Add(contained.pid));
    auto daemon = Start("policy: cgroup\n", Load(contained.pid, contained.pid, 0.3) + Load(plain.pid, plain.pid, 0.3));
    const std::string failed = "[WARN] Failed to modify docker " + id + " cpuset\n";
    // Twenty tune periods after the line was said for the `times`-th time.
    auto saidThenPeriods = [&](int times) {
        const std::string text = ReadFile(log);
        size_t said = std::string::npos;
        for (int i = 0; i < times; ++i) {
            said = text.find(failed, said == std::string::npos ? 0 : said + 1);
            if (said == std::string::npos) {
                return false;
            }
        }
        return CountOf(text.substr(said), TUNE_PERIOD) >= 20;
    };
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return saidThenPeriods(1); })) << ReadFile(log);
    EXPECT_EQ(CountOf(ReadFile(log), failed), 1) << ReadFile(log);

    ASSERT_TRUE(Echo(CPUSET_DIR + limited.path + "/cpuset.cpus", "0-5"));
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return saidThenPeriods(2); })) << ReadFile(log);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    EXPECT_EQ(CountOf(StripLog(ReadFile(log)), failed), 2) << ReadFile(log);
    EXPECT_EQ(CgroupText(limited.path + "/cpuset.cpus"), "0-5");
    EXPECT_EQ(CgroupText(limited.path + "/cpuset.mems"), "0-1");
    EXPECT_EQ(ProcsOf(limited.path), std::vector<int>{contained.pid});
}

// Preferred CPU sets are written only with cluster scheduling, and a machine without the file says so
// once, however many processes and tune periods follow. Run on the scratch tree with and without the
// file served.
TEST_F(CgroupPolicyDaemonTest, PreferredCpuSetsAreWrittenOnlyWithClusterScheduleAndAMissingFileIsOneWarning)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (std::getenv(qx::sim::WORKLOAD_ENV) != nullptr) {
        GTEST_SKIP() << "needs a machine without workload helpers";
    }
    const bool served = std::getenv(qx::sim::PREFERRED_CPUSET_ENV) != nullptr;
    const std::string unavailable = "[WARN] The kernel has no preferred CPU sets (";
    Helper first("qx_first", 1);
    Helper second("qx_second");
    const std::vector<int> firstTids = first.Tids();
    ASSERT_GE(firstTids.size(), 2u);
    const std::string loads =
        Load(first.pid, firstTids[0], 0.3) + Load(first.pid, firstTids[1], 0.3) + Load(second.pid, second.pid, 0.3);
    const std::string firstAssigned = "Assigned process " + std::to_string(first.pid) + " to cgroup";
    const std::string secondAssigned = "Assigned process " + std::to_string(second.pid) + " to cgroup";
    for (const bool clusters : {false, true}) {
        SCOPED_TRACE(clusters ? "cluster-schedule on" : "cluster-schedule off");
        auto daemon = Start(std::string("policy: cgroup\n") + (clusters ? "cluster-schedule: true\n" : ""), loads);
        // Both helpers bound to their nodes, then four tune periods.
        const bool bound = WaitFor(
            [&] {
                const std::string text = ReadFile(log);
                const size_t first = text.find(firstAssigned);
                const size_t second = text.find(secondAssigned);
                return first != std::string::npos && second != std::string::npos &&
                       CountOf(text.substr(std::max(first, second)), TUNE_PERIOD) >= 4;
            },
            HANG_LIMIT);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
        ASSERT_TRUE(bound) << ReadFile(log);
        const std::string text = StripLog(ReadFile(log));
        EXPECT_EQ(CountOf(text, "Failed to set process"), 0) << text;
        // Each moved once, into the node it stays on: the periods after find it there and write nothing.
        EXPECT_EQ(CountOf(text, firstAssigned), 1) << text;
        EXPECT_EQ(CountOf(text, secondAssigned), 1) << text;
        EXPECT_EQ(CountOf(text, unavailable), clusters && !served ? 1 : 0) << text;
        EXPECT_EQ(CountOf(text, "[DEBUG] Set process " + std::to_string(first.pid) + " to llc ") != 0,
                  clusters && served)
            << text;
        if (served) {
            for (int tid : firstTids) {
                EXPECT_EQ(access(qx::sim::PreferredCpusetFile(first.pid, tid).c_str(), F_OK) == 0, clusters) << tid;
            }
        }
    }
}

const std::string RECORD_DIR = "/run/tarvelin";
const std::string CHANGE_RECORD = RECORD_DIR + "/changes";

// The names in the record's directory.
std::set<std::string> RecordDirEntries()
{
    std::set<std::string> names;
    DIR* listing = opendir(RECORD_DIR.c_str());
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        if (entry->d_name[0] != '.') {
            names.insert(entry->d_name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return names;
}

// The files of unique names ("changes." and six letters or digits) that rewrites of the record make.
size_t UniqueRewriteFiles()
{
    size_t count = 0;
    for (const std::string& name : RecordDirEntries()) {
        count += name.size() == 14 && name.compare(0, 8, "changes.") == 0 &&
                         std::all_of(name.begin() + 8, name.end(), [](char c) { return isalnum(c) != 0; })
                     ? 1
                     : 0;
    }
    return count;
}

// The record of a daemon that changes the same files over and over, on a small disk of its own: a container,
// limited by its user to one node, is moved by the test between nodes 0 and 1 each time the daemon has written
// the node it is on, so that every move gives its two lists and the preferred CPU sets of its process's 41
// threads new values (a period that changes nothing adds nothing to the record). With a directory at its
// compaction file the record is compacted all the same and stays within twice its changes in effect plus the
// slack; that, a disk on which no file can be made (its inodes taken) while the record still grows, and each
// recovery are said once. A file a crash during a rewrite left is removed at the start, and no file a rewrite
// makes stays behind.
TEST_F(CgroupPolicyDaemonTest, TheChangeRecordStaysBoundedWhateverStandsAtItsCompactionFile)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (std::getenv(qx::sim::WORKLOAD_ENV) != nullptr || std::getenv(qx::sim::PREFERRED_CPUSET_ENV) == nullptr) {
        GTEST_SKIP() << "needs preferred CPU sets served and no workload";
    }
    ASSERT_EQ(mount("tmpfs", RECORD_DIR.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64,mode=0755"), 0);
    ScopedMount unmount(RECORD_DIR);
    const std::string next = CHANGE_RECORD + ".new";
    ASSERT_EQ(mkdir(next.c_str(), 0700), 0);
    const std::string leftover = RECORD_DIR + "/changes.Zq7x0A";
    WriteText(leftover, "o\t1\t1\n");
    const std::string id = ContainerId(92);
    TestCgroup docker("docker", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    TestCgroup moved(ContainerMover::DOCKER + id, NodeCpus(0), "0");
    ASSERT_TRUE(docker.ok && moved.ok);
    // A plain group placed by the policy: only once a placement exists does it book the container on its node.
    Helper plain("qx_plain");
    Helper many("qx_many", 40);
    ASSERT_TRUE(moved.Add(many.pid));
    const std::vector<int> tids = many.Tids();
    ASSERT_GE(tids.size(), 41u);
    std::string loads = Load(plain.pid, plain.pid, 0.1);
    for (int tid : tids) {
        loads += Load(many.pid, tid, 0.02);
    }
    auto daemon = Start("policy: cgroup\ncluster-schedule: true\n", loads);

    ContainerMover mover(log, id, FirstTwoNodes());
    auto waitMoving = [&](const std::function<bool()>& done) {
        return WaitFor([&] {
            mover.MoveOn();
            return done();
        });
    };

    // Waits until the record has been replaced `times` more times, checking at every look that it holds at
    // most twice its changes in effect, the slack of 256 and the line that starts a compaction.
    std::set<ino_t> records;
    std::string text;
    bool bounded = true;
    auto compacted = [&](size_t times) {
        const size_t before = records.size();
        return waitMoving([&] {
                   struct stat info {
                   };
                   if (stat(CHANGE_RECORD.c_str(), &info) != 0) {
                       return false;
                   }
                   text = ReadFile(CHANGE_RECORD);
                   const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
                   bounded = lines <= 2 * ParseRecord(text).changes.size() + 257 && UniqueRewriteFiles() <= 1;
                   records.insert(info.st_ino);
                   return !bounded || records.size() >= before + times;
               }) &&
               bounded;
    };
    const std::string refused = "[WARN] the change record /run/tarvelin/changes cannot be compacted through "
                                "/run/tarvelin/changes.new: Is a directory; a file of a unique name beside it "
                                "serves until it can.\n";
    // The record the start made, and two compactions.
    ASSERT_TRUE(compacted(3)) << text << ReadFile(log);
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);

    ASSERT_EQ(rmdir(next.c_str()), 0);
    const std::string nextAgain = "[INFO] the change record /run/tarvelin/changes is compacted through "
                                  "/run/tarvelin/changes.new again.\n";
    ASSERT_TRUE(compacted(1)) << text;
    ASSERT_TRUE(WaitForText(log, nextAgain)) << ReadFile(log);

    // Every inode taken: no rewrite can make its file, while the record's own file takes its lines.
    std::vector<std::string> fillers;
    for (int i = 0;; ++i) {
        const std::string filler = RECORD_DIR + "/filler" + std::to_string(i);
        if (UniqueFd(open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).Get() < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        fillers.push_back(filler);
    }
    const std::string full = "[WARN] the change record /run/tarvelin/changes cannot be compacted: No space left on "
                             "device; it grows until a compaction succeeds.\n";
    ASSERT_TRUE(waitMoving([&] { return ReadFile(log).find(full) != std::string::npos; })) << ReadFile(log);
    // Twenty tune periods of the container moving: compactions are tried again meanwhile.
    const std::string period = "[DEBUG] Set process " + std::to_string(many.pid) + " to llc";
    ASSERT_TRUE(waitMoving([&] {
        const std::string all = ReadFile(log);
        return CountOf(all.substr(all.find(full)), period) >= 20;
    })) << ReadFile(log);
    for (const std::string& filler : fillers) {
        ASSERT_EQ(unlink(filler.c_str()), 0);
    }
    const std::string compactedAgain = "[INFO] the change record /run/tarvelin/changes is compacted again.\n";
    ASSERT_TRUE(waitMoving([&] { return ReadFile(log).find(compactedAgain) != std::string::npos; })) << ReadFile(log);
    ASSERT_TRUE(compacted(1)) << text;
    // Rewritten whole, with every thread's preferred set.
    const ParsedRecord whole = ParseRecord(text);
    EXPECT_EQ(whole.skippedLines, 0u);
    EXPECT_EQ(std::count_if(whole.changes.begin(), whole.changes.end(),
                            [&](const RecordedChange& change) {
                                return change.path.rfind("/proc/" + std::to_string(many.pid) + "/task/", 0) == 0;
                            }),
              static_cast<std::ptrdiff_t>(tids.size()));

    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    EXPECT_EQ(RecordDirEntries(), std::set<std::string>{"tarvelin.pid"});
    const std::string logged = StripLog(ReadFile(log));
    for (const std::string& line : {refused, nextAgain, full, compactedAgain}) {
        EXPECT_EQ(CountOf(logged, line), 1) << line;
    }
    EXPECT_EQ(CountOf(logged, "the change record"), 4) << logged;
}

// A thread's preferred CPU set and a container's node list that hold a control byte are not written: the change
// record cannot hold the value to put back. The daemon tries again every tune period, but says so once for each,
// and once that the process was not set to its clusters or the container not modified; once the value there is
// another one with a control byte, once more. Neither file is ever written.
TEST_F(CgroupPolicyDaemonTest, ARefusedValueIsSaidOnceUntilTheValueThereChanges)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (std::getenv(qx::sim::WORKLOAD_ENV) != nullptr || std::getenv(qx::sim::PREFERRED_CPUSET_ENV) == nullptr) {
        GTEST_SKIP() << "needs preferred CPU sets served and no workload";
    }
    Helper refused("qx_refused");
    const std::string pid = std::to_string(refused.pid);
    TestCgroup docker("docker", CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    const std::string id = ContainerId(95);
    TestCgroup container(ContainerMover::DOCKER + id, NodeCpus(0), "0");
    Helper contained("qx_contained");
    ASSERT_TRUE(docker.ok && container.ok && container.Add(contained.pid));
    const struct {
        std::string file;  // where the test puts the value
        std::string named; // the file the daemon writes
        std::string failed;
    } refusals[] = {
        {qx::sim::PreferredCpusetFile(refused.pid, refused.pid), "/proc/" + pid + "/task/" + pid + "/preferred_cpuset",
         "[WARN] Failed to set process " + pid + " to llc ["},
        {CPUSET_DIR + container.path + "/cpuset.mems", CPUSET_DIR + container.path + "/cpuset.mems",
         "[WARN] Failed to modify docker " + id + " cpuset\n"},
    };
    // The warning of each file, without its level.
    std::vector<std::string> warnings;
    for (const auto& r : refusals) {
        ASSERT_TRUE(qx::sim::ReplaceFileText(r.file, "0\x01\n")) << std::strerror(errno);
        warnings.push_back(" " + r.named +
                           " is not changed: the change record /run/tarvelin/changes cannot hold the control byte in "
                           "its path or value.\n");
    }
    auto daemon = Start("policy: cgroup\ncluster-schedule: true\n",
                        Load(refused.pid, refused.pid, 0.3) + Load(contained.pid, contained.pid, 0.1));
    // Each file refused `times` times, then ten tune periods.
    auto saidThenPeriods = [&](int times) {
        const std::string text = ReadFile(log);
        size_t last = 0;
        for (const std::string& warning : warnings) {
            if (CountOf(text, warning) < times) {
                return false;
            }
            last = std::max(last, text.rfind(warning));
        }
        return CountOf(text.substr(last), TUNE_PERIOD) >= 10;
    };
    // Counted from the first refusal on: a container not placed yet is said to be modified on no node before.
    auto expectSaid = [&](int times) {
        const std::string text = StripLog(ReadFile(log));
        for (size_t i = 0; i < warnings.size(); ++i) {
            const std::string since = text.substr(std::min(text.find(warnings[i]), text.size()));
            EXPECT_EQ(CountOf(since, warnings[i]), times) << text;
            EXPECT_EQ(CountOf(since, refusals[i].failed), times) << text;
        }
    };
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return saidThenPeriods(1); })) << ReadFile(log);
    expectSaid(1);

    for (const auto& r : refusals) {
        ASSERT_TRUE(qx::sim::ReplaceFileText(r.file, "0\x02\n")) << std::strerror(errno);
    }
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return saidThenPeriods(2); })) << ReadFile(log);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);
    expectSaid(2);
    for (const auto& r : refusals) {
        EXPECT_EQ(ReadFile(r.file), "0\x02\n") << r.file;
    }
}

// The change record removed while the daemon runs, or renamed away beside its path, with containers' lists, cgroups
// and preferred CPU sets in effect: the next tune period writes it again whole at its path, with one warning.
// Killed after that, the daemon leaves a record from which the next start puts back every value it changed, also
// once the file moved away is gone.
TEST_F(CgroupPolicyDaemonTest,
       TheChangeRecordRemovedOrMovedAwayWhileTheDaemonRunsIsWrittenAgainAndAStartAfterAKillPutsAllBack)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (std::getenv(qx::sim::WORKLOAD_ENV) != nullptr || std::getenv(qx::sim::PREFERRED_CPUSET_ENV) == nullptr) {
        GTEST_SKIP() << "needs preferred CPU sets served and no workload";
    }
    const std::string moved = CHANGE_RECORD + ".moved";
    const struct {
        const char* name;
        std::function<int()> takeAway;
    } cases[] = {
        {"removed", [] { return unlink(CHANGE_RECORD.c_str()); }},
        {"renamed away", [&] { return rename(CHANGE_RECORD.c_str(), moved.c_str()); }},
    };
    unsigned id = 93;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerScene scene(*this, id++, 3, 0.05);
        ASSERT_TRUE(scene.ok);
        const TestCgroup& placed = scene.placed;
        const std::vector<std::string>& sets = scene.sets;
        const std::map<std::string, std::string> before = Written(sets, placed);
        auto daemon = Start("policy: cgroup\ncluster-schedule: true\n", scene.loads);
        ASSERT_TRUE(WaitForWritten(sets, placed));
        const std::string held = ReadFile(CHANGE_RECORD);
        ASSERT_EQ(c.takeAway(), 0) << std::strerror(errno);
        const std::string warning = "[WARN] the change record /run/tarvelin/changes was removed, renamed away or "
                                    "replaced while tarvelin ran; it is written again from the changes in effect.\n";
        ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] {
            return ReadFile(log).find(warning.substr(7)) != std::string::npos;
        })) << ReadFile(log);
        ASSERT_TRUE(WaitFor([&] { return access(CHANGE_RECORD.c_str(), F_OK) == 0; }));
        // Written whole: every change the record held, and the first line naming the daemon.
        const ParsedRecord again = ParseRecord(ReadFile(CHANGE_RECORD));
        EXPECT_EQ(again.owner, ParseRecord(held).owner);
        std::set<std::string> paths;
        for (const RecordedChange& change : again.changes) {
            paths.insert(change.path);
        }
        for (const RecordedChange& change : ParseRecord(held).changes) {
            EXPECT_EQ(paths.count(change.path), 1U) << change.path;
        }

        // A whole tune period after that, then killed; a file moved away goes before the next start.
        const std::string period = "[DEBUG] Set process " + std::to_string(scene.many.pid) + " to llc";
        const int periodsBefore = CountOf(ReadFile(log), period);
        ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return CountOf(ReadFile(log), period) >= periodsBefore + 2; }))
            << ReadFile(log);
        daemon->Signal(SIGKILL);
        daemon->Wait();
        unlink(moved.c_str());
        const std::string killedLog = StripLog(ReadFile(log));
        EXPECT_EQ(CountOf(killedLog, "the change record"), 1) << killedLog;
        EXPECT_EQ(CountOf(killedLog, warning), 1) << killedLog;

        auto restarted = StartAfterKill(scene.loads, before, sets, placed);
        EXPECT_TRUE(Lists("", scene.many.pid)) << "out of the removed cgroups";
        const std::string text = StripLog(ReadFile(log));
        EXPECT_NE(text.find(" cgroup directories a stopped tarvelin created, left 0 gone or busy.\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("[INFO] removed 0 cgroup directories"), std::string::npos) << text;
        StopHeld(*restarted);
    }
}

// The end of a log too long to show whole.
std::string LogTail(const std::string& path)
{
    const size_t SHOWN = 20000;
    const std::string text = ReadFile(path);
    return text.substr(text.size() > SHOWN ? text.size() - SHOWN : 0);
}

// A host of a thousand containers on the machine of 4 sockets, 16 nodes and 128 CPUs: the shipped daemon in the
// closed loop with the thousand one-thread helpers of container_workload.yaml, each the process of a container
// "docker/<id>" of its own, made on the whole machine as the container engine makes them. Every container is
// placed on a node or reported as placed on none, the loop keeps its heartbeat over the tune periods that
// follow, which add nothing to the change record, and after SIGTERM every container holds the lists it had
// before the start.
TEST_F(CgroupPolicyDaemonTest, AThousandContainersArePlacedOrReportedAndGetTheirListsBack)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    const char* workload = std::getenv(qx::sim::WORKLOAD_ENV);
    std::vector<int> boxes;
    for (const auto& process : qx::sim::WorkloadFromYaml(workload != nullptr ? ReadFile(workload) : "").processes) {
        if (process.name == "qx-box") {
            boxes.push_back(process.pid);
        }
    }
    if (boxes.size() != 1000 || machine->nodes != 16 || machine->CpuCount() != 128) {
        GTEST_SKIP() << "needs 16 nodes of 128 CPUs and the thousand helpers of container_workload.yaml";
    }
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    TestCgroup parent("docker", all, allNodes);
    ASSERT_TRUE(parent.ok);
    std::vector<std::unique_ptr<TestCgroup>> containers;
    std::set<std::string> ids;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const std::string id = ContainerId(static_cast<unsigned>(i));
        ids.insert(id);
        containers.push_back(std::make_unique<TestCgroup>("docker/" + id, all, allNodes));
        ASSERT_TRUE(containers.back()->ok);
        // Listed as a move leaves a new process, by a plain write: the test's own moves through the simulated
        // cgroup library would each read the whole tree, as a pid no cgroup lists can only be found nowhere so.
        // The daemon's library thus meets lists another process wrote.
        const UniqueFd procs(
            open((CPUSET_DIR + containers.back()->path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        const std::string pid = std::to_string(boxes[i]) + "\n";
        ASSERT_EQ(pwrite(procs.Get(), pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size())) << id;
    }
    std::map<std::string, std::pair<std::string, std::string>> before;
    for (const std::string& id : ids) {
        before[id] = {CgroupText("docker/" + id + "/cpuset.cpus"), CgroupText("docker/" + id + "/cpuset.mems")};
    }

    // The watchdog's default limit of 10 s is a server's: here a tune period at a thousand containers, under the
    // sanitizers and with the simulation's own work in the daemon's process (the workload model, the helpers'
    // numa_maps), takes seconds of a machine that may be loaded 40 times over.
    auto daemon = Start("policy: cgroup\nwatchdog-timeout: 60\n");
    ContainerLog containerLog(log);
    const bool named = WaitForChild(daemon->Pid(), [&] {
        containerLog.ReadOn();
        return containerLog.FewestNamings(ids) > 0;
    });
    ASSERT_TRUE(named) << containerLog.named.size() << " containers named\n" << LogTail(log);
    // Two tune periods more, the containers placed by the earlier ones: they write the lists the record holds
    // already, which adds nothing to it. A container placed on no node is said once, not every period: the
    // periods are counted by those placed.
    std::set<std::string> placed;
    for (const auto& entry : containerLog.lists) {
        placed.insert(entry.first);
    }
    ASSERT_FALSE(placed.empty()) << LogTail(log);
    const int steady = containerLog.FewestNamings(placed) + 2;
    struct stat record {
    };
    ASSERT_EQ(stat(CHANGE_RECORD.c_str(), &record), 0);
    const off_t recorded = record.st_size;
    EXPECT_TRUE(WaitForChild(daemon->Pid(), [&] {
        containerLog.ReadOn();
        return containerLog.FewestNamings(placed) >= steady;
    })) << LogTail(log);
    ASSERT_EQ(stat(CHANGE_RECORD.c_str(), &record), 0);
    EXPECT_EQ(record.st_size, recorded) << "the record grew in a period that changed nothing";
    EXPECT_EQ(containerLog.named.size(), ids.size()) << "no container but the test's";

    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << LogTail(log);
    containerLog.ReadOn();
    EXPECT_FALSE(containerLog.heartbeatLost);
    for (const std::string& id : ids) {
        EXPECT_EQ(CgroupText("docker/" + id + "/cpuset.cpus"), before[id].first) << id;
        EXPECT_EQ(CgroupText("docker/" + id + "/cpuset.mems"), before[id].second) << id;
    }
}

// A full /run: a change the record cannot hold is not made. The daemon has written a container's lists and the
// preferred CPU sets of its processes' threads every period when its record's disk fills up. It goes on
// writing what the record holds already, which adds no line; the changes that need lines fill what is left of
// the record's last block (the test moves the container, limited by its user to a node, from node to node)
// and then are refused: the daemon says so once, and changes nothing, neither where the container is moved
// nor the lists of a container started meanwhile. Killed, it leaves a record of whole lines; once the disk has
// room, the next start puts back every value the killed daemon changed, and nothing else: every value is as
// before the first start.
TEST_F(CgroupPolicyDaemonTest, OnAFullDiskNoChangeIsMadeThatTheRecordDoesNotHoldAndTheNextStartPutsAllBack)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    if (std::getenv(qx::sim::WORKLOAD_ENV) != nullptr || std::getenv(qx::sim::PREFERRED_CPUSET_ENV) == nullptr) {
        GTEST_SKIP() << "needs preferred CPU sets served and no workload";
    }
    ASSERT_EQ(mount("tmpfs", RECORD_DIR.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
    ScopedMount unmount(RECORD_DIR);
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    ContainerScene scene(*this, 90, 40, 0.02);
    ASSERT_TRUE(scene.ok);
    const TestCgroup& placed = scene.placed;
    Helper started("qx_started");
    const std::string loads = scene.loads + Load(started.pid, started.pid, 0.1);
    // Every preferred CPU set the daemon may write, and the placed container's lists.
    std::vector<std::string> sets = scene.sets;
    sets.push_back(qx::sim::PreferredCpusetFile(started.pid, started.pid));
    auto values = [&] { return Written(sets, placed); };
    const std::map<std::string, std::string> before = values();
    auto daemon = Start("policy: cgroup\ncluster-schedule: true\n", loads);
    ASSERT_TRUE(WaitForWritten(sets, placed));

    const std::string filler = RECORD_DIR + "/filler";
    FillDisk(filler);
    const std::string full = "[WARN] the change record /run/tarvelin/changes cannot be written: No space left on "
                             "device; changes it cannot hold are not made.\n";
    ContainerMover mover(log, ContainerId(90), FirstTwoNodes());
    ASSERT_TRUE(WaitFor([&] {
        mover.MoveOn();
        return ReadFile(log).find(full) != std::string::npos;
    })) << ReadFile(log);
    // The container back on the lists the daemon recorded last, which it wrote: the lists refused since stand for
    // the test's last move.
    for (const RecordedChange& change : ParseRecord(ReadFile(CHANGE_RECORD)).changes) {
        if (change.path.rfind(CPUSET_DIR + placed.path + "/", 0) == 0) {
            ASSERT_TRUE(Echo(change.path, change.written)) << change.path;
        }
    }
    // A whole tune period after that: what it writes is what the record holds. It goes on writing every set each
    // period, each in one step, so that a look finds the value it writes again.
    const std::string period = "[DEBUG] Set process " + std::to_string(scene.many.pid) + " to llc";
    const int periodsBefore = CountOf(ReadFile(log), period);
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(log), period) >= periodsBefore + 2; })) << ReadFile(log);
    const std::map<std::string, std::string> whileFull = values();
    // A container started now, with a process the daemon samples. Until then the process was one of no
    // container's, which the daemon moved into a cgroup of its own and leaves there: a move into the container
    // stays. Refused by the record every period, the container is said once.
    TestCgroup added(ContainerMover::DOCKER + ContainerId(91), all, allNodes);
    ASSERT_TRUE(added.ok && added.Add(started.pid));
    const std::string refused = "[WARN] Failed to modify docker " + ContainerId(91) + " cpuset";
    ASSERT_TRUE(WaitFor([&] {
        const std::string text = ReadFile(log);
        const size_t said = text.find(refused);
        return said != std::string::npos && CountOf(text.substr(said), period) >= 3;
    })) << ReadFile(log);
    EXPECT_EQ(CountOf(ReadFile(log), refused), 1) << ReadFile(log);
    EXPECT_TRUE(SameValues(values(), whileFull));
    EXPECT_EQ(CgroupText(added.path + "/cpuset.cpus"), all);
    EXPECT_EQ(CgroupText(added.path + "/cpuset.mems"), allNodes);
    EXPECT_EQ(ProcsOf(added.path), std::vector<int>{started.pid});
    daemon->Signal(SIGKILL);
    daemon->Wait();
    const std::string killedLog = StripLog(ReadFile(log));
    EXPECT_EQ(CountOf(killedLog, "the change record"), 1) << killedLog;
    EXPECT_EQ(CountOf(killedLog, full), 1) << killedLog;
    const ParsedRecord left = ParseRecord(ReadFile(CHANGE_RECORD));
    EXPECT_EQ(left.skippedLines, 0u);
    EXPECT_EQ(ReadFile(CHANGE_RECORD).back(), '\n') << "no part of a line";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    auto restarted = StartAfterKill(loads, before, sets, placed);
    EXPECT_EQ(CgroupText(added.path + "/cpuset.cpus"), all);
    EXPECT_EQ(CgroupText(added.path + "/cpuset.mems"), allNodes);
    EXPECT_TRUE(Lists("", scene.many.pid)) << "out of the removed cgroups";
    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[INFO] removed 6 cgroup directories a stopped tarvelin created, left 0 gone or busy.\n"),
              std::string::npos)
        << text;
    StopHeld(*restarted);
}

} // namespace
