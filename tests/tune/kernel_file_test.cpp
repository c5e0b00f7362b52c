// Kernel files read and written relative to a directory opened without following links, on scratch files and
// on the host's sysfs.
#include "src/tune/kernel_file.h"

#include "tests/common/planted_file.h"
#include "tests/show/process_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// A path is walked exactly as it is written: a link anywhere on the way, or in the file's own place, is not
// followed, and a component that could lead elsewhere is refused.
TEST(KernelFile, TheWalkFollowsNoLinkAndTheFileIsOpenedRelativeToIt)
{
    TempDir dir;
    const std::string real = dir.path + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    WriteText(real + "/value", " 0-3 \nsecond line\n");
    ASSERT_EQ(symlink(real.c_str(), (dir.path + "/link").c_str()), 0);
    ASSERT_EQ(symlink((real + "/value").c_str(), (real + "/alias").c_str()), 0);

    UniqueFd opened;
    std::string name;
    ASSERT_TRUE(OpenParentWithoutLinks(real + "/value", opened, name));
    EXPECT_EQ(name, "value");
    std::string value;
    ASSERT_TRUE(ReadKernelValue(opened.Get(), name, value));
    EXPECT_EQ(value, "0-3");
    EXPECT_EQ(WriteKernelFile(opened.Get(), name, "4"), KernelWrite::DONE);
    EXPECT_EQ(ReadFile(real + "/value"), "4");
    FileIdentity identity;
    FileIdentity byPath;
    ASSERT_TRUE(ReadFileIdentity(opened.Get(), identity));
    ASSERT_TRUE(ReadFileIdentity(real, byPath));
    EXPECT_EQ(identity, byPath);

    // The file's own place holds a link: opened relative to its directory, it is neither read nor written.
    EXPECT_FALSE(ReadKernelValue(opened.Get(), "alias", value));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(WriteKernelFile(opened.Get(), "alias", "5"), KernelWrite::OPEN_FAILED);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(WriteKernelFile(real + "/alias", "5"), KernelWrite::OPEN_FAILED);
    EXPECT_EQ(ReadFile(real + "/value"), "4");

    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    const Case refused[] = {
        {"a link on the way", dir.path + "/link/value", ENOTDIR},
        {"a parent", real + "/../real/value", EINVAL},
        {"the same directory", real + "/./value", EINVAL},
        {"an empty component", dir.path + "//real/value", EINVAL},
        {"a relative path", "real/value", EINVAL},
        {"a NUL", real + std::string(1, '\0') + "/value", EINVAL},
        {"a missing directory", dir.path + "/none/value", ENOENT},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(OpenParentWithoutLinks(c.path, opened, name)) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_LT(opened.Get(), 0) << c.what;
    }
}

// An empty value (no CPU preferred, an empty original put back) reaches the file as one newline, which the
// kernel's list parsers take as the empty list, and reads back as the empty value: a write of nothing would leave
// a cgroup's or sysfs's value as it was.
TEST(KernelFile, AnEmptyValueIsWrittenAsOneNewline)
{
    TempDir dir;
    const std::string path = dir.path + "/value";
    WriteText(path, "0-3\n");
    EXPECT_EQ(WriteKernelFile(path, ""), KernelWrite::DONE);
    EXPECT_EQ(ReadFile(path), "\n");
    std::string value = "kept";
    ASSERT_TRUE(ReadKernelValue(path, value));
    EXPECT_EQ(value, "");
}

// A walk keeps the directories it shares with the walk before: one directory's files are reached through one
// descriptor, and each walk still follows no link and refuses what OpenParentWithoutLinks refuses, also past
// directories it kept.
TEST(KernelFile, AWalkKeepsTheDirectoriesItSharesWithTheOneBefore)
{
    TempDir dir;
    for (const char* made : {"/a", "/a/b", "/a/c"}) {
        ASSERT_EQ(mkdir((dir.path + made).c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink((dir.path + "/a/b").c_str(), (dir.path + "/a/link").c_str()), 0);
    FileIdentity b;
    FileIdentity c;
    ASSERT_TRUE(ReadFileIdentity(dir.path + "/a/b", b));
    ASSERT_TRUE(ReadFileIdentity(dir.path + "/a/c", c));
    DirectoryWalk walk;
    std::string name;
    const int first = walk.OpenParent(dir.path + "/a/b/x", name);
    ASSERT_GE(first, 0);
    EXPECT_EQ(name, "x");
    EXPECT_EQ(walk.OpenParent(dir.path + "/a/b/y", name), first) << "the same directory, kept open";
    EXPECT_EQ(name, "y");
    struct Case {
        const char* what;
        std::string path;
        int error;
        FileIdentity parent;
    };
    const Case cases[] = {
        {"a sibling", dir.path + "/a/c/z", 0, c},
        {"a link past kept directories", dir.path + "/a/link/z", ENOTDIR, {}},
        {"a missing directory", dir.path + "/a/none/z", ENOENT, {}},
        {"a parent", dir.path + "/a/../a/b/z", EINVAL, {}},
        {"back to the first", dir.path + "/a/b/z", 0, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int parent = walk.OpenParent(c.path, name);
        if (c.error != 0) {
            EXPECT_LT(parent, 0);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        FileIdentity found;
        ASSERT_TRUE(ReadFileIdentity(parent, found));
        EXPECT_EQ(found, c.parent);
        EXPECT_EQ(name, "z");
    }
    UniqueFd taken(walk.TakeParent());
    FileIdentity found;
    ASSERT_TRUE(ReadFileIdentity(taken.Get(), found));
    EXPECT_EQ(found, b);
}

// Every kernel file is a regular file: anything else in one's place (a FIFO, read by someone or not, a
// socket, a device, a directory) is neither waited on, read nor written, and stays as it stood. What opened
// and is of another kind is EINVAL; what the open itself refused keeps the open's errno (ENXIO for a FIFO
// nobody reads, opened for writing, and for a socket), so the two are told apart.
TEST(KernelFile, WhatIsNoRegularFileIsNeitherWaitedOnNorReadNorWritten)
{
    TempDir dir;
    UniqueFd opened;
    std::string name;
    ASSERT_TRUE(OpenParentWithoutLinks(dir.path + "/value", opened, name));
    const struct {
        PlantedFile::Kind kind;
        int readError;
        int writeError;
    } cases[] = {
        {PlantedFile::FIFO, EINVAL, ENXIO},       {PlantedFile::FIFO_WITH_READER, EINVAL, EINVAL},
        {PlantedFile::SOCKET, ENXIO, ENXIO},      {PlantedFile::DEVICE, EINVAL, EINVAL},
        {PlantedFile::DIRECTORY, EINVAL, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        PlantedFile planted(c.kind, dir.path + "/value", dir.path + "/scratch");
        ASSERT_TRUE(planted.Planted());
        std::string value = "kept";
        EXPECT_FALSE(ReadKernelValue(opened.Get(), name, value));
        EXPECT_EQ(errno, c.readError);
        EXPECT_EQ(value, "kept");
        EXPECT_FALSE(ReadKernelValue(dir.path + "/value", value));
        EXPECT_EQ(errno, c.readError);
        EXPECT_EQ(WriteKernelFile(opened.Get(), name, "1"), KernelWrite::OPEN_FAILED);
        EXPECT_EQ(errno, c.writeError);
        EXPECT_EQ(WriteKernelFile(dir.path + "/value", "1"), KernelWrite::OPEN_FAILED);
        EXPECT_EQ(errno, c.writeError);
        EXPECT_TRUE(planted.Untouched());
    }
}

// The kernel's own links in sysfs (an interface under /sys/class/net) lead into sysfs and are followed.
TEST(KernelFile, TheWalkFollowsTheKernelsLinksInSysfs)
{
    struct stat info {
    };
    if (lstat("/sys/class/net/lo", &info) != 0 || !S_ISLNK(info.st_mode) ||
        access("/sys/class/net/lo/queues/rx-0/rps_cpus", R_OK) != 0) {
        GTEST_SKIP() << "needs the loopback interface in sysfs";
    }
    UniqueFd opened;
    std::string name;
    ASSERT_TRUE(OpenParentWithoutLinks("/sys/class/net/lo/queues/rx-0/rps_cpus", opened, name));
    std::string value;
    ASSERT_TRUE(ReadKernelValue(opened.Get(), name, value));
    std::string byPath;
    ASSERT_TRUE(ReadKernelValue("/sys/class/net/lo/queues/rx-0/rps_cpus", byPath));
    EXPECT_EQ(value, byPath);
}
