// The C interface driven as a library user with several threads drives it: tasks opened, read and closed
// in parallel, a collection running while other threads read, stop and close its task, and call stacks
// that stay valid across the closes of other tasks. Runs inside the simulated machine, under the
// address and undefined-behaviour sanitizers and, as a second build, under the thread sanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pmu/pmu.h"
#include "pmu/pmu_list.h"
#include "symbol/symbol_resolve.h"
#include "tests/hang_limit.h"
#include "tests/pmu/pmu_task.h"
#include "tests/pmu/sim_pmu_fixture.h"
#include "tests/sim/machine_current.h"

extern "C" __attribute__((noinline)) int QxConcurrencySampledFunction(int value)
{
    return value * 5 + 2;
}

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t DDRC0_TYPE = simpmu::UNCORE_PMU_TYPE_FIRST;
constexpr uint64_t RX_OPS_NUM = 0x10;
// An address below every module of a process: nothing resolves it.
constexpr uint64_t UNMAPPED = 0x1000;
// How long a call that must not wait for another thread may take before the test calls it stuck: one
// that waits for the thread the test holds back waits for good.
constexpr auto STUCK = HANG_LIMIT;

const uint64_t SAMPLED = reinterpret_cast<uint64_t>(&QxConcurrencySampledFunction) + 4;

// Polls `ready` until it holds, for states the test can look at but not wait on; false after STUCK.
bool Eventually(const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + STUCK;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets every thread that waits on it go at once.
class StartGate
{
public:
    void Wait() const { opened.wait(); }
    void Open() { signal.set_value(); }

private:
    std::promise<void> signal;
    std::shared_future<void> opened = signal.get_future().share();
};

// A child process that does nothing until the test ends it.
class PausedChild
{
public:
    PausedChild() : pid(fork())
    {
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
            _exit(0);
        }
    }
    ~PausedChild() { End(); }
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;

    void End()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    pid_t pid;
};

// A process whose /proc/<pid>/maps is a FIFO inside this mount namespace: the resolver, recording the
// process's modules, stays inside that call until the test lets it go.
class StalledMapsFile
{
public:
    StalledMapsFile()
    {
        char pattern[] = "/tmp/qx-maps-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        dir = pattern;
        fifo = dir + "/maps";
        target = "/proc/" + std::to_string(child.pid) + "/maps";
        mounted =
            mkfifo(fifo.c_str(), 0600) == 0 && mount(fifo.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~StalledMapsFile()
    {
        Release();
        if (mounted) {
            umount2(target.c_str(), MNT_DETACH);
        }
        if (!dir.empty()) {
            unlink(fifo.c_str());
            rmdir(dir.c_str());
        }
    }
    StalledMapsFile(const StalledMapsFile&) = delete;
    StalledMapsFile& operator=(const StalledMapsFile&) = delete;

    bool Mounted() const { return mounted; }
    int Pid() const { return child.pid; }

    // Waits until a reader has opened the file; it then waits for the text until Release.
    bool WaitForReader()
    {
        return Eventually([this] {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        });
    }

    // The reader gets an empty file: a process without modules.
    void Release()
    {
        if (writer < 0 && !fifo.empty()) {
            // A reader that is still opening the file is let through as well.
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
    }

private:
    PausedChild child;
    std::string dir;
    std::string fifo;
    std::string target;
    bool mounted = false;
    int writer = -1;
};

// The name of the head frame's symbol, or "" without one.
std::string HeadName(const PmuData& record)
{
    if (record.stack == nullptr || record.stack->symbol == nullptr || record.stack->symbol->demangledName == nullptr) {
        return "";
    }
    return record.stack->symbol->demangledName;
}

class PmuConcurrencyTest : public SimPmuFixture
{
protected:
    void SetUp() override { QX_REQUIRE_SIM_MACHINE(); }

    // A sampling task of the simulated cycles event on one CPU for every process, whose call chains
    // resolve with ELF symbols; `id` is its simulated event.
    struct Sampler {
        int pd = -1;
        uint64_t id = 0;
    };
    static Sampler OpenSampler(int cpu)
    {
        Task task({"cycles"}, {}, {}, {cpu});
        PmuAttr* attr = task.Attr();
        attr->period = 1000;
        attr->withCallChain = 1;
        attr->resolveMode = SYMBOL_ELF;
        Sampler sampler;
        sampler.pd = PmuOpen(SAMPLING, attr);
        if (sampler.pd >= 0) {
            sampler.id = simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, cpu, -1);
        }
        return sampler;
    }

    // Pushes a sample of `pid` whose call chain is `chain`, innermost address first.
    static bool PushChain(uint64_t id, int pid, const std::vector<uint64_t>& chain)
    {
        simpmu::Sample sample;
        sample.ip = chain.front();
        sample.pid = static_cast<uint32_t>(pid);
        sample.tid = static_cast<uint32_t>(pid);
        sample.period = 1000;
        sample.callchain = {PERF_CONTEXT_USER};
        sample.callchain.insert(sample.callchain.end(), chain.begin(), chain.end());
        return simpmu::PushSample(id, sample);
    }

    // A counting task of one simulated uncore event.
    static int OpenUncoreCounter() { return PmuOpen(COUNTING, Task({"lumo_ddrc0/rx_ops_num/"}).Attr()); }
};

// The CPUs' topologies looked up from several threads at once while none has been looked up yet, as
// tasks opened together do: each thread finds every CPU on its own node. The first case, so that the
// lookups start from nothing.
TEST_F(PmuConcurrencyTest, FirstCpuTopologiesLookedUpFromSeveralThreadsAtOnce)
{
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    std::atomic<int> misplaced{0};
    StartGate gate;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&machine, &misplaced, &gate] {
            gate.Wait();
            for (unsigned cpu = 0; cpu < machine.CpuCount(); ++cpu) {
                CpuTopology* topology = GetCpuTopology(static_cast<int>(cpu));
                if (topology == nullptr || topology->node != static_cast<int>(machine.NodeOfCpu(cpu))) {
                    ++misplaced;
                }
                std::free(topology);
            }
        });
    }
    gate.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(misplaced, 0);
}

// A closed task takes its own arrays with it, and only the last one the resolver: the call stacks of
// arrays lent for a task that stays open outlive the close of another.
TEST_F(PmuConcurrencyTest, LentCallStacksOutliveTheCloseOfAnotherTask)
{
    Sampler sampler = OpenSampler(0);
    ASSERT_GE(sampler.pd, 0) << Perror();
    ASSERT_TRUE(PushChain(sampler.id, getpid(), {SAMPLED}));
    PmuData* data = nullptr;
    ASSERT_EQ(PmuRead(sampler.pd, &data), 1) << Perror();

    int counter = OpenUncoreCounter();
    ASSERT_GE(counter, 0) << Perror();
    PmuClose(counter);
    EXPECT_EQ(HeadName(data[0]), "QxConcurrencySampledFunction");
    EXPECT_NE(SymResolverMapAddr(getpid(), SAMPLED), nullptr) << "the open task's modules stay recorded";
    PmuDataFree(data);

    // The last close clears the resolver: a new one knows nothing of this process.
    PmuClose(sampler.pd);
    EXPECT_EQ(SymResolverMapAddr(getpid(), SAMPLED), nullptr);
    EXPECT_EQ(Perrorno(), 104);
    SymResolverDestroy();
}

TEST_F(PmuConcurrencyTest, FamilyNamesOpenAndCloseFromTwoThreadsAtOnce)
{
    std::atomic<int> failures{0};
    StartGate gate;
    auto openAndClose = [&failures, &gate] {
        Task task({"lumo_ddrc/rx_ops_num/"});
        gate.Wait();
        for (int i = 0; i < 300; ++i) {
            int pd = PmuOpen(COUNTING, task.Attr());
            if (pd < 0) {
                ++failures;
                continue;
            }
            PmuClose(pd);
        }
    };
    std::thread first(openAndClose);
    std::thread second(openAndClose);
    gate.Open();
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
}

// Counts the closes another thread made, for a test that waits for the next one.
class CloseCount
{
public:
    void Add()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++closes;
        }
        changed.notify_all();
    }
    unsigned Now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
    // Waits until more than `seen` closes were made; false after STUCK.
    bool WaitBeyond(unsigned seen)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, STUCK, [this, seen] { return closes > seen; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    unsigned closes = 0;
};

// One thread keeps a sampling task open and follows the stacks of every array it reads after another
// thread has opened, read and closed a counting task.
TEST_F(PmuConcurrencyTest, SampledCallStacksStayValidWhileOtherTasksOpenAndClose)
{
    Sampler sampler = OpenSampler(1);
    ASSERT_GE(sampler.pd, 0) << Perror();
    std::atomic<bool> sampling{true};
    std::atomic<int> counterFailures{0};
    CloseCount closes;
    std::thread counting([&sampling, &counterFailures, &closes] {
        while (sampling) {
            int pd = OpenUncoreCounter();
            PmuData* data = nullptr;
            if (pd < 0 || PmuRead(pd, &data) != 1) {
                ++counterFailures;
            }
            PmuDataFree(data);
            PmuClose(pd);
            closes.Add();
        }
    });
    int resolved = 0;
    for (int round = 0; round < 100; ++round) {
        if (!PushChain(sampler.id, getpid(), {SAMPLED})) {
            continue;
        }
        PmuData* data = nullptr;
        int count = PmuRead(sampler.pd, &data);
        if (!closes.WaitBeyond(closes.Now())) {
            ADD_FAILURE() << "the counting thread stopped";
        }
        for (int i = 0; i < count; ++i) {
            resolved += HeadName(data[i]) == "QxConcurrencySampledFunction" ? 1 : 0;
        }
        PmuDataFree(data);
    }
    sampling = false;
    counting.join();
    EXPECT_EQ(resolved, 100);
    EXPECT_EQ(counterFailures, 0);
    PmuClose(sampler.pd);
}

// A sampling task whose next read stalls inside the resolver: its sample comes from a process whose maps
// file the test holds back.
class StalledReadTest : public PmuConcurrencyTest
{
protected:
    struct Outcome {
        int count = 0;
        int code = 0;
        std::string headName;
    };

    void SetUp() override
    {
        PmuConcurrencyTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(maps.Mounted());
        sampler = OpenSampler(0);
        ASSERT_GE(sampler.pd, 0) << Perror();
        ASSERT_TRUE(PushChain(sampler.id, maps.Pid(), {SAMPLED}));
    }

    // Starts the read on another thread; true once it stalls in the resolver.
    bool StartStalledRead()
    {
        reading = std::async(std::launch::async, [this] {
            Outcome outcome;
            PmuData* data = nullptr;
            outcome.count = PmuRead(sampler.pd, &data);
            outcome.code = Perrorno();
            outcome.headName = outcome.count == 1 ? HeadName(data[0]) : "";
            PmuDataFree(data);
            return outcome;
        });
        return maps.WaitForReader();
    }

    StalledMapsFile maps;
    Sampler sampler;
    std::future<Outcome> reading;
};

// Resolving the call stacks of one read holds up no other task's reads, no array's release and no close.
TEST_F(StalledReadTest, ResolvingOneReadHoldsUpNoOtherCall)
{
    int counter = OpenUncoreCounter();
    ASSERT_GE(counter, 0) << Perror();
    PmuData* counted = nullptr;
    ASSERT_EQ(PmuRead(counter, &counted), 1) << Perror();
    ASSERT_TRUE(StartStalledRead());
    auto others = std::async(std::launch::async, [counter, counted] {
        PmuDataFree(counted);
        PmuData* again = nullptr;
        int count = PmuRead(counter, &again);
        PmuDataFree(again);
        PmuClose(counter);
        return count;
    });
    EXPECT_EQ(others.wait_for(STUCK), std::future_status::ready) << "held up by another task's symbol loading";
    maps.Release();
    EXPECT_EQ(others.get(), 1);
    // The process turned out to have no modules.
    EXPECT_EQ(reading.get().headName, "UNKNOWN");
    PmuClose(sampler.pd);
}

// A task closed while its own read resolves: the close does not wait for the resolution, the read lends
// nothing, and the resolver, which the read still used, goes once the read has left it.
TEST_F(StalledReadTest, ClosingATaskWhileItsReadResolves)
{
    ASSERT_EQ(SymResolverRecordModuleNoDwarf(getpid()), 0);
    ASSERT_TRUE(StartStalledRead());
    auto closing = std::async(std::launch::async, [this] { PmuClose(sampler.pd); });
    EXPECT_EQ(closing.wait_for(STUCK), std::future_status::ready) << "the close waited for symbol loading";
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
    maps.Release();
    closing.get();
    Outcome outcome = reading.get();
    EXPECT_EQ(outcome.count, -1);
    EXPECT_EQ(outcome.code, 1006);
    EXPECT_EQ(SymResolverMapAddr(getpid(), SAMPLED), nullptr) << "the resolver outlived the last task";
    EXPECT_EQ(Perrorno(), 104);
    SymResolverDestroy();
}

TEST_F(PmuConcurrencyTest, ResolverDestroyWaitsForTheCallsInsideIt)
{
    StalledMapsFile maps;
    ASSERT_TRUE(maps.Mounted());
    auto recording = std::async(std::launch::async, [&maps] { return SymResolverRecordModuleNoDwarf(maps.Pid()); });
    ASSERT_TRUE(maps.WaitForReader());
    auto destroying = std::async(std::launch::async, [] { SymResolverDestroy(); });
    EXPECT_EQ(destroying.wait_for(200ms), std::future_status::timeout) << "destroyed under a call inside it";
    maps.Release();
    EXPECT_EQ(recording.get(), 0);
    destroying.get();
}

// A collection buffering a counting task over and over while another thread takes the records, and then
// closes the task under it.
TEST_F(PmuConcurrencyTest, ReadsAndACloseCutIntoARunningCollection)
{
    Task task({"lumo_ddrc/rx_ops_num/", "lumo_ddrc0/rx_outer/"});
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    std::atomic<int> collections{0};
    auto collecting = std::async(std::launch::async, [pd, &collections] {
        // A budget of 0 counts and reads at once: one buffered read per call, until the task is gone.
        while (PmuCollect(pd, 0, 100) == 0) {
            ++collections;
        }
    });
    int lent = 0;
    for (int round = 0; round < 500; ++round) {
        PmuData* data = nullptr;
        int count = PmuRead(pd, &data);
        ASSERT_GE(count, 0) << Perror();
        for (int i = 0; i < count; ++i) {
            lent += data[i].eventName != nullptr ? 1 : 0;
        }
        PmuDataFree(data);
    }
    ASSERT_TRUE(Eventually([&collections] { return collections > 0; }));
    PmuClose(pd);
    EXPECT_EQ(collecting.wait_for(STUCK), std::future_status::ready);
    EXPECT_GE(lent, 1000) << "every read lends the sum of the family and the single event";
}

// A collection without a time limit is read from one thread and stopped from another: every sample is
// handed out once.
TEST_F(PmuConcurrencyTest, CollectionIsReadAndStoppedFromOtherThreads)
{
    Sampler sampler = OpenSampler(0);
    ASSERT_GE(sampler.pd, 0) << Perror();
    auto collecting = std::async(std::launch::async, [&sampler] { return PmuCollect(sampler.pd, -1, 100); });
    int pushed = 0;
    int lent = 0;
    auto take = [&sampler, &lent] {
        PmuData* data = nullptr;
        int count = PmuRead(sampler.pd, &data);
        for (int i = 0; i < count; ++i) {
            lent += HeadName(data[i]) == "QxConcurrencySampledFunction" ? 1 : 0;
        }
        PmuDataFree(data);
    };
    // Reads go on through several slices of the collection.
    while (simpmu::Info(sampler.id).enables < 4) {
        pushed += PushChain(sampler.id, getpid(), {SAMPLED}) ? 1 : 0;
        take();
    }
    std::thread([&sampler] { PmuStop(sampler.pd); }).join();
    ASSERT_EQ(collecting.wait_for(STUCK), std::future_status::ready);
    EXPECT_EQ(collecting.get(), 0);
    take();
    EXPECT_GT(pushed, 0);
    EXPECT_EQ(lent, pushed);
    PmuClose(sampler.pd);
}

// A counting collection without a time limit ends once another thread closes its task.
TEST_F(PmuConcurrencyTest, CountingCollectionEndsWhenItsTaskIsClosed)
{
    PausedChild child;
    Task task({"cycles"}, {}, {child.pid});
    int pd = PmuOpen(COUNTING, task.Attr());
    ASSERT_GE(pd, 0) << Perror();
    const uint64_t id = simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, -1, child.pid);
    ASSERT_NE(id, 0u);
    auto collecting = std::async(std::launch::async, [pd] { return PmuCollect(pd, -1, 100); });
    ASSERT_TRUE(Eventually([id] { return simpmu::Info(id).enabled; }));
    PmuClose(pd);
    const bool ended = collecting.wait_for(STUCK) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the collection outlived its task";
    // Without its process the collection ends in any case. Its code (1006) is not looked at: the error
    // store is one for the process, and the closing thread writes it too.
    child.End();
    EXPECT_EQ(collecting.get(), -1);
}

TEST_F(PmuConcurrencyTest, CollectVRefusesTasksThatAreNotOpen)
{
    int pd = OpenUncoreCounter();
    ASSERT_GE(pd, 0) << Perror();
    int closed = OpenUncoreCounter();
    ASSERT_GE(closed, 0) << Perror();
    PmuClose(closed);
    for (int stranger : {4242, closed, -1}) {
        int pds[] = {pd, stranger};
        EXPECT_EQ(PmuCollectV(pds, 2, 100), 1006) << stranger;
        EXPECT_EQ(Perrorno(), 1006) << stranger;
    }
    EXPECT_EQ(simpmu::Info(simpmu::FindEvent(DDRC0_TYPE, RX_OPS_NUM, 0, -1)).enables, 0u) << "nothing started";
    int pds[] = {pd};
    EXPECT_EQ(PmuCollectV(pds, 1, 100), 0);
    PmuClose(pd);
}

TEST_F(PmuConcurrencyTest, ReadWithoutADestinationIsRefused)
{
    int pd = OpenUncoreCounter();
    ASSERT_GE(pd, 0) << Perror();
    simpmu::ScriptReads(simpmu::FindEvent(DDRC0_TYPE, RX_OPS_NUM, 0, -1), {{4, 10, 10}});
    ASSERT_EQ(PmuCollect(pd, 0, 100), 0);
    EXPECT_EQ(PmuRead(pd, nullptr), -1);
    EXPECT_EQ(Perrorno(), 1024);
    // What the collection buffered waits for the next read.
    PmuData* data = nullptr;
    ASSERT_EQ(PmuRead(pd, &data), 1);
    EXPECT_EQ(data[0].count, 4u);
    PmuDataFree(data);
    PmuClose(pd);
}

// An address nothing resolves gets one placeholder per process, however many chains and reads hold it.
TEST_F(PmuConcurrencyTest, UnresolvedAddressesShareOnePlaceholder)
{
    Sampler sampler = OpenSampler(0);
    ASSERT_GE(sampler.pd, 0) << Perror();
    ASSERT_TRUE(PushChain(sampler.id, getpid(), {SAMPLED, UNMAPPED}));
    ASSERT_TRUE(PushChain(sampler.id, getpid(), {SAMPLED + 8, UNMAPPED}));
    PmuData* first = nullptr;
    ASSERT_EQ(PmuRead(sampler.pd, &first), 2) << Perror();
    ASSERT_TRUE(PushChain(sampler.id, getpid(), {UNMAPPED}));
    PmuData* second = nullptr;
    ASSERT_EQ(PmuRead(sampler.pd, &second), 1) << Perror();
    ASSERT_NE(first[0].stack->next, nullptr);
    ASSERT_NE(first[1].stack->next, nullptr);
    Symbol* placeholder = first[0].stack->next->symbol;
    EXPECT_STREQ(placeholder->demangledName, "UNKNOWN");
    EXPECT_EQ(placeholder->address, UNMAPPED);
    EXPECT_EQ(first[1].stack->next->symbol, placeholder);
    EXPECT_EQ(second[0].stack->symbol, placeholder);
    PmuDataFree(first);
    PmuDataFree(second);
    PmuClose(sampler.pd);
}

TEST_F(PmuConcurrencyTest, ClosedTasksLeaveNoEntriesBehind)
{
    PausedChild child;
    Task task({"cycles"}, {}, {child.pid});
    task.Attr()->resolveMode = SYMBOL_ELF;
    int pd = PmuOpen(COUNTING, &task.attr);
    ASSERT_GE(pd, 0) << Perror();
    SORVANT_PMU::PmuList* registry = SORVANT_PMU::PmuList::GetInstance();
    EXPECT_EQ(registry->GetSymbolMode(pd), SYMBOL_ELF);
    PmuClose(pd);
    child.End();
    EXPECT_EQ(registry->GetSymbolMode(pd), SYMBOL_NONE);
    EXPECT_FALSE(registry->IsAllPidExit(pd)) << "the closed task still lists its process";
}

// One task's collection watches its processes while another thread opens and closes tasks of processes.
TEST_F(PmuConcurrencyTest, ProcessListsChangeWhileACollectionWatchesThem)
{
    PausedChild child;
    Task watched({"cycles"}, {}, {child.pid});
    int pd = PmuOpen(COUNTING, watched.Attr());
    ASSERT_GE(pd, 0) << Perror();
    auto collecting = std::async(std::launch::async, [pd] { return PmuCollect(pd, 300, 100); });
    int failures = 0;
    for (int round = 0; round < 50; ++round) {
        Task other({"cycles"}, {}, {child.pid, getpid()});
        int otherPd = PmuOpen(COUNTING, other.Attr());
        failures += otherPd < 0 ? 1 : 0;
        PmuClose(otherPd);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(collecting.get(), 0) << Perror();
    PmuClose(pd);
}

// SPE tasks of different CPUs run side by side; of two opens of one CPU at the same moment exactly one
// gets it.
TEST_F(PmuConcurrencyTest, SpeTasksOpenReadAndCloseInParallel)
{
    std::atomic<int> failures{0};
    auto run = [&failures](int cpu) {
        Task task({}, {}, {}, {cpu});
        for (int round = 0; round < 50; ++round) {
            int pd = PmuOpen(SPE_SAMPLING, task.Attr());
            PmuData* data = nullptr;
            if (pd < 0 || PmuRead(pd, &data) < 0) {
                ++failures;
            }
            PmuDataFree(data);
            PmuClose(pd);
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);

    for (int round = 0; round < 30; ++round) {
        StartGate gate;
        std::atomic<int> opened{0};
        std::vector<int> pds(2, -1);
        auto claim = [&gate, &opened, &pds](int slot) {
            Task task({}, {}, {}, {1});
            gate.Wait();
            pds[slot] = PmuOpen(SPE_SAMPLING, task.Attr());
            opened += pds[slot] >= 0 ? 1 : 0;
        };
        std::thread a(claim, 0);
        std::thread b(claim, 1);
        gate.Open();
        a.join();
        b.join();
        EXPECT_EQ(opened, 1) << "round " << round;
        for (int pd : pds) {
            PmuClose(pd);
        }
    }
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
}

} // namespace
