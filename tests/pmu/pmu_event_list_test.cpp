/*
 * Tests PmuEventList for each event class: an invalid class, a chip that is not detected, trace
 * points read from tracefs, and the uncore list on a machine without uncore devices, plus
 * ProbeCoreEvent. A global TracefsNamespace environment supplies the tracefs mount, which tests
 * can Hide and Show. The fixture frees the cached lists before and after each test so no list
 * carries over. Failed calls are expected to leave the caller's count untouched.
 */
#include "pmu/pmu_event_list.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "pmu/common.h"
#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"
#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;

namespace
{

// Calling this at namespace scope registers the environment before main; gtest takes ownership and
// runs its SetUp before any test.
const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

// Collecting into a set collapses duplicates, so comparing its size with count detects repeated
// names.
std::set<std::string> Names(const char** names, unsigned count)
{
    std::set<std::string> result;
    for (unsigned i = 0; i < count; ++i) {
        result.insert(names[i]);
    }
    return result;
}

class EventListTest : public ::testing::Test
{
protected:
    void SetUp() override { PmuEventListFree(); }
    void TearDown() override
    {
        // Showing tracefs before freeing restores the mount even when a test that hid it stopped
        // early.
        TracefsNamespace::Show();
        PmuEventListFree();
    }
};

} // namespace

TEST_F(EventListTest, UnknownClassIsRejected)
{
    // The 77 sentinel shows that a rejected call does not write count.
    unsigned count = 77;
    EXPECT_EQ(PmuEventList(static_cast<PmuEventClass>(4), &count), nullptr);
    EXPECT_EQ(Perrorno(), 1029);
    EXPECT_STREQ(Perror(), "Event type is invalid.");
    EXPECT_EQ(count, 77u);
}

TEST_F(EventListTest, UndetectedChipHasNoCoreEvents)
{
    if (GetCpuType() != UNDEFINED_TYPE) {
        GTEST_SKIP() << "this machine's chip is detected";
    }
    for (PmuEventClass type : {EVENT_CLASS_CORE, EVENT_CLASS_ALL}) {
        unsigned count = 77;
        // Setting a warning first means the GetWarn check below proves the failing call clears it.
        pcerr::SetWarn(1000);
        EXPECT_EQ(PmuEventList(type, &count), nullptr);
        EXPECT_EQ(Perrorno(), 1030);
        EXPECT_STREQ(Perror(), "Query event failed.");
        EXPECT_EQ(GetWarn(), 0);
        EXPECT_EQ(count, 77u);
    }
}

// Software events exist on every kernel; a PMU type the kernel does not have is refused.
TEST_F(EventListTest, ProbeAsksTheKernel)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to open system-wide events";
    }
    EXPECT_TRUE(ProbeCoreEvent(1, 3));
    EXPECT_TRUE(ProbeCoreEvent(1, 0));
    EXPECT_FALSE(ProbeCoreEvent(1001, 0x11));
    EXPECT_FALSE(ProbeCoreEvent(1, 0xffff));
}

TEST_F(EventListTest, TracePointsAreListedAsSystemColonEvent)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root to mount tracefs";
    }
    unsigned count = 0;
    const char** names = PmuEventList(EVENT_CLASS_TRACE, &count);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_STREQ(Perror(), "success");
    std::set<std::string> listed = Names(names, count);
    EXPECT_EQ(listed.size(), count);
    EXPECT_EQ(listed.count("net:netif_rx"), 1u);
    EXPECT_EQ(listed.count("sched:sched_switch"), 1u);
    // Plain files of the system directories (enable, filter) are no trace points.
    EXPECT_EQ(listed.count("net:enable"), 0u);
    EXPECT_EQ(listed.count("net:filter"), 0u);
    for (const std::string& name : listed) {
        EXPECT_EQ(name.find('.'), std::string::npos) << name;
        EXPECT_NE(name.find(':'), std::string::npos) << name;
    }

    unsigned again = 0;
    // A second call returns the same pointer and still fills count, which shows the list is
    // cached.
    EXPECT_EQ(PmuEventList(EVENT_CLASS_TRACE, &again), names) << "the list is cached";
    EXPECT_EQ(again, count);
}

TEST_F(EventListTest, NoTraceDirectoryListsNothing)
{
    // Hiding this test's own mount would not remove the debugfs tracing path, so the test cannot
    // run while that path exists.
    if (!TracefsNamespace::Ready() || ExistPath("/sys/kernel/debug/tracing/events/")) {
        GTEST_SKIP() << "needs tracefs mounted by this test alone";
    }
    ASSERT_TRUE(TracefsNamespace::Hide());
    unsigned count = 77;
    // Setting an error first shows that an empty trace listing resets it to 0: a null result here
    // is not an error.
    pcerr::New(1006);
    EXPECT_EQ(PmuEventList(EVENT_CLASS_TRACE, &count), nullptr);
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_EQ(count, 77u);

    // Freed lists are collected again, so the trace points come back with tracefs.
    TracefsNamespace::Show();
    // A null result is not cached, so after Show the trace points are collected again.
    EXPECT_NE(PmuEventList(EVENT_CLASS_TRACE, &count), nullptr);
    EXPECT_GT(count, 0u);
}

TEST_F(EventListTest, UncoreDevicesOfThisMachine)
{
    if (ExistPath("/sys/devices/lumo_ddrc0")) {
        GTEST_SKIP() << "this machine has uncore devices";
    }
    unsigned count = 77;
    // Unlike the failing calls, a successful empty listing overwrites count with 0, and Names
    // copes with any returned pointer because its loop does not run.
    const char** names = PmuEventList(EVENT_CLASS_UNCORE, &count);
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Names(names, count).size(), 0u);
}
