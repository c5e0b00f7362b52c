// The simulated cgroup library in a simulated machine with a scratch cpuset tree (--cpuset tree) and the
// preferred CPU set files served (--preferred-cpuset): the kernel's answers, through the calls programs make.
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simcgroup.h"
#include "tests/sim/simpmu_kernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string ROOT = std::string(qx::sim::CPUSET_MOUNT) + "/";

// The errno of writing `text` to a file of the tree (0 when it was taken whole).
int WriteError(const std::string& path, const std::string& text)
{
    const int fd = open((ROOT + path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    close(fd);
    return error;
}

std::string Text(const std::string& path)
{
    return qx::sim::FileText(ROOT + path);
}

// A child that waits to be killed.
class Sleeper
{
public:
    Sleeper()
    {
        pid = fork();
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
    }
    ~Sleeper()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid;
};

TEST(SimCgroupListTest, TheKernelsListFormat)
{
    struct Case {
        std::string text;
        bool parses;
        std::vector<unsigned> values;
    };
    const Case cases[] = {
        {"0-3\n", true, {0, 1, 2, 3}},
        {"3,1,2,", true, {1, 2, 3}},
        {"", true, {}},
        {"2-2,0", true, {0, 2}},
        {"3-1", false, {}},
        {"0,,1", false, {}},
        {"x", false, {}},
        {"0-70000", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned> values;
        EXPECT_EQ(simcgroup::ParseKernelList(c.text, values), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(values, c.values) << c.text;
        }
    }
}

class SimCgroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qx::sim::CurrentCpusetMode() != qx::sim::CpusetMode::TREE) {
            GTEST_SKIP() << "needs sim-machine --cpuset tree";
        }
    }
    void TearDown() override
    {
        simpmu::K().timesCalls = false;
        for (const char* dir : {"a/b", "a", "c"}) {
            rmdir((ROOT + dir).c_str());
        }
    }
};

TEST_F(SimCgroupTest, TheRootHoldsTheMachineAndANewCgroupComesWithItsFiles)
{
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    EXPECT_EQ(Text("cpuset.cpus"), "0-" + std::to_string(machine.CpuCount() - 1) + "\n");
    EXPECT_EQ(Text("cpuset.mems"), "0-" + std::to_string(machine.nodes - 1) + "\n");
    EXPECT_EQ(Text("cgroup.procs"), "");
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    for (const auto& file : qx::sim::NewCgroupFiles()) {
        EXPECT_EQ(Text("a/" + file.first), file.second) << file.first;
    }
    EXPECT_EQ(open((ROOT + "a/new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open((ROOT + "a/new").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimCgroupTest, ListsAreCheckedAgainstTheParentAndKeptInTheKernelsForm)
{
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    EXPECT_EQ(WriteError("a/cpuset.cpus", "3,1,2,"), 0);
    EXPECT_EQ(Text("a/cpuset.cpus"), "1-3\n");
    EXPECT_EQ(WriteError("a/cpuset.mems", "1"), 0);
    EXPECT_EQ(WriteError("a/cpuset.mems", "9"), EINVAL) << "a node the machine lacks";
    EXPECT_EQ(WriteError("a/cpuset.cpus", "1-"), EINVAL);
    EXPECT_EQ(Text("a/cpuset.mems"), "1\n");
    ASSERT_EQ(mkdir((ROOT + "a/b").c_str(), 0755), 0);
    EXPECT_EQ(WriteError("a/b/cpuset.cpus", "0"), EINVAL) << "beyond its parent's";
    EXPECT_EQ(WriteError("a/b/cpuset.cpus", "2"), 0);
    EXPECT_EQ(WriteError("a/cpuset.memory_migrate", "1"), 0);
    EXPECT_EQ(Text("a/cpuset.memory_migrate"), "1\n");
    EXPECT_EQ(WriteError("a/cpuset.memory_migrate", "2"), EINVAL);
    EXPECT_EQ(WriteError("cpuset.cpus", "0"), EACCES) << "the root's lists are the machine's";
}

TEST_F(SimCgroupTest, AWrittenPidMovesAndACgroupWithProcessesOrChildrenStays)
{
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    EXPECT_EQ(WriteError("a/cgroup.procs", pid), ENOSPC) << "no CPUs or nodes yet";
    for (const char* dir : {"a", "c"}) {
        ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.cpus", "0"), 0);
        ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.mems", "0"), 0);
    }
    EXPECT_EQ(WriteError("a/cgroup.procs", pid), 0);
    EXPECT_EQ(Text("a/cgroup.procs"), pid + "\n");
    EXPECT_EQ(WriteError("c/cgroup.procs", pid + "\n"), 0);
    EXPECT_EQ(Text("a/cgroup.procs"), "");
    EXPECT_EQ(Text("c/cgroup.procs"), pid + "\n");
    EXPECT_EQ(WriteError("c/cgroup.procs", "999999999"), ESRCH);
    EXPECT_EQ(WriteError("c/cgroup.procs", "x"), EINVAL);

    EXPECT_EQ(rmdir((ROOT + "c").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(mkdir((ROOT + "a/b").c_str(), 0755), 0);
    EXPECT_EQ(rmdir((ROOT + "a").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(WriteError("cgroup.procs", pid), 0);
    EXPECT_EQ(Text("cgroup.procs"), pid + "\n");
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), 0);
    EXPECT_EQ(rmdir((ROOT + "a/b").c_str()), 0);
    EXPECT_EQ(rmdir((ROOT + "a").c_str()), 0);
    struct stat info {
    };
    EXPECT_NE(stat((ROOT + "a").c_str(), &info), 0);
}

// As the kernel shows it with a cpuset hierarchy at the tree, read through C++ streams (the C library's fopen)
// and through open.
TEST_F(SimCgroupTest, AProcessCgroupFileNamesTheTreesCgroupThatListsIt)
{
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    const std::string file = "/proc/" + pid + "/cgroup";
    const auto cpusetLines = [&] {
        std::vector<std::string> lines;
        std::istringstream text(qx::sim::FileText(file));
        for (std::string line; std::getline(text, line);) {
            if (line.find(":cpuset:") != std::string::npos) {
                lines.push_back(line.substr(line.find(":cpuset:")));
            }
        }
        return lines;
    };
    EXPECT_EQ(cpusetLines(), std::vector<std::string>{":cpuset:/"});
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ROOT + "a/b").c_str(), 0755), 0);
    for (const char* dir : {"a", "a/b"}) {
        ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.cpus", "0"), 0);
        ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.mems", "0"), 0);
    }
    ASSERT_EQ(WriteError("a/b/cgroup.procs", pid), 0);
    EXPECT_EQ(cpusetLines(), std::vector<std::string>{":cpuset:/a/b"});
    char text[4096];
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(text, static_cast<size_t>(got)).find(":cpuset:/a/b\n"), std::string::npos);

    ASSERT_EQ(WriteError("cgroup.procs", pid), 0);
    EXPECT_EQ(cpusetLines(), std::vector<std::string>{":cpuset:/"});
    EXPECT_EQ(open("/proc/999999999/cgroup", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimCgroupTest, ACgroupRemovedAndMadeAgainIsAnotherDirectory)
{
    struct stat before {
    };
    struct stat after {
    };
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    ASSERT_EQ(stat((ROOT + "c").c_str(), &before), 0);
    ASSERT_EQ(rmdir((ROOT + "c").c_str()), 0);
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    ASSERT_EQ(stat((ROOT + "c").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
}

// A name relative to a directory descriptor is served as that directory's path and the name. A symbolic link
// a test plants in the tree is followed or refused as the call asks, and is no cgroup to remove.
TEST_F(SimCgroupTest, CallsRelativeToADirectoryAreServedAndALinkIsNoCgroup)
{
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    const int root = open(ROOT.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const int a = openat(root, "a", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(a, 0);
    auto writeAt = [](int dir, const char* name, const std::string& text) {
        const int fd = openat(dir, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        const ssize_t written = write(fd, text.data(), text.size());
        const int error = written < 0 ? errno : 0;
        close(fd);
        return error;
    };
    EXPECT_EQ(writeAt(a, "cpuset.cpus", "3,1,2,"), 0);
    EXPECT_EQ(Text("a/cpuset.cpus"), "1-3\n");
    EXPECT_EQ(writeAt(a, "cpuset.mems", "9"), EINVAL);
    EXPECT_EQ(writeAt(a, "cpuset.mems", "0"), 0);
    EXPECT_EQ(openat(a, "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(writeAt(a, "cgroup.procs", pid), 0);
    EXPECT_EQ(Text("a/cgroup.procs"), pid + "\n");
    EXPECT_EQ(unlinkat(root, "a", AT_REMOVEDIR), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(writeAt(root, "cgroup.procs", pid), 0);
    EXPECT_EQ(Text("a/cgroup.procs"), "");
    close(a);
    EXPECT_EQ(unlinkat(root, "a", AT_REMOVEDIR), 0);
    struct stat info {
    };
    EXPECT_NE(stat((ROOT + "a").c_str(), &info), 0);

    char scratch[] = "/tmp/simcgroup_testXXXXXX";
    const std::string target = mkdtemp(scratch);
    ASSERT_TRUE(std::ofstream(target + "/cgroup.procs") << "");
    ASSERT_EQ(symlink(target.c_str(), (ROOT + "c").c_str()), 0);
    EXPECT_EQ(openat(root, "c", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(writeAt(root, "c", "1"), ELOOP);
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(unlinkat(root, "c", AT_REMOVEDIR), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(access((target + "/cgroup.procs").c_str(), F_OK), 0) << "the link's directory keeps its files";
    unlink((ROOT + "c").c_str());
    close(root);
    std::system(("rm -rf " + target).c_str());
}

// A program measured in the machine is charged its own time only: what the library does in its place is the
// simulation's, as the simulated PMU's calls are; a read of the tree, which the file system answers, is the
// program's.
TEST_F(SimCgroupTest, TheCallsItAnswersAreTheSimulationsTime)
{
    simpmu::K().timesCalls = true;
    uint64_t mark = simpmu::K().simulatedNs.load();
    const auto simulatedSinceMark = [&mark] {
        const uint64_t now = simpmu::K().simulatedNs.load();
        const uint64_t spent = now - mark;
        mark = now;
        return spent;
    };
    ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "mkdir";
    ASSERT_EQ(WriteError("a/cpuset.cpus", "1"), 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "an open for writing and a write";
    EXPECT_EQ(Text("a/cpuset.cpus"), "1\n");
    EXPECT_EQ(simulatedSinceMark(), 0u) << "a read";
    ASSERT_EQ(rmdir((ROOT + "a").c_str()), 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "rmdir";

    // A name relative to a directory is known only once the directory's path is looked up, which the kernel
    // has no need of: that look-up is the simulation's also for the calls it then leaves to the kernel.
    char scratch[] = "/tmp/simcgroup_testXXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string other = scratch;
    EXPECT_EQ(mkdir((other + "/d").c_str(), 0755), 0);
    const int tree = open(ROOT.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int elsewhere = open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(tree, 0);
    EXPECT_GE(elsewhere, 0);
    EXPECT_EQ(simulatedSinceMark(), 0u) << "opens of directories by their paths";
    const int read = openat(tree, "cpuset.cpus", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(read, 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "a read of the tree by a relative name";
    const int outside = openat(elsewhere, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(outside, 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "an open outside the tree by a relative name";
    EXPECT_EQ(unlinkat(elsewhere, "d", AT_REMOVEDIR), 0);
    EXPECT_GT(simulatedSinceMark(), 0u) << "a removal outside the tree by a relative name";
    for (int fd : {read, outside, tree, elsewhere}) {
        close(fd);
    }
    rmdir((other + "/d").c_str());
    rmdir(other.c_str());
}

TEST_F(SimCgroupTest, APreferredCpuSetIsServedForEveryLiveThread)
{
    if (qx::sim::PreferredCpusetFile(1, 1).empty()) {
        GTEST_SKIP() << "needs sim-machine --preferred-cpuset";
    }
    Sleeper sleeper;
    const std::string path =
        "/proc/" + std::to_string(sleeper.pid) + "/task/" + std::to_string(sleeper.pid) + "/preferred_cpuset";
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "2,3,", 4), 4);
    close(fd);
    EXPECT_EQ(qx::sim::FileText(qx::sim::PreferredCpusetFile(sleeper.pid, sleeper.pid)), "2,3,");
    // Relative to the thread's directory, as a walk that follows no link opens it.
    const int task = open(("/proc/" + std::to_string(sleeper.pid) + "/task/" + std::to_string(sleeper.pid)).c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(task, 0);
    const int relative = openat(task, "preferred_cpuset", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    close(task);
    ASSERT_GE(relative, 0);
    EXPECT_EQ(write(relative, "4,", 2), 2);
    close(relative);
    EXPECT_EQ(qx::sim::FileText(qx::sim::PreferredCpusetFile(sleeper.pid, sleeper.pid)), "4,");
    EXPECT_EQ(open(("/proc/" + std::to_string(sleeper.pid) + "/task/999999999/preferred_cpuset").c_str(), O_WRONLY),
              -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
