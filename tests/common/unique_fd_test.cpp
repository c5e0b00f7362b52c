#include "src/common/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

class OpenRegularFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/unique_fd_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

} // namespace

TEST_F(OpenRegularFileTest, OnlyARegularFileStaysOpen)
{
    const std::string file = dir + "/file";
    std::ofstream(file) << "text";
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "/device").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);

    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {file, 0},
        {dir + "/link", 0},
        // A FIFO without a writer would stall a blocking open for good.
        {dir + "/fifo", OPEN_NOT_REGULAR},
        {dir + "/dir", OPEN_NOT_REGULAR},
        {dir + "/device", OPEN_NOT_REGULAR},
        {dir + "/missing", ENOENT},
        {file + "/below", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        UniqueFd fd(open("/dev/null", O_RDONLY));
        EXPECT_EQ(OpenRegularFile(c.path, fd), c.result);
        EXPECT_EQ(fd.Get() >= 0, c.result == 0);
    }
}

TEST_F(OpenRegularFileTest, DescriptorIsClosedOnceByItsOwner)
{
    const std::string file = dir + "/file";
    std::ofstream(file) << "text";
    int raw = -1;
    {
        UniqueFd fd;
        ASSERT_EQ(OpenRegularFile(file, fd), 0);
        raw = fd.Get();
        EXPECT_EQ(fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "closed with its owner";

    UniqueFd owner;
    ASSERT_EQ(OpenRegularFile(file, owner), 0);
    UniqueFd taker(owner.Release());
    EXPECT_EQ(owner.Get(), -1);
    EXPECT_TRUE(taker.Close());
    EXPECT_FALSE(taker.Close());
}

TEST_F(OpenRegularFileTest, ReadUpToStopsOneBytePastTheLimit)
{
    const std::string file = dir + "/file";
    const std::string text(10000, 'y');
    std::ofstream(file) << text;
    struct Case {
        size_t limit;
        size_t read;
    } cases[] = {{20000, 10000}, {10000, 10000}, {9999, 10000}, {100, 101}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        UniqueFd fd;
        ASSERT_EQ(OpenRegularFile(file, fd), 0);
        std::string got = "old";
        EXPECT_TRUE(ReadUpTo(fd.Get(), c.limit, got));
        EXPECT_EQ(got, text.substr(0, c.read));
    }
    UniqueFd directory(open(dir.c_str(), O_RDONLY));
    std::string got;
    EXPECT_FALSE(ReadUpTo(directory.Get(), 10, got));
    EXPECT_EQ(errno, EISDIR);
}
