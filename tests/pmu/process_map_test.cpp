/*
 * Exercises process discovery: topology records for the whole system, for a thread and for a
 * vanished pid, thread walks, pid listing, two parsing helpers and the clock. Tests that need real
 * processes build a ChildProcess, which forks, names itself, starts threads and a grandchild, then
 * reports through a pipe. Its destructor kills both. The tests free results as they were given:
 * GetChildTid arrays with delete[], GetComm and GetAllPids with free, topologies with
 * FreeProcTopo.
 */
#include "pmu/process_map.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace SORVANT_PMU;

namespace
{

// A child process that names itself, starts `threads` extra threads and forks a grandchild, then
// waits to be killed. The pipe tells the parent when all of it exists.
class ChildProcess
{
public:
    ChildProcess(const char* name, int threads)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            // On failure pid and grandchild stay -1, and the tests' ASSERT_GT checks stop there.
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, name);
            for (int i = 0; i < threads; ++i) {
                std::thread([] { pause(); }).detach();
            }
            // Forking after the threads start gives the grandchild only the forking thread, so its
            // own walk finds one tid.
            pid_t grandchild = fork();
            if (grandchild == 0) {
                pause();
                _exit(0);
            }
            // The parent's read blocks until this write, so every thread and the grandchild exist
            // before the constructor returns.
            if (write(ready[1], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        // A short read leaves grandchild at -1 so the test fails its assertion instead of using a
        // bad pid.
        if (read(ready[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) {
            grandchild = -1;
        }
        close(ready[0]);
    }
    ~ChildProcess()
    {
        if (grandchild > 0) {
            // The grandchild is killed on its own, since killing the child does not end it.
            kill(grandchild, SIGKILL);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaping the child keeps it from lingering as a zombie in later listings.
            waitpid(pid, nullptr, 0);
        }
    }

    pid_t pid = -1;
    pid_t grandchild = -1;
};

std::vector<int> Tids(int pid)
{
    int count = -1;
    int* tids = GetChildTid(pid, &count);
    // count starts at -1 and is clamped to 0, so a null result gives an empty vector.
    std::vector<int> result(tids, tids + std::max(count, 0));
    delete[] tids;
    return result;
}

pid_t DeadPid()
{
    // The child exits at once and is reaped, so the returned pid names no live process unless the
    // kernel reuses it.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

TEST(ProcessDiscovery, WholeSystemRecord)
{
    ProcTopology* topology = GetProcTopology(-1);
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(topology->tgid, -1);
    EXPECT_EQ(topology->tid, -1);
    EXPECT_STREQ(topology->comm, "system");
    EXPECT_EQ(topology->childPid, nullptr);
    EXPECT_EQ(topology->exe, nullptr);
    FreeProcTopo(topology);
    // Freeing null must be harmless.
    FreeProcTopo(nullptr);
}

TEST(ProcessDiscovery, ThreadRecordNamesItsProcess)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Spins until the worker has published its kernel tid.
    while (tid == 0) {
        std::this_thread::yield();
    }
    pthread_setname_np(worker.native_handle(), "qx worker");
    ProcTopology* topology = GetProcTopology(tid);
    // The worker is released only after the lookup, so it is alive while its record is built.
    done = true;
    worker.join();
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(topology->tid, tid);
    EXPECT_EQ(topology->tgid, getpid());
    EXPECT_STREQ(topology->comm, "qx") << "a name with a blank keeps its first word";
    FreeProcTopo(topology);
}

TEST(ProcessDiscovery, VanishedProcessHasNoRecord)
{
    pid_t dead = DeadPid();
    EXPECT_EQ(GetProcTopology(dead), nullptr);
    EXPECT_EQ(GetTgid(dead), -1);
    EXPECT_EQ(GetComm(dead), nullptr);
    // Starting at 7 shows that a failed walk resets the count to 0.
    int count = 7;
    EXPECT_EQ(GetChildTid(dead, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(ProcessDiscovery, ThreadWalkFindsEveryThreadButNoChildProcess)
{
    ChildProcess child("qx child", 3);
    ASSERT_GT(child.pid, 0);
    ASSERT_GT(child.grandchild, 0);
    std::vector<int> tids = Tids(child.pid);
    // Four tids: the child's main thread plus its three extra threads; the grandchild's own tid is
    // left out.
    ASSERT_EQ(tids.size(), 4u);
    EXPECT_EQ(std::count(tids.begin(), tids.end(), child.pid), 1);
    EXPECT_EQ(std::count(tids.begin(), tids.end(), child.grandchild), 0);
    for (int tid : tids) {
        EXPECT_EQ(GetTgid(tid), child.pid);
    }
    EXPECT_EQ(Tids(child.grandchild), std::vector<int>{child.grandchild});

    char* comm = GetComm(child.pid);
    EXPECT_STREQ(comm, "qx");
    std::free(comm);
}

TEST(ProcessDiscovery, AllPidsListsLiveProcessesOnly)
{
    ChildProcess child("qx listed", 0);
    ASSERT_GT(child.pid, 0);
    unsigned count = 0;
    int* pids = GetAllPids(&count);
    ASSERT_NE(pids, nullptr);
    std::set<int> listed(pids, pids + count);
    std::free(pids);
    // A set no smaller than count means no pid was listed twice.
    EXPECT_EQ(listed.size(), count);
    EXPECT_EQ(listed.count(getpid()), 1u);
    EXPECT_EQ(listed.count(child.pid), 1u);
    EXPECT_EQ(listed.count(child.grandchild), 1u);
    EXPECT_GT(*listed.begin(), 0);
    // At least this process, the child and the grandchild exist.
    EXPECT_GE(GetNumPid(), 3);
}

TEST(ProcessDiscovery, IsValidIntAcceptsDigitsOnly)
{
    // The empty string is accepted, since it holds no non-digit.
    EXPECT_TRUE(IsValidInt(""));
    EXPECT_TRUE(IsValidInt("0123"));
    EXPECT_FALSE(IsValidInt("12a"));
    EXPECT_FALSE(IsValidInt("-1"));
    EXPECT_FALSE(IsValidInt(" 1"));
}

TEST(ProcessDiscovery, StoreThreadIdAppends)
{
    // Starts empty; each call appends one parsed id, growing the array that is freed with
    // delete[].
    int* tids = nullptr;
    int count = 0;
    StoreThreadId(&tids, &count, "12");
    StoreThreadId(&tids, &count, "7");
    StoreThreadId(&tids, &count, "300");
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(tids, tids + count), (std::vector<int>{12, 7, 300}));
    delete[] tids;
}

TEST(ProcessDiscovery, ClockIsWallClockMilliseconds)
{
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Bracketed by two system_clock readings in milliseconds, so the result must fall between
    // them.
    int64_t now = GetCurrentTime();
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}
