/*
 * Tests EvtList against the simulated PMU. EvtList holds one row of events per CPU in
 * xyCounterArray, over a list of threads. Covered are how many descriptors Init opens, which open
 * failures abort and which only shorten a row, the order and contents of read records, trimming of
 * exited threads, later attaching of threads, and group members. Worker supplies named live
 * threads, and List builds a list of the default simulated core event. Read and EventOf let the
 * tests look at results and at the simulated descriptors.
 */
#include "pmu/evt_list.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "tests/pmu/sim_pmu_fixture.h"

using namespace SORVANT_PMU;

namespace
{

int Gettid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// A thread of this process with its own name that lives until Stop.
class Worker
{
public:
    // The constructor waits for the thread to publish its id, so tid is valid on return. The name
    // is set before that, so it is in place when the list reads it. The reference to started is
    // used only before set_value, while the constructor is still waiting.
    explicit Worker(const std::string& name)
    {
        std::promise<int> started;
        auto tidFuture = started.get_future();
        thread = std::thread([this, name, &started] {
            pthread_setname_np(pthread_self(), name.c_str());
            started.set_value(Gettid());
            stop.get_future().wait();
        });
        tid = tidFuture.get();
    }
    ~Worker() { Stop(); }

    // The promise is set only while the thread is joinable, so a second call, as from the
    // destructor after an explicit Stop, does nothing.
    void Stop()
    {
        if (thread.joinable()) {
            stop.set_value();
            thread.join();
        }
    }

    int tid = -1;

private:
    std::promise<void> stop;
    std::thread thread;
};

// The null check allows for GetProcTopology giving no topology. FreeProcTopo is the deleter.
std::shared_ptr<ProcTopology> Thread(int tid, bool isMain)
{
    std::shared_ptr<ProcTopology> topology(GetProcTopology(tid), FreeProcTopo);
    if (topology) {
        topology->isMain = isMain;
    }
    return topology;
}

// Each entry has the given CPU number first and zeros after. Records later compare topology->core
// with their cpu.
std::vector<std::shared_ptr<CpuTopology>> Cpus(std::initializer_list<int> cpus)
{
    std::vector<std::shared_ptr<CpuTopology>> list;
    for (int cpu : cpus) {
        list.push_back(std::make_shared<CpuTopology>(CpuTopology{cpu, 0, 0}));
    }
    return list;
}

struct Reading {
    std::vector<PmuData> data;
    std::vector<PerfSampleIps> ips;
    int result = -1;
};

Reading Read(EvtList& list)
{
    Reading reading;
    ExtStore ext;
    reading.result = list.Read(reading.data, reading.ips, ext);
    return reading;
}

// 0 means no simulated descriptor is open for that CPU and thread, which the tests use to check
// that events were closed.
uint64_t EventOf(int cpu, int pid)
{
    return simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x11, cpu, pid);
}

class EvtListTest : public SimPmuFixture
{
protected:
    std::shared_ptr<EvtList> List(int collectType, std::initializer_list<int> cpus,
                                  std::vector<std::shared_ptr<ProcTopology>> threads)
    {
        auto evt = std::make_shared<PmuEvt>(SimCoreEvent(collectType));
        return std::make_shared<EvtList>(SYMBOL_NONE, Cpus(cpus), std::move(threads), evt, -1);
    }

    int self = getpid();
};

} // namespace

TEST_F(EvtListTest, ListWithoutCpusReadsNothing)
{
    auto list = List(COUNTING, {}, {Thread(self, true)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    Reading reading = Read(*list);
    EXPECT_EQ(reading.result, 0);
    EXPECT_TRUE(reading.data.empty());
}

TEST_F(EvtListTest, RecordsCarryTheirCpuThreadEventAndTime)
{
    Worker worker("qx-worker");
    auto list = List(COUNTING, {0, 1}, {Thread(self, true), Thread(worker.tid, false)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    // 2 CPUs × 2 threads gives 4 descriptors.
    EXPECT_EQ(list->fdList.size(), 4u);
    ASSERT_EQ(list->Start(), 0);
    EXPECT_EQ(list->evtStat, START);
    EXPECT_TRUE(simpmu::Info(EventOf(1, worker.tid)).enabled);
    // Only the worker's event on CPU 1 gets a scripted reading, which is the fourth record below.
    simpmu::ScriptReads(EventOf(1, worker.tid), {{50, 100, 100}});
    list->ts = 1234;
    Reading reading = Read(*list);
    ASSERT_EQ(reading.result, 0);
    ASSERT_EQ(reading.data.size(), 4u);
    // Records come CPU by CPU, with each CPU's threads in list order: self and worker on CPU 0,
    // then both on CPU 1.
    const int tids[] = {self, worker.tid, self, worker.tid};
    for (size_t i = 0; i < 4; ++i) {
        const PmuData& record = reading.data[i];
        EXPECT_EQ(record.tid, tids[i]);
        EXPECT_EQ(record.pid, self);
        EXPECT_EQ(record.cpu, i < 2 ? 0u : 1u);
        ASSERT_NE(record.topology, nullptr);
        EXPECT_EQ(record.topology->core, static_cast<int>(record.cpu));
        EXPECT_STREQ(record.eventName, "cycles");
        EXPECT_EQ(record.timeMs, 1234);
        ASSERT_NE(record.comm, nullptr);
    }
    EXPECT_STREQ(reading.data[1].comm, "qx-worker");
    EXPECT_EQ(reading.data[3].count, 50u);
    ASSERT_EQ(list->Close(), 0);
    EXPECT_TRUE(list->fdList.empty());
    EXPECT_TRUE(list->procMap.empty());
}

TEST_F(EvtListTest, ExitedThreadLeavesEveryRowAndGivesBackItsDescriptors)
{
    Worker worker("qx-exiting");
    auto list = List(COUNTING, {0, 1}, {Thread(self, true), Thread(worker.tid, false)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    int gone = worker.tid;
    worker.Stop();
    // Waits until the thread's /proc entry has gone, so the next read sees the thread as exited.
    while (access(("/proc/" + std::to_string(gone)).c_str(), F_OK) == 0) {
        std::this_thread::yield();
    }
    Reading reading = Read(*list);
    ASSERT_EQ(reading.result, 0);
    ASSERT_EQ(reading.data.size(), 4u);
    // The last counts of the exited thread still name it after it has left the list.
    EXPECT_EQ(reading.data[1].tid, gone);
    EXPECT_STREQ(reading.data[1].comm, "qx-exiting");
    EXPECT_EQ(list->numPid, 1u);
    EXPECT_EQ(list->pidList.size(), 1u);
    EXPECT_EQ(list->procMap.count(gone), 0u);
    EXPECT_EQ(list->fdList.size(), 2u);
    for (const auto& row : list->xyCounterArray) {
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0]->pid, self);
    }
    // The dropped events' descriptors are closed, not only forgotten.
    EXPECT_TRUE(simpmu::FindEvents({{}, {}, {}, gone}).empty());
    EXPECT_EQ(Read(*list).data.size(), 2u);
}

TEST_F(EvtListTest, SystemWideCountingListIsNeverTrimmed)
{
    std::shared_ptr<ProcTopology> system(GetProcTopology(-1), FreeProcTopo);
    ASSERT_NE(system, nullptr);
    auto list = List(COUNTING, {0, 1}, {system});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    Reading reading = Read(*list);
    ASSERT_EQ(reading.data.size(), 2u);
    // The system-wide topology -1 gives records with tid -1 and pid 0. The list keeps its one
    // entry and both descriptors after the read.
    EXPECT_EQ(reading.data[0].tid, -1);
    EXPECT_EQ(reading.data[0].pid, 0);
    EXPECT_EQ(list->numPid, 1u);
    EXPECT_EQ(list->fdList.size(), 2u);
}

TEST_F(EvtListTest, FailedOtherThreadShortensItsRowAndRecordsKeepTheirOwnThread)
{
    Worker second("qx-second");
    Worker third("qx-third");
    // Fails only CPU 0 for the second thread, which is not main, so Init goes on and row 0 ends up
    // one event short.
    simpmu::FailOpen({{}, {}, 0, second.tid}, EACCES);
    auto list = List(COUNTING, {0, 1}, {Thread(self, true), Thread(second.tid, false), Thread(third.tid, false)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->xyCounterArray[0].size(), 2u);
    ASSERT_EQ(list->xyCounterArray[1].size(), 3u);
    EXPECT_EQ(list->numPid, 3u);
    ASSERT_EQ(list->Start(), 0);
    Reading reading = Read(*list);
    ASSERT_EQ(reading.result, 0);
    ASSERT_EQ(reading.data.size(), 5u);
    // Row 0 lacks the second thread, so each comm must come from the record's own thread: position
    // 1 is the third thread, not the second.
    const std::pair<int, const char*> expected[] = {
        {self, nullptr}, {third.tid, "qx-third"}, {self, nullptr}, {second.tid, "qx-second"}, {third.tid, "qx-third"}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reading.data[i].tid, expected[i].first) << i;
        if (expected[i].second != nullptr) {
            EXPECT_STREQ(reading.data[i].comm, expected[i].second) << i;
        }
    }
}

TEST_F(EvtListTest, FailedOpenOfANamedThreadAbortsAndReleasesTheRow)
{
    Worker worker("qx-worker");
    // Here the worker is marked main, and its open fails on CPU 1. Init returns 1011 and drops CPU
    // 1's row, keeping CPU 0's two descriptors.
    simpmu::FailOpen({{}, {}, 1, worker.tid}, EPERM);
    auto list = List(COUNTING, {0, 1}, {Thread(self, true), Thread(worker.tid, true)});
    EXPECT_EQ(list->Init(false, nullptr), 1011);
    ASSERT_EQ(list->xyCounterArray.size(), 1u);
    EXPECT_EQ(list->fdList.size(), 2u);
    // The event already opened in the abandoned row is closed.
    EXPECT_EQ(EventOf(1, self), 0u);
    EXPECT_NE(EventOf(0, self), 0u);
}

TEST_F(EvtListTest, SamplingListFailsOnAnyCpu)
{
    // Every open on CPU 1 fails. A sampling list then fails Init with 1012 even for a thread not
    // marked main, and keeps CPU 0's row, which Close still releases.
    simpmu::FailOpen({{}, {}, 1, {}}, EBUSY);
    auto list = List(SAMPLING, {0, 1}, {Thread(self, false)});
    EXPECT_EQ(list->Init(false, nullptr), 1012);
    EXPECT_EQ(list->xyCounterArray.size(), 1u);
    ASSERT_EQ(list->Close(), 0);
}

TEST_F(EvtListTest, FailedTaskLeavesTheStateAndUnknownTasksDoNothing)
{
    auto list = List(COUNTING, {0, 1}, {Thread(self, true)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Pause(), 0);
    simpmu::FailIoctl({{}, {}, 1, {}}, PERF_EVENT_IOC_ENABLE, EIO);
    EXPECT_EQ(list->Start(), 1025);
    EXPECT_EQ(list->evtStat, PAUSE);
    EXPECT_EQ(list->prevStat, 5);
    // The tasks 5, 9 and -1 all return 9999. The counts below show CPU 0's descriptor saw only one
    // enable, one disable and one reset.
    for (int task : {5, 9, -1}) {
        EXPECT_EQ(list->CollectorDoTask(list->xyCounterArray[0][0], task), 9999);
    }
    auto info = simpmu::Info(EventOf(0, self));
    EXPECT_EQ(info.enables, 1u);
    EXPECT_EQ(info.disables, 1u);
    EXPECT_EQ(info.resets, 1u);
}

TEST_F(EvtListTest, ForkedThreadJoinsEnabledOnlyWhenTheListRuns)
{
    auto list = List(COUNTING, {0, 1}, {Thread(self, true)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    Worker paused("qx-paused");
    ASSERT_EQ(list->Pause(), 0);
    // Attached while the list is paused, the new thread's events stay disabled. Once the list is
    // started, new threads' events are enabled at once.
    list->AddNewProcess(paused.tid, false, nullptr);
    EXPECT_FALSE(simpmu::Info(EventOf(0, paused.tid)).enabled);
    EXPECT_FALSE(simpmu::Info(EventOf(1, paused.tid)).enabled);

    Worker started("qx-started");
    ASSERT_EQ(list->Start(), 0);
    list->AddNewProcess(started.tid, false, nullptr);
    EXPECT_TRUE(simpmu::Info(EventOf(0, started.tid)).enabled);
    EXPECT_TRUE(simpmu::Info(EventOf(1, started.tid)).enabled);
    EXPECT_EQ(list->numPid, 3u);
    // Three threads on 2 CPUs give 6 descriptors.
    EXPECT_EQ(list->fdList.size(), 6u);

    ASSERT_EQ(list->Close(), 0);
    Worker late("qx-late");
    // Close has emptied the list, so the late thread is not added and no descriptor is opened for
    // it.
    list->AddNewProcess(late.tid, false, nullptr);
    EXPECT_EQ(list->numPid, 3u);
    EXPECT_EQ(EventOf(0, late.tid), 0u);
}

TEST_F(EvtListTest, GroupMemberJoinsItsLeaderOfTheSameThread)
{
    Worker worker("qx-worker");
    simpmu::FailOpen({{}, {}, 0, worker.tid}, EACCES);
    auto leader = List(COUNTING, {0, 1}, {Thread(self, true), Thread(worker.tid, false)});
    ASSERT_EQ(leader->Init(false, nullptr), 0);
    auto memberEvt = std::make_shared<PmuEvt>(SimCoreEvent(COUNTING, 0x8, "instructions"));
    // The member list reuses the leader's pidList and joins group 1 through Init(true, leader).
    auto member = std::make_shared<EvtList>(SYMBOL_NONE, Cpus({0, 1}), leader->pidList, memberEvt, 1);
    ASSERT_EQ(member->Init(true, leader), 0);
    // The worker has no leader event on CPU 0, so it has no member there either.
    ASSERT_EQ(member->xyCounterArray[0].size(), 1u);
    ASSERT_EQ(member->xyCounterArray[1].size(), 2u);
    // Each member event's leader is the leader list's event on the same CPU and thread.
    EXPECT_EQ(simpmu::Info(simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x8, 1, worker.tid)).leaderId,
              EventOf(1, worker.tid));
    EXPECT_EQ(simpmu::Info(simpmu::FindEvent(simpmu::CORE_PMU_TYPE, 0x8, 0, self)).leaderId, EventOf(0, self));
}

TEST_F(EvtListTest, ThreadsAttachWhileTheListIsRead)
{
    auto list = List(COUNTING, {0, 1}, {Thread(self, true)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 20; ++i) {
        workers.push_back(std::make_unique<Worker>("qx-w" + std::to_string(i)));
    }
    std::atomic<bool> done{false};
    std::thread attacher([&] {
        for (const auto& worker : workers) {
            list->AddNewProcess(worker->tid, false, nullptr);
        }
        done = true;
    });
    size_t reads = 0;
    // Reads continue until the attacher is done, with at least one read, so they overlap
    // AddNewProcess. Every record read meanwhile must already carry its comm.
    while (!done || reads == 0) {
        Reading reading = Read(*list);
        ASSERT_EQ(reading.result, 0);
        for (const auto& record : reading.data) {
            ASSERT_NE(record.comm, nullptr);
        }
        ++reads;
    }
    attacher.join();
    // 2 CPUs × (self + 20 workers) gives 42 records once all threads are attached.
    EXPECT_EQ(Read(*list).data.size(), 2u * 21u);
}
