// Tests of perf events against the simulated kernel PMU: every test ends with nothing leaked and
// with the simulation's faults and model reset.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "pmu/pmu.h"
#include "pmu/pmu_evt.h"
#include "tests/sim/simpmu.h"

class SimPmuFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(simpmu::LeakReport(), "");
        simpmu::ClearFaults();
        simpmu::SetModel(nullptr);
    }
};

// A core event of the simulated core PMU, resolved for a task of `collectType`.
inline PmuEvt SimCoreEvent(int collectType, uint64_t config = 0x11, const std::string& name = "cycles")
{
    PmuEvt evt;
    evt.type = simpmu::CORE_PMU_TYPE;
    evt.config = config;
    evt.pmuType = EVT_KIND_CORE;
    evt.collectType = collectType;
    evt.name = name;
    evt.period = 1000;
    return evt;
}
