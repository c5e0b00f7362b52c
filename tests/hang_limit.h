// How long a test waits for what working code does before it takes the code for stuck, the wait, and
// whether a process has ended.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <sys/wait.h>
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

// True once this process's child `pid` has ended, or when it is no child of this process; an ended child stays
// to be reaped by its owner.
inline bool ChildEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// True once process `pid` has ended: it is gone, or a zombie that no one has reaped yet. An orphan is left
// to the first process of its pid namespace, which in a container may be a shell or a test runner that
// reaps none, so an ended process may stay a zombie for good.
inline bool ProcessEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state follows the command name, which may hold blanks and parentheses of its own.
    const std::size_t close = text.rfind(") ");
    if (close == std::string::npos) {
        return text.empty();
    }
    const char state = text.size() > close + 2 ? text[close + 2] : '?';
    return state == 'Z' || state == 'X';
}

// WaitFor for what the child `pid` brings about: gives up (false) as soon as the child has ended without it.
template <typename Condition> bool WaitForChild(pid_t pid, Condition done, std::chrono::milliseconds limit = HANG_LIMIT)
{
    bool held = false;
    WaitFor(
        [&] {
            // Looked at after the end: what the child did before it ended counts.
            const bool ended = ChildEnded(pid);
            held = done();
            return held || ended;
        },
        limit);
    return held;
}
