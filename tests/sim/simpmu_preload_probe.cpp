// A program that knows nothing of the simulation: it opens, enables, reads, maps and closes a core PMU
// event, and asks for a second thread's id through syscall. The host kernel has no such PMU, so it
// succeeds only with libsimpmu.so preloaded. The exit status names the step that failed.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

int main()
{
    perf_event_attr attr{};
    attr.type = 1001;
    attr.size = sizeof(attr);
    attr.config = 0x11;
    attr.read_format = PERF_FORMAT_ID;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) {
        return 1;
    }
    if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
        return 2;
    }
    uint64_t values[2];
    if (read(fd, values, sizeof(values)) != static_cast<ssize_t>(sizeof(values)) || values[1] == 0) {
        return 3;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* ring = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) {
        return 4;
    }
    if (static_cast<perf_event_mmap_page*>(ring)->data_size != page) {
        return 5;
    }
    if (munmap(ring, 2 * page) != 0 || close(fd) != 0) {
        return 6;
    }
    long viaSyscall = 0;
    pid_t own = 0;
    std::thread([&] {
        viaSyscall = syscall(SYS_gettid);
        own = gettid();
    }).join();
    if (viaSyscall != own || own == getpid()) {
        return 7;
    }
    return 0;
}
