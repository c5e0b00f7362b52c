/*
 * Checks how trace point names map to tracefs directories and to perf event settings. Registering
 * TracefsNamespace as a global environment makes gtest mount tracefs in a private mount namespace
 * before any test runs, and the tests that need it skip when that mount failed.
 */
#include "pmu/trace.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>

#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;

namespace
{

const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

int IdFile(const std::string& path)
{
    // When the file cannot be opened no number is read and id stays -1, which fails the ASSERT_GT
    // below.
    std::ifstream file(path);
    int id = -1;
    file >> id;
    return id;
}

} // namespace

TEST(TraceEvents, NameGivesTheTracePointDirectory)
{
    EXPECT_EQ(TraceEventSubdir("/t/", "net:netif_rx"), "/t/net/netif_rx");
    // Only the first colon splits the name, and a name without one uses itself as both directory
    // levels.
    EXPECT_EQ(TraceEventSubdir("/t/", "a:b:c"), "/t/a/b:c");
    EXPECT_EQ(TraceEventSubdir("/t/", "sched"), "/t/sched/sched");
}

TEST(TraceEvents, TracePointResolvesToItsId)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root to mount tracefs";
    }
    int id = IdFile("/sys/kernel/tracing/events/net/netif_rx/id");
    ASSERT_GT(id, 0);
    EXPECT_EQ(GetTraceEventConfig("net:netif_rx"), id);

    std::unique_ptr<PmuEvt, decltype(&PmuEvtFree)> evt(GetKernelTraceEvent("net:netif_rx", 1), PmuEvtFree);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->type, 2u);
    EXPECT_EQ(evt->config, static_cast<uint64_t>(id));
    EXPECT_EQ(evt->pmuType, EVT_KIND_TRACE);
    EXPECT_EQ(evt->cpumask, -1);
    EXPECT_EQ(evt->name, "net:netif_rx");
    EXPECT_EQ(evt->collectType, 1);
    EXPECT_EQ(evt->config1, 0u);

    EXPECT_EQ(GetKernelTraceEvent("net:no_such_event", 0), nullptr);
    EXPECT_EQ(GetKernelTraceEvent("net", 0), nullptr);
}

TEST(TraceEvents, NoTraceDirectoryResolvesNothing)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root to mount tracefs";
    }
    // EXPECT is used after Hide so that Show always runs and later tests see tracefs again; if
    // Hide fails, nothing was mounted that needs undoing.
    ASSERT_TRUE(TracefsNamespace::Hide());
    EXPECT_EQ(GetTraceEventConfig("net:netif_rx"), -1);
    EXPECT_EQ(GetKernelTraceEvent("net:netif_rx", 0), nullptr);
    TracefsNamespace::Show();
}
