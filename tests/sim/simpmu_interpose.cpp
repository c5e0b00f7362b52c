// The C library entry points the simulated PMU takes over. Linked into a program (or preloaded),
// these definitions come before the C library's and the sanitizer runtime's; every call that is not
// about an owned descriptor goes on to the next definition unchanged, so the sanitizer's own
// interceptors still see it.
#include "tests/sim/simcgroup.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/simpmu_kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using simpmu::Real;

namespace
{

// The mode argument of an open, which only an open that may create a file passes. O_TMPFILE holds the bits
// of O_DIRECTORY, so an open of a directory is no such open.
mode_t ModeArgument(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

std::atomic<bool> g_openedBefore{false};

void StopAtTheFirstOpenWhenAsked()
{
    if (!g_openedBefore.exchange(true) && getenv(simpmu::STOP_AT_FIRST_OPEN_ENV) != nullptr) {
        raise(SIGSTOP);
    }
}

} // namespace

extern "C" {

// The two calls the simulation answers through syscall, reached from its entry in simpmu_syscall.S with the
// caller's registers and stack as they were: each takes the arguments its call has, in the kernel's types.
__attribute__((visibility("hidden"))) long SimPmuPerfEventOpen(long number, perf_event_attr* attr, pid_t pid, int cpu,
                                                               int groupFd, unsigned long flags) noexcept
{
    StopAtTheFirstOpenWhenAsked();
    long result = -1;
    if (simpmu::KernelPerfEventOpen(attr, pid, cpu, groupFd, flags, result)) {
        return result;
    }
    result = Real().syscall(number, attr, pid, cpu, groupFd, flags);
    simpmu::KernelNoteHostEvent(result, attr, pid, cpu);
    return result;
}

__attribute__((visibility("hidden"))) long SimPmuMovePages(long number, int pid, unsigned long count, void** pages,
                                                           const int* nodes, int* status, int flags) noexcept
{
    long result = -1;
    if (simpmu::KernelMovePages(pid, count, pages, nodes, status, flags, result)) {
        return result;
    }
    return Real().syscall(number, pid, count, pages, nodes, status, flags);
}

// The definition of syscall that the entry hands every other call to.
__attribute__((visibility("hidden"))) void* SimPmuNextSyscall() noexcept
{
    return reinterpret_cast<void*>(Real().syscall);
}

// Every request takes at most the one argument read here; a request of none leaves it to whatever the third
// argument register holds, which is what the kernel is handed then too: both architectures pass it in a
// register, never on the caller's stack.
int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    int result = -1;
    if (simpmu::TracksDescriptors() && simpmu::KernelIoctl(fd, request, arg, result)) {
        return result;
    }
    return Real().ioctl(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t count)
{
    ssize_t result = -1;
    if (simpmu::TracksDescriptors() && simpmu::KernelRead(fd, buf, count, result)) {
        return result;
    }
    return Real().read(fd, buf, count);
}

// The fortified form of read that optimised builds call.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t bufLen)
{
    if (count > bufLen) {
        abort();
    }
    return read(fd, buf, count);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept
{
    void* result = MAP_FAILED;
    if (fd >= 0 && simpmu::TracksDescriptors() && simpmu::KernelMmap(addr, len, prot, flags, fd, offset, result)) {
        return result;
    }
    if ((flags & MAP_FIXED) && simpmu::TracksMappings()) {
        return simpmu::KernelMmapFixed(addr, len, prot, flags, fd, offset);
    }
    return Real().mmap(addr, len, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept
{
    return mmap(addr, len, prot, flags, fd, offset);
}

int munmap(void* addr, size_t len) noexcept
{
    return simpmu::TracksMappings() ? simpmu::KernelMunmap(addr, len) : Real().munmap(addr, len);
}

int close(int fd)
{
    int result = -1;
    if (simpmu::TracksDescriptors() && simpmu::KernelClose(fd, result)) {
        return result;
    }
    result = Real().close(fd);
    if (simpmu::WatchesClosedDescriptors()) {
        const int saved = errno;
        simpmu::KernelAfterUntrackedClose(fd, result != 0 && saved == EBADF);
        errno = saved;
    }
    return result;
}

// Opens of the files the simulation serves (a workload process's numa_maps, and the simulated cgroup
// library's); every other open goes on unchanged. fopen is taken over too because C++ streams open files
// with it. The 64-bit forms are the same functions.
int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    int fd = -1;
    if (simcgroup::HookOpen(AT_FDCWD, path, flags, mode, fd) ||
        (simpmu::ServesFiles() && simpmu::KernelOpenServed(path, flags, fd))) {
        return fd;
    }
    return Real().open(path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    int fd = -1;
    if (simcgroup::HookOpen(dirFd, path, flags, mode, fd) ||
        (simpmu::ServesFiles() && path[0] == '/' && simpmu::KernelOpenServed(path, flags, fd))) {
        return fd;
    }
    return Real().openat(dirFd, path, flags, mode);
}
int openat64(int dirFd, const char* path, int flags, ...) __attribute__((alias("openat")));

FILE* fopen(const char* path, const char* mode)
{
    int fd = -1;
    const bool reading = mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    const int flags = reading && std::strchr(mode, 'e') != nullptr ? O_RDONLY | O_CLOEXEC : O_RDONLY;
    if (reading && (simcgroup::HookOpen(AT_FDCWD, path, flags, 0, fd) ||
                    (simpmu::ServesFiles() && simpmu::KernelOpenServed(path, flags, fd)))) {
        if (fd < 0) {
            return nullptr;
        }
        FILE* file = fdopen(fd, mode);
        if (file == nullptr) {
            const int err = errno;
            Real().close(fd);
            errno = err;
        }
        return file;
    }
    return Real().fopen(path, mode);
}
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

} // extern "C"
