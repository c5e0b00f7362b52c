#include "tests/sim/workload_launch.h"

#include "tests/hang_limit.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/workload_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qx::sim
{

namespace
{

// Helpers started side by side: each holds a pipe open in the launcher until it is ready.
constexpr std::size_t START_BATCH = 64;

// The report line of a helper; empty when it ended or went silent without one.
std::string ReadReport(int fd)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return "";
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return "";
        }
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return "";
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// The daemon leaves alone the tasks whose ids are up to 1000, the system's early processes. Once the
// host's id counter has wrapped (or is about to), helpers and their threads could get such ids and never
// be sampled, so the counter is first moved past them by children that end at once.
void SkipLowTaskIds()
{
    const pid_t LOWEST_USABLE = 1100;
    const pid_t HEADROOM = 1000;
    long pidMax = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    for (long tries = 0; tries < pidMax + LOWEST_USABLE; ++tries) {
        const pid_t child = fork();
        if (child < 0) {
            return;
        }
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        if (child >= LOWEST_USABLE && child + HEADROOM < pidMax) {
            return;
        }
    }
}

// How an error names a helper.
std::string Which(const WorkloadProcess& p, std::size_t index)
{
    return "helper " + std::to_string(index) + " (" + p.name + ")";
}

} // namespace

WorkloadHelpers::~WorkloadHelpers()
{
    Stop();
}

// Starts the helper program for process `index` and hands back the end of the pipe its report comes through.
int WorkloadHelpers::Fork(const WorkloadProcess& p, std::size_t index)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Stop();
        throw std::runtime_error(Which(p, index) + ": cannot make a pipe: " + std::strerror(errno));
    }
    HelperParameters parameters;
    parameters.reportFd = fds[1];
    parameters.parent = getpid();
    parameters.bufferBytes = p.bufferBytes;
    parameters.threads = p.threads;
    parameters.cpus = p.cpus;
    parameters.touchPages = p.touchPages;
    parameters.pauseUs = p.pauseUs;
    // Made before the fork: the child of a process with threads may only make async-signal-safe calls. Its
    // environment is this variable alone, so that no preloaded library of the launcher's command reaches it.
    const std::string environment = std::string(WORKLOAD_HELPER_ENV) + "=" + FormatHelperParameters(parameters);
    char* const argv[] = {const_cast<char*>(p.name.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(environment.c_str()), nullptr};
    const std::string notStarted = std::string("error cannot start ") + WORKLOAD_HELPER_PROGRAM + "\n";
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        Stop();
        throw std::runtime_error(Which(p, index) + ": cannot fork: " + std::strerror(err));
    }
    if (child == 0) {
        // The helper dies with the launcher, whatever ends it; the signal is kept across the exec.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parameters.parent || fcntl(fds[1], F_SETFD, 0) != 0) {
            _exit(1);
        }
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(WORKLOAD_HELPER_PROGRAM, argv, envp);
        (void)!write(fds[1], notStarted.data(), notStarted.size());
        _exit(1);
    }
    pids_.push_back(child);
    close(fds[1]);
    return fds[0];
}

// Takes what the helper `child` of process `index` reported about itself into `p`.
void WorkloadHelpers::TakeReport(WorkloadProcess& p, std::size_t index, pid_t child, const std::string& report)
{
    if (report.compare(0, 6, "error ") == 0) {
        Stop();
        throw std::runtime_error(Which(p, index) + ": " + report.substr(6));
    }
    std::istringstream words(report);
    int pid = 0;
    std::uint64_t buffer = 0;
    std::uint64_t pc = 0;
    std::vector<int> tids;
    words >> pid >> buffer >> pc;
    for (int tid = 0; words >> tid;) {
        tids.push_back(tid);
    }
    if (pid != child || tids.size() != p.threads) {
        Stop();
        throw std::runtime_error(Which(p, index) + ": ended before it was ready");
    }
    p.pid = pid;
    p.tids = tids;
    p.buffer = buffer;
    p.pc = pc;
    p.ranges = SplitBuffer(buffer, p.bufferBytes, p.memoryNodes, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}

void WorkloadHelpers::Start(Workload& workload)
{
    SkipLowTaskIds();
    // A batch of helpers is forked before any of them is waited for, so that they get ready side by side: one
    // after another, the thousand helpers of a large host took minutes to start on a loaded machine.
    const std::size_t count = workload.processes.size();
    const std::size_t started = pids_.size();
    for (std::size_t first = 0; first < count; first += START_BATCH) {
        const std::size_t end = std::min(count, first + START_BATCH);
        std::vector<int> reports;
        try {
            for (std::size_t i = first; i < end; ++i) {
                reports.push_back(Fork(workload.processes[i], i));
            }
            for (std::size_t i = first; i < end; ++i) {
                TakeReport(workload.processes[i], i, pids_[started + i], ReadReport(reports[i - first]));
            }
        } catch (...) {
            for (int fd : reports) {
                close(fd);
            }
            throw;
        }
        for (int fd : reports) {
            close(fd);
        }
    }
}

void WorkloadHelpers::Stop()
{
    for (pid_t pid : pids_) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
}

} // namespace qx::sim
