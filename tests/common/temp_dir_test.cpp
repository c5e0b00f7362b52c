// The scratch directory every test uses: made where TMPDIR says, refused with an error where it cannot be made,
// and removed without following a link out of it or walking into a file system mounted below it.
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace
{

bool Exists(const std::string& path)
{
    struct stat info {
    };
    return lstat(path.c_str(), &info) == 0;
}

void MakeFile(const std::string& path)
{
    std::ofstream(path) << "kept\n";
}

} // namespace

TEST(TempDir, ItIsMadeUnderTmpdirAndAPlaceWhereItCannotBeIsAnError)
{
    const TempDir base;
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved != nullptr ? saved : "";
    setenv("TMPDIR", base.path.c_str(), 1);
    {
        const TempDir dir("made.");
        EXPECT_EQ(dir.path.rfind(base.path + "/made.", 0), 0u) << dir.path;
        EXPECT_TRUE(Exists(dir.path));
    }
    setenv("TMPDIR", (base.path + "/missing").c_str(), 1);
    EXPECT_THROW(TempDir("never."), std::system_error);
    if (saved != nullptr) {
        setenv("TMPDIR", restore.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

// A link to a directory outside, and a file system mounted inside (in a mount namespace of a child's own, so that
// the host's mounts stay as they were): what they lead to stays, and the rest goes.
TEST(TempDir, ItsRemovalFollowsNoLinkAndEntersNoOtherFileSystem)
{
    const TempDir outside;
    MakeFile(outside.path + "/target");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(2);
        }
        std::string inside;
        std::string mounted;
        {
            const TempDir dir;
            inside = dir.path;
            mounted = dir.path + "/mounted";
            MakeFile(dir.path + "/plain");
            if (symlink(outside.path.c_str(), (dir.path + "/link").c_str()) != 0 || mkdir(mounted.c_str(), 0755) != 0 ||
                mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
                _exit(2);
            }
            MakeFile(mounted + "/held");
        }
        const bool keptMounted = Exists(mounted + "/held");
        const bool gone = !Exists(inside + "/plain") && !Exists(inside + "/link");
        umount2(mounted.c_str(), MNT_DETACH);
        rmdir(mounted.c_str());
        rmdir(inside.c_str());
        _exit(keptMounted && gone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "needs root to make a mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the mounted file system's file kept, the rest removed";
    EXPECT_TRUE(Exists(outside.path + "/target")) << "the link was not followed";
}
