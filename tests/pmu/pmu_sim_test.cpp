// The C interface end to end: opening, driving, reading and closing tasks of simulated core and
// uncore events and of real trace points, inside the simulated machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pmu/common.h"
#include "pmu/pcerr.h"
#include "pmu/pmu.h"
#include "pmu/trace_pointer_parser.h"
#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"
#include "tests/pmu/child_process.h"
#include "tests/pmu/pmu_task.h"
#include "tests/pmu/sim_pmu_fixture.h"
#include "tests/pmu/tracefs_namespace.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"

extern "C" __attribute__((noinline)) int QxRegistrySampledFunction(int value)
{
    return value * 3 + 1;
}

extern "C" __attribute__((noinline)) unsigned long QxRegistrySpin(unsigned long rounds)
{
    volatile unsigned long sum = 0;
    for (unsigned long i = 0; i < rounds; ++i) {
        sum = sum + i * 7;
    }
    return sum;
}

// Called only through this pointer, which the optimiser cannot see through: a direct call with a constant lets it
// run a specialised copy of the function under another name ("QxRegistrySpin.constprop.0.isra.0").
unsigned long (*volatile const g_spin)(unsigned long) = QxRegistrySpin;

namespace
{

const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

// The uncore devices of uncore_machine.yaml, by their perf types.
constexpr uint32_t DDRC0_TYPE = simpmu::UNCORE_PMU_TYPE_FIRST;
constexpr uint32_t DDRC1_TYPE = simpmu::UNCORE_PMU_TYPE_FIRST + 1;
constexpr uint64_t RX_OPS_NUM = 0x10;
constexpr uint64_t RX_OUTER = 0x11;

class PmuInterfaceTest : public SimPmuFixture
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    }

    static std::string ErrorText() { return Perror(); }

    // A sampling task whose call chains resolve with ELF symbols.
    static int OpenWithCallStacks(Task& task, unsigned period)
    {
        PmuAttr* attr = task.Attr();
        attr->period = period;
        attr->withCallChain = 1;
        attr->resolveMode = SYMBOL_ELF;
        return PmuOpen(SAMPLING, attr);
    }

    // Descriptors of this process, perf and epoll ones included.
    static size_t OpenDescriptors()
    {
        std::vector<std::string> entries;
        SORVANT_PMU::ListDirEntries("/proc/self/fd", DT_LNK, entries);
        return entries.size();
    }

    // This process's descriptors, by number and close-on-exec flag. The listing reads the directory through a
    // descriptor of its own, closed again before the flags are asked for: it is not among them.
    static std::map<int, int> Descriptors()
    {
        std::vector<std::string> entries;
        SORVANT_PMU::ListDirEntries("/proc/self/fd", DT_LNK, entries);
        std::map<int, int> flags;
        for (const std::string& entry : entries) {
            const int fd = std::stoi(entry);
            const int fdFlags = fcntl(fd, F_GETFD);
            if (fdFlags >= 0) {
                flags[fd] = fdFlags;
            }
        }
        return flags;
    }

    // The descriptors opened since `before` that an exec passes on, each as "number -> what it is".
    static std::vector<std::string> KeptAcrossExec(const std::map<int, int>& before)
    {
        std::vector<std::string> kept;
        for (const auto& [fd, flags] : Descriptors()) {
            if (before.count(fd) == 0 && (flags & FD_CLOEXEC) == 0) {
                char target[256] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
                kept.push_back(std::to_string(fd) + " -> " + (length > 0 ? target : "?"));
            }
        }
        return kept;
    }

    // The one open event of a perf type, type and config; 0 when there is not exactly one.
    static uint64_t OnlyEvent(uint32_t type, uint64_t config)
    {
        auto ids = simpmu::FindEvents({type, config, {}, {}});
        return ids.size() == 1 ? ids[0] : 0;
    }

    int cpus = 0;
};

TEST_F(PmuInterfaceTest, RejectsEachBadAttributeWithItsCodeAndText)
{
    struct Case {
        std::string what;
        PmuTaskType type;
        Task task;
        int code;
        std::string text;
    };
    std::string cycles = "cycles";
    std::vector<Case> cases = {
        {"one CPU too many", COUNTING, Task{{cycles}, {}, {}, std::vector<int>(cpus + 1, 0)}, 1003,
         "Invalid numCpu: " + std::to_string(cpus + 1)},
        {"negative CPU", COUNTING, Task{{cycles}, {}, {}, {0, -2}}, 1003, "Invalid cpu id: -2"},
        {"CPU beyond the online ones", COUNTING, Task{{cycles}, {}, {}, {cpus}}, 1003,
         "Invalid cpu id: " + std::to_string(cpus)},
        {"negative pid", COUNTING, Task{{cycles}, {}, {12, -5, -7}, {}}, 1004, "Invalid pid: -5"},
        {"task type out of range", static_cast<PmuTaskType>(3), Task{{cycles}, {}, {}, {}}, 1019, "invalid task type"},
        {"groups for SPE", SPE_SAMPLING, Task{{cycles}, {1}, {}, {}}, 1036,
         "event group not support SPE_SAMPLING collect mode"},
        {"no event names", COUNTING, Task{}, 1005, "invalid event list"},
        {"second name unknown", COUNTING, Task{{cycles, "no_such_event", "task-clock"}, {}, {}, {}}, 1007,
         "Invalid event: no_such_event"},
        {"family without devices", COUNTING, Task{{"lumo_nope/rx_ops_num/"}, {}, {}, {}}, 1007,
         "Invalid uncore event lumo_nope/rx_ops_num/"},
        {"family without the event", COUNTING, Task{{"lumo_ddrc/no_such/"}, {}, {}, {}}, 1007,
         "Invalid uncore event lumo_ddrc/no_such/"},
        {"group of uncore events only", COUNTING,
         Task{{"lumo_ddrc0/rx_ops_num/", "lumo_ddrc1/rx_outer/"}, {4, 4}, {}, {}}, 1037,
         "event group not support all events is uncore event"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(PmuOpen(c.type, c.task.Attr()), -1) << c.what;
        EXPECT_EQ(Perrorno(), c.code) << c.what;
        EXPECT_EQ(ErrorText(), c.text) << c.what;
        EXPECT_TRUE(simpmu::FindEvents({}).empty()) << c.what << ": an event stayed open";
    }

    // Arrays and counts that disagree.
    Task task{{cycles}};
    PmuAttr* attr = task.Attr();
    attr->cpuCount = 1;
    EXPECT_EQ(PmuOpen(COUNTING, attr), -1);
    EXPECT_EQ(ErrorText(), "invalid cpu list");
    attr = task.Attr();
    attr->pidCount = 2;
    EXPECT_EQ(PmuOpen(COUNTING, attr), -1);
    EXPECT_EQ(ErrorText(), "invalid pid list");
    attr = task.Attr();
    attr->eventNames = nullptr;
    EXPECT_EQ(PmuOpen(COUNTING, attr), -1);
    EXPECT_EQ(ErrorText(), "invalid event list");
    attr = task.Attr();
    attr->eventNames[0] = nullptr;
    EXPECT_EQ(PmuOpen(COUNTING, attr), -1);
    EXPECT_EQ(Perrorno(), 1005);
    EXPECT_EQ(PmuOpen(COUNTING, nullptr), -1);
    EXPECT_EQ(Perrorno(), 1005);

    // The machine's maximum sample rate (100000) is the highest frequency accepted.
    attr = task.Attr();
    attr->freqMode = 1;
    attr->freq = 100001;
    EXPECT_EQ(PmuOpen(SAMPLING, attr), -1);
    EXPECT_EQ(ErrorText(), "invalid sample rate, please check /proc/sys/kernel/perf_event_max_sample_rate");
    task.cpus = {0};
    attr = task.Attr();
    attr->freqMode = 1;
    attr->freq = 100000;
    int pd = PmuOpen(SAMPLING, attr);
    ASSERT_GE(pd, 0) << Perror();
    EXPECT_EQ(Perrorno(), 0);
    PmuClose(pd);
}

TEST_F(PmuInterfaceTest, FamilyNameCountsEveryDeviceAndSumsThemUnderTheCallersName)
{
    const size_t descriptors = OpenDescriptors();
    int pd = -1;
    {
        // The caller's texts and arrays go as soon as the task is open.
        Task task{{"lumo_ddrc/rx_ops_num/", "lumo_ddrc0/rx_outer/"}};
        pd = PmuOpen(COUNTING, task.Attr());
        ASSERT_GE(pd, 0) << Perror();
    }
    uint64_t part0 = OnlyEvent(DDRC0_TYPE, RX_OPS_NUM);
    uint64_t part1 = OnlyEvent(DDRC1_TYPE, RX_OPS_NUM);
    uint64_t outer = OnlyEvent(DDRC0_TYPE, RX_OUTER);
    ASSERT_NE(part0, 0u);
    ASSERT_NE(part1, 0u);
    ASSERT_NE(outer, 0u);
    EXPECT_EQ(simpmu::Info(part0).pid, -1);
    EXPECT_EQ(simpmu::Info(part1).cpu, qx::sim::CurrentMachine()->CpusOfNode(1).front());
    EXPECT_FALSE(simpmu::Info(part0).enabled);

    ASSERT_EQ(PmuEnable(pd), 0);
    EXPECT_TRUE(simpmu::Info(part1).enabled);
    simpmu::ScriptReads(part0, {{5, 100, 100}});
    simpmu::ScriptReads(part1, {{7, 100, 100}});
    simpmu::ScriptReads(outer, {{3, 100, 100}});
    ASSERT_EQ(PmuDisable(pd), 0);
    EXPECT_FALSE(simpmu::Info(part0).enabled);

    PmuData* data = nullptr;
    ASSERT_EQ(PmuRead(pd, &data), 2) << Perror();
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_STREQ(data[0].eventName, "lumo_ddrc/rx_ops_num/");
    EXPECT_EQ(data[0].count, 12u);
    EXPECT_EQ(data[0].cpu, 0u);
    EXPECT_EQ(data[0].topology, nullptr);
    EXPECT_STREQ(data[1].eventName, "lumo_ddrc0/rx_outer/");
    EXPECT_EQ(data[1].count, 3u);
    ASSERT_NE(data[1].topology, nullptr);
    EXPECT_EQ(data[1].topology->node, 0);
    EXPECT_GT(data[0].timeMs, 0);
    PmuDataFree(data);
    PmuClose(pd);
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(PmuInterfaceTest, GroupsJoinCoreEventsAndSplitMixedOnes)
{
    // A core event and an uncore event cannot share a group: both open on their own, with a warning.
    Task mixed{{"cycles", "lumo_ddrc0/rx_ops_num/"}, {1, 1}, {}, {0}};
    int pd = PmuOpen(COUNTING, mixed.Attr());
    ASSERT_GE(pd, 0) << Perror();
    EXPECT_EQ(GetWarn(), 1002);
    EXPECT_EQ(std::string(GetWarnMsg()), "event group has uncore event, cann`t event group, disabling event group");
    uint64_t uncore = OnlyEvent(DDRC0_TYPE, RX_OPS_NUM);
    ASSERT_NE(uncore, 0u);
    EXPECT_EQ(simpmu::Info(uncore).leaderId, 0u);
    PmuClose(pd);
    EXPECT_EQ(GetWarn(), 0);

    Task core{{"cycles", "instructions"}, {2, 2}, {}, {0}};
    pd = PmuOpen(COUNTING, core.Attr());
    ASSERT_GE(pd, 0) << Perror();
    uint64_t leader = OnlyEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    uint64_t member = OnlyEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
    ASSERT_NE(member, 0u);
    EXPECT_EQ(simpmu::Info(member).leaderId, leader);
    // The caller's group array is read, never changed.
    EXPECT_EQ(core.Attr()->eventGroups[1].groupNo, 2);
    PmuClose(pd);
}

TEST_F(PmuInterfaceTest, UnknownDescriptorsStayUnknown)
{
    const int unknown = 4242;
    PmuData* data = nullptr;
    EXPECT_EQ(PmuRead(unknown, &data), -1);
    EXPECT_EQ(Perrorno(), 1006);
    EXPECT_EQ(ErrorText(), "invalid pd");
    // Enabling finds nothing to start and leaves the last code in place, and no entry behind.
    EXPECT_EQ(PmuEnable(unknown), 0);
    EXPECT_EQ(PmuDisable(unknown), 0);
    EXPECT_EQ(Perrorno(), 1006);
    EXPECT_EQ(PmuRead(unknown, &data), -1);
    PmuClose(unknown);
    EXPECT_EQ(Perrorno(), 1006);

    Task task{{"lumo_ddrc0/rx_ops_num/"}};
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0);
    PmuClose(pd);
    EXPECT_EQ(PmuEnable(pd), 0);
    EXPECT_EQ(PmuRead(pd, &data), -1);
    EXPECT_EQ(Perrorno(), 1006);
}

TEST_F(PmuInterfaceTest, FailedReadLendsNothingAndKeepsItsCode)
{
    Task task{{"lumo_ddrc0/rx_ops_num/"}};
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    simpmu::FailRead({DDRC0_TYPE, RX_OPS_NUM, {}, {}}, EIO);
    PmuData* data = reinterpret_cast<PmuData*>(&task);
    EXPECT_EQ(PmuRead(pd, &data), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(Perrorno(), 9999);

    simpmu::ScriptReads(OnlyEvent(DDRC0_TYPE, RX_OPS_NUM), {{9, 10, 10}});
    EXPECT_EQ(PmuRead(pd, &data), 1);
    EXPECT_EQ(Perrorno(), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0].count, 9u);
    PmuDataFree(data);
    PmuClose(pd);
}

TEST_F(PmuInterfaceTest, ArraysStayLentUntilFreedOrClosed)
{
    Task task{{"lumo_ddrc0/rx_ops_num/"}};
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    uint64_t id = OnlyEvent(DDRC0_TYPE, RX_OPS_NUM);
    ASSERT_EQ(PmuEnable(pd), 0);
    simpmu::ScriptReads(id, {{10, 10, 10}, {25, 20, 20}});
    PmuData* first = nullptr;
    PmuData* second = nullptr;
    ASSERT_EQ(PmuRead(pd, &first), 1);
    ASSERT_EQ(PmuRead(pd, &second), 1);
    EXPECT_EQ(second[0].count, 15u);

    PmuData* joined = nullptr;
    EXPECT_EQ(PmuAppendData(first, &joined), 1);
    ASSERT_NE(joined, nullptr);
    EXPECT_NE(joined, first);
    EXPECT_EQ(PmuAppendData(second, &joined), 2);
    EXPECT_EQ(PmuAppendData(joined, &joined), 4);
    // The copies do not depend on the arrays they came from.
    PmuDataFree(first);
    EXPECT_EQ(joined[0].count, 10u);
    EXPECT_EQ(joined[1].count, 15u);
    EXPECT_EQ(joined[3].count, 15u);

    PmuData stranger{};
    PmuData* none = nullptr;
    EXPECT_EQ(PmuAppendData(nullptr, &joined), 0);
    EXPECT_EQ(PmuAppendData(second, nullptr), 0);
    EXPECT_EQ(PmuAppendData(&stranger, &joined), 0);
    EXPECT_EQ(PmuAppendData(second, &none), 1);
    PmuData* strangerPtr = &stranger;
    EXPECT_EQ(PmuAppendData(second, &strangerPtr), 0);
    EXPECT_EQ(PmuAppendData(first, &strangerPtr), 0) << "a freed array is no longer lent";
    PmuDataFree(&stranger);
    PmuDataFree(nullptr);
    EXPECT_EQ(Perrorno(), 0);

    // The close takes back every array still lent: none of them is known afterwards.
    PmuClose(pd);
    for (PmuData* lent : {second, joined, none}) {
        PmuData* copy = nullptr;
        EXPECT_EQ(PmuAppendData(lent, &copy), 0);
        PmuDataFree(lent);
    }
}

TEST_F(PmuInterfaceTest, SampledCallStacksResolveThroughTheResolver)
{
    Task task{{"cycles"}, {}, {getpid()}, {0}};
    int pd = OpenWithCallStacks(task, 1000);
    ASSERT_GE(pd, 0) << Perror();
    uint64_t id = simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, getpid());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(PmuEnable(pd), 0);

    // Nothing sampled: no array, and success.
    PmuData* data = nullptr;
    EXPECT_EQ(PmuRead(pd, &data), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(Perrorno(), 0);

    auto address = reinterpret_cast<uint64_t>(&QxRegistrySampledFunction) + 4;
    simpmu::Sample sample;
    sample.ip = address;
    sample.pid = static_cast<uint32_t>(getpid());
    sample.tid = static_cast<uint32_t>(getpid());
    sample.period = 1000;
    sample.callchain = {PERF_CONTEXT_USER, address};
    ASSERT_TRUE(simpmu::PushSample(id, sample));
    ASSERT_TRUE(simpmu::PushSample(id, sample));
    ASSERT_EQ(PmuRead(pd, &data), 2) << Perror();
    EXPECT_EQ(Perrorno(), 0);
    ASSERT_NE(data[0].stack, nullptr);
    ASSERT_NE(data[0].stack->symbol, nullptr);
    EXPECT_STREQ(data[0].stack->symbol->demangledName, "QxRegistrySampledFunction");
    EXPECT_EQ(data[0].stack->symbol->offsetInSymbol, 4u);
    // Equal chains of one process share one resolved stack.
    EXPECT_EQ(data[1].stack, data[0].stack);
    EXPECT_EQ(data[0].pid, getpid());
    EXPECT_STREQ(data[0].eventName, "cycles");
    PmuDataFree(data);
    PmuClose(pd);
}

TEST_F(PmuInterfaceTest, SpeCpusAreHeldByOneTaskAtATime)
{
    Task first({}, {}, {}, {1});
    int pd = PmuOpen(SPE_SAMPLING, first.Attr());
    ASSERT_GE(pd, 0) << Perror();
    Task same({}, {}, {}, {0, 1});
    Task twice({}, {}, {}, {0, 0});
    for (Task* task : {&same, &twice}) {
        EXPECT_EQ(PmuOpen(SPE_SAMPLING, task->Attr()), -1);
        EXPECT_EQ(Perrorno(), 1012);
        EXPECT_EQ(ErrorText(), "pmu device is busy");
    }
    // The failed tasks gave back what they had claimed, and the close frees the first one's CPU.
    PmuClose(pd);
    pd = PmuOpen(SPE_SAMPLING, same.Attr());
    ASSERT_GE(pd, 0) << Perror();
    PmuClose(pd);
}

// Runs on a machine without SPE only.
TEST_F(PmuInterfaceTest, SpeTaskWithoutTheDeviceIsRefused)
{
    if (SORVANT_PMU::ExistPath("/sys/devices/arm_spe_0")) {
        GTEST_SKIP() << "the machine has SPE";
    }
    Task task({}, {}, {}, {0});
    EXPECT_EQ(PmuOpen(SPE_SAMPLING, task.Attr()), -1);
    EXPECT_EQ(Perrorno(), 1008);
    EXPECT_EQ(ErrorText(), "spe unavailable");
}

TEST_F(PmuInterfaceTest, OpenFileLimitIsRaisedForTheTaskOrRefused)
{
    // Enough system-wide counters to need about a hundred descriptors.
    Task task;
    task.names.assign(100 / cpus + 1, "cycles");
    auto openWithLimit = [&task](rlim_t soft, rlim_t hard, int& code) {
        rlimit limit{soft, hard};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
        int pd = PmuOpen(COUNTING, task.Attr());
        code = Perrorno();
        if (pd >= 0) {
            PmuClose(pd);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
        return pd >= 0 ? limit.rlim_cur > soft : (code == 1022 && std::string(Perror()) == "too many open files");
    };
    int code = 0;
    EXPECT_EQ(RunInChild([&] { return openWithLimit(64, 64, code); }), 0) << "a hard limit below the need refuses";
    EXPECT_EQ(RunInChild([&] { return openWithLimit(32, 4096, code); }), 0) << "a low soft limit is raised";
}

// Every descriptor the library holds for its tasks is closed on exec: the events of counting, sampling and SPE
// tasks (the simulated PMU's and the real kernel's), the SPE context-switch companions, the epoll set that watches
// a task, the event that follows a counted process's forks and the descriptor that wakes its reader. A command the
// process starts holds none of them.
TEST_F(PmuInterfaceTest, EveryDescriptorOfAnOpenTaskIsClosedOnExec)
{
    // A process of its own to count, which starts no threads: the fork observer opens nothing meanwhile.
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&child, [](pid_t* pid) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    });
    const std::map<int, int> before = Descriptors();
    Task counted({"cycles", "context-switches"}, {}, {child}, {0});
    counted.Attr()->followForks = 1;
    Task sampled({"cycles", "task-clock"}, {}, {}, {0});
    Task spe({}, {}, {}, {0});
    const struct {
        PmuTaskType collectType;
        Task& task;
    } tasks[] = {{COUNTING, counted}, {SAMPLING, sampled}, {SPE_SAMPLING, spe}};
    std::vector<int> opened;
    for (const auto& task : tasks) {
        const int pd = PmuOpen(task.collectType, task.task.Attr());
        EXPECT_GE(pd, 0) << task.collectType << ": " << Perror();
        if (pd >= 0) {
            opened.push_back(pd);
        }
    }
    EXPECT_EQ(KeptAcrossExec(before), std::vector<std::string>{});
    for (int pd : opened) {
        PmuClose(pd);
    }
}

// A software event of the real kernel, counted for a process the task names.
TEST_F(PmuInterfaceTest, ContextSwitchesOfANamedProcessAreCounted)
{
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        for (int i = 0; i < 20; ++i) {
            usleep(1000);
        }
        if (write(done[1], "x", 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    Task task({"context-switches"}, {}, {child});
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    char byte = 0;
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    ASSERT_EQ(PmuDisable(pd), 0);
    PmuData* data = nullptr;
    ASSERT_EQ(PmuRead(pd, &data), 1) << "one thread on any CPU";
    EXPECT_STREQ(data[0].eventName, "context-switches");
    EXPECT_EQ(data[0].pid, child);
    EXPECT_EQ(data[0].tid, child);
    EXPECT_GE(data[0].count, 20u);
    PmuClose(pd);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) {
        close(fd);
    }
}

// Samples of a software clock of the real kernel, with their call chains resolved.
TEST_F(PmuInterfaceTest, ClockSamplesOfThisProcessResolveToTheSpinningFunction)
{
    Task task({"task-clock"}, {}, {getpid()});
    int pd = OpenWithCallStacks(task, 100000);
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    g_spin(50000000);
    ASSERT_EQ(PmuDisable(pd), 0);
    PmuData* data = nullptr;
    int count = PmuRead(pd, &data);
    ASSERT_GT(count, 0) << Perror();
    int inSpin = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(data[i].pid, getpid());
        for (Stack* frame = data[i].stack; frame != nullptr; frame = frame->next) {
            if (frame->symbol != nullptr && frame->symbol->demangledName != nullptr &&
                std::string(frame->symbol->demangledName) == "QxRegistrySpin") {
                ++inSpin;
                break;
            }
        }
    }
    EXPECT_GT(inSpin, count / 2) << inSpin << " of " << count << " samples";
    PmuDataFree(data);
    PmuClose(pd);
}

// Real trace points of the loopback interface, counted and sampled through the interface.
class TracePointTest : public PmuInterfaceTest
{
protected:
    void SetUp() override
    {
        PmuInterfaceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        struct stat info {
        };
        if (!TracefsNamespace::Ready() || stat("/sys/kernel/tracing/events/net/netif_rx/id", &info) != 0) {
            GTEST_SKIP() << "tracefs with net:netif_rx is not available";
        }
    }

    // Sends `count` UDP datagrams of `size` bytes to a loopback socket and drains them.
    static void SendLoopback(int count, size_t size)
    {
        int receiver = socket(AF_INET, SOCK_DGRAM, 0);
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(receiver, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
        std::vector<char> payload(size, 'x');
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                             sizeof(address)),
                      static_cast<ssize_t>(payload.size()));
            ASSERT_EQ(recv(receiver, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
        }
        close(sender);
        close(receiver);
    }

    // Writes a line into the pipe `path` once a reader has it open; false when `child` ended first.
    static bool WriteToReader(const std::string& path, pid_t child)
    {
        bool written = false;
        WaitForChild(child, [&] {
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                // ENXIO: no reader yet.
                return errno != ENXIO;
            }
            written = write(fd, "go\n", 3) == 3;
            close(fd);
            return true;
        });
        return written;
    }
};

TEST_F(TracePointTest, CountsAgreeWithPerfStatOnTheSameTraffic)
{
    if (system("perf --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "perf is not installed";
    }
    // A directory of its own: a pid names no file uniquely on a host whose tests also run in other pid namespaces.
    const TempDir scratch("qx-pmu-netif-");
    const std::string start = scratch.path + "/start";
    const std::string stop = scratch.path + "/stop";
    const std::string output = scratch.path + "/stat.csv";
    ASSERT_EQ(mkfifo(start.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(stop.c_str(), 0600), 0);

    Task task{{"net:netif_rx"}};
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    // perf stat counts while its workload waits on the two pipes; we send in between.
    pid_t perf = fork();
    if (perf == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::string script = "read line < " + start + "; read line < " + stop;
        execlp("perf", "perf", "stat", "-a", "-x,", "-o", output.c_str(), "-e", "net:netif_rx", "--", "sh", "-c",
               script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WriteToReader(start, perf)) << "perf stat did not start its workload";
    SendLoopback(40, 64);
    ASSERT_TRUE(WriteToReader(stop, perf));
    int status = 0;
    ASSERT_EQ(waitpid(perf, &status, 0), perf);
    ASSERT_EQ(PmuDisable(pd), 0);

    PmuData* data = nullptr;
    int count = PmuRead(pd, &data);
    ASSERT_EQ(count, cpus) << "one record per CPU";
    uint64_t ours = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(data[i].eventName, "net:netif_rx");
        ours += data[i].count;
    }
    PmuDataFree(data);
    PmuClose(pd);

    double theirs = -1;
    std::ifstream csv(output);
    std::string line;
    while (std::getline(csv, line)) {
        std::stringstream fields(line);
        std::string value, unit, name;
        if (std::getline(fields, value, ',') && std::getline(fields, unit, ',') && std::getline(fields, name, ',') &&
            name == "net:netif_rx" && !value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
            theirs = std::stod(value);
        }
    }
    // Our window encloses perf's; both saw every datagram.
    ASSERT_GE(theirs, 40.0) << "perf stat counted no traffic";
    EXPECT_GE(static_cast<double>(ours), theirs);
}

TEST_F(TracePointTest, SampledRawFieldsOutliveTheArrayTheyWereCopiedFrom)
{
    Task task{{"net:netif_rx"}};
    PmuAttr* attr = task.Attr();
    attr->period = 1;
    int pd = PmuOpen(SAMPLING, attr);
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    SendLoopback(5, 100);
    ASSERT_EQ(PmuDisable(pd), 0);
    PmuData* read = nullptr;
    int count = PmuRead(pd, &read);
    ASSERT_GE(count, 5) << Perror();

    PmuData* copy = nullptr;
    ASSERT_EQ(PmuAppendData(read, &copy), count);
    PmuData* appended = nullptr;
    ASSERT_EQ(PmuAppendData(read, &appended), count);
    ASSERT_EQ(PmuAppendData(copy, &appended), 2 * count);
    PmuDataFree(read);
    PmuDataFree(copy);
    // Each sample holds its IP length: the payload plus the 8-byte UDP header at least.
    int ours = 0;
    for (int i = 0; i < 2 * count; ++i) {
        ASSERT_NE(appended[i].rawData, nullptr);
        unsigned length = 0;
        ASSERT_EQ(
            SORVANT_PMU::PointerPasser::ParsePointer(appended[i].rawData->rawBytes, "len", &length, sizeof(length)), 0);
        ours += length >= 108 ? 1 : 0;
    }
    EXPECT_GE(ours, 10);
    PmuClose(pd);
}

TEST_F(PmuInterfaceTest, CollectChecksItsArgumentsAndRunsUntilStoppedFromAnotherThread)
{
    EXPECT_EQ(PmuCollect(4242, 100, 100), -1);
    EXPECT_EQ(Perrorno(), 1006);
    Task task({"cycles"}, {}, {}, {0});
    int pd = PmuOpen(SAMPLING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    const uint64_t id = OnlyEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    ASSERT_NE(id, 0u);
    for (auto args : {std::make_pair(-2, 100u), std::make_pair(1000, 99u)}) {
        EXPECT_EQ(PmuCollect(pd, args.first, args.second), -1);
        EXPECT_EQ(Perrorno(), 1020);
        EXPECT_EQ(ErrorText(), "invalid sampling time");
    }
    EXPECT_EQ(simpmu::Info(id).enables, 0u);

    int result = -1;
    std::atomic<bool> returned{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread collector([&result, &returned, pd] {
        result = PmuCollect(pd, -1, 100);
        returned = true;
    });
    // Stopped in its third slice, however slowly the machine lets the loop go: a stop before the
    // collection has started is not one the collection can see. A collection that returned on its own
    // fails below.
    WaitFor([&] { return simpmu::Info(id).enables >= 3 || returned; });
    PmuStop(pd);
    const unsigned startsAtStop = simpmu::Info(id).enables;
    collector.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Perrorno(), 0);
    // One start per slice of at least 100 ms, and the loop ends with the slice the stop found: at most
    // one more starts after it.
    const unsigned starts = simpmu::Info(id).enables;
    EXPECT_GE(startsAtStop, 3u);
    EXPECT_LE(starts, startsAtStop + 1);
    EXPECT_LE(starts * std::chrono::milliseconds(100), elapsed);
    EXPECT_FALSE(simpmu::Info(id).enabled);

    // A budget of 0 reads nothing from a sampling task; several tasks collect together.
    EXPECT_EQ(PmuCollect(pd, 0, 100), 0);
    int pds[] = {pd};
    EXPECT_EQ(PmuCollectV(pds, 1, 150), 0);
    EXPECT_EQ(PmuCollectV(nullptr, 0, 100), 0);
    PmuClose(pd);
    PmuStop(pd);
    EXPECT_EQ(Perrorno(), 1006);
}

TEST_F(PmuInterfaceTest, SpeSamplesCarryTheirAddressesAndThreadsAndDumpWhole)
{
    Task task({}, {}, {}, {0});
    PmuAttr* attr = task.Attr();
    attr->period = 1024;
    attr->speDataFilter = SPE_PA_ENABLE | SPE_TS_ENABLE;
    int pd = PmuOpen(SPE_SAMPLING, attr);
    ASSERT_GE(pd, 0) << Perror();
    const uint64_t id = OnlyEvent(simpmu::SPE_PMU_TYPE, SPE_PA_ENABLE | SPE_TS_ENABLE);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(PmuEnable(pd), 0);
    const int tid = static_cast<int>(gettid());
    simpmu::SpeSample sample;
    sample.context = static_cast<uint32_t>(tid);
    sample.pc = 0x401000;
    sample.va = 0xffff00001000;
    sample.pa = 0x80002000;
    sample.events = simpmu::spe_event::RETIRED | simpmu::spe_event::REMOTE_ACCESS;
    sample.timestamp = 5000;
    auto bytes = simpmu::EncodeSpeSample(sample);
    simpmu::SpeSample idle = sample;
    idle.context = 0;
    auto more = simpmu::EncodeSpeSample(idle);
    bytes.insert(bytes.end(), more.begin(), more.end());
    ASSERT_TRUE(simpmu::PushAux(id, bytes));

    PmuData* data = nullptr;
    ASSERT_EQ(PmuRead(pd, &data), 1) << Perror();
    ASSERT_NE(data[0].speExt, nullptr);
    EXPECT_EQ(data[0].speExt->va, 0xffff00001000u);
    EXPECT_EQ(data[0].speExt->pa, 0x80002000u);
    EXPECT_EQ(data[0].pid, getpid());
    EXPECT_EQ(data[0].tid, tid);
    EXPECT_EQ(data[0].cpu, 0u);

    char path[] = "/tmp/qx-spe-dump-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(PmuDumpData(data, 1, path, 0), 0);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::remove(path);
    std::ostringstream expected;
    expected << data[0].comm << " " << getpid() << " " << tid << " 0 0 " << data[0].eventName
             << " 0 ffff00001000 80002000 402 \n";
    EXPECT_EQ(text.str(), expected.str());
    PmuDataFree(data);
    PmuClose(pd);
    EXPECT_EQ(simpmu::FindEvents({simpmu::SPE_PMU_TYPE, {}, {}, {}}).size(), 0u);
}

// A large system-wide read: on every CPU thousands of records of three threads of this process
// interleaved with the idle thread, a thread that does not exist and records without a Context
// packet. The array must hold each kept record once, CPU by CPU, within a CPU thread by thread in
// ascending thread id, and within a thread in the order the unit wrote them. The second read, whose
// data wraps the end of every AUX area, must hold only its own records.
TEST_F(PmuInterfaceTest, ALargeSpeReadHandsOutEveryRecordByCpuThreadAndArrival)
{
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> workerTids(2);
    std::vector<std::thread> workers;
    for (auto& workerTid : workerTids) {
        workers.emplace_back([&stop, &workerTid] {
            workerTid = static_cast<int>(gettid());
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& workerTid : workerTids) {
        while (workerTid == 0) {
            std::this_thread::yield();
        }
    }
    struct Stop {
        std::atomic<bool>& flag;
        std::vector<std::thread>& threads;
        ~Stop()
        {
            flag = true;
            for (auto& thread : threads) {
                thread.join();
            }
        }
    } joinWorkers{stop, workers};
    const int tids[] = {static_cast<int>(gettid()), workerTids[0], workerTids[1]};
    constexpr int UNKNOWN_TID = 0x3ffffff0; // above any pid_max

    Task task;
    PmuAttr* attr = task.Attr();
    attr->period = 1024;
    int pd = PmuOpen(SPE_SAMPLING, attr);
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);

    struct Expected {
        unsigned cpu;
        int tid;
        uint64_t va;
        uint64_t pa;
        uint64_t event;
    };
    uint64_t clock = 1000;
    auto pass = [&](int recordsPerCpu, uint64_t seed) {
        std::vector<Expected> expected;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            // The records without a Context packet come after the switch to the second worker.
            const uint64_t dummy = simpmu::FindEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, cpu, -1);
            simpmu::SwitchRecord in;
            in.out = true;
            in.nextPrevPid = static_cast<uint32_t>(getpid());
            in.nextPrevTid = static_cast<uint32_t>(tids[2]);
            simpmu::SampleId sid;
            sid.time = ++clock;
            EXPECT_TRUE(simpmu::PushSwitchCpuWide(dummy, in, sid));
            std::map<int, std::vector<Expected>> byTid;
            std::vector<uint8_t> bytes;
            for (int i = 0; i < recordsPerCpu; ++i) {
                const uint64_t mix =
                    (seed + static_cast<uint64_t>(i) * 7919 + static_cast<uint64_t>(cpu) * 104729) % 11;
                simpmu::SpeSample sample;
                int tid = 0;
                if (mix < 6) {
                    tid = tids[mix % 3];
                } else if (mix < 8) {
                    tid = 0;
                } else if (mix < 9) {
                    tid = UNKNOWN_TID;
                }
                if (mix < 9) {
                    sample.context = static_cast<uint32_t>(tid);
                } else {
                    tid = tids[2];
                }
                sample.va = (static_cast<uint64_t>(cpu) << 40) | (seed << 32) | (static_cast<uint64_t>(i) << 6);
                sample.pa = sample.va ^ 0x80000000;
                sample.pc = 0x400000 + static_cast<uint64_t>(i);
                sample.events = simpmu::spe_event::RETIRED | (i % 5 == 0 ? simpmu::spe_event::LLC_MISS : 0);
                sample.timestamp = ++clock;
                const auto one = simpmu::EncodeSpeSample(sample);
                bytes.insert(bytes.end(), one.begin(), one.end());
                if (tid != 0 && tid != UNKNOWN_TID) {
                    byTid[tid].push_back(
                        Expected{static_cast<unsigned>(cpu), tid, sample.va, sample.pa, sample.events});
                }
            }
            EXPECT_TRUE(simpmu::PushAux(simpmu::FindEvent(simpmu::SPE_PMU_TYPE, 0, cpu, -1), bytes));
            for (const auto& entry : byTid) {
                expected.insert(expected.end(), entry.second.begin(), entry.second.end());
            }
        }
        return expected;
    };

    for (const auto& [recordsPerCpu, seed] : {std::pair<int, uint64_t>{4000, 1}, {2000, 2}}) {
        SCOPED_TRACE(recordsPerCpu);
        const std::vector<Expected> expected = pass(recordsPerCpu, seed);
        ASSERT_EQ(PmuDisable(pd), 0);
        PmuData* data = nullptr;
        const int count = PmuRead(pd, &data);
        ASSERT_EQ(PmuEnable(pd), 0);
        ASSERT_EQ(count, static_cast<int>(expected.size())) << Perror();
        int mismatches = 0;
        for (int i = 0; i < count && mismatches < 5; ++i) {
            const PmuData& got = data[i];
            const Expected& want = expected[static_cast<size_t>(i)];
            const bool same = got.cpu == want.cpu && got.tid == want.tid && got.pid == getpid() &&
                              got.speExt != nullptr && got.speExt->va == want.va && got.speExt->pa == want.pa &&
                              got.speExt->event == want.event && got.comm != nullptr && got.stack == nullptr &&
                              got.topology != nullptr && got.topology->core == static_cast<int>(want.cpu);
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << "record " << i << ": cpu " << got.cpu << " tid " << got.tid << " va " << std::hex
                              << (got.speExt != nullptr ? got.speExt->va : 0) << ", expected cpu " << std::dec
                              << want.cpu << " tid " << want.tid << " va " << std::hex << want.va;
            }
        }
        PmuDataFree(data);
    }
    PmuClose(pd);
}

// What a caller sees of one lent record: its fields and the values of its extension.
struct Seen {
    std::string event;
    int pid;
    int tid;
    unsigned cpu;
    uint64_t count;
    uint64_t period;
    bool topology;
    uint64_t va;
    uint64_t pa;

    bool operator==(const Seen& other) const
    {
        return std::tie(event, pid, tid, cpu, count, period, topology, va, pa) ==
               std::tie(other.event, other.pid, other.tid, other.cpu, other.count, other.period, other.topology,
                        other.va, other.pa);
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << seen.event << " pid " << seen.pid << " tid " << seen.tid << " cpu " << seen.cpu << " count "
               << seen.count << " period " << seen.period << " va " << std::hex << seen.va << " pa " << seen.pa
               << std::dec;
}

std::vector<Seen> SeenIn(const PmuData* data, int count)
{
    std::vector<Seen> seen;
    for (int i = 0; i < count; ++i) {
        const PmuData& record = data[i];
        const bool ext = record.speExt != nullptr;
        seen.push_back({record.eventName, record.pid, record.tid, record.cpu, record.count, record.period,
                        record.topology != nullptr, ext ? record.speExt->va : 0, ext ? record.speExt->pa : 0});
    }
    return seen;
}

// The daemon reads its tasks pass after pass and frees each array before the next read: the reads
// after the first fill what the freed arrays left, and must lend what a first read lends. Arrays that
// are kept, freed out of order, appended to others or outlive their task keep their records all the
// same.
TEST_F(PmuInterfaceTest, WarmReadsLendWhatFreshOnesDoAndKeepEveryArrayWhole)
{
    const std::vector<int> cpus = {0, 1};
    Task speTask({}, {}, {}, cpus);
    speTask.Attr()->period = 1024;
    const int spe = PmuOpen(SPE_SAMPLING, speTask.Attr());
    ASSERT_GE(spe, 0) << Perror();
    Task sampleTask({"cycles"}, {}, {}, cpus);
    sampleTask.Attr()->period = 1000;
    const int sampling = PmuOpen(SAMPLING, sampleTask.Attr());
    ASSERT_GE(sampling, 0) << Perror();
    Task countTask({"lumo_ddrc/rx_ops_num/", "lumo_ddrc0/rx_outer/"});
    const int counting = PmuOpen(COUNTING, countTask.Attr());
    ASSERT_GE(counting, 0) << Perror();

    const int self = static_cast<int>(getpid());
    const int tid = static_cast<int>(gettid());
    constexpr size_t PASSES = 16;
    // Each pass starts its counters again, as PmuEnable resets them.
    simpmu::ScriptReads(OnlyEvent(DDRC0_TYPE, RX_OPS_NUM), std::vector<simpmu::CounterValues>(PASSES, {5, 100, 100}));
    simpmu::ScriptReads(OnlyEvent(DDRC1_TYPE, RX_OPS_NUM), std::vector<simpmu::CounterValues>(PASSES, {7, 100, 100}));
    simpmu::ScriptReads(OnlyEvent(DDRC0_TYPE, RX_OUTER), std::vector<simpmu::CounterValues>(PASSES, {3, 100, 100}));
    const std::vector<Seen> counted = {{"lumo_ddrc/rx_ops_num/", 0, -1, 0, 12, 0, false, 0, 0},
                                       {"lumo_ddrc0/rx_outer/", 0, -1, 0, 3, 0, true, 0, 0}};
    for (int pd : {spe, sampling, counting}) {
        ASSERT_EQ(PmuEnable(pd), 0) << Perror();
    }

    // One pass: every CPU's samples and SPE records, each pass with addresses and periods of its own.
    uint64_t clock = 0;
    auto produce = [&](uint64_t pass, std::vector<Seen>& sampled, std::vector<Seen>& speSeen) {
        sampled.clear();
        speSeen.clear();
        for (int cpu : cpus) {
            const uint64_t cycles = simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, cpu, -1);
            const uint64_t unit = simpmu::FindEvent(simpmu::SPE_PMU_TYPE, {}, cpu, -1);
            ASSERT_NE(cycles, 0u);
            ASSERT_NE(unit, 0u);
            for (uint64_t i = 0; i < 3; ++i) {
                simpmu::Sample sample;
                sample.ip = 0x401000;
                sample.pid = static_cast<uint32_t>(self);
                sample.tid = static_cast<uint32_t>(tid);
                sample.time = ++clock;
                sample.cpu = static_cast<uint32_t>(cpu);
                sample.period = 1000 * pass + i;
                ASSERT_TRUE(simpmu::PushSample(cycles, sample));
                sampled.push_back({"cycles", self, tid, static_cast<unsigned>(cpu), 0, sample.period, true, 0, 0});
            }
            std::vector<uint8_t> packets;
            for (uint64_t i = 0; i < 4; ++i) {
                simpmu::SpeSample sample;
                sample.context = static_cast<uint32_t>(tid);
                sample.pc = 0x400000;
                sample.va = 0x7f0000000000 + (pass << 20) + (i << 8) + static_cast<uint64_t>(cpu);
                sample.pa = 0x80000000 + (pass << 20) + (i << 8) + static_cast<uint64_t>(cpu);
                sample.timestamp = ++clock;
                const auto bytes = simpmu::EncodeSpeSample(sample);
                packets.insert(packets.end(), bytes.begin(), bytes.end());
                speSeen.push_back({"", self, tid, static_cast<unsigned>(cpu), 0, 0, true, sample.va, sample.pa});
            }
            ASSERT_TRUE(simpmu::PushAux(unit, packets));
        }
    };
    // Reads a task as the daemon does, paused around the read.
    auto read = [](int pd) {
        EXPECT_EQ(PmuDisable(pd), 0);
        PmuData* data = nullptr;
        const int count = PmuRead(pd, &data);
        EXPECT_EQ(PmuEnable(pd), 0);
        return std::make_pair(data, count);
    };
    // SPE records carry no event name of the caller's; their name is the library's.
    auto named = [](std::vector<Seen> seen, const PmuData* data) {
        for (auto& record : seen) {
            record.event = data->eventName;
        }
        return seen;
    };

    // Warm passes: each array freed before the next read, whose records fill its room.
    std::vector<Seen> sampled;
    std::vector<Seen> speSeen;
    const PmuData* lastSpe = nullptr;
    uint64_t pass = 1;
    for (; pass <= 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        produce(pass, sampled, speSeen);
        auto [speData, speCount] = read(spe);
        auto [sampleData, sampleCount] = read(sampling);
        auto [countData, countCount] = read(counting);
        ASSERT_GT(speCount, 0) << Perror();
        EXPECT_EQ(SeenIn(speData, speCount), named(speSeen, speData));
        EXPECT_EQ(SeenIn(sampleData, sampleCount), sampled);
        EXPECT_EQ(SeenIn(countData, countCount), counted);
        if (pass > 1) {
            EXPECT_EQ(speData, lastSpe) << "a warm read fills the room of the array freed before it";
        }
        lastSpe = speData;
        PmuDataFree(speData);
        PmuDataFree(sampleData);
        PmuDataFree(countData);
    }

    // Kept arrays, freed in another order: a read fills only what was freed.
    produce(pass, sampled, speSeen);
    auto [kept, keptCount] = read(spe);
    const std::vector<Seen> keptSeen = SeenIn(kept, keptCount);
    produce(++pass, sampled, speSeen);
    auto [later, laterCount] = read(spe);
    PmuDataFree(kept);
    produce(++pass, sampled, speSeen);
    auto [third, thirdCount] = read(spe);
    EXPECT_EQ(SeenIn(third, thirdCount), named(speSeen, third));
    const std::vector<Seen> laterSeen = SeenIn(later, laterCount);
    EXPECT_NE(laterSeen, keptSeen);
    PmuDataFree(later);
    PmuDataFree(third);

    // A copy shares the blocks of the array it came from: freeing that array leaves them to the copy,
    // and the reads after it fill blocks of their own.
    produce(++pass, sampled, speSeen);
    auto [source, sourceCount] = read(spe);
    const std::vector<Seen> sourceSeen = SeenIn(source, sourceCount);
    PmuData* copy = nullptr;
    ASSERT_EQ(PmuAppendData(source, &copy), sourceCount);
    PmuDataFree(source);
    produce(++pass, sampled, speSeen);
    auto [appended, appendedCount] = read(spe);
    std::vector<Seen> joined = sourceSeen;
    const std::vector<Seen> appendedSeen = SeenIn(appended, appendedCount);
    joined.insert(joined.end(), appendedSeen.begin(), appendedSeen.end());
    ASSERT_EQ(PmuAppendData(appended, &copy), sourceCount + appendedCount);
    PmuDataFree(appended);
    produce(++pass, sampled, speSeen);
    auto [fresh, freshCount] = read(spe);
    EXPECT_EQ(SeenIn(fresh, freshCount), named(speSeen, fresh));
    EXPECT_EQ(SeenIn(copy, sourceCount + appendedCount), joined);
    PmuDataFree(copy);
    PmuDataFree(fresh);

    // Arrays still lent when their task closes go with it; freeing them afterwards changes nothing.
    produce(++pass, sampled, speSeen);
    auto [orphan, orphanCount] = read(spe);
    ASSERT_GT(orphanCount, 0);
    auto [orphanSamples, orphanSampleCount] = read(sampling);
    ASSERT_GT(orphanSampleCount, 0);
    PmuClose(spe);
    PmuClose(sampling);
    PmuClose(counting);
    for (PmuData* lent : {orphan, orphanSamples}) {
        PmuData* none = nullptr;
        EXPECT_EQ(PmuAppendData(lent, &none), 0);
        PmuDataFree(lent);
    }
    EXPECT_EQ(Perrorno(), 0);
}

TEST_F(PmuInterfaceTest, ACountingTaskFollowsTheThreadsItsProcessCreates)
{
    int commands[2];
    int answers[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(answers), 0);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Starts one thread on the first byte and answers with its id; ends on the second.
        char command;
        if (read(commands[0], &command, 1) == 1) {
            std::atomic<int> tid{0};
            std::thread thread([&tid] {
                tid = gettid();
                pause();
            });
            while (tid == 0) {
            }
            int answer = tid;
            (void)!write(answers[1], &answer, sizeof(answer));
            (void)!read(commands[0], &command, 1);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Whatever the outcome, the child goes with the test.
    std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&child, [](pid_t* pid) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    });
    Task task({"cycles"}, {}, {child}, {0});
    PmuAttr* attr = task.Attr();
    attr->followForks = 1;
    int pd = PmuOpen(COUNTING, attr);
    ASSERT_GE(pd, 0) << Perror();
    ASSERT_EQ(PmuEnable(pd), 0);
    char command = 't';
    ASSERT_EQ(write(commands[1], &command, 1), 1);
    int thread = 0;
    ASSERT_EQ(read(answers[0], &thread, sizeof(thread)), static_cast<ssize_t>(sizeof(thread)));
    // The new thread gets its own counter, enabled like its siblings. The observer opens it first and
    // enables it after, so the test waits for both.
    uint64_t id = 0;
    WaitFor([&] {
        id = simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, thread);
        return id != 0 && simpmu::Info(id).enabled;
    });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(simpmu::Info(id).enabled);
    // Closing while the process lives stops the observer before the lists go.
    PmuClose(pd);
    for (int end : {commands[0], commands[1], answers[0], answers[1]}) {
        close(end);
    }
}

} // namespace
