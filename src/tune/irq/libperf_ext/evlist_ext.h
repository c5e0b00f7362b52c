/* Additions to libperf's event list interface: changing the sampling period of opened events. */
#ifndef QX_EVLIST_EXT_H
#define QX_EVLIST_EXT_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct perf_evlist;

/* perf_evsel__set_period on every event of the list in list order, stopping at the first failure, whose
 * result it returns; 0 for an empty list. Events before the failing one keep their new period. */
int perf_evlist__set_period(struct perf_evlist* evlist, __u64 period);

/* perf_evlist__delete, and the references each event holds to its CPU and thread maps, which this library's
 * perf_evsel__delete leaves behind. A null list is ignored. */
void perf_evlist__delete_with_maps(struct perf_evlist* evlist);

#ifdef __cplusplus
}
#endif

#endif
