/*
 * Tests that start real helper processes from a workload description and check them through /proc:
 * their names, command lines, threads, CPU affinity, writable buffer and page ranges, that a
 * rebound thread is seen on its new CPU, and that every helper is gone once the launcher object is
 * destroyed. A second test pins one helper to a CPU the host lacks and expects the launch to throw
 * a message naming that helper, with no process of that name left behind. The small functions
 * before the tests read /proc texts for these checks.
 */
#include "tests/sim/workload_launch.h"

#include "tests/hang_limit.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/workload_model.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace qx::sim
{
namespace
{

// Resolves the machine from an empty spec and the host's online CPU count, falling back to one CPU
// when sysconf reports none or fails.
Machine HostMachine()
{
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return ResolveMachine(MachineSpec{}, cpus > 0 ? static_cast<unsigned>(cpus) : 1);
}

// A process name no other test uses.
std::string UniqueName(const char* prefix)
{
    // The launcher's pid modulo 100000 keeps the suffix to at most five digits, e.g. pid 1234567
    // gives the prefix followed by 34567, so names stay short while differing between test
    // processes running at the same time.
    return prefix + std::to_string(getpid() % 100000);
}

// Returns the value of a "key:" line of a /proc status text with leading blanks and tabs dropped,
// or empty when the key is absent or has no value. Matching the colon too keeps "Cpus_allowed"
// from matching the line "Cpus_allowed_list:".
std::string Field(const std::string& status, const std::string& key)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            const size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

// Returns the sorted thread ids of a process, or an empty list when its task directory cannot be
// opened; the sorting is what std::includes in the first test needs.
std::vector<int> TasksOf(int pid)
{
    std::vector<int> tids;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return tids;
    }
    while (const dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] != '.') {
            tids.push_back(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

// The processes whose name is `name`.
std::vector<int> ProcessesNamed(const std::string& name)
{
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    // An unreadable /proc gives an empty list instead of a failure.
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        // Only entries starting with a nonzero digit are processes; comm ends in a newline, hence
        // the one added to the name.
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            FileText(std::string("/proc/") + entry->d_name + "/comm") == name + "\n") {
            pids.push_back(std::stoi(entry->d_name));
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return pids;
}

unsigned CpuOf(int pid, int tid)
{
    const auto cpu =
        simpmu::ProcessorOfStat(FileText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"));
    // UINT32_MAX stands for no known CPU, e.g. for a zombie task, so a wait for CPU 0 keeps
    // waiting.
    return cpu ? *cpu : UINT32_MAX;
}

// Whether a private writable mapping of the process covers [start, start + bytes).
bool Writable(int pid, std::uint64_t start, std::uint64_t bytes)
{
    std::istringstream lines(FileText("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(lines, line);) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        char perms[8] = {};
        // Only the address range and the permission text of each maps line are parsed; %7s leaves
        // room for the terminator in perms.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, perms) == 3 && std::string(perms) == "rw-p" &&
            from <= start && start + bytes <= to) {
            return true;
        }
    }
    return false;
}

// Whether /proc/self/stat gives this process the start of its arguments (field 48).
bool ArgumentAreaKnown()
{
    const std::optional<std::string> start = StatField(FileText("/proc/self/stat"), 48);
    // A missing field or a value of 0 counts as unknown, and the command-line checks are then
    // skipped.
    return start && *start != "0";
}

bool Gone(int pid)
{
    // Signal 0 only checks that the process exists; only ESRCH counts as gone, so a process that
    // is present but not signalable (EPERM) is not gone.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(WorkloadHelpersTest, HelpersRunPinnedUntilStopped)
{
    const Machine machine = HostMachine();
    // The first process is bound to CPU node 1 and spreads its memory over nodes 0 and 1, which a
    // single-node host cannot provide.
    if (machine.nodes < 2) {
        GTEST_SKIP() << "needs at least 2 CPUs";
    }
    const std::string name = UniqueName("qx-wh");
    Workload w = ReadWorkloadDescription("processes:\n"
                                         "  - {name: " +
                                             name +
                                             ", threads: 3, buffer_kb: 256, cpu_node: 1, "
                                             "memory_nodes: [0, 1]}\n"
                                             "  - {name: " +
                                             name + ", threads: 1, buffer_kb: 64, cpus: \"0\"}\n",
                                         machine);
    // The pids are copied out before the helpers object leaves its scope, so the end of the test
    // can check that its destructor stopped them.
    std::vector<pid_t> pids;
    {
        WorkloadHelpers helpers;
        helpers.Start(w);
        pids = helpers.Pids();
        ASSERT_EQ(pids.size(), 2u);
        for (const WorkloadProcess& p : w.processes) {
            SCOPED_TRACE(p.pid);
            EXPECT_EQ(FileText("/proc/" + std::to_string(p.pid) + "/comm"), name + "\n");
            // A program of its own: its command line is its name (the rest of the area blank), where the
            // system tells a process where that is (an emulator may not).
            const std::string cmdline = FileText("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (ArgumentAreaKnown()) {
                EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), name);
                EXPECT_EQ(cmdline.find_first_not_of('\0', name.size()), std::string::npos);
            }
            // Every thread reported is one of the process (an emulator may add a thread of its own).
            std::vector<int> tids = p.tids;
            std::sort(tids.begin(), tids.end());
            const std::vector<int> tasks = TasksOf(p.pid);
            EXPECT_TRUE(std::includes(tasks.begin(), tasks.end(), tids.begin(), tids.end()));
            EXPECT_EQ(std::set<int>(tids.begin(), tids.end()).size(), p.threads);
            // The first reported thread is the main thread, whose id equals the pid.
            EXPECT_EQ(p.tids.front(), p.pid);
            for (int tid : p.tids) {
                const std::string task = "/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(tid);
                // Each thread must be pinned to exactly the process's CPU list, compared as text.
                EXPECT_EQ(Field(FileText(task + "/status"), "Cpus_allowed_list"), CpuListText(p.cpus));
                EXPECT_EQ(FileText(task + "/comm"), name + "\n");
            }
            EXPECT_TRUE(Writable(p.pid, p.buffer, p.bufferBytes));
            EXPECT_NE(p.pc, 0u);
        }
        const WorkloadProcess& first = w.processes[0];
        // The first process's buffer is split into one range per memory node, the first starting
        // at the buffer and the second on node 1.
        ASSERT_EQ(first.ranges.size(), 2u);
        EXPECT_EQ(first.ranges[0].start, first.buffer);
        EXPECT_EQ(first.ranges[1].node, 1u);

        // The threads run, and move when they are bound elsewhere.
        const int tid = first.tids[1];
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        ASSERT_EQ(sched_setaffinity(tid, sizeof(set), &set), 0);
        // The stat file shows the CPU a thread last ran on, so seeing CPU 0 after the rebind shows
        // the thread keeps running.
        EXPECT_TRUE(WaitFor([&] { return CpuOf(first.pid, tid) == 0; }));
    }
    // After the scope ends the destructor has killed and reaped each helper, so none of the pids
    // exists any more.
    for (pid_t pid : pids) {
        EXPECT_TRUE(Gone(pid)) << pid;
    }
}

TEST(WorkloadHelpersTest, AHelperThatCannotStartStopsTheOthers)
{
    const std::string name = UniqueName("qx-wf");
    Workload w =
        ReadWorkloadDescription("processes:\n  - {name: " + name + ", count: 2, cpus: \"0\"}\n", HostMachine());
    // CPU_SETSIZE - 1 is the highest CPU a cpu set can name. Helper 0 has started by the time
    // helper 1 fails, so it must be stopped too.
    w.processes[1].cpus = {CPU_SETSIZE - 1}; // a CPU the host does not have
    WorkloadHelpers helpers;
    try {
        helpers.Start(w);
        ADD_FAILURE() << "a helper pinned to no CPU started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "helper 1 (" + name + "): cannot pin to CPUs of the description: Invalid argument");
    }
    // A failed Start leaves no pid recorded and no process of the name alive.
    EXPECT_TRUE(helpers.Pids().empty());
    EXPECT_EQ(ProcessesNamed(name), std::vector<int>{});
}

} // namespace
} // namespace qx::sim
