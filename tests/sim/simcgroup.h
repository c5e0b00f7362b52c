// Simulated cgroup library: the kernel's behaviour for a scratch cpuset tree (see machine_cpuset.h), the
// per-thread preferred CPU set files and the loopback queue's steering mask, served inside the process by
// interposing write, mkdir, rmdir, unlinkat and sched_setaffinity, and open, openat and the raw sched_setaffinity
// through the simulated PMU's interposers (it is part of the simpmu objects). It acts only where the sim-machine
// launcher asked for it (QX_SIM_CPUSET=tree, QX_SIM_PREFERRED_CPUSET, QX_SIM_RPS_MASK); every other call goes on to
// the next definition unchanged. A name relative to a directory descriptor (openat, unlinkat) is served as the path
// of that directory (/proc/self/fd/N) followed by the name.
//
// In the tree under "/sys/fs/cgroup/cpuset":
//  - mkdir makes a cgroup: the directory with the files of a new cgroup (empty CPUs and nodes, no process);
//  - rmdir (and unlinkat with AT_REMOVEDIR) refuses (EBUSY) a cgroup with processes that have not exited or with
//    child cgroups, or whose list is no regular file, and otherwise removes it with its files; a symbolic link a
//    test planted in the tree is no cgroup (ENOTDIR);
//  - a list (cgroup.procs) opened for reading shows no process whose threads have all exited (cgroup_exit),
//    reaped or not; such pids are taken out of the file as the library finds them under its lock;
//  - opening a file for writing never creates or truncates it (a missing one is ENOENT, or EACCES with
//    O_CREAT);
//  - a write to cgroup.procs moves the pid to the end of this cgroup's list, out of the list that names it: the
//    one the library's hint names while it still lists the pid, else every list of the tree that names it (so
//    a pid that a shell wrote into a second list, which the kernel never allows, stays there until the hint
//    misses); a pid of no process is ESRCH, anything but a pid EINVAL, a cgroup without CPUs or nodes ENOSPC;
//    a pid of a process in this cgroup already, or whose threads have all exited, moves nothing and is taken;
//    a moved process's threads get the cgroup's CPUs (cpuset_attach);
//  - a write to cpuset.cpus or cpuset.mems takes a list in the kernel's format (a final comma allowed) as
//    update_cpumask and update_nodemask do (see SetList), and keeps it in the kernel's form ("0-3\n"); a new CPU
//    list becomes the CPUs of the cgroup's tasks (update_tasks_cpumask); a write to a 0/1 flag file takes "0" or
//    "1";
//  - sched_setaffinity of a task of a process that uses the tree sets the CPUs asked for that its cgroup allows,
//    and fails with EINVAL when none are left (__sched_setaffinity); the CPUs are the host's, set with the real
//    call;
//  - a write of nothing to a file of a cgroup that is not removed returns 0 and changes nothing, as the kernel's
//    cgroup_file_write answers it before the file's handler sees it; a newline alone is the empty list on a
//    list file, and EINVAL on cgroup.procs and on a flag;
//  - a file's value changes in one step, as the kernel's does: a list is written whole into a new file that
//    replaces the old one, so that a reader, with the library or without it, finds the old value or the new
//    one, never an empty or a partial one; a write to a file whose cgroup is gone is ENODEV, also through a
//    descriptor of it once another cgroup is made under the removed one's name;
//  - mkdir, rmdir and a move of a pid are each one step, as the kernel's are, also for a caller killed inside
//    one: a cgroup is made whole in the staging directory (qx::sim::CPUSET_STAGING, a name with a dot at the
//    tree's root) and renamed into place; a cgroup removed is renamed there first and taken apart there; a move
//    is recorded there ("<pid> <cgroup>") before a list changes, and the record removed last. New values are
//    written there too. What a killed caller left there is finished (a recorded move) or removed by the next
//    holder of the tree's lock, as it takes it. Names with a dot are no cgroups: no walk of the tree takes them,
//    and mkdir refuses them (EINVAL);
//  - a cgroup made after one was removed is another directory (another inode number), as the kernel's are;
//  - "/proc/<pid>/cgroup", opened for reading, shows the cgroup of the tree whose list names the pid
//    ("/docker/<id>", "/" for none) in its cpuset line (added on a host without a cpuset hierarchy). Where a pid
//    is listed is kept per process as a hint checked against that one list, so that a look costs one list, not
//    the whole tree, also when other processes (with the library or without it) wrote the lists. A hint that
//    misses costs the whole tree, and a move then takes the pid out of every list that names it.
// The library reads the tree's files without waiting and only regular ones, as the daemon does: a FIFO or a
// device a test planted there holds nothing. Its looks at the tree and changes of it hold the tree's lock, an
// exclusive flock of a file only root can open (qx::sim::CpusetLockFile()), in every process; a call that
// cannot take it says so on standard error and fails with the errno of the failure.
// "/proc/<pid>/task/<tid>/preferred_cpuset" of a thread that exists opens "<pid>.<tid>" in the served
// directory (created when missing, never emptied by the open); of a thread that does not, fails with ENOENT.
// A write replaces the set whole, in one step, as above; a write of nothing returns 0 and changes nothing.
// The loopback queue's steering mask (sim-machine --rps, RPS_MASK_ENV in machine_net.h), whichever path leads to
// it (the file an open or a write reaches is compared with the mask by device and inode): an open never empties
// it, as sysfs ignores the open's truncation; a write is parsed as store_rps_map parses it over the machine's CPUs
// (qx::sim::ParseRpsMask), a text it refuses fails with its errno and changes nothing, and a mask replaces the
// old one whole, in one step, as above, in the kernel's form (qx::sim::RpsMaskText: "00,00000003\n"); a write of
// nothing returns 0 and changes nothing, as sysfs_kf_write answers it.
// The calls it answers, its look at every write of a process served the tree, at every open with truncation of a
// process served the mask, and its look-up of the path of a directory a name is relative to (whether or not it
// then serves the call) are the simulation's time (simpmu's SimulatedCall), which a measured program's CPU time
// is reduced by; so is the look into the staging directory at every lock taken.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simcgroup
{

struct RealCalls {
    int (*open)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    ssize_t (*write)(int, const void*, size_t);
    int (*mkdir)(const char*, mode_t);
    int (*rmdir)(const char*);
    int (*unlinkat)(int, const char*, int);
    int (*sched_setaffinity)(pid_t, size_t, const cpu_set_t*);
};
// The next definitions, found with dlsym(RTLD_NEXT) on first use; sched_setaffinity the C library's own.
const RealCalls& Real();

// Each hook answers whether it handled the call; `result` (and errno) then hold its outcome. `dirFd` is the
// directory a relative `path` names an entry of, AT_FDCWD for open, rmdir and the like.
bool HookOpen(int dirFd, const char* path, int flags, mode_t mode, int& result);
bool HookWrite(int fd, const void* buf, size_t count, ssize_t& result);
bool HookMkdir(const char* path, mode_t mode, int& result);
bool HookRmdir(int dirFd, const char* path, int& result);
// sched_setaffinity of a task of a process that uses the tree, through the C library's function or the raw call
// (libnuma's numa_sched_setaffinity).
bool HookSchedSetaffinity(pid_t pid, size_t size, const cpu_set_t* mask, int& result);

// For tests: `hook` (none when null) is called in this process after each change of the file system the library
// makes in the tree (in a mkdir, an rmdir, a move of a pid, a value written, and as it finishes or removes what a
// killed caller left), with the name of the step, so that a test can kill the caller there.
void SetStepHook(void (*hook)(const char* step));

// The cgroup lists this process has read so far to find where a pid is listed (its /proc/<pid>/cgroup, a move):
// one for a pid listed where the process last saw it, every list of the tree otherwise.
uint64_t ListsRead();

// The writes to a cgroup.procs file of the tree this process has made so far that the library served: every write
// of something to a cgroup that is there, for each of which Linux takes the machine-wide cgroup_mutex, and for a pid
// cgroup_threadgroup_rwsem, which holds every fork, exit and exec (__cgroup1_procs_write): whether it moves the
// process, names one in the cgroup already or one that has exited, or is refused (EINVAL, ESRCH, ENOSPC). A write
// of nothing, which cgroup_file_write answers first, and one to a removed cgroup's file (ENODEV) are not counted.
uint64_t ProcsWrites();

// Where the cgroup of the cpuset line of a /proc/<pid>/cgroup text is: the first line "<hierarchy id>:<controllers>:
// <cgroup>" whose controllers include "cpuset" (the cgroup may hold ':' itself). `at` and `length` place its cgroup in
// `text`, without the line's end; false when no line names the cpuset controller.
bool FindCpusetCgroup(const std::string& text, size_t& at, size_t& length);

// The values of a list in the kernel's format, ascending and each once; false when it does not parse
// (also for a range whose end is below its start, or a value of 65536 or more). Surrounding white space is ignored.
bool ParseKernelList(const std::string& text, std::vector<unsigned>& values);

} // namespace simcgroup
