// Runs tarvelin as a process inside the simulated machine the test binary runs in, and reads what it
// leaves: its log (time and thread stripped from each line), its exit status and the metrics file.
#pragma once

#include "tests/show/process_fixture.h"
#include "tests/sim/machine_current.h"
#include "tests/std_regex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

const std::string CONFIG_FILE = "/etc/tarvelin.yaml";
const std::string METRICS_FILE = "/var/log/tarvelin/metrics.bin";
const std::string LOG_DIR = "/var/log/tarvelin";

// The log text with the "[time] [thread] " prefix of every line removed; lines of multi-line messages
// stay as they are.
inline std::string StripLog(const std::string& text)
{
    static const std::regex PREFIX(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\] )");
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        out += std::regex_replace(line, PREFIX, "", std::regex_constants::format_first_only) + "\n";
    }
    return out;
}

// The lines of a log text that one thread wrote, in order and without their "[time] [thread] " prefix: those of
// the thread that wrote the first line holding `what` (none when no line does). Other threads (the watchdog's,
// the collectors') log whenever they run, also between two lines of that thread. A line without a prefix (of a
// multi-line message) goes with the line before it.
inline std::string LinesOfThreadThatLogged(const std::string& text, const std::string& what)
{
    static const std::regex PREFIX(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[(\d+)\] )");
    std::istringstream in(text);
    std::vector<std::pair<std::string, std::string>> lines;
    std::string thread;
    for (std::string line; std::getline(in, line);) {
        std::smatch prefix;
        if (std::regex_search(line, prefix, PREFIX)) {
            thread = prefix[1];
            line = prefix.suffix();
        }
        lines.emplace_back(thread, line);
    }
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [&](const auto& line) { return line.second.find(what) != std::string::npos; });
    std::string out;
    for (const auto& [writer, line] : lines) {
        out += first != lines.end() && writer == first->first ? line + "\n" : "";
    }
    return out;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline int CountOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// The CPUs thread `tid` of process `pid` may run on, as /proc lists them ("0-3,6"); zombies included.
inline std::string AllowedCpus(int pid, int tid)
{
    const std::string field = "Cpus_allowed_list:";
    for (const std::string& line :
         Lines(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"))) {
        if (line.compare(0, field.size(), field) == 0) {
            const size_t at = line.find_first_not_of(" \t", field.size());
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

inline int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child `pid` is stopped by a signal; the stop stays to be reported.
inline bool Stopped(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
           info.si_code == CLD_STOPPED;
}

// A tarvelin process with its standard output in a file and its standard error in the same path with
// ".err" appended; the log goes to standard output unless the arguments name a log file. `environment` entries
// ("NAME=value", or "NAME=" to remove one) apply to this process only.
class Daemon
{
public:
    Daemon(const std::string& program, std::vector<std::string> args, const std::string& outPath,
           const std::vector<std::string>& environment = {})
    {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& entry : environment) {
            const std::string name = entry.substr(0, entry.find('='));
            const char* old = std::getenv(name.c_str());
            saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            const std::string value = entry.substr(name.size() + 1);
            value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
        }
        args.insert(args.begin(), program);
        child = std::make_unique<Child>(args, outPath, outPath + ".err");
        for (const auto& [name, value] : saved) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }

    pid_t Pid() const { return child->pid; }
    void Signal(int sig) const { kill(child->pid, sig); }
    // The exit code once the process ended within the limit; -1 otherwise.
    int Wait(std::chrono::milliseconds limit = HANG_LIMIT) { return ExitCode(child->Wait(limit)); }

private:
    std::unique_ptr<Child> child;
};

// A mount made by the test, taken away when the test ends, whatever happened.
class ScopedMount
{
public:
    explicit ScopedMount(std::string mounted) : path(std::move(mounted)) {}
    ~ScopedMount() { umount2(path.c_str(), MNT_DETACH); }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    std::string path;
};

// Waits until the file holds `what`.
inline bool WaitForText(const std::string& path, const std::string& what, std::chrono::milliseconds limit = HANG_LIMIT)
{
    return WaitFor([&] { return ReadFile(path).find(what) != std::string::npos; }, limit);
}

// The files the simulated machine placed under /proc (mount points that are files, such as /proc/cpuinfo).
inline std::vector<std::string> SimulatedProcFiles()
{
    std::vector<std::string> files;
    std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        struct stat info {
        };
        if (point.compare(0, 6, "/proc/") == 0 && stat(point.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            files.push_back(point);
        }
    }
    return files;
}

// Mounts a /proc of the current PID namespace and places the simulated machine's files over it again.
inline bool MountOwnProc()
{
    char scratch[] = "/tmp/qx-proc-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        return false;
    }
    const std::vector<std::string> files = SimulatedProcFiles();
    std::vector<std::string> kept;
    for (size_t i = 0; i < files.size(); ++i) {
        kept.push_back(std::string(scratch) + "/" + std::to_string(i));
        WriteText(kept.back(), "");
        if (mount(files[i].c_str(), kept.back().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return false;
    }
    bool placed = true;
    for (size_t i = 0; i < files.size(); ++i) {
        placed = mount(kept[i].c_str(), files[i].c_str(), nullptr, MS_BIND, nullptr) == 0 && placed;
        umount2(kept[i].c_str(), MNT_DETACH);
        unlink(kept[i].c_str());
    }
    rmdir(scratch);
    return placed;
}

// Runs `body` in a new PID namespace with its own /proc, so that it sees only the processes it starts;
// they all end with it. The exit code of `body`, or -1.
inline int RunInPidNamespace(const std::function<int()>& body)
{
    pid_t helper = fork();
    if (helper == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(126);
        }
        pid_t first = fork();
        if (first == 0) {
            _exit(MountOwnProc() ? body() : 126);
        }
        int status = 0;
        waitpid(first, &status, 0);
        _exit(ExitCode(status) < 0 ? 125 : ExitCode(status));
    }
    int status = 0;
    waitpid(helper, &status, 0);
    return ExitCode(status);
}
