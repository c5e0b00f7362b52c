#pragma once

#include <atomic>
#include <cstdint>

// Decides when the snapshot log function lets lines below the log level through: once per interval of
// advanced units, and at every call once a stop was requested.
class Snapshot
{
public:
    bool Init(bool enable, unsigned interval);
    void UpdateInterval(int d);
    bool ShouldSnap() const;

    bool enabled = false;
    uint32_t interval = 6000000;
    uint32_t elapsed = 0;
    // Set from the stop-signal handler: a single lock-free store.
    std::atomic<bool> force{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");
};
