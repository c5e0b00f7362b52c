#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

// Properties of the machine the tests are built for that the code relies on. The suite runs twice,
// natively and cross-built for aarch64 under emulation; these keep the second run meaningful.

namespace
{

// The aarch64 run is the one that catches code assuming plain char is signed, so neither build may
// force a signedness (-fsigned-char, -funsigned-char) other than its target's.
TEST(PlatformTest, PlainCharHasTheTargetsSignedness)
{
#if defined(__aarch64__)
    EXPECT_FALSE(std::is_signed_v<char>);
#elif defined(__x86_64__)
    EXPECT_TRUE(std::is_signed_v<char>);
#else
    GTEST_SKIP() << "no plain char expectation for this architecture";
#endif
}

// Sampled addresses become page numbers and move_pages() moves whole pages in the kernel's page
// size, which the code takes from sysconf (4 KiB here, often 64 KiB on the target).
TEST(PlatformTest, SysconfPageSizeIsTheKernelsPageSize)
{
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GE(page, 4096);
    EXPECT_EQ(page & (page - 1), 0) << page;

    std::ifstream smaps("/proc/self/smaps");
    ASSERT_TRUE(smaps.is_open());
    std::string line;
    while (std::getline(smaps, line) && line.rfind("KernelPageSize:", 0) != 0) {
    }
    ASSERT_FALSE(smaps.fail()) << "no KernelPageSize in /proc/self/smaps";
    std::istringstream fields(line.substr(std::strlen("KernelPageSize:")));
    long kb = 0;
    std::string unit;
    ASSERT_TRUE(fields >> kb >> unit) << line;
    EXPECT_EQ(unit, "kB");
    EXPECT_EQ(kb * 1024, page);
}

// The metrics file and the records handed to the plug-in host are written as raw structs of
// 64-bit fields, and the metrics file is little-endian.
TEST(PlatformTest, RecordsAreLittleEndianLp64)
{
    const std::uint32_t word = 0x04030201;
    unsigned char bytes[sizeof(word)];
    std::memcpy(bytes, &word, sizeof(word));
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x04);

    EXPECT_EQ(sizeof(long), 8u);
    EXPECT_EQ(sizeof(void*), 8u);
    EXPECT_EQ(alignof(std::uint64_t), 8u);
}

} // namespace
