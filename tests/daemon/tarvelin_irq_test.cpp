// The IRQ policy in the tarvelin program: with irq "s" in a simulated machine of two nodes, loopback traffic
// sent from the CPUs of one node steers the loopback queue's receive processing to CPUs of that node, and the
// stop signal puts back the mask the daemon found, as does the next start after a killed daemon; a mask that
// cannot be written is said once, not every period. The counts come from the real kernel's net:netif_rx over the
// simulated machine's scratch copy of the mask file.
#include "src/common/metrics.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/kernel_perf_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace
{

const std::string RPS_FILE = "/sys/class/net/lo/queues/rx-0/rps_cpus";
// The kernel's own form of a mask over the machine's 8 CPUs (leading zeros, a newline), which the daemon never
// writes itself.
const std::string ORIGINAL_MASK = "0f\n";
// Another tool's mask: CPU 0, of node 0, where the daemon never steers in these tests; and how the kernel shows it.
const std::string OTHER_MASK = "1";
const std::string OTHER_MASK_SHOWN = "01\n";

// Sends UDP datagrams to a loopback socket from a thread bound to `cpus` until stopped.
class LoopbackTraffic
{
public:
    explicit LoopbackTraffic(const std::vector<unsigned>& cpus) : sender([this, cpus] { Send(cpus); }) {}
    ~LoopbackTraffic()
    {
        stop.store(true);
        sender.join();
    }

    long Sent() const { return sent.load(); }

private:
    void Send(const std::vector<unsigned>& cpus)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned cpu : cpus) {
            CPU_SET(cpu, &set);
        }
        sched_setaffinity(0, sizeof(set), &set);
        const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (receiver >= 0 && out >= 0 && bind(receiver, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            char payload[64] = {0};
            while (!stop.load()) {
                if (sendto(out, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&address), length) > 0 &&
                    recv(receiver, payload, sizeof(payload), 0) > 0) {
                    sent.fetch_add(1);
                }
            }
        }
        close(out);
        close(receiver);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread sender;
};

// The CPUs a mask the kernel shows names; the whole mask has to be one hexadecimal word on this machine.
bool MaskCpus(const std::string& text, unsigned long& cpus)
{
    if (text.size() < 2 || text.back() != '\n' || text.find_first_not_of("0123456789abcdef") != text.size() - 1) {
        return false;
    }
    cpus = std::stoul(text, nullptr, 16);
    return true;
}

unsigned long CpuBits(const std::vector<unsigned>& cpus)
{
    unsigned long bits = 0;
    for (unsigned cpu : cpus) {
        bits |= 1UL << cpu;
    }
    return bits;
}

// Sends loopback traffic from `cpus` until the daemon writes a mask that names CPUs, or the hang limit has
// passed; the masks written meanwhile go to `masks`, the CPUs of the last to `steered`.
void SteerTo(const std::vector<unsigned>& cpus, std::vector<std::string>& masks, unsigned long& steered)
{
    LoopbackTraffic traffic(cpus);
    // A period whose soft-interrupt share rounds to no CPU writes an empty mask; wait for one that names CPUs.
    WaitFor(
        [&] {
            const std::string text = ReadFile(RPS_FILE);
            if (text == ORIGINAL_MASK) {
                return false;
            }
            if (masks.empty() || masks.back() != text) {
                masks.push_back(text);
            }
            return MaskCpus(text, steered) && steered != 0;
        },
        HANG_LIMIT);
    EXPECT_GT(traffic.Sent(), 0);
}

bool HasNetifRx()
{
    return qx::sim::KernelPerfEvents() && access("/sys/kernel/tracing/events/net/netif_rx/id", R_OK) == 0;
}

TEST(TarvelinIrqTest, LoopbackTrafficOfOneNodeIsSteeredThereAndTheMaskRestoredAtStop)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    if (!HasNetifRx()) {
        GTEST_SKIP() << "needs the running kernel's perf events and net:netif_rx";
    }
    ASSERT_EQ(machine.nodes, 2u);
    const std::vector<unsigned> node1 = machine.CpusOfNode(1);
    WriteText(RPS_FILE, ORIGINAL_MASK);
    WriteText(CONFIG_FILE, "");
    TempDir dir;
    // In a directory only root may write, all the way from "/": the log has no warning.
    const std::string log = LOG_DIR + "/irq.log";
    unlink(log.c_str());
    Daemon daemon(TARVELIN_PROGRAM, {"--irq", "s", "--sampling-times", "2", "--log-file", log}, dir.path + "/out");
    ASSERT_TRUE(WaitForText(log, "Watchdog monitor thread started")) << ReadFile(log);

    std::vector<std::string> masks;
    unsigned long steered = 0;
    SteerTo(node1, masks, steered);
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << ReadFile(log);

    ASSERT_FALSE(masks.empty()) << "the daemon never steered: " << ReadFile(log);
    for (const auto& text : masks) {
        unsigned long cpus = 0;
        ASSERT_TRUE(MaskCpus(text, cpus)) << text;
        EXPECT_EQ(cpus & ~CpuBits(node1), 0u) << "mask " << text << " names CPUs outside node 1";
    }
    EXPECT_NE(steered, 0u) << "no mask named a CPU: " << ::testing::PrintToString(masks);
    EXPECT_EQ(ReadFile(RPS_FILE), ORIGINAL_MASK);
    const std::string text = StripLog(ReadFile(log));
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
}

// A daemon killed while its mask is in force: the next start (here without the IRQ policy) writes back the
// mask the killed daemon found, unless another tool wrote its own since.
TEST(TarvelinIrqTest, AStartAfterAKillPutsBackTheMaskTheKilledDaemonFoundUnlessChangedSince)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    if (!HasNetifRx()) {
        GTEST_SKIP() << "needs the running kernel's perf events and net:netif_rx";
    }
    const std::vector<unsigned> node1 = machine.CpusOfNode(1);
    WriteText(CONFIG_FILE, "");
    TempDir dir;
    const std::string killedLog = dir.path + "/killed.log";
    const std::string log = dir.path + "/restarted.log";
    for (bool meddle : {false, true}) {
        SCOPED_TRACE(meddle ? "changed since" : "as the killed daemon left it");
        WriteText(RPS_FILE, ORIGINAL_MASK);
        unlink(killedLog.c_str());
        unlink(log.c_str());
        {
            Daemon killed(TARVELIN_PROGRAM, {"--irq", "s", "--sampling-times", "2", "--log-file", killedLog},
                          dir.path + "/killed");
            ASSERT_TRUE(WaitForText(killedLog, "Watchdog monitor thread started")) << ReadFile(killedLog);
            std::vector<std::string> masks;
            unsigned long steered = 0;
            SteerTo(node1, masks, steered);
            killed.Signal(SIGKILL);
            killed.Wait();
            ASSERT_NE(steered, 0u) << "the daemon never steered: " << ReadFile(killedLog);
        }
        EXPECT_NE(ReadFile(RPS_FILE), ORIGINAL_MASK) << "a killed daemon undoes nothing";
        if (meddle) {
            WriteText(RPS_FILE, OTHER_MASK);
        }

        Daemon restarted(TARVELIN_PROGRAM, {"--log-file", log}, dir.path + "/restarted");
        ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
        restarted.Signal(SIGTERM);
        ASSERT_EQ(restarted.Wait(), 0) << ReadFile(log);

        EXPECT_EQ(ReadFile(RPS_FILE), meddle ? OTHER_MASK_SHOWN : ORIGINAL_MASK);
        // The killed daemon's NUMA policy had switched numa_balancing off: that file is put back too.
        const std::string repair = meddle
                                       ? "[INFO] restored 1 files a stopped tarvelin changed, left 1 changed since.\n"
                                       : "[INFO] restored 2 files a stopped tarvelin changed, left 0 changed since.\n";
        const std::string text = StripLog(ReadFile(log));
        EXPECT_NE(text.find(repair + "[INFO] tarvelin init start...\n"), std::string::npos) << text;
        EXPECT_EQ(ReadFile("/proc/sys/kernel/numa_balancing").substr(0, 1), "1");
    }
}

// The loop count of the daemon's metrics record; 0 while there is none.
uint64_t RecordedLoops()
{
    SystemMetrics record{};
    return ReadMetricsFile(METRICS_FILE, record) ? record.loopCnt : 0;
}

// The mask file made read-only in this mount namespace (the daemon's too) while the object lives: every open
// for writing fails with EROFS.
class ReadOnlyMask
{
public:
    ReadOnlyMask()
    {
        bound = mount(RPS_FILE.c_str(), RPS_FILE.c_str(), nullptr, MS_BIND, nullptr) == 0;
        readOnly = bound && mount(nullptr, RPS_FILE.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyMask()
    {
        if (bound) {
            umount2(RPS_FILE.c_str(), MNT_DETACH);
        }
    }
    ReadOnlyMask(const ReadOnlyMask&) = delete;
    ReadOnlyMask& operator=(const ReadOnlyMask&) = delete;

    bool readOnly = false;

private:
    bool bound = false;
};

// A mask the daemon cannot write for as long as it runs: the failure is said once, however many tune periods
// want the traffic steered, and the write back at the stop says its own.
TEST(TarvelinIrqTest, AMaskThatCannotBeWrittenIsSaidOnce)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    if (!HasNetifRx()) {
        GTEST_SKIP() << "needs the running kernel's perf events and net:netif_rx";
    }
    WriteText(RPS_FILE, ORIGINAL_MASK);
    WriteText(CONFIG_FILE, "metrics: true\n");
    unlink(METRICS_FILE.c_str());
    TempDir dir;
    const std::string log = dir.path + "/read_only.log";
    const ReadOnlyMask readOnly;
    ASSERT_TRUE(readOnly.readOnly);
    const std::string refused = "[ERROR] Failed to open file: " + RPS_FILE + "\n";
    Daemon daemon(TARVELIN_PROGRAM, {"--irq", "s", "--sampling-times", "2", "--log-file", log}, dir.path + "/out");
    ASSERT_TRUE(WaitForText(log, "Watchdog monitor thread started")) << ReadFile(log);
    {
        // Twenty tune periods of traffic after the first failure.
        LoopbackTraffic traffic(machine.CpusOfNode(1));
        uint64_t firstSaid = 0;
        EXPECT_TRUE(WaitFor([&] {
            if (firstSaid == 0 && CountOf(StripLog(ReadFile(log)), refused) > 0) {
                firstSaid = std::max<uint64_t>(RecordedLoops(), 1);
            }
            return firstSaid != 0 && RecordedLoops() >= firstSaid + 40;
        })) << ReadFile(log);
        EXPECT_GT(traffic.Sent(), 0);
    }
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << ReadFile(log);
    const std::string text = StripLog(ReadFile(log));
    EXPECT_EQ(CountOf(text, refused), 1) << text;
    EXPECT_EQ(CountOf(text, "[ERROR] Failed to open file for writing: " + RPS_FILE + "\n"), 1) << text;
    EXPECT_EQ(CountOf(text, "[ERROR]"), 2) << text;
    EXPECT_EQ(ReadFile(RPS_FILE), ORIGINAL_MASK);
}

} // namespace
