// The cpuset cgroup hierarchy of a simulated machine, at "/sys/fs/cgroup/cpuset" as on the target, in one
// of two forms the launcher provides when asked:
//  - kernel: a private cpuset cgroup of the host kernel, "qx-sim-<pid namespace>-<launcher pid>" under the
//    host's hierarchy, with the machine's CPUs and the host's nodes (launchers in other pid namespaces, in
//    containers, share the hierarchy, and a pid names a process in its own namespace only). The command
//    runs in it, in a cgroup namespace of its own, with the hierarchy mounted again so that the private
//    cgroup is its root: the command sees (and moves) only the processes it starts, and /proc/<pid>/cgroup
//    names cgroups relative to that root as a host's kernel names them. When the command ends, whatever still runs in
//    the private cgroup is killed and the cgroup removed with everything below it; a private cgroup of a
//    launcher that was killed outright is removed by the next launcher of its pid namespace that asks for one.
//  - tree: a scratch tree of plain files with the kernel's names and formats, whose root holds the
//    machine's CPUs and nodes, for machines the host kernel cannot hold (it refuses memory nodes it lacks).
//    The kernel's behaviour of the files (a new directory comes with its files, a pid written to
//    cgroup.procs moves there from wherever it was, lists are checked against the parent and kept in the
//    kernel's form, a directory with processes or children cannot be removed) is the simulated cgroup
//    library's (simcgroup.h), which must be in the processes that use the tree: preloaded with the
//    simulated PMU, or linked in.
// The launcher can also serve the per-thread file "/proc/<pid>/task/<tid>/preferred_cpuset", which the
// host kernel lacks, from scratch files (also through the simulated cgroup library).
#pragma once

#include "tests/sim/machine.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qx::sim
{

// Where the hierarchy is, inside the simulated machine.
inline constexpr const char* CPUSET_MOUNT = "/sys/fs/cgroup/cpuset";
// Set by the launcher for the command: "kernel" or "tree", as provided.
inline constexpr const char* CPUSET_ENV = "QX_SIM_CPUSET";
// Set by the launcher for the command: the directory of the per-thread preferred CPU set files.
inline constexpr const char* PREFERRED_CPUSET_ENV = "QX_SIM_PREFERRED_CPUSET";
// Set by the launcher for the command with a scratch tree: the file whose lock the simulated cgroup library
// holds for every look at the tree and change of it, in every process (see MakeCpusetLockFile).
inline constexpr const char* CPUSET_LOCK_ENV = "QX_SIM_CPUSET_LOCK";
// The scratch tree's directory, at its root, where the simulated cgroup library makes a change ready before one
// rename puts it in place (and where a caller killed half way leaves what it made): a name with a dot, which the
// library never takes for a cgroup. Only root may open it.
inline constexpr const char* CPUSET_STAGING = ".staging";
// Prefix of the private cgroups of kernel mode, under the host's hierarchy.
inline constexpr const char* SANDBOX_PREFIX = "qx-sim-";

enum class CpusetMode { NONE, KERNEL, TREE };

// The mode the launcher provided for this process; NONE outside a simulated machine or without one.
CpusetMode CurrentCpusetMode();

// The file of a preferred CPU set served for a thread, "<dir>/<pid>.<tid>"; empty when none is served.
std::string PreferredCpusetFile(int pid, int tid);

// The tree's lock file the launcher made for this process; empty without one.
std::string CpusetLockFile();

// The files of a new cpuset cgroup directory with the text each starts with.
inline const std::vector<std::pair<std::string, std::string>>& NewCgroupFiles()
{
    static const std::vector<std::pair<std::string, std::string>> files{
        {"cgroup.procs", ""},         {"cpuset.cpus", "\n"},
        {"cpuset.mems", "\n"},        {"cpuset.memory_migrate", "0\n"},
        {"notify_on_release", "0\n"}, {"cgroup.clone_children", "0\n"},
    };
    return files;
}

// Writes the root of a scratch tree into `dir` (which must exist): the files of a cgroup, the machine's
// CPUs and nodes in cpuset.cpus and cpuset.mems, no process, and the empty CPUSET_STAGING directory.
void WriteCpusetTree(const Machine& machine, const std::string& dir);

// Makes the tree's lock file in `dir`, a directory only root can open (the launcher's own), and returns its
// path. The tree itself is open to every user, like the kernel's hierarchy: a lock of one of its files would
// let any process hold every move of the daemon's. Throws std::system_error.
std::string MakeCpusetLockFile(const std::string& dir);

// The private cgroup of kernel mode that the launcher `launcher` of this process's pid namespace makes (on the
// host's hierarchy, as the launcher sees it). Throws std::system_error when the namespace cannot be told.
std::string SandboxPath(pid_t launcher);

// The host side of kernel mode. Create makes the private cgroup (after removing those of launchers that
// are gone); the launcher's child calls Enter after entering its mount namespace; the destructor ends
// what still runs in the cgroup and removes it.
class CpusetSandbox
{
public:
    // Throws std::runtime_error when the host has no cgroup version 1 cpuset hierarchy at CPUSET_MOUNT or
    // the cgroup cannot be made.
    explicit CpusetSandbox(const Machine& machine);
    ~CpusetSandbox();
    CpusetSandbox(const CpusetSandbox&) = delete;
    CpusetSandbox& operator=(const CpusetSandbox&) = delete;

    // Moves the calling process into the cgroup, enters a new cgroup namespace and mounts the hierarchy
    // over CPUSET_MOUNT. Throws std::system_error.
    void Enter() const;
    const std::string& Path() const { return path; }

private:
    std::string path;
};

// Without a hierarchy of its own (no --cpuset, or the host has none for kernel mode), nothing the command does
// reaches the host's: the launcher's child, in its mount namespace, covers whatever stands at CPUSET_MOUNT with an
// empty, read-only file system, so that a look finds no cpuset there and a mkdir fails (EROFS). Nothing is covered
// where nothing stands. Throws std::system_error.
void HideHostCpuset();

// Ends every process in a cgroup of the host hierarchy and below it, and removes them all. Used for the
// private cgroups of kernel mode only: the processes in them are the command's. False when something
// stays.
bool RemoveSandboxTree(const std::string& dir);

} // namespace qx::sim
