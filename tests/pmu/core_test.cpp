/*
 * Checks the static core event tables: each chip table's size, rows shared by all four tables,
 * rows held only by the A table, and two rows the others differ on. It also checks the map from
 * detected chip to table, the parsing of sysfs event words, and that an undetected chip resolves
 * no event. ExpectRow is the single lookup used for every row check.
 */
#include "pmu/core.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

#include "pmu/common.h"
#include "pmu/cpu_map.h"

using namespace SORVANT_PMU;

namespace
{

struct Row {
    const char* name;
    uint64_t type;
    uint64_t config;
};

// Besides type and config, the entry's own name must equal its key, so a row stored under another
// key fails here. ASSERT_NE only leaves this helper, so the caller goes on checking the remaining
// rows.
void ExpectRow(const CoreEventTable& table, const Row& row)
{
    auto found = table.find(row.name);
    ASSERT_NE(found, table.end()) << row.name;
    EXPECT_EQ(found->second.type, row.type) << row.name;
    EXPECT_EQ(found->second.config, row.config) << row.name;
    EXPECT_EQ(found->second.name, row.name);
}

} // namespace

TEST(CoreEventCatalogue, ChipTablesHoldTheirRows)
{
    EXPECT_EQ(ZEP_A_CORE_PMU_MAP.size(), 68u);
    EXPECT_EQ(ZEP_B_CORE_PMU_MAP.size(), 34u);
    EXPECT_EQ(ZEP_C_CORE_PMU_MAP.size(), 35u);
    EXPECT_EQ(ZEP_F_CORE_PMU_MAP.size(), 36u);

    // These rows must appear with the same type and config in all four tables. The sizes above
    // then fix how many further rows each table holds.
    const Row everywhere[] = {
        {"cs", 1, 0x3},
        {"context-switches", 1, 0x3},
        {"cpu_clock", 1, 0x0},
        {"bpf-output", 1, 0xa},
        {"task-clock", 1, 0x1},
        {"cycles", 0, 0x0},
        {"cpu-cycles", 0, 0x0},
        {"stalled-cycles-frontend", 0, 0x7},
        {"idle-cycles-backend", 0, 0x8},
        {"L1-dcache-load-misses", 3, 0x10000},
        {"branch-load-misses", 3, 0x10005},
        {"iTLB-loads", 3, 0x4},
    };
    for (const CoreEventTable* table :
         {&ZEP_A_CORE_PMU_MAP, &ZEP_B_CORE_PMU_MAP, &ZEP_C_CORE_PMU_MAP, &ZEP_F_CORE_PMU_MAP}) {
        for (const Row& row : everywhere) {
            ExpectRow(*table, row);
        }
    }

    const Row onlyA[] = {
        {"bus-cycles", 0, 0x6},           {"L1-dcache-store-misses", 3, 0x10100}, {"L1-dcache-stores", 3, 0x100},
        {"l1d_cache_rd", 4, 0x40},        {"l1d_cache_refill_rd", 4, 0x42},       {"l1d_cache_refill_wr", 4, 0x43},
        {"l2d_cache_refill_rd", 4, 0x52}, {"l2d_cache_refill_wr", 4, 0x53},       {"l1i_cache_prf", 4, 0x102e},
        {"mem_stall_l2miss", 4, 0x7007},
    };
    for (const Row& row : onlyA) {
        ExpectRow(ZEP_A_CORE_PMU_MAP, row);
        EXPECT_EQ(ZEP_B_CORE_PMU_MAP.count(row.name), 0u) << row.name;
        EXPECT_EQ(ZEP_C_CORE_PMU_MAP.count(row.name), 0u) << row.name;
        EXPECT_EQ(ZEP_F_CORE_PMU_MAP.count(row.name), 0u) << row.name;
    }

    const Row l1dLoads = {"L1-dcache-loads", 3, 0x0};
    const Row l1iMisses = {"L1-icache-load-misses", 3, 0x10001};
    // Summing the two counts checks that the B table lacks both rows at once. C lacks the loads
    // row but has the misses row, and F has both.
    EXPECT_EQ(ZEP_B_CORE_PMU_MAP.count(l1dLoads.name) + ZEP_B_CORE_PMU_MAP.count(l1iMisses.name), 0u);
    EXPECT_EQ(ZEP_C_CORE_PMU_MAP.count(l1dLoads.name), 0u);
    ExpectRow(ZEP_C_CORE_PMU_MAP, l1iMisses);
    ExpectRow(ZEP_F_CORE_PMU_MAP, l1dLoads);
    ExpectRow(ZEP_F_CORE_PMU_MAP, l1iMisses);
}

TEST(CoreEventCatalogue, EveryDetectedChipHasATable)
{
    EXPECT_EQ(CORE_EVENT_MAP.size(), 4u);
    EXPECT_EQ(CORE_EVENT_MAP.at(ZEP_A_TYPE), &ZEP_A_CORE_PMU_MAP);
    EXPECT_EQ(CORE_EVENT_MAP.at(ZEP_B_TYPE), &ZEP_B_CORE_PMU_MAP);
    EXPECT_EQ(CORE_EVENT_MAP.at(ZEP_C_TYPE), &ZEP_C_CORE_PMU_MAP);
    EXPECT_EQ(CORE_EVENT_MAP.at(ZEP_F_TYPE), &ZEP_F_CORE_PMU_MAP);
    // With no entry for UNDEFINED_TYPE, a lookup for an undetected chip finds no table, matching
    // the last test, where such a chip resolves no event.
    EXPECT_EQ(CORE_EVENT_MAP.count(UNDEFINED_TYPE), 0u);
}

TEST(CoreEventCatalogue, SysfsEventWordsGiveTheirHexadecimalCode)
{
    // The text after '=' is read as hexadecimal even without "0x" ("event=11" gives 0x11), and it
    // stops at a comma. Text with no '=' gives -1. Bad or empty digits throw invalid_argument, and
    // 0x1ffffffff throws out_of_range.
    EXPECT_EQ(ParseSysfsEventCode("event=0x0008"), 8);
    EXPECT_EQ(ParseSysfsEventCode("config=0x11"), 0x11);
    EXPECT_EQ(ParseSysfsEventCode("event=11"), 0x11);
    EXPECT_EQ(ParseSysfsEventCode("event=0x1b,umask=0x2"), 0x1b);
    EXPECT_EQ(ParseSysfsEventCode("0x11"), -1);
    EXPECT_EQ(ParseSysfsEventCode(""), -1);
    EXPECT_THROW(ParseSysfsEventCode("event=zz"), std::invalid_argument);
    EXPECT_THROW(ParseSysfsEventCode("event="), std::invalid_argument);
    EXPECT_THROW(ParseSysfsEventCode("event=0x1ffffffff"), std::out_of_range);
}

TEST(CoreEventCatalogue, UndetectedChipResolvesNoCoreEvent)
{
    // Names every table holds resolve to null only when the chip is undetected, so the check is
    // skipped on a detected chip.
    if (GetCpuType() != UNDEFINED_TYPE) {
        GTEST_SKIP() << "this machine's chip is detected";
    }
    EXPECT_EQ(GetCoreEvent("cycles", 0), nullptr);
    EXPECT_EQ(GetCoreEvent("cs", 1), nullptr);
}
