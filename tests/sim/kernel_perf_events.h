// For test code: whether perf events of the running kernel can be opened, which user-mode emulation (the
// aarch64 suite) answers with ENOSYS. Cases that need the real kernel's events skip themselves without them.
#pragma once

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::sim
{

inline bool KernelPerfEvents()
{
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.disabled = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    if (fd < 0) {
        return false;
    }
    close(static_cast<int>(fd));
    return true;
}

} // namespace qx::sim
