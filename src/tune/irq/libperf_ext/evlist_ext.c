/*
 * Extends libperf's event list with two operations: a period change for every event, and a
 * deletion that also releases the CPU and thread map references each event holds.
 */
#include "src/tune/irq/libperf_ext/evlist_ext.h"

#include "src/tune/irq/libperf_ext/evsel_ext.h"

#include <internal/evsel.h>
#include <perf/cpumap.h>
#include <perf/evlist.h>
#include <perf/threadmap.h>
#include <stddef.h>

int perf_evlist__set_period(struct perf_evlist* evlist, __u64 period)
{
    struct perf_evsel* evsel;
    int err = 0;

    perf_evlist__for_each_evsel(evlist, evsel)
    {
        err = perf_evsel__set_period(evsel, period);
        /* Later events are not touched once one fails. */
        if (err != 0) {
            break;
        }
    }
    return err;
}

void perf_evlist__delete_with_maps(struct perf_evlist* evlist)
{
    struct perf_evsel* evsel;

    if (evlist == NULL) {
        return;
    }
    /* Closed and unmapped first: both still walk the events' descriptor tables. */
    perf_evlist__munmap(evlist);
    perf_evlist__close(evlist);
    perf_evlist__for_each_evsel(evlist, evsel)
    {
        /* Each reference is put once, then its pointer is nulled so the event keeps no pointer to
           a released map. */
        perf_cpu_map__put(evsel->cpus);
        perf_cpu_map__put(evsel->own_cpus);
        perf_thread_map__put(evsel->threads);
        evsel->cpus = NULL;
        evsel->own_cpus = NULL;
        evsel->threads = NULL;
    }
    perf_evlist__delete(evlist);
}
