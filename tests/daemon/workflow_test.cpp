// The daemon's loop, start and end, driven by the test build of tarvelin: one recording policy that
// wants kinds {1, 2, 3} like the NUMA policy, over a simulated PMU whose events count and sample only
// while enabled (test_tune_policy_factory.cpp). Runs in a simulated machine of 4 nodes and 8 CPUs, one
// uncore device per node.
#include "daemon_fixture.h"
#include "metrics.h"

#include <regex>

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
    ASSERT_TRUE(WaitFor([&] { return PolicyLog(Log()).tune.size() >= 3; }, std::chrono::seconds(30))) << Log();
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
    EXPECT_GE(IntervalOf(lines.data[2], 3), 50);
    // Later periods sum the uncore counters of their two passes (per pass and node: 1000 operations,
    // 100 outer and 50 sccl).
    EXPECT_EQ(WithoutIntervals(lines.tune[1]), "score=0.850000 ops=8000 sccl=400 outer=800");
    EXPECT_EQ(WithoutIntervals(lines.tune[2]), "score=0.850000 ops=8000 sccl=400 outer=800");

    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    EXPECT_EQ(record.loopCnt % 2, 0u);
    EXPECT_GE(record.loopCnt, 4u);
    EXPECT_EQ(record.uncoreMetrics.rxOpsNum, 8000u);
    EXPECT_EQ(record.uncoreMetrics.rxOuter, 800u);
    EXPECT_EQ(record.uncoreMetrics.rxSccl, 400u);
    EXPECT_EQ(record.uncoreMetrics.numaScore, 0.85f);
    EXPECT_GE(record.uncoreMetrics.intervalMs, 100u);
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
    EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
    EXPECT_EQ(text.find("Watchdog"), std::string::npos);
    EXPECT_EQ(text.find("test policy data"), std::string::npos);
}

TEST_F(WorkflowTest, AVersionRunCreatesNoPolicy)
{
    auto daemon = Start({"--version"});
    EXPECT_EQ(daemon->Wait(), 2);
    EXPECT_EQ(ReadFile(dir.path + "/out").find("test policy"), std::string::npos);
}

// On a machine without uncore devices the start fails with their text, and Exit still runs.
TEST(WorkflowNoUncoreTest, AMissingUncoreDeviceEndsWith3AfterExit)
{
    QX_REQUIRE_SIM_MACHINE();
    if (!qx::sim::CurrentMachine()->uncore.empty()) {
        GTEST_SKIP() << "runs on the machine without uncore devices";
    }
    TempDir dir;
    const std::string log = LOG_DIR + "/no-uncore.log";
    Daemon daemon(TEST_TARVELIN_PROGRAM, {"--log-file", log}, dir.path + "/out", {"LD_PRELOAD="});
    EXPECT_EQ(daemon.Wait(), 3);
    const std::string text = StripLog(ReadFile(log));
    EXPECT_NE(text.find("[INFO] test policy init\n"
                        "[ERROR] uncore hha devices don't exist.\n"
                        "[ERROR] workflow init failed.\n"
                        "[INFO] test policy exit\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
}

} // namespace
