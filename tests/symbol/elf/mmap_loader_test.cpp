/*
 * Tests the mmap loader on memfd files. A successful create maps the whole file and closes the
 * descriptor, and load returns pointers into the map for ranges inside the file. Any range
 * reaching past the end throws range_error. A failed create throws system_error naming the failing
 * step and leaves the descriptor open for the caller to close.
 */
#include "symbol/elf/mmap_loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace
{

int MemoryFile(const std::string& contents)
{
    int fd = memfd_create("elf-loader-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    return fd;
}

bool IsOpen(int fd)
{
    // F_GETFD returns -1 once the descriptor is no longer open.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(MmapLoader, MapsWholeFileAndClosesDescriptor)
{
    int fd = MemoryFile("0123456789");
    auto source = elf::create_mmap_loader(fd);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(memcmp(source->load(3, 4), "3456", 4), 0);
    EXPECT_EQ(memcmp(source->load(0, 10), "0123456789", 10), 0);
    // An empty range exactly at the end of the file is allowed and still yields a non-null
    // pointer.
    EXPECT_NE(source->load(10, 0), nullptr);
}

TEST(MmapLoader, RejectsEveryRangeReachingPastTheEnd)
{
    auto source = elf::create_mmap_loader(MemoryFile("0123456789"));
    // The file holds 10 bytes. Every pair (offset, size) must be rejected, whether its end passes
    // 10, its offset is negative, or offset plus size overflows.
    const std::pair<off_t, size_t> cases[] = {
        {0, 11},
        {10, 1},
        {11, 0},
        {-1, 1},
        {1, std::numeric_limits<size_t>::max()}, // offset + size wraps around to 0
        {std::numeric_limits<off_t>::max(), 2},  // so does this one
        {std::numeric_limits<off_t>::max(), 0},
    };
    for (auto [offset, size] : cases) {
        try {
            source->load(offset, size);
            ADD_FAILURE() << "no error for offset " << offset << " size " << size;
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "offset exceeds file size");
        }
    }
}

TEST(MmapLoader, FailuresLeaveDescriptorWithCaller)
{
    // Mapping a zero-length file fails with EINVAL.
    int empty = MemoryFile("");
    try {
        elf::create_mmap_loader(empty);
        ADD_FAILURE() << "an empty file cannot be mapped";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("mmap'ing file: ") + strerror(EINVAL));
    }
    EXPECT_TRUE(IsOpen(empty));
    close(empty);

    int pipeFds[2];
    // A pipe cannot be seeked, so finding its length fails with ESPIPE.
    ASSERT_EQ(pipe(pipeFds), 0);
    try {
        elf::create_mmap_loader(pipeFds[0]);
        ADD_FAILURE() << "a pipe has no length";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("finding file length: ") + strerror(ESPIPE));
    }
    EXPECT_TRUE(IsOpen(pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

} // namespace
