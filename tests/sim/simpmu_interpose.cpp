// The C library entry points the simulated PMU takes over. Linked into a program (or preloaded),
// these definitions come before the C library's and the sanitizer runtime's; every call that is not
// about an owned descriptor goes on to the next definition unchanged, so the sanitizer's own
// interceptors still see it.
#include "simpmu_kernel.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

using simpmu::Real;

extern "C" {

long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    long args[6];
    for (long& arg : args) {
        arg = va_arg(ap, long);
    }
    va_end(ap);
    if (number == SYS_perf_event_open) {
        auto* attr = reinterpret_cast<perf_event_attr*>(args[0]);
        const int pid = static_cast<int>(args[1]);
        const int cpu = static_cast<int>(args[2]);
        long result = -1;
        if (simpmu::KernelPerfEventOpen(attr, pid, cpu, static_cast<int>(args[3]), static_cast<unsigned long>(args[4]),
                                        result)) {
            return result;
        }
        result = Real().syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
        simpmu::KernelNoteHostEvent(result, attr, pid, cpu);
        return result;
    }
    return Real().syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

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

} // extern "C"
