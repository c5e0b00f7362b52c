#include "tests/sim/workload_launch.h"

#include "tests/hang_limit.h"
#include "tests/sim/machine_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace qx::sim
{

namespace
{

constexpr std::uint64_t CACHE_LINE = 64;
// Helpers started side by side: each holds a pipe open in the launcher until it is ready.
constexpr std::size_t START_BATCH = 64;

// What one thread of a helper needs; shared by the threads of the process.
struct HelperState {
    const WorkloadProcess* process = nullptr;
    volatile unsigned char* buffer = nullptr;
    std::uint64_t pages = 0;
    std::uint64_t pageSize = 0;
    std::unique_ptr<std::atomic<int>[]> tids;   // 0 until the thread is pinned (or failed to be)
    std::unique_ptr<std::atomic<int>[]> errors; // 0 or the errno of a failed pin
    std::atomic<bool> go{false};
};

// The loop every helper thread runs: a round touches (reads and writes one cache line of) touchPages
// pages, walking the buffer from the thread's own start, then sleeps pauseUs.
__attribute__((noinline)) void TouchLoop(HelperState* state, unsigned index)
{
    const WorkloadProcess& p = *state->process;
    std::uint64_t page = state->pages * index / std::max(p.threads, 1u);
    const std::uint64_t line = (index * CACHE_LINE) % state->pageSize;
    const unsigned touches = std::max(p.touchPages, 1u);
    const auto pause = std::chrono::microseconds(p.pauseUs);
    while (true) {
        for (unsigned i = 0; i < touches; ++i) {
            volatile unsigned char* at = state->buffer + page * state->pageSize + line;
            *at = static_cast<unsigned char>(*at + 1);
            page = (page + 1) % state->pages;
        }
        if (p.pauseUs != 0) {
            std::this_thread::sleep_for(pause);
        }
    }
}

// Pins the calling thread and names it; 0 or the errno.
int PinAndName(const WorkloadProcess& p)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu : p.cpus) {
        if (cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &set);
        }
    }
    prctl(PR_SET_NAME, p.name.c_str(), 0, 0, 0);
    return sched_setaffinity(0, sizeof(set), &set) == 0 ? 0 : errno;
}

// The helper is a fork of whatever started it: its command line is overwritten with its name, so that
// readers of /proc/<pid>/cmdline (the daemon matches its per-process settings against it) see a program of
// its own. The area is found in fields 48 and 49 of /proc/self/stat; a system that does not give them
// leaves the command line as it is.
void ReplaceCommandLine(const std::string& name)
{
    constexpr std::uint64_t MAX_AREA = 1 << 20;
    const std::string stat = FileText("/proc/self/stat");
    const std::optional<std::string> first = StatField(stat, 48);
    const std::optional<std::string> last = StatField(stat, 49);
    const std::uint64_t start = first ? std::strtoull(first->c_str(), nullptr, 10) : 0;
    const std::uint64_t end = last ? std::strtoull(last->c_str(), nullptr, 10) : 0;
    if (start == 0 || end <= start || end - start > MAX_AREA) {
        return;
    }
    auto* area = reinterpret_cast<char*>(start);
    std::memset(area, 0, end - start);
    std::memcpy(area, name.data(), std::min<std::uint64_t>(name.size(), end - start - 1));
}

void RunThread(HelperState* state, unsigned index)
{
    const int err = PinAndName(*state->process);
    state->errors[index] = err;
    state->tids[index] = static_cast<int>(gettid());
    while (!state->go.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TouchLoop(state, index);
}

void WriteAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

[[noreturn]] void Fail(int reportFd, const std::string& what, int err)
{
    WriteAll(reportFd, "error " + what + ": " + std::strerror(err) + "\n");
    _exit(1);
}

// The helper process: never returns. Its report is one line, "pid buffer pc tid...", or "error text".
[[noreturn]] void RunHelper(const WorkloadProcess& p, int reportFd, pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(1);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        std::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    ReplaceCommandLine(p.name);
    HelperState state;
    state.process = &p;
    state.pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    state.pages = p.bufferBytes / state.pageSize;
    void* buffer = mmap(nullptr, p.bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        Fail(reportFd, "cannot map a buffer of " + std::to_string(p.bufferBytes) + " bytes", errno);
    }
    // Every page present from the start, as the buffer of a running program is.
    std::memset(buffer, 1, p.bufferBytes);
    state.buffer = static_cast<volatile unsigned char*>(buffer);
    state.tids.reset(new std::atomic<int>[p.threads]);
    state.errors.reset(new std::atomic<int>[p.threads]);
    for (unsigned i = 0; i < p.threads; ++i) {
        state.tids[i] = 0;
        state.errors[i] = 0;
    }
    for (unsigned i = 1; i < p.threads; ++i) {
        try {
            std::thread(RunThread, &state, i).detach();
        } catch (const std::system_error& e) {
            Fail(reportFd, "cannot start a thread", e.code().value());
        }
    }
    if (const int err = PinAndName(p)) {
        Fail(reportFd, "cannot pin to CPUs of the description", err);
    }
    state.tids[0] = static_cast<int>(gettid());
    std::ostringstream report;
    report << getpid() << " " << reinterpret_cast<std::uintptr_t>(buffer) << " "
           << reinterpret_cast<std::uintptr_t>(&TouchLoop);
    for (unsigned i = 0; i < p.threads; ++i) {
        while (state.tids[i].load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (const int err = state.errors[i].load()) {
            Fail(reportFd, "cannot pin to CPUs of the description", err);
        }
        report << " " << state.tids[i].load();
    }
    WriteAll(reportFd, report.str() + "\n");
    close(reportFd);
    state.go = true;
    TouchLoop(&state, 0);
    _exit(0);
}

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

// Forks the helper of process `index` and hands back the end of the pipe its report comes through.
int WorkloadHelpers::Fork(const WorkloadProcess& p, std::size_t index)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Stop();
        throw std::runtime_error(Which(p, index) + ": cannot make a pipe: " + std::strerror(errno));
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        Stop();
        throw std::runtime_error(Which(p, index) + ": cannot fork: " + std::strerror(err));
    }
    if (child == 0) {
        close(fds[0]);
        RunHelper(p, fds[1], parent);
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
