// The daemon's loop, start and end, driven by the test build of tarvelin over a simulated PMU whose
// events count and sample only while enabled (test_tune_policy_factory.cpp): with one recording policy
// that wants kinds {1, 2, 3} like the NUMA policy where a test needs to see what the loop hands over or
// to slow a step down, and with the NUMA policy itself for what a user of the daemon sees. Runs in a
// simulated machine of 4 nodes and 8 CPUs, one uncore device per node.
#include "tests/daemon/daemon_fixture.h"
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/common/unique_fd.h"
#include "tests/std_regex.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{

struct PolicyLines {
    std::vector<std::string> order; // "data" or "tune", as logged
    std::vector<std::string> data;
    std::vector<std::string> tune;
};

PolicyLines PolicyLog(const std::string& log)
{
    PolicyLines lines;
    for (const auto& line : Lines(StripLog(log))) {
        for (const std::string kind : {"data", "tune"}) {
            const std::string mark = "[INFO] test policy " + kind + ": ";
            if (line.compare(0, mark.size(), mark) == 0) {
                lines.order.push_back(kind);
                (kind == "data" ? lines.data : lines.tune).push_back(line.substr(mark.size()));
            }
        }
    }
    return lines;
}

// The interval of a kind in a data line ("<kind> n=.. [sum=..] ms=<interval>").
int IntervalOf(const std::string& line, int kind)
{
    std::smatch match;
    const std::regex entry("(^|, )" + std::to_string(kind) + " n=-?\\d+( sum=\\d+)? ms=(\\d+)");
    return std::regex_search(line, match, entry) ? std::stoi(match[3]) : -1;
}

// The summed interval of the period in a tune line ("score=.. ops=.. sccl=.. outer=.. ms=<period>").
int PeriodMsOf(const std::string& line)
{
    std::smatch match;
    return std::regex_search(line, match, std::regex(" ms=(\\d+)$")) ? std::stoi(match[1]) : -1;
}

// The line without its intervals.
std::string WithoutIntervals(const std::string& line)
{
    return std::regex_replace(line, std::regex(" ms=\\d+"), "");
}

class WorkflowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        if (qx::sim::CurrentMachine()->uncore.empty()) {
            GTEST_SKIP() << "needs the uncore devices";
        }
        WriteText(CONFIG_FILE, "");
        unlink(METRICS_FILE.c_str());
        unlink(log.c_str());
    }

    // The test build links the simulated PMU itself: the preloaded copy is taken out of its environment.
    std::unique_ptr<Daemon> Start(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        environment.push_back("QX_TEST_POLICY=recording");
        return StartNumaPolicy(std::move(args), environment);
    }
    // The same with the NUMA policy.
    std::unique_ptr<Daemon> StartNumaPolicy(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        args.insert(args.end(), {"--log-file", log});
        environment.push_back("LD_PRELOAD=");
        return std::make_unique<Daemon>(TEST_TARVELIN_PROGRAM, std::move(args), dir.path + "/out", environment);
    }
    std::string Log() const { return ReadFile(log); }

    TempDir dir;
    const std::string log = LOG_DIR + "/workflow.log";
};

TEST_F(WorkflowTest, PassesHandTheReadKindsOnAndTheFirstReadOfEachKindIsEmpty)
{
    auto daemon = Start({"--sampling-times", "2"});
    ASSERT_TRUE(WaitFor([&] { return PolicyLog(Log()).tune.size() >= 3; }, HANG_LIMIT)) << Log();
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << Log();

    const PolicyLines lines = PolicyLog(Log());
    ASSERT_GE(lines.data.size(), 5u);
    ASSERT_GE(lines.tune.size(), 3u);
    // Every pass hands its data over; passes 0, 2, 4 are tune periods, after their data.
    const std::vector<std::string> order = {"data", "tune", "data", "data", "tune", "data", "data", "tune"};
    EXPECT_EQ(std::vector<std::string>(lines.order.begin(), lines.order.begin() + order.size()), order);

    // Pass 0 reads the uncore kind only, and it counted nothing yet: the first period scores 1.
    EXPECT_EQ(WithoutIntervals(lines.data[0]), "3 n=12 sum=0");
    EXPECT_EQ(WithoutIntervals(lines.tune[0]), "score=1.000000 ops=0 sccl=0 outer=0");
    // The policy asked for SPE and cycles in that tune period: their first read (pass 1) is empty and
    // covers the time since the start; their data arrive from pass 2 on, one record per CPU.
    EXPECT_EQ(WithoutIntervals(lines.data[1]), "1 n=0, 2 n=0, 3 n=12 sum=4600");
    EXPECT_EQ(WithoutIntervals(lines.data[2]), "1 n=8, 2 n=8, 3 n=12 sum=4600");
    EXPECT_GE(IntervalOf(lines.data[1], 1), 99);
    // Later periods sum the uncore counters of their two passes (per pass and node: 1000 operations,
    // 100 outer and 50 sccl), and their intervals. An interval is the time between two reads: a pass
    // starts an interval after the one before, but a busy machine may delay its read, so one interval
    // can be short. Two span at least the sleep before the second pass, less a millisecond each cuts.
    EXPECT_EQ(WithoutIntervals(lines.tune[1]), "score=0.850000 ops=8000 sccl=400 outer=800");
    EXPECT_EQ(WithoutIntervals(lines.tune[2]), "score=0.850000 ops=8000 sccl=400 outer=800");
    EXPECT_EQ(PeriodMsOf(lines.tune[1]), IntervalOf(lines.data[1], 3) + IntervalOf(lines.data[2], 3));
    EXPECT_EQ(PeriodMsOf(lines.tune[2]), IntervalOf(lines.data[3], 3) + IntervalOf(lines.data[4], 3));
    EXPECT_GE(PeriodMsOf(lines.tune[1]), 99);

    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    EXPECT_EQ(record.loopCnt % 2, 0u);
    EXPECT_GE(record.loopCnt, 4u);
    EXPECT_EQ(record.uncoreMetrics.rxOpsNum, 8000u);
    EXPECT_EQ(record.uncoreMetrics.rxOuter, 800u);
    EXPECT_EQ(record.uncoreMetrics.rxSccl, 400u);
    EXPECT_EQ(record.uncoreMetrics.numaScore, 0.85f);
    EXPECT_EQ(record.uncoreMetrics.intervalMs, static_cast<uint64_t>(PeriodMsOf(lines.tune.back())));
    EXPECT_EQ(CountOf(StripLog(Log()), "[INFO] test policy exit\n[INFO]  config info : \n"), 1);
}

TEST_F(WorkflowTest, AStalledLoopIsEndedByTheWatchdogWith4AndNothingIsUndone)
{
    WriteText(CONFIG_FILE, "watchdog-timeout: 1\n");
    auto daemon = Start({}, {"QX_TEST_POLICY_TUNE_MS=4000"});
    EXPECT_EQ(daemon->Wait(), 4) << Log();
    const std::string text = StripLog(Log());
    EXPECT_NE(text.find("[ERROR] tarvelin exit due to heartbeat timeout\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("test policy exit"), std::string::npos);
}

// A sampling interval longer than the watchdog's timeout: the sleep between passes is no stall, and a
// stop does not wait it out. A sleep waited out ends an interval after the start at the earliest, so with
// the maximal interval the test waits for the end only until then, however slow the machine.
TEST_F(WorkflowTest, AnIntervalPastTheWatchdogTimeoutRunsAndAStopEndsItsSleep)
{
    struct Case {
        std::chrono::milliseconds interval;
        size_t passesBeforeStop;
        bool stopEndsTheSleep;
    };
    const Case cases[] = {{std::chrono::milliseconds(3000), 2, false}, {std::chrono::milliseconds(100000), 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.count());
        unlink(log.c_str());
        WriteText(CONFIG_FILE, "watchdog-timeout: 1\n");
        const auto started = std::chrono::steady_clock::now();
        auto daemon = Start({"--sampling-interval", std::to_string(c.interval.count())});
        ASSERT_TRUE(WaitFor([&] { return PolicyLog(Log()).data.size() >= c.passesBeforeStop; }, HANG_LIMIT)) << Log();
        daemon->Signal(SIGTERM);
        const auto sleptOut = std::chrono::duration_cast<std::chrono::milliseconds>(started + c.interval -
                                                                                    std::chrono::steady_clock::now());
        EXPECT_EQ(daemon->Wait(c.stopEndsTheSleep ? sleptOut : std::chrono::milliseconds(HANG_LIMIT)), 0) << Log();
        const std::string text = StripLog(Log());
        EXPECT_EQ(text.find("heartbeat timeout"), std::string::npos) << text;
        EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
    }
}

// The loop blocked inside a log write, its standard output a pipe that nobody reads: the watchdog does
// not wait for the line lock the loop holds, and ends the process with its last lines on standard error.
TEST_F(WorkflowTest, ALoopHungInALogWriteIsEndedByTheWatchdogWith4)
{
    WriteText(CONFIG_FILE, "watchdog-timeout: 1\n");
    const std::string out = dir.path + "/out";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    UniqueFd reader(open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.Get(), 0);
    // The smallest pipe fills within a few passes.
    ASSERT_GT(fcntl(reader.Get(), F_SETPIPE_SZ, 4096), 0);
    Daemon daemon(TEST_TARVELIN_PROGRAM, {}, out, {"LD_PRELOAD=", "QX_TEST_POLICY=recording"});
    // Read until the watchdog watches, and then no more.
    std::string seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            char chunk[4096];
            for (ssize_t got; (got = read(reader.Get(), chunk, sizeof(chunk))) > 0;) {
                seen.append(chunk, static_cast<size_t>(got));
            }
            return seen.find("Watchdog monitor thread started") != std::string::npos;
        },
        HANG_LIMIT))
        << seen;
    EXPECT_EQ(daemon.Wait(HANG_LIMIT), 4);
    const std::string err = StripLog(ReadFile(out + ".err"));
    EXPECT_NE(err.find("[ERROR] Heartbeat timeout detected - "), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] tarvelin exit due to heartbeat timeout\n"), std::string::npos) << err;
}

// A stop that arrives during the start, or a slow end: the watchdog no longer watches once the loop
// has ended, so a long Exit ends with 0, not with the watchdog's 4.
TEST_F(WorkflowTest, TheWatchdogEndsWithTheLoopAlsoAfterAStopDuringTheStart)
{
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        const char* stopAfter;
        bool noPass; // a stop during the start runs no pass
    };
    const Case cases[] = {
        {"stop during Init", {"QX_TEST_POLICY_INIT_MS=1500", "QX_TEST_POLICY_EXIT_MS=2500"}, "test policy init", true},
        {"stop during the loop", {"QX_TEST_POLICY_EXIT_MS=2500"}, "test policy tune", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(log.c_str());
        WriteText(CONFIG_FILE, "watchdog-timeout: 1\n");
        auto daemon = Start({}, c.environment);
        ASSERT_TRUE(WaitForText(log, c.stopAfter)) << Log();
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0) << Log();
        const std::string text = StripLog(Log());
        EXPECT_NE(text.find("[INFO] test policy exit\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("heartbeat timeout"), std::string::npos) << text;
        EXPECT_EQ(PolicyLog(Log()).data.empty(), c.noPass);
    }
}

TEST_F(WorkflowTest, AFailingPolicyStartEndsWith3AfterEveryStepAndExit)
{
    auto daemon = Start({}, {"QX_TEST_POLICY_FAIL_INIT=1"});
    EXPECT_EQ(daemon->Wait(), 3);
    const std::string text = StripLog(Log());
    const std::string steps = "[INFO] test policy init\n"
                              "[ERROR] workflow init failed.\n"
                              "[INFO] test policy exit\n";
    EXPECT_NE(text.find(steps), std::string::npos) << text;
    EXPECT_EQ(Lines(text).back(), "[ERROR] tarvelin exit after failed init.");
    EXPECT_EQ(text.find("exit success"), std::string::npos);
    EXPECT_EQ(text.find("Watchdog"), std::string::npos);
    EXPECT_EQ(text.find("test policy data"), std::string::npos);
}

// The NUMA policy as a user of the daemon sees it: its verdict every tune period, the daemon's own
// process (the only one the simulated PMU samples) configured in two tune cycles and then placed, the
// uncore figures of every period in the metrics record, and the state of every process at the exit.
TEST_F(WorkflowTest, TheNumaPolicyLogsItsVerdictEveryTunePeriodAndPlacesTheSampledProcess)
{
    // The model's traffic is small: every operation counts.
    WriteText(CONFIG_FILE, "min-rx-ops-per-ms: 1\n");
    auto daemon = StartNumaPolicy({"--sampling-times", "2", "--log-level", "trace"});
    const std::string pid = std::to_string(daemon->Pid());
    const bool sampled = daemon->Pid() > 1000;
    const std::string placed = "[TRACE] migrate: pid " + pid + ", -1>n";
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string text = Log();
            return CountOf(text, "should tune: ") >= 5 && (!sampled || text.find(placed) != std::string::npos);
        },
        HANG_LIMIT))
        << Log();
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << Log();

    const std::string text = StripLog(Log());
    std::vector<std::string> verdicts;
    for (const auto& line : Lines(text)) {
        if (line.compare(0, 20, "[TRACE] numa score: ") == 0) {
            verdicts.push_back(line);
        }
    }
    ASSERT_GE(verdicts.size(), 5u);
    // The first period counted nothing: no traffic, no tuning. Every later one sees the model's 8000
    // operations of which 800 outer and 400 within the cluster.
    EXPECT_EQ(verdicts[0], "[TRACE] numa score: 1.000000, should tune: 0");
    for (size_t i = 1; i < verdicts.size(); ++i) {
        EXPECT_EQ(verdicts[i], "[TRACE] numa score: 0.850000, should tune: 1") << i;
    }
    // Samples arrive from the second pass after the first tuning period asked for them.
    EXPECT_NE(text.find("[WARN] no process info collected, skip this tune cycle."), std::string::npos);
    if (sampled) {
        const std::string config = "[TRACE] set process config: pid " + pid + ", name tarvelin, params: ";
        const size_t first = text.find(config);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(", conf_id: 0, tune: 0\n", first), std::string::npos);
        const size_t second = text.find(config, first + 1);
        ASSERT_NE(second, std::string::npos) << text;
        EXPECT_NE(text.find(", conf_id: 0, tune: 1\n", second), std::string::npos);
        EXPECT_GT(text.find(placed), second);
        EXPECT_NE(text.find("[TRACE] stat before exit: proc tarvelin, pid " + pid + ", thread num 1, mem access ( "),
                  std::string::npos);
    }
    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    EXPECT_EQ(record.uncoreMetrics.rxOpsNum, 8000u);
    EXPECT_EQ(record.uncoreMetrics.rxOuter, 800u);
    EXPECT_EQ(record.uncoreMetrics.rxSccl, 400u);
    EXPECT_EQ(record.uncoreMetrics.numaScore, 0.85F);
}

// Automatic NUMA balancing is off while the daemon runs and on again after a stop; when it was off, or
// the switch cannot be written, the daemon leaves it as it is.
TEST_F(WorkflowTest, NumaBalancingIsOffWhileTheDaemonRunsAndOnAgainAfterAStop)
{
    struct Case {
        const char* before;
        bool readOnly;
        const char* running;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // The kernel's text: the value and a newline, whatever the write was.
        {"1\n", false, "0\n", {"[INFO] switch off numa balancing temporarily.", "[INFO] switch on numa balancing."}},
        {"0\n", false, "0\n", {}},
        {"1\n", true, "1\n", {"[WARN] switch off numa balancing failed, it stays on."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before, 1) + (c.readOnly ? " read-only" : ""));
        unlink(log.c_str());
        WriteText(NB_PATH, c.before);
        if (c.readOnly) {
            ASSERT_EQ(mount(NB_PATH, NB_PATH, nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(mount(nullptr, NB_PATH, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        auto daemon = StartNumaPolicy({});
        const bool started = WaitForText(log, "Watchdog started");
        const std::string running = ReadFile(NB_PATH);
        daemon->Signal(SIGTERM);
        const int status = daemon->Wait();
        if (c.readOnly) {
            umount2(NB_PATH, 0);
        }
        ASSERT_TRUE(started) << Log();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(ReadFile(NB_PATH), c.before);
        std::vector<std::string> lines;
        for (const auto& line : Lines(StripLog(Log()))) {
            if (line.find("numa balancing") != std::string::npos) {
                lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(WorkflowTest, AVersionRunCreatesNoPolicy)
{
    auto daemon = Start({"--version"});
    EXPECT_EQ(daemon->Wait(), 2);
    EXPECT_EQ(ReadFile(dir.path + "/out").find("test policy"), std::string::npos);
}

// Runs only on the machine without uncore devices.
class WorkflowNoUncoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        if (!qx::sim::CurrentMachine()->uncore.empty()) {
            GTEST_SKIP() << "runs on the machine without uncore devices";
        }
    }

    TempDir dir;
};

// On a machine without uncore devices the start fails with their text, and Exit still runs.
TEST_F(WorkflowNoUncoreTest, AMissingUncoreDeviceEndsWith3AfterExit)
{
    const std::string log = LOG_DIR + "/no-uncore.log";
    Daemon daemon(TEST_TARVELIN_PROGRAM, {"--log-file", log}, dir.path + "/out",
                  {"LD_PRELOAD=", "QX_TEST_POLICY=recording"});
    EXPECT_EQ(daemon.Wait(), 3);
    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[INFO] test policy init\n"
                        "[ERROR] uncore hha devices don't exist.\n"
                        "[ERROR] workflow init failed.\n"
                        "[INFO] test policy exit\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Lines(text).back(), "[ERROR] tarvelin exit after failed init.");
}

// A failed start with the NUMA policy: automatic NUMA balancing, switched off by the policy's start,
// is on again after the exit.
TEST_F(WorkflowNoUncoreTest, AFailedStartSwitchesNumaBalancingOnAgain)
{
    const std::string log = LOG_DIR + "/no-uncore-numa.log";
    WriteText(NB_PATH, "1\n");
    Daemon daemon(TEST_TARVELIN_PROGRAM, {"--log-file", log}, dir.path + "/out", {"LD_PRELOAD="});
    EXPECT_EQ(daemon.Wait(), 3);
    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[INFO] switch off numa balancing temporarily.\n"
                        "[ERROR] uncore hha devices don't exist.\n"
                        "[ERROR] workflow init failed.\n"
                        "[INFO] switch on numa balancing.\n"),
              std::string::npos)
        << text;
    // The kernel's text, the value and a newline.
    EXPECT_EQ(ReadFile(NB_PATH), "1\n");
}

} // namespace
