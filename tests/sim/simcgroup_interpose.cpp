// The C library entry points the simulated cgroup library takes over. Linked into a program (or
// preloaded), these definitions come before the C library's and the sanitizer runtime's; every call the
// library does not serve goes on to the next definition unchanged.
#include "simcgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

namespace
{

// The mode argument that follows the flags when a file may be created.
mode_t ModeOf(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int OpenAt(int dirFd, const char* path, int flags, mode_t mode)
{
    int result = -1;
    if (simcgroup::HookOpen(path, flags, mode, result)) {
        return result;
    }
    return simcgroup::Real().openat(dirFd, path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    int result = -1;
    if (simcgroup::HookOpen(path, flags, mode, result)) {
        return result;
    }
    return simcgroup::Real().open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    return open(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    return OpenAt(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    return OpenAt(dirFd, path, flags, mode);
}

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
    return OpenAt(dirFd, path, flags, 0);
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
    if (simcgroup::HookRmdir(path, result)) {
        return result;
    }
    return simcgroup::Real().rmdir(path);
}

} // extern "C"
