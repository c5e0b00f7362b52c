// The process controller: container ids from cgroup files, samples into process records, groups of
// configured names, filtering. The records are built from real helper processes; their containers are
// real cgroups of the simulated machine's private cpuset hierarchy (sim-machine --cpuset kernel).
#include "tests/tune/cgroup/cgroup_fixture.h"
#include "src/tune/cgroup/process_controller.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

PmuData Sample(int pid, int tid, uint64_t period)
{
    PmuData data{};
    data.pid = pid;
    data.tid = tid;
    data.period = period;
    return data;
}

TEST(ParseDockerIdTest, TakesTheRestOfTheFirstContainerLineWhenItIsOneSafeComponent)
{
    const std::string id64 = ContainerId(7);
    struct Case {
        std::string file;
        std::string id;
        bool unsafe;
    };
    // The id comes from the first line naming a docker cgroup, and later lines are ignored. In the
    // second case "def" is never read. In the last case the unusable ".." wins even though "abc"
    // follows it.
    const Case cases[] = {
        {"3:cpuset:/docker/" + id64 + "\n", id64, false},
        {"12:memory:/user.slice\n3:cpuset:/docker/abc\n4:cpu:/docker/def\n", "abc", false},
        {"5:cpuset:/docker/a_b.c-1", "a_b.c-1", false},
        {"0::/\n3:cpuset:/\n", "", false},
        {"1:name=systemd:/system.slice/docker-abc.scope\n", "", false},
        {"3:cpuset:/docker/", "", false},
        {"", "", false},
        {"3:cpuset:/docker/../../etc\n", "", true},
        {"3:cpuset:/docker/..\n", "", true},
        {"3:cpuset:/docker/.\n", "", true},
        {"3:cpuset:/docker/abc/nested\n", "", true},
        {"3:cpuset:/docker/a b\n", "", true},
        {"3:cpuset:/docker/..\n4:cpu:/docker/abc\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::istringstream file(c.file);
        // Preset to the opposite of the expected flag, so each case shows that ParseDockerId sets
        // `unsafe` itself in both directions.
        bool unsafe = !c.unsafe;
        EXPECT_EQ(ParseDockerId(file, unsafe), c.id);
        EXPECT_EQ(unsafe, c.unsafe);
    }
}

class ProcessControllerTest : public ::testing::Test
{
protected:
    void SetUp() override { DescribeMachine(2, 2, 2); }

    void Start(const Conf& conf = Conf()) { controller.Init(conf); }

    // Points into processUnits, so it is only valid until that entry is erased, for example by
    // Reset. Returns nullptr when no sample created a record for the pid.
    const ProcessUnit* Unit(int pid) const
    {
        auto unit = controller.processUnits.find(pid);
        return unit == controller.processUnits.end() ? nullptr : &unit->second;
    }

    // Declared before the controller so it is built first and destroyed last, and catches every
    // line the controller logs.
    CapturedLog log{LOG_LEVEL_TRACE};
    ProcessController controller;
};

TEST_F(ProcessControllerTest, SamplesOfPositivePidsAddUpPerProcessAndThreadAndEveryIntervalCounts)
{
    Start();
    // Only positive pids make records: pid 0 and -1 are dropped. Pid 100 sums 1000 + 500 + 250 =
    // 1750, and thread 101 sums 500 + 250 = 750.
    const PmuData records[] = {Sample(100, 100, 1000), Sample(100, 101, 500), Sample(0, 0, 7),
                               Sample(-1, -1, 9),      Sample(100, 101, 250), Sample(200, 0, 40)};
    controller.UpdateProcessData(records, 6, 100);
    // A null buffer adds no samples, but its interval still counts toward the collection time.
    controller.UpdateProcessData(nullptr, 3, 100);
    controller.UpdateProcessData(nullptr, 0, 50);
    // A negative interval adds nothing, so the collection time is 100 + 100 + 50 = 250.
    controller.UpdateProcessData(nullptr, 0, -20);

    EXPECT_EQ(controller.GetCollectTime(), 250u);
    ASSERT_EQ(controller.processUnits.size(), 2u);
    EXPECT_EQ(Unit(100)->load, 1750.0);
    EXPECT_EQ(Unit(100)->threadPeriods, (std::unordered_map<int, double>{{100, 1000.0}, {101, 750.0}}));
    EXPECT_EQ(Unit(200)->load, 40.0);
    EXPECT_TRUE(Unit(200)->threadPeriods.empty()) << "a thread id of 0 names no thread";
    EXPECT_TRUE(log.Has(LOG_LEVEL_TRACE, "Update process pid 100 period 500"));
    // One trace line for each of the four samples with a positive pid.
    EXPECT_EQ(log.lines.size(), 4u);
}

TEST_F(ProcessControllerTest, ConfiguredNamesShareAGroupAndOtherProcessesGetOneEachInPidOrder)
{
    Helper first("qx_first");
    Helper second("qx_second");
    Helper third("qx_third");
    Helper plainA("qx_plain");
    Helper plainB("qx_plain");
    Conf conf;
    // "qx_first" is in the first and the third set: the last one counts.
    conf.group = {{"qx_first"}, {"qx_second", "qx_third"}, {"qx_first"}};
    Start(conf);
    const std::vector<int> pids = {first.pid, second.pid, third.pid, plainA.pid, plainB.pid};
    std::vector<PmuData> records;
    for (size_t i = 0; i < pids.size(); ++i) {
        records.push_back(Sample(pids[i], pids[i], 1000 * (i + 1)));
    }
    // Load is summed periods times 1000 / interval, so with an interval of 500 each period counts
    // twice.
    controller.UpdateProcessData(records.data(), static_cast<int>(records.size()), 500);
    controller.ProcessDataHandle();

    // Three configured groups plus one group for each of the two unconfigured processes.
    ASSERT_EQ(controller.groupNum, 5u);
    std::vector<ProcessGroup>& groups = controller.GetProcessGroups();
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_TRUE(groups[0].processes.empty());
    ASSERT_EQ(groups[1].processes.size(), 2u);
    EXPECT_EQ(groups[1].processes[0].pid, std::min(second.pid, third.pid));
    EXPECT_EQ(groups[1].processes[1].pid, std::max(second.pid, third.pid));
    EXPECT_EQ(groups[1].load, (2000.0 + 3000.0) * 2) << "summed periods per second";
    ASSERT_EQ(groups[2].processes.size(), 1u);
    EXPECT_EQ(groups[2].processes[0].pid, first.pid);
    EXPECT_EQ(groups[2].processes[0].comm, "qx_first");
    // The unconfigured processes in ascending pid order, one group each, whatever their names.
    EXPECT_EQ(groups[3].processes.at(0).pid, std::min(plainA.pid, plainB.pid));
    EXPECT_EQ(groups[4].processes.at(0).pid, std::max(plainA.pid, plainB.pid));
    // Starts at 1 because group 0 has no processes.
    for (size_t g = 1; g < groups.size(); ++g) {
        uint64_t memory = 0;
        for (const auto& process : groups[g].processes) {
            EXPECT_EQ(process.groupId, static_cast<int>(g));
            EXPECT_EQ(process.numaMemory.size(), 2u);
            EXPECT_GT(process.memory, 0u) << "a running process has resident pages";
            EXPECT_EQ(process.memory, process.numaMemory[0] + process.numaMemory[1]);
            EXPECT_TRUE(process.dockerId.empty());
            memory += process.memory;
        }
        EXPECT_EQ(groups[g].memory, memory);
        EXPECT_FALSE(groups[g].assigned);
    }

    // Reset drops the sampled data but keeps the group count taken from the configuration.
    controller.Reset();
    EXPECT_TRUE(controller.processUnits.empty());
    EXPECT_TRUE(controller.GetProcessGroups().empty());
    EXPECT_EQ(controller.GetCollectTime(), 0u);
    EXPECT_EQ(controller.configGroupNum, 3);
}

TEST_F(ProcessControllerTest, ExcludedAndEndedProcessesAreLoggedAndLeftOut)
{
    Helper kept("qx_kept");
    Helper excluded("qx_black");
    Helper ended("qx_ended");
    Conf conf;
    conf.blacklist = {"qx_black"};
    // The patterns are compiled before Init, which receives the configuration.
    conf.CompilePatterns();
    Start(conf);
    const PmuData records[] = {Sample(kept.pid, kept.pid, 10), Sample(excluded.pid, excluded.pid, 10),
                               Sample(ended.pid, ended.pid, 10)};
    controller.UpdateProcessData(records, 3, 100);
    const int endedPid = ended.pid;
    // The process ends between sampling and handling. Its name can no longer be read, so it shows
    // up as "_unknown" and is filtered out like the blacklisted one.
    ended.Stop();
    controller.ProcessDataHandle();

    EXPECT_TRUE(controller.IsProcessHaveLoad(kept.pid));
    EXPECT_FALSE(controller.IsProcessHaveLoad(excluded.pid));
    EXPECT_FALSE(controller.IsProcessHaveLoad(endedPid));
    EXPECT_TRUE(log.Has(LOG_LEVEL_TRACE,
                        "Process qx_black pid " + std::to_string(excluded.pid) + " filtered by white/black list"));
    EXPECT_TRUE(
        log.Has(LOG_LEVEL_TRACE, "Process _unknown pid " + std::to_string(endedPid) + " filtered by white/black list"));
    // Only the kept process gets a group.
    EXPECT_EQ(controller.groupNum, 1u);
    ASSERT_EQ(controller.GetProcessGroups().size(), 1u);
    EXPECT_EQ(controller.GetProcessGroups()[0].processes.at(0).pid, kept.pid);
}

TEST_F(ProcessControllerTest, APeriodWithoutCollectionTimeHasNoLoad)
{
    Helper helper;
    Start();
    const PmuData records[] = {Sample(helper.pid, helper.pid, 123456)};
    // A collection time of 0 leaves the load at 0 rather than dividing by zero. The record itself
    // is still made.
    controller.UpdateProcessData(records, 1, 0);
    controller.ProcessDataHandle();
    ASSERT_NE(Unit(helper.pid), nullptr);
    EXPECT_EQ(Unit(helper.pid)->load, 0.0);
    EXPECT_EQ(controller.GetProcessGroups().at(0).load, 0.0);
}

TEST_F(ProcessControllerTest, AProcessInAContainerCarriesItsIdAndOneInANestedCgroupIsLeftAlone)
{
    QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
    const std::string cpus = CgroupText("cpuset.cpus");
    const std::string id = ContainerId(1);
    TestCgroup container("docker/" + id, cpus, "0");
    // The id here is followed by "/inner", which ParseDockerId reports as unsafe. The process is
    // then skipped entirely, not kept without an id.
    TestCgroup nested("docker/" + ContainerId(2) + "/inner", cpus, "0");
    ASSERT_TRUE(container.ok && nested.ok);
    Helper inContainer("qx_contained");
    Helper inNested("qx_nested");
    Helper outside("qx_outside");
    ASSERT_TRUE(container.Add(inContainer.pid));
    ASSERT_TRUE(nested.Add(inNested.pid));

    Start();
    const PmuData records[] = {Sample(inContainer.pid, inContainer.pid, 10), Sample(inNested.pid, inNested.pid, 10),
                               Sample(outside.pid, outside.pid, 10)};
    controller.UpdateProcessData(records, 3, 100);
    controller.ProcessDataHandle();

    ASSERT_NE(Unit(inContainer.pid), nullptr);
    EXPECT_EQ(Unit(inContainer.pid)->dockerId, id);
    ASSERT_NE(Unit(outside.pid), nullptr);
    // Outside any container the id is empty, and the record is kept.
    EXPECT_EQ(Unit(outside.pid)->dockerId, "");
    EXPECT_EQ(Unit(inNested.pid), nullptr);
    EXPECT_TRUE(log.Has(LOG_LEVEL_DEBUG, "Process qx_nested pid " + std::to_string(inNested.pid) +
                                             " has an unusable container id, skipped"));
}

} // namespace
