// The IRQ policy as the daemon's driver calls it: which halves its configuration starts, what it asks the
// driver to read, how a loop's records reach the halves, and the tune period and exit on the simulated
// machine's scratch copy of the loopback queue's mask.
#include "irq_test_support.h"
#include "irq_tune.h"
#include "machine_current.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace irqtest;

Conf IrqConf(IrqAlg irq)
{
    Conf conf;
    conf.irq = irq;
    return conf;
}

class IrqTuneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        UseTopology(Topology(2, 4));
        std::ofstream(RPS_PATH, std::ios::trunc) << ORIGINAL;
        policy.log = &sink.log;
        policy.soft.log = &sink.log;
    }

    // One loop's hand-over of the netif_rx counts, as the driver makes it.
    void Loop(std::vector<PmuData> records, std::set<QxPmuEvent> events = {PMU_EVT_NETIF_RX})
    {
        std::map<QxPmuEvent, PmuData*> data{{PMU_EVT_NETIF_RX, records.data()}};
        std::map<QxPmuEvent, int> intervals{{PMU_EVT_NETIF_RX, 100}};
        std::map<QxPmuEvent, int> counts{{PMU_EVT_NETIF_RX, static_cast<int>(records.size())}};
        policy.UpdatePmuData(events, data, intervals, counts);
    }

    static PmuData Hits(int cpu, uint64_t count)
    {
        PmuData data{};
        data.cpu = cpu;
        data.count = count;
        return data;
    }

    static constexpr const char* ORIGINAL = "00";
    IrqTune policy;
    LogLines sink;
};

TEST_F(IrqTuneTest, SoftSteeringAsksForTheNetifRxEventAndNeverFailsTheStart)
{
    EXPECT_TRUE(policy.Init(IrqConf(IRQ_ALG_SOFT)));
    EXPECT_TRUE(policy.softEnabled);
    EXPECT_EQ(policy.allPmuEvents, std::set<QxPmuEvent>{PMU_EVT_NETIF_RX});
    EXPECT_EQ(policy.curPmuEvents, std::set<QxPmuEvent>{PMU_EVT_NETIF_RX});
    EXPECT_EQ(policy.soft.oriRps, ORIGINAL);
    EXPECT_TRUE(sink.From(LOG_LEVEL_INFO).empty());
}

TEST_F(IrqTuneTest, OnlyTheNetifRxRecordsOfTheLoopReachTheSoftHalf)
{
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_SOFT)));
    Loop({Hits(4, 70), Hits(5, 40)});
    EXPECT_EQ(policy.soft.nodeCounts, (std::vector<uint64_t>{0, 110}));
    // The records of a kind this loop did not read are stale.
    Loop({Hits(0, 500)}, {PMU_EVT_UNCORE});
    EXPECT_EQ(policy.soft.nodeCounts, (std::vector<uint64_t>{0, 110}));
    EXPECT_EQ(sink.From(LOG_LEVEL_TRACE), (std::vector<std::string>{
                                              "[TRACE] UpdatePmu: eventName pmu_netif_rx_counting, eventLen 2",
                                              "[TRACE] UpdatePmu: eventName pmu_uncore_collector::uncore::, eventLen 0",
                                          }));
    // An empty loop and a loop with no array add nothing.
    Loop({});
    std::map<QxPmuEvent, PmuData*> noData;
    std::map<QxPmuEvent, int> noIntervals;
    std::map<QxPmuEvent, int> noCounts;
    policy.UpdatePmuData({PMU_EVT_NETIF_RX}, noData, noIntervals, noCounts);
    EXPECT_EQ(policy.soft.nodeCounts, (std::vector<uint64_t>{0, 110}));
}

TEST_F(IrqTuneTest, ATunePeriodSamplesTheUtilisationAndSteersAndExitRestores)
{
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_SOFT)));
    Loop({Hits(6, 300)});
    UseUtilisation(std::vector<int>(8, 0), 30);
    policy.Tune();
    // Tune took a new sample of the real /proc/stat, whose soft-interrupt share since the one made above is
    // small but not 0: CPUs of node 1 (4 to 7) only.
    const unsigned long cpus = std::stoul(ReadText(RPS_PATH), nullptr, 16);
    EXPECT_NE(cpus, 0u);
    EXPECT_EQ(cpus & ~0xf0UL, 0u) << ReadText(RPS_PATH);
    policy.Exit();
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
}

TEST_F(IrqTuneTest, WithNeitherHalfStartedTuneAndExitLeaveTheMask)
{
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_OFF)));
    EXPECT_FALSE(policy.softEnabled);
    EXPECT_EQ(policy.allPmuEvents, std::set<QxPmuEvent>{PMU_EVT_NETIF_RX});
    Loop({Hits(6, 3000)});
    policy.Tune();
    policy.Exit();
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
}

} // namespace
