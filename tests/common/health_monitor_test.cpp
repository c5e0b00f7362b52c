#include "src/common/health_monitor.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace
{

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char* HEADER = "\n+============ Health Monitor Report ===========+\n"
                     "| Phase                      | Duration        |\n"
                     "------------------------------------------------\n";
const char* FOOTER = "+==============================================+\n";

} // namespace

TEST(HealthMonitorTest, HumanReadableDurations)
{
    HealthMonitor monitor;
    const std::pair<unsigned long, const char*> cases[] = {
        {0, "0 ns"},
        {999, "999 ns"},
        {1000, "1.000 us"},
        {1500, "1.500 us"},
        {999999, "999.999 us"},
        {1000000, "1.000 ms"},
        {999999999, "1000.000 ms"},
        {1000000000, "1.000 s"},
        {2500000000, "2.500 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(monitor.LogAllHumanRead(c.first), c.second) << c.first;
    }
}

TEST(HealthMonitorTest, TableListsKnownPhasesInReportOrder)
{
    HealthMonitor monitor;
    EXPECT_EQ(monitor.LogAll(), std::string(HEADER) + FOOTER);

    monitor.phases["MigratePage"] = {"MigratePage", 0, 0, 1234567890123456789};
    monitor.phases["collection"] = {"collection", 0, 0, 1500};
    monitor.phases["tarvelin_cycle_time"] = {"tarvelin_cycle_time", 0, 0, 2500000000};
    monitor.phases["not_reported"] = {"not_reported", 0, 0, 42};
    EXPECT_EQ(monitor.LogAll(), std::string(HEADER) +
                                    "| tarvelin_cycle_time        | 2.500 s         |\n"
                                    "| collection                 | 1.500 us        |\n"
                                    "| MigratePage                | 1234567890.123 s |\n" +
                                    FOOTER);
}

TEST(HealthMonitorTest, TableAtMostOncePerSecond)
{
    HealthMonitor monitor;
    const int64_t base = 5000000000;
    EXPECT_EQ(monitor.LogAllIfNeeded(base), std::string(HEADER) + FOOTER);
    EXPECT_EQ(monitor.LogAllIfNeeded(base + 500000000), "");
    EXPECT_EQ(monitor.LogAllIfNeeded(base + 999999999), "");
    EXPECT_EQ(monitor.LogAllIfNeeded(base + 1000000000), std::string(HEADER) + FOOTER);
    EXPECT_EQ(monitor.LogAllIfNeeded(base + 1999999999), "");

    HealthMonitor fresh;
    EXPECT_FALSE(fresh.LogAllIfNeeded().empty()) << "the first call after construction yields a table";
    EXPECT_TRUE(fresh.LogAllIfNeeded().empty());
}

TEST(HealthMonitorTest, EndOrPauseOfAnUnknownPhaseCreatesNothing)
{
    HealthMonitor monitor;
    monitor.EndPhase("collection");
    monitor.PausePhase("update_data");
    monitor.ArchivePhase("update_data", "collection");
    EXPECT_TRUE(monitor.phases.empty());
    EXPECT_EQ(monitor.GetDurationNs("collection"), 0);
}

TEST(HealthMonitorTest, RestartMeasuresFromTheLastStart)
{
    HealthMonitor monitor;
    monitor.StartPhase("collection");
    SleepMs(20);
    int64_t beforeRestart = NowNs();
    monitor.StartPhase("collection");
    monitor.EndPhase("collection");
    int64_t afterEnd = NowNs();
    EXPECT_GE(monitor.GetDurationNs("collection"), 0);
    EXPECT_LE(monitor.GetDurationNs("collection"), afterEnd - beforeRestart);
}

TEST(HealthMonitorTest, PausedIntervalsAddUpAndArchiveMovesTheSum)
{
    HealthMonitor monitor;
    int64_t begin = NowNs();
    monitor.ResumePhase("update_data");
    SleepMs(10);
    monitor.PausePhase("update_data");
    int64_t paused = NowNs();
    SleepMs(30);
    int64_t resumed = NowNs();
    monitor.ResumePhase("update_data");
    SleepMs(10);
    monitor.PausePhase("update_data");
    int64_t end = NowNs();

    int64_t sum = monitor.GetDurationNs("update_data");
    EXPECT_GE(sum, 20000000);
    EXPECT_LE(sum, (end - begin) - (resumed - paused));

    monitor.StartPhase("tune_decision_interval");
    int64_t ownStart = monitor.phases["tune_decision_interval"].start;
    monitor.ArchivePhase("update_data", "tune_decision_interval");
    monitor.ArchivePhase("update_data", "archived");
    EXPECT_EQ(monitor.GetDurationNs("tune_decision_interval"), sum);
    EXPECT_EQ(monitor.phases["tune_decision_interval"].start, ownStart);
    EXPECT_EQ(monitor.GetDurationNs("archived"), 0) << "the source was reset by the first archive";
    EXPECT_EQ(monitor.phases["update_data"].start, 0);
    EXPECT_EQ(monitor.phases["update_data"].end, 0);

    monitor.Clear();
    EXPECT_TRUE(monitor.phases.empty());
}
