#include "src/common/watchdog.h"
#include "tests/common/backed_up_journal.h"
#include "tests/hang_limit.h"
#include "tests/std_regex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// The thread whose calls of poll, the call the watchdog's monitor sleeps in, are counted, and their count. Counted
// in the call itself: a thread's voluntary context switches count sleeps of others' making too, as an emulator's
// own locks, which the emulated program never asked for.
std::atomic<pid_t> g_pollingThread{0};
std::atomic<int> g_polls{0};

} // namespace

// The polls of this binary: the kernel's, counted for the thread watched.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    if (gettid() == g_pollingThread.load()) {
        ++g_polls;
    }
    const timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ppoll(fds, count, timeoutMs < 0 ? nullptr : &wait, nullptr);
}

namespace
{

struct Record {
    LogLevel level;
    std::string text;
    bool operator<(const Record& other) const { return text < other.text; }
    bool operator==(const Record& other) const { return level == other.level && text == other.text; }
};

// Routes the common channel, which the watchdog holds by pointer, into a list for the test's lifetime.
class RecordingChannel
{
public:
    RecordingChannel() : saved(logger->GetLog(LOG_TYPE_COMMON))
    {
        auto record = [this](LogLevel level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({level, text});
            if (text == "Watchdog monitor thread started") {
                char name[32] = {0};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                threadName = name;
                sigset_t mask;
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGRTMIN}) {
                    blocked.push_back(sigismember(&mask, sig) == 1);
                }
                // Before the monitor's first sleep.
                g_polls = 0;
                g_pollingThread = gettid();
                monitorTid = gettid();
            }
        };
        logger->SetLogFunc(LOG_TYPE_COMMON, record, record);
    }
    ~RecordingChannel() { logger->SetLogFunc(LOG_TYPE_COMMON, saved.logFunc, saved.snapFunc); }

    std::vector<Record> Sorted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Record> copy = records;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    std::mutex mutex;
    std::vector<Record> records;
    std::string threadName;
    std::atomic<pid_t> monitorTid{0};
    std::vector<bool> blocked;

private:
    Log saved;
};

} // namespace

TEST(WatchdogTest, StartsAndStopsCleanly)
{
    RecordingChannel channel;
    PassiveWatchdog watchdog;
    watchdog.Stop();
    watchdog.Join();
    EXPECT_TRUE(channel.Sorted().empty()) << "stopping a watchdog that never started does nothing";

    watchdog.Start(10000ms);
    watchdog.Heartbeat();
    EXPECT_GE(watchdog.GetLastHeartbeat(), 0);
    watchdog.Stop();
    watchdog.Join();
    EXPECT_FALSE(watchdog.monitorThread.joinable());

    std::vector<Record> expected = {
        {LOG_LEVEL_INFO, "Watchdog monitor thread started"},
        {LOG_LEVEL_DEBUG, "Watchdog monitor thread stopped"},
        {LOG_LEVEL_INFO, "Watchdog started with timeout: 10 seconds"},
    };
    EXPECT_EQ(channel.Sorted(), expected);
    EXPECT_EQ(channel.threadName, "qx-watchdog");
    EXPECT_EQ(channel.blocked, (std::vector<bool>{true, true, true, true}))
        << "SIGINT, SIGTERM, SIGHUP and SIGRTMIN stay with the main thread";

    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0) << "the caller's mask is restored";
}

TEST(WatchdogTest, DestructionStopsARunningMonitor)
{
    RecordingChannel channel;
    {
        PassiveWatchdog watchdog;
        watchdog.Start(10000ms);
    }
    auto records = channel.Sorted();
    EXPECT_NE(std::find(records.begin(), records.end(), Record{LOG_LEVEL_DEBUG, "Watchdog monitor thread stopped"}),
              records.end());
}

// Heartbeats do not wake the monitor: it sleeps until the last one it saw would time out, looks at the newest
// and sleeps again, so it wakes about once a timeout however often they come. Heartbeats every 20 ms until it
// has gone to sleep three times, the first at its start: it woke first a timeout after the start, and again a
// timeout after the newest heartbeat it saw then, which came at most the longest gap between heartbeats
// before, however slowly a busy machine lets either thread go. (A timeout far longer than the heartbeats'
// pace, which a busy machine may stretch: a heartbeat that came too late would end the test's process.)
TEST(WatchdogTest, TheMonitorWakesAboutOnceATimeoutWhileHeartbeatsCome)
{
    constexpr auto TIMEOUT = 5000ms;
    RecordingChannel channel;
    PassiveWatchdog watchdog;
    const auto start = std::chrono::steady_clock::now();
    watchdog.Start(TIMEOUT);
    ASSERT_TRUE(WaitFor([&] { return channel.monitorTid != 0; }));
    auto previous = start;
    std::chrono::steady_clock::duration longestGap{};
    const bool slept = WaitFor([&] {
        const auto before = std::chrono::steady_clock::now();
        watchdog.Heartbeat();
        longestGap = std::max(longestGap, std::chrono::steady_clock::now() - previous);
        previous = before;
        return g_polls >= 3;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    watchdog.Stop();
    watchdog.Join();
    ASSERT_TRUE(slept) << "the monitor no longer wakes while heartbeats come";
    EXPECT_GE(elapsed, 2 * TIMEOUT - longestGap);
}

TEST(WatchdogTest, StopFromASignalHandlerEndsTheMonitor)
{
    static PassiveWatchdog* target = nullptr;
    PassiveWatchdog watchdog;
    target = &watchdog;
    struct sigaction action {
    };
    struct sigaction old {
    };
    action.sa_handler = [](int) { target->Stop(); };
    sigaction(SIGUSR1, &action, &old);
    watchdog.Start(10000ms);
    raise(SIGUSR1);
    watchdog.Join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(watchdog.running);
}

// Heartbeats every 20 ms for longer than the timeout. The timeout is long enough that no busy machine
// stretches a 20 ms sleep past it; the watchdog would end the process at the first one that did.
TEST(WatchdogDeathTest, RegularHeartbeatsKeepTheProcessAlive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            logger->level = LOG_LEVEL_DEBUG;
            PassiveWatchdog watchdog;
            watchdog.Start(5000ms);
            const auto end = std::chrono::steady_clock::now() + 6000ms;
            while (std::chrono::steady_clock::now() < end) {
                watchdog.Heartbeat();
                std::this_thread::sleep_for(20ms);
            }
            watchdog.Stop();
            watchdog.Join();
            _exit(0);
        },
        testing::ExitedWithCode(0), "Watchdog monitor thread stopped");
}

TEST(WatchdogDeathTest, MissingHeartbeatEndsTheProcessWithStatus4)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            PassiveWatchdog watchdog;
            watchdog.Start(100ms);
            std::this_thread::sleep_for(10s);
            _exit(0);
        },
        testing::ExitedWithCode(4),
        "\\[ERROR\\] Heartbeat timeout detected - [0-9]+ ms since last heartbeat\n"
        "\\[[0-9/ :.]+\\] \\[[0-9]+\\] \\[ERROR\\] tarvelin exit due to heartbeat timeout\n$");
}

// The log is a full pipe that nobody reads, and the main thread stalls: blocked in a write to it, holding the
// logger's line lock, or elsewhere, with the lock free. The monitor's last lines wait for neither the lock nor
// the pipe: they go to standard error, and the process still ends with status 4. (On a slow machine the
// monitor can time out before the main thread takes the lock: the first case then is the second.)
TEST(WatchdogDeathTest, ALoopStalledWhileItsLogIsAFullPipeStillEndsWithStatus4)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool inLogWrite : {true, false}) {
        SCOPED_TRACE(inLogWrite ? "stalled in a log write" : "stalled outside the log");
        EXPECT_EXIT(
            {
                int pipeFds[2];
                if (pipe(pipeFds) != 0 || dup2(pipeFds[1], STDOUT_FILENO) < 0) {
                    _exit(1);
                }
                fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
                const std::string fill(4096, 'x');
                while (write(STDOUT_FILENO, fill.data(), fill.size()) > 0) {
                }
                fcntl(STDOUT_FILENO, F_SETFL, 0);
                // The monitor's own INFO lines would queue for the lock as well.
                logger->level = LOG_LEVEL_WARN;
                PassiveWatchdog watchdog;
                watchdog.Start(100ms);
                if (inLogWrite) {
                    logger->LogStandalone(LOG_LEVEL_ERROR, "this line never gets through");
                } else {
                    std::this_thread::sleep_for(10s);
                }
                _exit(0);
            },
            testing::ExitedWithCode(4),
            "\\[ERROR\\] Heartbeat timeout detected - [0-9]+ ms since last heartbeat\n"
            "\\[[0-9/ :.]+\\] \\[[0-9]+\\] \\[ERROR\\] tarvelin exit due to heartbeat timeout\n$");
    }
}

// The log is standard output, an anonymous pipe whose reader has gone (the end of a pipe into head), and SIGPIPE has
// its default action. The monitor's open of the pipe through /proc succeeds (only a named FIFO's open looks for a
// reader), and its write fails without raising SIGPIPE: the last lines go to standard error, and the process ends
// with status 4. (Only the last lines are written: the daemon ignores SIGPIPE for the others.)
TEST(WatchdogDeathTest, TheLastLinesToAPipeWhoseReaderIsGoneStillEndWithStatus4)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
                _exit(1);
            }
            close(ends[0]);
            close(ends[1]);
            signal(SIGPIPE, SIG_DFL);
            logger->level = LOG_LEVEL_WARN;
            PassiveWatchdog watchdog;
            watchdog.Start(100ms);
            for (;;) {
                pause();
            }
        },
        testing::ExitedWithCode(4),
        "\\[ERROR\\] Heartbeat timeout detected - [0-9]+ ms since last heartbeat\n"
        "\\[[0-9/ :.]+\\] \\[[0-9]+\\] \\[ERROR\\] tarvelin exit due to heartbeat timeout\n$");
}

// Standard output and error are one stream socket, as the system journal gives a service, and the log is standard
// output. The journal has read nothing for a while: a poll no longer calls the socket writable, yet it has room for
// lines. The watchdog's last lines reach it, whole, and the process ends with status 4. (A process of its own: a
// death test's child tells only what reaches the test's standard error.)
TEST(WatchdogDeathTest, TheLastLinesReachALogThatAPollCallsUnwritableButThatHasRoom)
{
    BackedUpJournal journal;
    ASSERT_TRUE(journal.Made()) << std::strerror(errno);
    // Nothing the test's own output still holds comes out in the child.
    fflush(nullptr);
    const pid_t daemon = fork();
    if (daemon == 0) {
        if (dup2(journal.ServiceEnd(), STDOUT_FILENO) < 0 || dup2(journal.ServiceEnd(), STDERR_FILENO) < 0) {
            _exit(1);
        }
        logger->level = LOG_LEVEL_WARN;
        PassiveWatchdog watchdog;
        watchdog.Start(100ms);
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(daemon, 0);
    const bool ended = WaitFor([&] { return ChildEnded(daemon); });
    if (!ended) {
        kill(daemon, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    ASSERT_TRUE(ended) << "the watchdog never ended the process";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "status " << status;

    const std::string lines = journal.Received();
    const std::string stamp = "\\[[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[" +
                              std::to_string(logger->tid) + "\\] ";
    EXPECT_TRUE(std::regex_match(lines, std::regex(stamp +
                                                   "\\[ERROR\\] Heartbeat timeout detected - [0-9]+ ms since "
                                                   "last heartbeat\n" +
                                                   stamp + "\\[ERROR\\] tarvelin exit due to heartbeat timeout\n")))
        << "after the unread bytes the journal holds: \"" << lines << "\"";
}
