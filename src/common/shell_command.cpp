#include "src/common/shell_command.h"

#include "src/common/unique_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace
{

const char* const SHELL = "/bin/sh";

// The attributes and file actions of one start, released with it.
class Spawn
{
public:
    Spawn()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

// Starts `command`, with its standard output on `out` when that is a descriptor. The command's pid, or -1 with
// errno set.
pid_t Start(const char* command, int out)
{
    Spawn spawn;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The caller's mask otherwise, as popen and system keep it.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGPIPE);
    int error = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&spawn.attributes, &mask);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error == 0 && out >= 0) {
        error = posix_spawn_file_actions_adddup2(&spawn.actions, out, STDOUT_FILENO);
    }
    // The command gets the standard streams and nothing else: a service it starts would otherwise keep the
    // daemon's perf events for its whole life, and libperf opens them without close-on-exec. They are closed in
    // the child, in its copy of the daemon's table: what another thread opened before the copy is closed with the
    // rest, what it opens after never reaches the child.
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    }
    std::string text = command;
    char shell[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell, option, text.data(), nullptr};
    pid_t pid = -1;
    if (error == 0) {
        error = posix_spawn(&pid, SHELL, &spawn.actions, &spawn.attributes, argv, environ);
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// The wait status of the child `pid`, once it has ended; -1 with errno set when it cannot be waited for.
int WaitForCommand(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace

int RunShellCommand(const char* command)
{
    const pid_t pid = Start(command, -1);
    return pid < 0 ? -1 : WaitForCommand(pid);
}

bool ReadShellCommand(const char* command, size_t limit, std::string& output)
{
    output.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const pid_t pid = Start(command, writer.Get());
    // Only the command writes: the end of its output is the end of the pipe.
    writer.Reset();
    if (pid < 0) {
        return false;
    }
    char chunk[4096];
    while (output.size() < limit) {
        const ssize_t got = read(reader.Get(), chunk, std::min(sizeof(chunk), limit - output.size()));
        if (got > 0) {
            output.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    // Closed before the wait, so that a command with more to write ends instead of waiting for a reader.
    reader.Reset();
    WaitForCommand(pid);
    return true;
}
