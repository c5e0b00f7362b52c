// The IRQ policy as the daemon's driver calls it: which halves its configuration starts, what it asks the
// driver to read, how a loop's records reach the halves, and the tune period and exit, in a simulated machine
// with a scratch copy of the loopback queue's mask, queue interrupts, the tracing file system under
// /sys/kernel/debug and a stand-in service command. The hard half starts only where the running kernel's
// perf events can be opened.
#include "tests/tune/irq/irq_test_support.h"
#include "src/tune/irq/irq_tune.h"
#include "tests/sim/kernel_perf_events.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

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
        policy.hard.log = &sink.log;
        // A collector of its own with small rings.
        collector.capacity = 16384;
        policy.collectorNet = &collector;
        const char* services = std::getenv(qx::sim::SERVICE_DIR_ENV);
        serviceDir = services != nullptr ? services : "";
        unlink((serviceDir + "/calls").c_str());
        unlink((serviceDir + "/descriptors").c_str());
        unlink((serviceDir + "/fail-stop").c_str());
        WriteText(serviceDir + "/irqbalance.state", "running\n");
    }

    void TearDown() override { collector.Exit(); }

    bool CollectorOpen() const
    {
        for (const auto& entry : collector.ctx) {
            if (entry.second.evlist != nullptr || entry.second.cpus != nullptr) {
                return true;
            }
        }
        return false;
    }

    std::string Calls() const { return ReadText(serviceDir + "/calls"); }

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
    CollectorNet collector;
    LogLines sink;
    std::string serviceDir;
};

TEST_F(IrqTuneTest, SoftSteeringAsksForTheNetifRxEventAndNeverFailsTheStart)
{
    EXPECT_TRUE(policy.Init(IrqConf(IRQ_ALG_SOFT)));
    EXPECT_TRUE(policy.softEnabled);
    EXPECT_EQ(policy.allPmuEvents, std::set<QxPmuEvent>{PMU_EVT_NETIF_RX});
    EXPECT_EQ(policy.curPmuEvents, std::set<QxPmuEvent>{PMU_EVT_NETIF_RX});
    EXPECT_EQ(policy.soft.oriRps, ORIGINAL);
    EXPECT_TRUE(sink.From(LOG_LEVEL_INFO).empty());
    // irqbalance is never asked about and the tracepoints never opened.
    EXPECT_FALSE(policy.hardEnabled);
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(CollectorOpen());
}

TEST_F(IrqTuneTest, BothHalvesStartWhereTheTracepointsOpenAndExitUndoesBoth)
{
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_SOFT_HARD)));
    EXPECT_TRUE(policy.softEnabled);
    if (!qx::sim::KernelPerfEvents()) {
        // The collector cannot start: irqbalance is left alone and nothing stays open.
        EXPECT_FALSE(policy.hardEnabled);
        EXPECT_EQ(sink.From(LOG_LEVEL_INFO), std::vector<std::string>{"[WARN] hard irq init failed, skip"});
        EXPECT_EQ(Calls(), "");
        EXPECT_FALSE(CollectorOpen());
        return;
    }
    ASSERT_TRUE(policy.hardEnabled) << ::testing::PrintToString(sink.From(LOG_LEVEL_DEBUG));
    EXPECT_EQ(sink.From(LOG_LEVEL_INFO),
              (std::vector<std::string>{"[INFO] irqbalance stopped while the IRQ policy runs",
                                        "[INFO] hard irq init success"}));
    EXPECT_EQ(policy.hard.queueMap.size(), 2u);
    Loop({Hits(1, 10)});
    EXPECT_TRUE(policy.queueRecords.empty());
    EXPECT_TRUE(policy.nirqRecords.empty());
    policy.Tune();
    policy.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\nirqbalance start\n");
    EXPECT_FALSE(CollectorOpen());
    EXPECT_EQ(ReadText(RPS_PATH), ORIGINAL);
}

// irqbalance is stopped after the tracepoint events opened and started again before they close. The commands hold
// none of them, nor any other descriptor of the process: a service started from the caller's process, as some
// inits start it, would keep them for its whole life.
TEST_F(IrqTuneTest, IrqbalanceCommandsInheritTheStandardStreamsOnly)
{
    if (!qx::sim::KernelPerfEvents()) {
        GTEST_SKIP() << "needs the running kernel's perf events";
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ASSERT_GE(fcntl(fd, F_GETFD), 0) << "standard stream " << fd;
    }
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_HARD)));
    ASSERT_TRUE(policy.hardEnabled) << ::testing::PrintToString(sink.From(LOG_LEVEL_DEBUG));
    ASSERT_TRUE(CollectorOpen());
    policy.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\nirqbalance start\n");
    EXPECT_EQ(ReadText(serviceDir + "/descriptors"),
              "irqbalance status: 0 1 2\nirqbalance stop: 0 1 2\nirqbalance start: 0 1 2\n");
}

TEST_F(IrqTuneTest, AHardHalfThatFailsToStartLeavesNothingOpen)
{
    if (!qx::sim::KernelPerfEvents()) {
        GTEST_SKIP() << "needs the running kernel's perf events";
    }
    WriteText(serviceDir + "/fail-stop", "");
    ASSERT_TRUE(policy.Init(IrqConf(IRQ_ALG_HARD)));
    EXPECT_FALSE(policy.hardEnabled);
    EXPECT_FALSE(CollectorOpen());
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{
                                             "[ERROR] Failed to stop irqbalance: \"service irqbalance stop\" exited "
                                             "with status 1",
                                             "[WARN] hard irq init failed, skip",
                                         }));
    policy.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\n");
}

TEST_F(IrqTuneTest, OnAKernel66BothHalvesAskedForRunOnlyTheSoftOne)
{
    const std::string version = "/tmp/qx-version-" + std::to_string(getpid());
    WriteText(version, "Linux version 6.6.12-generic (builder@host) (gcc 13) #1 SMP\n");
    ASSERT_EQ(mount(version.c_str(), "/proc/version", nullptr, MS_BIND, nullptr), 0);
    const bool started = policy.Init(IrqConf(IRQ_ALG_SOFT_HARD));
    umount2("/proc/version", MNT_DETACH);
    unlink(version.c_str());
    EXPECT_TRUE(started);
    EXPECT_TRUE(policy.softEnabled);
    EXPECT_FALSE(policy.hardEnabled);
    EXPECT_TRUE(sink.From(LOG_LEVEL_INFO).empty());
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(CollectorOpen());
}

TEST_F(IrqTuneTest, NodeCpuListsKeepTheNodeOrderWithEmptyListsForNodesWithoutCpus)
{
    NumaFacts facts = Topology(3, 2);
    facts.cpuNum = 4;
    facts.cpusOfNode = {{0, 1}, {}, {2, 3}};
    UseTopology(facts);
    UseUtilisation({40, 10, 5, 60}, 0);
    const auto lists = policy.SortNodeCpu();
    ASSERT_EQ(lists.size(), 3u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].cpu, 1);
    EXPECT_FLOAT_EQ(lists[0][0].value, 10);
    EXPECT_EQ(lists[0][1].cpu, 0);
    EXPECT_TRUE(lists[1].empty());
    ASSERT_EQ(lists[2].size(), 2u);
    EXPECT_EQ(lists[2][0].cpu, 2);
    EXPECT_EQ(lists[2][1].cpu, 3);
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
