// The NUMA policy object: its gate, the records its samples build, the preparation of a tune cycle over
// real processes and threads of this test (exited, zombies, pids given again, threads pinned again by
// another tool), its exit, and the switch of automatic NUMA balancing, which runs only inside a
// simulated machine (the NumaBalancingTest cases).
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/tune/numa/numa_tune.h"
#include "tests/sim/machine_current.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>
#include <numaif.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace
{

const float NAN_SCORE = std::nanf("");

int Tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

PmuData Cycles(int pid, int tid, unsigned cpu, uint64_t period)
{
    PmuData data{};
    data.pid = pid;
    data.tid = tid;
    data.cpu = cpu;
    data.period = period;
    return data;
}

PmuData Spe(int pid, int tid, unsigned cpu, PmuDataExt* ext)
{
    PmuData data{};
    data.pid = pid;
    data.tid = tid;
    data.cpu = cpu;
    data.speExt = ext;
    return data;
}

const uint64_t LLC_MISS = 0x200;

const uint64_t PAGE_SIZE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// Whole pages of this process's memory, and the node the page query finds the first on: -1 where there
// is no page query.
struct OwnPages {
    explicit OwnPages(size_t count) : buffer((count + 1) * PAGE_SIZE, 1)
    {
        first = reinterpret_cast<uint64_t>(buffer.data()) + PAGE_SIZE -
                reinterpret_cast<uint64_t>(buffer.data()) % PAGE_SIZE;
        void* probe = reinterpret_cast<void*>(first);
        if (move_pages(getpid(), 1, &probe, nullptr, &node, MPOL_MF_MOVE_ALL) != 0) {
            node = -1;
        }
    }

    std::vector<char> buffer;
    uint64_t first = 0;
    int node = -1;
};

std::string ReadWord(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// A thread of this process that waits until the object goes.
class WaitingThread
{
public:
    WaitingThread()
    {
        std::promise<int> id;
        std::future<int> started = id.get_future();
        thread = std::thread([this, &id] {
            id.set_value(Tid());
            release.get_future().wait();
        });
        tid = started.get();
    }
    ~WaitingThread()
    {
        release.set_value();
        thread.join();
    }

    int tid = -1;

private:
    std::promise<void> release;
    std::thread thread;
};

std::vector<int> AffinityOf(int tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(tid, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

void Pin(int tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(tid, sizeof(set), &set), 0);
}

int OnlineCpus()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::vector<int> AllOnline()
{
    std::vector<int> all;
    for (int cpu = 0; cpu < OnlineCpus(); ++cpu) {
        all.push_back(cpu);
    }
    return all;
}

uint64_t StartTime(int pid, int tid)
{
    TaskStat stat;
    return GetThreadStat(pid, tid, stat) ? stat.startTime : 0;
}

// The fields of the kernel's clone3 arguments up to the wanted pids (its second version).
struct CloneArgs {
    uint64_t flags = 0;
    uint64_t pidfd = 0;
    uint64_t childTid = 0;
    uint64_t parentTid = 0;
    uint64_t exitSignal = SIGCHLD;
    uint64_t stack = 0;
    uint64_t stackSize = 0;
    uint64_t tls = 0;
    uint64_t setTid = 0;
    uint64_t setTidSize = 0;
};

// A child process that waits until it is killed; it is killed and reaped when the object goes. Given a
// pid, the child gets that one, when it is free and the kernel lets this process choose (pid -1
// otherwise).
class Child
{
public:
    explicit Child(pid_t wanted = 0)
    {
        if (wanted == 0) {
            pid = fork();
        } else {
            CloneArgs args;
            args.setTid = reinterpret_cast<uint64_t>(&wanted);
            args.setTidSize = 1;
            pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof(args)));
        }
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Killed and left unreaped: a zombie.
    bool LeaveZombie() const
    {
        kill(pid, SIGKILL);
        TaskStat stat;
        return WaitFor([&] { return GetTaskStat(pid, stat) && stat.IsZombie(); });
    }

    pid_t pid = -1;
};

class NumaTuneTest : public ::testing::Test
{
protected:
    void SetUp() override { Load(Conf{}); }
    void TearDown() override
    {
        auto quiet = [](LogLevel, const std::string&) {};
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, quiet, quiet);
    }

    // The policy's start without the switch of NUMA balancing, logging into `sink`.
    void Load(const Conf& conf)
    {
        const Log log = sink.MakeLog();
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, log.logFunc, log.snapFunc);
        tune.numaInfo = &machine;
        tune.LoadConf(conf);
    }

    // Unbinding gives every CPU of the machine the test runs on, whatever machine the test describes.
    void AllCpusOnline()
    {
        CPU_ZERO(&machine.allCpus);
        for (int cpu = 0; cpu < OnlineCpus(); ++cpu) {
            CPU_SET(cpu, &machine.allCpus);
        }
    }

    // Two nodes of CPUs 0 to 3; CPU 4 belongs to no node.
    void UseANodelessCpu()
    {
        NumaFacts facts;
        facts.numaNum = 2;
        facts.cpuNum = 5;
        facts.cpusOfNode = {{0, 1}, {2, 3}};
        facts.distance = {{10, 20}, {20, 10}};
        facts.cpuHz.assign(5, TEST_CPU_HZ);
        machine.Fill(facts);
        Load(Conf{});
    }

    // Two nodes of one CPU each, CPUs 0 and 1 of the host; false when the host has one CPU.
    bool UseOneCpuNodes()
    {
        if (OnlineCpus() < 2) {
            return false;
        }
        machine = TestMachine(2, 1, 2);
        Load(Conf{});
        AllCpusOnline();
        return true;
    }

    // Thread `tid` of process `pid` bound to `node` as a tune cycle binds it: found by a preparation
    // (its start times recorded), then chosen for the node and bound by the migration.
    void BindAsATuneCycleDoes(int pid, int tid, int node)
    {
        Proc& proc = tune.procs.try_emplace(pid, tune.NodeCount()).first->second;
        proc.pid = pid;
        proc.GetThread(tid).node = node;
        std::vector<int> removed;
        proc.CleanInvalidThreads(pid, removed, tune.untunedCycles);
        ASSERT_TRUE(removed.empty());
        Thread& thread = proc.threads.at(tid);
        thread.tid = tid;
        thread.targetNode = node;
        thread.bindType = BIND_TO_NODE;
        proc.toMigrate = {tid};
        tune.MigrateThread();
        ASSERT_EQ(proc.boundTids.count(tid), 1u);
        ASSERT_EQ(AffinityOf(tid), (std::vector<int>{node}));
    }

    TuneNumaInfo machine = TwoNodes();
    NumaTune tune;
    LogSink sink;
};

// Each step: the score, operations and milliseconds of a period, the verdict, and the gate's lines.
struct GateStep {
    float score;
    uint64_t ops;
    uint64_t ms;
    bool verdict;
    std::vector<std::string> lines;
};

const std::string RATE_20000 = "[TRACE] rx ops num (ops/ms): 20000.000000 > 10000";

void RunGate(NumaTune& tune, LogSink& sink, const std::vector<GateStep>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        sink.lines.clear();
        EXPECT_EQ(tune.ShouldTuneMemAccess(steps[i].score, steps[i].ops, steps[i].ms), steps[i].verdict);
        EXPECT_EQ(sink.lines, steps[i].lines);
    }
}

TEST_F(NumaTuneTest, GateStartsBelowTheLowerThresholdKeepsTheVerdictInRangeAndStopsAboveTheUpper)
{
    const std::string inRange = "[TRACE] score: 0.960000 is in the range of [0.955000, 0.975000]";
    RunGate(tune, sink,
            {
                {0.96F, 2000000, 100, false, {RATE_20000, inRange}},
                {0.90F, 2000000, 100, true, {RATE_20000, "[TRACE] score: 0.900000 < lower_threshold: 0.955000"}},
                {0.96F, 2000000, 100, true, {RATE_20000, inRange}},
                {0.96F, 2000000, 100, true, {RATE_20000, inRange}},
                {0.99F, 2000000, 100, false, {RATE_20000, "[TRACE] score: 0.990000 > upper_threshold: 0.975000"}},
                {0.96F, 2000000, 100, false, {RATE_20000, inRange}},
                // A rate equal to the minimum is too little, and clears the verdict.
                {0.90F, 2000000, 100, true, {RATE_20000, "[TRACE] score: 0.900000 < lower_threshold: 0.955000"}},
                {0.90F, 1000000, 100, false, {"[TRACE] rx ops num (ops/ms): 10000.000000 <= 10000"}},
                {0.96F, 2000000, 100, false, {RATE_20000, inRange}},
                // No time: operations give an infinite rate, which passes.
                {0.90F,
                 5,
                 0,
                 true,
                 {"[TRACE] rx ops num (ops/ms): inf > 10000", "[TRACE] score: 0.900000 < lower_threshold: 0.955000"}},
            });
}

TEST_F(NumaTuneTest, NoOperationsOverNoTimeNeverPassTheGate)
{
    EXPECT_TRUE(tune.ShouldTuneMemAccess(0.5F, 2000000, 100));
    sink.lines.clear();
    EXPECT_FALSE(tune.ShouldTuneMemAccess(0.5F, 0, 0));
    ASSERT_EQ(sink.lines.size(), 1u);
    // The sign of a NaN depends on the processor.
    EXPECT_TRUE(sink.lines[0] == "[TRACE] rx ops num (ops/ms): nan <= 10000" ||
                sink.lines[0] == "[TRACE] rx ops num (ops/ms): -nan <= 10000")
        << sink.lines[0];
    EXPECT_FALSE(tune.shouldTune);
    EXPECT_FALSE(tune.ShouldTuneMemAccess(NAN_SCORE, 2000000, 100));
}

TEST_F(NumaTuneTest, EveryHundredAndFirstUndecidedCallAScoreJustAboveTheUpperThresholdStartsTuning)
{
    for (int call = 1; call <= 100; ++call) {
        ASSERT_FALSE(tune.ShouldTuneMemAccess(0.977F, 2000000, 100)) << call;
    }
    sink.lines.clear();
    EXPECT_TRUE(tune.ShouldTuneMemAccess(0.977F, 2000000, 100));
    EXPECT_EQ(sink.lines, (std::vector<std::string>{RATE_20000, "[TRACE] score: 0.977000 > upper_threshold: 0.975000",
                                                    "[TRACE] score: 0.977000 < upper_threshold_plus: 0.980000"}));
    // Above the upper threshold the next call stops again, and the count starts from 0.
    EXPECT_FALSE(tune.ShouldTuneMemAccess(0.977F, 2000000, 100));
    EXPECT_EQ(tune.lowerScoreNum, 1);

    // In range too, once the last verdict is false; a score beyond the margin never starts it.
    for (int call = 1; call <= 99; ++call) {
        ASSERT_FALSE(tune.ShouldTuneMemAccess(0.96F, 2000000, 100)) << call;
    }
    EXPECT_TRUE(tune.ShouldTuneMemAccess(0.96F, 2000000, 100));
    EXPECT_FALSE(tune.ShouldTuneMemAccess(0.99F, 2000000, 100));
    for (int call = 1; call <= 101; ++call) {
        ASSERT_FALSE(tune.ShouldTuneMemAccess(0.981F, 2000000, 100)) << call;
    }
}

// The gate's memory belongs to each policy object, and a policy started again starts afresh.
TEST_F(NumaTuneTest, GateMemoryIsThePolicysOwn)
{
    NumaTune other;
    other.numaInfo = &machine;
    other.LoadConf(Conf{});
    other.log = sink.MakeLog();
    EXPECT_TRUE(tune.ShouldTuneMemAccess(0.90F, 2000000, 100));
    EXPECT_FALSE(other.ShouldTuneMemAccess(0.96F, 2000000, 100));
    EXPECT_TRUE(tune.ShouldTuneMemAccess(0.96F, 2000000, 100));
    tune.LoadConf(Conf{});
    EXPECT_FALSE(tune.ShouldTuneMemAccess(0.96F, 2000000, 100));
}

TEST_F(NumaTuneTest, ATunePeriodLogsItsVerdictAndFromTheFirstTuningOnWantsSamples)
{
    EXPECT_EQ(tune.curPmuEvents, (std::set<QxPmuEvent>{PMU_EVT_UNCORE}));
    EXPECT_EQ(tune.allPmuEvents, (std::set<QxPmuEvent>{PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE, PMU_EVT_UNCORE}));
    TunePolicy::GetScore({0.99F, 2000000, 10, 20, 100});
    tune.Tune();
    EXPECT_EQ(sink.With("snap"), (std::vector<std::string>{"snap [TRACE] numa score: 0.990000, should tune: 0"}));
    EXPECT_EQ(tune.curPmuEvents, (std::set<QxPmuEvent>{PMU_EVT_UNCORE}));
    const UncoreMetrics& uncore = Metrics::GetInstance().systemMetrics.uncoreMetrics;
    EXPECT_EQ(uncore.intervalMs, 100u);
    EXPECT_EQ(uncore.rxOpsNum, 2000000u);
    EXPECT_EQ(uncore.rxSccl, 10u);
    EXPECT_EQ(uncore.rxOuter, 20u);
    EXPECT_EQ(uncore.numaScore, 0.99F);

    sink.lines.clear();
    TunePolicy::GetScore({0.90F, 2000000, 10, 20, 100});
    tune.Tune();
    EXPECT_EQ(sink.With("snap"), (std::vector<std::string>{"snap [TRACE] numa score: 0.900000, should tune: 1"}));
    EXPECT_EQ(sink.With("[WARN]"),
              (std::vector<std::string>{"[WARN] no process info collected, skip this tune cycle."}));
    EXPECT_EQ(tune.curPmuEvents, (std::set<QxPmuEvent>{PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE, PMU_EVT_UNCORE}));
}

// With nothing sampled the gate stays open and every tune period finds no process: said once, and said again
// only once a tune cycle found one in between, or the policy started again.
TEST_F(NumaTuneTest, NoProcessIsSaidOnceUntilATuneCycleFindsOne)
{
    const std::vector<std::string> said{"[WARN] no process info collected, skip this tune cycle."};
    auto periods = [&](int count) {
        sink.lines.clear();
        for (int period = 0; period < count; ++period) {
            TunePolicy::GetScore({0.90F, 2000000, 10, 20, 100});
            tune.Tune();
        }
        return sink.With("[WARN]");
    };
    EXPECT_EQ(periods(5), said);
    EXPECT_EQ(periods(5), std::vector<std::string>{});

    // A process sampled, which its tune cycle finds gone (a pid above the largest the kernel gives) and drops.
    const int pid = std::stoi(ReadWord("/proc/sys/kernel/pid_max")) + 1;
    const PmuData sample = Cycles(pid, pid, 0, 1000);
    tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 1000);
    EXPECT_EQ(periods(1), std::vector<std::string>{});
    EXPECT_EQ(periods(5), said);

    tune.LoadConf(Conf{});
    EXPECT_EQ(periods(5), said);
}

// Samples of early pids or tids, of a CPU outside the machine or of a CPU that no node lists leave no
// trace; the others add up per thread.
TEST_F(NumaTuneTest, CycleSamplesOutsideTheTablesAreSkipped)
{
    UseANodelessCpu();
    const std::vector<PmuData> samples = {
        Cycles(1000, 2001, 0, 7),  Cycles(2000, 1000, 0, 7),   Cycles(2000, 2001, 4, 7),
        Cycles(2000, 2001, 99, 7), Cycles(2000, 2001, 3, 500), Cycles(2000, 2001, 2, 500),
    };
    tune.UpdatePmu("pmu_sampling_collector::cycles::", static_cast<int>(samples.size()), samples.data(), 100);
    tune.UpdatePmu("pmu_sampling_collector::cycles::", 0, nullptr, 100);
    tune.UpdatePmu("pmu_netif_rx_counting", static_cast<int>(samples.size()), samples.data(), 100);
    ASSERT_EQ(tune.procs.size(), 1u);
    const Proc& proc = tune.procs.at(2000);
    EXPECT_EQ(proc.pid, 2000);
    ASSERT_EQ(proc.threads.size(), 1u);
    const Thread& thread = proc.threads.at(2001);
    EXPECT_EQ(thread.cycles, 1000u);
    EXPECT_EQ(thread.decayedCycles, 1000u);
    EXPECT_EQ(thread.node, 1);
    EXPECT_EQ(thread.cpu, 2);
    EXPECT_EQ(thread.tid, -1);
    EXPECT_EQ(tune.cyclesIntervalMs, 200);
    EXPECT_EQ(sink.With("snap"), (std::vector<std::string>{
                                     "snap [TRACE] update pmu: topic_type pmu_sampling_collector::cycles::, data_len 6",
                                     "snap [TRACE] update pmu: topic_type pmu_sampling_collector::cycles::, data_len 0",
                                     "snap [TRACE] update pmu: topic_type pmu_netif_rx_counting, data_len 6"}));

    // Every collection ages the decayed cycles and the access counts: 1000 halves in two.
    tune.procs.at(2000).threads.at(2001).access = {1000, 0};
    tune.UpdateForEveryCollect();
    EXPECT_EQ(proc.threads.at(2001).decayedCycles, 707u);
    EXPECT_EQ(proc.threads.at(2001).access, (std::vector<uint32_t>{707, 0}));
    EXPECT_EQ(proc.threads.at(2001).cycles, 1000u);
}

// The kinds of the pass are handed over in ascending order, each with its own count and interval.
TEST_F(NumaTuneTest, UpdatePmuDataWalksTheKindsOfThePass)
{
    PmuData cycles = Cycles(2000, 2001, 1, 10);
    std::map<QxPmuEvent, PmuData*> records = {{PMU_EVT_CYCLES_SAMPLING, &cycles}, {PMU_EVT_UNCORE, nullptr}};
    std::map<QxPmuEvent, int> interval = {{PMU_EVT_CYCLES_SAMPLING, 100}, {PMU_EVT_UNCORE, 100}};
    std::map<QxPmuEvent, int> count = {{PMU_EVT_CYCLES_SAMPLING, 1}, {PMU_EVT_UNCORE, 12}};
    tune.UpdatePmuData({PMU_EVT_UNCORE}, records, interval, count);
    EXPECT_TRUE(tune.procs.empty()) << "stale entries of kinds not read are not looked at";
    tune.UpdatePmuData({PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE, PMU_EVT_UNCORE}, records, interval, count);
    EXPECT_EQ(tune.procs.at(2000).threads.at(2001).decayedCycles, 7u) << "10 aged once";
    EXPECT_EQ(
        sink.With("snap"),
        (std::vector<std::string>{"snap [TRACE] update pmu: topic_type pmu_uncore_collector::uncore::, data_len 12",
                                  "snap [TRACE] update pmu: topic_type pmu_sampling_collector::cycles::, data_len 1",
                                  "snap [TRACE] update pmu: topic_type pmu_spe_collector::spe::, data_len 0",
                                  "snap [TRACE] update pmu: topic_type pmu_uncore_collector::uncore::, data_len 12"}));
}

// Pages: how they are shared, per node of the sampling CPU; only samples with the last-level-cache
// miss flag count.
TEST_F(NumaTuneTest, SpeSamplesMakePageRecordsAndTheirSharing)
{
    PmuDataExt hit{0x80001234, 0x7f0000001234, LLC_MISS};
    PmuDataExt hitAgain{0x80001ff8, 0x7f0000001ff8, LLC_MISS | 0x2};
    PmuDataExt noMiss{0x80005000, 0x7f0000005000, 0x100};
    std::vector<PmuData> samples = {Spe(2000, 2001, 0, &hit), Spe(2000, 2001, 1, &noMiss), Spe(2000, 2001, 0, nullptr)};
    tune.UpdatePmu("pmu_spe_collector::spe::", static_cast<int>(samples.size()), samples.data(), 100);
    ASSERT_EQ(tune.pages.size(), 1u);
    ASSERT_NE(tune.pages.Find(0x80001000), nullptr);
    const TunePa& page = *tune.pages.Find(0x80001000);
    EXPECT_EQ(page.type, PA_TYPE_THREAD);
    EXPECT_EQ(std::vector<uint64_t>(page.nodeCount.begin(), page.nodeCount.end()), (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(page.va, 0x7f0000001234u);

    samples = {Spe(2000, 2002, 2, &hitAgain)};
    tune.UpdatePmu("pmu_spe_collector::spe::", 1, samples.data(), 100);
    EXPECT_EQ(page.type, PA_TYPE_THREADS);
    samples = {Spe(3000, 3001, 3, &hit), Spe(2000, 2001, 0, &hit)};
    tune.UpdatePmu("pmu_spe_collector::spe::", 2, samples.data(), 100);
    EXPECT_EQ(page.type, PA_TYPE_PROCS) << "once shared by processes, for the rest of the cycle";
    EXPECT_EQ(std::vector<uint64_t>(page.nodeCount.begin(), page.nodeCount.end()), (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(page.pid, 2000);
    EXPECT_EQ(page.lastTid, 2001);
    // The query of processes that do not exist found nothing, and kept nothing of the samples.
    for (const auto& entry : tune.procs) {
        EXPECT_TRUE(entry.second.speVas.empty());
        EXPECT_TRUE(entry.second.speSamples.empty());
        EXPECT_TRUE(entry.second.pageRefs.empty());
    }
    EXPECT_EQ(tune.procs.at(2000).threads.at(2002).cpu, 2);
    EXPECT_EQ(tune.procs.at(2000).threads.at(2002).node, -1) << "SPE samples place no thread";
}

// An SPE sample of a CPU that no node lists (or beyond the machine) still makes its page record and
// counts as its thread's access where the page lies; only the CPU's node count is skipped, and the
// thread stays unplaced.
TEST_F(NumaTuneTest, AnSpeSampleOfACpuNoNodeListsCountsAllButTheCpusNode)
{
    const int pid = getpid();
    if (pid <= 1000) {
        GTEST_SKIP() << "samples of pids up to 1000 are not taken";
    }
    const OwnPages page(1);
    const int status = page.node;
    if (status < 0 || status > 1) {
        GTEST_SKIP() << "no page query here";
    }
    UseANodelessCpu();
    struct Case {
        unsigned cpu;
        std::vector<uint64_t> nodeCount;
    };
    for (const Case& c : {Case{1, {1, 0}}, Case{3, {0, 1}}, Case{4, {0, 0}}, Case{99, {0, 0}}}) {
        SCOPED_TRACE(c.cpu);
        Load(Conf{});
        PmuDataExt ext{0x90000000, page.first, LLC_MISS};
        const PmuData sample = Spe(pid, Tid(), c.cpu, &ext);
        tune.UpdatePmu("pmu_spe_collector::spe::", 1, &sample, 100);
        ASSERT_EQ(tune.pages.size(), 1u);
        ASSERT_NE(tune.pages.Find(0x90000000), nullptr);
        const TunePa& record = *tune.pages.Find(0x90000000);
        EXPECT_EQ(std::vector<uint64_t>(record.nodeCount.begin(), record.nodeCount.end()), c.nodeCount);
        EXPECT_EQ(record.node, status);
        EXPECT_EQ(record.pid, pid);
        const Proc& proc = tune.procs.at(pid);
        EXPECT_EQ(proc.pageRefs.size(), 1u);
        const Thread& thread = proc.threads.at(Tid());
        std::vector<uint32_t> access(2, 0);
        access[status] = 1;
        EXPECT_EQ(thread.access, access);
        EXPECT_EQ(thread.cpu, static_cast<int>(c.cpu));
        EXPECT_EQ(thread.node, -1);
    }
}

// The page query on this very process: each page is referenced once per cycle however often it was
// sampled, while every sample counts as an access of its thread.
TEST_F(NumaTuneTest, APageSampledTwiceIsReferencedOnceAndAccessedTwice)
{
    const int pid = getpid();
    if (pid <= 1000) {
        GTEST_SKIP() << "samples of pids up to 1000 are not taken";
    }
    const OwnPages pages(2);
    const int status = pages.node;
    if (status < 0) {
        GTEST_SKIP() << "no page query here";
    }
    const uint64_t va = pages.first;
    PmuDataExt a{0x90000000, va, LLC_MISS};
    PmuDataExt aAgain{0x90000008, va + 8, LLC_MISS};
    PmuDataExt b{0x90001000, va + PAGE_SIZE, LLC_MISS};
    const std::vector<PmuData> samples = {Spe(pid, pid, 0, &a), Spe(pid, pid, 1, &aAgain), Spe(pid, pid, 0, &b)};
    tune.UpdatePmu("pmu_spe_collector::spe::", 3, samples.data(), 100);
    tune.UpdatePmu("pmu_spe_collector::spe::", 1, samples.data(), 100);
    const Proc& proc = tune.procs.at(pid);
    ASSERT_EQ(proc.pageRefs.size(), 2u);
    EXPECT_EQ(proc.pageRefs[0]->va, va) << "the latest sample's address";
    EXPECT_EQ(proc.pageRefs[1]->va, va + PAGE_SIZE);
    EXPECT_EQ(proc.threads.at(pid).access[status], 4u);
    ASSERT_NE(tune.pages.Find(0x90000000), nullptr);
    EXPECT_EQ(tune.pages.Find(0x90000000)->node, status);
    EXPECT_EQ(tune.pages.Find(0x90000000)->type, PA_TYPE_THREAD);
    tune.Reset();
    EXPECT_TRUE(tune.pages.empty());
    EXPECT_TRUE(tune.procs.at(pid).pageRefs.empty());
}

// The configuration of a process is read in two tune cycles; it is tuned from the second on.
TEST_F(NumaTuneTest, AProcessIsConfiguredInTwoCyclesAndTunedFromTheSecond)
{
    const int pid = getpid();
    if (pid <= 1000) {
        GTEST_SKIP() << "samples of pids up to 1000 are not taken";
    }
    Conf conf;
    const std::string name = ReadWord("/proc/self/comm");
    conf.group = {{"other"}, {name}};
    Load(conf);
    const PmuData sample = Cycles(pid, pid, 1, 1000);
    const std::string expected = "snap [TRACE] set process config: pid " + std::to_string(pid) + ", name " + name +
                                 ", params: " + GetCmdline(pid) + ", conf_id: 0, tune: ";
    // The lines of each cycle: read twice, tuned from the second; afterwards it is not read again.
    const std::vector<std::vector<std::string>> lines = {{expected + "0"}, {expected + "1"}, {}};
    for (size_t cycle = 0; cycle < lines.size(); ++cycle) {
        SCOPED_TRACE(cycle);
        sink.lines.clear();
        tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 40);
        tune.Prepare();
        const Proc& proc = tune.procs.at(pid);
        EXPECT_EQ(sink.With("snap [TRACE] set process config"), lines[cycle]);
        EXPECT_EQ(sink.With("[TRACE] cycles data interval"),
                  (std::vector<std::string>{"[TRACE] cycles data interval :40 ms"}));
        EXPECT_EQ(tune.cyclesIntervalMs, 1000) << "no shorter than sampling-interval × sampling-times";
        EXPECT_EQ(proc.procConf.needTune, cycle > 0);
        EXPECT_EQ(proc.groupId, 1);
        EXPECT_EQ(proc.name, name);
        EXPECT_EQ(proc.totalCycles, 1000u);
        EXPECT_EQ(tune.avgCycles, cycle > 0 ? 500u : 0u) << "the tuned cycles over the nodes";
        tune.Reset();
        EXPECT_EQ(tune.cyclesIntervalMs, 0);
    }
}

TEST_F(NumaTuneTest, AProcessWhoseStatusCannotBeReadIsNotTuned)
{
    // A pid that no process has: above the largest pid the kernel gives.
    const int pid = std::stoi(ReadWord("/proc/sys/kernel/pid_max")) + 1;
    const PmuData sample = Cycles(pid, pid, 0, 1000);
    tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 1000);
    tune.procs.at(pid).procConf.needTune = true;
    tune.PrepareProcessConf();
    EXPECT_FALSE(tune.procs.at(pid).procConf.needTune);
    EXPECT_EQ(sink.With("[TRACE] get"),
              (std::vector<std::string>{"[TRACE] get proc status failed for pid " + std::to_string(pid)}));
}

// Threads are found dead on their own id: a thread first sampled in this cycle that has exited goes,
// although its recorded id is still -1. Its cycles stay counted on its node. A thread no cycle sample
// placed goes too, but keeps the CPU affinity it has: this policy never set it.
TEST_F(NumaTuneTest, ExitedAndUnplacedThreadsAreDroppedAndOnlyOwnBindingsUndone)
{
    AllCpusOnline();
    const int pid = getpid();
    WaitingThread unplaced;
    Pin(unplaced.tid, 0);
    const int exited = ExitedThreadId();
    const int main = Tid();
    Proc& proc = tune.procs.emplace(pid, Proc(2)).first->second;
    proc.name = "self";
    proc.GetThread(main).node = 0;
    proc.GetThread(main).cycles = 100;
    proc.GetThread(exited).node = 1;
    proc.GetThread(exited).cycles = 300;
    proc.GetThread(unplaced.tid).cycles = 50;
    proc.boundTids = {exited};
    tune.PrepareProcessBase();

    ASSERT_EQ(proc.threads.size(), 1u);
    const Thread& kept = proc.threads.at(main);
    EXPECT_EQ(kept.tid, main);
    EXPECT_EQ(kept.access, (std::vector<uint32_t>{20, 0})) << "leans toward the node it runs on";
    EXPECT_EQ(proc.totalCycles, 100u);
    EXPECT_EQ(proc.pid, pid);
    EXPECT_TRUE(proc.boundTids.empty());
    EXPECT_EQ(tune.untunedCycles, (std::vector<uint64_t>{0, 300}));
    EXPECT_EQ(AffinityOf(unplaced.tid), (std::vector<int>{0}));
    const int low = std::min(exited, unplaced.tid);
    const int high = std::max(exited, unplaced.tid);
    EXPECT_EQ(sink.With("snap"),
              (std::vector<std::string>{"snap [TRACE] remove threads self, pid " + std::to_string(pid) + ": (" +
                                        std::to_string(low) + " " + std::to_string(high) + " )"}));
    // The next preparation finds the same; the untuned cycles start from 0 again.
    tune.PrepareProcessBase();
    EXPECT_EQ(tune.untunedCycles, (std::vector<uint64_t>{0, 0}));
}

// A process whose threads all exited is dropped, with its record; nothing indexes it afterwards.
TEST_F(NumaTuneTest, AProcessWhoseOnlyThreadExitedIsDropped)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    if (child <= 1000) {
        GTEST_SKIP() << "samples of pids up to 1000 are not taken";
    }
    const PmuData sample = Cycles(child, child, 3, 400);
    tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 1000);
    PmuDataExt ext{0x80000000, 0x1000, LLC_MISS};
    const PmuData spe = Spe(child, child, 3, &ext);
    tune.UpdatePmu("pmu_spe_collector::spe::", 1, &spe, 1000);
    tune.tune();
    EXPECT_TRUE(tune.procs.empty());
    EXPECT_TRUE(tune.pages.empty());
    EXPECT_EQ(tune.untunedCycles, (std::vector<uint64_t>{0, 400}));
    EXPECT_EQ(sink.With("snap [TRACE] remove"),
              (std::vector<std::string>{"snap [TRACE] remove threads unknown, pid " + std::to_string(child) + ": (" +
                                            std::to_string(child) + " )",
                                        "snap [TRACE] remove pid " + std::to_string(child) + ": tuned tid ()"}));
}

// With a log that drops the lines below INFO, a tune cycle hands it none of its snapshot lines nor its
// load lines (a process configured, its exited thread and then the process removed), and still does
// all the rest.
TEST_F(NumaTuneTest, ATuneCycleBuildsNoLineTheLogDrops)
{
    Proc& proc = tune.procs.emplace(getpid(), Proc(2)).first->second;
    proc.pid = getpid();
    Thread& exited = proc.GetThread(ExitedThreadId());
    exited.node = 1;
    exited.cycles = 700;
    const Log made = sink.MakeLog();
    tune.log = Log{made.logFunc, made.snapFunc, [](LogLevel level, bool) { return level >= LOG_LEVEL_INFO; }};
    tune.tune();
    EXPECT_TRUE(tune.procs.empty());
    EXPECT_EQ(tune.untunedCycles, (std::vector<uint64_t>{0, 700}));
    EXPECT_TRUE(sink.With("snap ").empty());
    EXPECT_TRUE(sink.With("[TRACE] load(").empty());
}

// A default migration node the machine does not have is none, with one warning per entry.
TEST_F(NumaTuneTest, ADefaultMigrationNodeBeyondTheNodesIsNone)
{
    Conf conf;
    ProcConf far;
    far.defaultMigMemNode = 2;
    ProcConf near;
    near.defaultMigMemNode = 1;
    ProcConf huge;
    huge.defaultMigMemNode = -5;
    conf.process = {{"app", {far, near}}, {"big", {huge}}};
    sink.lines.clear();
    Load(conf);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{
                              "[WARN] default-mig-mem-node 2 of process app is not a node of this machine, ignored.",
                              "[WARN] default-mig-mem-node 4294967291 of process big is not a node of this machine, "
                              "ignored."}));
    EXPECT_EQ(tune.conf.process.at("app")[0].defaultMigMemNode, -1);
    EXPECT_EQ(tune.conf.process.at("app")[1].defaultMigMemNode, 1);
    EXPECT_EQ(tune.conf.process.at("big")[0].defaultMigMemNode, -1);
}

// At exit every process is described, every thread this policy bound gets all CPUs back, and the
// records go.
TEST_F(NumaTuneTest, ExitDescribesTheProcessesAndUnbindsTheirThreads)
{
    AllCpusOnline();
    WaitingThread bound;
    const int exited = ExitedThreadId();
    Proc& proc = tune.procs.emplace(getpid(), Proc(2)).first->second;
    proc.name = "app";
    proc.pid = getpid();
    Thread& first = proc.GetThread(bound.tid);
    first.bindType = BIND_TO_NODE;
    first.boundNode = 0;
    first.access = {3, 1};
    // As the policy leaves a thread it bound: the thread's start time and the affinity it got.
    first.startTime = StartTime(getpid(), bound.tid);
    Pin(bound.tid, 0);
    ASSERT_EQ(sched_getaffinity(bound.tid, sizeof(first.boundMask), &first.boundMask), 0);
    proc.GetThread(exited).access = {2, 0};
    proc.boundTids = {bound.tid};
    tune.Exit();

    EXPECT_EQ(AffinityOf(bound.tid), AllOnline());
    EXPECT_TRUE(tune.procs.empty());
    const bool boundFirst = bound.tid < exited;
    const std::string boundText = "[" + std::to_string(bound.tid) + ">n0,1]";
    const std::string exitedText = "[" + std::to_string(exited) + ">-1,0]";
    EXPECT_EQ(sink.With("snap"),
              (std::vector<std::string>{"snap [TRACE] stat before exit: proc app, pid " + std::to_string(getpid()) +
                                        ", thread num 2, mem access ( 5 1 ), thread( " +
                                        (boundFirst ? boundText + exitedText : exitedText + boundText) + ")"}));
}

// A thread that another tool pins again after this policy bound it is no longer bound by it: the next
// preparation says so, the decision binds it again like any unbound thread, and at exit a pinning that
// is not this policy's is kept.
TEST_F(NumaTuneTest, AThreadPinnedAgainByAnotherToolIsBoundAgainAndKeepsTheOthersPinningAtExit)
{
    if (!UseOneCpuNodes()) {
        GTEST_SKIP() << "one CPU";
    }
    WaitingThread worker;
    Proc& proc = tune.procs.emplace(getpid(), Proc(2)).first->second;
    proc.pid = getpid();
    proc.name = "self";
    proc.ppid = 1;
    proc.configReads = 2;
    Thread& thread = proc.GetThread(worker.tid);
    thread.node = 0;
    thread.cycles = 1000000000;
    thread.access = {30, 0};
    // One tune cycle after another: the preparation, the decision, the binds.
    auto cycle = [this] {
        tune.cyclesIntervalMs = 1000;
        tune.PrepareProcessBase();
        tune.PrepareProcessAlg();
        tune.FindPreferredNode();
        tune.migrate();
    };
    cycle();
    ASSERT_EQ(AffinityOf(worker.tid), (std::vector<int>{0}));
    ASSERT_EQ(proc.boundTids, (std::set<int>{worker.tid}));

    // Bound where it is: a cycle leaves it alone.
    sink.lines.clear();
    cycle();
    EXPECT_TRUE(sink.With("snap [TRACE] set affinity").empty());
    EXPECT_TRUE(sink.With("snap [TRACE] affinity changed").empty());

    Pin(worker.tid, 1);
    sink.lines.clear();
    tune.PrepareProcessBase();
    EXPECT_TRUE(proc.boundTids.empty());
    EXPECT_EQ(thread.boundNode, -1);
    EXPECT_EQ(sink.With("snap [TRACE] affinity changed"),
              (std::vector<std::string>{"snap [TRACE] affinity changed by others self, pid " +
                                        std::to_string(getpid()) + ": (" + std::to_string(worker.tid) + " )"}));
    tune.PrepareProcessAlg();
    tune.FindPreferredNode();
    EXPECT_EQ(proc.toMigrate, (std::set<int>{worker.tid}));
    tune.migrate();
    EXPECT_EQ(AffinityOf(worker.tid), (std::vector<int>{0}));
    EXPECT_EQ(proc.boundTids, (std::set<int>{worker.tid}));

    Pin(worker.tid, 1);
    sink.lines.clear();
    tune.Exit();
    EXPECT_EQ(AffinityOf(worker.tid), (std::vector<int>{1}));
    const std::vector<std::string> stat = sink.With("snap [TRACE] stat before exit");
    ASSERT_EQ(stat.size(), 1u);
    EXPECT_NE(stat[0].find("[" + std::to_string(worker.tid) + ">n0,0]"), std::string::npos) << stat[0];
}

// A killed process left a zombie runs no longer: the next preparation drops its records without
// touching its affinity, and at exit it is neither described as bound nor given every CPU.
TEST_F(NumaTuneTest, AZombieLosesItsRecordsAndKeepsItsAffinity)
{
    if (!UseOneCpuNodes()) {
        GTEST_SKIP() << "one CPU";
    }
    Child early;
    Child late;
    WaitingThread ours;
    BindAsATuneCycleDoes(early.pid, early.pid, 1);
    BindAsATuneCycleDoes(late.pid, late.pid, 1);
    BindAsATuneCycleDoes(getpid(), ours.tid, 1);

    ASSERT_TRUE(early.LeaveZombie());
    sink.lines.clear();
    tune.PrepareProcessBase();
    EXPECT_EQ(tune.procs.count(early.pid), 0u);
    EXPECT_EQ(tune.procs.count(late.pid), 1u);
    const std::string pid = std::to_string(early.pid);
    EXPECT_EQ(sink.With("snap [TRACE] remove"),
              (std::vector<std::string>{"snap [TRACE] remove threads unknown, pid " + pid + ": (" + pid + " )",
                                        "snap [TRACE] remove pid " + pid + ": tuned tid ()"}));
    EXPECT_EQ(AffinityOf(early.pid), (std::vector<int>{1}));

    ASSERT_TRUE(late.LeaveZombie());
    sink.lines.clear();
    tune.Exit();
    EXPECT_EQ(AffinityOf(late.pid), (std::vector<int>{1}));
    EXPECT_EQ(AffinityOf(ours.tid), AllOnline());
    std::vector<std::string> bound;
    for (const std::string& line : sink.With("snap [TRACE] stat before exit")) {
        bound.push_back(line.substr(line.find("thread( ")));
    }
    EXPECT_EQ(bound, (std::vector<std::string>{"thread( [" + std::to_string(getpid() < late.pid ? ours.tid : late.pid) +
                                                   ">n1," + (getpid() < late.pid ? "1" : "0") + "])",
                                               "thread( [" + std::to_string(getpid() < late.pid ? late.pid : ours.tid) +
                                                   ">n1," + (getpid() < late.pid ? "0" : "1") + "])"}));
}

// A pid the kernel gives again to a new process: the old process's record goes at the next
// preparation, its binding not undone on the new process, and the new process's samples make a fresh
// record.
TEST_F(NumaTuneTest, AReusedPidGetsAFreshRecordAndKeepsItsOwnPinning)
{
    if (!UseOneCpuNodes()) {
        GTEST_SKIP() << "one CPU";
    }
    pid_t pid = -1;
    {
        Child old;
        pid = old.pid;
        BindAsATuneCycleDoes(pid, pid, 1);
        Proc& proc = tune.procs.at(pid);
        proc.name = "old";
        proc.configReads = 2;
        proc.placed = true;
        proc.targetNode = 1;
    }
    // Start times count clock ticks: only a process started in a later tick is told apart from the
    // old one, as a reused pid on a real machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / sysconf(_SC_CLK_TCK)));
    Child reused(pid);
    if (reused.pid != pid || pid <= 1000) {
        GTEST_SKIP() << "a pid above 1000 cannot be given again here";
    }
    Pin(pid, 0);
    const PmuData sample = Cycles(pid, pid, 0, 500);
    tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 1000);
    sink.lines.clear();
    tune.PrepareProcessBase();
    EXPECT_EQ(tune.procs.count(pid), 0u);
    const std::string id = std::to_string(pid);
    EXPECT_EQ(sink.With("snap [TRACE] remove"),
              (std::vector<std::string>{"snap [TRACE] remove threads old, pid " + id + ": (" + id + " )",
                                        "snap [TRACE] remove pid " + id + ": tuned tid ()"}));
    EXPECT_EQ(AffinityOf(pid), (std::vector<int>{0}));

    tune.UpdatePmu("pmu_sampling_collector::cycles::", 1, &sample, 1000);
    const Proc& fresh = tune.procs.at(pid);
    EXPECT_EQ(fresh.name, "unknown");
    EXPECT_EQ(fresh.configReads, 0);
    EXPECT_FALSE(fresh.placed);
    EXPECT_TRUE(fresh.boundTids.empty());
    tune.PrepareProcessBase();
    EXPECT_EQ(fresh.startTime, StartTime(pid, pid));
    EXPECT_EQ(fresh.threads.at(pid).startTime, StartTime(pid, pid));
    tune.Exit();
    EXPECT_EQ(AffinityOf(pid), (std::vector<int>{0}));
}

// ---- The switch of automatic NUMA balancing, inside a simulated machine.

class NumaBalancingTest : public NumaTuneTest
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        NumaTuneTest::SetUp();
    }

    static void Set(const std::string& value) { std::ofstream(NB_PATH, std::ios::trunc) << value; }
    static std::string Value() { return ReadWord(NB_PATH); }
    static timespec Modified()
    {
        struct stat info {
        };
        stat(NB_PATH, &info);
        return info.st_mtim;
    }
};

TEST_F(NumaBalancingTest, OffWhileThePolicyRunsAndOnAgainAtItsExit)
{
    Set("1");
    // Twice, as the plug-in enables and disables it.
    for (int run = 0; run < 2; ++run) {
        sink.lines.clear();
        EXPECT_TRUE(tune.Init(Conf{}));
        EXPECT_EQ(Value(), "0");
        tune.Exit();
        EXPECT_EQ(Value(), "1");
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"[INFO] switch off numa balancing temporarily.",
                                                        "[INFO] switch on numa balancing."}));
    }
}

TEST_F(NumaBalancingTest, AlreadyOffIsNeverWritten)
{
    Set("0");
    const timespec before = Modified();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink.lines.clear();
    tune.Init(Conf{});
    tune.Exit();
    const timespec after = Modified();
    EXPECT_EQ(Value(), "0");
    EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec);
    EXPECT_TRUE(sink.lines.empty());
}

// A switch that does not take is a warning, and the exit then has nothing to restore.
TEST_F(NumaBalancingTest, AnUnwritableSwitchIsAWarningAndLeftAlone)
{
    Set("1");
    ASSERT_EQ(mount(NB_PATH, NB_PATH, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, NB_PATH, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    sink.lines.clear();
    tune.Init(Conf{});
    tune.Exit();
    umount2(NB_PATH, 0);
    EXPECT_EQ(Value(), "1");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"[WARN] switch off numa balancing failed, it stays on."}));
}

// What another process set in between is left as it is.
TEST_F(NumaBalancingTest, AValueChangedByOthersMeanwhileIsLeftAlone)
{
    for (const std::string changed : {"2", "1"}) {
        SCOPED_TRACE(changed);
        Set("1");
        sink.lines.clear();
        tune.Init(Conf{});
        Set(changed);
        tune.Exit();
        EXPECT_EQ(Value(), changed);
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"[INFO] switch off numa balancing temporarily.",
                                                        "[WARN] numa balancing was changed meanwhile (now " + changed +
                                                            "), left as it is."}));
    }
}

} // namespace
