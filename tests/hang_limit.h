// How long a test waits for what working code does before it takes the code for stuck, and the wait.
#pragma once

#include <chrono>
#include <thread>

// A sanitizer build on a machine whose few CPUs are oversubscribed many times over takes ten times and
// more as long as on an idle one; stuck code never gets there, so only the wait for a failure is this long.
constexpr std::chrono::minutes HANG_LIMIT{5};

// Polls `done` every 20 ms for at most `limit`; true once it holds.
template <typename Condition> bool WaitFor(Condition done, std::chrono::milliseconds limit = HANG_LIMIT)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
