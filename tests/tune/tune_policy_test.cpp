/*
 * Checks the label of each PMU event kind, with an empty label for any value outside the kinds. It
 * also checks the process-wide numa score that TunePolicy's static calls store and read back.
 */
#include "src/tune/tune_policy.h"

#include <gtest/gtest.h>

namespace
{

TEST(TunePolicyTest, EveryKindHasItsLabelAndOtherValuesNone)
{
    EXPECT_EQ(GetPmuEventLabel(PMU_EVT_CYCLES_COUNTING), "cycles_counting");
    EXPECT_EQ(GetPmuEventLabel(PMU_EVT_CYCLES_SAMPLING), "pmu_sampling_collector::cycles::");
    EXPECT_EQ(GetPmuEventLabel(PMU_EVT_SPE), "pmu_spe_collector::spe::");
    EXPECT_EQ(GetPmuEventLabel(PMU_EVT_UNCORE), "pmu_uncore_collector::uncore::");
    EXPECT_EQ(GetPmuEventLabel(PMU_EVT_NETIF_RX), "pmu_netif_rx_counting");
    EXPECT_EQ(GetPmuEventLabel(static_cast<QxPmuEvent>(5)), "");
    EXPECT_EQ(GetPmuEventLabel(static_cast<QxPmuEvent>(-1)), "");
}

// The score is shared by the whole process, so the zero read first holds only if no earlier test
// in the run has set it.
TEST(TunePolicyTest, ThePeriodScoreIsZeroUntilSetAndThenShared)
{
    ScenarioNumaScore before = TunePolicy::GetScenarioNumaScore();
    EXPECT_EQ(before.numaScore, 0.0f);
    EXPECT_EQ(before.rxOpsNum + before.rxSccl + before.rxOuter + before.durationMs, 0u);

    ScenarioNumaScore s{0.5f, 4, 1, 1, 1000};
    // Despite its name, GetScore stores the score it is given, and the next read returns those
    // same values.
    TunePolicy::GetScore(s);
    ScenarioNumaScore after = TunePolicy::GetScenarioNumaScore();
    EXPECT_EQ(after.numaScore, 0.5f);
    EXPECT_EQ(after.rxOpsNum, 4u);
    EXPECT_EQ(after.durationMs, 1000u);
}

} // namespace
