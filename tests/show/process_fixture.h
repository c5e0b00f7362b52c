#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"

extern char** environ;

inline bool OnPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's text, creating it when missing.
inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// A program run with its standard output and error in files (the same file when both paths are equal).
// Whatever still runs when the object goes is stopped (SIGTERM, SIGKILL 10 s later) and reaped.
class Child
{
public:
    Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath)
    {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errPath == outPath) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid <= 0) {
            return;
        }
        kill(pid, SIGTERM);
        if (Wait(std::chrono::seconds(10)) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The wait status once the program ended within `limit`; -1 while it still runs.
    int Wait(std::chrono::milliseconds limit)
    {
        int status = -1;
        WaitFor(
            [&] {
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return true;
                }
                return false;
            },
            limit);
        return pid > 0 ? -1 : status;
    }

    pid_t pid = -1;
};
