/*
 * Tests helpers for strict parsing of unsigned numbers, ports and IP addresses, number formatting,
 * short file reads, finding places others may write on the way to a directory, whether an open
 * file's name is still in place, interface and page-size lookups, and raising the open-file limit.
 * Most tests are tables of cases, each case named in its failure message.
 */
#include "src/common/util.h"

#include "src/common/unique_fd.h"
#include "tests/sim/machine_current.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

TEST(StringToUint, AcceptsOnlyCanonicalDecimals)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    };
    // Accepted texts have no sign, space or leading zero, 0 itself aside, and fit in 32 bits;
    // 4294967296 is one past the largest such value.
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
        // 12345 marks the output untouched: a rejected text must leave it as it was.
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
    // Dotted quads need four parts of at most 255 without leading zeros; IPv6 takes hex groups of
    // up to four digits in either case and one :: at most; a trailing dotted quad counts as two
    // groups, so six groups before it make eight and five make seven, too few.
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
    // Kb2Mb divides by 1024, and FloatToStr rounds to the digits asked for: 12.7 with none gives
    // 13.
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
    // ReadStrFromFile skips leading blanks and gives the first word only.
    EXPECT_TRUE(ReadStrFromFile(file, out));
    EXPECT_EQ(out, "first");
    out = "keep";
    // A file of blanks alone reads successfully but has no word, so out keeps its value; a missing
    // file fails and leaves it as well.
    EXPECT_TRUE(ReadStrFromFile(empty, out));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(ReadStrFromFile(std::string(dir) + "/missing", out));
    EXPECT_EQ(out, "keep");
    // Where a kernel file is expected, a FIFO nobody writes is not waited on.
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ReadStrFromFile(fifo, out));
    // The failed read leaves out as it was.
    EXPECT_EQ(out, "keep");
    std::remove(fifo.c_str());

    std::remove(file.c_str());
    std::remove(empty.c_str());
    rmdir(dir);
}

TEST(Files, DirectoryOfAPath)
{
    // As dirname does: a file right under the root gives "/", and a bare name gives ".".
    const std::pair<const char*, const char*> cases[] = {
        {"/var/log/tarvelin/tarvelin.log", "/var/log/tarvelin"}, {"/x", "/"}, {"x.log", "."}, {"logs/x", "logs"}};
    for (const auto& [path, dir] : cases) {
        EXPECT_EQ(DirectoryOf(path), dir) << path;
    }
}

// The first place on the way to a directory where someone other than root may put a link or a file: a
// directory of another owner's anywhere on the way; the directory itself when its group or others may write
// it, sticky or not; one above it that they may write, unless it is sticky and the next step is root's;
// also on the way a link leads; or a link another user owns. Built in a scratch directory of root's in the
// simulated machine's private /run, so that the way to it names nothing and whatever a failed case leaves
// there goes with the machine.
TEST(Files, FirstPlaceOthersMayWriteOnTheWayToADirectory)
{
    QX_REQUIRE_SIM_MACHINE();
    if (geteuid() != 0) {
        GTEST_SKIP() << "directories of root's are made as root";
    }
    struct stat root {
    };
    struct stat run {
    };
    // Every case checks a path under / and /run, so both must pass the function's own rules, or
    // each case would name one of them instead.
    if (lstat("/", &root) != 0 || root.st_uid != 0 || (root.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        lstat("/run", &run) != 0 || !S_ISDIR(run.st_mode) || run.st_uid != 0 ||
        ((run.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (run.st_mode & S_ISVTX) == 0)) {
        GTEST_SKIP() << "needs / written by root alone and /run a directory of root's, sticky or written by root alone";
    }
    char scratch[] = "/run/qx_util_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string base = scratch;
    ASSERT_EQ(chmod(scratch, 0755), 0);
    // mkdir's mode is cut by the umask, so the exact mode, sticky bit included, is set with chmod
    // once the owner is given.
    const auto dir = [&](const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        const std::string path = base + "/" + name;
        return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), owner, group) == 0 &&
               chmod(path.c_str(), mode) == 0;
    };
    // lchown gives the link itself an owner, leaving its target alone.
    const auto link = [&](const std::string& target, const std::string& name, uid_t owner = 0) {
        const std::string path = base + "/" + name;
        return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, owner) == 0;
    };
    struct Case {
        const char* what;
        std::function<bool()> build;
        std::string dir;
        std::string named;
    };
    const std::string none;
    // Traced: under a sticky a written by all, a root-owned b is not named while b of another uid
    // is, as a; a link's owner counts as well as where it leads, so another user's link l is named
    // itself, yet under s, which others may write, s comes first; d/../e and s/d/.. are named
    // where they lead, e and s.
    const Case cases[] = {
        {"root's, written by root alone", [&] { return dir("d", 0755); }, "d", none},
        {"read-only for all", [&] { return dir("d", 0555, 0, 65534); }, "d", none},
        {"sticky, written by root alone", [&] { return dir("d", 01755); }, "d", none},
        {"written by its group", [&] { return dir("d", 0775); }, "d", "d"},
        {"written by others", [&] { return dir("d", 0757); }, "d", "d"},
        {"sticky and written by all", [&] { return dir("d", 01777); }, "d", "d"},
        {"sticky and written by its group", [&] { return dir("d", 01775, 0, 65534); }, "d", "d"},
        {"another user's", [&] { return dir("d", 0700, 65534); }, "d", "d"},
        {"written by another group", [&] { return dir("d", 0775, 0, 65534); }, "d", "d"},
        {"one above it written by all", [&] { return dir("a", 0777) && dir("a/b", 0755); }, "a/b", "a"},
        {"one above it sticky, written by all", [&] { return dir("a", 01777) && dir("a/b", 0755); }, "a/b", none},
        {"one above it sticky, the next another user's", [&] { return dir("a", 01777) && dir("a/b", 0755, 65534); },
         "a/b", "a"},
        {"one above it sticky, the next another user's link",
         [&] { return dir("a", 01777) && dir("d", 0755) && link(base + "/d", "a/l", 65534); }, "a/l", "a"},
        {"one above it sticky, the next root's link",
         [&] { return dir("a", 01777) && dir("d", 0755) && link("../d", "a/l"); }, "a/l", none},
        {"one of another user's above it, sticky and written by root alone",
         [&] { return dir("a", 01755, 65534) && dir("a/b", 0755); }, "a/b", "a"},
        {"a sticky one above one written by all", [&] { return dir("a", 01777) && dir("a/b", 0777); }, "a/b", "a/b"},
        {"a link of root's to a safe one", [&] { return dir("d", 0755) && link(base + "/d", "l"); }, "l", none},
        {"a relative link", [&] { return dir("d", 0755) && link("d", "l"); }, "l", none},
        {"a link of root's to one others may write", [&] { return dir("d", 01777) && link("d", "l"); }, "l", "d"},
        {"a link to the way through one others may write",
         [&] { return dir("a", 0777) && dir("a/b", 0755) && link(base + "/a/b", "l"); }, "l", "a"},
        {"another user's link", [&] { return dir("d", 0755) && link(base + "/d", "l", 65534); }, "l", "l"},
        {"another user's link in a directory others may write",
         [&] { return dir("s", 0777) && dir("d", 0755) && link(base + "/d", "s/l", 65534); }, "s/l", "s"},
        {"a way back up", [&] { return dir("d", 0755) && dir("e", 0777); }, "d/../e", "e"},
        {"a way back up to a sticky one", [&] { return dir("s", 01777) && dir("s/d", 0755); }, "s/d/..", "s"},
        {"a missing directory", [] { return true; }, "missing", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.build()) << std::strerror(errno);
        // An empty named field means no place is expected, which the function reports as an empty
        // string.
        EXPECT_EQ(FirstPlaceOthersMayWrite(base + "/" + c.dir), c.named.empty() ? "" : base + "/" + c.named);
        // Every case starts from an empty base, since this clears all the previous case made.
        ASSERT_EQ(std::system(("rm -rf " + base + "/*").c_str()), 0);
    }
    // The scratch directory itself, root's with mode 0755 under the checked /run, has no place to
    // name.
    EXPECT_EQ(FirstPlaceOthersMayWrite(base), "");
    rmdir(scratch);
}

// An open file is still reached through the name it was opened through, in the directory it was opened in,
// until that name is removed or moved: the same name made again for the same file does not count, nor does
// the same name in another directory. A directory moved away takes the name with it.
TEST(Files, TheNameAFileWasOpenedThroughIsInPlaceUntilRemovedOrMoved)
{
    char scratch[] = "/tmp/qx_util_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = std::string(scratch) + "/held";
    const std::string file = dir + "/file";
    const std::string other = dir + "/other";
    const std::string elsewhere = std::string(scratch) + "/elsewhere";
    const struct {
        const char* what;
        std::function<int()> change;
        bool inPlace;
    } cases[] = {
        {"left alone", [] { return 0; }, true},
        {"another name made for it", [&] { return link(file.c_str(), other.c_str()); }, true},
        {"removed and made again for the same file",
         [&] {
             // At the end "file" names the opened file again, so checking only which file the name
             // leads to would find it in place.
             return link(file.c_str(), other.c_str()) == 0 && unlink(file.c_str()) == 0 &&
                            link(other.c_str(), file.c_str()) == 0
                        ? 0
                        : -1;
         },
         false},
        {"moved to another name", [&] { return rename(file.c_str(), other.c_str()); }, false},
        {"moved to its name in another directory", [&] { return rename(file.c_str(), (elsewhere + "/file").c_str()); },
         false},
        {"moved to its name in a directory whose path ends in the held one's",
         [&] {
             const std::string deeper = elsewhere + "/held";
             // The new path elsewhere/held/file ends in the same held/file as the opened one, so
             // only the directory, not the path text, tells them apart.
             return mkdir(deeper.c_str(), 0755) == 0 ? rename(file.c_str(), (deeper + "/file").c_str()) : -1;
         },
         false},
        {"its directory moved away with it", [&] { return rename(dir.c_str(), (elsewhere + "/moved").c_str()); }, true},
        {"its directory moved away and another made with the file's name in its place",
         [&] {
             // The old directory's path holds the file under its old name again, but dirFd still
             // refers to the moved directory, where the name stays in place.
             return rename(dir.c_str(), (elsewhere + "/moved").c_str()) == 0 && mkdir(dir.c_str(), 0755) == 0
                        ? link((elsewhere + "/moved/file").c_str(), file.c_str())
                        : -1;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directories are made again in each case, because the rm -rf at the end of the case
        // clears the scratch directory.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        std::ofstream(file) << "x";
        // The file is opened relative to an O_PATH descriptor of its directory, so the check looks
        // the name up in that directory wherever it has moved.
        UniqueFd dirFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        UniqueFd fd(openat(dirFd.Get(), "file", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.Get(), 0);
        ASSERT_EQ(c.change(), 0) << std::strerror(errno);
        EXPECT_EQ(IsOpenedNameInPlace(dirFd.Get(), "file", fd.Get()), c.inPlace);
        ASSERT_EQ(std::system(("rm -rf " + std::string(scratch) + "/*").c_str()), 0);
    }
    rmdir(scratch);
}

TEST(GetNetIntfNode, RejectsPathLikeNames)
{
    // Empty and dot names, names with a slash, and a name of no existing interface all give -1.
    for (const char* name : {"", ".", "..", "../../../../proc/self", "lo/../lo", "no_such_if0"}) {
        EXPECT_EQ(GetNetIntfNode(name), -1) << name;
    }
}

TEST(GetPageSizeKb, MatchesSystem)
{
    long expect = sysconf(_SC_PAGESIZE) / 1024;
    // The size is given in kilobytes, never below 4, and is the same on every call.
    EXPECT_EQ(GetPageSizeKb(), expect < 4 ? 4 : expect);
    EXPECT_EQ(GetPageSizeKb(), GetPageSizeKb());
}

TEST(SetResourceLimit, RaisesSoftLimitWithoutLoweringHard)
{
    struct rlimit orig {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &orig), 0);
    EXPECT_TRUE(SetResourceLimit(static_cast<unsigned>(orig.rlim_cur)));

    // Raising by one needs room under the hard limit, so the test skips unless the hard limit is
    // above the soft one plus one.
    if (orig.rlim_max <= orig.rlim_cur + 1) {
        GTEST_SKIP() << "no headroom between soft and hard open-file limit";
    }
    unsigned want = static_cast<unsigned>(orig.rlim_cur + 1);
    ASSERT_TRUE(SetResourceLimit(want));
    struct rlimit now {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    // The soft limit becomes exactly the request and the hard limit stays where it was.
    EXPECT_EQ(now.rlim_cur, want);
    EXPECT_EQ(now.rlim_max, orig.rlim_max);
    // The original limits are put back so later tests run with what the process started with.
    setrlimit(RLIMIT_NOFILE, &orig);
}
