#include "src/scenario/numa_scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
const std::string UNCORE = "pmu_uncore_collector::uncore::";

struct Counter {
    const char* name;
    uint64_t count;
};

std::vector<PmuData> Records(const std::vector<Counter>& counters)
{
    std::vector<PmuData> data(counters.size());
    for (size_t i = 0; i < counters.size(); ++i) {
        data[i].eventName = counters[i].name;
        data[i].count = counters[i].count;
    }
    return data;
}

class NumaScenarioTest : public testing::Test
{
protected:
    void SetUp() override { scenario.ResetScoreParam(); }
    NumaScenario scenario;
};

struct ScoreCase {
    const char* what;
    uint64_t outer;
    uint64_t sccl;
    uint64_t ops;
    float score;
};

// Expected scores are worked out in 32-bit floats: each sum is rounded to a float first.
const ScoreCase SCORE_CASES[] = {
    {"a sixth of the traffic remote", 100, 50, 1000, 0.85f},
    {"no traffic at all", 0, 0, 0, 1.0f},
    {"remote traffic without any operations counted", 5, 5, 0, 1.0f},
    {"every request remote", 300, 700, 1000, 0.0f},
    {"more remote than counted operations", 600, 600, 1000, 0.0f},
    {"all local", 0, 0, 123456789, 1.0f},
    // 2^25 operations, two of them remote: 1 - 2^-24 exactly.
    {"large exact sums", 1, 1, 1u << 25, 0x1.fffffep-1f},
    // 2^24 + 1 rounds to 2^24 as a float; 2^24 + 2 stays. The float ratio 2^24 / (2^24 + 2) rounds to
    // 1 - 2^-23, leaving 2^-23, where exact arithmetic would give 1 / (2^24 + 2).
    {"sums beyond float precision", 0, (1u << 24) + 1, (1u << 24) + 2, 0x1p-23f},
};

TEST_F(NumaScenarioTest, ScoreIsTheLocalShareInSinglePrecision)
{
    for (const auto& c : SCORE_CASES) {
        SCOPED_TRACE(c.what);
        scenario.ResetScoreParam();
        auto data = Records({{"lumo_sccl1_hha0/rx_outer/", c.outer},
                             {"lumo_sccl1_hha0/rx_sccl/", c.sccl},
                             {"lumo_sccl1_hha0/rx_ops_num/", c.ops}});
        scenario.UpdatePmu(UNCORE, static_cast<int>(data.size()), data.data(), 40);
        ScenarioNumaScore s{};
        scenario.GetNumaScore(s);
        EXPECT_EQ(s.numaScore, c.score);
        EXPECT_EQ(s.rxOuter, c.outer);
        EXPECT_EQ(s.rxSccl, c.sccl);
        EXPECT_EQ(s.rxOpsNum, c.ops);
        EXPECT_EQ(s.durationMs, 40u);
    }
}

TEST_F(NumaScenarioTest, NamesSelectASumOnlyByTheirRxEventWord)
{
    // The device part "sccl1" must not select the sccl sum; the first matching word wins; names with
    // none of the words (or none at all) count nowhere.
    auto data = Records({{"hha_sccl1/rx_ops_num/", 1000},
                         {"sccl_dev/rx_outer/rx_sccl/", 30},
                         {"hha_sccl3/rx_sccl/", 20},
                         {"hha_sccl3/rx_other/", 999},
                         {nullptr, 999}});
    scenario.UpdateScoreParam(static_cast<int>(data.size()), data.data(), 10);
    ScenarioNumaScore s{};
    scenario.GetNumaScore(s);
    EXPECT_EQ(s.rxOpsNum, 1000u);
    EXPECT_EQ(s.rxOuter, 30u);
    EXPECT_EQ(s.rxSccl, 20u);
    EXPECT_EQ(s.numaScore, 0.95f);
}

TEST_F(NumaScenarioTest, CollectionsAddUpUntilResetAndOnlyTheUncoreLabelCounts)
{
    auto data = Records({{"d/rx_ops_num/", 100}, {"d/rx_outer/", 10}});
    scenario.UpdatePmu(UNCORE, 2, data.data(), 100);
    scenario.UpdatePmu("pmu_spe_collector::spe::", 2, data.data(), 100);
    scenario.UpdatePmu(UNCORE, 1, data.data(), 100);  // only the first record
    scenario.UpdatePmu(UNCORE, 0, nullptr, 50);       // no records: the interval still counts
    scenario.UpdatePmu(UNCORE, -1, data.data(), -30); // a negative interval counts with its sign
    ScenarioNumaScore s{};
    scenario.GetNumaScore(s);
    EXPECT_EQ(s.rxOpsNum, 200u);
    EXPECT_EQ(s.rxOuter, 10u);
    EXPECT_EQ(s.rxSccl, 0u);
    EXPECT_EQ(s.durationMs, 220u);
    EXPECT_EQ(s.numaScore, 0.95f);

    scenario.ResetScoreParam();
    scenario.GetNumaScore(s);
    EXPECT_EQ(s.numaScore, 1.0f);
    EXPECT_EQ(s.rxOpsNum + s.rxOuter + s.rxSccl + s.durationMs, 0u);
}

TEST(NumaScenarioSingleton, IsOneInstance)
{
    EXPECT_EQ(NumaScenario::GetInstance(), NumaScenario::GetInstance());
}

} // namespace
