#include "src/common/watchdog.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace
{

const int EXIT_HEARTBEAT_TIMEOUT = 4;
// How often the monitor looks at the heartbeat: a stall is noticed, and a stop takes effect, within this
// time, at a hundred wake-ups a second. (Every 100 us it took a tenth of a core of the daemon's cost.)
const useconds_t POLL_US = 10000;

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

PassiveWatchdog::PassiveWatchdog() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)), lastHeartbeat(NowNs()) {}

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
            int64_t elapsed = (NowNs() - lastHeartbeat.load()) / 1000000;
            if (elapsed > timeoutMs) {
                log->logFunc(LOG_LEVEL_ERROR, Format("Heartbeat timeout detected - %ld ms since last heartbeat",
                                                     static_cast<long>(elapsed)));
                log->logFunc(LOG_LEVEL_ERROR, "tarvelin exit due to heartbeat timeout");
                running.store(false);
                _exit(EXIT_HEARTBEAT_TIMEOUT);
            }
            usleep(POLL_US);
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
