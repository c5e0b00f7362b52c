// The network tracepoint collector: sample bodies as byte tables (the layout, and bodies too short for it),
// the ring size rule, the fixed offsets against this kernel's own format files, and the real tracepoints
// sampled over loopback traffic with nothing left open after a failed start or an exit. The real-kernel cases
// skip themselves where perf events cannot be opened (user-mode emulation).
#include "src/tune/irq/collector_net.h"
#include "tests/tune/irq/irq_test_support.h"
#include "tests/sim/kernel_perf_events.h"
#include "tests/sim/machine_current.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <thread>

namespace
{

const std::string EVENTS = "/sys/kernel/debug/tracing/events/";

// Writes the value's bytes at the offset in native byte order and grows the body with zeros when
// it is too short. For example, Put<uint32_t> at offset 4 on an empty body leaves 8 bytes with the
// first 4 zero.
template <typename T> void Put(std::vector<uint8_t>& body, size_t offset, T value)
{
    if (body.size() < offset + sizeof(value)) {
        body.resize(offset + sizeof(value), 0);
    }
    std::memcpy(body.data() + offset, &value, sizeof(value));
}

// A queue sample body as the kernel writes it: raw data of `rawSize` bytes (0: the fixed fields, the name and
// its NUL, padded as the kernel pads raw data).
std::vector<uint8_t> QueueBody(uint64_t time, uint16_t mapping, uint64_t skb, const std::string& name,
                               uint32_t rawSize = 0)
{
    using L = netrx_queue_sampling;
    // Sized to end just after the name's NUL, before any padding.
    std::vector<uint8_t> body(L::DEV + name.size() + 1, 0);
    Put(body, L::TIME, time);
    Put(body, L::QUEUE_MAPPING, mapping);
    Put(body, L::SKBADDR, skb);
    std::memcpy(body.data() + L::DEV, name.data(), name.size());
    // Rounds up to a multiple of 8: a body of 45 bytes becomes 48.
    body.resize((body.size() + 7) / 8 * 8, 0);
    // The raw size runs from L::RAW to the end of the padded body unless a size is given. Zero
    // means "computed", so a raw size of zero itself cannot be asked for.
    Put(body, L::RAW_SIZE, rawSize != 0 ? rawSize : static_cast<uint32_t>(body.size() - L::RAW));
    return body;
}

// The body always holds 20 raw bytes whatever rawSize says. So any other rawSize disagrees with
// the body: 21 claims one byte more than it holds.
std::vector<uint8_t> NirqBody(uint64_t time, uint32_t cpu, uint64_t skb, uint32_t rawSize = 20)
{
    using L = netrx_nirq_sampling;
    std::vector<uint8_t> body(L::RAW + 20, 0);
    Put(body, L::TIME, time);
    Put(body, L::CPU, cpu);
    Put(body, L::SKBADDR, skb);
    Put(body, L::RAW_SIZE, rawSize);
    return body;
}

TEST(CollectorNetSample, QueueSamplesGiveTimeQueueAddressAndDevice)
{
    std::vector<netrx_queue_record> records;
    auto body = QueueBody(123456789, 6, 0xffff888012345678, "enp125s0f0");
    // Records are appended, so the second call grows the same vector to two.
    ASSERT_TRUE(CollectorNet::SavePmuData(body.data(), body.size(), records));
    body = QueueBody(5, 0, 0xffff0001, "eth0");
    ASSERT_TRUE(CollectorNet::SavePmuData(body.data(), body.size(), records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].time, 123456789u);
    // A mapping of 6 reads back as 5: the queue is the mapping minus one. So the mapping 0 of the
    // second sample wraps to 65535 in 16 bits.
    EXPECT_EQ(records[0].queue, 5);
    EXPECT_EQ(records[0].skbaddr, 0xffff888012345678u);
    EXPECT_EQ(records[0].dev, "enp125s0f0");
    // No queue recorded.
    EXPECT_EQ(records[1].queue, 65535);
    EXPECT_EQ(records[1].dev, "eth0");
}

TEST(CollectorNetSample, QueueSamplesTooShortForTheLayoutAreDropped)
{
    using L = netrx_queue_sampling;
    const auto good = QueueBody(1, 1, 2, "eth0");
    struct Case {
        std::vector<uint8_t> body;
        const char* why;
    };
    std::vector<uint8_t> shortRaw = good;
    // Raw data that stops one byte before the device name's offset.
    Put<uint32_t>(shortRaw, L::RAW_SIZE, L::DEV - L::RAW - 1);
    std::vector<uint8_t> longRaw = good;
    // Raw data claiming one byte more than the body has.
    Put<uint32_t>(longRaw, L::RAW_SIZE, static_cast<uint32_t>(good.size() - L::RAW + 1));
    std::vector<uint8_t> hugeRaw = good;
    // The largest raw size, so a check that adds it to an offset must not wrap into a small value.
    Put<uint32_t>(hugeRaw, L::RAW_SIZE, UINT32_MAX);
    const Case cases[] = {
        {{}, "no body"},
        {std::vector<uint8_t>(good.begin(), good.begin() + L::RAW - 1), "no room for the raw size"},
        {std::vector<uint8_t>(good.begin(), good.begin() + L::SKBADDR), "raw data cut before skbaddr"},
        {shortRaw, "raw data ending before the device name"},
        {longRaw, "raw data longer than the body"},
        {hugeRaw, "raw size beyond any body"},
    };
    for (const auto& c : cases) {
        std::vector<netrx_queue_record> records;
        // A dropped sample must also leave the vector untouched.
        EXPECT_FALSE(CollectorNet::SavePmuData(c.body.data(), c.body.size(), records)) << c.why;
        EXPECT_TRUE(records.empty()) << c.why;
    }
    std::vector<netrx_queue_record> records;
    // A null body with a nonzero length must be refused, not read.
    EXPECT_FALSE(CollectorNet::SavePmuData(nullptr, 100, records));
}

TEST(CollectorNetSample, ADeviceNameEndsWithTheRawData)
{
    using L = netrx_queue_sampling;
    // Raw data that ends in the middle of a name without its NUL.
    auto body = QueueBody(1, 1, 2, "enp125s0f0", static_cast<uint32_t>(L::DEV - L::RAW + 3));
    std::vector<netrx_queue_record> records;
    ASSERT_TRUE(CollectorNet::SavePmuData(body.data(), body.size(), records));
    // The raw size reaches only 3 bytes past L::DEV, so the name is cut to "enp" though the body
    // holds the whole name and its NUL.
    EXPECT_EQ(records[0].dev, "enp");
    // No room for a name at all.
    body = QueueBody(1, 1, 2, "eth0", static_cast<uint32_t>(L::DEV - L::RAW));
    // Appended after the first record, hence index 1. Raw data ending exactly at L::DEV gives an
    // empty name.
    ASSERT_TRUE(CollectorNet::SavePmuData(body.data(), body.size(), records));
    EXPECT_EQ(records[1].dev, "");
}

TEST(CollectorNetSample, ConsumerSamplesGiveTimeCpuAndAddressAndShortOnesAreDropped)
{
    using L = netrx_nirq_sampling;
    std::vector<netrx_nirq_record> records;
    auto body = NirqBody(77, 3, 0xffff888000001000);
    ASSERT_TRUE(CollectorNet::SavePmuData(body.data(), body.size(), records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].time, 77u);
    EXPECT_EQ(records[0].cpu, 3);
    EXPECT_EQ(records[0].skbaddr, 0xffff888000001000u);

    // In order: no bytes, one byte short of the raw size field, raw sizes of 15 and 21 against 20
    // raw bytes, and a body cut 4 bytes into skbaddr.
    const std::vector<std::vector<uint8_t>> dropped = {
        {},
        std::vector<uint8_t>(body.begin(), body.begin() + L::RAW - 1),
        NirqBody(1, 1, 1, 15),
        NirqBody(1, 1, 1, 21),
        std::vector<uint8_t>(body.begin(), body.begin() + L::SKBADDR + 4),
    };
    for (const auto& bytes : dropped) {
        EXPECT_FALSE(CollectorNet::SavePmuData(bytes.data(), bytes.size(), records)) << bytes.size() << " bytes";
    }
    // None of the drops added a record.
    EXPECT_EQ(records.size(), 1u);
}

TEST(CollectorNetRing, PagesPerCpuArePowersOfTwoFromFour)
{
    struct Case {
        long long bytes;
        long pageSize;
        int pages;
    };
    // Bytes over page size, rounded up to a power of two, and never fewer than 4. 30000000/4096 is
    // about 7324, giving 8192; 6 pages gives 8; 2 pages is raised to 4. Negative bytes or a zero
    // page size give 4, and LLONG_MAX on pages of 1 stops at 1<<29.
    const Case cases[] = {
        {30000000, 4096, 8192},
        {100000000, 4096, 32768},
        {30000000, 65536, 512},
        {100000000, 65536, 2048},
        {0, 4096, 4},
        {4096, 4096, 4},
        {8192, 4096, 4},
        {6 * 4096, 4096, 8},
        {-1, 4096, 4},
        {4096, 0, 4},
        {LLONG_MAX, 1, 1 << 29},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RingPagesFor(c.bytes, c.pageSize), c.pages) << c.bytes << " bytes, pages of " << c.pageSize;
    }
    CollectorNet collector;
    // RingPages(30) must equal the rule for 30000000 bytes at this machine's page size.
    EXPECT_EQ(collector.RingPages(30), RingPagesFor(30000000, sysconf(_SC_PAGESIZE)));
}

// The fields of a tracepoint's format file: name to (offset, size).
std::map<std::string, std::pair<size_t, size_t>> FormatFields(const std::string& tracepoint)
{
    std::map<std::string, std::pair<size_t, size_t>> fields;
    std::istringstream format(irqtest::ReadText(EVENTS + tracepoint + "/format"));
    for (std::string line; std::getline(format, line);) {
        size_t field = line.find("field:");
        size_t offset = line.find("offset:");
        size_t size = line.find("size:");
        if (field == std::string::npos || offset == std::string::npos || size == std::string::npos) {
            continue;
        }
        // The declaration is the text between "field:" and its ';', such as a type followed by the
        // field's name.
        std::string declaration = line.substr(field + 6, line.find(';', field) - field - 6);
        // The name is the last space-separated word; an array suffix such as "[16]" is cut off
        // below.
        std::string name = declaration.substr(declaration.find_last_of(" ") + 1);
        name = name.substr(0, name.find('['));
        // stoul reads the digits after "offset:" and "size:" and stops at the following ';'.
        fields[name] = {std::stoul(line.substr(offset + 7)), std::stoul(line.substr(size + 5))};
    }
    return fields;
}

TEST(CollectorNetFormat, TheFixedOffsetsAreThoseOfThisKernelsTracepoints)
{
    QX_REQUIRE_SIM_MACHINE();
    if (access((EVENTS + "net/napi_gro_receive_entry/format").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "needs the tracing file system under /sys/kernel/debug (--debugfs)";
    }
    using Q = netrx_queue_sampling;
    auto queue = FormatFields("net/napi_gro_receive_entry");
    ASSERT_EQ(queue.count("queue_mapping"), 1u) << "the queue tracepoint has no queue_mapping field";
    // Format offsets count from the start of the raw data, so each layout constant is compared
    // after subtracting L::RAW.
    EXPECT_EQ(queue["queue_mapping"], std::make_pair(Q::QUEUE_MAPPING - Q::RAW, size_t{2}));
    EXPECT_EQ(queue["skbaddr"], std::make_pair(Q::SKBADDR - Q::RAW, size_t{8}));
    EXPECT_EQ(queue["name"].first, size_t{8}) << "the device name's location descriptor moved";
    // The largest offset plus size over every field, the common ones and the name's descriptor
    // included. This is where the variable part, the device name, must begin.
    size_t fixedEnd = 0;
    for (const auto& [name, place] : queue) {
        fixedEnd = std::max(fixedEnd, place.first + place.second);
    }
    EXPECT_EQ(fixedEnd, Q::DEV - Q::RAW) << "the device name no longer follows the fixed fields at this offset";

    using N = netrx_nirq_sampling;
    auto nirq = FormatFields("skb/skb_copy_datagram_iovec");
    EXPECT_EQ(nirq["skbaddr"], std::make_pair(N::SKBADDR - N::RAW, size_t{8}));
}

// This process's descriptors and perf ring mappings, to see that nothing stays open.
std::pair<int, int> OpenResources()
{
    int fds = 0;
    // Counts every entry, "." and ".." and the directory's own descriptor too. The count only has
    // to be the same from call to call.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++fds;
        }
        closedir(dir);
    }
    std::istringstream maps(irqtest::ReadText("/proc/self/maps"));
    int rings = 0;
    for (std::string line; std::getline(maps, line);) {
        // The perf rings show up in the maps as mappings naming perf_event.
        rings += line.find("perf_event") != std::string::npos ? 1 : 0;
    }
    return {fds, rings};
}

// Messages of 64 bytes over a loopback TCP connection, each read on `cpu` before the next is sent. (TCP: a
// small UDP datagram is copied to its reader without the consumer tracepoint.)
void ReceiveLoopback(int count, unsigned cpu)
{
    // A thread of its own, so only the reader is pinned to the CPU and the test's thread keeps its
    // affinity.
    std::thread reader([count, cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        // A failed ASSERT here returns from the lambda only; the join still happens.
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed port asks the kernel for a free one, which getsockname then writes back for
        // connect.
        socklen_t length = sizeof(address);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), length), 0);
        const int receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(receiver, 0);
        char payload[64] = {0};
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(send(sender, payload, sizeof(payload), 0), 64);
            // MSG_WAITALL makes each recv take all 64 bytes, keeping sends and reads in lockstep
            // on the pinned CPU.
            ASSERT_EQ(recv(receiver, payload, sizeof(payload), MSG_WAITALL), 64);
        }
        close(receiver);
        close(sender);
        close(listener);
    });
    reader.join();
}

class CollectorNetKernel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        if (!qx::sim::KernelPerfEvents() || access((EVENTS + "skb/skb_copy_datagram_iovec/id").c_str(), R_OK) != 0) {
            GTEST_SKIP() << "needs the running kernel's perf events and the tracing file system (--debugfs)";
        }
        // Small rings: a test needs little room.
        collector.capacity = 16384;
        // Taken after the skip checks and before any Init, so each test can compare back to it.
        before = OpenResources();
    }

    // Runs even after a failed assertion, so a test never leaves rings or descriptors open for the
    // next.
    void TearDown() override { collector.Exit(); }

    CollectorNet collector;
    std::pair<int, int> before;
};

TEST_F(CollectorNetKernel, ConsumerSamplesOfLoopbackTrafficNameTheReadingCpu)
{
    ASSERT_TRUE(collector.Init());
    EXPECT_NE(collector.ctx[CollectorNet::NETRX_NIRQ].evlist, nullptr);
    EXPECT_NE(collector.ctx[CollectorNet::NETRX_QUEUE].evlist, nullptr);
    std::vector<netrx_nirq_record> nirq;
    std::vector<netrx_queue_record> queue;
    // Disabled until the first read.
    ReceiveLoopback(200, 1);
    collector.Read(nirq);
    collector.Read(queue);
    EXPECT_TRUE(nirq.empty()) << nirq.size() << " samples before the first read";
    // Cleared so the second read counts only traffic from the second batch.
    nirq.clear();
    queue.clear();

    ReceiveLoopback(500, 1);
    collector.Read(nirq);
    collector.Read(queue);
    // One sample every ten copies; other traffic of the host may add more.
    int onCpu = 0;
    for (const auto& record : nirq) {
        EXPECT_GE(record.cpu, 0);
        EXPECT_LT(record.cpu, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
        EXPECT_NE(record.time, 0u);
        EXPECT_NE(record.skbaddr, 0u);
        onCpu += record.cpu == 1 ? 1 : 0;
    }
    // 500 copies at one sample per ten is about 50, and at least 40 must be on CPU 1.
    EXPECT_GE(onCpu, 40) << nirq.size() << " samples, the first on CPU " << (nirq.empty() ? -1 : nirq[0].cpu);
    // Loopback packets do not pass a device's receive queue.
    for (const auto& record : queue) {
        EXPECT_NE(record.dev, "lo");
    }
    collector.Exit();
    // After Exit, descriptors and mappings are back to their count from SetUp.
    EXPECT_EQ(OpenResources(), before);
}

TEST_F(CollectorNetKernel, ExitClosesEverythingAndASecondExitDoesNothing)
{
    ASSERT_TRUE(collector.Init());
    // Init has to open something visible, or the later equality would prove nothing.
    EXPECT_NE(OpenResources(), before);
    collector.Exit();
    for (const auto& entry : collector.ctx) {
        EXPECT_EQ(entry.second.evlist, nullptr);
        EXPECT_EQ(entry.second.cpus, nullptr);
    }
    EXPECT_EQ(OpenResources(), before);
    // A second Exit, and a Read after it, must neither fail nor yield samples.
    collector.Exit();
    std::vector<netrx_nirq_record> nirq;
    collector.Read(nirq);
    EXPECT_TRUE(nirq.empty());
    // Opens again after an exit.
    ASSERT_TRUE(collector.Init());
    collector.Exit();
    EXPECT_EQ(OpenResources(), before);
}

TEST_F(CollectorNetKernel, WithoutTheConsumerTracepointTheStartFailsAndLeavesNothingOpen)
{
    // Hides the consumer tracepoint's directory in this test's mount namespace.
    const std::string skb = EVENTS + "skb";
    // A tmpfs over the skb directory hides the consumer tracepoint's files from Init.
    ASSERT_EQ(mount("none", skb.c_str(), "tmpfs", 0, nullptr), 0);
    const bool opened = collector.Init();
    // Unmounted right after Init and before any check, so the tracing directory comes back
    // whatever Init did.
    umount2(skb.c_str(), MNT_DETACH);
    EXPECT_FALSE(opened);
    // Both contexts, the queue one included, must be left empty after the failed start.
    for (const auto& entry : collector.ctx) {
        EXPECT_EQ(entry.second.evlist, nullptr);
        EXPECT_EQ(entry.second.cpus, nullptr);
    }
    EXPECT_EQ(OpenResources(), before);
}

} // namespace
