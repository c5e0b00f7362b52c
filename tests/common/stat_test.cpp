/*
 * Tests a parser of CPU tick lines in the layout of /proc/stat. Init sets the CPU count, each Run
 * takes the text of one read, and the rate getters give each tick type's percent of the ticks new
 * since the previous Run. Parse errors go to the Log that stat.log points to.
 */
#include "src/common/stat.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace
{

// A Stat over a fixed number of CPUs whose error lines are kept for the test.
class StatTest : public testing::Test
{
protected:
    // Only error-level lines are kept, so each test can compare the exact messages Run gave.
    void SetUp() override
    {
        sink.logFunc = [this](LogLevel level, const std::string& text) {
            if (level == LOG_LEVEL_ERROR) {
                errors.push_back(text);
            }
        };
        stat.log = &sink;
    }

    Stat stat;
    Log sink;
    std::vector<std::string> errors;
};

const char* BOOT = "cpu  1000 0 1000 8000 0 0 0 0 0 0\n"
                   "cpu0 100 0 100 800 0 0 0 0 0 0\n"
                   "cpu1 100 0 100 800 0 0 0 0 0 0\n"
                   "intr 123 4 5\n"
                   "ctxt 99\n";

} // namespace

TEST_F(StatTest, RatesAreSharesOfTheNewTicks)
{
    stat.Init(2);
    stat.Run(BOOT);
    // On the first Run shares are of the whole counters: 8000 of the machine's 10000 ticks are
    // idle, 80; cpu0 has 100 user of 1000, 10.
    EXPECT_FLOAT_EQ(stat.GetAllCpuUtilRate(Stat::STAT_IDLE), 80);
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 10);

    // cpu0: 30 of 120 new ticks idle; the machine-wide line is taken as written, not summed from the CPUs.
    stat.Run("cpu  1010 0 1010 8080 0 0 20 0 0 0\n"
             "cpu0 160 0 100 830 0 0 20 0 5 5\n"
             "cpu1 100 10 100 800 0 0 0 0 0 0\n"
             "intr 1 2\n");
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_IDLE), 25);
    EXPECT_FLOAT_EQ(100 - stat.GetCpuUtilRate(0, Stat::STAT_IDLE), 75);
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 50);
    // cpu0's new ticks are 60 user, 30 idle, 20 softirq, 5 guest and 5 guest_nice, 120 in all, so
    // guest ticks count in the total.
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_GUEST_NICE), 100.0f * 5 / 120);
    // cpu1 gained only 10 nice ticks, so nice is all of its new time.
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(1, Stat::STAT_NICE), 100);
    EXPECT_FLOAT_EQ(stat.GetAllCpuUtilRate(Stat::STAT_SOFTIRQ), 100.0f * 20 / 120);
    EXPECT_FLOAT_EQ(stat.GetAllCpuUtilRate(Stat::STAT_IDLE), 100.0f * 80 / 120);
    EXPECT_TRUE(errors.empty());
}

TEST_F(StatTest, UnchangedTicksGiveZeroRates)
{
    stat.Init(2);
    stat.Run(BOOT);
    stat.Run(BOOT);
    for (int t = 0; t < Stat::TYPE_NUM; ++t) {
        auto type = static_cast<Stat::Type>(t);
        // With no new ticks every share is 0, not the result of dividing zero by zero.
        EXPECT_EQ(stat.GetAllCpuUtilRate(type), 0);
        EXPECT_EQ(stat.GetCpuUtilRate(0, type), 0);
        EXPECT_EQ(stat.GetCpuUtilRate(1, type), 0);
    }
}

TEST_F(StatTest, LinesGoToTheCpuTheirLabelNames)
{
    stat.Init(4);
    // cpu1 is offline and has no line; cpu9 is beyond the configured CPUs; lines after the first
    // non-cpu line are not read.
    stat.Run("cpu  300 0 0 300 0 0 0 0 0 0\n"
             "cpu0 100 0 0 100 0 0 0 0 0 0\n"
             "cpu2 100 0 0 300 0 0 0 0 0 0\n"
             "cpu9 500 0 0 0 0 0 0 0 0 0\n"
             "cpu3 0 0 0 100 0 0 0 0 0 0\n"
             "intr 1\n"
             "cpu1 100 0 0 0 0 0 0 0 0 0\n");
    // cpu0 has 100 user of 200 new ticks and cpu2 100 of 400; cpu3's only ticks are idle.
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 50);
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(2, Stat::STAT_USER), 25);
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(3, Stat::STAT_IDLE), 100);
    EXPECT_EQ(stat.GetCpuUtilRate(1, Stat::STAT_USER), 0);
    EXPECT_EQ(stat.GetCpuUtilRate(1, Stat::STAT_IDLE), 0);
    // Indices below zero or at the configured count or above give 0.
    for (int cpu : {-1, 4, 9, 1000}) {
        EXPECT_EQ(stat.GetCpuUtilRate(cpu, Stat::STAT_USER), 0) << cpu;
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(StatTest, CounterGoingBackwardsGivesZeroNotAHugeShare)
{
    stat.Init(1);
    stat.Run("cpu  100 0 0 100 50 0 0 0 0 0\ncpu0 100 0 0 100 50 0 0 0 0 0\n");
    stat.Run("cpu  200 0 0 200 40 0 0 0 0 0\ncpu0 200 0 0 200 40 0 0 0 0 0\n");
    // iowait fell from 50 to 40, and its own share is reported as 0.
    EXPECT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_IOWAIT), 0);
    // The total is still the difference of the line sums, 440 minus 250, so the drop of 10 leaves
    // it at 190.
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 100.0f * 100 / 190);
}

TEST_F(StatTest, MalformedLinesStopReading)
{
    stat.Init(2);
    stat.Run(BOOT);
    stat.Run("cpu  1100 0 1000 8000 0 0 0 0 0 0\n"
             "cpu0 200 0 100 800 0 0 0 0 0 0\n"
             "cpu1 200 0 100 800\n");
    // The short cpu1 line is reported by its CPU number, and cpu0, read before it, still updates:
    // 100 new user ticks of 100.
    EXPECT_EQ(errors, std::vector<std::string>{"Error parsing line for CPU 1"});
    EXPECT_FLOAT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 100);
    EXPECT_EQ(stat.GetCpuUtilRate(1, Stat::STAT_USER), 0);

    errors.clear();
    stat.Run("cpu  1200 0 1000 x 0 0 0 0 0 0\ncpu0 300 0 100 800 0 0 0 0 0 0\n");
    stat.Run("intr 1 2 3\n");
    stat.Run("");
    // The later reads, a first line of another kind and empty text, add no message after the first
    // one.
    EXPECT_EQ(errors, std::vector<std::string>{"Error parsing first line."}) << "a lasting failure is said once";
    EXPECT_EQ(stat.GetAllCpuUtilRate(Stat::STAT_USER), 0);
    EXPECT_EQ(stat.GetCpuUtilRate(0, Stat::STAT_USER), 0);
}

// Every tune period reads the file: a failure said once is said again only after a read without it, or as
// another failure.
TEST_F(StatTest, AFailureIsSaidAgainOnlyAfterAGoodReadOrAsAnother)
{
    stat.Init(2);
    const std::string badCpu1 = "cpu  1000 0 1000 8000 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\ncpu1 1\n";
    const std::string badCpu0 = "cpu  1000 0 1000 8000 0 0 0 0 0 0\ncpu0 1\n";
    // The first badCpu1 is said and the second is not; badCpu0 is another failure, said once; BOOT
    // reads cleanly, so the next badCpu0 is said again and the last is not.
    for (const std::string& text : {badCpu1, badCpu1, badCpu0, badCpu0, std::string(BOOT), badCpu0, badCpu0}) {
        stat.Run(text);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"Error parsing line for CPU 1", "Error parsing line for CPU 0",
                                                "Error parsing line for CPU 0"}));
}

TEST(StatSystemTest, FirstRunGivesSharesSinceBoot)
{
    Stat& stat = Stat::GetInstance();
    EXPECT_EQ(stat.cpuNum, sysconf(_SC_NPROCESSORS_CONF));
    // With no earlier Run the shares are of the ticks since boot, and since the tick types split
    // the total between them they sum to 100.
    stat.Run();
    float sum = 0;
    for (int t = 0; t < Stat::TYPE_NUM; ++t) {
        sum += stat.GetAllCpuUtilRate(static_cast<Stat::Type>(t));
    }
    EXPECT_NEAR(sum, 100, 0.01);
    EXPECT_GT(100 - stat.GetCpuUtilRate(0, Stat::STAT_IDLE), 0);
}
