// The single-instance lock between processes: a second process is refused and told the holder, a killed
// holder leaves the lock free, and a lock file that is not a plain file of a private directory, that another
// path names too, that is another user's or that others may write, is refused.
#include "src/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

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
    const auto fileOf = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode] {
            fs::create_directories(dir);
            std::ofstream(lockFile) << "kept\n";
            ASSERT_EQ(chown(lockFile.c_str(), owner, owner), 0);
            fs::permissions(lockFile, fs::perms(mode));
        };
    };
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
        // Theirs to lock first, so that no daemon starts, or to fill with a pid of their choosing.
        {"another user's file", fileOf(65534, 0644),
         lockFile.string() + " is a file of user 65534: remove it, then start tarvelin again."},
        {"a file its group may write", fileOf(0, 0664),
         lockFile.string() + " may be written by its group or others (mode 0664): remove it, then start tarvelin "
                             "again."},
        {"a file others may write", fileOf(0, 0606),
         lockFile.string() + " may be written by its group or others (mode 0606): remove it, then start tarvelin "
                             "again."},
        // Last: the file stays for the look after the loop.
        {"a file in the directory's place", [&] { std::ofstream(dir) << "kept\n"; },
         dir.string() + " is not a directory that only this user may write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::remove(elsewhere);
        c.prepare();
        // Read only when it is a file: the read of a FIFO would wait for a writer.
        const bool file = fs::is_regular_file(fs::symlink_status(lockFile));
        const std::string before = file ? Text(lockFile) : "";
        InstanceLock lock;
        pid_t holder = -1;
        std::string reason;
        EXPECT_EQ(lock.Take(lockFile, holder, reason), InstanceLock::Result::FAILED);
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(lock.IsHeld());
        EXPECT_EQ(file ? Text(lockFile) : "", before);
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(Text(elsewhere), "kept\n");
        }
    }
    EXPECT_EQ(Text(dir), "kept\n");
}

// Another file linked to the lock file's name and unlinked again around every take, by a thread of its own:
// it is never locked, emptied or written, whichever way each race goes.
TEST_F(InstanceLockTest, AFileLinkedToTheLockFilesNameAroundATakeIsNeverWritten)
{
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path victim = dir / "victim";
    const std::string bytes = "the victim's own bytes\n";
    std::ofstream(victim) << bytes;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            link(victim.c_str(), lockFile.c_str());
            unlink(lockFile.c_str());
        }
    });
    for (int i = 0; i < 3000; ++i) {
        InstanceLock lock;
        pid_t holder = 0;
        std::string reason;
        if (lock.Take(lockFile, holder, reason) == InstanceLock::Result::TAKEN) {
            lock.Release();
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(Text(victim), bytes);
}

} // namespace
