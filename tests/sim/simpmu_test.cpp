/*
 * Exercises the simulated PMU through the ordinary system calls: perf_event_open, ioctl, read,
 * mmap and close. Each result is checked against the simulation's own view through simpmu
 * inspection calls such as FindEvent, Info and LeakReport. Tests inject records, faults and event
 * models, read rings back with RingReader, and compare some behaviour with the host kernel's
 * software events. The SimPmuTest fixture's TearDown fails on any descriptor or mapping still
 * held, then clears faults and the model. Each test must therefore release everything it opens
 * before returning. The last test runs a separate probe program with and without the preloaded
 * library.
 */
#include "tests/sim/simpmu.h"

#include "tests/hang_limit.h"
#include "tests/sim/kernel_perf_events.h"
#include "tests/sim/machine_current.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using simpmu::CORE_PMU_TYPE;
using simpmu::SPE_PMU_TYPE;

// Computed once at static initialisation and used for every ring and AUX size below.
const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Events start disabled, so each test decides when counting begins.
perf_event_attr Attr(uint32_t type, uint64_t config)
{
    perf_event_attr attr{};
    attr.type = type;
    attr.size = sizeof(attr);
    attr.config = config;
    attr.disabled = 1;
    return attr;
}

// The attr is taken by value so callers can pass temporaries. Close-on-exec is always requested.
// On failure it returns -1 with errno set by the call.
int Open(perf_event_attr attr, int pid, int cpu, int group = -1)
{
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, cpu, group, PERF_FLAG_FD_CLOEXEC));
}

// A short read leaves the remaining words zero, besides failing the expectation.
std::vector<uint64_t> ReadWords(int fd, size_t words)
{
    std::vector<uint64_t> out(words);
    const ssize_t n = read(fd, out.data(), words * sizeof(uint64_t));
    EXPECT_EQ(n, static_cast<ssize_t>(words * sizeof(uint64_t)));
    return out;
}

// Reads an unaligned value of type T. An offset past the record's end records a failure and yields
// a zero value instead of reading out of bounds.
template <typename T> T At(const std::vector<uint8_t>& record, size_t offset)
{
    T v{};
    EXPECT_LE(offset + sizeof(T), record.size());
    if (offset + sizeof(T) <= record.size()) {
        std::memcpy(&v, record.data() + offset, sizeof(T));
    }
    return v;
}

// A reader of the data ring as user space sees it: head loaded with acquire, records copied out
// across the end of the area, tail published with release.
struct RingReader {
    perf_event_mmap_page* header = nullptr;
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    // Takes data_offset and data_size from the header page, so it may only be built on a mapping
    // that succeeded.
    explicit RingReader(void* base)
        : header(static_cast<perf_event_mmap_page*>(base)),
          data(static_cast<const uint8_t*>(base) + header->data_offset), size(header->data_size)
    {
    }

    // Indexing modulo the area size reassembles a record that runs across the end. For example,
    // with a 4096-byte area, position 4090 and 12 bytes read offsets 4090 to 4095, then 0 to 5.
    std::vector<uint8_t> Copy(uint64_t position, size_t n) const
    {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) {
            out[i] = data[(position + i) % size];
        }
        return out;
    }

    // Head and tail are free-running byte counts, reduced modulo the size only inside Copy. Every
    // record between them is copied out whole before the tail is published.
    std::vector<std::vector<uint8_t>> Drain()
    {
        // The acquire load pairs with the writer's publication of data_head, so the record bytes
        // below it are visible.
        const uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
        uint64_t tail = header->data_tail;
        std::vector<std::vector<uint8_t>> records;
        while (tail < head) {
            const auto h = Copy(tail, sizeof(perf_event_header));
            // The header's size field is the u16 at offset 6.
            const auto size = At<uint16_t>(h, 6);
            // A size below 8 would never advance the tail, so the loop stops instead of spinning.
            if (size < sizeof(perf_event_header)) {
                ADD_FAILURE() << "record of size " << size;
                break;
            }
            records.push_back(Copy(tail, size));
            tail += size;
        }
        // Publishing the tail with release returns the space to the writer; without it a full ring
        // stays full.
        __atomic_store_n(&header->data_tail, tail, __ATOMIC_RELEASE);
        return records;
    }
};

class SimPmuTest : public ::testing::Test
{
protected:
    // LeakReport must be empty, meaning every descriptor closed and every mapping gone. Faults and
    // the model are then reset so the next test starts clean.
    void TearDown() override
    {
        EXPECT_EQ(simpmu::LeakReport(), "");
        simpmu::ClearFaults();
        simpmu::SetModel(nullptr);
    }
};

TEST_F(SimPmuTest, CountingEventFollowsIoctlsAndReportsReadFormat)
{
    // The three read_format bits make each read four words: value, time enabled, time running and
    // id.
    auto attr = Attr(CORE_PMU_TYPE, 0x11);
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
    const int fd = Open(attr, getpid(), -1);
    ASSERT_GE(fd, 0) << strerror(errno);
    // FindEvent takes type, config, CPU, then pid, an order different from Open's pid then CPU.
    const uint64_t id = simpmu::FindEvent(CORE_PMU_TYPE, 0x11, -1, getpid());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(simpmu::Info(id).fd, fd);
    uint64_t ioctlId = 0;
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ID, &ioctlId), 0);
    EXPECT_EQ(ioctlId, id);

    EXPECT_FALSE(simpmu::Info(id).enabled);
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);
    EXPECT_TRUE(simpmu::Info(id).enabled);

    // Multiplexed: running half of the enabled time, as a scaling reader has to correct.
    simpmu::ScriptReads(id, {{1000, 200, 100}, {3000, 400, 150}});
    EXPECT_EQ(ReadWords(fd, 4), (std::vector<uint64_t>{1000, 200, 100, id}));
    EXPECT_EQ(ReadWords(fd, 4), (std::vector<uint64_t>{3000, 400, 150, id}));
    // The script is spent: the counter keeps its state, and a reset clears only the value.
    EXPECT_EQ(ReadWords(fd, 4), (std::vector<uint64_t>{3000, 400, 150, id}));
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_RESET, 0), 0);
    EXPECT_EQ(ReadWords(fd, 4), (std::vector<uint64_t>{0, 400, 150, id}));

    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    const auto info = simpmu::Info(id);
    EXPECT_FALSE(info.enabled);
    // Each ioctl is counted once in the event's info.
    EXPECT_EQ(info.enables, 1u);
    EXPECT_EQ(info.disables, 1u);
    EXPECT_EQ(info.resets, 1u);

    uint64_t small[3];
    // 24 bytes cannot hold the 32 the read_format needs, so the read fails with ENOSPC.
    EXPECT_EQ(read(fd, small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENOSPC);
    // An ioctl the simulation does not take answers ENOTTY.
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_SET_BPF, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    ASSERT_EQ(close(fd), 0);
    // After close the event no longer exists, so FindEvent returns 0.
    EXPECT_EQ(simpmu::FindEvent(CORE_PMU_TYPE, 0x11, -1, getpid()), 0u);
}

TEST_F(SimPmuTest, GroupReadListsLeaderAndMembersAndGroupIoctlsReachAll)
{
    auto attr = Attr(CORE_PMU_TYPE, 0x11);
    // A group read with these bits lays out nr, time enabled, then a {value, id} pair per event.
    attr.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED;
    const int leader = Open(attr, -1, 1);
    ASSERT_GE(leader, 0);
    attr.config = 0x8;
    // The member is opened enabled, so the later group disable is what turns it off.
    attr.disabled = 0;
    const int member = Open(attr, -1, 1, leader);
    ASSERT_GE(member, 0);
    const uint64_t leaderId = simpmu::FindEvent(CORE_PMU_TYPE, 0x11, 1, -1);
    const uint64_t memberId = simpmu::FindEvent(CORE_PMU_TYPE, 0x8, 1, -1);
    EXPECT_EQ(simpmu::Info(memberId).leaderId, leaderId);

    simpmu::SetCounter(leaderId, {10, 50, 50});
    simpmu::SetCounter(memberId, {7, 50, 50});
    // Two events, time enabled 50 (the leader's), then 10 and the leader id, then 7 and the member
    // id.
    EXPECT_EQ(ReadWords(leader, 6), (std::vector<uint64_t>{2, 50, 10, leaderId, 7, memberId}));

    ASSERT_EQ(ioctl(leader, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP), 0);
    EXPECT_TRUE(simpmu::Info(leaderId).enabled);
    ASSERT_EQ(ioctl(leader, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP), 0);
    EXPECT_FALSE(simpmu::Info(memberId).enabled);
    // The member was enabled at open, so the single disable comes from the group ioctl.
    EXPECT_EQ(simpmu::Info(memberId).disables, 1u);
    // Without the group flag only the leader changes.
    ASSERT_EQ(ioctl(leader, PERF_EVENT_IOC_ENABLE, 0), 0);
    EXPECT_TRUE(simpmu::Info(leaderId).enabled);
    EXPECT_FALSE(simpmu::Info(memberId).enabled);

    // A member on another CPU cannot join the group.
    EXPECT_EQ(Open(attr, -1, 0, leader), -1);
    EXPECT_EQ(errno, EINVAL);
    close(member);
    close(leader);
}

TEST_F(SimPmuTest, OpenRefusesWhatTheKernelRefuses)
{
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t samplePeriod;
        int pid;
        int cpu;
        uint32_t size;
        int err;
    };
    const int self = getpid();
    // Each row gives the attr type, sample period, pid, CPU, attr size and the errno expected. A
    // size of 32 is below the first attr version, and 0x3fffffff is taken as a thread id that no
    // process has.
    const Case cases[] = {
        {"no task and no CPU", CORE_PMU_TYPE, 0, -1, -1, sizeof(perf_event_attr), EINVAL},
        {"CPU beyond the machine", CORE_PMU_TYPE, 0, -1, 100000, sizeof(perf_event_attr), EINVAL},
        {"thread that does not exist", CORE_PMU_TYPE, 0, 0x3fffffff, -1, sizeof(perf_event_attr), ESRCH},
        {"attr smaller than the first version", CORE_PMU_TYPE, 0, self, -1, 32, E2BIG},
        {"uncore counter for a task", 1100, 0, self, 0, sizeof(perf_event_attr), EOPNOTSUPP},
        {"uncore sampling", 1101, 1000, -1, 0, sizeof(perf_event_attr), EOPNOTSUPP},
        {"uncore on any CPU", 1100, 0, -1, -1, sizeof(perf_event_attr), EINVAL},
    };
    for (const Case& c : cases) {
        auto attr = Attr(c.type, 1);
        attr.sample_period = c.samplePeriod;
        attr.size = c.size;
        // Cleared first so that a stale errno cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(Open(attr, c.pid, c.cpu), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    auto fast = Attr(CORE_PMU_TYPE, 0x11);
    fast.freq = 1;
    fast.sample_freq = 1ULL << 40; // above perf_event_max_sample_rate
    EXPECT_EQ(Open(fast, -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // A benchmark can stand for a machine larger than the host.
    simpmu::SetPossibleCpus(128);
    const int far = Open(Attr(CORE_PMU_TYPE, 0x11), -1, 127);
    // Restored before the assertion so that a failure does not leave the 128-CPU setting for later
    // tests.
    simpmu::SetPossibleCpus(0);
    ASSERT_GE(far, 0) << strerror(errno);
    close(far);
    // A group descriptor that is no perf event at all.
    EXPECT_EQ(Open(Attr(CORE_PMU_TYPE, 1), -1, 0, STDIN_FILENO), -1);
    EXPECT_EQ(errno, EBADF);

    // The same uncore type counting on one CPU for no task is accepted.
    const int uncore = Open(Attr(1100, 0x1), -1, 0);
    ASSERT_GE(uncore, 0);
    close(uncore);
}

// The flags argument as the kernel takes it: a descriptor is closed on exec when PERF_FLAG_FD_CLOEXEC asks for it,
// and only then; a flag the kernel does not know is refused. The running kernel's software event answers the same.
TEST_F(SimPmuTest, OpenFlagsAreTakenAsTheKernelTakesThem)
{
    struct Case {
        const char* what;
        unsigned long flags;
        int err;
        bool closedOnExec;
    };
    const Case cases[] = {
        {"no flags", 0, 0, false},
        {"close-on-exec", PERF_FLAG_FD_CLOEXEC, 0, true},
        {"an unknown flag", 1UL << 4, EINVAL, false},
        {"close-on-exec and an unknown flag", PERF_FLAG_FD_CLOEXEC | 1UL << 4, EINVAL, false},
    };
    // The software-event rows run only where the host allows perf events.
    const bool kernelEvents = qx::sim::KernelPerfEvents();
    for (const Case& c : cases) {
        for (uint32_t type : {CORE_PMU_TYPE, static_cast<uint32_t>(PERF_TYPE_SOFTWARE)}) {
            if (type == PERF_TYPE_SOFTWARE && !kernelEvents) {
                continue;
            }
            SCOPED_TRACE(std::string(c.what) + (type == CORE_PMU_TYPE ? ", simulated" : ", the running kernel's"));
            perf_event_attr attr = Attr(type, type == CORE_PMU_TYPE ? 0x11 : PERF_COUNT_SW_TASK_CLOCK);
            errno = 0;
            // The raw syscall is used because Open always adds PERF_FLAG_FD_CLOEXEC. pid 0 means
            // the calling thread.
            const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, c.flags));
            if (c.err != 0) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.err);
                continue;
            }
            ASSERT_GE(fd, 0) << strerror(errno);
            // Only the close-on-exec row should leave FD_CLOEXEC set.
            EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.closedOnExec);
            close(fd);
        }
    }
}

TEST_F(SimPmuTest, GenericHardwareEventsAreTheCorePmus)
{
    // The generic cache encoding: cache id, operation shifted 8 bits, result shifted 16.
    const uint64_t cacheMiss =
        PERF_COUNT_HW_CACHE_L1D | (PERF_COUNT_HW_CACHE_OP_READ << 8) | (PERF_COUNT_HW_CACHE_RESULT_MISS << 16);
    const std::pair<uint32_t, uint64_t> events[] = {
        {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES}, {PERF_TYPE_HW_CACHE, cacheMiss}, {PERF_TYPE_RAW, 0x42}};
    for (const auto& [type, config] : events) {
        const int fd = Open(Attr(type, config), getpid(), -1);
        ASSERT_GE(fd, 0) << type << ": " << strerror(errno);
        // The event is registered under the generic type and config it was opened with.
        EXPECT_NE(simpmu::FindEvent(type, config, -1, getpid()), 0u) << type;
        close(fd);
    }
    // Software and tracepoint types stay with the host kernel.
    EXPECT_FALSE(simpmu::IsSimulatedType(PERF_TYPE_SOFTWARE));
    EXPECT_FALSE(simpmu::IsSimulatedType(PERF_TYPE_TRACEPOINT));
}

// A machine built without a device answers as a kernel without that PMU; run with the devices the
// machine has (the 128-CPU run) and without core PMU and SPE (its own run).
TEST_F(SimPmuTest, DevicesTheMachineLacksAreUnknown)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& m = *qx::sim::CurrentMachine();
    // A present PMU must open. An absent one must fail with ENOENT, as from a kernel without that
    // PMU. SPE is opened as a sampling event.
    auto expectOpen = [](uint32_t type, uint64_t sampling, bool present) {
        auto attr = Attr(type, 0x11);
        attr.sample_period = sampling;
        errno = 0;
        const int fd = Open(attr, -1, 0);
        EXPECT_EQ(fd >= 0, present) << "type " << type;
        if (fd >= 0) {
            close(fd);
        } else {
            EXPECT_EQ(errno, ENOENT) << "type " << type;
        }
    };
    expectOpen(CORE_PMU_TYPE, 0, m.corePmu);
    expectOpen(PERF_TYPE_HARDWARE, 0, m.corePmu);
    expectOpen(SPE_PMU_TYPE, 1024, m.spe);
    for (size_t i = 0; i < m.uncore.size(); ++i) {
        expectOpen(m.UncoreType(i), 0, true);
    }
    // The first type past the last uncore device the machine has.
    expectOpen(simpmu::UNCORE_PMU_TYPE_FIRST + static_cast<uint32_t>(m.uncore.size()), 0, false);
}

TEST_F(SimPmuTest, CpuNumbersFollowTheSimulatedMachine)
{
    QX_REQUIRE_SIM_MACHINE();
    const int cpus = static_cast<int>(qx::sim::CurrentMachine()->CpuCount());
    // CPU numbers run from 0 to CpuCount - 1, so the last one opens and CpuCount itself is
    // refused.
    const int last = Open(Attr(CORE_PMU_TYPE, 0x11), -1, cpus - 1);
    ASSERT_GE(last, 0) << strerror(errno);
    close(last);
    EXPECT_EQ(Open(Attr(CORE_PMU_TYPE, 0x11), -1, cpus), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The sample layout a PMU reader asks for: IP, TID, TIME, CALLCHAIN, ID, CPU, PERIOD, RAW and
// IDENTIFIER, with mmap, comm and task records and sample_id_all.
perf_event_attr SamplingAttr()
{
    auto attr = Attr(CORE_PMU_TYPE, 0x11);
    attr.sample_period = 10000;
    attr.sample_type = 0x105E7;
    attr.read_format = PERF_FORMAT_ID;
    // mmap and mmap2 are both set, so the encoders accept MMAP2 records and refuse plain MMAP
    // ones.
    attr.mmap = attr.comm = attr.task = attr.mmap2 = 1;
    attr.sample_id_all = 1;
    return attr;
}

// A descriptor and its ring mapping. Release unmaps first, then closes, and must be called before
// the test ends or TearDown's leak check fails.
struct MappedEvent {
    int fd = -1;
    uint64_t id = 0;
    void* base = MAP_FAILED;
    size_t len = 0;

    void Release()
    {
        munmap(base, len);
        close(fd);
    }
};

// The mapping is one header page plus dataPages, which the simulation requires to be a power of
// two (three data pages are refused below). Failures are recorded but not fatal, so callers check
// base themselves.
MappedEvent OpenMapped(const perf_event_attr& attr, int pid, int cpu, size_t dataPages)
{
    MappedEvent ev;
    ev.fd = Open(attr, pid, cpu);
    EXPECT_GE(ev.fd, 0) << strerror(errno);
    ev.id = simpmu::FindEvent(attr.type, attr.config, cpu, pid);
    ev.len = (1 + dataPages) * PAGE;
    ev.base = mmap(nullptr, ev.len, PROT_READ | PROT_WRITE, MAP_SHARED, ev.fd, 0);
    EXPECT_NE(ev.base, MAP_FAILED) << strerror(errno);
    return ev;
}

TEST_F(SimPmuTest, RingCarriesRecordsInTheKernelLayout)
{
    // Eight data pages after the header page.
    auto ev = OpenMapped(SamplingAttr(), getpid(), 1, 8);
    ASSERT_NE(ev.base, MAP_FAILED);
    RingReader ring(ev.base);
    EXPECT_EQ(ring.header->data_offset, PAGE);
    EXPECT_EQ(ring.header->data_size, 8 * PAGE);
    EXPECT_TRUE(simpmu::Info(ev.id).ringMapped);

    simpmu::Sample s;
    s.ip = 0x400123;
    s.pid = 41;
    s.tid = 42;
    s.time = 777;
    s.cpu = 2;
    s.period = 10000;
    s.callchain = {PERF_CONTEXT_USER, 0x400123, 0x400200};
    s.raw = {1, 2, 3, 4, 5};
    ASSERT_TRUE(simpmu::PushSample(ev.id, s));
    // The record fields {pid, tid, comm, exec}, then the trailer's {pid, tid, time, cpu}.
    ASSERT_TRUE(simpmu::PushComm(ev.id, {41, 42, "worker", false}, {41, 42, 778, 2}));
    // Task fields are {pid, ppid, tid, ptid, time}.
    ASSERT_TRUE(simpmu::PushFork(ev.id, {41, 41, 43, 42, 779}, {41, 43, 779, 2}));
    ASSERT_TRUE(simpmu::PushExit(ev.id, {41, 41, 43, 43, 780}, {41, 43, 780, 2}));
    simpmu::Mmap2Record m;
    m.pid = 41;
    m.tid = 42;
    m.addr = 0x7f0000000000;
    m.len = 0x2000;
    m.fileName = "/usr/lib/libx.so";
    ASSERT_TRUE(simpmu::PushMmap2(ev.id, m, {41, 42, 781, 2}));

    const auto records = ring.Drain();
    ASSERT_EQ(records.size(), 5u);
    const auto& sample = records[0];
    // Sample offsets: identifier 8, ip 16, pid/tid 24/28, time 32, id 40, cpu 48, period 56,
    // callchain count 64 and addresses from 72, raw size 96.
    EXPECT_EQ(At<uint32_t>(sample, 0), static_cast<uint32_t>(PERF_RECORD_SAMPLE));
    EXPECT_EQ(At<uint64_t>(sample, 8), ev.id);
    EXPECT_EQ(At<uint64_t>(sample, 16), 0x400123u);
    EXPECT_EQ(At<uint32_t>(sample, 24), 41u);
    EXPECT_EQ(At<uint32_t>(sample, 28), 42u);
    EXPECT_EQ(At<uint64_t>(sample, 32), 777u);
    EXPECT_EQ(At<uint64_t>(sample, 40), ev.id);
    EXPECT_EQ(At<uint32_t>(sample, 48), 2u);
    EXPECT_EQ(At<uint64_t>(sample, 56), 10000u);
    EXPECT_EQ(At<uint64_t>(sample, 64), 3u);
    EXPECT_EQ(At<uint64_t>(sample, 72), PERF_CONTEXT_USER);
    EXPECT_EQ(At<uint64_t>(sample, 88), 0x400200u);
    // Raw data padded so the record stays 8-byte aligned: 4-byte size, 5 bytes, 7 of padding.
    EXPECT_EQ(At<uint32_t>(sample, 96), 12u);
    // Raw bytes start at 100, so offset 104 holds the fifth byte.
    EXPECT_EQ(At<uint8_t>(sample, 104), 5u);
    EXPECT_EQ(sample.size(), 112u);

    const auto& comm = records[1];
    EXPECT_EQ(At<uint32_t>(comm, 0), static_cast<uint32_t>(PERF_RECORD_COMM));
    EXPECT_STREQ(reinterpret_cast<const char*>(comm.data() + 16), "worker");
    // sample_id trailer: pid/tid, time, id, cpu, identifier.
    EXPECT_EQ(comm.size(), 24u + 40u);
    // The trailer starts at 24: pid/tid, then time at 32, id 40, cpu 48, identifier 56.
    EXPECT_EQ(At<uint64_t>(comm, 32), 778u);
    EXPECT_EQ(At<uint64_t>(comm, 56), ev.id);

    const auto& fork = records[2];
    EXPECT_EQ(At<uint32_t>(fork, 0), static_cast<uint32_t>(PERF_RECORD_FORK));
    // pid at 8, then ppid at 12 and tid at 16.
    EXPECT_EQ(At<uint32_t>(fork, 8), 41u);
    EXPECT_EQ(At<uint32_t>(fork, 16), 43u);
    EXPECT_EQ(At<uint32_t>(records[3], 0), static_cast<uint32_t>(PERF_RECORD_EXIT));

    const auto& mmap2 = records[4];
    EXPECT_EQ(At<uint32_t>(mmap2, 0), static_cast<uint32_t>(PERF_RECORD_MMAP2));
    // tid at 12, addr at 16 and the file name at 72, after the MMAP2 device and inode fields.
    EXPECT_EQ(At<uint32_t>(mmap2, 12), 42u);
    EXPECT_EQ(At<uint64_t>(mmap2, 16), 0x7f0000000000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(mmap2.data() + 72), "/usr/lib/libx.so");

    // With mmap2 set the kernel sends MMAP2 instead of MMAP, and an event without context_switch
    // gets no switch records.
    EXPECT_THROW(simpmu::PushMmap(ev.id, {41, 42, 0x1000, 0x1000, 0, "/bin/x"}), std::invalid_argument);
    EXPECT_THROW(simpmu::PushSwitchCpuWide(ev.id, {true, false, 1, 1}), std::invalid_argument);
    ev.Release();
}

TEST_F(SimPmuTest, FullRingLosesRecordsAndWrappedRecordsStayWhole)
{
    auto ev = OpenMapped(SamplingAttr(), getpid(), 0, 1);
    ASSERT_NE(ev.base, MAP_FAILED);
    RingReader ring(ev.base);
    simpmu::Sample s;
    // 240 = 8 header + 8 × 8 fixed fields + 8 callchain count + 160 addresses + 8 for the empty
    // raw part, which is a 4-byte size and 4 bytes of padding.
    s.callchain.assign(20, 0x1234); // 240-byte records, which do not divide the ring evenly
    const size_t recordSize = 240;
    size_t written = 0;
    while (simpmu::PushSample(ev.id, s)) {
        ++written;
    }
    // With 4096-byte pages, 17 records fill 4080 bytes and the 18th finds only 16 free, counting
    // one loss.
    EXPECT_EQ(written, PAGE / recordSize);
    EXPECT_EQ(simpmu::Info(ev.id).lost, 1u);
    // Draining frees the whole area, so the next push fits.
    ASSERT_EQ(ring.Drain().size(), written);

    // The next record reports the loss first; that LOST record runs across the end of the area.
    s.ip = 0xabc;
    ASSERT_TRUE(simpmu::PushSample(ev.id, s));
    auto records = ring.Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(At<uint32_t>(records[0], 0), static_cast<uint32_t>(PERF_RECORD_LOST));
    EXPECT_EQ(At<uint64_t>(records[0], 8), ev.id);
    EXPECT_EQ(At<uint64_t>(records[0], 16), 1u);
    // The LOST record is 64 bytes (header, id, count and the 40-byte trailer), starting 16 bytes
    // before the end with 4096-byte pages.
    EXPECT_GT(written * recordSize % PAGE + records[0].size(), PAGE);

    // Samples keep coming until one of them straddles the end too; each reads back whole.
    bool straddled = false;
    for (int i = 0; i < 20; ++i) {
        // The head before the push is where this sample starts.
        const uint64_t start = ring.header->data_head;
        ASSERT_TRUE(simpmu::PushSample(ev.id, s));
        straddled = straddled || start % PAGE + recordSize > PAGE;
        records = ring.Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].size(), recordSize);
        EXPECT_EQ(At<uint64_t>(records[0], 16), 0xabcu);
        // The callchain count at 64 and its last address at 72 + 19 × 8 show the record was
        // rebuilt whole.
        EXPECT_EQ(At<uint64_t>(records[0], 64), 20u);
        EXPECT_EQ(At<uint64_t>(records[0], 72 + 19 * 8), 0x1234u);
    }
    EXPECT_TRUE(straddled);
    ev.Release();
}

TEST_F(SimPmuTest, RingMappingIsCheckedAsTheKernelDoes)
{
    const int fd = Open(SamplingAttr(), getpid(), 0);
    ASSERT_GE(fd, 0);
    // Four pages mean three data pages, which is not a power of two.
    EXPECT_EQ(mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED); // 3 data pages
    EXPECT_EQ(errno, EINVAL);
    // A private mapping of the ring is refused.
    EXPECT_EQ(mmap(nullptr, 3 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // AUX area before a data ring.
    EXPECT_EQ(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(16 * PAGE)), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // No ring mapped: records are dropped.
    const uint64_t id = simpmu::FindEvent(CORE_PMU_TYPE, 0x11, 0, getpid());
    // Without a ring, PushSample reports false.
    EXPECT_FALSE(simpmu::PushSample(id, {}));
    // A fixed mapping laid over the ring replaces it, which releases the ring.
    void* ring = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(ring, MAP_FAILED);
    EXPECT_TRUE(simpmu::Info(id).ringMapped);
    // MAP_FIXED over the ring drops the simulation's mapping, so the later munmap releases only
    // the anonymous pages.
    ASSERT_EQ(mmap(ring, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), ring);
    EXPECT_FALSE(simpmu::Info(id).ringMapped);
    EXPECT_EQ(simpmu::RingHeader(id), nullptr);
    munmap(ring, 2 * PAGE);
    close(fd);
}

// SPE event on a CPU with its data ring and AUX area, the companion switch event beside it.
struct SpeCpu {
    // The SPE event with 16 data pages.
    MappedEvent spe;
    void* aux = MAP_FAILED;
    size_t auxLen = 0;

    // aux_offset and aux_size are written into the header page before the AUX mmap, whose file
    // offset must match them. Placing it at spe.len puts the AUX area right after the data ring.
    SpeCpu(int cpu, size_t auxPages)
    {
        auto attr = Attr(SPE_PMU_TYPE, 0);
        attr.sample_period = 1024;
        attr.sample_type = PERF_SAMPLE_TID;
        attr.sample_id_all = 1;
        spe = OpenMapped(attr, -1, cpu, 16);
        auxLen = auxPages * PAGE;
        auto* header = static_cast<perf_event_mmap_page*>(spe.base);
        header->aux_offset = spe.len;
        header->aux_size = auxLen;
        aux = mmap(nullptr, auxLen, PROT_READ | PROT_WRITE, MAP_SHARED, spe.fd, static_cast<off_t>(spe.len));
        EXPECT_NE(aux, MAP_FAILED) << strerror(errno);
    }

    // The AUX area is unmapped before the data ring and descriptor are released.
    void Release()
    {
        munmap(aux, auxLen);
        spe.Release();
    }
};

// A dummy software event with switch, mmap and task records. Its trailer carries only TIME.
perf_event_attr SwitchAttr()
{
    auto attr = Attr(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY);
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_TIME;
    attr.context_switch = attr.sample_id_all = attr.mmap = attr.task = 1;
    return attr;
}

TEST_F(SimPmuTest, SpePacketsAreEncodedAsTheArchitectureDefines)
{
    simpmu::SpeSample s;
    s.context = 0x1234;
    s.pc = 0xffff800010001000;
    // 2 | 4 | 0x400 = 0x406, which needs a 2-byte Events payload.
    s.events = simpmu::spe_event::RETIRED | simpmu::spe_event::L1D_ACCESS | simpmu::spe_event::REMOTE_ACCESS;
    s.va = 0x0000ffffa0001008;
    s.pa = 0x80001008;
    s.latency = 300;
    s.timestamp = 0x1122334455667788;
    const std::vector<uint8_t> expected = {
        0x64, 0x34, 0x12, 0x00, 0x00,                         // Context (CONTEXTIDR_EL1)
        0xb0, 0x00, 0x10, 0x00, 0x10, 0x00, 0x80, 0xff, 0x80, // PC: 56-bit VA, NS
        0x52, 0x06, 0x04,                                     // Events, 2 bytes
        0x98, 0x2c, 0x01,                                     // Counter: total latency
        0xb2, 0x08, 0x10, 0x00, 0xa0, 0xff, 0xff, 0x00, 0x00, // data VA
        0xb3, 0x08, 0x10, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, // data PA, NS
        0x71, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // Timestamp ends the record
    };
    EXPECT_EQ(simpmu::EncodeSpeSample(s), expected);

    s.context.reset();
    s.timestamp.reset();
    // A bit above 32 forces the 8-byte Events form.
    s.events = 0x100000000;
    const auto bytes = simpmu::EncodeSpeSample(s);
    EXPECT_EQ(bytes.back(), 0x01); // End
    EXPECT_EQ(bytes[0], 0xb0);
    // Without Context, the 9-byte PC packet comes first, so the Events header is at index 9.
    EXPECT_EQ(bytes[9], 0x72); // Events, 8 bytes

    simpmu::SpePacketWriter w;
    w.Padding().OperationType(1, 0x2).DataSource(0x3, 1).Counter(simpmu::SpeCounter::TRANSLATION_LATENCY, 5);
    // Padding 00; op type 0x48|1 and 02; data source 0x43 with a 1-byte size and 03; counter index
    // 2 gives 0x9a, then 05 00.
    EXPECT_EQ(w.Bytes(), (std::vector<uint8_t>{0x00, 0x49, 0x02, 0x43, 0x03, 0x9a, 0x05, 0x00}));
}

TEST_F(SimPmuTest, AuxAreaTakesSpePacketsWithWrapAndAuxRecords)
{
    SpeCpu cpu(1, 1);
    ASSERT_NE(cpu.aux, MAP_FAILED);
    const uint64_t id = cpu.spe.id;
    EXPECT_TRUE(simpmu::Info(id).auxMapped);
    auto* header = static_cast<perf_event_mmap_page*>(cpu.spe.base);
    // The time-conversion capability is advertised in the header page.
    EXPECT_TRUE(header->cap_user_time_zero);
    // The fields are {time_zero, mult, shift, flag}, copied into the header page.
    simpmu::SetTimeConversion(id, {1000, 3, 2, true});
    EXPECT_EQ(header->time_zero, 1000u);
    EXPECT_EQ(header->time_mult, 3u);
    EXPECT_EQ(header->time_shift, 2u);
    // An even lock means no header update is in progress.
    EXPECT_EQ(header->lock % 2, 0u);

    simpmu::SpeSample s;
    s.context = 77;
    s.timestamp = 5;
    const auto record = simpmu::EncodeSpeSample(s);
    // This record is 46 bytes: Context 5, PC 9, Events 2, Counter 3, two addresses 9 each and
    // Timestamp 9. With 4096-byte pages, 89 fit in 4094 bytes.
    const size_t fit = PAGE / record.size();
    for (size_t i = 0; i < fit; ++i) {
        ASSERT_TRUE(simpmu::PushAux(id, record));
    }
    // A push that would overrun aux_tail is refused and writes nothing.
    EXPECT_FALSE(simpmu::PushAux(id, record)); // the reader has not moved aux_tail
    EXPECT_EQ(header->aux_head, fit * record.size());

    // The reader consumes everything; the next record runs across the end of the area.
    header->aux_tail = header->aux_head;
    s.context = 78;
    const auto second = simpmu::EncodeSpeSample(s);
    ASSERT_TRUE(simpmu::PushAux(id, second));
    const uint64_t start = fit * record.size();
    ASSERT_GT(start % PAGE + second.size(), PAGE);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < second.size(); ++i) {
        // Reads the AUX bytes modulo the area size, as a reader must for a wrapped record.
        got.push_back(static_cast<const uint8_t*>(cpu.aux)[(start + i) % PAGE]);
    }
    EXPECT_EQ(got, second);

    // Each write is announced in the data ring with its offset and size.
    RingReader ring(cpu.spe.base);
    const auto records = ring.Drain();
    // One AUX record per accepted push; the refused push added none.
    ASSERT_EQ(records.size(), fit + 1);
    EXPECT_EQ(At<uint32_t>(records.back(), 0), static_cast<uint32_t>(PERF_RECORD_AUX));
    EXPECT_EQ(At<uint64_t>(records.back(), 8), start);
    EXPECT_EQ(At<uint64_t>(records.back(), 16), second.size());
    cpu.Release();
}

TEST_F(SimPmuTest, CompanionSwitchEventIsOwnedOnlyBesideAnSpeEvent)
{
    // Without SPE on the CPU the dummy switch event is the host kernel's.
    const int hostFd = Open(SwitchAttr(), -1, 1);
    ASSERT_GE(hostFd, 0) << strerror(errno);
    // The simulation did not take the event, so it went to the host kernel.
    EXPECT_EQ(simpmu::FindEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, 1, -1), 0u);
    close(hostFd);

    SpeCpu cpu(1, 1);
    // Opened after the SPE event on the same CPU, so the simulation owns it.
    auto companion = OpenMapped(SwitchAttr(), -1, 1, 1);
    ASSERT_NE(companion.id, 0u);
    // Nor is a dummy event on another CPU, or one without switch records, the simulation's.
    auto noSwitch = SwitchAttr();
    noSwitch.context_switch = 0;
    const int other = Open(SwitchAttr(), -1, 0);
    const int plain = Open(noSwitch, -1, 1);
    ASSERT_GE(other, 0);
    ASSERT_GE(plain, 0);
    // Empty optionals in the filter match any CPU or pid, yet only the companion is found.
    EXPECT_EQ(simpmu::FindEvents({PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, std::nullopt, std::nullopt}),
              std::vector<uint64_t>{companion.id});
    close(other);
    close(plain);

    // A switch-out naming the incoming task 50/51, with the outgoing task in the trailer.
    ASSERT_TRUE(simpmu::PushSwitchCpuWide(companion.id, {true, false, 50, 51}, {40, 41, 9000, 1}));
    ASSERT_TRUE(simpmu::PushSwitchCpuWide(companion.id, {false, false, 40, 41}, {50, 51, 9001, 1}));
    RingReader ring(companion.base);
    const auto records = ring.Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(At<uint32_t>(records[0], 0), static_cast<uint32_t>(PERF_RECORD_SWITCH_CPU_WIDE));
    EXPECT_EQ(At<uint16_t>(records[0], 4), PERF_RECORD_MISC_SWITCH_OUT);
    EXPECT_EQ(At<uint32_t>(records[0], 8), 50u);
    EXPECT_EQ(At<uint32_t>(records[0], 12), 51u);
    EXPECT_EQ(At<uint64_t>(records[0], 16), 9000u);
    // 8 header + 8 pid/tid + 8 time, since the trailer has TIME only.
    EXPECT_EQ(records[0].size(), 24u);
    // A switch-in carries no misc flags.
    EXPECT_EQ(At<uint16_t>(records[1], 4), 0u);
    companion.Release();
    cpu.Release();
}

TEST_F(SimPmuTest, InjectedFailuresHitTheMatchingCallsOnly)
{
    // The filter is {type, config, cpu, pid}; unset fields match anything. A fault without a count
    // hits one call only, so the second open succeeds.
    simpmu::FailOpen({CORE_PMU_TYPE, 0x11, std::nullopt, std::nullopt}, EBUSY);
    auto attr = Attr(CORE_PMU_TYPE, 0x11);
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
    EXPECT_EQ(Open(attr, -1, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    const int fd = Open(attr, -1, 0);
    ASSERT_GE(fd, 0);

    // Only ENABLE fails, for the next two calls; DISABLE passes.
    simpmu::FailIoctl({}, PERF_EVENT_IOC_ENABLE, EIO, 2);
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), -1);
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);

    // The event is on CPU 0, so this fault hits the first read. The short read is applied to the
    // read after it.
    simpmu::FailRead({std::nullopt, std::nullopt, 0, std::nullopt}, EINTR);
    simpmu::ShortRead({}, 16);
    uint64_t words[4] = {};
    EXPECT_EQ(read(fd, words, sizeof(words)), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(read(fd, words, sizeof(words)), 16);
    EXPECT_EQ(read(fd, words, sizeof(words)), 32);

    simpmu::FailMmap({CORE_PMU_TYPE, std::nullopt, std::nullopt, std::nullopt}, ENOMEM);
    EXPECT_EQ(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);

    // A fault for another CPU leaves this event alone; an endless one stays until cleared.
    simpmu::FailRead({std::nullopt, std::nullopt, 5, std::nullopt}, EIO, -1);
    EXPECT_EQ(read(fd, words, sizeof(words)), 32);
    simpmu::FailRead({}, EIO, -1);
    EXPECT_EQ(read(fd, words, sizeof(words)), -1);
    EXPECT_EQ(read(fd, words, sizeof(words)), -1);
    simpmu::ClearFaults();
    EXPECT_EQ(read(fd, words, sizeof(words)), 32);
    close(fd);
}

TEST_F(SimPmuTest, HangUpReportsEpollHupLikeAnExitedTask)
{
    const int fd = Open(Attr(CORE_PMU_TYPE, 0x11), getpid(), 1);
    ASSERT_GE(fd, 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event reg{};
    reg.events = EPOLLIN | EPOLLRDHUP;
    reg.data.fd = fd;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &reg), 0);
    epoll_event got{};
    EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);

    // Ending the task hangs up every event bound to it.
    simpmu::EndTask(getpid());
    ASSERT_EQ(epoll_wait(ep, &got, 1, 0), 1);
    EXPECT_TRUE(got.events & EPOLLHUP);
    EXPECT_TRUE(simpmu::Info(simpmu::FindEvent(CORE_PMU_TYPE, 0x11, 1, getpid())).hungUp);
    // The counter can still be read and closed as usual.
    uint64_t value = 1;
    // The event was never enabled, so its value is 0.
    EXPECT_EQ(read(fd, &value, sizeof(value)), 8);
    EXPECT_EQ(value, 0u);
    close(ep);
    close(fd);
}

TEST_F(SimPmuTest, HostEventsPassThroughToTheKernel)
{
    auto attr = Attr(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK);
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    const int fd = Open(attr, 0, -1);
    ASSERT_GE(fd, 0) << strerror(errno);
    // No software event is registered with the simulation; the descriptor is the kernel's.
    EXPECT_TRUE(simpmu::FindEvents({PERF_TYPE_SOFTWARE, std::nullopt, std::nullopt, std::nullopt}).empty());
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);
    volatile uint64_t spin = 0;
    // Busy work so that the task clock and its times become nonzero.
    for (int i = 0; i < 2000000; ++i) {
        spin = spin + 1;
    }
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    const auto values = ReadWords(fd, 3);
    EXPECT_GT(values[0], 0u);
    EXPECT_GT(values[1], 0u);
    EXPECT_EQ(ioctl(fd, PERF_EVENT_IOC_SET_BPF, -1), -1); // the kernel's own answer, not the simulation's

    // Injected faults reach host events too.
    simpmu::FailRead({PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, std::nullopt, std::nullopt}, EIO);
    uint64_t words[3];
    EXPECT_EQ(read(fd, words, sizeof(words)), -1);
    EXPECT_EQ(errno, EIO);
    simpmu::ShortRead({PERF_TYPE_SOFTWARE, std::nullopt, std::nullopt, std::nullopt}, 8);
    EXPECT_EQ(read(fd, words, sizeof(words)), 8);
    close(fd);
}

// A thread's id through syscall, asked from a frame that holds an array: under AddressSanitizer the frame
// then starts with the array's guard zone, right above the call, where an argument the caller did not pass
// would be read from.
long ThreadIdBesideAnArray()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    // No argument beyond the call number is passed.
    return syscall(SYS_gettid);
}

// Every call but perf_event_open and move_pages reaches the kernel with exactly the arguments it was given,
// however many that is, and the kernel's result and errno come back. Each call is made on a new thread, as
// programs ask for a thread's own id.
TEST(SimPmuSyscall, OtherCallsReachTheKernelWithTheirOwnArguments)
{
    // Two pages, 'a' then 'b': a mapping's offset, the sixth argument, picks the page it shows.
    const int file = memfd_create("simpmu-syscall", MFD_CLOEXEC);
    ASSERT_GE(file, 0) << strerror(errno);
    std::string text(PAGE, 'a');
    text.append(PAGE, 'b');
    ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Calls SYS_mmap directly so that all six arguments pass through syscall. It yields the first
    // byte of the mapped page, or -1 on failure.
    const auto firstByteAt = [file](long offset) {
        void* page = reinterpret_cast<void*>(syscall(SYS_mmap, nullptr, PAGE, PROT_READ, MAP_SHARED, file, offset));
        if (page == MAP_FAILED) {
            return -1L;
        }
        const long first = *static_cast<const char*>(page);
        munmap(page, PAGE);
        return first;
    };
    struct Case {
        const char* name;
        std::function<long()> call;
        std::function<long()> expected; // on the calling thread
        int err;                        // when expected is -1
    };
    const Case cases[] = {
        {"gettid, no argument", ThreadIdBesideAnArray, [] { return static_cast<long>(gettid()); }, 0},
        {"close of no descriptor", [] { return syscall(SYS_close, -1); }, [] { return -1L; }, EBADF},
        {"mmap of the second page", [&] { return firstByteAt(static_cast<long>(PAGE)); }, [] { return long{'b'}; }, 0},
        {"mmap at an offset inside a page", [&] { return firstByteAt(static_cast<long>(PAGE / 2)); },
         [] { return -1L; }, EINVAL},
    };
    for (const Case& c : cases) {
        long result = 0;
        long expected = 0;
        int err = 0;
        // Each call and its expected value run on the same new thread, since thread ids differ per
        // thread. errno is saved before expected() can change it.
        std::thread([&] {
            errno = 0;
            result = c.call();
            err = errno;
            expected = c.expected();
        }).join();
        EXPECT_EQ(result, expected) << c.name;
        if (expected == -1) {
            EXPECT_EQ(err, c.err) << c.name;
        }
    }
    close(file);
}

TEST_F(SimPmuTest, LeakReportNamesOpenDescriptorsAndMappingsUntilReleased)
{
    auto ev = OpenMapped(SamplingAttr(), -1, 0, 2);
    ASSERT_NE(ev.base, MAP_FAILED);
    const std::string event = "simulated event type 1001 config 0x11 cpu 0 pid -1\n";
    const std::string ring = "ring mapping of " + std::to_string(3 * PAGE) + " bytes still mapped: " + event;
    // Open descriptors are listed before ring mappings, and the ring size includes its header
    // page.
    EXPECT_EQ(simpmu::LeakReport(), "descriptor " + std::to_string(ev.fd) + " still open: " + event + ring);

    // The event outlives its descriptor while mapped, as in the kernel; a partial unmap keeps the rest.
    close(ev.fd);
    EXPECT_EQ(simpmu::LeakReport(), ring);
    EXPECT_TRUE(simpmu::Info(ev.id).ringMapped);
    // Unmapping just the header page leaves the two data pages reported.
    munmap(ev.base, PAGE);
    EXPECT_EQ(simpmu::LeakReport(), "ring mapping of " + std::to_string(2 * PAGE) + " bytes still mapped: " + event);
    munmap(static_cast<uint8_t*>(ev.base) + PAGE, 2 * PAGE);
    EXPECT_EQ(simpmu::LeakReport(), "");
    // Once the last page is gone the event is destroyed, so Info throws.
    EXPECT_THROW(simpmu::Info(ev.id), std::out_of_range);

    const int host = Open(Attr(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK), 0, -1);
    ASSERT_GE(host, 0);
    EXPECT_EQ(simpmu::LeakReport(),
              "descriptor " + std::to_string(host) + " still open: host event type 1 config 0x1 cpu -1 pid 0\n");
    close(host);

    // A second close of either kind of descriptor is reported once.
    EXPECT_EQ(close(host), -1);
    const int owned = Open(Attr(CORE_PMU_TYPE, 0x11), -1, 0);
    ASSERT_GE(owned, 0);
    ASSERT_EQ(close(owned), 0);
    EXPECT_EQ(close(owned), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(simpmu::LeakReport(), "descriptor " + std::to_string(host) +
                                        " closed twice: host event type 1 config 0x1 cpu -1 pid 0\n"
                                        "descriptor " +
                                        std::to_string(owned) + " closed twice: " + event);
    // Double closes are reported once; the report is emptied by the call that returned them.
    EXPECT_EQ(simpmu::LeakReport(), "");
    // A number taken again by another descriptor and closed once more is no second close.
    const int reused = Open(Attr(CORE_PMU_TYPE, 0x11), -1, 0);
    ASSERT_EQ(close(reused), 0);
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(file, reused);
    // The reused number now belongs to a plain file, so closing it counts as a new close, not a
    // second one.
    EXPECT_EQ(close(file), 0);
    EXPECT_EQ(simpmu::LeakReport(), "");
}

// The code under test drives events from several threads (fork following runs two of its own) while
// a model or a test writes records.
TEST_F(SimPmuTest, EventsCanBeDrivenFromSeveralThreadsAtOnce)
{
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread uses its own config, so FindEvent finds only its own event. Failures go to
        // an atomic flag instead of expectations.
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < 100; ++i) {
                auto attr = SamplingAttr();
                attr.config = 0x100 + t;
                const int fd = Open(attr, -1, t % 2);
                void* ring = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                const uint64_t id = simpmu::FindEvent(CORE_PMU_TYPE, 0x100 + t, t % 2, -1);
                uint64_t words[2] = {};
                if (fd < 0 || ring == MAP_FAILED || id == 0 || ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0 ||
                    !simpmu::PushSample(id, {}) || read(fd, words, sizeof(words)) != 16 || words[1] != id) {
                    failed = true;
                }
                munmap(ring, 2 * PAGE);
                close(fd);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
}

// A model whose reads take a while, so that another thread forks while the simulation is busy.
class SlowModel : public simpmu::EventModel
{
public:
    // Set before the sleep, so the main thread knows a read is underway when it forks.
    std::atomic<bool> reading{false};

    void OnRead(const simpmu::EventInfo&, simpmu::CounterValues&) override
    {
        reading = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

TEST_F(SimPmuTest, ChildForkedWhileTheSimulationIsBusyCanStillUseIt)
{
    auto model = std::make_shared<SlowModel>();
    simpmu::SetModel(model);
    const int fd = Open(Attr(CORE_PMU_TYPE, 0x11), -1, 0);
    ASSERT_GE(fd, 0);
    std::thread reader([fd] {
        uint64_t value = 0;
        EXPECT_EQ(read(fd, &value, sizeof(value)), 8);
    });
    while (!model->reading) {
        std::this_thread::yield();
    }
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits the open descriptor, so a non-empty report exits 0. A deadlock on the
        // simulation's lock would stop the child from exiting at all.
        _exit(simpmu::LeakReport().empty() ? 1 : 0); // the descriptor is still open here
    }
    reader.join();
    int status = -1;
    // When WaitFor gives up, the child is killed and reaped so no process is left behind.
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung on the simulation's lock";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(fd);
}

// A model that counts while enabled and announces each enable with a sample.
class TickingModel : public simpmu::EventModel
{
public:
    std::vector<simpmu::Change> changes;

    void OnChange(const simpmu::EventInfo& event, simpmu::Change change) override
    {
        changes.push_back(change);
        // A sample is pushed only when the ring is mapped, since without a ring it would be
        // dropped.
        if (change == simpmu::Change::ENABLE && event.ringMapped) {
            simpmu::PushSample(event.id, {});
        }
    }
    void OnRead(const simpmu::EventInfo& event, simpmu::CounterValues& counter) override
    {
        // Time enabled grows on every read; value and time running grow only while enabled.
        counter.timeEnabled += 10;
        if (event.enabled) {
            counter.value += 100;
            counter.timeRunning += 10;
        }
    }
};

TEST_F(SimPmuTest, InstalledModelDecidesWhatReadsAndStateChangesProduce)
{
    auto model = std::make_shared<TickingModel>();
    simpmu::SetModel(model);
    auto attr = SamplingAttr();
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    auto ev = OpenMapped(attr, getpid(), 0, 1);
    ASSERT_NE(ev.base, MAP_FAILED);
    ASSERT_EQ(ioctl(ev.fd, PERF_EVENT_IOC_ENABLE, 0), 0);
    EXPECT_EQ(ReadWords(ev.fd, 3), (std::vector<uint64_t>{100, 10, 10}));
    ASSERT_EQ(ioctl(ev.fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    // Traced: after the enable read the counter is {100, 10, 10}; the read after disable adds 10
    // enabled time only, giving {100, 20, 10}.
    EXPECT_EQ(ReadWords(ev.fd, 3), (std::vector<uint64_t>{100, 20, 10}));
    EXPECT_EQ(RingReader(ev.base).Drain().size(), 1u);
    ev.Release();
    // CLOSE arrives after Release has unmapped and closed the event.
    EXPECT_EQ(model->changes, (std::vector<simpmu::Change>{simpmu::Change::OPEN, simpmu::Change::ENABLE,
                                                           simpmu::Change::DISABLE, simpmu::Change::CLOSE}));
}

// The sample_id trailer of a record of the layout below: pid, tid, time, id, cpu, identifier.
simpmu::SampleId TrailerOf(const std::vector<uint8_t>& record)
{
    // Assumes the 40-byte trailer of SamplingAttr's sample type: pid +0, tid +4, time +8, id +16,
    // cpu +24, identifier +32.
    const size_t at = record.size() - 40;
    return {At<uint32_t>(record, at), At<uint32_t>(record, at + 4), At<uint64_t>(record, at + 8),
            At<uint32_t>(record, at + 24)};
}

std::string TextAt(const std::vector<uint8_t>& record, size_t offset)
{
    // Reads up to the NUL the record's text carries.
    return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

// Records the host kernel writes for a software event, decoded and encoded again with the same attr,
// must come out byte for byte as the kernel wrote them.
class SimPmuRecords : public ::testing::TestWithParam<bool>
{
};

TEST_P(SimPmuRecords, EncodersReproduceTheHostKernelsRecords)
{
    const bool mmap2 = GetParam();
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.sample_period = 200000;
    attr.sample_type = 0x105E7;
    attr.read_format = PERF_FORMAT_ID;
    attr.disabled = 1;
    attr.mmap = attr.comm = attr.task = attr.sample_id_all = 1;
    attr.mmap2 = mmap2;
    const int fd = Open(attr, 0, -1);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint64_t id = 0;
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ID, &id), 0);
    // One header page and 64 data pages, so the run does not lose records.
    const size_t len = 65 * PAGE;
    void* base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(base, MAP_FAILED);

    char oldName[16] = {};
    prctl(PR_GET_NAME, oldName);
    // Between enable and disable, the name change yields COMM, the executable mapping MMAP or
    // MMAP2, the thread FORK, and the spin samples.
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);
    prctl(PR_SET_NAME, "simpmu-probe");
    const int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    void* code = mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, exe, 0);
    std::thread([] {}).join();
    volatile uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i) {
        spin = spin + 1;
    }
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    // The old name is restored for later tests.
    prctl(PR_SET_NAME, oldName);
    munmap(code, PAGE);
    close(exe);

    const simpmu::RecordSource src{id, id};
    std::map<uint32_t, int> compared;
    for (const auto& record : RingReader(base).Drain()) {
        const auto type = At<uint32_t>(record, 0);
        const auto misc = At<uint16_t>(record, 4);
        std::vector<uint8_t> again;
        if (type == PERF_RECORD_SAMPLE) {
            simpmu::Sample s;
            s.misc = misc;
            // The offsets match the layout checked in RingCarriesRecordsInTheKernelLayout.
            s.ip = At<uint64_t>(record, 16);
            s.pid = At<uint32_t>(record, 24);
            s.tid = At<uint32_t>(record, 28);
            s.time = At<uint64_t>(record, 32);
            s.cpu = At<uint32_t>(record, 48);
            s.period = At<uint64_t>(record, 56);
            const auto nr = At<uint64_t>(record, 64);
            // The callchain and raw size must lie inside the record before they are read.
            ASSERT_LE(72 + nr * 8 + 4, record.size());
            for (uint64_t i = 0; i < nr; ++i) {
                s.callchain.push_back(At<uint64_t>(record, 72 + i * 8));
            }
            const size_t rawAt = 72 + nr * 8;
            const auto rawSize = At<uint32_t>(record, rawAt);
            ASSERT_LE(rawAt + 4 + rawSize, record.size());
            s.raw.assign(record.begin() + rawAt + 4, record.begin() + rawAt + 4 + rawSize);
            again = simpmu::EncodeSample(attr, src, s);
        } else if (type == PERF_RECORD_COMM) {
            again = simpmu::EncodeComm(attr, src,
                                       {At<uint32_t>(record, 8), At<uint32_t>(record, 12), TextAt(record, 16),
                                        (misc & PERF_RECORD_MISC_COMM_EXEC) != 0},
                                       TrailerOf(record));
        } else if (type == PERF_RECORD_MMAP) {
            again = simpmu::EncodeMmap(attr, src,
                                       {At<uint32_t>(record, 8), At<uint32_t>(record, 12), At<uint64_t>(record, 16),
                                        At<uint64_t>(record, 24), At<uint64_t>(record, 32), TextAt(record, 40), misc},
                                       TrailerOf(record));
        } else if (type == PERF_RECORD_MMAP2) {
            simpmu::Mmap2Record m;
            m.pid = At<uint32_t>(record, 8);
            m.tid = At<uint32_t>(record, 12);
            m.addr = At<uint64_t>(record, 16);
            m.len = At<uint64_t>(record, 24);
            m.pgoff = At<uint64_t>(record, 32);
            m.maj = At<uint32_t>(record, 40);
            m.min = At<uint32_t>(record, 44);
            m.ino = At<uint64_t>(record, 48);
            m.inoGeneration = At<uint64_t>(record, 56);
            m.prot = At<uint32_t>(record, 64);
            m.flags = At<uint32_t>(record, 68);
            m.fileName = TextAt(record, 72);
            m.misc = misc;
            again = simpmu::EncodeMmap2(attr, src, m, TrailerOf(record));
        } else if (type == PERF_RECORD_FORK || type == PERF_RECORD_EXIT) {
            again = simpmu::EncodeTask(attr, src, type,
                                       {At<uint32_t>(record, 8), At<uint32_t>(record, 12), At<uint32_t>(record, 16),
                                        At<uint32_t>(record, 20), At<uint64_t>(record, 24)},
                                       TrailerOf(record));
        } else {
            // Other record types, such as LOST, are not compared.
            continue;
        }
        EXPECT_EQ(again, record) << "record type " << type;
        ++compared[type];
    }
    munmap(base, len);
    close(fd);
    EXPECT_GT(compared[PERF_RECORD_SAMPLE], 10);
    EXPECT_GE(compared[PERF_RECORD_COMM], 1);
    EXPECT_GE(compared[mmap2 ? PERF_RECORD_MMAP2 : PERF_RECORD_MMAP], 1);
    EXPECT_GE(compared[PERF_RECORD_FORK], 1);
    EXPECT_EQ(simpmu::LeakReport(), "");
}

// Runs once with mmap2 off and once with it on.
INSTANTIATE_TEST_SUITE_P(MmapAndMmap2, SimPmuRecords, ::testing::Bool());

// Runs the probe program, which is not linked with the simulation, with or without the preload.
int RunProbe(bool preload)
{
    // The child sets the preload only in its own environment before exec. Exit code 127 means exec
    // failed. The result is the exit status, or 128 plus the signal number.
    const pid_t child = fork();
    if (child == 0) {
        if (preload) {
            setenv("LD_PRELOAD", SIMPMU_PRELOAD_LIB, 1);
            // Under the sanitizers the preloaded library comes before their runtime on purpose.
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        }
        execl(SIMPMU_PRELOAD_PROBE, SIMPMU_PRELOAD_PROBE, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SimPmuPreload, WholeProgramSeesSimulatedEventsThroughThePreloadedLibrary)
{
    // Without the preload, the probe's first step fails with status 1; with it, every step passes.
    EXPECT_EQ(RunProbe(false), 1); // the host kernel has no such PMU
    EXPECT_EQ(RunProbe(true), 0);
}

} // namespace
