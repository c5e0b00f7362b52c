// Sampling this thread's task clock through libperf's event lists, for the tests of the libperf additions:
// how many samples a fixed amount of CPU time gives tells the period the kernel samples with.
#pragma once

#include "src/tune/irq/libperf_ext/evlist_ext.h"

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

extern "C" {
#include <perf/core.h>
#include <perf/cpumap.h>
#include <perf/evlist.h>
#include <perf/evsel.h>
#include <perf/mmap.h>
#include <perf/threadmap.h>
}

namespace libperftest
{

inline perf_event_attr TaskClock(uint64_t period)
{
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.sample_period = period;
    attr.sample_type = PERF_SAMPLE_PERIOD;
    attr.disabled = 1;
    return attr;
}

// An event list on this thread of task-clock events with the given periods (0: counting), opened and mapped;
// skips the test where the running kernel's perf events cannot be opened (a test body returns when Open
// failed or skipped).
class TaskClockList : public ::testing::Test
{
protected:
    void Open(const std::vector<uint64_t>& periods)
    {
        libperf_init(nullptr);
        pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        threads = perf_thread_map__new_array(1, &self);
        cpus = perf_cpu_map__dummy_new();
        evlist = perf_evlist__new();
        ASSERT_NE(threads, nullptr);
        ASSERT_NE(cpus, nullptr);
        ASSERT_NE(evlist, nullptr);
        for (uint64_t period : periods) {
            perf_event_attr attr = TaskClock(period);
            perf_evlist__add(evlist, perf_evsel__new(&attr));
        }
        perf_evlist__set_maps(evlist, cpus, threads);
        if (perf_evlist__open(evlist) != 0) {
            GTEST_SKIP() << "perf events of the running kernel cannot be opened";
        }
        ASSERT_EQ(perf_evlist__mmap(evlist, 4), 0);
    }

    void TearDown() override
    {
        perf_evlist__delete_with_maps(evlist);
        perf_cpu_map__put(cpus);
        perf_thread_map__put(threads);
    }

    // The samples taken while this thread spends 30 ms of CPU time. (The period a task-clock sample reports is
    // the one the event was opened with, whatever it samples with, so samples are counted instead.)
    int SamplesIn30Ms()
    {
        perf_evlist__enable(evlist);
        timespec start{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (timespec now = start;
             (now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 30000000L;) {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        }
        perf_evlist__disable(evlist);
        int samples = 0;
        perf_mmap* map = nullptr;
        perf_evlist__for_each_mmap(evlist, map, false)
        {
            if (perf_mmap__read_init(map) < 0) {
                continue;
            }
            while (auto* event = reinterpret_cast<perf_event_header*>(perf_mmap__read_event(map))) {
                samples += event->type == PERF_RECORD_SAMPLE ? 1 : 0;
                perf_mmap__consume(map);
            }
            perf_mmap__read_done(map);
        }
        return samples;
    }

    perf_thread_map* threads = nullptr;
    perf_cpu_map* cpus = nullptr;
    perf_evlist* evlist = nullptr;
};

} // namespace libperftest
