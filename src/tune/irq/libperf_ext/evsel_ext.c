/*
 * Changes an opened libperf event's sampling period. It sends PERF_EVENT_IOC_PERIOD to each
 * descriptor in the event's fd table, whose x index is the CPU index and whose y index is the
 * thread.
 */
#include "src/tune/irq/libperf_ext/evsel_ext.h"

#include <errno.h>
#include <internal/evsel.h>
#include <internal/xyarray.h>
#include <linux/perf_event.h>
#include <stddef.h>
#include <sys/ioctl.h>

/* One request on the descriptor of every thread of one CPU index of the event. */
static int perf_evsel__run_ioctl(struct perf_evsel* evsel, unsigned long ioc, void* arg, int cpu)
{
    int thread;

    for (thread = 0; thread < xyarray__max_y(evsel->fd); thread++) {
        const int* fd = xyarray__entry(evsel->fd, (size_t)cpu, (size_t)thread);
        int err;

        /* A missing or negative descriptor means this slot was never opened: the call returns -1
           with EBADF, and the threads after it are skipped. */
        if (fd == NULL || *fd < 0) {
            errno = EBADF;
            return -1;
        }
        /* ioctl returns -1 and sets errno on failure; that value is passed up unchanged. */
        err = ioctl(*fd, ioc, arg);
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

int perf_evsel__set_period(struct perf_evsel* evsel, __u64 period)
{
    int cpu;
    int err = 0;

    if (evsel == NULL || evsel->fd == NULL) {
        errno = EBADF;
        return -1;
    }
    /* The loop stops at the first failing CPU; earlier CPUs keep the new period. */
    for (cpu = 0; cpu < xyarray__max_x(evsel->fd) && err == 0; cpu++) {
        /* The period is passed by address, because the kernel reads a 64-bit value through the
           argument. */
        err = perf_evsel__run_ioctl(evsel, PERF_EVENT_IOC_PERIOD, &period, cpu);
    }
    return err;
}
