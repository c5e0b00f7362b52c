#pragma once

#include "src/common/logger.h"
#include "src/common/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Ends the process with status 4 when the main loop's heartbeat is older than the timeout.
class PassiveWatchdog
{
public:
    PassiveWatchdog();
    ~PassiveWatchdog();
    PassiveWatchdog(const PassiveWatchdog&) = delete;
    PassiveWatchdog& operator=(const PassiveWatchdog&) = delete;

    static PassiveWatchdog& GetInstance()
    {
        static PassiveWatchdog instance;
        return instance;
    }

    void Start(std::chrono::milliseconds timeout);
    void Heartbeat();
    int64_t GetLastHeartbeat() const;
    // Only clears the running flag and wakes the monitor, so the stop-signal handler may call it; Join
    // waits for the thread.
    void Stop();
    void Join();
    void MonitorThreadFunc();

    Log* log;
    std::thread monitorThread;
    std::atomic<bool> running{false};
    int64_t timeoutMs = 5000;
    std::atomic<int64_t> lastHeartbeat;
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");
    static_assert(std::atomic<int64_t>::is_always_lock_free, "the heartbeat is read without a lock");

private:
    // Sleeps until the given time has passed or Stop wakes the monitor.
    void WaitForStop(int64_t ns);
    [[noreturn]] void ExitOnTimeout(int64_t elapsedMs);

    // An eventfd that Stop writes (a write is safe in a signal handler) and the monitor waits on.
    UniqueFd wake;
};
