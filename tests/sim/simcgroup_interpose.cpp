// The C library entry points the simulated cgroup library takes over besides the opens, which the
// simulated PMU's open interposers hand it first. Linked into a program (or preloaded) with the simulated
// PMU, these definitions come before the C library's and the sanitizer runtime's; every call the library
// does not serve goes on to the next definition unchanged.
#include "tests/sim/simcgroup.h"

#include <fcntl.h>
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

} // extern "C"
