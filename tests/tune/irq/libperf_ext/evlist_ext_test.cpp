// Changing the sampling period of every event of an opened list (on the running kernel; skipped where perf
// events cannot be opened).
#include "src/tune/irq/libperf_ext/evlist_ext.h"
#include "tests/tune/irq/libperf_fixture.h"

#include <cerrno>

namespace
{

using EvlistSetPeriod = libperftest::TaskClockList;

TEST_F(EvlistSetPeriod, AFailingEventStopsTheChangeAfterTheEventsBeforeIt)
{
    // The second event counts: the kernel refuses it a period.
    Open({10000000, 0});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    errno = 0;
    EXPECT_EQ(perf_evlist__set_period(evlist, 1000000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_GE(SamplesIn30Ms(), 15);
}

TEST_F(EvlistSetPeriod, EveryEventOfTheListGetsThePeriod)
{
    // Two events of one sample per 10 ms each, then per millisecond each.
    Open({10000000, 10000000});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_LE(SamplesIn30Ms(), 10);
    EXPECT_EQ(perf_evlist__set_period(evlist, 1000000), 0);
    EXPECT_GE(SamplesIn30Ms(), 30);
}

TEST(EvlistSetPeriodEmpty, AnEmptyListSucceeds)
{
    perf_evlist* evlist = perf_evlist__new();
    ASSERT_NE(evlist, nullptr);
    EXPECT_EQ(perf_evlist__set_period(evlist, 10), 0);
    perf_evlist__delete(evlist);
}

} // namespace
