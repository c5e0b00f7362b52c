// The load decay's exact integer results, and the liveness and affinity of real threads.
#include "tests/tune/numa/numa_machines.h"
#include "src/tune/numa/tune_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(ThreadIsAliveTest, AskedOfTheThreadWithinItsProcess)
{
    EXPECT_TRUE(ThreadIsAlive(getpid(), Tid()));
    const int exited = ExitedThreadId();
    EXPECT_FALSE(ThreadIsAlive(getpid(), exited));
    EXPECT_FALSE(ThreadIsAlive(getpid(), -1)) << "never the recorded -1 of a thread not yet prepared";
    EXPECT_FALSE(ThreadIsAlive(-1, Tid()));

    // A live thread of another process is not a thread of this one.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(ThreadIsAlive(child, child));
    EXPECT_FALSE(ThreadIsAlive(getpid(), child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(ThreadIsAlive(child, child));
}

TEST(ThreadAffinityBoundTest, FewerCpusThanTheMachine)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_FALSE(ThreadAffinityBound(Tid(), all));
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "one CPU";
    }
    bool bound = false;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof(one), &one);
        bound = ThreadAffinityBound(Tid(), all);
    }).join();
    EXPECT_TRUE(bound);
    EXPECT_FALSE(ThreadAffinityBound(ExitedThreadId(), all));
}

TEST(SaturatingAddTest, StopsAtTheLargestCount)
{
    EXPECT_EQ(SaturatingAdd(1, 2), 3u);
    EXPECT_EQ(SaturatingAdd(UINT32_MAX - 1, 1), UINT32_MAX);
    EXPECT_EQ(SaturatingAdd(UINT32_MAX - 1, 20), UINT32_MAX);
}

} // namespace
