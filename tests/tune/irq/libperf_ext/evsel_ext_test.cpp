// Changing the sampling period of an opened event (on the running kernel; skipped where perf events cannot be
// opened).
#include "src/tune/irq/libperf_ext/evsel_ext.h"
#include "tests/tune/irq/libperf_fixture.h"

#include <cerrno>

namespace
{

using EvselSetPeriod = libperftest::TaskClockList;

TEST_F(EvselSetPeriod, TheEventSamplesWithTheNewPeriod)
{
    // One sample per 10 ms of CPU time, then one per millisecond.
    Open({10000000});
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_LE(SamplesIn30Ms(), 5);
    perf_evsel* evsel = perf_evlist__next(evlist, nullptr);
    ASSERT_EQ(perf_evsel__set_period(evsel, 1000000), 0);
    EXPECT_GE(SamplesIn30Ms(), 15);
    // The kernel refuses a period of 0; the request's result comes back.
    errno = 0;
    EXPECT_EQ(perf_evsel__set_period(evsel, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(EvselSetPeriodUnopened, AnEventThatIsNotOpenIsRefused)
{
    perf_event_attr attr = libperftest::TaskClock(1000);
    perf_evsel* evsel = perf_evsel__new(&attr);
    ASSERT_NE(evsel, nullptr);
    errno = 0;
    EXPECT_EQ(perf_evsel__set_period(evsel, 10), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(perf_evsel__set_period(nullptr, 10), -1);
    perf_evsel__delete(evsel);
}

} // namespace
