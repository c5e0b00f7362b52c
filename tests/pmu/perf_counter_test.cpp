#include "pmu/perf_counter.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pmu/common.h"
#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"
#include "tests/pmu/sim_pmu_fixture.h"
#include "tests/pmu/tracefs_namespace.h"
#include "tests/sim/machine_files.h"

using namespace SORVANT_PMU;

namespace
{
const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

using Reads = std::vector<PmuData>;

int ReadOnce(PerfCounter& counter, Reads& data)
{
    std::vector<PerfSampleIps> ips;
    ExtStore ext;
    return counter.Read(data, ips, ext);
}

} // namespace

TEST(CounterScaling, IncreaseIsScaledByEnabledOverRunningTime)
{
    struct Case {
        const char* what;
        CounterSnapshot last;
        CounterSnapshot now;
        int result;
        uint64_t count;
        double share;
    };
    const Case cases[] = {
        {"ran the whole interval", {100, 1000, 1000}, {400, 3000, 3000}, 0, 300, 1.0},
        {"multiplexed half the time", {100, 1000, 1000}, {400, 3000, 2000}, 0, 600, 0.5},
        {"first read after a start", {0, 0, 0}, {250, 4000, 1000}, 0, 1000, 0.25},
        {"nothing counted", {100, 1000, 1000}, {100, 1000, 1000}, 0, 0, -1.0},
        {"moved while not running", {100, 1000, 1000}, {200, 2000, 1000}, 0, 0, -1.0},
        {"ran without counting", {100, 1000, 1000}, {100, 2000, 2000}, 0, 0, -1.0},
        {"value went backwards", {100, 1000, 1000}, {99, 2000, 2000}, 1035, 7, 7.0},
        {"enabled time went backwards", {100, 1000, 1000}, {200, 999, 2000}, 1035, 7, 7.0},
        {"running time went backwards", {100, 1000, 1000}, {200, 2000, 999}, 1035, 7, 7.0},
    };
    for (const auto& c : cases) {
        uint64_t count = 7;
        double share = 7.0;
        EXPECT_EQ(ScaleCount(c.last, c.now, count, share), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_DOUBLE_EQ(share, c.share) << c.what;
    }
}

using SimCounterTest = SimPmuFixture;

TEST_F(SimCounterTest, ReadsReportScaledIncreasesAndKeepTheSnapshotOnFailure)
{
    PmuEvt evt = SimCoreEvent(COUNTING);
    ProcMap procMap;
    auto self = std::shared_ptr<ProcTopology>(GetProcTopology(getpid()), FreeProcTopo);
    procMap[getpid()] = self;
    PerfCounter counter(1, getpid(), &evt, &procMap);
    ASSERT_EQ(counter.Init(false, -1), 0);
    uint64_t id = simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x11, 1, getpid());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(counter.Start(), 0);
    simpmu::ScriptReads(id, {{1000, 2000, 1000}, {1600, 4000, 2000}, {900, 5000, 2500}, {2000, 6000, 3000}});

    Reads data;
    ASSERT_EQ(ReadOnce(counter, data), 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].count, 2000u);
    EXPECT_DOUBLE_EQ(data[0].runningShare, 0.5);
    EXPECT_EQ(data[0].tid, getpid());
    EXPECT_EQ(data[0].pid, getpid());
    EXPECT_EQ(data[0].cpu, 1u);
    EXPECT_EQ(data[0].period, 0u);

    ASSERT_EQ(ReadOnce(counter, data), 0);
    EXPECT_EQ(data[1].count, 1200u);

    // A counter that went backwards appends nothing; the next read compares with the older values.
    EXPECT_EQ(ReadOnce(counter, data), 1035);
    EXPECT_EQ(data.size(), 2u);
    ASSERT_EQ(ReadOnce(counter, data), 0);
    EXPECT_EQ(data[2].count, 800u);
    EXPECT_DOUBLE_EQ(data[2].runningShare, 0.5);

    // A read shorter than the read format is a failed read, not a count.
    simpmu::ShortRead({{}, {}, 1, {}}, 24);
    EXPECT_EQ(ReadOnce(counter, data), 9999);
    simpmu::FailRead({{}, {}, 1, {}}, EIO);
    EXPECT_EQ(ReadOnce(counter, data), 9999);
    EXPECT_EQ(data.size(), 3u);
    simpmu::ScriptReads(id, {{2100, 6100, 3100}});
    ASSERT_EQ(ReadOnce(counter, data), 0);
    EXPECT_EQ(data[3].count, 100u);
    EXPECT_DOUBLE_EQ(data[3].runningShare, 1.0);

    // Enabling again starts a new interval: the whole count since, scaled by 6100 / 3100.
    ASSERT_EQ(counter.Enable(), 0);
    ASSERT_EQ(ReadOnce(counter, data), 0);
    EXPECT_EQ(data[4].count, 4132u);
    counter.Close();
    EXPECT_EQ(ReadOnce(counter, data), 9999);
}

TEST_F(SimCounterTest, FailedOpenReportsTheMappedErrno)
{
    const std::pair<int, int> cases[] = {{EPERM, 1011}, {EACCES, 1011}, {ENOENT, 9999}, {ESRCH, 1021},
                                         {EBUSY, 1012}, {EINVAL, 1013}, {EMFILE, 1022}};
    PmuEvt evt = SimCoreEvent(COUNTING);
    ProcMap procMap;
    for (const auto& [err, code] : cases) {
        simpmu::FailOpen({simpmu::CORE_PMU_TYPE, {}, {}, {}}, err);
        PerfCounter counter(0, -1, &evt, &procMap);
        EXPECT_EQ(counter.Init(false, -1), code) << "errno " << err;
        EXPECT_LT(counter.fd, 0);
        Reads data;
        EXPECT_EQ(ReadOnce(counter, data), 9999);
        EXPECT_TRUE(data.empty());
    }
}

TEST_F(SimCounterTest, IoctlFailuresHaveTheirOwnCodes)
{
    PmuEvt evt = SimCoreEvent(COUNTING);
    ProcMap procMap;
    PerfCounter counter(0, -1, &evt, &procMap);
    ASSERT_EQ(counter.Init(false, -1), 0);
    const simpmu::EventMatch any{simpmu::CORE_PMU_TYPE, {}, {}, {}};

    simpmu::FailIoctl(any, PERF_EVENT_IOC_ENABLE, EIO);
    EXPECT_EQ(counter.Enable(), 1025);
    simpmu::FailIoctl(any, PERF_EVENT_IOC_DISABLE, EIO);
    EXPECT_EQ(counter.Pause(), 1026);
    simpmu::FailIoctl(any, PERF_EVENT_IOC_RESET, EIO);
    EXPECT_EQ(counter.Reset(), 1027);
    // A start only reports its enable.
    simpmu::FailIoctl(any, PERF_EVENT_IOC_RESET, EIO);
    EXPECT_EQ(counter.Start(), 0);
    simpmu::FailIoctl(any, PERF_EVENT_IOC_ENABLE, EIO);
    EXPECT_EQ(counter.Start(), 1025);
    EXPECT_EQ(simpmu::Info(simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x11, 0, -1)).enables, 1u);
}

TEST_F(SimCounterTest, UncoreCountersOutsideAGroupCountTheWholeSystem)
{
    PmuEvt evt = SimCoreEvent(COUNTING, 0x2, "lumo0/rx_ops_num/");
    evt.type = simpmu::UNCORE_PMU_TYPE_FIRST;
    evt.pmuType = EVT_KIND_UNCORE;
    ProcMap procMap;
    PerfCounter counter(0, getpid(), &evt, &procMap);
    ASSERT_EQ(counter.Init(false, -1), 0);
    EXPECT_NE(simpmu::FindEvent(simpmu::UNCORE_PMU_TYPE_FIRST, 0x2, 0, -1), 0u);
    ASSERT_EQ(counter.Start(), 0);
    Reads data;
    ASSERT_EQ(ReadOnce(counter, data), 0);
    EXPECT_EQ(data[0].tid, getpid());
    EXPECT_EQ(data[0].pid, 0);
}

TEST_F(SimCounterTest, DroppedCounterReleasesItsDescriptor)
{
    PmuEvt evt = SimCoreEvent(COUNTING);
    ProcMap procMap;
    auto counter = std::make_shared<PerfCounter>(0, -1, &evt, &procMap);
    ASSERT_EQ(counter->Init(false, -1), 0);
    EXPECT_NE(simpmu::LeakReport(), "");
    counter.reset();
}

// The same workload counted by us and by `perf stat` attached to it.
class KernelCounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        if (system("perf --version > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "perf is not installed";
        }
    }

    // perf stat running the workload: a shell that waits for a line on a FIFO, then spins, then
    // sleeps 20 times in child processes. Returns the shell's pid once it runs (perf stat counts
    // from its start on).
    pid_t StartWorkload(const std::string& events, bool systemWide = false)
    {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        perfStat = fork();
        if (perfStat == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::string script = "read line < " + fifo +
                                 "; i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done;"
                                 " for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do sleep 0.002; done";
            const char* scope = systemWide ? "-a" : "--no-big-num";
            execlp("perf", "perf", "stat", scope, "-x,", "-o", output.c_str(), "-e", events.c_str(), "--", "sh", "-c",
                   script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_GT(perfStat, 0);
        pid_t shell = -1;
        if (!WaitForChild(perfStat, [&] { return (shell = ChildRunning(perfStat, "sh")) > 0; })) {
            ADD_FAILURE() << "perf stat did not start the workload";
        }
        return shell;
    }

    // The child of `parent` whose command name is `comm`, or -1.
    static pid_t ChildRunning(pid_t parent, const std::string& comm)
    {
        unsigned count = 0;
        std::unique_ptr<int, decltype(&free)> pids(GetAllPids(&count), free);
        for (unsigned i = 0; i < count; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pids.get()[i]) + "/stat");
            std::string pid, name;
            char state;
            pid_t ppid = 0;
            if (stat >> pid >> name >> state >> ppid && ppid == parent && name == "(" + comm + ")") {
                return pids.get()[i];
            }
        }
        return -1;
    }

    void RunWorkload()
    {
        std::ofstream(fifo) << "go" << std::endl;
        std::remove(fifo.c_str());
        ASSERT_EQ(waitpid(perfStat, nullptr, 0), perfStat);
    }

    // A line of perf stat's CSV output: the count, and what perf derives from it (for task-clock the CPUs
    // utilised: the count over the time perf measured), 0 when the line has none.
    struct Counted {
        double value = 0;
        double metric = 0;
    };

    // Event name -> its line of perf stat's CSV output.
    std::map<std::string, Counted> PerfStat()
    {
        std::map<std::string, Counted> values;
        std::ifstream file(output);
        std::string line;
        while (std::getline(file, line)) {
            std::stringstream fields(line);
            std::string value, unit, name, runTime, share, metric;
            if (std::getline(fields, value, ',') && std::getline(fields, unit, ',') &&
                std::getline(fields, name, ',') && !value.empty() && std::isdigit(value[0])) {
                values[name].value = std::stod(value);
                if (std::getline(fields, runTime, ',') && std::getline(fields, share, ',') &&
                    std::getline(fields, metric, ',') && !metric.empty() && std::isdigit(metric[0])) {
                    values[name].metric = std::stod(metric);
                }
            }
        }
        return values;
    }

    // Our total of `evt` over the counters, read once.
    uint64_t Total(std::vector<std::unique_ptr<PerfCounter>>& counters)
    {
        uint64_t total = 0;
        for (auto& counter : counters) {
            Reads data;
            EXPECT_EQ(ReadOnce(*counter, data), 0);
            if (!data.empty()) {
                total += data[0].count;
            }
        }
        return total;
    }

    std::vector<std::unique_ptr<PerfCounter>> Open(PmuEvt& evt, pid_t pid, bool perCpu)
    {
        std::vector<std::unique_ptr<PerfCounter>> counters;
        long cpus = perCpu ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
        for (long cpu = 0; cpu < cpus; ++cpu) {
            counters.push_back(std::make_unique<PerfCounter>(perCpu ? cpu : -1, pid, &evt, &procMap));
            EXPECT_EQ(counters.back()->Init(false, -1), 0);
            EXPECT_EQ(counters.back()->Start(), 0);
        }
        return counters;
    }

    pid_t perfStat = -1;
    ProcMap procMap;
    // A directory of its own: a pid names no file uniquely on a host whose tests also run in other pid namespaces.
    TempDir scratch{"qx-perf-stat-"};
    std::string output = scratch.path + "/stat.csv";
    std::string fifo = scratch.path + "/go.fifo";
};

// Counters of one process on any CPU: counts of the same task, so they agree closely.
TEST_F(KernelCounterTest, ProcessCountersAgreeWithPerfStat)
{
    PmuEvt taskClock;
    taskClock.type = PERF_TYPE_SOFTWARE;
    taskClock.config = PERF_COUNT_SW_TASK_CLOCK;
    PmuEvt switches;
    switches.type = PERF_TYPE_SOFTWARE;
    switches.config = PERF_COUNT_SW_CONTEXT_SWITCHES;

    pid_t pid = StartWorkload("task-clock,context-switches");
    ASSERT_GT(pid, 0);
    auto clockCounters = Open(taskClock, pid, false);
    auto switchCounters = Open(switches, pid, false);
    RunWorkload();
    auto perf = PerfStat();
    ASSERT_EQ(perf.count("task-clock"), 1u) << "perf stat gave no task-clock";
    double oursMs = static_cast<double>(Total(clockCounters)) / 1e6;
    EXPECT_NEAR(oursMs, perf["task-clock"].value, perf["task-clock"].value * 0.1);
    EXPECT_GE(oursMs, 20.0);
    double ourSwitches = static_cast<double>(Total(switchCounters));
    EXPECT_NEAR(ourSwitches, perf["context-switches"].value, 5.0 + perf["context-switches"].value * 0.25);
    EXPECT_GE(ourSwitches, 20.0);
}

// Counters of every CPU for the whole system count each CPU's whole time: as many CPUs utilised as perf
// stat -a finds. Each is measured over its own window; the windows differ by whatever a busy machine lets
// pass between perf's start and ours, and between the workload's end and our read.
TEST_F(KernelCounterTest, PerCpuClockAgreesWithPerfStat)
{
    PmuEvt taskClock;
    taskClock.type = PERF_TYPE_SOFTWARE;
    taskClock.config = PERF_COUNT_SW_TASK_CLOCK;
    ASSERT_GT(StartWorkload("task-clock", true), 0);
    const auto opened = std::chrono::steady_clock::now();
    auto counters = Open(taskClock, -1, true);
    RunWorkload();
    const double oursNs = static_cast<double>(Total(counters));
    const std::chrono::duration<double, std::nano> window = std::chrono::steady_clock::now() - opened;
    auto perf = PerfStat();
    ASSERT_EQ(perf.count("task-clock"), 1u);
    ASSERT_GT(perf["task-clock"].metric, 0) << "perf stat gave no CPUs utilised";
    EXPECT_NEAR(oursNs / window.count(), perf["task-clock"].metric, perf["task-clock"].metric * 0.25);
}

TEST_F(KernelCounterTest, TracePointCounterAgreesWithPerfStat)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "tracefs is not available";
    }
    std::string id;
    ASSERT_TRUE(ReadFirstWord(GetTraceEventDir() + "sched/sched_switch/id", id));
    PmuEvt tracePoint;
    tracePoint.type = PERF_TYPE_TRACEPOINT;
    tracePoint.config = std::stoull(id);
    tracePoint.pmuType = EVT_KIND_TRACE;
    tracePoint.name = "sched:sched_switch";

    pid_t pid = StartWorkload("sched:sched_switch");
    ASSERT_GT(pid, 0);
    auto counters = Open(tracePoint, pid, false);
    RunWorkload();
    auto perf = PerfStat();
    ASSERT_EQ(perf.count("sched:sched_switch"), 1u);
    double ours = static_cast<double>(Total(counters));
    // perf stat also counts the switches of the shell while it starts and waits for the go, more of them
    // on a loaded machine; a fault in reading or summing the counters is far outside this.
    EXPECT_NEAR(ours, perf["sched:sched_switch"].value, 5.0 + perf["sched:sched_switch"].value * 0.25);
    EXPECT_GE(ours, 20.0);
}
