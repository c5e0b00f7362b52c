// How long a test waits for what working code does before it takes the code for stuck.
#pragma once

#include <chrono>

// A sanitizer build on a machine whose few CPUs are oversubscribed many times over takes ten times and
// more as long as on an idle one; stuck code never gets there, so only the wait for a failure is this long.
constexpr std::chrono::minutes HANG_LIMIT{5};
