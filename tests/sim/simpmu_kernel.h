// The simulated kernel side behind the interposed C library calls. Each hook answers whether it
// handled the call; an unhandled call goes to the next definition of the function (the sanitizer's
// interceptor or the C library).
#pragma once

#include <linux/perf_event.h>
#include <sys/types.h>

#include <cstddef>

namespace simpmu
{

// The next definitions of the interposed functions, found with dlsym(RTLD_NEXT) on first use.
struct RealCalls {
    long (*syscall)(long, ...);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void*, size_t);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    int (*munmap)(void*, size_t);
    int (*close)(int);
};
const RealCalls& Real();

// Whether any descriptor or mapping is tracked; lets the interposers skip the lock on the
// process's other calls.
bool TracksDescriptors();
bool TracksMappings();

bool KernelPerfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags, long& result);
void KernelNoteHostEvent(long fd, const perf_event_attr* attr, int pid, int cpu);
bool KernelIoctl(int fd, unsigned long request, unsigned long arg, int& result);
bool KernelRead(int fd, void* buf, size_t count, ssize_t& result);
bool KernelMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void*& result);
// Unmapping, and mapping over a fixed address, take the simulation's lock around the call itself:
// otherwise another thread could be handed the freed range, and its new ring forgotten.
int KernelMunmap(void* addr, size_t len);
void* KernelMmapFixed(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
// Called before the descriptor is closed; true when it was owned (and is now closed).
bool KernelClose(int fd, int& result);

} // namespace simpmu
