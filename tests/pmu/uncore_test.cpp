/*
 * Table-driven checks of how uncore event names of the form device/middle/ split into parts and
 * how their event codes parse. A last check shows that every lookup fails on a machine without the
 * named device.
 */
#include "pmu/uncore.h"

#include <gtest/gtest.h>
#include <stdexcept>

#include "pmu/common.h"

using namespace SORVANT_PMU;

TEST(UncoreEvents, NamesSplitIntoDeviceAndMiddle)
{
    // The middle part assumes a closing slash and drops the last character, so
    // "lumo_ddrc0/rx_ops_num" loses its final 'm'.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"lumo_ddrc0/rx_ops_num/", "lumo_ddrc0", "rx_ops_num"},
        {"lumo_ddrc0/config=0x1b/", "lumo_ddrc0", "config=0x1b"},
        {"lumo_ddrc0/rx_ops_num", "lumo_ddrc0", "rx_ops_nu"},
        {"lumo_ddrc0/", "lumo_ddrc0", ""},
        {"lumo_ddrc0", "lumo_ddrc0", ""},
        {"/x/", "", "x"},
    };
    for (const auto& [name, device, middle] : cases) {
        EXPECT_EQ(UncoreDevicePart(name), device) << name;
        EXPECT_EQ(UncoreMiddlePart(name), middle) << name;
    }
}

TEST(UncoreEvents, EventCodesReadAsDecimalOrWithHexPrefix)
{
    const std::pair<const char*, int> cases[] = {
        {"lumo0/config=27/", 27},  {"lumo0/config=0x1b/", 27},
        {"lumo0/config=0X1b/", 0}, // no "0x": decimal up to the 'X'
        {"lumo0/config=1b/", 1},   // hexadecimal digits without "0x" read as decimal
        {"lumo0/config=b1/", -1},  // starts with a letter
        {"lumo0/config=271", 27},  // without the closing '/' the last digit is lost
        {"lumo0/config=/", -1},    {"lumo0/12/", 12},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(ParseConfig(name), code) << name;
    }
    // 2147483648 is one past the largest 32-bit int, so the parse throws std::out_of_range instead
    // of wrapping.
    EXPECT_THROW(ParseConfig("lumo0/config=2147483648/"), std::out_of_range);
}

TEST(UncoreEvents, EventFilesGiveTheCodeAfterTheirEqualSign)
{
    // The text after '=' reads as hexadecimal even without "0x", as "event=12" giving 0x12 shows.
    // Only the first comma-separated word counts, letters alone give 0, and nothing after '='
    // gives -1.
    const std::pair<const char*, int64_t> cases[] = {
        {"config=0x12", 0x12}, {"event=12", 0x12}, {"config=0x12,umask=0x3", 0x12}, {"config=zz", 0}, {"config=", -1},
        {"config", -1},        {"", -1},
    };
    for (const auto& [word, code] : cases) {
        EXPECT_EQ(ParseUncoreEventCode(word), code) << word;
    }
}

TEST(UncoreEvents, MachineWithoutUncoreDevicesResolvesNone)
{
    // Where the device exists the lookups could succeed, so the test runs only without it.
    if (ExistPath("/sys/devices/lumo_ddrc0")) {
        GTEST_SKIP() << "this machine has uncore devices";
    }
    EXPECT_FALSE(CheckUncoreRawEvent("lumo_ddrc0/config=0x1b/"));
    EXPECT_FALSE(CheckUncoreRawEvent("no slash"));
    EXPECT_EQ(GetUncoreEvent("lumo_ddrc0/rx_ops_num/", 0), nullptr);
    EXPECT_EQ(GetUncoreRawEvent("lumo_ddrc0/config=0x1b/", 0), nullptr);
    EXPECT_EQ(GetUncoreEventConfig("lumo_ddrc0/rx_ops_num/"), -1);
}
