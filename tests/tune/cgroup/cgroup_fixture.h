// What the cgroup policy's tests create on the system: helper processes (named, with threads if asked)
// and cgroups under the cpuset hierarchy, each removed by its object even when the test fails. A test that
// is killed outright leaves nothing either: its helpers die with it, and the simulated machine removes its
// cpuset hierarchy (a private cgroup of the host kernel, or a scratch tree) when the test binary ends.
#pragma once

#include "src/common/logger.h"
#include "src/tune/tune_numa_info.h"
#include "tests/show/process_fixture.h"
#include "tests/sim/machine.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/tune/scratch_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct LogLine {
    LogLevel level;
    std::string text;
};

// Catches the tune channel's lines, and sets the logger level for the test.
class CapturedLog
{
public:
    explicit CapturedLog(LogLevel level)
    {
        saved = LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE);
        savedLevel = LoggerCtl::GetInstance()->level.load();
        LoggerCtl::GetInstance()->level.store(level);
        auto capture = [this](LogLevel lineLevel, const std::string& text) { lines.push_back({lineLevel, text}); };
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, capture, capture);
    }
    ~CapturedLog()
    {
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, saved.logFunc, saved.snapFunc);
        LoggerCtl::GetInstance()->level.store(savedLevel);
    }

    bool Has(LogLevel level, const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LogLine& line) { return line.level == level && line.text == text; });
    }

    std::vector<LogLine> lines;

private:
    Log saved;
    LogLevel savedLevel;
};

// A file of the simulated machine moved out of the way for the object's life, so that it cannot be opened.
class HiddenFile
{
public:
    explicit HiddenFile(const std::string& path) : path(path)
    {
        ok = rename(path.c_str(), (path + ".hidden").c_str()) == 0;
    }
    ~HiddenFile()
    {
        if (ok) {
            rename((path + ".hidden").c_str(), path.c_str());
        }
    }
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;

    const std::string path;
    bool ok = false;
};

inline std::string ClusterIdFile(unsigned cpu)
{
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/cluster_id";
}

// Skips the test unless the simulated machine provides the cpuset hierarchy in that mode.
#define QX_REQUIRE_CPUSET(mode)                                                                                        \
    do {                                                                                                               \
        if (::qx::sim::CurrentCpusetMode() != (mode)) {                                                                \
            GTEST_SKIP() << "needs the simulated machine's cpuset hierarchy (sim-machine --cpuset)";                   \
        }                                                                                                              \
    } while (0)

inline const std::string CPUSET_DIR = std::string(qx::sim::CPUSET_MOUNT) + "/";

// The pids a cgroup.procs file lists, ascending.
inline std::vector<int> ProcsOf(const std::string& cgroup)
{
    std::vector<int> pids;
    std::ifstream procs(CPUSET_DIR + cgroup + (cgroup.empty() ? "" : "/") + "cgroup.procs");
    int pid = 0;
    while (procs >> pid) {
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

inline bool Lists(const std::string& cgroup, int pid)
{
    const std::vector<int> pids = ProcsOf(cgroup);
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The cpuset cgroup /proc/<pid>/cgroup names ("/", "/qx_node1"); empty when it names none.
inline std::string CgroupOf(int pid)
{
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
    const std::string cpuset = ":cpuset:";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(cpuset);
        if (at != std::string::npos) {
            return line.substr(at + cpuset.size());
        }
    }
    return "";
}

// The first line of a file of the hierarchy, without its line end.
inline std::string CgroupText(const std::string& path)
{
    std::ifstream in(CPUSET_DIR + path);
    std::string line;
    std::getline(in, line);
    return line;
}

inline bool IsDir(const std::string& path)
{
    struct stat info {
    };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes a kernel file as a shell's echo does, through the calls the simulated cgroup library serves;
// false when the kernel refuses.
inline bool Echo(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// A process that only waits until it is killed, named `name`, with `threads` threads beside its main one.
// It dies with the test process too.
class Helper
{
public:
    explicit Helper(const std::string& name = "qx_helper", int threads = 0) : name(name)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, name.c_str());
            for (int i = 0; i < threads; ++i) {
                pthread_t thread;
                pthread_create(
                    &thread, nullptr,
                    [](void*) -> void* {
                        for (;;) {
                            pause();
                        }
                    },
                    nullptr);
            }
            (void)!write(ready[1], "r", 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
    }
    ~Helper() { Stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // The thread ids, ascending (the main thread's is the pid).
    std::vector<int> Tids() const
    {
        std::vector<int> tids;
        DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        while (dir != nullptr) {
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                break;
            }
            if (entry->d_name[0] != '.') {
                tids.push_back(std::stoi(entry->d_name));
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        std::sort(tids.begin(), tids.end());
        return tids;
    }

    // The threads the helper made, without its main thread and without a user-mode emulator's own thread, which
    // the emulator starts at the fork, before the helper names itself.
    std::vector<int> MadeTids() const
    {
        std::vector<int> made;
        for (const int tid : Tids()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
            std::string text;
            if (tid != pid && std::getline(comm, text) && text == name) {
                made.push_back(tid);
            }
        }
        return made;
    }

    const std::string name;
    pid_t pid = -1;
};

// A cgroup the test makes under the hierarchy (`path` relative to it, parents made as needed), with its
// CPUs and nodes. It goes with the object: the processes the test put in it go back to the root cpuset
// first.
class TestCgroup
{
public:
    TestCgroup(const std::string& path, const std::string& cpus, const std::string& mems) : path(path)
    {
        ok = true;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            MakeDir(path.substr(0, slash), cpus, mems);
        }
        MakeDir(path, cpus, mems);
        ok = ok && IsDir(CPUSET_DIR + path);
    }
    ~TestCgroup()
    {
        for (int pid : ProcsOf(path)) {
            Echo(CPUSET_DIR + "cgroup.procs", std::to_string(pid));
        }
        for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
            rmdir((CPUSET_DIR + *dir).c_str());
        }
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    bool Add(int pid) const { return Echo(CPUSET_DIR + path + "/cgroup.procs", std::to_string(pid)); }

    const std::string path;
    bool ok = false;

private:
    // A cgroup's CPUs and nodes must lie within its parent's, so every level gets them. An empty list is
    // left as a cgroup is made, unset.
    void MakeDir(const std::string& dir, const std::string& cpus, const std::string& mems)
    {
        if (mkdir((CPUSET_DIR + dir).c_str(), 0755) == 0) {
            made.push_back(dir);
            ok = (cpus.empty() || Echo(CPUSET_DIR + dir + "/cpuset.cpus", cpus)) &&
                 (mems.empty() || Echo(CPUSET_DIR + dir + "/cpuset.mems", mems)) && ok;
        }
    }

    std::vector<std::string> made;
};

// The preferred CPU set texts a thread on a node of the machine can get: each cluster's CPUs, each followed by
// a comma.
inline std::set<std::string> ClusterCpuTexts(const qx::sim::Machine& machine, unsigned node)
{
    std::set<std::string> texts;
    for (unsigned cpu : machine.CpusOfNode(node)) {
        std::string text;
        for (unsigned other : machine.ClusterCpus(cpu)) {
            text += std::to_string(other) + ",";
        }
        texts.insert(text);
    }
    return texts;
}

// A container id as the container engine makes them: 64 hexadecimal digits, here ending in `n`.
inline std::string ContainerId(unsigned n)
{
    char tail[17];
    std::snprintf(tail, sizeof(tail), "%016x", n);
    return std::string(48, 'c') + tail;
}

// Removes the policy's own cgroups a failed test may have left, moving their processes (the test's
// helpers) back to the root cpuset; for the fixtures' TearDown.
inline void RemovePolicyCgroups()
{
    DIR* dir = opendir(CPUSET_DIR.c_str());
    std::vector<std::string> names;
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name.rfind("qx_node", 0) == 0 || name.rfind("qx_socket", 0) == 0) {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    for (const auto& name : names) {
        for (int pid : ProcsOf(name)) {
            Echo(CPUSET_DIR + "cgroup.procs", std::to_string(pid));
        }
        rmdir((CPUSET_DIR + name).c_str());
    }
}

// Describes a machine to the topology: `nodes` nodes of `cpusPerNode` CPUs at 2 GHz (a node then supplies
// cpusPerNode * 2e9 cycles per second), `nodesPerSocket` nodes per socket, 16 GiB per node; a node listed
// in `empty` has no CPU (the CPU numbers skip it).
inline void DescribeMachine(int nodes, int cpusPerNode, int nodesPerSocket, const std::set<int>& empty = {})
{
    NumaFacts facts;
    facts.numaNum = nodes;
    int cpu = 0;
    for (int node = 0; node < nodes; ++node) {
        facts.cpusOfNode.emplace_back();
        for (int i = 0; i < cpusPerNode && empty.count(node) == 0; ++i) {
            facts.cpusOfNode.back().push_back(cpu++);
        }
        facts.memTotalKb.push_back(16LL << 20);
        facts.distance.emplace_back();
        for (int other = 0; other < nodes; ++other) {
            facts.distance.back().push_back(other == node                                     ? 10
                                            : other / nodesPerSocket == node / nodesPerSocket ? 12
                                                                                              : 20);
        }
    }
    facts.cpuNum = cpu;
    facts.cpuHz.assign(cpu, 2000000000ULL);
    facts.packageIdOf = [cpusPerNode, nodesPerSocket, empty](unsigned c) {
        // CPU numbers skip empty nodes: find the node of this CPU.
        int node = 0;
        for (int seen = 0;; ++node) {
            if (empty.count(node) != 0) {
                continue;
            }
            if (static_cast<int>(c) < seen + cpusPerNode) {
                break;
            }
            seen += cpusPerNode;
        }
        return node / nodesPerSocket;
    };
    TuneNumaInfo::GetInstance()->Fill(facts);
}
