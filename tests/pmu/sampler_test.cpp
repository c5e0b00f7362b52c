#include "pmu/sampler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pmu/common.h"
#include "pmu/trace_pointer_parser.h"
#include "symbol/symbol_resolve.h"
#include "tests/hang_limit.h"
#include "tests/pmu/sim_pmu_fixture.h"
#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;

namespace
{

const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

const uint64_t KERNEL_MARKER = PERF_CONTEXT_KERNEL;
const uint64_t USER_MARKER = PERF_CONTEXT_USER;

struct Pass {
    std::vector<PmuData> data;
    std::vector<PerfSampleIps> ips;
    int result = -1;
};

Pass ReadPass(PerfSampler& sampler)
{
    Pass pass;
    ExtStore ext;
    pass.result = sampler.Read(pass.data, pass.ips, ext);
    return pass;
}

// The software clock sampled every 100 µs of CPU time: samples on any machine, with or without a PMU.
PmuEvt CpuClockSampling()
{
    PmuEvt evt;
    evt.type = PERF_TYPE_SOFTWARE;
    evt.config = PERF_COUNT_SW_CPU_CLOCK;
    evt.collectType = SAMPLING;
    evt.period = 100000;
    return evt;
}

// Burns `cpuMs` milliseconds of this process's own CPU time, however long the machine makes that take.
void SpinCpuTime(long cpuMs)
{
    timespec now{};
    volatile unsigned long spin = 0;
    do {
        ++spin;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while (now.tv_sec * 1000L + now.tv_nsec / 1000000L < cpuMs);
}

// Samplers of one event for one process on every online CPU (inherited events map their rings
// per CPU only), opened and started.
class PerCpuSamplers
{
public:
    PerCpuSamplers(PmuEvt& evt, pid_t pid, int symMode)
    {
        for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN) && result == 0; ++cpu) {
            samplers.push_back(std::make_unique<PerfSampler>(cpu, pid, &evt, &procMap, std::make_shared<PerfMmap>()));
            samplers.back()->symMode = symMode;
            result = samplers.back()->Init(false, -1);
            if (result == 0) {
                result = samplers.back()->Start();
            }
        }
    }

    // Reads every ring once into `pass`; the first failing read's code, 0 when all succeed.
    int ReadAll(Pass& pass)
    {
        ExtStore ext;
        for (auto& sampler : samplers) {
            if (int code = sampler->Read(pass.data, pass.ips, ext); code != 0) {
                return code;
            }
        }
        return 0;
    }

    // The events' counts added up (for a clock, the nanoseconds it ran while the process and the children
    // that inherited its events were on a CPU; a child's count joins once the child has exited); false when
    // one cannot be read.
    bool Count(uint64_t& total) const
    {
        total = 0;
        for (const auto& sampler : samplers) {
            uint64_t valueAndId[2] = {}; // read_format ID
            if (read(sampler->fd, valueAndId, sizeof(valueAndId)) != static_cast<ssize_t>(sizeof(valueAndId))) {
                return false;
            }
            total += valueAndId[0];
        }
        return true;
    }

    int result = 0; // the first failing open or start
    ProcMap procMap;
    std::vector<std::unique_ptr<PerfSampler>> samplers;
};

// Context switches of this process so far, voluntary or not.
long ContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The address ranges this process has mapped executable, from /proc/self/maps: a child forked from it
// runs in these until it starts another program.
std::vector<std::pair<uint64_t, uint64_t>> OwnCodeRanges()
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        uint64_t start = 0;
        uint64_t end = 0;
        char dash = 0;
        std::string perms;
        if (fields >> std::hex >> start >> dash >> end >> perms && perms.size() > 2 && perms[2] == 'x') {
            ranges.emplace_back(start, end);
        }
    }
    return ranges;
}

// True when thread `tid` sleeps in a read of descriptor `fd` (its current system call, from /proc).
bool BlockedInRead(pid_t tid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
    long number = -1;
    unsigned long firstArgument = 0;
    return static_cast<bool>(in >> number >> std::hex >> firstArgument) && number == SYS_read &&
           firstArgument == static_cast<unsigned long>(fd);
}

class SimSamplerTest : public SimPmuFixture
{
protected:
    // A sampler of the simulated core PMU on CPU 0 for `pid`, opened and mapped.
    std::unique_ptr<PerfSampler> Open(int pid, int symMode, bool withCallChain)
    {
        evt.withCallChain = withCallChain;
        auto sampler = std::make_unique<PerfSampler>(0, pid, &evt, &procMap, std::make_shared<PerfMmap>());
        sampler->symMode = symMode;
        EXPECT_EQ(sampler->Init(false, -1), 0);
        id = simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x11, 0, pid);
        EXPECT_NE(id, 0u);
        return sampler;
    }

    void TearDown() override
    {
        PerfSampler::pages = 128;
        SimPmuFixture::TearDown();
    }

    PmuEvt evt = SimCoreEvent(SAMPLING);
    ProcMap procMap;
    uint64_t id = 0;
};

} // namespace

TEST_F(SimSamplerTest, SamplesCarryTheirFieldsAndCallChainsWithoutMarkers)
{
    struct Case {
        int symMode;
        bool withCallChain;
        std::vector<unsigned long> ips;
    };
    const Case cases[] = {
        {SYMBOL_ELF_DWARF, true, {0x30, 0x20, 0x10}},
        {SYMBOL_ELF, false, {0x10}},
        {SYMBOL_NONE, true, {}},
    };
    for (const auto& c : cases) {
        auto sampler = Open(-1, c.symMode, c.withCallChain);
        ASSERT_EQ(ReadPass(*sampler).data.size(), 0u);
        simpmu::Sample sample;
        sample.ip = 0x10;
        sample.pid = 77;
        sample.tid = 78;
        sample.cpu = 0;
        sample.period = 4000;
        sample.callchain = {KERNEL_MARKER, 0x10, USER_MARKER, 0x20, 0x30};
        ASSERT_TRUE(simpmu::PushSample(id, sample));
        Pass pass = ReadPass(*sampler);
        ASSERT_EQ(pass.result, 0);
        ASSERT_EQ(pass.data.size(), 1u);
        ASSERT_EQ(pass.ips.size(), 1u);
        EXPECT_EQ(pass.ips[0].ips, c.ips) << "symbol mode " << c.symMode;
        EXPECT_EQ(pass.data[0].pid, 77);
        EXPECT_EQ(pass.data[0].tid, 78);
        EXPECT_EQ(pass.data[0].cpu, 0u);
        EXPECT_EQ(pass.data[0].period, 4000u);
        EXPECT_EQ(pass.data[0].count, 0u);
        EXPECT_EQ(pass.data[0].rawData, nullptr);
        EXPECT_EQ(ReadPass(*sampler).data.size(), 0u);
        sampler->Close();
    }
}

TEST_F(SimSamplerTest, ThreadsComeFromCommAndForkRecords)
{
    auto sampler = Open(-1, SYMBOL_NONE, false);
    ASSERT_TRUE(simpmu::PushComm(id, {500, 501, "worker"}));
    ASSERT_TRUE(simpmu::PushComm(id, {500, 501, "renamed"}));
    ASSERT_TRUE(simpmu::PushFork(id, {static_cast<uint32_t>(getpid()), 1, static_cast<uint32_t>(getpid()), 1, 0}));
    simpmu::Sample first;
    first.pid = 500;
    first.tid = 501;
    simpmu::Sample second;
    second.pid = static_cast<uint32_t>(getpid());
    second.tid = static_cast<uint32_t>(getpid());
    ASSERT_TRUE(simpmu::PushSample(id, first));
    ASSERT_TRUE(simpmu::PushSample(id, second));
    Pass pass = ReadPass(*sampler);
    ASSERT_EQ(pass.data.size(), 2u);

    ASSERT_EQ(procMap.count(501), 1u);
    EXPECT_EQ(procMap[501]->tgid, 500);
    EXPECT_STREQ(procMap[501]->comm, "worker");
    ASSERT_EQ(procMap.count(getpid()), 1u);
    EXPECT_EQ(procMap[getpid()]->tgid, getpid());
    // A system-wide sampler names each sample after its own thread.
    EXPECT_STREQ(pass.data[0].comm, "worker");
    ASSERT_NE(pass.data[1].comm, nullptr);
    EXPECT_STREQ(pass.data[1].comm, procMap[getpid()]->comm);
}

TEST_F(SimSamplerTest, PerThreadSamplerLeavesTheNameToItsList)
{
    auto sampler = Open(getpid(), SYMBOL_NONE, false);
    simpmu::Sample sample;
    sample.pid = static_cast<uint32_t>(getpid());
    sample.tid = static_cast<uint32_t>(getpid());
    ASSERT_TRUE(simpmu::PushSample(id, sample));
    Pass pass = ReadPass(*sampler);
    ASSERT_EQ(pass.data.size(), 1u);
    EXPECT_EQ(pass.data[0].comm, nullptr);
}

TEST_F(SimSamplerTest, SamplesThatWrapTheRingAreDecodedLikeOthers)
{
    PerfSampler::pages = 1;
    auto sampler = Open(-1, SYMBOL_ELF, true);
    std::vector<unsigned long> expected;
    size_t seen = 0;
    // Enough passes of chains of varying length that many samples straddle the end of the ring.
    for (unsigned pass = 0; pass < 40; ++pass) {
        for (unsigned i = 0; i < 5; ++i) {
            simpmu::Sample sample;
            sample.tid = pass * 5 + i;
            sample.callchain.clear();
            for (unsigned frame = 0; frame < 1 + (pass + i) % 9; ++frame) {
                sample.callchain.push_back(0x1000 * (sample.tid + 1) + frame);
            }
            ASSERT_TRUE(simpmu::PushSample(id, sample));
        }
        Pass read = ReadPass(*sampler);
        ASSERT_EQ(read.data.size(), 5u);
        for (unsigned i = 0; i < 5; ++i) {
            unsigned tid = pass * 5 + i;
            EXPECT_EQ(read.data[i].tid, static_cast<int>(tid));
            unsigned frames = 1 + (pass + i) % 9;
            ASSERT_EQ(read.ips[i].ips.size(), frames);
            EXPECT_EQ(read.ips[i].ips.front(), 0x1000 * (tid + 1) + frames - 1);
            EXPECT_EQ(read.ips[i].ips.back(), 0x1000 * (tid + 1));
            ++seen;
        }
    }
    EXPECT_EQ(seen, 200u);
    EXPECT_EQ(simpmu::Info(id).lost, 0u);
}

TEST_F(SimSamplerTest, MappingRecordsFeedTheResolverInTheSymbolModes)
{
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    struct Case {
        int symMode;
        bool mmap2;
        uint32_t tid;
        bool recorded;
    };
    // Threads no process has: the modules can only come from the records.
    const Case cases[] = {
        {SYMBOL_ELF, true, 4000001, true},
        {SYMBOL_ELF_DWARF, false, 4000002, true},
        {SYMBOL_NONE, true, 4000003, false},
    };
    const uint64_t start = 0x7f0000000000;
    for (const auto& c : cases) {
        auto sampler = Open(-1, c.symMode, false);
        if (c.mmap2) {
            simpmu::Mmap2Record record;
            record.pid = record.tid = c.tid;
            record.addr = start;
            record.len = 0x100000;
            record.fileName = exe;
            ASSERT_TRUE(simpmu::PushMmap2(id, record));
        } else {
            // Kernels without MMAP2 records write the older layout.
            perf_event_attr attr = simpmu::Info(id).attr;
            attr.mmap2 = 0;
            simpmu::MmapRecord record{c.tid, c.tid, start, 0x100000, 0, exe};
            ASSERT_TRUE(simpmu::PushRecordBytes(id, simpmu::EncodeMmap(attr, {id, id}, record, {})));
        }
        EXPECT_EQ(ReadPass(*sampler).data.size(), 0u);
        Symbol* symbol = SymResolverMapAddr(static_cast<int>(c.tid), start + 0x10);
        bool recorded = symbol != nullptr && std::string(symbol->modulePath) == exe;
        EXPECT_EQ(recorded, c.recorded) << "symbol mode " << c.symMode;
        sampler->Close();
    }
    SymResolverDestroy();
}

TEST_F(SimSamplerTest, SampleWhoseChainOverrunsItIsSkipped)
{
    auto sampler = Open(-1, SYMBOL_ELF, true);
    simpmu::Sample good;
    good.tid = 9;
    good.callchain = {0x10};
    std::vector<uint8_t> bad(80, 0);
    perf_event_header header{PERF_RECORD_SAMPLE, 0, 80};
    std::memcpy(bad.data(), &header, sizeof(header));
    uint64_t nr = 1000;
    std::memcpy(bad.data() + 64, &nr, sizeof(nr));
    ASSERT_TRUE(simpmu::PushRecordBytes(id, bad));
    ASSERT_TRUE(simpmu::PushSample(id, good));
    Pass pass = ReadPass(*sampler);
    ASSERT_EQ(pass.data.size(), 1u);
    EXPECT_EQ(pass.data[0].tid, 9);
    EXPECT_EQ(pass.ips.size(), 1u);
}

TEST_F(SimSamplerTest, FailedMappingReleasesTheDescriptor)
{
    simpmu::FailMmap({simpmu::CORE_PMU_TYPE, {}, {}, {}}, ENOMEM);
    PerfSampler sampler(0, -1, &evt, &procMap, std::make_shared<PerfMmap>());
    EXPECT_EQ(sampler.Init(false, -1), 1014);
    EXPECT_LT(sampler.fd, 0);
    EXPECT_EQ(ReadPass(sampler).result, 9999);

    simpmu::FailOpen({simpmu::CORE_PMU_TYPE, {}, {}, {}}, EBUSY);
    EXPECT_EQ(sampler.Init(false, -1), 1012);
}

TEST_F(SimSamplerTest, OpensWithTheSampleLayoutItDecodes)
{
    evt.skipKernel = 1;
    evt.freqMode = 1;
    auto sampler = Open(-1, SYMBOL_NONE, false);
    perf_event_attr attr = simpmu::Info(id).attr;
    EXPECT_EQ(attr.sample_type, 0x105E7u);
    EXPECT_EQ(attr.read_format, static_cast<uint64_t>(PERF_FORMAT_ID));
    EXPECT_EQ(attr.sample_freq, 1000u);
    EXPECT_TRUE(attr.freq && attr.exclude_kernel && attr.disabled && attr.pinned && attr.inherit);
    EXPECT_TRUE(attr.mmap && attr.mmap2 && attr.comm && attr.task && attr.sample_id_all);
    EXPECT_FALSE(attr.exclude_user);
    sampler.reset();
}

// Sampling the CPU clock of a real process that forks and renames a child. What is checked holds on
// any machine, idle or loaded: no count of samples is asked for beyond one of each process (the kernel
// throttles an event whose samples come faster than it allows), and their time is compared with the
// clock's own count rather than with the CPU time of wait4, which leaves out the time a hypervisor took
// from the CPU while the processes ran and the clock counts.
TEST(KernelSamplerTest, ClockSamplesOfAForkingProcessWithCallChains)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    int go[2], spun[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(spun), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char byte;
        close(go[1]);
        close(spun[0]);
        close(done[1]);
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        pid_t grandchild = fork();
        if (grandchild == 0) {
            prctl(PR_SET_NAME, "qxgrand");
        }
        // Both stay alive, idle, until the rings are read, so the sampler can still look them up.
        SpinCpuTime(100);
        if (write(spun[1], "x", 1) != 1 || read(done[0], &byte, 1) < 0) {
            _exit(1);
        }
        if (grandchild > 0) {
            waitpid(grandchild, nullptr, 0);
        }
        _exit(0);
    }
    close(go[0]);
    close(spun[1]);
    close(done[0]);

    PmuEvt evt = CpuClockSampling();
    evt.withCallChain = 1;
    PerCpuSamplers samplers(evt, pid, SYMBOL_ELF);
    ASSERT_EQ(samplers.result, 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char byte;
    ASSERT_EQ(read(spun[0], &byte, 1), 1);
    ASSERT_EQ(read(spun[0], &byte, 1), 1);

    Pass pass;
    ASSERT_EQ(samplers.ReadAll(pass), 0);
    auto& data = pass.data;
    auto& ips = pass.ips;
    close(go[1]);
    close(spun[0]);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    uint64_t countedNs = 0;
    ASSERT_TRUE(samplers.Count(countedNs));

    ASSERT_EQ(data.size(), ips.size());
    std::map<int, size_t> samplesOfPid;
    uint64_t sampledNs = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        ++samplesOfPid[data[i].pid];
        // A clock timer that fires late reports the whole time the sample covers: whole periods.
        EXPECT_GT(data[i].period, 0u) << "sample " << i;
        EXPECT_EQ(data[i].period % evt.period, 0u) << "sample " << i << ": period " << data[i].period;
        sampledNs += data[i].period;
        EXPECT_LT(data[i].cpu, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))) << "sample " << i;
        EXPECT_FALSE(ips[i].ips.empty()) << "sample " << i << " of pid " << data[i].pid;
        for (unsigned long ip : ips[i].ips) {
            EXPECT_TRUE(IsValidIp(ip)) << "sample " << i << ": " << std::hex << ip;
        }
    }
    std::string seen;
    for (const auto& [samplePid, samples] : samplesOfPid) {
        seen += " pid " + std::to_string(samplePid) + ": " + std::to_string(samples);
    }
    // The timer that takes the samples runs only while the event counts. It runs on the monotonic clock and
    // the count on the scheduler's, which time synchronisation may slew apart by a fraction of a per mille:
    // a hundredth of the count and one period allow for that.
    EXPECT_LE(sampledNs, countedNs + countedNs / 100 + evt.period) << data.size() << " samples of" << seen;
    EXPECT_EQ(samplesOfPid.size(), 2u) << "samples of the child " << pid << " and of its own child:" << seen;
    EXPECT_EQ(samplesOfPid.count(pid), 1u) << "samples of the child " << pid << ":" << seen;
    // The forked child is known from its FORK record, by the name it gave itself.
    int grandchild = -1;
    for (const auto& entry : samplesOfPid) {
        if (entry.first != pid) {
            grandchild = entry.first;
        }
    }
    ASSERT_EQ(samplers.procMap.count(grandchild), 1u) << "grandchild " << grandchild;
    EXPECT_STREQ(samplers.procMap[grandchild]->comm, "qxgrand");
    EXPECT_EQ(samplers.procMap[grandchild]->tgid, grandchild);
}

// Samples of a trace point carry its raw fields, readable by name. A sample is taken at each switch of
// the process out of a CPU, as long as the kernel does not throttle the event; it never throttles the
// first sample of a tick, so at least one is there, and never more than the process's switches.
// The raw fields hold the kernel's own ids, those of the first pid namespace, whereas the sample's ids are
// given in the sampler's namespace; in a container the two differ, and the container cannot learn the
// first. What holds everywhere: the switch runs in the context of the task it switches out, so its
// prev_pid is the common_pid of the record's header, one and the same id in every sample, and prev_comm
// is the name the process gave itself.
TEST(KernelSamplerTest, TracePointSamplesCarryTheirRawFields)
{
    if (geteuid() != 0 || !TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root and tracefs";
    }
    std::string id;
    ASSERT_TRUE(ReadFirstWord(GetTraceEventDir() + "sched/sched_switch/id", id));
    const std::string name = "qx-switcher";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char byte;
        close(go[1]);
        prctl(PR_SET_NAME, name.c_str());
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        // A sleep whose timer expired before the task got to sleep (its CPU held by a hypervisor meanwhile)
        // switches nothing: the sleeps go on until one did.
        const long before = ContextSwitches();
        for (int i = 0; i < 5 || ContextSwitches() == before; ++i) {
            usleep(1000);
        }
        _exit(0);
    }
    close(go[0]);
    // Asleep in its read, the process bears its name: every switch sampled names it.
    const bool blocked = WaitFor([&] { return BlockedInRead(pid, go[0]); });

    PmuEvt evt;
    evt.type = PERF_TYPE_TRACEPOINT;
    evt.config = std::stoull(id);
    evt.pmuType = EVT_KIND_TRACE;
    evt.collectType = SAMPLING;
    evt.name = "sched:sched_switch";
    evt.period = 1;
    PerCpuSamplers samplers(evt, pid, SYMBOL_NONE);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(blocked) << "the process never slept in its read";
    ASSERT_EQ(samplers.result, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const long switches = usage.ru_nvcsw + usage.ru_nivcsw;

    Pass pass;
    ASSERT_EQ(samplers.ReadAll(pass), 0);
    auto& data = pass.data;
    ASSERT_GE(data.size(), 1u) << "the process switched " << switches << " times";
    EXPECT_LE(data.size(), static_cast<size_t>(switches)) << "the process switched " << switches << " times";
    std::set<int> prevPids;
    for (size_t i = 0; i < data.size(); ++i) {
        auto& record = data[i];
        EXPECT_EQ(record.tid, pid) << "sample " << i;
        ASSERT_NE(record.rawData, nullptr) << "sample " << i;
        char* raw = record.rawData->rawBytes;
        int prevPid = 0;
        int commonPid = 0;
        char prevComm[16] = {};
        EXPECT_EQ(PointerPasser::ParsePointer(raw, "prev_pid", &prevPid, sizeof(prevPid)), 0) << "sample " << i;
        EXPECT_EQ(PointerPasser::ParsePointer(raw, "common_pid", &commonPid, sizeof(commonPid)), 0) << "sample " << i;
        EXPECT_EQ(PointerPasser::ParsePointer(raw, "prev_comm", prevComm, sizeof(prevComm)), 0) << "sample " << i;
        EXPECT_GT(prevPid, 0) << "sample " << i;
        EXPECT_EQ(prevPid, commonPid) << "sample " << i;
        EXPECT_EQ(std::string(prevComm, strnlen(prevComm, sizeof(prevComm))), name) << "sample " << i;
        prevPids.insert(prevPid);
        PointerPasser::FreePointerData(raw);
        free(record.rawData);
    }
    EXPECT_EQ(prevPids.size(), 1u) << "the process was switched out under " << prevPids.size() << " ids";
}

// A process that starts a program after its sampler opened: the program's mapping records let the
// resolver name the modules of its samples. The sampler opens once the process sleeps in the read that
// lets it start the program, so that of the forked code only the few instructions between that read and
// the start run sampled; but a clock timer that fires late (a CPU held by a hypervisor, a loaded machine)
// may place a few samples there, which no mapping record covers, since they lie in the code the process
// had before the start. Every sample outside that code resolves. How many samples there are depends on the
// machine and on throttling: at least one, as the program runs for many periods.
TEST(KernelSamplerTest, MappingRecordsOfAStartedProgramResolveItsSamples)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::vector<std::pair<uint64_t, uint64_t>> forkedCode = OwnCodeRanges();
    ASSERT_FALSE(forkedCode.empty());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        execl("/bin/sh", "sh", "-c", "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    const bool blocked = WaitFor([&] { return BlockedInRead(pid, go[0]); });

    PmuEvt evt = CpuClockSampling();
    evt.skipKernel = 1;
    PerCpuSamplers samplers(evt, pid, SYMBOL_ELF);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(blocked) << "the process never slept in its read";
    ASSERT_EQ(samplers.result, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    Pass pass;
    ASSERT_EQ(samplers.ReadAll(pass), 0);
    auto& data = pass.data;
    auto& ips = pass.ips;
    ASSERT_GE(data.size(), 1u);
    const auto inForkedCode = [&forkedCode](uint64_t ip) {
        return std::any_of(forkedCode.begin(), forkedCode.end(),
                           [ip](const auto& range) { return ip >= range.first && ip < range.second; });
    };
    size_t resolved = 0;
    size_t beforeStart = 0;
    std::ostringstream unresolved;
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(ips[i].ips.size(), 1u) << "sample " << i;
        const uint64_t ip = ips[i].ips[0];
        Symbol* symbol = SymResolverMapAddr(data[i].tid, ip);
        if (symbol != nullptr && symbol->modulePath[0] == '/') {
            ++resolved;
        } else if (inForkedCode(ip)) {
            ++beforeStart;
        } else if (i - resolved - beforeStart < 10) {
            unresolved << " " << std::hex << ip << std::dec;
        }
    }
    EXPECT_GE(resolved, 1u) << "of " << data.size() << " samples, " << beforeStart << " before the start";
    EXPECT_EQ(resolved + beforeStart, data.size())
        << resolved << " of " << data.size() << " samples resolved, " << beforeStart
        << " before the start; the first others:" << unresolved.str();
    SymResolverDestroy();
}
