// Hard IRQ affinity: the /proc/interrupts fields and the busiest node as tables; the pairing of queue and
// consumer samples and the choice of queues to move as tables of samples; and, in a simulated machine with
// a scratch /proc/interrupts and /proc/irq tree (queue_interrupts.txt), two of the known interfaces and a
// stand-in service command, the start, the affinity writes and irqbalance.
#include "src/tune/change_record.h"
#include "src/tune/irq/irq_hard.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/tune/irq/irq_test_support.h"
#include "tests/tune/scratch_record.h"
#include "tests/tune/small_disk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

namespace
{

using namespace irqtest;

// The interface most cases use. The machine cases skip unless it exists under /sys/class/net, and
// the scratch /proc/interrupts gives its queues 0 and 1 interrupts 137 and 138.
const std::string DEV = "enp125s0f0";

// Builds a queue sample. Samples pair with consumer samples only through the socket buffer address
// `skb`, never through the queue or device.
netrx_queue_record Queue(uint64_t time, uint16_t queue, uint64_t skb, const std::string& dev = DEV)
{
    return {time, queue, skb, dev};
}

// Builds a consumer sample. The CPU is turned into a node through `cpuToNode`, so an id outside
// that table counts nowhere.
netrx_nirq_record Consumer(uint64_t time, int cpu, uint64_t skb)
{
    return {time, cpu, skb};
}

// A number is read only when optional spaces or tabs, then digits, are followed by a colon. Zero,
// negatives, letters inside the digits and anything past INT_MAX all fail.
TEST(IrqHardParse, InterruptNumbersAtTheStartOfALine)
{
    struct Case {
        std::string line;
        int irq;
    };
    // INT_MAX is accepted and INT_MAX + 1 is refused, so overflow is caught rather than wrapped
    // into a small interrupt number.
    const Case cases[] = {
        {" 137:       1200          0  ITS-MSI 524288 Edge      rvq3-0000:7d:00.0-TxRx-0", 137},
        {"137:", 137},
        {"\t 9: x", 9},
        {"2147483647:", INT_MAX},
        // Not an interrupt of a queue, or no number.
        {"  0: 1 timer", -1},
        {"2147483648:", -1},
        {"99999999999999999999999:", -1},
        {" IPI0: 9000 Rescheduling interrupts", -1},
        {"137 foo", -1},
        {"-5:", -1},
        {"13a7:", -1},
        {"", -1},
        {"   ", -1},
    };
    for (const auto& c : cases) {
        int irq = -1;
        // -1 in the table marks an expected failure. The parsed value is checked only on success,
        // so what a failed parse leaves in `irq` is not pinned down.
        EXPECT_EQ(ParseInterruptNumber(c.line, irq), c.irq != -1) << "\"" << c.line << "\"";
        if (c.irq != -1) {
            EXPECT_EQ(irq, c.irq) << c.line;
        }
    }
}

// Queue numbers must start with a digit and fit in 0..65535. Text after the number ("12 extra") is
// allowed, but a leading space, a sign or a prefix is not.
TEST(IrqHardParse, QueueNumbersAfterThePrefix)
{
    struct Case {
        std::string text;
        int queue;
    };
    const Case cases[] = {
        {"5", 5}, {"12 extra", 12}, {"65535", 65535}, {"0", 0},   {"65536", -1},
        {"", -1}, {"TxRx-1", -1},   {"-1", -1},       {" 3", -1}, {"99999999999999999999999", -1},
    };
    for (const auto& c : cases) {
        int queue = -1;
        EXPECT_EQ(ParseQueueNumber(c.text, queue), c.queue != -1) << "\"" << c.text << "\"";
        if (c.queue != -1) {
            EXPECT_EQ(queue, c.queue) << c.text;
        }
    }
}

// Ties go to the higher index, so an all-zero vector still names its last node. Only an empty
// vector gives -1.
TEST(IrqHardParse, TheBusiestNodeTakesTiesToTheHigherIndex)
{
    struct Case {
        std::vector<int> counts;
        int node;
    };
    // {3, 5, 5} gives 2, not 1, and {0, 0, 0} gives 2, because an equal count replaces the earlier
    // pick.
    const Case cases[] = {{{}, -1}, {{0, 0, 0}, 2}, {{5, 3}, 0}, {{3, 5, 5}, 2}, {{1}, 0}, {{0, 7, 0}, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(BusiestNode(c.counts), c.node) << ::testing::PrintToString(c.counts);
    }
}

// Two nodes of four CPUs; CPU 8 has no node.
class IrqHardSamples : public ::testing::Test
{
protected:
    // CPUs 0-3 map to node 0 and 4-7 to node 1. Entry 8 is -1, so CPU 8 exists but belongs to no
    // node. `numaNum` of 2 is the length each counts vector takes.
    void SetUp() override
    {
        hard.log = &sink.log;
        hard.cpuToNode = {0, 0, 0, 0, 1, 1, 1, 1, -1};
        hard.numaNum = 2;
    }

    // Reads through `operator[]`. The pairing case checks with `count` first, so that an absent
    // queue compares as an empty vector.
    std::vector<int> Counts(uint16_t queue, const std::string& dev = DEV) { return hard.queueMap[dev][queue].counts; }

    IrqHard hard;
    LogLines sink;
};

// CPU 5 is on node 1, so one pair gives {0, 1}. A consumer at time 5 is older than the queue
// sample at 10 and is passed over, so CPU 1 at time 30 counts for node 0 instead. When every
// consumer is older, the search starts at the first one anyway. CPUs 8, -1 and 100 have no node
// and leave no entry at all.
TEST_F(IrqHardSamples, QueueSamplesPairWithTheConsumerOfTheSameSocketBuffer)
{
    struct Case {
        const char* what;
        std::vector<netrx_queue_record> queues;
        std::vector<netrx_nirq_record> consumers;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"one pair", {Queue(10, 3, 0xa)}, {Consumer(20, 5, 0xa)}, {0, 1}},
        {"other addresses do not pair", {Queue(10, 3, 0xa)}, {Consumer(20, 5, 0xb)}, {}},
        {"no consumer samples", {Queue(10, 3, 0xa)}, {}, {}},
        {"consumers older than the queue sample are passed",
         {Queue(10, 3, 0xa)},
         {Consumer(5, 5, 0xa), Consumer(30, 1, 0xa)},
         {1, 0}},
        {"all consumers older: the window stays at the start",
         {Queue(10, 3, 0xa)},
         {Consumer(5, 5, 0xa), Consumer(6, 1, 0xb)},
         {0, 1}},
        {"a match does not move the window",
         {Queue(10, 3, 0xa), Queue(10, 3, 0xb)},
         {Consumer(11, 6, 0xb), Consumer(12, 2, 0xa)},
         {1, 1}},
        {"consumers outside the topology are skipped",
         {Queue(10, 3, 0xa), Queue(11, 3, 0xb), Queue(12, 3, 0xc)},
         {Consumer(20, 8, 0xa), Consumer(21, -1, 0xb), Consumer(22, 100, 0xc)},
         {}},
    };
    for (const auto& c : cases) {
        // Cleared per case so one case's counts do not add to the next.
        hard.queueMap.clear();
        hard.UpdatePmu(c.queues, c.consumers);
        // Checks both levels with `count` so a case expecting nothing does not create the entry it
        // asserts is absent.
        const bool counted = hard.queueMap.count(DEV) != 0 && hard.queueMap[DEV].count(3) != 0;
        EXPECT_EQ(counted ? Counts(3) : std::vector<int>{}, c.counts) << c.what;
    }
}

TEST_F(IrqHardSamples, AConsumerIsLookedForInTheNext200SamplesOnly)
{
    // 199 is the last index inside the window and 200 the first outside. The other 249 consumers
    // all carry address 0xf, so only the planted one can pair.
    for (size_t at : {size_t{199}, size_t{200}}) {
        hard.queueMap.clear();
        std::vector<netrx_nirq_record> consumers(250, Consumer(20, 1, 0xf));
        consumers[at] = Consumer(20, 5, 0xa);
        hard.UpdatePmu({Queue(10, 0, 0xa)}, consumers);
        // An unpaired queue sample creates no device entry, so a miss shows as a count of 0.
        EXPECT_EQ(hard.queueMap.count(DEV), at < PAIR_WINDOW ? 1u : 0u) << "consumer at " << at;
    }
}

// Queue 0 already has interrupt 137, as the start would give it. Queue 4 and the veth0 queue
// appear only through samples.
TEST_F(IrqHardSamples, QueuesKnownOnlyFromSamplesAreDroppedAtTheNextPeriod)
{
    hard.queueMap[DEV][0].irq = 137;
    hard.queueMap[DEV][0].counts = {0, 0};
    // Each queue sample pairs with the consumer of the same address: 0xa and 0xb with CPU 5 (node
    // 1), and 0xc with CPU 0.
    hard.UpdatePmu({Queue(10, 0, 0xa), Queue(10, 4, 0xb), Queue(10, 1, 0xc, "veth0")},
                   {Consumer(20, 5, 0xa), Consumer(21, 5, 0xb), Consumer(22, 0, 0xc)});
    EXPECT_EQ(Counts(4), (std::vector<int>{0, 1}));
    // Interrupt 0 is how an entry created from samples alone shows that no interrupt was found for
    // it.
    EXPECT_EQ(hard.queueMap[DEV][4].irq, 0);
    // Drops every entry whose interrupt is 0, here queue 4 and the whole veth0 device, and keeps
    // the counts of queues with a real interrupt.
    hard.NetQueueInvalidClear();
    EXPECT_EQ(hard.queueMap.size(), 1u);
    ASSERT_EQ(hard.queueMap[DEV].size(), 1u);
    EXPECT_EQ(Counts(0), (std::vector<int>{0, 1}));
}

TEST_F(IrqHardSamples, PreProcessingSumsAndPicksTheBusiestNode)
{
    // Worked case: counts {3, 7} sum to 10, and 7 is greatest, at index 1. Queue 1's {4, 4} ties,
    // so it goes to the higher index, 1. Queue 2 has no counts, so its total is 0 and its node is
    // -1.
    hard.queueMap[DEV][0] = {0, 137, 0, -1, 0, {3, 7}};
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {4, 4}};
    hard.queueMap[DEV][2] = {2, 139, 0, -1, 0, {}};
    hard.PreProcessing();
    EXPECT_EQ(hard.queueMap[DEV][0].total, 10);
    EXPECT_EQ(hard.queueMap[DEV][0].node, 1);
    EXPECT_EQ(hard.queueMap[DEV][1].node, 1);
    EXPECT_EQ(hard.queueMap[DEV][2].total, 0);
    EXPECT_EQ(hard.queueMap[DEV][2].node, -1);
}

// In a simulated machine with the scratch interrupt files, interfaces and service command.
class IrqHardMachine : public IrqHardSamples
{
protected:
    // The skip check comes before the base SetUp. It needs the simulated machine, a service
    // directory, a writable affinity list for 137 and the interface. Each case then resets the
    // call log and the failure marks, marks irqbalance running, and restores the interrupt file
    // and the three affinity lists.
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        const char* services = std::getenv(qx::sim::SERVICE_DIR_ENV);
        if (services == nullptr || access("/proc/irq/137/smp_affinity_list", W_OK) != 0 ||
            access(("/sys/class/net/" + DEV).c_str(), F_OK) != 0) {
            GTEST_SKIP() << "needs --interrupts queue_interrupts.txt, --net-if and --irqbalance";
        }
        IrqHardSamples::SetUp();
        serviceDir = services;
        // A `fail-*` file left over from a failing case would make this case's service command
        // exit 1 as well.
        for (const char* name : {"calls", "fail-stop", "fail-start"}) {
            unlink((serviceDir + "/" + name).c_str());
        }
        WriteText(serviceDir + "/irqbalance.state", "running\n");
        WriteText("/proc/interrupts", INTERRUPTS);
        for (int irq : {137, 138, 150}) {
            // "0-7" is every CPU of both nodes. It is the list the tune cases expect to find and
            // later see left or put back.
            WriteText(Affinity(irq), "0-7\n");
        }
    }

    static std::string Affinity(int irq) { return "/proc/irq/" + std::to_string(irq) + "/smp_affinity_list"; }
    // Puts `text` in the list past the simulated kernel: what another kernel's file, or one planted in its place,
    // could hold, and this one never shows.
    static void PlantAffinity(int irq, const std::string& text)
    {
        // Writes into the tree behind the simulated /proc/irq, so the planted text is what the
        // next read of the list returns.
        const char* dir = std::getenv(qx::sim::IRQ_DIR_ENV);
        ASSERT_NE(dir, nullptr);
        ASSERT_TRUE(
            qx::sim::ReplaceFileText(std::string(dir) + "/" + std::to_string(irq) + "/smp_affinity_list", text));
    }
    // The service command appends one "irqbalance <action>" line per call, so the order of status,
    // stop and start can be compared as text.
    std::string Calls() const { return ReadText(serviceDir + "/calls"); }

    // Node 0's CPUs and node 1's, least busy first.
    const std::vector<std::vector<CpuSort>> lists = {{{1, 5}, {0, 10}, {2, 20}, {3, 30}},
                                                     {{6, 5}, {5, 10}, {4, 20}, {7, 30}}};
    // The service directory named by the environment, where the call log, the state file and the
    // failure marks live.
    std::string serviceDir;
    // A member initialiser, so the file is read when the fixture is built, before SetUp can skip.
    const std::string INTERRUPTS = ReadText(QUEUE_INTERRUPTS);
};

// Only queues whose line parses get entries. Each starts with `numaNum` zero counts.
TEST_F(IrqHardMachine, TheStartFindsTheQueuesOfTheInterfacesPresentAndStopsIrqbalance)
{
    ASSERT_TRUE(hard.Init());
    std::map<std::string, std::map<int, int>> found;
    for (const auto& [dev, queues] : hard.queueMap) {
        for (const auto& [index, info] : queues) {
            found[dev][index] = info.irq;
            EXPECT_EQ(info.queue, index);
            EXPECT_EQ(info.counts, std::vector<int>(static_cast<size_t>(hard.numaNum), 0));
        }
    }
    EXPECT_EQ(found,
              (std::map<std::string, std::map<int, int>>{{DEV, {{0, 137}, {1, 138}}}, {"enp3s0f1", {{0, 150}}}}));
    // `From(level)` keeps that level and every more severe one, so the INFO line about irqbalance
    // is part of this list.
    std::vector<std::string> lines = sink.From(LOG_LEVEL_DEBUG);
    // Sorted because the order in which the malformed lines are reported is not asserted.
    std::sort(lines.begin(), lines.end());
    const std::string prefix = "rvq3-0000:7d:00.0-TxRx-";
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[DEBUG] Failed to read interrupt number by prefix " + prefix +
                      " from line:  99999999999:  0  0  0  0  0  0  0  0  ITS-MSI 1 Edge      " + prefix + "3",
                  "[DEBUG] Failed to read interrupt number by prefix " + prefix +
                      " from line:  IPI0:      9000       9000       9000       9000       9000       9000       "
                      "9000       9000  Rescheduling interrupts " +
                      prefix + "7",
                  "[DEBUG] Failed to read queue number by prefix enp3s0f1- from line: TxRx-1",
                  "[DEBUG] Failed to read queue number by prefix " + prefix + " from line: 99999",
                  "[DEBUG] dev:enp125s0f3 failed to get irq number by prefix rvq3-0000:7d:00.3-TxRx-",
                  "[INFO] irqbalance stopped while the IRQ policy runs",
              }));
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\n");
    // Called twice: irqbalance is started only once, so a second exit must not start it again.
    hard.Exit();
    hard.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\nirqbalance start\n");
    EXPECT_EQ(sink.From(LOG_LEVEL_INFO).back(), "[INFO] irqbalance started again");
}

// 2 << 20 is 2,097,152 zeros. The whole over-long line is dropped, and the reader still finds 138
// on the next line.
TEST_F(IrqHardMachine, AVeryLongLineIsSkipped)
{
    WriteText("/proc/interrupts", " 137: " + std::string(2 << 20, '0') + " rvq3-0000:7d:00.0-TxRx-0\n" +
                                      " 138: 0 rvq3-0000:7d:00.0-TxRx-1\n");
    std::vector<int> irqs;
    std::vector<int> queues;
    hard.GetIrqNum("rvq3-0000:7d:00.0-TxRx-", irqs, queues);
    EXPECT_EQ(irqs, std::vector<int>{138});
    EXPECT_EQ(queues, std::vector<int>{1});
}

// A service not running at start is left alone both ways, and only the status query is made.
TEST_F(IrqHardMachine, IrqbalanceNotRunningIsNeitherStoppedNorStarted)
{
    WriteText(serviceDir + "/irqbalance.state", "stopped\n");
    ASSERT_TRUE(hard.Init());
    EXPECT_FALSE(hard.irqbalanceActive);
    hard.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\n");
}

// `fail-stop` makes the stop exit with status 1. `irqbalanceActive` stays true, yet the exit
// starts nothing, since this run never stopped it. The ERROR line passes the WARN filter.
TEST_F(IrqHardMachine, AFailedStopFailsTheStartAndNothingIsStartedAtExit)
{
    WriteText(serviceDir + "/fail-stop", "");
    EXPECT_FALSE(hard.Init());
    EXPECT_TRUE(hard.irqbalanceActive);
    hard.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\n");
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{"[ERROR] Failed to stop irqbalance: \"service "
                                                                   "irqbalance stop\" exited with status 1"}));
}

// The restart is still attempted. Its failure is only logged, not retried.
TEST_F(IrqHardMachine, AFailedRestartIsLogged)
{
    ASSERT_TRUE(hard.Init());
    WriteText(serviceDir + "/fail-start", "");
    hard.Exit();
    EXPECT_EQ(Calls(), "irqbalance status\nirqbalance stop\nirqbalance start\n");
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{"[ERROR] Failed to start irqbalance: \"service "
                                                                   "irqbalance start\" exited with status 1"}));
}

// Both DEV queues count for node 1. The first takes CPU 6, the head of node 1's list, and the
// second takes the next, CPU 5. After the period the counts are zeroed, so each period is judged
// on its own samples.
TEST_F(IrqHardMachine, BusyQueuesMoveToTheirConsumersNodeInTurnLeastBusyCpuFirst)
{
    hard.queueMap[DEV][0] = {0, 137, 0, -1, 0, {0, 50}};
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {0, 20}};
    // Nine paired samples are too few.
    hard.queueMap["enp3s0f1"][0] = {0, 150, 0, -1, 0, {9, 0}};
    hard.Tune(lists);
    EXPECT_EQ(ReadText(Affinity(137)), "6\n");
    EXPECT_EQ(ReadText(Affinity(138)), "5\n");
    EXPECT_EQ(ReadText(Affinity(150)), "0-7\n");
    EXPECT_EQ(hard.queueMap[DEV][0].cpu, 6);
    EXPECT_EQ(hard.queueMap[DEV][1].cpu, 5);
    EXPECT_EQ(hard.queueMap[DEV][0].counts, (std::vector<int>{0, 0}));

    // Already on the consuming node: not written again. Ten samples are enough.
    WriteText(Affinity(137), "0-7\n");
    hard.queueMap[DEV][0].counts = {0, 50};
    hard.queueMap["enp3s0f1"][0].counts = {10, 0};
    // Queue 0 keeps CPU 6 on node 1, so the list reset to "0-7" is not rewritten. The enp3s0f1
    // queue now has ten samples for node 0 and takes CPU 1.
    hard.Tune(lists);
    EXPECT_EQ(ReadText(Affinity(137)), "0-7\n");
    EXPECT_EQ(ReadText(Affinity(150)), "1\n");

    // The consumers moved to node 0.
    hard.queueMap[DEV][0].counts = {40, 2};
    // 40 against 2 makes node 0 the busiest, so the queue moves to CPU 1, the head of node 0's
    // list.
    hard.Tune(lists);
    EXPECT_EQ(ReadText(Affinity(137)), "1\n");
    EXPECT_TRUE(sink.From(LOG_LEVEL_WARN).empty());
}

TEST_F(IrqHardMachine, QueuesBeyondANodesCpusShareThemAndAnUnwritableAffinityIsTriedAgain)
{
    hard.queueMap[DEV][0] = {0, 137, 0, -1, 0, {0, 30}};
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {0, 20}};
    hard.queueMap["enp3s0f1"][0] = {0, 150, 0, -1, 0, {0, 10}};
    hard.queueMap["enp3s0f1"][1] = {1, 999, 0, -1, 0, {40, 0}};
    // Node 1 has only CPUs 4 and 7. Three node-1 queues take 4, 7 and then 4 again, so assignment
    // wraps around the list.
    const std::vector<std::vector<CpuSort>> small = {{{2, 0}}, {{4, 0}, {7, 1}}};
    // Interrupt 999 has no directory, so its node-0 move fails to open and its `cpu` stays -1.
    hard.Tune(small);
    EXPECT_EQ(ReadText(Affinity(137)), "4\n");
    EXPECT_EQ(ReadText(Affinity(138)), "7\n");
    EXPECT_EQ(ReadText(Affinity(150)), "4\n");
    EXPECT_EQ(hard.queueMap["enp3s0f1"][1].cpu, -1);
    // Tune zeroed the counts, so they are set again to make the failed queue try once more.
    hard.queueMap["enp3s0f1"][1].counts = {40, 0};
    hard.Tune(small);
    // Said once: the list is missing every period.
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN),
              (std::vector<std::string>{"[ERROR] failed to open /proc/irq/999/smp_affinity_list"}));
    // With no node lists nothing moves.
    hard.queueMap[DEV][0].counts = {30, 0};
    WriteText(Affinity(137), "0-7\n");
    // With no lists, even a queue that now counts for node 0 is not written.
    hard.Tune({});
    EXPECT_EQ(ReadText(Affinity(137)), "0-7\n");
}

TEST_F(IrqHardMachine, AnAffinityTheKernelRefusesIsLoggedAndNotTakenAsSet)
{
    // An empty file on a full disk of its own fails a write as a refused value does.
    const SmallDisk disk("size=4k");
    ASSERT_TRUE(disk.mounted);
    const std::string full = disk.dir.path + "/affinity";
    WriteText(full, "");
    disk.Fill();
    // A bind mount of the full-disk file over the list makes writes fail with "No space left on
    // device" while reads still work.
    ASSERT_EQ(mount(full.c_str(), Affinity(138).c_str(), nullptr, MS_BIND, nullptr), 0);
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {0, 20}};
    hard.Tune(lists);
    // Detached right after the period, so later cases and the fixture's reset see the simulated
    // list again.
    umount2(Affinity(138).c_str(), MNT_DETACH);
    // A refused write leaves `cpu` at -1, so the next period tries again.
    EXPECT_EQ(hard.queueMap[DEV][1].cpu, -1);
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN),
              (std::vector<std::string>{
                  "[ERROR] failed to write 6 to /proc/irq/138/smp_affinity_list: No space left on device"}));
}

// A refusal that lasts is said once; it is said again when it changes, or after the interrupt took a CPU.
TEST_F(IrqHardMachine, ARefusalIsSaidOnceAndAgainAfterASuccess)
{
    const SmallDisk disk("size=4k");
    ASSERT_TRUE(disk.mounted);
    const std::string full = disk.dir.path + "/affinity";
    WriteText(full, "");
    disk.Fill();
    // Each call is one period: it sets queue 138's counts and tunes.
    const auto period = [this](std::vector<int> counts) {
        hard.queueMap[DEV][1].counts = std::move(counts);
        hard.Tune(lists);
    };
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {}};
    ASSERT_EQ(mount(full.c_str(), Affinity(138).c_str(), nullptr, MS_BIND, nullptr), 0);
    // Five refused periods with the same error and the same list found give one line.
    for (int i = 0; i < 5; ++i) {
        period({0, 20});
    }
    umount2(Affinity(138).c_str(), MNT_DETACH);
    const std::string refused = "[ERROR] failed to write 6 to /proc/irq/138/smp_affinity_list: No space left on device";
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{refused}));
    // Taken: the next refusal, of the same list found, is said again.
    period({0, 20});
    EXPECT_EQ(ReadText(Affinity(138)), "6\n");
    ASSERT_EQ(mount(full.c_str(), Affinity(138).c_str(), nullptr, MS_BIND, nullptr), 0);
    // Consumers on node 0 now, so the refused value is 1, the head of node 0's list.
    period({20, 0});
    period({20, 0});
    umount2(Affinity(138).c_str(), MNT_DETACH);
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN),
              (std::vector<std::string>{
                  refused, "[ERROR] failed to write 1 to /proc/irq/138/smp_affinity_list: No space left on device"}));
}

// Interrupt 138 of a machine where the kernel manages it (irq_hard_test_managed): every write to its list fails.
class IrqHardManaged : public IrqHardMachine
{
protected:
    void SetUp() override
    {
        // Skips unless the simulated machine makes exactly interrupt 138 refuse writes.
        const char* managed = std::getenv(qx::sim::MANAGED_IRQS_ENV);
        if (managed == nullptr || std::string(managed) != "138") {
            GTEST_SKIP() << "needs --managed-irqs 138";
        }
        IrqHardMachine::SetUp();
    }

    // One tune period whose consumers of the queue of interrupt 138 are on node 1.
    void Period()
    {
        // Node 1's counts make CPU 6 the target each period. Tune zeroes the counts, so they are
        // set again every time.
        hard.queueMap[DEV][1].counts = {0, 20};
        hard.Tune(lists);
    }
};

TEST_F(IrqHardManaged, TheKernelsRefusalIsSaidOnceUntilItOrTheListFoundChanges)
{
    // Counts start empty and `Period` fills them. The kernel refuses every write with an I/O
    // error.
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {}};
    for (int i = 0; i < 20; ++i) {
        Period();
    }
    const std::string refused = "[ERROR] failed to write 6 to /proc/irq/138/smp_affinity_list: Input/output error";
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{refused}));
    EXPECT_EQ(ReadText(Affinity(138)), "0-7\n");
    EXPECT_EQ(hard.queueMap[DEV][1].cpu, -1);

    // The kernel moved the interrupt itself (a CPU went offline): the refusal is said again, once.
    PlantAffinity(138, "4-7\n");
    for (int i = 0; i < 5; ++i) {
        Period();
    }
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN), (std::vector<std::string>{refused, refused}));

    // Another refusal (a full disk in the file's place), then the kernel's again: each is said.
    const SmallDisk disk("size=4k");
    ASSERT_TRUE(disk.mounted);
    const std::string full = disk.dir.path + "/affinity";
    WriteText(full, "");
    disk.Fill();
    ASSERT_EQ(mount(full.c_str(), Affinity(138).c_str(), nullptr, MS_BIND, nullptr), 0);
    // The error becomes "No space left on device", which is logged. Going back to the I/O error
    // after unmounting is a change again, so it is logged as well.
    Period();
    Period();
    umount2(Affinity(138).c_str(), MNT_DETACH);
    Period();
    Period();
    EXPECT_EQ(sink.From(LOG_LEVEL_WARN),
              (std::vector<std::string>{
                  refused, refused,
                  "[ERROR] failed to write 6 to /proc/irq/138/smp_affinity_list: No space left on device", refused}));
}

// The affinities go through the change record, which keeps the list found before the first write: one the record
// cannot hold (a control byte in the list found) is not written, and is tried again the next period. A start
// after a crash puts back the list found where the interrupt still has the CPU set.
TEST_F(IrqHardMachine, AffinitiesGoThroughTheChangeRecordAndAStartAfterACrashPutsThemBack)
{
    // The scratch record is where the change record's entries go during this case.
    const ScratchRecord scratch;
    ASSERT_TRUE(scratch.ok);
    const std::string record = scratch.Path();
    // A list with a control byte cannot be recorded, so 138 is not written and its `cpu` stays -1.
    PlantAffinity(138, "0-3\x01\n");
    hard.queueMap[DEV][0] = {0, 137, 0, -1, 0, {0, 50}};
    hard.queueMap[DEV][1] = {1, 138, 0, -1, 0, {0, 20}};
    hard.Tune(lists);
    EXPECT_EQ(ReadText(Affinity(137)), "6\n");
    EXPECT_EQ(ReadText(Affinity(138)), "0-3\x01\n");
    EXPECT_EQ(hard.queueMap[DEV][1].cpu, -1);
    // The consumers of the first queue moved to node 0; the second queue's list can be recorded now.
    WriteText(Affinity(138), "0-7\n");
    hard.queueMap[DEV][0].counts = {40, 2};
    hard.queueMap[DEV][1].counts = {0, 20};
    // Queue 0 moves from 6 to 1. Its recorded original stays "0-7", the list before the first
    // write, not "6".
    hard.Tune(lists);
    EXPECT_EQ(ReadText(Affinity(137)), "1\n");
    EXPECT_EQ(ReadText(Affinity(138)), "6\n");
    EXPECT_TRUE(sink.From(LOG_LEVEL_WARN).empty());

    // Killed: the record stays. The second queue's interrupt was moved by someone else since.
    const StoppedRecord stopped = ReadStoppedRecord(record);
    WriteText(Affinity(138), "2\n");
    // No lines were skipped: the list with the control byte never reached the record.
    EXPECT_EQ(stopped.record.skippedLines, 0U);
    std::map<std::string, std::pair<std::string, std::string>> recorded;
    for (const RecordedChange& change : stopped.record.changes) {
        recorded[change.path] = {change.original, change.written};
    }
    EXPECT_EQ(recorded, (std::map<std::string, std::pair<std::string, std::string>>{{Affinity(137), {"0-7", "1"}},
                                                                                    {Affinity(138), {"0-7", "6"}}}));
    // Only 137 still holds its written "1", so it gets "0-7" back. 138 now holds "2", not "6", so
    // it is left alone.
    const auto repaired = RepairChanges(stopped.record.changes);
    ASSERT_EQ(repaired.count(RecordedChange::FILE), 1U);
    EXPECT_EQ(repaired.at(RecordedChange::FILE).restored, 1U);
    EXPECT_EQ(repaired.at(RecordedChange::FILE).leftAlone, 1U);
    EXPECT_EQ(ReadText(Affinity(137)), "0-7\n");
    EXPECT_EQ(ReadText(Affinity(138)), "2\n");
}

} // namespace
