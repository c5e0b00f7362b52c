#include "src/common/watchdog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

const int EXIT_HEARTBEAT_TIMEOUT = 4;
const int64_t NS_PER_MS = 1000000;
// Without the eventfd a stop cannot wake the monitor: it then looks at the flag this often.
const int64_t UNWAKEABLE_SLEEP_NS = 100 * NS_PER_MS;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Format(const char* format, long value)
{
    char buf[128];
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}

} // namespace

PassiveWatchdog::PassiveWatchdog()
    : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)), lastHeartbeat(NowNs()),
      wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

PassiveWatchdog::~PassiveWatchdog()
{
    Stop();
    Join();
}

void PassiveWatchdog::Start(std::chrono::milliseconds timeout)
{
    if (monitorThread.joinable()) {
        return;
    }
    timeoutMs = timeout.count();
    lastHeartbeat.store(NowNs());
    running.store(true);
    // The daemon's signals must land on the main thread, whose handlers stop the loop; the monitor
    // inherits this mask from its creator.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGRTMIN}) {
        sigaddset(&blocked, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        monitorThread = std::thread(&PassiveWatchdog::MonitorThreadFunc, this);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        running.store(false);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    log->logFunc(LOG_LEVEL_INFO,
                 Format("Watchdog started with timeout: %ld seconds", static_cast<long>(timeout.count() / 1000)));
}

void PassiveWatchdog::Heartbeat()
{
    lastHeartbeat.store(NowNs());
}

int64_t PassiveWatchdog::GetLastHeartbeat() const
{
    return (NowNs() - lastHeartbeat.load()) / 1000000;
}

void PassiveWatchdog::Stop()
{
    running.store(false);
    const int savedErrno = errno;
    const uint64_t one = 1;
    // A failure leaves nothing to do: without the eventfd the monitor looks at the flag on its own.
    (void)!write(wake.Get(), &one, sizeof(one));
    errno = savedErrno;
}

void PassiveWatchdog::Join()
{
    if (monitorThread.joinable() && monitorThread.get_id() != std::this_thread::get_id()) {
        monitorThread.join();
    }
}

void PassiveWatchdog::MonitorThreadFunc()
{
    pthread_setname_np(pthread_self(), "qx-watchdog");
    try {
        log->logFunc(LOG_LEVEL_INFO, "Watchdog monitor thread started");
        while (running.load()) {
            // A heartbeat does not wake the monitor: it sleeps until the last heartbeat it saw would time
            // out, and then looks again at the newest one.
            const int64_t sinceNs = NowNs() - lastHeartbeat.load();
            const int64_t elapsed = sinceNs / NS_PER_MS;
            if (elapsed > timeoutMs) {
                ExitOnTimeout(elapsed);
            }
            WaitForStop((timeoutMs + 1) * NS_PER_MS - sinceNs);
        }
        log->logFunc(LOG_LEVEL_DEBUG, "Watchdog monitor thread stopped");
    } catch (...) {
        // A throwing logger must not take the process down with it.
        try {
            log->logFunc(LOG_LEVEL_ERROR, "Exception in monitor thread");
        } catch (...) {
        }
    }
}

void PassiveWatchdog::WaitForStop(int64_t ns)
{
    if (wake.Get() < 0) {
        ns = std::min(ns, UNWAKEABLE_SLEEP_NS);
    }
    pollfd entry{wake.Get(), POLLIN, 0};
    const int64_t ms = std::clamp<int64_t>((ns + NS_PER_MS - 1) / NS_PER_MS, 0, INT_MAX);
    if (poll(&entry, 1, static_cast<int>(ms)) > 0) {
        uint64_t count = 0;
        // Emptied, so that only a later Stop wakes the monitor again.
        (void)!read(wake.Get(), &count, sizeof(count));
    }
}

void PassiveWatchdog::ExitOnTimeout(int64_t elapsedMs)
{
    // The stalled main thread may hold the logger's line lock, blocked inside a write: the last lines
    // never wait for it.
    if (log->Writes(LOG_LEVEL_ERROR)) {
        LoggerCtl* lines = LoggerCtl::GetInstance();
        lines->LogWithoutWaiting(LOG_LEVEL_ERROR, Format("Heartbeat timeout detected - %ld ms since last heartbeat",
                                                         static_cast<long>(elapsedMs)));
        lines->LogWithoutWaiting(LOG_LEVEL_ERROR, "tarvelin exit due to heartbeat timeout");
    }
    running.store(false);
    _exit(EXIT_HEARTBEAT_TIMEOUT);
}
