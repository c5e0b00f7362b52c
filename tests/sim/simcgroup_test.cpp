// The simulated cgroup library in a simulated machine with a scratch cpuset tree (--cpuset tree), the preferred
// CPU set files served (--preferred-cpuset) and the loopback queue's steering mask (--rps): the kernel's answers,
// through the calls programs make.
#include "src/common/unique_fd.h"
#include "tests/hang_limit.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/simcgroup.h"
#include "tests/sim/simpmu_kernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string ROOT = std::string(qx::sim::CPUSET_MOUNT) + "/";

// The errno of writing `text` to the file at `path` (0 when it was taken whole).
int FileWriteError(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    close(fd);
    return error;
}

// The errno of writing `text` to a file of the tree (0 when it was taken whole).
int WriteError(const std::string& path, const std::string& text)
{
    return FileWriteError(ROOT + path, text);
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

// A child process that runs `body` and exits with its result; killed and reaped at the end of the object's life
// when it has not ended by then.
class ChildProcess
{
public:
    explicit ChildProcess(const std::function<int()>& body)
    {
        pid = fork();
        if (pid == 0) {
            _exit(body());
        }
    }
    ~ChildProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    // Its exit code; -1 when it did not end within HANG_LIMIT (it is killed then) or was killed.
    int Wait()
    {
        const bool ended = pid > 0 && WaitFor([this] { return ChildEnded(pid); });
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        const bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
        pid = -1;
        return ended && reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid;
};

// The list of the cgroup `dir` ("" for the root), relative to the tree's root.
std::string ProcsOf(const std::string& dir)
{
    return dir.empty() ? "cgroup.procs" : dir + "/cgroup.procs";
}

// The cgroups whose lists name `pid`, once per line that does ("" for the root).
std::vector<std::string> ListsNaming(const std::string& pid)
{
    std::vector<std::string> lists;
    for (const std::string dir : {"", "a", "a/b", "c"}) {
        std::istringstream lines(Text(ProcsOf(dir)));
        for (std::string line; std::getline(lines, line);) {
            if (line == pid) {
                lists.push_back(dir);
            }
        }
    }
    return lists;
}

// Appends `pid` to a list without the library, as a shell's echo does: through the C library's buffered writes,
// which the library does not take (C++ streams write with write, which it does).
void AppendPlainly(const std::string& dir, const std::string& pid)
{
    std::unique_ptr<FILE, int (*)(FILE*)> list(fopen((ROOT + ProcsOf(dir)).c_str(), "ae"), fclose);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(fputs((pid + "\n").c_str(), list.get()), 0);
}

// Reads `size` bytes of `fd` into `data`, waiting no longer than HANG_LIMIT; false on an early end.
bool ReadWithin(int fd, void* data, size_t size)
{
    size_t got = 0;
    bool ended = false;
    WaitFor([&] {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 0) == 1) {
            const ssize_t n = read(fd, static_cast<char*>(data) + got, size - got);
            ended = n <= 0;
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return ended || got == size;
    });
    return got == size;
}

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

// The one reading of a process's cgroup file in the simulation: the cgroup of the first line whose controllers
// include "cpuset", as the simulated library rewrites it and the page table reads it.
TEST(SimCgroupFileTest, TheCpusetCgroupIsTheRestOfTheFirstLineNamingTheController)
{
    const struct {
        std::string text;
        std::string cgroup; // empty: none found
    } cases[] = {
        {"4:memory:/m\n3:cpuset:/docker/a\n0::/\n", "/docker/a"},
        {"2:cpu,cpuset,cpuacct:/a:b\n", "/a:b"},
        {"3:cpuset:/\n5:cpuset:/later\n", "/"},
        {"3:cpuset:/no/line/end", "/no/line/end"},
        {"3:cpusets:/x\n0::/\n", ""},
        {"1:cpu\n,cpuset:/y\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t at = 0;
        size_t length = 0;
        const bool found = simcgroup::FindCpusetCgroup(c.text, at, length);
        EXPECT_EQ(found, !c.cgroup.empty());
        if (found) {
            EXPECT_EQ(c.text.substr(at, length), c.cgroup);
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
        // Emptied first: a test that failed half way may have left the pids of its ended sleepers listed.
        for (const char* dir : {"a/b", "a", "c"}) {
            const int procs = open((ROOT + dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (procs >= 0) {
                EXPECT_EQ(ftruncate(procs, 0), 0);
                close(procs);
            }
            rmdir((ROOT + dir).c_str());
        }
    }

    // Makes the cgroups a, a/b and c, each with CPU 0 and node 0.
    static void MakeCgroups()
    {
        for (const char* dir : {"a", "a/b", "c"}) {
            ASSERT_EQ(mkdir((ROOT + dir).c_str(), 0755), 0) << dir;
            ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.cpus", "0"), 0) << dir;
            ASSERT_EQ(WriteError(std::string(dir) + "/cpuset.mems", "0"), 0) << dir;
        }
    }
};

// The cgroup a process's /proc/<pid>/cgroup names in its cpuset line ("/a/b", "/" for the root); empty when the
// file cannot be read.
std::string CgroupOf(pid_t pid)
{
    const std::string marker = ":cpuset:";
    std::istringstream text(qx::sim::FileText("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(text, line);) {
        if (line.find(marker) != std::string::npos) {
            return line.substr(line.find(marker) + marker.size());
        }
    }
    return "";
}

// Empties the root's list, where the pids of ended sleepers of earlier tests stay, and looks at `pid`, which no
// list names then: that look reads the whole tree and so renews this process's hints (and those of the children it
// forks), of which none names a list for a pid the host gave out again. False when the pid is listed somewhere.
bool ListedNowhere(pid_t pid)
{
    return truncate((ROOT + "cgroup.procs").c_str(), 0) == 0 && CgroupOf(pid) == "/";
}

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
    EXPECT_EQ(WriteError("a/b/cpuset.cpus", "0"), EACCES) << "beyond its parent's";
    EXPECT_EQ(WriteError("a/b/cpuset.cpus", "2"), 0);
    EXPECT_EQ(WriteError("a/cpuset.cpus", "1,3"), EBUSY) << "a child's beyond it";
    EXPECT_EQ(Text("a/cpuset.cpus"), "1-3\n");
    EXPECT_EQ(WriteError("a/cpuset.memory_migrate", "1"), 0);
    EXPECT_EQ(Text("a/cpuset.memory_migrate"), "1\n");
    EXPECT_EQ(WriteError("a/cpuset.memory_migrate", "2"), EINVAL);
    EXPECT_EQ(WriteError("cpuset.cpus", "0"), EACCES) << "the root's lists are the machine's";
}

// A list is taken as update_cpumask and update_nodemask take it: a CPU at or past the machine's count or a node
// past the kernel's bitmap is ERANGE and a region that does not parse EINVAL, whichever region comes first; an
// unchanged list is taken before any check; a cgroup is compared with its parent and its children by its CPUs and
// its nodes both (is_cpuset_subset), whichever list is written. The test puts a/b beyond a, past the library, where
// the kernel never lets a cgroup go.
TEST_F(SimCgroupTest, AListIsCheckedAsTheKernelChecksIt)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    const unsigned machineCpus = qx::sim::CurrentMachine()->CpuCount();
    const std::string nodes = "0-" + std::to_string(qx::sim::CurrentMachine()->nodes - 1);
    ASSERT_EQ(WriteError("a/cpuset.cpus", "0"), 0);
    ASSERT_TRUE(qx::sim::ReplaceFileText(ROOT + "a/b/cpuset.mems", nodes + "\n"));
    const struct {
        const char* file;
        std::string text;
        int error;
    } cases[] = {
        {"a/cpuset.cpus", std::to_string(machineCpus), ERANGE},
        {"a/cpuset.cpus", "0-99999", ERANGE},
        {"a/cpuset.cpus", "99999,x", ERANGE},
        {"a/cpuset.cpus", "x,99999", EINVAL},
        {"a/cpuset.mems", "1024", ERANGE},
        {"a/cpuset.mems", "1023", EINVAL},
        {"a/cpuset.cpus", "0", 0},
        {"a/cpuset.mems", "0", 0},
        {"a/b/cpuset.mems", nodes, 0},
        {"a/cpuset.cpus", std::to_string(machineCpus - 1) + ",0", EBUSY},
        {"a/b/cpuset.cpus", "\n", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
        const std::string before = Text(c.file);
        EXPECT_EQ(WriteError(c.file, c.text), c.error);
        EXPECT_EQ(Text(c.file), before);
    }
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
    EXPECT_EQ(WriteError("c/cpuset.mems", "\n"), ENOSPC) << "the nodes of a cgroup with a process";
    EXPECT_EQ(Text("c/cpuset.mems"), "0\n");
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

// Every write of something to the list of a cgroup that is there is counted, since the kernel takes its machine-wide
// locks for each, whatever comes of it: a move, a pid already there, a pid of no process, a refusal. A write of
// nothing, which changes nothing, and one to a removed cgroup's list, which reaches no cgroup, are not.
TEST_F(SimCgroupTest, EveryWriteToAListOfACgroupThatIsThereIsCounted)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    ASSERT_EQ(WriteError("c/cpuset.cpus", "\n"), 0);
    UniqueFd removed(open((ROOT + "a/b/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(removed.Get(), 0);
    ASSERT_EQ(rmdir((ROOT + "a/b").c_str()), 0);
    const struct {
        const char* name;
        std::function<int()> write;
        int error;
        uint64_t counted;
    } cases[] = {
        {"a move", [&] { return WriteError("a/cgroup.procs", pid); }, 0, 1},
        {"a pid in the cgroup already", [&] { return WriteError("a/cgroup.procs", pid + "\n"); }, 0, 1},
        {"a move into the root", [&] { return WriteError("cgroup.procs", pid); }, 0, 1},
        {"a pid of no process", [] { return WriteError("a/cgroup.procs", "999999999"); }, ESRCH, 1},
        {"no pid", [] { return WriteError("a/cgroup.procs", "x"); }, EINVAL, 1},
        {"a cgroup without CPUs", [&] { return WriteError("c/cgroup.procs", pid); }, ENOSPC, 1},
        {"nothing", [] { return WriteError("a/cgroup.procs", ""); }, 0, 0},
        {"a removed cgroup's list", [&] { return write(removed.Get(), pid.data(), pid.size()) < 0 ? errno : 0; },
         ENODEV, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = simcgroup::ProcsWrites();
        EXPECT_EQ(c.write(), c.error);
        EXPECT_EQ(simcgroup::ProcsWrites() - before, c.counted);
    }
    EXPECT_EQ(CgroupOf(sleeper.pid), "/");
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

// Where a pid is listed is found by reading the one list this process last saw it in: a look or a move then
// reads one list, however many cgroups the tree holds, and only a pid found elsewhere (or nowhere) costs them all.
TEST_F(SimCgroupTest, APidIsLookedForInTheListItWasLastSeenIn)
{
    MakeCgroups();
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    uint64_t mark = simcgroup::ListsRead();
    const auto readSinceMark = [&mark] {
        const uint64_t now = simcgroup::ListsRead();
        const uint64_t read = now - mark;
        mark = now;
        return read;
    };
    const uint64_t tree = 4; // the root, a, a/b and c
    EXPECT_EQ(CgroupOf(sleeper.pid), "/");
    EXPECT_EQ(readSinceMark(), tree) << "a pid listed nowhere";
    ASSERT_EQ(WriteError("a/b/cgroup.procs", pid), 0);
    EXPECT_EQ(readSinceMark(), tree) << "moved from nowhere";
    EXPECT_EQ(CgroupOf(sleeper.pid), "/a/b");
    EXPECT_EQ(readSinceMark(), 1u);
    ASSERT_EQ(WriteError("c/cgroup.procs", pid), 0);
    EXPECT_EQ(readSinceMark(), 1u) << "moved from a/b";
    EXPECT_EQ(Text("a/b/cgroup.procs"), "");
    EXPECT_EQ(Text("c/cgroup.procs"), pid + "\n");
    EXPECT_EQ(CgroupOf(sleeper.pid), "/c");
    EXPECT_EQ(readSinceMark(), 1u);
    ASSERT_EQ(WriteError("cgroup.procs", pid), 0);
    EXPECT_EQ(CgroupOf(sleeper.pid), "/");
    EXPECT_EQ(readSinceMark(), 2u) << "moved from c, then looked for in the root's list";
    EXPECT_EQ(Text("c/cgroup.procs"), "");
}

// The lists are the tree's, which every process may write, with the library or without it: a pid another process
// moved is found where it went, and a move from here takes it out of that list, not out of the one this process
// saw it in last.
TEST_F(SimCgroupTest, APidAnotherProcessMovedIsFoundWhereItWent)
{
    MakeCgroups();
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    const struct {
        const char* name;
        std::function<int()> move; // the other process's move from a to c: 0 when done
    } cases[] = {
        {"a process with the library",
         [&] { return ChildProcess([&] { return WriteError("c/cgroup.procs", pid); }).Wait(); }},
        {"a shell without it",
         [&] {
             const std::string script =
                 "echo " + pid + " >> " + ROOT + "c/cgroup.procs && : > " + ROOT + "a/cgroup.procs";
             return std::system(script.c_str());
         }},
        {"a process that also removes the cgroup and makes it again",
         [&] {
             return ChildProcess([&] {
                        return WriteError("c/cgroup.procs", pid) != 0 || rmdir((ROOT + "a/b").c_str()) != 0 ||
                                       rmdir((ROOT + "a").c_str()) != 0 || mkdir((ROOT + "a").c_str(), 0755) != 0
                                   ? 1
                                   : 0;
                    })
                 .Wait();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(WriteError("a/cgroup.procs", pid), 0);
        ASSERT_EQ(CgroupOf(sleeper.pid), "/a");
        ASSERT_EQ(c.move(), 0);
        EXPECT_EQ(CgroupOf(sleeper.pid), "/c");
        ASSERT_EQ(WriteError("cgroup.procs", pid), 0);
        EXPECT_EQ(Text("c/cgroup.procs"), "");
        EXPECT_EQ(Text("a/cgroup.procs"), "");
        // Its first line in the root's list is the last: listed there once, as the last moved in.
        const std::string root = "\n" + Text("cgroup.procs");
        EXPECT_EQ(root.find("\n" + pid + "\n"), root.size() - pid.size() - 2) << root;
        EXPECT_EQ(CgroupOf(sleeper.pid), "/");
    }
}

// A task that ended is gone from /proc whatever the list it was in still says, and cannot be moved; the tasks
// that go on are found as before.
TEST_F(SimCgroupTest, AnEndedTaskIsNoLongerFound)
{
    MakeCgroups();
    Sleeper staying;
    std::optional<Sleeper> ending(std::in_place);
    const std::string pid = std::to_string(ending->pid);
    ASSERT_EQ(WriteError("a/cgroup.procs", pid), 0);
    ASSERT_EQ(WriteError("a/cgroup.procs", std::to_string(staying.pid)), 0);
    ASSERT_EQ(CgroupOf(ending->pid), "/a");
    const pid_t ended = ending->pid;
    ending.reset();

    EXPECT_EQ(open(("/proc/" + pid + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(CgroupOf(ended), "");
    EXPECT_EQ(WriteError("c/cgroup.procs", pid), ESRCH);
    EXPECT_EQ(CgroupOf(staying.pid), "/a");
    ASSERT_EQ(WriteError("c/cgroup.procs", std::to_string(staying.pid)), 0);
    EXPECT_EQ(CgroupOf(staying.pid), "/c");
    ASSERT_EQ(WriteError("cgroup.procs", std::to_string(staying.pid)), 0);
}

// The CPUs the kernel reads back for a task (sched_getaffinity); empty when it cannot be read.
std::vector<unsigned> CpusOf(pid_t tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> cpus;
    if (sched_getaffinity(tid, sizeof(set), &set) == 0) {
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// The errno of binding the task `tid` to `cpus` (0 when the call succeeded): through the C library's function, or
// through syscall as libnuma's numa_sched_setaffinity calls the kernel.
int BindError(pid_t tid, const std::vector<unsigned>& cpus, bool raw = false)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const unsigned cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    const long result =
        raw ? syscall(SYS_sched_setaffinity, tid, sizeof(set), &set) : sched_setaffinity(tid, sizeof(set), &set);
    return result == 0 ? 0 : errno;
}

// The state letter of the main thread of process `pid` ('Z' for a zombie); 0 when it cannot be read.
char MainThreadState(pid_t pid)
{
    const std::string stat = qx::sim::FileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A child process of two threads that wait to be killed; with `mainExits`, its main thread exits once the other
// runs, and the process is a zombie whose other thread goes on. Its threads are named, so that a user-mode
// emulator's own thread, which the emulator starts at the fork, is not taken for one of them.
class TwoThreads
{
public:
    explicit TwoThreads(bool mainExits)
        : process([mainExits] {
              prctl(PR_SET_NAME, NAME);
              std::thread([] {
                  for (;;) {
                      pause();
                  }
              }).detach();
              if (mainExits) {
                  syscall(SYS_exit, 0);
              }
              for (;;) {
                  pause();
              }
              return 0;
          })
    {
    }

    pid_t Pid() const { return process.Pid(); }
    // Its threads, once both run (the main thread listed also as a zombie); empty when they do not within
    // HANG_LIMIT.
    std::vector<pid_t> Tids() const
    {
        const std::string tasks = "/proc/" + std::to_string(Pid()) + "/task/";
        std::vector<std::string> names;
        WaitFor([&] {
            names = qx::sim::DirEntries(tasks, true);
            names.erase(std::remove_if(names.begin(), names.end(),
                                       [&](const std::string& name) {
                                           return qx::sim::FileText(tasks + name + "/comm") != NAME + std::string("\n");
                                       }),
                        names.end());
            return names.size() == 2;
        });
        std::vector<pid_t> tids;
        for (const auto& name : names) {
            tids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return names.size() == 2 ? tids : std::vector<pid_t>{};
    }

private:
    static constexpr const char* NAME = "qx_two_threads";
    ChildProcess process;
};

// A task in a cpuset runs on the cpuset's CPUs, as on Linux: a move into a cgroup gives every thread of the process
// the cgroup's CPUs (cpuset_attach); sched_setaffinity keeps the CPUs asked for that the cpuset holds and refuses a
// set of none of them (EINVAL), through the C library's function and through the raw call alike; a new CPU list
// becomes the CPUs of the cgroup's tasks (update_tasks_cpumask), not of the tasks of a cgroup below it; and an
// unchanged list, or a pid written where it is already, changes no task's CPUs.
TEST_F(SimCgroupTest, ATaskRunsOnTheCpusOfItsCpuset)
{
    const unsigned machineCpus = qx::sim::CurrentMachine()->CpuCount();
    if (machineCpus < 4 || sysconf(_SC_NPROCESSORS_ONLN) < 4) {
        GTEST_SKIP() << "needs a machine and a host of 4 CPUs at least";
    }
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    ASSERT_EQ(WriteError("a/cpuset.cpus", "0-2"), 0);
    const TwoThreads process(false);
    const std::vector<pid_t> tids = process.Tids();
    ASSERT_EQ(tids.size(), 2u);
    const std::string pid = std::to_string(process.Pid());
    Sleeper below;
    const auto cpusOfAll = [&tids] {
        std::vector<std::vector<unsigned>> cpus;
        for (const pid_t tid : tids) {
            cpus.push_back(CpusOf(tid));
        }
        return cpus;
    };
    using Cpus = std::vector<std::vector<unsigned>>;

    ASSERT_EQ(WriteError("a/cgroup.procs", pid), 0);
    EXPECT_EQ(cpusOfAll(), (Cpus{{0, 1, 2}, {0, 1, 2}})) << "every thread of the process moved";
    ASSERT_EQ(WriteError("a/b/cgroup.procs", std::to_string(below.pid)), 0);
    EXPECT_EQ(CpusOf(below.pid), (std::vector<unsigned>{0}));

    EXPECT_EQ(BindError(tids[0], {1, 2, 3}), 0);
    EXPECT_EQ(BindError(tids[1], {0, 3}, true), 0);
    EXPECT_EQ(cpusOfAll(), (Cpus{{1, 2}, {0}})) << "the CPUs asked for that the cpuset holds";
    EXPECT_EQ(BindError(tids[0], {3}), EINVAL);
    EXPECT_EQ(BindError(tids[1], {3}, true), EINVAL);
    EXPECT_EQ(cpusOfAll(), (Cpus{{1, 2}, {0}})) << "after a bind to none of its CPUs";

    EXPECT_EQ(WriteError("a/cgroup.procs", pid), 0);
    EXPECT_EQ(WriteError("a/cpuset.cpus", "2,0-1"), 0);
    EXPECT_EQ(cpusOfAll(), (Cpus{{1, 2}, {0}})) << "after a write of its pid and of an unchanged list";
    EXPECT_EQ(WriteError("a/cpuset.cpus", "0-1"), 0);
    EXPECT_EQ(cpusOfAll(), (Cpus{{0, 1}, {0, 1}})) << "a new list";
    EXPECT_EQ(CpusOf(below.pid), (std::vector<unsigned>{0})) << "a task of a cgroup below";

    ASSERT_EQ(WriteError("cgroup.procs", pid), 0);
    EXPECT_EQ(cpusOfAll(), (Cpus{{0, 1, 2, 3}, {0, 1, 2, 3}})) << "the root's: the machine's";
    EXPECT_EQ(BindError(tids[0], {machineCpus}), EINVAL) << "a CPU the machine lacks";
}

// A process leaves its cgroup's list as its last thread exits (cgroup_exit), before it is reaped: a list shows a
// process while a thread of it runs, also when its main thread has exited, and no process whose threads have all
// exited; a cgroup whose processes have all exited can be removed; and the pid of such a process is taken anywhere
// without a move (cgroup_migrate_add_task passes over an exiting task).
TEST_F(SimCgroupTest, AProcessLeavesItsListAsItsLastThreadExits)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    TwoThreads process(true);
    const pid_t pid = process.Pid();
    ASSERT_EQ(process.Tids().size(), 2u);
    ASSERT_TRUE(WaitFor([pid] { return MainThreadState(pid) == 'Z'; })) << "the main thread still runs";
    ASSERT_EQ(WriteError("c/cgroup.procs", std::to_string(pid)), 0);
    EXPECT_EQ(Text("c/cgroup.procs"), std::to_string(pid) + "\n") << "listed while a thread runs";
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([pid] { return ChildEnded(pid); }));
    ASSERT_EQ(MainThreadState(pid), 'Z') << "not reaped yet";
    EXPECT_EQ(Text("c/cgroup.procs"), "");
    EXPECT_EQ(WriteError("a/cgroup.procs", std::to_string(pid)), 0);
    EXPECT_EQ(Text("a/cgroup.procs"), "") << "moved nowhere";
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), 0);
}

// Threads of one process move their own tasks between cgroups and look at them, all at once.
TEST_F(SimCgroupTest, ThreadsMoveAndLookAtOnce)
{
    MakeCgroups();
    const int THREADS = 4;
    const int MOVES = 40;
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    for (int i = 0; i < THREADS; ++i) {
        sleepers.push_back(std::make_unique<Sleeper>());
    }
    std::vector<int> wrong(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            const pid_t pid = sleepers[i]->pid;
            for (int move = 0; move < MOVES; ++move) {
                const char* dir = move % 3 == 0 ? "a" : move % 3 == 1 ? "a/b" : "c";
                wrong[i] += WriteError(std::string(dir) + "/cgroup.procs", std::to_string(pid)) != 0 ||
                            CgroupOf(pid) != std::string("/") + dir;
            }
            wrong[i] += WriteError("cgroup.procs", std::to_string(pid)) != 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
    for (const char* dir : {"a", "a/b", "c"}) {
        EXPECT_EQ(Text(std::string(dir) + "/cgroup.procs"), "") << dir;
    }
    for (const auto& sleeper : sleepers) {
        EXPECT_EQ(CgroupOf(sleeper->pid), "/");
    }
}

// A pid a test or a shell wrote into a second list is in two, which the kernel never allows: a move that reads the
// whole tree (this process last saw the pid nowhere, or in a list that no longer names it, or in two lists at once
// when it read the tree for another pid) takes it out of every list that names it.
TEST_F(SimCgroupTest, AMoveTakesAPidOutOfEveryListThatNamesIt)
{
    MakeCgroups();
    const struct {
        const char* name;
        bool seenBefore;   // moved into a/b through the library first, then out of it without
        bool afterAnother; // another pid listed in the same two lists is moved first
        std::string to;
    } cases[] = {
        {"a pid last seen in no list", false, false, "a/b"},
        {"a pid last seen in another list", true, false, "a/b"},
        {"a pid moved into one of its lists", false, false, "c"},
        {"a pid seen in both lists when another moved", false, true, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeper sleeper;
        Sleeper other;
        const std::string pid = std::to_string(sleeper.pid);
        const std::string otherPid = std::to_string(other.pid);
        ASSERT_TRUE(ListedNowhere(other.pid));
        ASSERT_TRUE(ListedNowhere(sleeper.pid));
        if (c.seenBefore) {
            ASSERT_EQ(WriteError("a/b/cgroup.procs", pid), 0);
            ASSERT_EQ(truncate((ROOT + "a/b/cgroup.procs").c_str(), 0), 0);
        }
        for (const std::string& listed : c.afterAnother ? std::vector<std::string>{pid, otherPid} : std::vector{pid}) {
            AppendPlainly("a", listed);
            AppendPlainly("c", listed);
        }
        ASSERT_EQ(ListsNaming(pid), (std::vector<std::string>{"a", "c"}));
        if (c.afterAnother) {
            ASSERT_EQ(WriteError(c.to + "/cgroup.procs", otherPid), 0);
            EXPECT_EQ(ListsNaming(otherPid), std::vector<std::string>{c.to});
        }
        ASSERT_EQ(WriteError(c.to + "/cgroup.procs", pid), 0);
        EXPECT_EQ(ListsNaming(pid), std::vector<std::string>{c.to});
        EXPECT_EQ(CgroupOf(sleeper.pid), "/" + c.to);
        ASSERT_EQ(WriteError("cgroup.procs", pid), 0);
        EXPECT_EQ(ListsNaming(pid), std::vector<std::string>{""});
    }
}

// Two processes move the same pids between the root's list and a's at once, each with hints the other's moves
// make stale, starting from pids neither has a hint for, which a shell put into a's list and into a/b's. Once both
// have moved every pid, whoever holds the tree's lock (a third process here) finds each in exactly one list: the
// first move, which read the whole tree, took out the shell's second line, and no move is seen half done.
TEST_F(SimCgroupTest, TwoProcessesMovingTheSamePidsLeaveEachInOneList)
{
    MakeCgroups();
    const int PIDS = 4;
    const int ROUNDS = 100;
    const std::vector<std::string> dirs{"", "a"};
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    for (int i = 0; i < PIDS; ++i) {
        sleepers.push_back(std::make_unique<Sleeper>());
        ASSERT_TRUE(ListedNowhere(sleepers.back()->pid));
    }
    for (const auto& sleeper : sleepers) {
        AppendPlainly("a", std::to_string(sleeper->pid));
        AppendPlainly("a/b", std::to_string(sleeper->pid));
    }
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd firstRounds(pipeFds[0]);
    UniqueFd firstRoundDone(pipeFds[1]);
    // Exits 0 when every move succeeded and every look found the pid in one of the two lists.
    const auto mover = [&](size_t offset) {
        int wrong = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            for (size_t i = 0; i < sleepers.size(); ++i) {
                const std::string& dir = dirs[(static_cast<size_t>(round) + i + offset) % dirs.size()];
                wrong += WriteError(ProcsOf(dir), std::to_string(sleepers[i]->pid)) != 0;
                const std::string seen = CgroupOf(sleepers[i]->pid);
                wrong += seen != "/" && seen != "/a";
            }
            if (round == 0) {
                wrong += write(firstRoundDone.Get(), "x", 1) != 1;
            }
        }
        return wrong == 0 ? 0 : 1;
    };
    ChildProcess first([&] { return mover(0); });
    ChildProcess second([&] { return mover(1); });
    firstRoundDone.Reset();

    const std::string lockFile = qx::sim::CpusetLockFile();
    UniqueFd lock(open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(lock.Get(), 0) << lockFile;
    char done[2];
    ASSERT_TRUE(ReadWithin(firstRounds.Get(), done, sizeof(done))) << "both have moved every pid once";
    int looks = 0;
    int wrongLooks = 0;
    std::string wrongLook;
    const auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
    for (bool moving = true; moving && std::chrono::steady_clock::now() < deadline;) {
        moving = !ChildEnded(first.Pid()) || !ChildEnded(second.Pid());
        ASSERT_EQ(flock(lock.Get(), LOCK_EX), 0);
        for (const auto& sleeper : sleepers) {
            const std::vector<std::string> lists = ListsNaming(std::to_string(sleeper->pid));
            if (lists.size() != 1) {
                ++wrongLooks;
                wrongLook = std::to_string(sleeper->pid) + " in " + std::to_string(lists.size()) + " lists:";
                for (const auto& list : lists) {
                    wrongLook += " '" + list + "'";
                }
            }
        }
        ASSERT_EQ(flock(lock.Get(), LOCK_UN), 0);
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(wrongLooks, 0) << "of " << looks << " looks; the last: " << wrongLook;
    for (const auto& sleeper : sleepers) {
        EXPECT_EQ(ListsNaming(std::to_string(sleeper->pid)).size(), 1u) << sleeper->pid;
    }
}

// A plain, empty list put back in place of what a test planted there when it goes, so that TearDown can remove
// the cgroup whatever happened.
struct PlainListAgain {
    std::string path;
    ~PlainListAgain()
    {
        unlink(path.c_str());
        std::ofstream{path};
    }
};

// A FIFO a test planted where a cgroup's list belongs, which someone holds open for writing or nobody does: the
// removal neither waits on it nor takes the cgroup as empty, and leaves it as it was.
TEST_F(SimCgroupTest, AFifoForAListHoldsNoRemoval)
{
    const std::string procs = ROOT + "a/cgroup.procs";
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held open for writing" : "held by nobody");
        ASSERT_EQ(mkdir((ROOT + "a").c_str(), 0755), 0);
        {
            ASSERT_EQ(unlink(procs.c_str()), 0);
            const PlainListAgain restore{procs};
            ASSERT_EQ(mkfifo(procs.c_str(), 0600), 0);
            UniqueFd writer(held ? open(procs.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1);
            ASSERT_EQ(writer.Get() >= 0, held);
            const int removal = ChildProcess([&] { return rmdir((ROOT + "a").c_str()) == 0 ? 0 : errno; }).Wait();
            EXPECT_EQ(removal, EBUSY) << "-1: still waiting after " << HANG_LIMIT.count() << " minutes";
            struct stat info {
            };
            ASSERT_EQ(lstat(procs.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        }
        ASSERT_EQ(rmdir((ROOT + "a").c_str()), 0);
    }
}

// The tree is open to every user, as the kernel's hierarchy is; its lock is root's alone. A process of another
// user can neither take it nor, holding locks of whatever it can open in the tree, stall a move; a look it makes
// through the library cannot take the lock, says so and fails rather than read the lists unlocked.
TEST_F(SimCgroupTest, AnUnprivilegedProcessCannotTakeTheTreesLock)
{
    const std::string lockFile = qx::sim::CpusetLockFile();
    ASSERT_FALSE(lockFile.empty());
    MakeCgroups();
    Sleeper sleeper;
    char errName[] = "/tmp/simcgroup_testXXXXXX";
    UniqueFd err(mkstemp(errName));
    ASSERT_GE(err.Get(), 0);
    const struct Removed {
        std::string path;
        ~Removed() { unlink(path.c_str()); }
    } removeErr{errName};
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd fromHolder(pipeFds[0]);
    UniqueFd toParent(pipeFds[1]);
    // What the other user's process found: the errno of its open of the lock file, of its look at its own
    // cgroup, and whether it holds a lock of the tree's root directory (1).
    std::array<int, 3> found{-1, -1, -1};
    ChildProcess holder([&] {
        if (dup2(err.Get(), STDERR_FILENO) < 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 1;
        }
        found[0] = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? errno : 0;
        found[1] =
            open(("/proc/" + std::to_string(getpid()) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC) < 0 ? errno : 0;
        const int root = open(ROOT.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        found[2] = root >= 0 && flock(root, LOCK_EX) == 0 ? 1 : 0;
        if (write(toParent.Get(), found.data(), sizeof(found)) != static_cast<ssize_t>(sizeof(found))) {
            return 1;
        }
        for (;;) {
            pause();
        }
    });
    toParent.Reset();
    ASSERT_TRUE(ReadWithin(fromHolder.Get(), found.data(), sizeof(found)));
    EXPECT_EQ(found[0], EACCES) << "the lock file opened";
    EXPECT_EQ(found[1], EACCES) << "the look through the library";
    EXPECT_EQ(found[2], 1) << "the tree's root is open to every user";
    EXPECT_EQ(qx::sim::FileText(errName),
              "simcgroup: cannot lock the cpuset tree: " + lockFile + ": Permission denied\n");

    const std::string pid = std::to_string(sleeper.pid);
    EXPECT_EQ(ChildProcess([&] { return WriteError("a/cgroup.procs", pid); }).Wait(), 0)
        << "-1: a move still waiting after " << HANG_LIMIT.count() << " minutes";
    EXPECT_EQ(ListsNaming(pid), std::vector<std::string>{"a"});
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

// The text of a file read with the plain calls, which the library does not serve.
std::string PlainText(const std::string& path)
{
    std::string text;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[256];
    for (ssize_t n = 0; fd.Get() >= 0 && (n = read(fd.Get(), buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A value changes in one step, as the kernel's files do: a reader, also one that reads without the library, finds
// the old value or the new one while a writer changes it over and over, never an empty or a partial one; an open
// for writing never empties the file. A descriptor of a removed cgroup's file writes to no cgroup, also once another
// is made under its name.
TEST_F(SimCgroupTest, AValueChangesInOneStepAndARemovedCgroupsFileWritesNowhere)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    const std::string both = qx::sim::CurrentMachine()->CpuCount() > 1 ? "0-1" : "0";
    struct Case {
        std::string path;
        std::array<std::string, 2> values;
        std::array<std::string, 2> read;
    };
    std::vector<Case> cases = {{ROOT + "c/cpuset.cpus", {"0", both}, {"0\n", both + "\n"}}};
    Sleeper sleeper;
    if (!qx::sim::PreferredCpusetFile(1, 1).empty()) {
        const std::string task = std::to_string(sleeper.pid);
        cases.push_back({"/proc/" + task + "/task/" + task + "/preferred_cpuset", {"2,3,", "4,"}, {"2,3,", "4,"}});
        ASSERT_TRUE(qx::sim::ReplaceFileText(qx::sim::PreferredCpusetFile(sleeper.pid, sleeper.pid), "4,"));
    }
    if (std::getenv(qx::sim::RPS_MASK_ENV) != nullptr) {
        // Kept in the kernel's form, over the machine's 4 CPUs.
        cases.push_back({qx::sim::LOOPBACK_RPS_PATH, {"3", "c"}, {"3\n", "c\n"}});
        ASSERT_TRUE(qx::sim::ReplaceFileText(qx::sim::LOOPBACK_RPS_PATH, "c\n"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string file =
            c.path.compare(0, 6, "/proc/") == 0 ? qx::sim::PreferredCpusetFile(sleeper.pid, sleeper.pid) : c.path;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; i < 1000; ++i) {
                UniqueFd fd(open(c.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                const std::string& value = c.values[i % 2];
                EXPECT_EQ(write(fd.Get(), value.data(), value.size()), static_cast<ssize_t>(value.size()));
            }
            done = true;
        });
        // Each look finds one of the two values; which of them a loaded machine lets it see is its own affair.
        std::set<std::string> seen;
        do {
            seen.insert(PlainText(file));
        } while (!done);
        writer.join();
        seen.erase(c.read[0]);
        seen.erase(c.read[1]);
        EXPECT_TRUE(seen.empty()) << "read: '" << *seen.begin() << "'";
    }

    UniqueFd removed(open((ROOT + "c/cpuset.cpus").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(removed.Get(), 0);
    ASSERT_EQ(rmdir((ROOT + "c").c_str()), 0);
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    EXPECT_EQ(write(removed.Get(), "0", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(Text("c/cpuset.cpus"), "\n") << "the new cgroup's list";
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

// A write of nothing is no value: the kernel's cgroupfs and sysfs answer it with 0 before the file's own handler
// sees it, and the file keeps its value; so it is for a preferred CPU set. A newline alone is the empty list on a
// list file and a preferred set, the empty mask on the steering mask ("0\n" on the machine's 4 CPUs), and EINVAL on
// cgroup.procs and on a flag, as the kernel's parsers (kstrtoint, kstrtoull, bitmap_parse) answer an empty text.
// An open for writing empties none of them, and the mask is known whichever path leads to it.
TEST_F(SimCgroupTest, AWriteOfNothingChangesNoValueAndANewlineIsTheEmptyList)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    struct Case {
        std::string path;
        // Where the value is read back, when not at `path`.
        std::string file;
        std::string value;
        // How the file reads with `value` written.
        std::string read;
        int newlineError;
        // How it reads once a newline alone is taken.
        std::string newlineRead;
    };
    std::vector<Case> cases = {
        {ROOT + "c/cpuset.cpus", "", "0", "0\n", 0, "\n"},
        {ROOT + "a/cpuset.memory_migrate", "", "1", "1\n", EINVAL, ""},
        {ROOT + "a/cgroup.procs", "", pid, pid + "\n", EINVAL, ""},
    };
    if (!qx::sim::PreferredCpusetFile(1, 1).empty()) {
        cases.push_back({"/proc/" + pid + "/task/" + pid + "/preferred_cpuset",
                         qx::sim::PreferredCpusetFile(sleeper.pid, sleeper.pid), "2,3,", "2,3,", 0, "\n"});
    }
    if (std::getenv(qx::sim::RPS_MASK_ENV) != nullptr) {
        std::unique_ptr<char, decltype(&free)> queue(realpath(qx::sim::LOOPBACK_QUEUE_PATH, nullptr), free);
        ASSERT_NE(queue, nullptr);
        cases.push_back({qx::sim::LOOPBACK_RPS_PATH, "", "3", "3\n", 0, "0\n"});
        // Through the interface's directory under /sys/devices, where the kernel's link leads.
        cases.push_back({std::string(queue.get()) + "/rps_cpus", qx::sim::LOOPBACK_RPS_PATH, "c", "c\n", 0, "0\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string file = c.file.empty() ? c.path : c.file;
        ASSERT_EQ(FileWriteError(c.path, c.value), 0);
        EXPECT_EQ(qx::sim::FileText(file), c.read);
        UniqueFd fd(open(c.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_GE(fd.Get(), 0);
        EXPECT_EQ(qx::sim::FileText(file), c.read) << "emptied by the open";
        EXPECT_EQ(write(fd.Get(), "", 0), 0);
        fd.Reset();
        EXPECT_EQ(qx::sim::FileText(file), c.read) << "changed by a write of nothing";
        EXPECT_EQ(FileWriteError(c.path, "\n"), c.newlineError);
        EXPECT_EQ(qx::sim::FileText(file), c.newlineError == 0 ? c.newlineRead : c.read);
    }
}

// The steering mask takes a write as store_rps_map does (bitmap_parse over the machine's CPUs, nr_cpu_ids) and
// shows it as show_rps_map does: a text it refuses fails with the kernel's errno and leaves the mask as it was.
// Run on a machine of 4 CPUs (one word, of one digit) and of 40 (two words, the first of two digits).
TEST(SimRpsMask, AWriteIsParsedAsTheKernelParsesItAndTheMaskShownInTheKernelsForm)
{
    if (std::getenv(qx::sim::RPS_MASK_ENV) == nullptr) {
        GTEST_SKIP() << "needs sim-machine --rps";
    }
    struct Case {
        std::string text;
        int error;
        // How the mask reads once the text is taken.
        std::string read;
    };
    const std::vector<Case> fourCpus = {
        {"3", 0, "3\n"},
        {"c\n", 0, "c\n"},
        {"0000000F", 0, "f\n"},
        // Separators around a word, and empty words, count for nothing; the text ends at its first newline.
        {" ,5, ", 0, "5\n"},
        {"9\nzz", 0, "9\n"},
        {"0", 0, "0\n"},
        {",", 0, "0\n"},
        {"\n", 0, "0\n"},
        {"x", EINVAL, ""},
        {"0x3", EINVAL, ""},
        {"-1", EINVAL, ""},
        {"g00000000", EINVAL, ""},
        // A CPU at or past the machine's 4, a word the machine has no room for, a word of 9 digits.
        {"10", EOVERFLOW, ""},
        {"0,3", EOVERFLOW, ""},
        {"000000003", EOVERFLOW, ""},
    };
    const std::vector<Case> fortyCpus = {
        {"3", 0, "00,00000003\n"},
        {"1,0", 0, "01,00000000\n"},
        {"ff,ffffffff\n", 0, "ff,ffffffff\n"},
        // White space separates words as a comma does.
        {"80 1", 0, "80,00000001\n"},
        {"0", 0, "00,00000000\n"},
        {"\n", 0, "00,00000000\n"},
        {"3,x", EINVAL, ""},
        // CPU 40, and a third word.
        {"100,0", EOVERFLOW, ""},
        {"1,0,0", EOVERFLOW, ""},
    };
    const unsigned cpus = qx::sim::CurrentMachine()->CpuCount();
    ASSERT_TRUE(cpus == 4 || cpus == 40) << cpus;
    const std::string before = "before\n";
    for (const Case& c : cpus == 4 ? fourCpus : fortyCpus) {
        SCOPED_TRACE("'" + c.text + "'");
        ASSERT_TRUE(qx::sim::ReplaceFileText(qx::sim::LOOPBACK_RPS_PATH, before));
        EXPECT_EQ(FileWriteError(qx::sim::LOOPBACK_RPS_PATH, c.text), c.error);
        EXPECT_EQ(qx::sim::FileText(qx::sim::LOOPBACK_RPS_PATH), c.error == 0 ? c.read : before);
    }
}

// The files in `dir` and below, sorted, one line each: "name: text" with its newlines written "\n", "name/" for a
// directory; "absent" when there is no `dir`.
std::string Snapshot(const std::string& dir, const std::string& prefix = "")
{
    struct stat info {
    };
    if (prefix.empty() && lstat(dir.c_str(), &info) != 0) {
        return "absent";
    }
    std::vector<std::string> lines;
    for (const std::string& name : qx::sim::DirEntries(dir, true)) {
        lines.push_back(prefix + name + "/\n" + Snapshot(dir + "/" + name, prefix + name + "/"));
    }
    for (const std::string& name : qx::sim::DirEntries(dir, false)) {
        std::string text = qx::sim::FileText(dir + "/" + name);
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
            text.replace(at, 1, "\\n");
        }
        lines.push_back(prefix + name + ": " + text + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string snapshot;
    for (const std::string& line : lines) {
        snapshot += line;
    }
    return snapshot;
}

// Set in a child that is to die at the given step of the library's call: the steps left until then.
int g_stepsLeft = 0;

// A simulated mkdir, rmdir and move of a pid are each one step, as the kernel's are: a caller killed after any
// change it made to the file system, also one inside the replacement of a list, leaves the tree as it was or as the
// call makes it, for the next caller of the library, which finishes or removes what was left before it looks. A
// cgroup made or removed half way is never in the tree, not even for a look without the library. Each call runs in
// a child killed at its first step, then its second, and so on until one call ends unkilled.
TEST_F(SimCgroupTest, ACallerKilledInsideACallLeavesTheTreeAsBeforeOrAsAfter)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    const struct RemovedAtTheEnd {
        ~RemovedAtTheEnd() { rmdir((ROOT + "a/d").c_str()); }
    } removeMade;
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    const std::string made = "cgroup.clone_children: 0\\n\n"
                             "cgroup.procs: \n"
                             "cpuset.cpus: \\n\n"
                             "cpuset.memory_migrate: 0\\n\n"
                             "cpuset.mems: \\n\n"
                             "notify_on_release: 0\\n\n";
    const std::string placed = "cgroup.clone_children: 0\\n\n"
                               "cgroup.procs: \n"
                               "cpuset.cpus: 0\\n\n"
                               "cpuset.memory_migrate: 0\\n\n"
                               "cpuset.mems: 0\\n\n"
                               "notify_on_release: 0\\n\n";
    const auto listsNaming = [&pid] {
        std::string lists;
        for (const std::string& list : ListsNaming(pid)) {
            lists += "'" + list + "'";
        }
        return lists;
    };
    const struct {
        const char* name;
        std::function<void()> setUp; // brings the tree to where the call starts
        std::function<int()> call;   // in the child: 0 when the call succeeded, else its errno
        std::function<std::string()> look;
        std::string before;
        std::string after;
        bool hiddenWithoutTheLibrary; // also a look without the library finds it before or after
    } cases[] = {
        {"mkdir", [] { rmdir((ROOT + "a/d").c_str()); },
         [] { return mkdir((ROOT + "a/d").c_str(), 0755) == 0 ? 0 : errno; }, [] { return Snapshot(ROOT + "a/d"); },
         "absent", made, true},
        {"rmdir",
         [] {
             if (mkdir((ROOT + "c").c_str(), 0755) == 0) {
                 ASSERT_EQ(WriteError("c/cpuset.cpus", "0"), 0);
                 ASSERT_EQ(WriteError("c/cpuset.mems", "0"), 0);
             }
         },
         [] { return rmdir((ROOT + "c").c_str()) == 0 ? 0 : errno; }, [] { return Snapshot(ROOT + "c"); }, placed,
         "absent", true},
        {"a move of a pid", [&pid] { ASSERT_EQ(WriteError("a/cgroup.procs", pid), 0); },
         [&pid] { return WriteError("a/b/cgroup.procs", pid); }, listsNaming, "'a'", "'a/b'", false},
    };
    const std::string staging = ROOT + qx::sim::CPUSET_STAGING;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int step = 1;
        bool leftStaged = false;
        for (bool killed = true; killed; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            ASSERT_NO_FATAL_FAILURE(c.setUp());
            ASSERT_EQ(c.look(), c.before);
            g_stepsLeft = step;
            ChildProcess child([&c] {
                simcgroup::SetStepHook([](const char*) {
                    if (--g_stepsLeft == 0) {
                        raise(SIGKILL);
                    }
                });
                return c.call();
            });
            siginfo_t end{};
            ASSERT_TRUE(WaitFor([&child] { return ChildEnded(child.Pid()); }) &&
                        waitid(P_PID, static_cast<id_t>(child.Pid()), &end, WEXITED | WNOWAIT) == 0)
                << "still running after " << HANG_LIMIT.count() << " minutes";
            killed = end.si_code == CLD_KILLED && end.si_status == SIGKILL;
            const int status = child.Wait();
            ASSERT_TRUE(killed || status == 0) << std::strerror(status);
            leftStaged = leftStaged || Snapshot(staging) != "";
            if (c.hiddenWithoutTheLibrary) {
                const std::string seen = c.look();
                EXPECT_TRUE(seen == c.before || seen == c.after) << "without the library:\n" << seen;
            }
            EXPECT_EQ(CgroupOf(getpid()), "/") << "the look through the library";
            const std::string seen = c.look();
            EXPECT_TRUE(seen == c.before || seen == c.after) << seen;
            EXPECT_EQ(Snapshot(staging), "") << "left staged";
            if (!killed) {
                EXPECT_EQ(seen, c.after);
            }
            ASSERT_LT(step, 100) << "killed at every step";
        }
        EXPECT_GT(step, 3) << "steps to kill at";
        EXPECT_TRUE(leftStaged) << "no kill left anything for the next caller";
    }
    EXPECT_EQ(mkdir((ROOT + qx::sim::CPUSET_STAGING + "/x").c_str(), 0755), -1) << "a name with a dot is no cgroup";
    EXPECT_EQ(errno, EINVAL);
}

// A descriptor writes into the cgroup it was opened in, as the kernel's do: to the file now at its name when the
// value was replaced since the open, and to no cgroup (ENODEV) once that cgroup was removed, also when another was
// made under its name since.
TEST_F(SimCgroupTest, ADescriptorWritesIntoTheCgroupItWasOpenedInOnly)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    UniqueFd opened(open((ROOT + "c/cpuset.cpus").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(opened.Get(), 0);
    ASSERT_EQ(WriteError("c/cpuset.cpus", "1"), 0);
    EXPECT_EQ(write(opened.Get(), "0-1", 3), 3);
    EXPECT_EQ(Text("c/cpuset.cpus"), "0-1\n") << "the value replaced since the open";
    ASSERT_EQ(rmdir((ROOT + "c").c_str()), 0);
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    EXPECT_EQ(write(opened.Get(), "0", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(Text("c/cpuset.cpus"), "\n") << "the new cgroup's list";
}

// Standard error of this process, and of the children it forks, goes to a file while the object lives.
class StderrToFile
{
public:
    StderrToFile() : saved(dup(STDERR_FILENO))
    {
        char name[] = "/tmp/simcgroup_testXXXXXX";
        UniqueFd file(mkstemp(name));
        path = name;
        ok = saved.Get() >= 0 && file.Get() >= 0 && dup2(file.Get(), STDERR_FILENO) == STDERR_FILENO;
    }
    ~StderrToFile()
    {
        if (saved.Get() >= 0) {
            dup2(saved.Get(), STDERR_FILENO);
        }
        unlink(path.c_str());
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    bool Ok() const { return ok; }
    std::string Text() const { return qx::sim::FileText(path); }

private:
    UniqueFd saved;
    std::string path;
    bool ok = false;
};

// The library's own failures in its staging directory are said with their cause and answered as the kernel's call
// answers a change it cannot make, never with an errno the kernel never gives there (ENOENT or EEXIST for a move):
// a move it cannot record and a cgroup it cannot make aside are ENOMEM, a cgroup it cannot rename away EBUSY. A
// process that cannot open the staging directory takes no lock, and says so.
TEST_F(SimCgroupTest, ItsOwnFailuresSayTheirCauseAndAnswerAsTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    Sleeper sleeper;
    const std::string pid = std::to_string(sleeper.pid);
    ASSERT_EQ(WriteError("a/cgroup.procs", pid), 0) << "this process has opened the staging directory";
    const std::string staging = ROOT + qx::sim::CPUSET_STAGING;
    const std::string aside = staging + "-aside";
    ASSERT_EQ(rename(staging.c_str(), aside.c_str()), 0);
    const struct PutBack {
        std::string from;
        std::string to;
        ~PutBack() { rename(from.c_str(), to.c_str()); }
    } putBack{aside, staging};
    std::string said;
    {
        const StderrToFile err;
        ASSERT_TRUE(err.Ok());
        EXPECT_EQ(WriteError("c/cgroup.procs", pid), ENOMEM);
        EXPECT_EQ(mkdir((ROOT + "a/d").c_str(), 0755), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(rmdir((ROOT + "c").c_str()), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(ChildProcess([&pid] { return WriteError("c/cgroup.procs", pid); }).Wait(), ENOENT)
            << "a process that opens the staging directory first";
        said = err.Text();
    }
    const std::string missing = ": No such file or directory\n";
    EXPECT_EQ(said, "simcgroup: cannot record the move: " + staging + "/move" + missing +
                        "simcgroup: cannot make the cgroup: " + staging + "/cgroup" + missing +
                        "simcgroup: cannot remove the cgroup: " + ROOT + "c" + missing +
                        "simcgroup: cannot lock the cpuset tree: " + staging + missing);
    EXPECT_EQ(ListsNaming(pid), std::vector<std::string>{"a"});
    ASSERT_EQ(rename(aside.c_str(), staging.c_str()), 0);
    EXPECT_EQ(WriteError("c/cgroup.procs", pid), 0);
    EXPECT_EQ(ListsNaming(pid), std::vector<std::string>{"c"});
}

// What the step hook of the next test plants: a FIFO in place of a new cgroup's file as the cgroup is made aside
// (and errno left as EXDEV), a mount in a removed cgroup as it is renamed away, so that it cannot be taken apart.
std::string g_planted;
bool g_mounted = false;

void PlantInStaging(const char* step)
{
    const std::string staging = ROOT + qx::sim::CPUSET_STAGING;
    if (std::strcmp(step, "cgroup made aside") == 0) {
        g_planted = staging + "/cgroup/cgroup.procs";
        mkfifo(g_planted.c_str(), 0600);
        errno = EXDEV;
    } else if (std::strcmp(step, "cgroup renamed away") == 0) {
        g_planted = staging + "/removed/held";
        // Past the library, whose lock the caller of the hook holds.
        g_mounted = syscall(SYS_mkdirat, AT_FDCWD, g_planted.c_str(), 0700) == 0 &&
                    mount("none", g_planted.c_str(), "tmpfs", 0, nullptr) == 0;
    }
}

// The descriptors this process holds.
size_t OpenDescriptors()
{
    return qx::sim::DirEntries("/proc/self/fd", false).size();
}

// A new cgroup whose file cannot be written aside is ENOMEM with the cause said, not the errno some earlier call
// left. A removed cgroup that cannot be taken apart (a mount stands in it) is tried again at each lock taken
// without holding one more descriptor each time, and while it stands there a removal is EBUSY with the cause said,
// not EEXIST; once it can go, it goes at the next lock taken.
TEST_F(SimCgroupTest, WhatItCannotTakeApartCostsNoDescriptorAndNoWrongErrno)
{
    ASSERT_NO_FATAL_FAILURE(MakeCgroups());
    const struct Unhooked {
        ~Unhooked()
        {
            simcgroup::SetStepHook(nullptr);
            if (g_mounted) {
                umount2(g_planted.c_str(), MNT_DETACH);
            }
        }
    } unhook;
    const StderrToFile err;
    ASSERT_TRUE(err.Ok());
    simcgroup::SetStepHook(PlantInStaging);
    EXPECT_EQ(mkdir((ROOT + "a/d").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), 0);
    simcgroup::SetStepHook(nullptr);
    if (!g_mounted) {
        GTEST_SKIP() << "cannot mount in the staging directory";
    }
    const std::string removed = ROOT + qx::sim::CPUSET_STAGING + "/removed";
    struct stat info {
    };
    ASSERT_EQ(stat(removed.c_str(), &info), 0) << "taken apart whatever stands in it";
    const size_t held = OpenDescriptors();
    for (int look = 0; look < 5; ++look) {
        EXPECT_EQ(CgroupOf(getpid()), "/");
    }
    EXPECT_EQ(OpenDescriptors(), held) << "after 5 locks taken";
    ASSERT_EQ(mkdir((ROOT + "c").c_str(), 0755), 0);
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    const std::string staged = ROOT + qx::sim::CPUSET_STAGING + "/cgroup/cgroup.procs";
    EXPECT_EQ(err.Text(), "simcgroup: cannot make the cgroup: " + staged + ": Invalid argument\n" +
                              "simcgroup: cannot remove the cgroup: " + ROOT + "c: File exists\n");

    ASSERT_EQ(umount2(g_planted.c_str(), MNT_DETACH), 0);
    g_mounted = false;
    EXPECT_EQ(CgroupOf(getpid()), "/");
    EXPECT_NE(stat(removed.c_str(), &info), 0) << "taken apart at the next lock";
    EXPECT_EQ(rmdir((ROOT + "c").c_str()), 0);
}

} // namespace
