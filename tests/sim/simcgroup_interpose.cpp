// The C library entry points the simulated cgroup library takes over besides the opens, which the
// simulated PMU's open interposers hand it first. Linked into a program (or preloaded) with the simulated
// PMU, these definitions come before the C library's and the sanitizer runtime's; every call the library
// does not serve goes on to the next definition unchanged.
#include "tests/sim/simcgroup.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

// The fortified forms optimised builds call when the flags are not known at compile time.
int __open_2(const char* path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open(path, flags);
}

int __openat_2(int dirFd, const char* path, int flags)
{
    return openat(dirFd, path, flags);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    ssize_t result = -1;
    if (simcgroup::HookWrite(fd, buf, count, result)) {
        return result;
    }
    return simcgroup::Real().write(fd, buf, count);
}

int mkdir(const char* path, mode_t mode) noexcept
{
    int result = -1;
    if (simcgroup::HookMkdir(path, mode, result)) {
        return result;
    }
    return simcgroup::Real().mkdir(path, mode);
}

int rmdir(const char* path) noexcept
{
    int result = -1;
    if (simcgroup::HookRmdir(AT_FDCWD, path, result)) {
        return result;
    }
    return simcgroup::Real().rmdir(path);
}

int unlinkat(int dirFd, const char* path, int flags) noexcept
{
    int result = -1;
    if ((flags & AT_REMOVEDIR) != 0 && simcgroup::HookRmdir(dirFd, path, result)) {
        return result;
    }
    return simcgroup::Real().unlinkat(dirFd, path, flags);
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* mask) noexcept
{
    int result = -1;
    if (simcgroup::HookSchedSetaffinity(pid, size, mask, result)) {
        return result;
    }
    return simcgroup::Real().sched_setaffinity(pid, size, mask);
}

// The same call made through syscall, as libnuma's numa_sched_setaffinity (and with it numa_run_on_node and
// numa_bind) makes it: the simulated PMU's syscall entry hands it here. The C library's function is the plain
// call, so a call not served goes to it.
__attribute__((visibility("hidden"))) long SimCgroupSchedSetaffinity(long number, pid_t pid, unsigned long size,
                                                                     const cpu_set_t* mask) noexcept
{
    static_cast<void>(number);
    int result = -1;
    if (simcgroup::HookSchedSetaffinity(pid, size, mask, result)) {
        return result;
    }
    return simcgroup::Real().sched_setaffinity(pid, size, mask);
}

} // extern "C"
