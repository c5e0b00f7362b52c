/*
 * Tests fork following by DummyEvent, which watches given processes and attaches their new threads
 * and children to the counting lists it is handed. Workload is a child process, steered over two
 * pipes, that creates and ends threads and children on demand. Attached and CountOf inspect an
 * EvtList under its mutex or through one Read. The fixture tests run on the simulated PMU of
 * SimPmuFixture. ParseDummyData is fed a hand-built ring buffer, and GetEvtGroupState is checked
 * against a small group map.
 */
#include "pmu/dummy_event.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/hang_limit.h"
#include "tests/pmu/sim_pmu_fixture.h"

using namespace SORVANT_PMU;

namespace
{

// A process driven over a pipe: "t" starts a thread that spins until "x" ends it, "f" forks a child
// that spins until it is killed, "q" ends the process. Each command answers with a thread or
// process id (0 for "x").
class Workload
{
public:
    // If a pipe fails, pid stays -1, which the tests' ASSERT_GT on pid catches. The child never
    // returns from Serve, so only the parent reaches the closes of its unused ends below.
    Workload()
    {
        int commands[2];
        int answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(commands[1]);
            close(answers[0]);
            Serve(commands[0], answers[1]);
        }
        close(commands[0]);
        close(answers[1]);
        commandFd = commands[1];
        answerFd = answers[0];
    }

    // Children forked by the server are killed first, because killing the server does not end
    // them. Each kill is followed by waitpid, so no zombie remains.
    ~Workload()
    {
        for (int child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(commandFd);
        close(answerFd);
    }

    // Blocks until the server answers, and returns -1 on a failed write or a short read. Answers
    // to 'f' are kept so the destructor can kill those children.
    int Ask(char command)
    {
        int answer = -1;
        if (write(commandFd, &command, 1) != 1 || read(answerFd, &answer, sizeof(answer)) != sizeof(answer)) {
            return -1;
        }
        if (command == 'f') {
            children.push_back(answer);
        }
        return answer;
    }

    // Reaping the server here means its exit has happened before the test waits for the observer
    // to notice it. Setting pid to -1 keeps the destructor from killing that id again.
    void Quit()
    {
        char command = 'q';
        ASSERT_EQ(write(commandFd, &command, 1), 1);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    int pid = -1;

private:
    // Runs in the forked child. It reads one command byte at a time and writes one int answer for
    // each. Any command other than 't', 'x' or 'f', including 'q', ends the loop. _exit skips
    // destructors, so a spinner thread that is still joinable does not abort the process.
    [[noreturn]] static void Serve(int commands, int answers)
    {
        std::atomic<bool> stop{false};
        std::thread spinner;
        char command;
        while (read(commands, &command, 1) == 1) {
            int answer = 0;
            if (command == 't') {
                // A 't' must be followed by 'x' before the next 't', since assigning to a joinable
                // std::thread calls std::terminate. The server spins until the new thread has
                // stored its id, so the answer is never 0.
                std::atomic<int> tid{0};
                stop = false;
                spinner = std::thread([&stop, &tid] {
                    tid = gettid();
                    while (!stop) {
                    }
                });
                while (tid == 0) {
                }
                answer = tid;
            } else if (command == 'x') {
                // 'x' answers 0 only after the join, so the thread is gone by the time the test
                // reads the answer.
                stop = true;
                spinner.join();
            } else if (command == 'f') {
                answer = fork();
                if (answer == 0) {
                    // Spins until killed. A loop with no side effect may be taken to end, and clang's
                    // optimiser drops it: the child then served the parent's commands beside it.
                    volatile unsigned long spins = 0;
                    for (;;) {
                        spins = spins + 1;
                    }
                }
            } else {
                break;
            }
            if (write(answers, &answer, sizeof(answer)) != sizeof(answer)) {
                break;
            }
        }
        _exit(0);
    }

    int commandFd = -1;
    int answerFd = -1;
    std::vector<int> children;
};

// A thread counts as attached only when procMap knows it and every row of xyCounterArray holds an
// event for it. Holding list.mutex keeps the check consistent while the observer attaches threads
// concurrently.
bool Attached(EvtList& list, int tid)
{
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.procMap.count(tid) != 0 &&
           std::all_of(list.xyCounterArray.begin(), list.xyCounterArray.end(), [tid](const auto& row) {
               return std::any_of(row.begin(), row.end(), [tid](const auto& evt) { return evt->pid == tid; });
           });
}

// The task-clock count of `tid` in one read of the list, or 0 when it has no record.
uint64_t CountOf(EvtList& list, int tid)
{
    std::vector<PmuData> data;
    std::vector<PerfSampleIps> ips;
    ExtStore ext;
    EXPECT_EQ(list.Read(data, ips, ext), 0);
    uint64_t count = 0;
    // Several records can carry the same tid, so their counts are summed.
    for (const PmuData& record : data) {
        if (record.tid == tid) {
            count += record.count;
        }
    }
    return count;
}

class ForkFollowingTest : public SimPmuFixture
{
protected:
    // Builds a task-clock counting list for one process on the any-CPU topology -1 with group -1.
    // The process topology is released through FreeProcTopo.
    std::shared_ptr<EvtList> CountingList(int pid)
    {
        auto evt = std::make_shared<PmuEvt>();
        evt->type = PERF_TYPE_SOFTWARE;
        evt->config = PERF_COUNT_SW_TASK_CLOCK;
        evt->collectType = COUNTING;
        evt->name = "task-clock";
        std::shared_ptr<ProcTopology> topology(GetProcTopology(pid), FreeProcTopo);
        topology->isMain = true;
        auto cpu = std::make_shared<CpuTopology>(CpuTopology{-1, 0, 0});
        return std::make_shared<EvtList>(SYMBOL_NONE, std::vector<std::shared_ptr<CpuTopology>>{cpu},
                                         std::vector<std::shared_ptr<ProcTopology>>{topology}, evt, -1);
    }

    double CpuSeconds()
    {
        // CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread of the test process,
        // including the observer's threads.
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
};

} // namespace

TEST_F(ForkFollowingTest, NewThreadsAndChildrenAreCountedUntilTheWatchedProcessEnds)
{
    Workload workload;
    ASSERT_GT(workload.pid, 0);
    auto list = CountingList(workload.pid);
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    // DummyEvent is given the address of this vector. The inner scope destroys the dummy before
    // the vector and the list go.
    std::vector<std::shared_ptr<EvtList>> lists{list};
    {
        DummyEvent dummy(&lists, {workload.pid}, nullptr);
        dummy.ObserverForkThread();

        const int thread = workload.Ask('t');
        ASSERT_GT(thread, 0);
        ASSERT_TRUE(WaitFor([&] { return Attached(*list, thread); }));
        // The list was started, so the new thread's counter runs at once: it counts once the spinning
        // thread gets a CPU, however busy the machine.
        EXPECT_TRUE(WaitFor([&] { return CountOf(*list, thread) > 0; }));

        // The forked child is a separate process, yet it is expected to join the same list as the
        // threads.
        const int child = workload.Ask('f');
        ASSERT_GT(child, 0);
        ASSERT_TRUE(WaitFor([&] { return Attached(*list, child); }));
        EXPECT_TRUE(WaitFor([&] { return CountOf(*list, child) > 0; }));

        // A thread that ends is not the watched process ending: the next thread is followed too.
        ASSERT_EQ(workload.Ask('x'), 0);
        const int second = workload.Ask('t');
        ASSERT_TRUE(WaitFor([&] { return Attached(*list, second); }));
        EXPECT_TRUE(dummy.IsRunning());

        ASSERT_EQ(workload.Ask('x'), 0);
        // Quit reaps the server, so the process's own exit, not a thread's, is what should stop
        // the observer.
        workload.Quit();
        ASSERT_TRUE(WaitFor([&] { return !dummy.IsRunning(); }));
    }
    // The dummy ended with the scope, so no observer remains to add to the list while it closes.
    ASSERT_EQ(list->Close(), 0);
}

TEST_F(ForkFollowingTest, AnIdleObserverSleepsAndClosingStopsIt)
{
    Workload workload;
    ASSERT_GT(workload.pid, 0);
    auto list = CountingList(workload.pid);
    ASSERT_EQ(list->Init(false, nullptr), 0);
    std::vector<std::shared_ptr<EvtList>> lists{list};
    auto dummy = std::make_unique<DummyEvent>(&lists, std::vector<int>{workload.pid}, nullptr);
    dummy->ObserverForkThread();
    // Sampled after ObserverForkThread, so only the half second of idle watching is measured.
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Two threads polling without pause would burn close to a second of CPU here.
    EXPECT_LT(CpuSeconds() - before, 0.1);
    EXPECT_TRUE(dummy->IsRunning());

    // Closing the task while its process lives: both threads stop, the dummy event goes.
    dummy.reset();
    ASSERT_EQ(list->Close(), 0);
    EXPECT_EQ(simpmu::LeakReport(), "");
}

TEST_F(ForkFollowingTest, APidThatCannotBeWatchedLeavesNothingOpen)
{
    const int self = getpid();
    // Matches the software dummy event with CPU and pid left empty, so the faults below target
    // only the descriptor DummyEvent opens.
    const simpmu::EventMatch dummyEvents{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, {}, {}};
    struct Case {
        const char* what;
        std::function<void()> inject;
    };
    const Case cases[] = {
        {"open refused", [&] { simpmu::FailOpen(dummyEvents, EACCES); }},
        {"enable refused", [&] { simpmu::FailIoctl(dummyEvents, PERF_EVENT_IOC_ENABLE, EIO); }},
        {"ring not mapped", [&] { simpmu::FailMmap(dummyEvents, ENOMEM); }},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<EvtList>> lists;
        DummyEvent dummy(&lists, {self}, nullptr);
        // The fault is set before ObserverForkThread, so each case fails at a different one of
        // opening, enabling and mapping the dummy event.
        c.inject();
        dummy.ObserverForkThread();
        EXPECT_TRUE(dummy.dummyMap.empty()) << c.what;
        EXPECT_EQ(simpmu::LeakReport(), "") << c.what;
        // With nothing watched, both threads end at their first pass.
        EXPECT_TRUE(WaitFor([&] { return !dummy.IsRunning(); })) << c.what;
        // Faults are cleared after each case, so the next case sees only its own.
        simpmu::ClearFaults();
    }
}

TEST(ForkRecords, RecordsAcrossTheRingEndAreReadWholeAndExactlyWhatWasReadIsConsumed)
{
    // Laid out like a perf ring: one header page followed by a 64 KiB data area, whose size the
    // header gives.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataLen = 0x10000;
    void* mapping = mmap(nullptr, page + dataLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* header = static_cast<perf_event_mmap_page*>(mapping);
    auto* area = static_cast<uint8_t*>(mapping) + page;
    header->data_size = dataLen;
    // start is 12 bytes short of the area's end in its fifth lap: (5 × 0x10000 − 12) % 0x10000 =
    // 0xfff4. So the first 40-byte record wraps, with 12 bytes at the end and 28 at the start.
    // Head and tail are counters that run past data_size.
    const uint64_t start = 5 * dataLen - 12;
    uint64_t at = start;
    // Writes one record byte by byte, modulo the area size. pid goes at offset 8 and tid at offset
    // 16, the other fields stay zero, and the running position advances.
    auto put = [&](uint32_t type, uint32_t pid, uint32_t tid) {
        // header, pid, ppid, tid, ptid, time, then the sample id's time
        uint8_t record[40] = {};
        perf_event_header recordHeader{type, 0, sizeof(record)};
        std::memcpy(record, &recordHeader, sizeof(recordHeader));
        std::memcpy(record + 8, &pid, 4);
        std::memcpy(record + 16, &tid, 4);
        for (size_t i = 0; i < sizeof(record); ++i) {
            area[(at + i) % dataLen] = record[i];
        }
        at += sizeof(record);
    };
    const uint32_t watched = 500;
    put(PERF_RECORD_FORK, watched, 501); // cut by the ring's end
    put(PERF_RECORD_EXIT, watched, 501); // a thread of the process
    put(PERF_RECORD_FORK, watched, 502);
    put(PERF_RECORD_EXIT, watched, watched); // the process itself
    header->data_tail = start;
    header->data_head = at;

    std::vector<std::shared_ptr<EvtList>> lists;
    DummyEvent dummy(&lists, {}, nullptr);
    dummy.ParseDummyData(mapping, static_cast<int>(watched));
    // Both forks are kept although 501 also exits. Only the exit whose tid equals the watched pid
    // lands in exitPids. The tail reaching the head shows all 160 bytes were consumed.
    EXPECT_EQ(std::vector<int>(dummy.forkPids.begin(), dummy.forkPids.end()), (std::vector<int>{501, 502}));
    EXPECT_EQ(dummy.exitPids, std::vector<int>{static_cast<int>(watched)});
    EXPECT_EQ(header->data_tail, at);

    // A record the kernel cannot have written (shorter than its header) ends the pass at the head.
    dummy.forkPids.clear();
    // Zeroing the header gives that record a size of 0. The fork record for 503 then lies between
    // the bad record and the head.
    std::memset(area + at % dataLen, 0, sizeof(perf_event_header));
    at += sizeof(perf_event_header);
    put(PERF_RECORD_FORK, watched, 503);
    header->data_head = at;
    dummy.ParseDummyData(mapping, static_cast<int>(watched));
    EXPECT_TRUE(dummy.forkPids.empty());
    EXPECT_EQ(header->data_tail, at);
    munmap(mapping, page + dataLen);
}

TEST(ForkGroups, AttachedThreadsJoinTheirGroupUnlessTheyLeadItOrMixUncore)
{
    auto evt = std::make_shared<PmuEvt>();
    auto leader = std::make_shared<EvtList>(SYMBOL_NONE, std::vector<std::shared_ptr<CpuTopology>>{},
                                            std::vector<std::shared_ptr<ProcTopology>>{}, evt, 1);
    auto member = std::make_shared<EvtList>(SYMBOL_NONE, std::vector<std::shared_ptr<CpuTopology>>{},
                                            std::vector<std::shared_ptr<ProcTopology>>{}, evt, 1);
    // Groups 1 and 2 share one leader. Group 2's uncoreState of 2 is the case the list below calls
    // mixing uncore and core events.
    auto groups = std::make_shared<EventGroupMap>();
    (*groups)[1].evtLeader = leader;
    (*groups)[1].uncoreState = 0;
    (*groups)[2].evtLeader = leader;
    (*groups)[2].uncoreState = 2;
    struct Case {
        const char* what;
        int groupNo;
        std::shared_ptr<EvtList> list;
        std::shared_ptr<EventGroupMap> groupInfo;
        bool groupEnable;
    };
    // Only a list that is not the leader, in a group the map knows with uncoreState 0, gets true
    // together with the group's leader. Every other case gets false and null.
    const Case cases[] = {
        {"no group", -1, member, groups, false},
        {"no group map", 1, member, nullptr, false},
        {"a member", 1, member, groups, true},
        {"the leader", 1, leader, groups, false},
        {"a group with uncore and core events", 2, member, groups, false},
        {"a group the map does not know", 7, member, groups, false},
    };
    for (const auto& c : cases) {
        auto state = DummyEvent::GetEvtGroupState(c.groupNo, c.list, c.groupInfo);
        EXPECT_EQ(state.first, c.groupEnable) << c.what;
        EXPECT_EQ(state.second, c.groupEnable ? leader : nullptr) << c.what;
    }
    // Looking up never adds a group to the task's map.
    EXPECT_EQ(groups->size(), 2u);
}
