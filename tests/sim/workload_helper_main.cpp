// A helper process of a workload (workload_launch.h starts it): maps its buffer, touches every page, starts its
// threads pinned to its CPUs and named, reports itself on a pipe and then reads and writes pages of the buffer in
// rounds until it is killed. A program of its own, built without the sanitizers, so that a helper holds the few
// pages and mappings a container's small process holds: what the kernel walks for its /proc/<pid>/numa_maps, which
// a daemon reads for every process every tune period, grows with them.
//
// It is started with its name as its whole command line and what it needs in one variable of its environment
// (WORKLOAD_HELPER_ENV, see Parameters). Its report is one line: "pid buffer pc tid..." (pc: the loop its threads
// run), or "error <what>: <reason>".
#include "tests/sim/workload_helper.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

constexpr std::uint64_t CACHE_LINE = 64;

// What one thread of the helper needs; shared by the threads of the process.
struct HelperState {
    qx::sim::HelperParameters parameters;
    volatile unsigned char* buffer = nullptr;
    std::uint64_t pages = 0;
    std::uint64_t pageSize = 0;
    std::unique_ptr<std::atomic<int>[]> tids;   // 0 until the thread is pinned (or failed to be)
    std::unique_ptr<std::atomic<int>[]> errors; // 0 or the errno of a failed pin
    std::atomic<bool> go{false};
};

// The loop every helper thread runs: a round touches (reads and writes one cache line of) touchPages pages,
// walking the buffer from the thread's own start, then sleeps pauseUs.
__attribute__((noinline)) void TouchLoop(HelperState* state, unsigned index)
{
    const qx::sim::HelperParameters& p = state->parameters;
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
int PinAndName(const qx::sim::HelperParameters& p)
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

void RunThread(HelperState* state, unsigned index)
{
    const int err = PinAndName(state->parameters);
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

} // namespace

int main(int argc, char** argv)
{
    qx::sim::HelperParameters p;
    const char* given = std::getenv(qx::sim::WORKLOAD_HELPER_ENV);
    if (argc != 1 || given == nullptr || !qx::sim::ParseHelperParameters(given, p)) {
        return 2;
    }
    p.name = argv[0];
    // The launcher set the parent-death signal before the exec, which keeps it: a launcher that ended before that
    // takes no helper along.
    if (getppid() != p.parent) {
        _exit(1);
    }
    HelperState state;
    state.parameters = p;
    state.pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    state.pages = p.bufferBytes / state.pageSize;
    void* buffer = mmap(nullptr, p.bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        Fail(p.reportFd, "cannot map a buffer of " + std::to_string(p.bufferBytes) + " bytes", errno);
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
            Fail(p.reportFd, "cannot start a thread", e.code().value());
        }
    }
    if (const int err = PinAndName(p)) {
        Fail(p.reportFd, "cannot pin to CPUs of the description", err);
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
            Fail(p.reportFd, "cannot pin to CPUs of the description", err);
        }
        report << " " << state.tids[i].load();
    }
    WriteAll(p.reportFd, report.str() + "\n");
    close(p.reportFd);
    state.go = true;
    TouchLoop(&state, 0);
    return 0;
}
