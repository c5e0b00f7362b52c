#include "src/common/util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

TEST(StringToUint, AcceptsOnlyCanonicalDecimals)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"4294967295", true, 4294967295U},
        {"1000", true, 1000},
        {"", false, 0},
        {"00", false, 0},
        {"012", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"4294967296", false, 0},
        {"9999999999", false, 0},
        {"10000000000", false, 0},
        {"12a", false, 0},
    };
    for (const auto& c : cases) {
        unsigned v = 12345;
        EXPECT_EQ(StringToUint(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345U) << c.text;
    }
}

TEST(IsValidPort, Range)
{
    EXPECT_FALSE(IsValidPort(0));
    EXPECT_TRUE(IsValidPort(1));
    EXPECT_TRUE(IsValidPort(65535));
    EXPECT_FALSE(IsValidPort(65536));
}

TEST(IsValidIpAddress, Table)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"192.168.1.10", true},
        {"", false},
        {"256.1.1.1", false},
        {"1.1.1.256", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"01.2.3.4", false},
        {"1..2.3", false},
        {"1.2.3.", false},
        {"a.b.c.d", false},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"FE80::abcd:1", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {":::", false},
        {"12345::1", false},
        {"fe80::g1", false},
        {"localhost", false},
        {"::ffff:192.0.2.1", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:1.2.3.4", false},
        {"::ffff:192.0.2.256", false},
        {"::ffff:192.0.2", false},
        {"1.2.3.4::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidIpAddress(c.text), c.ok) << c.text;
    }
}

TEST(Numbers, Kb2MbAndFloatToStr)
{
    EXPECT_FLOAT_EQ(Kb2Mb(2048.0F), 2.0F);
    EXPECT_EQ(FloatToStr(0.5F, 2), "0.50");
    EXPECT_EQ(FloatToStr(2.0F / 3.0F, 3), "0.667");
    EXPECT_EQ(FloatToStr(12.7F, 0), "13");
}

TEST(Files, ExistenceAndFirstWord)
{
    char dir[] = "/tmp/qx_util_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/f";
    const std::string empty = std::string(dir) + "/empty";
    std::ofstream(file) << "  first second\n";
    std::ofstream(empty) << " \n";

    EXPECT_TRUE(IsDirectoryExists(dir));
    EXPECT_FALSE(IsDirectoryExists(file));
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileExists(dir));
    EXPECT_FALSE(FileExists(std::string(dir) + "/missing"));

    std::string out = "keep";
    EXPECT_TRUE(ReadStrFromFile(file, out));
    EXPECT_EQ(out, "first");
    out = "keep";
    EXPECT_TRUE(ReadStrFromFile(empty, out));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(ReadStrFromFile(std::string(dir) + "/missing", out));
    EXPECT_EQ(out, "keep");

    std::remove(file.c_str());
    std::remove(empty.c_str());
    rmdir(dir);
}

TEST(Files, DirectoryOfAPath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/var/log/tarvelin/tarvelin.log", "/var/log/tarvelin"}, {"/x", "/"}, {"x.log", "."}, {"logs/x", "logs"}};
    for (const auto& [path, dir] : cases) {
        EXPECT_EQ(DirectoryOf(path), dir) << path;
    }
}

// A directory someone other than root may write: by its owner, its group or its mode bits. A sticky bit
// does not make it safe.
TEST(Files, DirectoriesOthersThanRootMayWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "directories of root's are made as root";
    }
    char scratch[] = "/tmp/qx_util_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = std::string(scratch) + "/d";
    const std::string link = std::string(scratch) + "/link";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool others;
    };
    const Case cases[] = {
        {0755, 0, 0, false},    {0700, 0, 0, false},    {0555, 0, 65534, false}, {0775, 0, 0, true},
        {0757, 0, 0, true},     {01777, 0, 0, true},    {01755, 0, 0, false},    {0755, 65534, 0, true},
        {0700, 65534, 0, true}, {0775, 0, 65534, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner) + ":" + std::to_string(c.group));
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        EXPECT_EQ(OthersThanRootMayWrite(dir), c.others);
        EXPECT_EQ(OthersThanRootMayWrite(link), c.others) << "a link is judged by the directory it names";
    }
    EXPECT_FALSE(OthersThanRootMayWrite(std::string(scratch) + "/missing"));
    unlink(link.c_str());
    rmdir(dir.c_str());
    rmdir(scratch);
}

TEST(GetNetIntfNode, RejectsPathLikeNames)
{
    for (const char* name : {"", ".", "..", "../../../../proc/self", "lo/../lo", "no_such_if0"}) {
        EXPECT_EQ(GetNetIntfNode(name), -1) << name;
    }
}

TEST(GetPageSizeKb, MatchesSystem)
{
    long expect = sysconf(_SC_PAGESIZE) / 1024;
    EXPECT_EQ(GetPageSizeKb(), expect < 4 ? 4 : expect);
    EXPECT_EQ(GetPageSizeKb(), GetPageSizeKb());
}

TEST(SetResourceLimit, RaisesSoftLimitWithoutLoweringHard)
{
    struct rlimit orig {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &orig), 0);
    EXPECT_TRUE(SetResourceLimit(static_cast<unsigned>(orig.rlim_cur)));

    if (orig.rlim_max <= orig.rlim_cur + 1) {
        GTEST_SKIP() << "no headroom between soft and hard open-file limit";
    }
    unsigned want = static_cast<unsigned>(orig.rlim_cur + 1);
    ASSERT_TRUE(SetResourceLimit(want));
    struct rlimit now {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, want);
    EXPECT_EQ(now.rlim_max, orig.rlim_max);
    setrlimit(RLIMIT_NOFILE, &orig);
}
