/* Additions to libperf's event interface: changing the sampling period of an opened event. */
#ifndef QX_EVSEL_EXT_H
#define QX_EVSEL_EXT_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct perf_evsel;

/* Sets the sampling period of every descriptor of an opened event (PERF_EVENT_IOC_PERIOD), CPU by CPU and
 * within a CPU thread by thread. 0, or the first failing request's result (errno tells why); -1 with errno
 * EBADF for an event that is not open. */
int perf_evsel__set_period(struct perf_evsel* evsel, __u64 period);

#ifdef __cplusplus
}
#endif

#endif
