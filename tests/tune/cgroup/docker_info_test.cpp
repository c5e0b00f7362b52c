// The container record: CPU lists in the kernel's format, whether a user limited a container and which
// node it is on, and the cpuset files of real container cgroups "docker/<id>" made on the simulated
// machine's cpuset hierarchy.
#include "tests/tune/cgroup/cgroup_fixture.h"
#include "tests/sim/machine_files.h"
#include "src/tune/cgroup/docker_info.h"
#include "tests/sim/machine_current.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{

TEST(ParseCpuListTest, TheKernelsListFormatWithinTheMachine)
{
    struct Case {
        std::string text;
        bool parses;
        std::vector<int> cpus;
    };
    // The limit is 8, so valid CPUs are 0 to 7 and "8" fails. A reversed range ("5-3") gives
    // nothing, and a trailing comma is allowed. Empty items, repeats, signs, spaces and numbers
    // past the 32-bit range all fail.
    const Case cases[] = {
        {"0-3", true, {0, 1, 2, 3}},
        {"0-2,3", true, {0, 1, 2, 3}},
        {"6,1-2", true, {6, 1, 2}},
        {"0,1,", true, {0, 1}},
        {"", true, {}},
        {"5-3", true, {}},
        {"7", true, {7}},
        {"8", false, {}},
        {"0-4294967295", false, {}},
        {"4294967296", false, {}},
        {"99999999999999999999", false, {}},
        {"0-7,0-7", false, {}},
        {"abc", false, {}},
        {"0,,1", false, {}},
        {",", false, {}},
        {"1-", false, {}},
        {"-1", false, {}},
        {"1-2-3", false, {}},
        {"0 ", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The preset {42} shows a failure leaves the output untouched, while success replaces it.
        std::vector<int> cpus = {42};
        EXPECT_EQ(ParseCpuList(c.text, 8, cpus), c.parses);
        EXPECT_EQ(cpus, c.parses ? c.cpus : std::vector<int>{42});
    }
}

TEST(DockerInfoTest, ACpusetOfOneWholeNodePutsTheContainerThereAndASmallOneMeansAUserLimitedIt)
{
    // Two nodes of four CPUs each on one socket: CPUs 0-3 and 4-7.
    DescribeMachine(2, 4, 1);
    struct Case {
        std::string name;
        bool assigned;
        int cgroupIdx;
        std::vector<int> cpus;
        bool userLimited;
        int newIdx;
    };
    // CPUs are always copied. A set equal to one node's CPUs moves cgroupIdx to that node; any
    // other set leaves it alone. The container counts as user-limited when its set is smaller than
    // the machine and it was not placed; a placed container with node 1's CPUs is not.
    const Case cases[] = {
        {"node 0", false, -1, {0, 1, 2, 3}, true, 0},
        {"the machine", false, -1, {0, 1, 2, 3, 4, 5, 6, 7}, false, -1},
        {"the machine, placed before", true, 1, {0, 1, 2, 3, 4, 5, 6, 7}, false, 1},
        {"node 1 while placed", true, 0, {4, 5, 6, 7}, false, 1},
        {"two nodes' halves", false, 1, {2, 3, 4, 5}, true, 1},
        {"a node and one more", false, -1, {0, 1, 2, 3, 4}, true, -1},
        {"part of a node", false, -1, {0, 1}, true, -1},
        {"nothing", false, 1, {}, true, 1},
        {"a CPU of no node", false, -1, {0, 1, 2, 99}, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockerInfo docker;
        docker.assigned = c.assigned;
        docker.cgroupIdx = c.cgroupIdx;
        docker.UpdateCpus(c.cpus, *TuneNumaInfo::GetInstance());
        EXPECT_EQ(docker.cpus, c.cpus);
        EXPECT_EQ(docker.userLimited, c.userLimited);
        EXPECT_EQ(docker.cgroupIdx, c.newIdx);
    }
}

TEST(DockerInfoTest, GroupsAddUpAndAResetKeepsWhereTheContainerStands)
{
    DockerInfo docker;
    docker.id = "abc";
    ProcessGroup first;
    first.load = 1.5;
    first.memory = 100;
    ProcessGroup second;
    second.load = 2;
    second.memory = 50;
    docker.AddProcessGroup(first);
    docker.AddProcessGroup(second);
    EXPECT_EQ(docker.processGroups.size(), 2u);
    // Each group's load and memory are added: 1.5 + 2 and 100 + 50.
    EXPECT_EQ(docker.load, 3.5);
    EXPECT_EQ(docker.memory, 150u);

    docker.cpus = {1, 2};
    docker.assigned = true;
    docker.userLimited = true;
    docker.cgroupIdx = 1;
    // Reset clears the groups, CPUs and totals, but keeps the id, the placement, the limit flag
    // and the node index.
    docker.Reset();
    EXPECT_TRUE(docker.processGroups.empty());
    EXPECT_TRUE(docker.cpus.empty());
    EXPECT_EQ(docker.load, 0.0);
    EXPECT_EQ(docker.memory, 0u);
    EXPECT_EQ(docker.id, "abc");
    EXPECT_TRUE(docker.assigned && docker.userLimited);
    EXPECT_EQ(docker.cgroupIdx, 1);
}

class DockerCgroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qx::sim::CurrentCpusetMode() == qx::sim::CpusetMode::NONE) {
            // GTEST_SKIP in SetUp skips the test body too.
            GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy";
        }
        TuneNumaInfo::GetInstance()->Init();
        machine = qx::sim::CurrentMachine();
    }

    DockerInfo Read(const std::string& id)
    {
        DockerInfo docker;
        docker.id = id;
        // The record starts with only the id set; ReadCpuset fills the rest from the container's
        // cpuset and logs problems to the tune log.
        docker.ReadCpuset(*TuneNumaInfo::GetInstance(), LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE));
        return docker;
    }

    // Collects the lines logged during each test; 769 expects none for well-formed cpusets.
    CapturedLog log{LOG_LEVEL_INFO};
    const qx::sim::Machine* machine = nullptr;
};

TEST_F(DockerCgroupTest, AContainerOfTheWholeMachineAndOneLimitedToANode)
{
    const std::string whole = ContainerId(10);
    const std::string limited = ContainerId(11);
    TestCgroup wholeCgroup("docker/" + whole, CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    const unsigned node = machine->nodes - 1;
    const std::vector<unsigned> nodeCpus = machine->CpusOfNode(node);
    // On a machine of one node a limited container has part of it.
    const std::string limitedCpus = machine->nodes > 1 ? qx::sim::CpuListText(nodeCpus) : "0";
    TestCgroup limitedCgroup("docker/" + limited, limitedCpus, std::to_string(node));
    ASSERT_TRUE(wholeCgroup.ok && limitedCgroup.ok);

    DockerInfo docker = Read(whole);
    EXPECT_EQ(docker.cpus.size(), machine->CpuCount());
    EXPECT_FALSE(docker.userLimited);
    // The whole machine equals one node's CPUs only when there is a single node.
    EXPECT_EQ(docker.cgroupIdx, machine->nodes == 1 ? 0 : -1) << "the whole machine is one node's worth only on one";
    EXPECT_FALSE(docker.IsGone());

    docker = Read(limited);
    EXPECT_TRUE(docker.userLimited);
    // On a single node the limited container has CPU 0 alone, part of a node, so no index is set.
    EXPECT_EQ(docker.cgroupIdx, machine->nodes > 1 ? static_cast<int>(node) : -1);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(DockerCgroupTest, AGoneContainerIsReportedAndKeepsItsRecord)
{
    const std::string id = ContainerId(12);
    // No cgroup exists for this id. The read fails with a warning and leaves the record empty.
    DockerInfo docker = Read(id);
    EXPECT_TRUE(docker.IsGone());
    EXPECT_TRUE(docker.cpus.empty());
    EXPECT_FALSE(docker.userLimited);
    EXPECT_EQ(docker.cgroupIdx, -1);
    EXPECT_TRUE(
        log.Has(LOG_LEVEL_WARN, "Failed to read cpuset.cpus from /sys/fs/cgroup/cpuset/docker/" + id + "/cpuset.cpus"));
}

TEST_F(DockerCgroupTest, AListNoKernelWritesIsReportedAndNeverTaken)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
    const std::string id = ContainerId(13);
    TestCgroup cgroup("docker/" + id, CgroupText("cpuset.cpus"), CgroupText("cpuset.mems"));
    ASSERT_TRUE(cgroup.ok);
    // Written past the simulated kernel (the C library's buffered files do not reach it), as no kernel would.
    FILE* file = std::fopen((CPUSET_DIR + cgroup.path + "/cpuset.cpus").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("0-4294967295\n", file);
    std::fclose(file);

    DockerInfo docker = Read(id);
    // Parsing rejects 4294967295, so nothing is taken and a warning is logged.
    EXPECT_TRUE(docker.cpus.empty());
    EXPECT_FALSE(docker.userLimited);
    EXPECT_EQ(docker.cgroupIdx, -1);
    EXPECT_TRUE(log.Has(LOG_LEVEL_WARN,
                        "Failed to parse cpuset.cpus from /sys/fs/cgroup/cpuset/docker/" + id + "/cpuset.cpus"));
}

} // namespace
