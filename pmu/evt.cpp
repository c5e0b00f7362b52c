/*
 * Wraps the perf_event_open system call and the enable, disable and reset ioctls of one event
 * descriptor, turning their failures into the library's codes. PerfEvt owns the descriptor, and
 * its subclasses supply how the event is opened and read.
 */
#include "pmu/evt.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace SORVANT_PMU
{
namespace
{

constexpr int UNKNOWN_ERRNO_CODE = 9999;
constexpr int ENABLE_FAILED = 1025;
constexpr int DISABLE_FAILED = 1026;
constexpr int RESET_FAILED = 1027;

// Codes for errno 1 to 24; 9999 where perf_event_open's errno means nothing the caller can act on.
constexpr int ERRNO_CODES[] = {
    1011, 9999, 1021, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999,
    1011, 9999, 9999, 1012, 9999, 9999, 9999, 9999, 9999, 1013, 9999, 1022,
};

} // namespace

int PerfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags)
{
    return static_cast<int>(syscall(__NR_perf_event_open, attr, pid, cpu, groupFd, flags));
}

uint64_t ReadOnce(const __u64* position)
{
    // The volatile read forces a fresh load on every call, so a loop waiting on the kernel sees
    // each new position.
    return *static_cast<const volatile __u64*>(position);
}

int MapErrno(int err)
{
    constexpr int count = static_cast<int>(sizeof(ERRNO_CODES) / sizeof(ERRNO_CODES[0]));
    // errno indexes the table from 1: errno 3 gives ERRNO_CODES[2], which is 1021, and errno 0 or
    // 25 gives 9999.
    if (err < 1 || err > count) {
        return UNKNOWN_ERRNO_CODE;
    }
    return ERRNO_CODES[err - 1];
}

PerfEvt::PerfEvt(int cpu, int pid, PmuEvt* evt, ProcMap* procMap) : cpu(cpu), pid(pid), evt(evt), procMap(procMap) {}

PerfEvt::~PerfEvt()
{
    if (fd >= 0) {
        close(fd);
    }
}

int PerfEvt::Start()
{
    Reset();
    return Enable();
}

int PerfEvt::Pause()
{
    return Disable();
}

int PerfEvt::Disable()
{
    return ioctl(fd, PERF_EVENT_IOC_DISABLE, 0) != 0 ? DISABLE_FAILED : 0;
}

int PerfEvt::Enable()
{
    return ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0 ? ENABLE_FAILED : 0;
}

int PerfEvt::Reset()
{
    return ioctl(fd, PERF_EVENT_IOC_RESET, 0) != 0 ? RESET_FAILED : 0;
}

int PerfEvt::Close()
{
    if (fd >= 0) {
        // fd is set to -1 so that the destructor and later calls do not close it again.
        close(fd);
        fd = -1;
    }
    return 0;
}

int PerfEvt::BeginRead()
{
    return 0;
}

int PerfEvt::EndRead()
{
    return 0;
}

bool PerfEvt::IsMainPid() const
{
    // A thread missing from the map, or mapped to null, counts as a main one.
    auto found = procMap->find(pid);
    if (found == procMap->end() || !found->second) {
        return true;
    }
    return found->second->isMain;
}

} // namespace SORVANT_PMU
