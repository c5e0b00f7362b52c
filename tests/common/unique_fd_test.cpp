/*
 * Tests UniqueFd, which closes its one descriptor when destroyed or hands it over with Release,
 * and ReadUpTo, which reads a descriptor into a string.
 */
#include "src/common/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

TEST(UniqueFd, DescriptorIsClosedOnceByItsOwner)
{
    int raw = -1;
    {
        UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.Get();
        ASSERT_GE(raw, 0);
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "closed with its owner";

    UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(owner.Get(), 0);
    // Release leaves the owner holding -1, so only taker closes the descriptor; its second Close
    // finds nothing open and returns false.
    UniqueFd taker(owner.Release());
    EXPECT_EQ(owner.Get(), -1);
    EXPECT_TRUE(taker.Close());
    EXPECT_FALSE(taker.Close());
}

TEST(UniqueFd, ReadUpToStopsOneBytePastTheLimit)
{
    const std::string text(10000, 'y');
    UniqueFd file(memfd_create("read_up_to", MFD_CLOEXEC));
    ASSERT_GE(file.Get(), 0);
    ASSERT_TRUE(WriteAll(file.Get(), text.data(), text.size()));
    struct Case {
        size_t limit;
        size_t read;
    } cases[] = {{20000, 10000}, {10000, 10000}, {9999, 10000}, {100, 101}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        ASSERT_EQ(lseek(file.Get(), 0, SEEK_SET), 0);
        std::string got = "old";
        EXPECT_TRUE(ReadUpTo(file.Get(), c.limit, got));
        EXPECT_EQ(got, text.substr(0, c.read));
    }
    UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string got;
    EXPECT_FALSE(ReadUpTo(directory.Get(), 10, got));
    EXPECT_EQ(errno, EISDIR);
}
