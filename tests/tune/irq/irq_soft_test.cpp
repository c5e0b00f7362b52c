// Receive packet steering: the mask text, the node choice and the CPU count as tables; the counting of
// netif_rx records over described topologies; and the tune period and exit on the loopback queue's mask file,
// which the simulated machine makes a scratch copy of (cases that write it need the machine).
#include "src/tune/irq/irq_soft.h"
#include "tests/sim/machine_current.h"
#include "tests/tune/irq/irq_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace irqtest;

PmuData Record(int cpu, uint64_t count)
{
    PmuData data{};
    data.cpu = cpu;
    data.count = count;
    return data;
}

TEST(RpsMaskText, OneHexadecimalWordPer32CpusHighestFirst)
{
    struct Case {
        int cpuNum;
        std::vector<int> cpus;
        std::string text;
    };
    const Case cases[] = {
        {8, {}, "0"},
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, "ff"},
        {1, {0}, "1"},
        {32, {31}, "80000000"},
        {32, {10, 11, 12, 13, 14, 15}, "fc00"},
        {33, {32}, "1,0"},
        {33, {0}, "0,1"},
        {64, {0, 1, 33}, "2,3"},
        {65, {64, 0}, "1,0,1"},
        {128, {}, "0,0,0,0"},
        {40, {4, 4, 36}, "10,10"},
        // Ids outside the machine are left out.
        {8, {-1, 8, 1000, 3}, "8"},
        {0, {0}, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RpsMaskText(c.cpus, c.cpuNum), c.text) << c.cpuNum << " CPUs";
    }
}

TEST(PreferredNode, TheFirstStrictlyGreatestCountFromOneHundredHitsOn)
{
    struct Case {
        std::vector<uint64_t> counts;
        int node;
    };
    const Case cases[] = {
        {{}, -1},
        {{0, 0}, -1},
        {{99, 50}, -1},
        {{100}, 0},
        {{100, 100}, 0},
        {{50, 200, 200}, 1},
        {{0, 99, 100}, 2},
        // Beyond 32 bits: the low words alone (5 and 1000) would pick node 1.
        {{(uint64_t{1} << 32) + 5, 1000}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PreferredNode(c.counts), c.node) << ::testing::PrintToString(c.counts);
    }
}

TEST(SteeringCpuCount, OneCpuPerNinetyPercentOfSoftInterruptsRoundedUp)
{
    struct Case {
        int cpuNum;
        float rate;
        size_t count;
    };
    const Case cases[] = {
        {128, 2.0F, 3},
        {8, 0.0F, 0},
        {8, 0.5F, 1},
        {8, 90.0F, 8},
        {8, 100.0F, 9},
        {8, -5.0F, 0},
        {0, 50.0F, 0},
        {8, std::numeric_limits<float>::quiet_NaN(), 0},
        {8, std::numeric_limits<float>::infinity(), 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SteeringCpuCount(c.cpuNum, c.rate), c.count) << c.cpuNum << " CPUs at " << c.rate << " %";
    }
}

class IrqSoftTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseTopology(Topology(2, 4));
        soft.log = &sink.log;
    }

    void Count(const std::vector<PmuData>& records)
    {
        soft.UpdatePmu(static_cast<int>(records.size()), records.data());
    }

    IrqSoft soft;
    LogLines sink;
};

TEST_F(IrqSoftTest, CountsPerNodeAndSkipsCpusOutsideTheTopology)
{
    // CPU 4 of 5 has no node; -1 and 99 are no CPUs of the machine.
    NumaFacts facts = Topology(2, 2, 5);
    UseTopology(facts);
    soft.nodeCounts.assign(2, 0);
    Count({Record(0, 10), Record(3, 20), Record(1, 5), Record(4, 1000), Record(-1, 1000), Record(99, 1000)});
    EXPECT_EQ(soft.nodeCounts, (std::vector<uint64_t>{15, 20}));
    soft.UpdatePmu(0, nullptr);
    soft.UpdatePmu(-3, nullptr);
    EXPECT_EQ(soft.nodeCounts, (std::vector<uint64_t>{15, 20}));
}

TEST_F(IrqSoftTest, SumsAreSixtyFourBitSoABusyNodeIsNotLostToAWrap)
{
    soft.nodeCounts.assign(2, 0);
    Count({Record(0, 0xffffffffULL), Record(1, 0x100), Record(4, 5000), Record(2, uint64_t{1} << 40)});
    EXPECT_EQ(soft.nodeCounts, (std::vector<uint64_t>{0xffffffffULL + 0x100 + (uint64_t{1} << 40), 5000}));
    EXPECT_EQ(soft.GetPreferredNode(), 0);
    // A sum that would pass 64 bits stays at the greatest value.
    Count({Record(0, std::numeric_limits<uint64_t>::max())});
    EXPECT_EQ(soft.nodeCounts[0], std::numeric_limits<uint64_t>::max());
}

TEST_F(IrqSoftTest, CpusOfANodeLeastBusyFirstAndNoneOfAnUnknownNode)
{
    UseUtilisation({0, 0, 0, 0, 50, 10, 30, 20}, 0);
    EXPECT_EQ(soft.SortNodeCpuByRatio(1), (std::vector<int>{5, 7, 6, 4}));
    EXPECT_TRUE(soft.SortNodeCpuByRatio(2).empty());
    EXPECT_TRUE(soft.SortNodeCpuByRatio(-1).empty());
}

TEST_F(IrqSoftTest, CpusFrom1024OnNeverEnterTheMask)
{
    const int cpus = 1100;
    UseTopology(Topology(1, cpus));
    UseUtilisation(std::vector<int>(cpus, 10), 90);
    std::vector<int> sorted = soft.SortNodeCpuByRatio(0);
    ASSERT_EQ(sorted.size(), 1024u);
    EXPECT_EQ(sorted.back(), 1023);
    soft.SetMask(sorted);
    std::string expected = "0,0,0";
    for (int word = 0; word < 32; ++word) {
        expected += ",ffffffff";
    }
    EXPECT_EQ(soft.mask, expected);
}

TEST_F(IrqSoftTest, AMaskFileThatCannotBeOpenedIsLoggedAndTheOriginalStaysZero)
{
    soft.rpsPath = "/nonexistent/rps_cpus";
    soft.Init();
    EXPECT_EQ(soft.oriRps, "0");
    soft.nodeCounts = {0, 500};
    UseUtilisation(std::vector<int>(8, 0), 20);
    soft.Tune();
    soft.Exit();
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{
                                             "[ERROR] Failed to open file: /nonexistent/rps_cpus",
                                             "[ERROR] Failed to open file for writing: /nonexistent/rps_cpus",
                                         }));
}

// While it lives, this process writes no file past its first byte: a write of more fails as a value the kernel
// refuses does.
class OneByteFiles
{
public:
    OneByteFiles()
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // The signal the limit raises would end the process.
        savedAction = signal(SIGXFSZ, SIG_IGN);
        rlimit one = saved;
        one.rlim_cur = 1;
        setrlimit(RLIMIT_FSIZE, &one);
    }
    ~OneByteFiles()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedAction);
    }
    OneByteFiles(const OneByteFiles&) = delete;
    OneByteFiles& operator=(const OneByteFiles&) = delete;

private:
    rlimit saved{};
    sighandler_t savedAction = SIG_DFL;
};

TEST_F(IrqSoftTest, AValueTheKernelRefusesIsLoggedAndNotTakenAsWritten)
{
    char dir[] = "/tmp/irq_soft_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    soft.rpsPath = std::string(dir) + "/rps_cpus";
    WriteText(soft.rpsPath, "");
    soft.mask = "a0";
    soft.oriRps = "00";
    {
        OneByteFiles limit;
        EXPECT_FALSE(soft.MigrateIrq());
        EXPECT_FALSE(soft.RestoreOriRps());
    }
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{
                                             "[ERROR] Failed to write a0 to " + soft.rpsPath + ": File too large",
                                             "[ERROR] Failed to write 00 to " + soft.rpsPath + ": File too large",
                                         }));
    unlink(soft.rpsPath.c_str());
    rmdir(dir);
}

// A period's failure that lasts is said once; again when its cause changes, and after a period whose mask went
// in. The exit's write back is always said.
TEST_F(IrqSoftTest, AFailureThatLastsIsSaidOnce)
{
    char dir[] = "/tmp/irq_soft_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    soft.rpsPath = std::string(dir) + "/rps_cpus";
    WriteText(soft.rpsPath, "");
    soft.oriRps = "00";
    const auto period = [this](const std::string& mask) {
        soft.mask = mask;
        return soft.MigrateIrq();
    };
    const std::string refused = "[ERROR] Failed to write a0 to " + soft.rpsPath + ": File too large";
    {
        OneByteFiles limit;
        for (int i = 0; i < 5; ++i) {
            EXPECT_FALSE(period("a0"));
        }
    }
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{refused}));
    EXPECT_TRUE(period("c0"));
    {
        OneByteFiles limit;
        EXPECT_FALSE(period("a0"));
        EXPECT_FALSE(period("a0"));
    }
    unlink(soft.rpsPath.c_str());
    EXPECT_FALSE(period("a0"));
    EXPECT_FALSE(period("a0"));
    EXPECT_FALSE(soft.RestoreOriRps());
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{
                                             refused,
                                             refused,
                                             "[ERROR] Failed to open file: " + soft.rpsPath,
                                             "[ERROR] Failed to open file for writing: " + soft.rpsPath,
                                         }));
    rmdir(dir);
}

// On the simulated machine's scratch copy of the loopback queue's mask.
class IrqSoftMaskFileTest : public IrqSoftTest
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        IrqSoftTest::SetUp();
        WriteText(RPS_PATH, ORIGINAL);
        ASSERT_TRUE(soft.Init());
        ASSERT_EQ(soft.oriRps, ORIGINAL);
    }

    static constexpr const char* ORIGINAL = "00000000,0000ffff";
};

TEST_F(IrqSoftMaskFileTest, ATunePeriodSteersToTheLeastBusyCpusOfTheBusiestNode)
{
    // ceil(8 x 20 / 90) = 2 CPUs of node 1: CPU 5 (10 % busy) and 7 (20 %).
    UseUtilisation({0, 0, 0, 0, 50, 10, 30, 20}, 20);
    Count({Record(0, 100), Record(5, 300), Record(6, 200)});
    soft.Tune();
    EXPECT_EQ(ReadText(RPS_PATH), "a0");
    EXPECT_EQ(soft.nodeCounts, (std::vector<uint64_t>{0, 0}));
    EXPECT_TRUE(soft.mask.empty());
    EXPECT_TRUE(sink.From(LOG_LEVEL_WARN).empty());

    // Each period is judged on its own hits: node 0 now.
    Count({Record(1, 150)});
    soft.Tune();
    EXPECT_EQ(ReadText(RPS_PATH), "3");
}

TEST_F(IrqSoftMaskFileTest, MaskEdgesOfTheSoftInterruptLoad)
{
    struct Case {
        int softirq;
        std::string mask;
    };
    // No load switches steering off; more CPUs than the node has sets all of its CPUs.
    const Case cases[] = {{0, "0"}, {100, "f0"}, {1, "20"}};
    for (const auto& c : cases) {
        UseUtilisation({0, 0, 0, 0, 50, 10, 30, 20}, c.softirq);
        Count({Record(4, 1000)});
        soft.Tune();
        EXPECT_EQ(ReadText(RPS_PATH), c.mask) << c.softirq << " %";
    }
}

TEST_F(IrqSoftMaskFileTest, TooLittleTrafficLeavesTheFileAndStartsTheNextPeriodFromZero)
{
    UseUtilisation(std::vector<int>(8, 0), 20);
    Count({Record(0, 99), Record(5, 98)});
    soft.Tune();
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
    EXPECT_EQ(soft.nodeCounts, (std::vector<uint64_t>{0, 0}));
    Count({Record(5, 1)});
    soft.Tune();
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
}

TEST_F(IrqSoftMaskFileTest, ExitWritesBackExactlyTheMaskFoundAtStart)
{
    UseUtilisation(std::vector<int>(8, 0), 50);
    Count({Record(2, 1000)});
    soft.Tune();
    ASSERT_NE(ReadText(RPS_PATH), ORIGINAL);
    soft.Exit();
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
    EXPECT_TRUE(sink.From(LOG_LEVEL_WARN).empty());
}

} // namespace
