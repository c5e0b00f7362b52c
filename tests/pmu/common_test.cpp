/*
 * Checks the free helpers of pmu/common.h on fixed inputs: the instruction-pointer filter,
 * leading-integer parsing, path resolution and first-word reading in a temporary directory, the
 * trace event directory, and raising the open-file limit. The tracefs test relies on the global
 * environment registered below and skips without root. The limit test runs each case in a forked
 * child, so the changed limits never reach the test process.
 */
#include "pmu/common.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/pmu/child_process.h"
#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;

namespace
{
// Keeping the returned pointer in a namespace-scope variable makes the registration happen during
// static initialisation, before the tests run. GoogleTest then owns the environment and runs its
// set-up before any test.
const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);
}

TEST(CommonHelpers, CallChainContextMarkersAreNoAddresses)
{
    // All listed values lie between -4096 and -1, yet both of those ends are accepted below. So
    // IsValidIp rejects these particular values, not the whole range near the top.
    const unsigned long markers[] = {static_cast<unsigned long>(-32),   static_cast<unsigned long>(-128),
                                     static_cast<unsigned long>(-512),  static_cast<unsigned long>(-2048),
                                     static_cast<unsigned long>(-2176), static_cast<unsigned long>(-2560),
                                     static_cast<unsigned long>(-4095)};
    for (unsigned long marker : markers) {
        EXPECT_FALSE(IsValidIp(marker)) << std::hex << marker;
    }
    const unsigned long addresses[] = {0, 0x400000, 0xffff800010000000ul, static_cast<unsigned long>(-4096),
                                       static_cast<unsigned long>(-1)};
    for (unsigned long address : addresses) {
        EXPECT_TRUE(IsValidIp(address)) << std::hex << address;
    }
}

TEST(CommonHelpers, LeadingIntConvertsLikeSignedDecimals)
{
    // Leading blanks and a plus sign are accepted, and text after the digits is ignored ("12abc"
    // gives 12). Anything outside int fails: 2147483647 passes, while 2147483648 and -2147483649
    // do not.
    const std::tuple<const char*, bool, int> cases[] = {
        {"0", true, 0},           {"3", true, 3},
        {"-1", true, -1},         {" +7", true, 7},
        {"12abc", true, 12},      {"abc", false, 0},
        {"", false, 0},           {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483649", false, 0},
    };
    for (const auto& [word, ok, value] : cases) {
        // Preset to a value no case expects, so a success that leaves it unwritten fails the
        // comparison.
        int parsed = 99;
        EXPECT_EQ(ParseLeadingInt(word, parsed), ok) << word;
        if (ok) {
            EXPECT_EQ(parsed, value) << word;
        }
    }
}

TEST(CommonHelpers, RealPathResolvesOnlyReadableFiles)
{
    char dir[] = "/tmp/qx_common_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = dir;
    std::ofstream(base + "/file") << "x";
    ASSERT_EQ(symlink((base + "/file").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(symlink((base + "/gone").c_str(), (base + "/dangling").c_str()), 0);

    // The symlink and the "." both resolve to the file itself. A dangling link, a missing file and
    // an empty path all give an empty string.
    EXPECT_EQ(GetRealPath(base + "/./link"), base + "/file");
    EXPECT_EQ(GetRealPath(base + "/dangling"), "");
    EXPECT_EQ(GetRealPath(base + "/gone"), "");
    EXPECT_EQ(GetRealPath(""), "");
    EXPECT_TRUE(ExistPath(base + "/file"));
    EXPECT_FALSE(ExistPath(base + "/gone"));
    EXPECT_FALSE(IsValidPath(""));

    std::string word;
    std::ofstream(base + "/words") << "  first second\n";
    ASSERT_TRUE(ReadFirstWord(base + "/words", word));
    EXPECT_EQ(word, "first");
    EXPECT_FALSE(ReadFirstWord(base + "/gone", word));

    std::remove((base + "/words").c_str());
    std::remove((base + "/dangling").c_str());
    std::remove((base + "/link").c_str());
    std::remove((base + "/file").c_str());
    rmdir(dir);
}

TEST(CommonHelpers, TraceEventDirFollowsTheMountedTracefs)
{
    if (!TracefsNamespace::Ready()) {
        GTEST_SKIP() << "needs root to mount tracefs in a private namespace";
    }
    EXPECT_EQ(GetTraceEventDir(), "/sys/kernel/tracing/events/");
    ASSERT_TRUE(TracefsNamespace::Hide());
    // Hide is expected to remove the tracefs mount. The lookup then falls back to the debugfs path
    // when that exists, and otherwise returns an empty string.
    EXPECT_EQ(GetTraceEventDir(),
              ExistPath("/sys/kernel/debug/tracing/events/") ? "/sys/kernel/debug/tracing/events/" : "");
    TracefsNamespace::Show();
    EXPECT_EQ(GetTraceEventDir(), "/sys/kernel/tracing/events/");
}

// Each case runs in a child whose limits start at a soft 1024 and a hard 4096.
TEST(CommonHelpers, RaiseNumFdKeepsTheMarginWithinTheHardLimit)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to set the hard limit";
    }
    struct Case {
        unsigned long wanted;
        int result;
        rlim_t soft;
    };
    // Each case is {wanted, return value, expected soft limit}. The soft limit becomes wanted plus
    // 50 when that exceeds 1024: 2000 gives 2050, 975 gives 1025, and 974 stays at 1024. It is
    // capped at the hard 4096, so 4090 gives 4096. A request above the hard limit returns 1022 and
    // leaves the soft limit at 1024.
    const Case cases[] = {{2000, 0, 2050}, {900, 0, 1024},  {974, 0, 1024},    {975, 0, 1025},
                          {4090, 0, 4096}, {4096, 0, 4096}, {5000, 1022, 1024}};
    for (const Case& c : cases) {
        int status = RunInChild([&c] {
            // Raising the hard limit to 4096 needs root, hence the skip above.
            struct rlimit limit = {1024, 4096};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || RaiseNumFd(c.wanted) != c.result) {
                return false;
            }
            getrlimit(RLIMIT_NOFILE, &limit);
            return limit.rlim_cur == c.soft && limit.rlim_max == 4096;
        });
        EXPECT_EQ(status, 0) << c.wanted;
    }
}
