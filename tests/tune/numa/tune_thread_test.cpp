// The load decay's exact integer results, and the identity, liveness and affinity of real threads.
#include "src/common/procfs_util.h"
#include "src/tune/numa/tune_thread.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{

TEST(DecayLoadTest, ExactIntegerResults)
{
    struct Case {
        uint64_t val;
        uint64_t n;
        uint64_t result;
    };
    const Case cases[] = {
        {1000, 0, 999},  // entry 0 is 2^32 - 1
        {1000, 1, 978},  // 1000 × 4202935002 >> 32
        {1000, 16, 707}, // a load halves in two collections of 16
        {1000, 32, 499}, // 500 × entry 0
        {1000, 48, 353}, // 500 × entry 16
        {1ULL << 63, 16, 6521908910570340352ULL},
        {UINT64_MAX, 16, 13043817821140680703ULL}, // the product needs 96 bits
        {UINT64_MAX, 2016, 0},
        {1000, 2017, 0},
        {UINT64_MAX, 2017, 0},
        {0, 16, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecayLoad(c.val, c.n), c.result) << c.val << " " << c.n;
    }
}

int Tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

uint64_t StartTime(int pid, int tid)
{
    TaskStat stat;
    return GetThreadStat(pid, tid, stat) ? stat.startTime : 0;
}

// A thread is the one recorded while it runs within its process and has the start time recorded: not
// once it exited, not as a zombie, not as another thread of the same id.
TEST(IsSameLiveThreadTest, RunningWithinItsProcessAndStartedWhenRecorded)
{
    const uint64_t started = StartTime(getpid(), Tid());
    ASSERT_NE(started, 0u);
    EXPECT_TRUE(IsSameLiveThread(getpid(), Tid(), started));
    EXPECT_FALSE(IsSameLiveThread(getpid(), Tid(), started + 1)) << "the id given again to a later thread";
    EXPECT_FALSE(IsSameLiveThread(getpid(), ExitedThreadId(), started));
    EXPECT_FALSE(IsSameLiveThread(getpid(), -1, started)) << "never the recorded -1 of a thread not yet prepared";
    EXPECT_FALSE(IsSameLiveThread(-1, Tid(), started));

    // A live thread of another process is not a thread of this one; a killed one left unreaped is a
    // zombie, no longer running.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    const uint64_t childStarted = StartTime(child, child);
    EXPECT_TRUE(IsSameLiveThread(child, child, childStarted));
    EXPECT_FALSE(IsSameLiveThread(getpid(), child, childStarted));
    kill(child, SIGKILL);
    TaskStat stat;
    WaitFor([&] { return GetThreadStat(child, child, stat) && stat.IsZombie(); });
    ASSERT_TRUE(stat.IsZombie());
    EXPECT_FALSE(IsSameLiveThread(child, child, childStarted));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(IsSameLiveThread(child, child, childStarted));
}

TEST(ThreadAffinityTest, FewerCpusThanTheMachineOrExactlyACpuSet)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_FALSE(ThreadAffinityBound(Tid(), all));
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "one CPU";
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    bool bound = false;
    bool isOne = false;
    bool isAll = true;
    std::thread([&] {
        sched_setaffinity(0, sizeof(one), &one);
        bound = ThreadAffinityBound(Tid(), all);
        isOne = ThreadAffinityIs(Tid(), one);
        isAll = ThreadAffinityIs(Tid(), all);
    }).join();
    EXPECT_TRUE(bound);
    EXPECT_TRUE(isOne);
    EXPECT_FALSE(isAll);
    EXPECT_TRUE(ThreadAffinityIs(Tid(), all));
    EXPECT_FALSE(ThreadAffinityBound(ExitedThreadId(), all));
    EXPECT_FALSE(ThreadAffinityIs(ExitedThreadId(), all));
}

TEST(SaturatingAddTest, StopsAtTheLargestCount)
{
    EXPECT_EQ(SaturatingAdd(1, 2), 3u);
    EXPECT_EQ(SaturatingAdd(UINT32_MAX - 1, 1), UINT32_MAX);
    EXPECT_EQ(SaturatingAdd(UINT32_MAX - 1, 20), UINT32_MAX);
}

} // namespace
