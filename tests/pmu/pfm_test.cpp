/*
 * Tests how PfmGetPmuEvent turns an event name into a PmuEvt: raw "r" numbers, missing names,
 * tracepoints, core names and SPE events. Each result is held by an EvtPtr that frees it with
 * PmuEvtFree. Cases whose outcome depends on the machine skip themselves when the chip, the SPE
 * device or tracefs make their expectation unreachable.
 */
#include "pmu/pfm.h"

#include <gtest/gtest.h>
#include <memory>

#include "pmu/common.h"
#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"
#include "pmu/pmu_event_list.h"
#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;

namespace
{

// Registered once for the binary; the tracepoint case asks it whether tracefs is ready.
const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

using EvtPtr = std::unique_ptr<PmuEvt, decltype(&PmuEvtFree)>;

EvtPtr Resolve(const char* name, int collectType = 0)
{
    return EvtPtr(PfmGetPmuEvent(name, collectType), PmuEvtFree);
}

} // namespace

TEST(EventNames, RawNumbersFollowTheLetterR)
{
    // A bare "r" gives config 0, a 0x prefix is accepted, and sixteen hex digits fill all 64 bits.
    const std::pair<const char*, uint64_t> cases[] = {
        {"r", 0}, {"r1b", 0x1b}, {"r0x1b", 0x1b}, {"r8000000000000011", 0x8000000000000011ull}};
    for (const auto& [name, config] : cases) {
        EvtPtr evt = Resolve(name, 1);
        ASSERT_NE(evt, nullptr) << name;
        // Type 4 is the kernel's raw event type, and the name is kept exactly as given.
        EXPECT_EQ(evt->type, 4u);
        EXPECT_EQ(evt->config, config) << name;
        EXPECT_EQ(evt->pmuType, EVT_KIND_CORE);
        EXPECT_EQ(evt->cpumask, -1);
        EXPECT_EQ(evt->name, name);
        EXPECT_EQ(evt->collectType, 1);
    }
    // A letter that is no hexadecimal digit makes it no raw event; no list holds these names.
    for (const char* name : {"rz", "r1bz", "r11111111111111111", "x1b"}) {
        EXPECT_EQ(Resolve(name), nullptr) << name;
        // GetRawEvent refuses them as well, including seventeen digits, which cannot fit in 64
        // bits.
        EXPECT_EQ(GetRawEvent(name, 0), nullptr) << name;
    }
}

TEST(EventNames, MissingNameIsAnInvalidEvent)
{
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        pcerr::New(0);
        EXPECT_EQ(Resolve(name), nullptr);
        EXPECT_EQ(Perrorno(), 1007);
        EXPECT_STREQ(Perror(), "invalid event");
    }
}

TEST(EventNames, TracePointResolvesThroughTheTraceList)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root to mount tracefs";
    }
    // Freeing the event lists before and after keeps this case from using, or leaving behind,
    // lists built elsewhere.
    PmuEventListFree();
    EvtPtr evt = Resolve("sched:sched_switch", 1);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->type, 2u);
    EXPECT_EQ(evt->pmuType, EVT_KIND_TRACE);
    EXPECT_EQ(Resolve("sched:no_such_event"), nullptr);
    PmuEventListFree();
}

TEST(EventNames, CoreNamesNeedADetectedChip)
{
    if (GetCpuType() != UNDEFINED_TYPE) {
        GTEST_SKIP() << "this machine's chip is detected";
    }
    EXPECT_EQ(Resolve("cycles"), nullptr);
}

TEST(EventNames, SpeNeedsTheSpeDevice)
{
    if (ExistPath("/sys/devices/arm_spe_0/type")) {
        GTEST_SKIP() << "this machine has SPE";
    }
    EXPECT_EQ(PfmGetSpeEvent(0x700010007ull, 2, 96, 2), nullptr);
}
