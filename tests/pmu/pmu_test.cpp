/*
 * Checks that the C header gives C and C++ callers the same records. A C translation unit reports
 * how many interface items it can reach, the word it finds at a flag's byte offset, and the size
 * of PmuData. The tests compare these with what C++ writes and measures. They also check that freq
 * and period share storage and that the SPE filter constants combine to a fixed mask.
 */
#include "pmu/pmu.h"

#include <cstring>
#include <gtest/gtest.h>

extern "C" unsigned PmuAttrFlagWordFromC(const char* flag, size_t offset);
extern "C" size_t PmuDataSizeFromC(void);
extern "C" size_t PmuInterfaceFromC(void);

TEST(PmuInterfaceRecords, TheHeaderAloneGivesCCallersTheWholeInterface)
{
    // Tasks, sample fields and dump, the error store, the event catalogue, chip and topology, processes.
    EXPECT_EQ(PmuInterfaceFromC(), 25u);
}

// The flag bits share words with no field of their own; C and C++ callers must agree on them.
TEST(PmuInterfaceRecords, FlagBitsSitWhereCallersExpectThem)
{
    struct Case {
        const char* flag;
        size_t offset;
        unsigned word;
    };
    // Each case pairs a flag with the byte offset of its word and the bit it sets there; freqMode,
    // skipUser and skipKernel share offset 60 as bits 1, 2 and 4.
    const Case cases[] = {
        {"freqMode", 60, 1},      {"skipUser", 60, 2},    {"skipKernel", 60, 4},
        {"withCallChain", 68, 1}, {"followForks", 96, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PmuAttrFlagWordFromC(c.flag, c.offset), c.word) << c.flag;

        PmuAttr attr;
        // Zeroing the whole record, padding and unnamed bits included, leaves only the one flag
        // set below in the word that is read back.
        std::memset(&attr, 0, sizeof(attr));
        // Exactly one of these five comparisons is true per case, so for "skipKernel" the word at
        // offset 60 must read 4.
        attr.freqMode = std::strcmp(c.flag, "freqMode") == 0;
        attr.skipUser = std::strcmp(c.flag, "skipUser") == 0;
        attr.skipKernel = std::strcmp(c.flag, "skipKernel") == 0;
        attr.withCallChain = std::strcmp(c.flag, "withCallChain") == 0;
        attr.followForks = std::strcmp(c.flag, "followForks") == 0;
        unsigned word = 0;
        // memcpy reads the unsigned at a byte offset without alignment or aliasing trouble.
        std::memcpy(&word, reinterpret_cast<const char*>(&attr) + c.offset, sizeof(word));
        EXPECT_EQ(word, c.word) << c.flag;
    }
    EXPECT_EQ(PmuDataSizeFromC(), sizeof(PmuData));
}

TEST(PmuInterfaceRecords, PeriodAndFrequencyShareOneValue)
{
    // Value-initialised, so the test depends only on freq being written.
    PmuAttr attr{};
    attr.freq = 4000;
    EXPECT_EQ(attr.period, 4000u);
}

TEST(PmuInterfaceRecords, SpeFilterBitsMatchTheDriverFields)
{
    EXPECT_EQ(SPE_TS_ENABLE | SPE_PA_ENABLE | SPE_PCT_ENABLE | SPE_JITTER | SPE_BRANCH_FILTER | SPE_LOAD_FILTER |
                  SPE_STORE_FILTER,
              0x700010007ull);
    EXPECT_EQ(SPE_EVENT_RETIRED, 2u);
}
