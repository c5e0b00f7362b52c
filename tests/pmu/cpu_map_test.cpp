/*
 * Runs on whatever machine hosts the tests. Covers chip detection from register text, the error
 * left when the register file is absent, and the topology of the any-CPU value -1, of the last
 * online CPU, and of a CPU number past the machine's count.
 */
#include "pmu/cpu_map.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pmu/common.h"
#include "pmu/pcerr.h"

using namespace SORVANT_PMU;

TEST(ChipDetection, OnlyTheWholeRegisterTextIdentifiesAChip)
{
    // Only an exact match of the full-width, lower-case text selects a chip. A shorter form of the
    // same value, upper case, a different last digit or an empty string all stay undetected.
    const std::pair<const char*, CHIP_TYPE> cases[] = {
        {"0x00000000481fd010", ZEP_A_TYPE},
        {"0x00000000480fd020", ZEP_B_TYPE},
        {"0x00000000480fd030", ZEP_C_TYPE},
        {"0x00000000480fd220", ZEP_F_TYPE},
        {"0x00000000480fd010", UNDEFINED_TYPE}, // part 0xd01 in variant 0
        {"0x00000000481fd011", UNDEFINED_TYPE}, // another revision
        {"0x481fd010", UNDEFINED_TYPE},
        {"0x00000000481FD010", UNDEFINED_TYPE},
        {"", UNDEFINED_TYPE},
    };
    for (const auto& [midr, chip] : cases) {
        EXPECT_EQ(ChipTypeOfMidr(midr), chip) << midr;
    }
}

TEST(ChipDetection, UnreadableRegisterLeavesTheChipUndetected)
{
    if (ExistPath("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1")) {
        GTEST_SKIP() << "this machine has a main ID register";
    }
    pcerr::New(0);
    EXPECT_EQ(GetCpuType(), UNDEFINED_TYPE);
    EXPECT_EQ(Perrorno(), 1001);
    EXPECT_STREQ(Perror(), "invalid chip type");
    pcerr::New(0);
    EXPECT_EQ(GetCpuType(), UNDEFINED_TYPE);
    EXPECT_EQ(Perrorno(), 1001) << "an undetected chip is looked for again";
}

TEST(CpuTopology, AnyCpuHasNoPlace)
{
    // -1 stands for any CPU here, so all three fields are -1 instead of a looked-up place. The
    // record still has to be freed.
    CpuTopology* topology = GetCpuTopology(-1);
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(topology->core, -1);
    EXPECT_EQ(topology->node, -1);
    EXPECT_EQ(topology->socket, -1);
    std::free(topology);
}

TEST(CpuTopology, RealCpuGetsItsPackageAndNode)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int last = static_cast<int>(cpus) - 1;
    CpuTopology* topology = GetCpuTopology(last);
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(topology->core, last);
    EXPECT_GE(topology->socket, 0);
    EXPECT_GE(topology->node, 0);
    std::free(topology);

    // 100000 is past any CPU of the machine, so no topology is made.
    EXPECT_EQ(GetCpuTopology(100000), nullptr);
}
