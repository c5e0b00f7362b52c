// The single-instance lock between processes: a second process is refused and told the holder, a killed
// holder leaves the lock free, and a lock file that is not a plain file of a private directory, or that
// another path names too, is refused.
#include "src/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace
{

std::string Text(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of a file, read by another process: a process that closes a descriptor of a file drops its own
// record locks on it, so the holder never opens the lock file to read it.
std::string TextSeenByAnother(const fs::path& path)
{
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        const std::string text = Text(path);
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// The exit code of `body` run in a child process; -1 when it did not end normally.
int InChild(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qx-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        dir = root / "run";
        lockFile = dir / "tarvelin.pid";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path dir;
    fs::path lockFile;
};

TEST_F(InstanceLockTest, ASecondProcessIsRefusedAndToldTheHolderUntilTheLockIsReleased)
{
    EXPECT_EQ(InstanceLockHolder(lockFile), 0) << "no lock file: no holder";
    InstanceLock lock;
    pid_t holder = -1;
    std::string reason;
    // The directory is made with its own mode, whatever the umask.
    const mode_t mask = umask(077);
    const InstanceLock::Result taken = lock.Take(lockFile, holder, reason);
    umask(mask);
    ASSERT_EQ(taken, InstanceLock::Result::TAKEN) << reason;
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
    EXPECT_EQ(TextSeenByAnother(lockFile), std::to_string(getpid()) + "\n");

    const pid_t self = getpid();
    EXPECT_EQ(InChild([&] {
                  InstanceLock second;
                  pid_t found = 0;
                  std::string why;
                  const bool refused = second.Take(lockFile, found, why) == InstanceLock::Result::HELD;
                  return refused && found == self && InstanceLockHolder(lockFile) == self && !second.IsHeld() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(TextSeenByAnother(lockFile), std::to_string(getpid()) + "\n") << "the refused process wrote nothing";

    EXPECT_TRUE(lock.Release());
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(Text(lockFile), "");
    EXPECT_EQ(InChild([&] {
                  InstanceLock second;
                  pid_t found = 0;
                  std::string why;
                  return InstanceLockHolder(lockFile) == 0 &&
                                 second.Take(lockFile, found, why) == InstanceLock::Result::TAKEN
                             ? 0
                             : 1;
              }),
              0);
}

// A killed daemon's file still names it; the kernel dropped its lock with it.
TEST_F(InstanceLockTest, TheLockOfAKilledHolderIsFree)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        InstanceLock lock;
        pid_t holder = 0;
        std::string reason;
        const char taken = lock.Take(lockFile, holder, reason) == InstanceLock::Result::TAKEN ? 1 : 0;
        if (write(ready[1], &taken, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 1);
    EXPECT_EQ(InstanceLockHolder(lockFile), child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(Text(lockFile), std::to_string(child) + "\n");
    EXPECT_EQ(InstanceLockHolder(lockFile), 0);
    InstanceLock lock;
    pid_t holder = -1;
    std::string reason;
    EXPECT_EQ(lock.Take(lockFile, holder, reason), InstanceLock::Result::TAKEN) << reason;
    EXPECT_EQ(Text(lockFile), std::to_string(getpid()) + "\n");
}

TEST_F(InstanceLockTest, ALockFileThatIsNoPlainFileOfAPrivateDirectoryIsRefusedAndLeftAsItIs)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string reason;
    };
    const fs::path elsewhere = root / "elsewhere";
    const Case cases[] = {
        {"a link to another file",
         [&] {
             std::ofstream(elsewhere) << "kept\n";
             fs::create_directories(dir);
             fs::create_symlink(elsewhere, lockFile);
         },
         "cannot open " + lockFile.string() + ": Too many levels of symbolic links"},
        {"a hard link to another file",
         [&] {
             std::ofstream(elsewhere) << "kept\n";
             fs::create_directories(dir);
             fs::create_hard_link(elsewhere, lockFile);
         },
         lockFile.string() + " has 2 links: another path names the same file"},
        {"a FIFO",
         [&] {
             fs::create_directories(dir);
             ASSERT_EQ(mkfifo(lockFile.c_str(), 0600), 0);
         },
         lockFile.string() + " is not a regular file"},
        {"a directory others may write",
         [&] {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms(0777));
         },
         dir.string() + " is not a directory that only this user may write"},
        {"a file in the directory's place", [&] { std::ofstream(dir) << "kept\n"; },
         dir.string() + " is not a directory that only this user may write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::remove(elsewhere);
        c.prepare();
        InstanceLock lock;
        pid_t holder = -1;
        std::string reason;
        EXPECT_EQ(lock.Take(lockFile, holder, reason), InstanceLock::Result::FAILED);
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(lock.IsHeld());
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(Text(elsewhere), "kept\n");
        }
    }
    EXPECT_EQ(Text(dir), "kept\n");
}

} // namespace
