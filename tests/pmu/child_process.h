// Runs a check in a forked child, for tests that change process-wide state (limits, mounts).
#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// The child's exit status: 0 when `check` returned true, 1 otherwise; -1 when the child did not exit.
inline int RunInChild(const std::function<bool()>& check)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
