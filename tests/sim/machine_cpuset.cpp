/*
 * Confines the simulated machine's processes to a private cgroup version 1 cpuset and builds the
 * cpuset files of the simulated tree. CpusetSandbox creates a child of the host's cpuset
 * hierarchy, named after the pid namespace and the launcher's pid, and limits it to the machine's
 * CPUs. Enter moves the process into it, unshares the cgroup namespace and remounts the hierarchy,
 * so the sandbox appears as its root. The destructor and RemoveStaleSandboxes both go through
 * RemoveSandboxTree, which kills what is left in each cgroup before removing it. The mode and file
 * locations come from environment variables.
 */
#include "tests/sim/machine_cpuset.h"

#include "tests/hang_limit.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qx::sim
{

namespace
{

// How long the removal waits for the processes it ended to leave a cgroup: a killed process always
// leaves, but on a busy machine it may take a while to get the CPU to do so.
constexpr auto REMOVAL_WAIT = HANG_LIMIT;
// Interval between rounds of SIGKILL and rereads of cgroup.procs.
constexpr auto REMOVAL_POLL = std::chrono::milliseconds(20);

// 0 to count - 1, for CpuListText: Range(4) prints "0-3", and Range(0) prints nothing.
std::vector<unsigned> Range(unsigned count)
{
    std::vector<unsigned> items;
    for (unsigned i = 0; i < count; ++i) {
        items.push_back(i);
    }
    return items;
}

// The stream is checked after close, so a failure while flushing the buffered text also throws.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    }
}

// A missing or unreadable cgroup.procs yields no pids, which ends RemoveSandboxTree's wait loop at
// once.
std::vector<pid_t> Pids(const std::string& dir)
{
    std::vector<pid_t> pids;
    std::ifstream procs(dir + "/cgroup.procs");
    long pid = 0;
    while (procs >> pid) {
        if (pid > 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

// Requires both a cgroup filesystem and a cpuset.cpus file, which tells the cpuset hierarchy apart
// from other version 1 controllers.
bool IsCpusetHierarchy(const std::string& dir)
{
    struct statfs info {
    };
    struct stat file {
    };
    return statfs(dir.c_str(), &info) == 0 && info.f_type == CGROUP_SUPER_MAGIC &&
           stat((dir + "/cpuset.cpus").c_str(), &file) == 0;
}

// The pid namespace of this process, as a number the whole host agrees on.
std::string PidNamespaceId()
{
    struct stat link {
    };
    // The inode number of the namespace link identifies the namespace.
    if (stat("/proc/self/ns/pid", &link) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot tell the pid namespace");
    }
    return std::to_string(link.st_ino);
}

// Private cgroups whose launcher is gone (killed before it could remove them). Only this pid namespace's: the
// pids of another's mean nothing here.
void RemoveStaleSandboxes()
{
    // Matches the names that SandboxPath builds: the prefix, this namespace's number, a dash and
    // the launcher's pid.
    const std::string prefix = SANDBOX_PREFIX + PidNamespaceId() + "-";
    for (const auto& name : DirEntries(CPUSET_MOUNT, true)) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string number = name.substr(prefix.size());
        // At most 9 digits, so std::stol cannot overflow and the value fits in pid_t.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
            continue;
        }
        // Signal 0 only probes for the pid. Only ESRCH counts as gone; EPERM means a live process,
        // whose cgroup is kept.
        if (kill(static_cast<pid_t>(std::stol(number)), 0) != 0 && errno == ESRCH) {
            RemoveSandboxTree(std::string(CPUSET_MOUNT) + "/" + name);
        }
    }
}

} // namespace

CpusetMode CurrentCpusetMode()
{
    const char* mode = std::getenv(CPUSET_ENV);
    if (mode == nullptr) {
        return CpusetMode::NONE;
    }
    const std::string text = mode;
    // Any other value means no cpuset, as does an unset variable.
    return text == "kernel" ? CpusetMode::KERNEL : text == "tree" ? CpusetMode::TREE : CpusetMode::NONE;
}

std::string PreferredCpusetFile(int pid, int tid)
{
    const char* dir = std::getenv(PREFERRED_CPUSET_ENV);
    // An unset or empty variable means there is no preferred-cpuset file.
    if (dir == nullptr || *dir == '\0') {
        return "";
    }
    return std::string(dir) + "/" + std::to_string(pid) + "." + std::to_string(tid);
}

std::string CpusetLockFile()
{
    const char* file = std::getenv(CPUSET_LOCK_ENV);
    return file != nullptr ? file : "";
}

void WriteCpusetTree(const Machine& machine, const std::string& dir)
{
    for (const auto& file : NewCgroupFiles()) {
        WriteFile(dir + "/" + file.first, file.second);
    }
    WriteFile(dir + "/cpuset.cpus", CpuListText(Range(machine.CpuCount())) + "\n");
    WriteFile(dir + "/cpuset.mems", CpuListText(Range(machine.nodes)) + "\n");
    const std::string staging = dir + "/" + CPUSET_STAGING;
    // Fails if the staging directory already exists, so each tree is written only once.
    if (mkdir(staging.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + staging);
    }
}

std::string MakeCpusetLockFile(const std::string& dir)
{
    const std::string path = dir + "/cpuset.lock";
    // O_EXCL makes creation fail if the lock file already exists.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || close(fd) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
    return path;
}

std::string SandboxPath(pid_t launcher)
{
    return std::string(CPUSET_MOUNT) + "/" + SANDBOX_PREFIX + PidNamespaceId() + "-" + std::to_string(launcher);
}

CpusetSandbox::CpusetSandbox(const Machine& machine)
{
    if (!IsCpusetHierarchy(CPUSET_MOUNT)) {
        throw std::runtime_error(std::string("the host has no cgroup version 1 cpuset hierarchy at ") + CPUSET_MOUNT);
    }
    RemoveStaleSandboxes();
    // Named after this launcher's pid, so a later RemoveStaleSandboxes removes it if this process
    // dies without cleaning up.
    path = SandboxPath(getpid());
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
    try {
        // The machine's CPUs are the host's first ones; those beyond the host's cannot be in a cpuset.
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        // Example: a 16-CPU machine on an 8-CPU host gets "0-7". If sysconf fails, only CPU 0 is
        // used.
        const unsigned cpus = online > 0 ? std::min(machine.CpuCount(), static_cast<unsigned>(online)) : 1;
        WriteFile(path + "/cpuset.cpus", CpuListText(Range(cpus)));
        // Copies the root's memory nodes, because a version 1 cpuset with an empty cpuset.mems
        // accepts no tasks.
        WriteFile(path + "/cpuset.mems", FileText(std::string(CPUSET_MOUNT) + "/cpuset.mems"));
    } catch (...) {
        // Removes the directory just made so that a failed construction leaves no cgroup behind.
        rmdir(path.c_str());
        throw;
    }
}

CpusetSandbox::~CpusetSandbox()
{
    // The result is ignored; a cgroup that cannot be emptied in time is left for
    // RemoveStaleSandboxes.
    RemoveSandboxTree(path);
}

void CpusetSandbox::Enter() const
{
    const auto fail = [](const std::string& what) { throw std::system_error(errno, std::generic_category(), what); };
    {
        // Writing the pid to cgroup.procs moves the whole process, and the block closes the stream
        // before the namespace changes.
        std::ofstream procs(path + "/cgroup.procs");
        procs << getpid() << std::flush;
        if (!procs) {
            fail("cannot move into " + path);
        }
    }
    // Must follow the move: the new cgroup namespace takes the caller's current cgroup, the
    // sandbox, as its root.
    if (unshare(CLONE_NEWCGROUP) != 0) {
        fail("cannot create a cgroup namespace");
    }
    // The kernel refuses a hierarchy mounted over itself: the host's mount goes first (from this mount
    // namespace only).
    if (umount2(CPUSET_MOUNT, MNT_DETACH) != 0) {
        fail(std::string("cannot unmount ") + CPUSET_MOUNT);
    }
    if (mount("cgroup", CPUSET_MOUNT, "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, "cpuset") != 0) {
        fail(std::string("cannot mount the cpuset hierarchy on ") + CPUSET_MOUNT);
    }
}

void HideHostCpuset()
{
    struct stat info {
    };
    if (stat(CPUSET_MOUNT, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    // A read-only tmpfs hides the host's hierarchy under the same path. If the path is not a
    // directory, nothing is mounted.
    if (mount("none", CPUSET_MOUNT, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=4k") != 0) {
        throw std::system_error(errno, std::generic_category(), std::string("cannot cover ") + CPUSET_MOUNT);
    }
}

bool RemoveSandboxTree(const std::string& dir)
{
    // Children go first because rmdir fails on a cgroup that still has child cgroups. The
    // recursive call comes before `&& removed`, so every child is tried even after one fails.
    bool removed = true;
    for (const auto& child : DirEntries(dir, true)) {
        removed = RemoveSandboxTree(dir + "/" + child) && removed;
    }
    const auto deadline = std::chrono::steady_clock::now() + REMOVAL_WAIT;
    // Each round kills every listed pid, sleeps, then rereads cgroup.procs. When the deadline
    // passes, the directory is left in place and false is returned.
    for (std::vector<pid_t> pids = Pids(dir); !pids.empty(); pids = Pids(dir)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(REMOVAL_POLL);
    }
    return rmdir(dir.c_str()) == 0 && removed;
}

} // namespace qx::sim
