/*
 * Tests the /proc and /sys readers in two ways. The parsers get fixed text through string streams,
 * which pins down which lines count and how malformed values are refused. The live readers are
 * checked against this machine, against forked children, or against the simulated machine. Forked
 * children are either blocked on a held pipe or paused, and they are killed and reaped at the end,
 * so no test leaves a process behind. Checks on live processes poll with WaitFor, because exec and
 * exit change /proc while the test runs.
 */
#include "src/common/procfs_util.h"
#include "src/common/unique_fd.h"
#include "tests/hang_limit.h"

#include "tests/sim/machine_current.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{

// Lets each table row be a plain string; ParseCpuType reads any istream.
int CpuType(const std::string& text)
{
    std::istringstream in(text);
    return ParseCpuType(in);
}

} // namespace

TEST(ParseCpuType, DecidesOnTheFirstTwoRecognisedLines)
{
    struct Case {
        const char* text;
        int type;
    };
    // In row two, implementer 0x48 and then part 0xd02 give 1, and the later implementer 0x41 is
    // ignored. Any chip not recognised gives 4, as do empty text and an implementer alone. In the
    // x86 rows, family 72 with model 3329 gives 0 even with a model name line between them.
    const Case cases[] = {
        {"processor\t: 0\nBogoMIPS\t: 200.00\nCPU implementer\t: 0x48\nCPU architecture: 8\n"
         "CPU variant\t: 0x1\nCPU part\t: 0xd01\n",
         0},
        {"CPU implementer\t: 0x48\nCPU part\t: 0xd02\nCPU implementer\t: 0x41\n", 1},
        {"CPU implementer\t: 0x48\nCPU part\t: 0xd06\n", 2},
        {"CPU implementer\t: 0x48\nCPU part\t: 0xd03\n", 4},
        {"CPU implementer\t: 0x41\nCPU part\t: 0xd02\n", 4},
        {"CPU implementer\t: 0x48\n", 4},
        {"", 4},
        // x86: family and model decide; "model name" is not a model line.
        {"vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: Xeon\n", 4},
        {"cpu family\t: 72\nmodel name\t: x\nmodel\t\t: 3329\n", 0},
        // A ':' without value must not be read past; the line still counts.
        {"CPU implementer\t:\nCPU part\t: 0xd01\n", 4},
        {"CPU implementer\t: 0x48\nCPU part:\n", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CpuType(c.text), c.type) << c.text;
    }
}

TEST(ParseCpuType, LongLinesAreReadInPieces)
{
    // The tail of an over-long line is read as a line of its own.
    std::string text = std::string(127, 'x') + "CPU implementer : 0x48\nCPU part : 0xd02\n";
    // Expecting 1 means the text after the 127 x's is still recognised as the implementer line,
    // rather than the whole over-long line being dropped.
    EXPECT_EQ(CpuType(text), 1);
}

TEST(ProcfsGetCpuType, ThisMachine)
{
    std::ifstream in("/proc/cpuinfo");
    ASSERT_TRUE(in.is_open());
    // The expected value comes from parsing the real file, so this checks that ProcfsGetCpuType
    // reads /proc/cpuinfo, not how it classifies.
    int expect = ParseCpuType(in);
    EXPECT_EQ(ProcfsGetCpuType(), expect);
}

TEST(ParseMemFree, NodeMeminfo)
{
    std::istringstream node("Node 0 MemTotal:       16318412 kB\nNode 0 MemFree:         9876543 kB\n"
                            "Node 0 MemUsed:         6441869 kB\n");
    // Only the MemFree line's number is taken, in kB as written; a file with no "MemFree:" gives
    // 0.
    EXPECT_EQ(ParseMemFree(node), 9876543UL);
    std::istringstream none("Node 0 MemTotal: 1 kB\nno colon MemFree 5\n");
    EXPECT_EQ(ParseMemFree(none), 0UL);
}

TEST(GetNumaFreeMem, RealAndMissingNode)
{
    // A node id beyond any machine's gives 0, the same answer as no free memory.
    EXPECT_EQ(GetNumaFreeMem(100000), 0UL);
    std::ifstream in("/sys/devices/system/node/node0/meminfo");
    if (!in.is_open()) {
        GTEST_SKIP() << "no node0 meminfo";
    }
    EXPECT_GT(GetNumaFreeMem(0), 0UL);
}

TEST(ParseProcStatus, NameAndParent)
{
    ProcStatus s;
    // The name keeps its inner blank. In the next case a negative PPid fails the parse, but the
    // name already read is kept and ppid stays 0. A missing Name fails even with a valid PPid.
    std::istringstream ok("Name:\tmy prog\nUmask:\t0022\nState:\tS\nPPid:\t42\nTracerPid: 0\n");
    EXPECT_TRUE(ParseProcStatus(ok, s));
    EXPECT_EQ(s.name, "my prog");
    EXPECT_EQ(s.ppid, 42U);

    ProcStatus bad;
    std::istringstream badPpid("Name:\tx\nPPid:\t-4\n");
    EXPECT_FALSE(ParseProcStatus(badPpid, bad));
    EXPECT_EQ(bad.name, "x");
    EXPECT_EQ(bad.ppid, 0U);

    ProcStatus noName;
    std::istringstream missing("PPid:\t1\n");
    EXPECT_FALSE(ParseProcStatus(missing, noName));
}

TEST(ParseCmdline, JoinsArgumentsAfterTheProgram)
{
    using namespace std::string_literals;
    // Entries are NUL-separated: the program is dropped, empty arguments are skipped, and the rest
    // are joined by one blank. The last case shows that leading empty entries are passed over
    // before the program is dropped.
    EXPECT_EQ(ParseCmdline("prog\0-a\0\0b c\0"s), "-a b c");
    EXPECT_EQ(ParseCmdline("prog\0"s), "");
    EXPECT_EQ(ParseCmdline(""s), "");
    EXPECT_EQ(ParseCmdline("\0\0prog\0x"s), "x");
}

TEST(ParseNumaMaps, CountsNodesInsideTheTable)
{
    std::istringstream in("00400000 default file=/usr/bin/x mapped=3 N0=2 N1=1 kernelpagesize_kB=4\n"
                          "00600000 interleave:0-1 anon=5 dirty=5 N1=5 N=4 N0= N7=9 N99999999999=1\n"
                          "00700000 default file=/tmp/a\\040N1=3 N1=x3 Nx=1 N1=99999999999 N\n");
    std::vector<unsigned int> pages(2, 0);
    ParseNumaMaps(in, pages);
    // The N1 total is 1 + 5 = 6, so the N1 inside the escaped file name, N1=x3 and the overflowing
    // N1=99999999999 add nothing.
    EXPECT_EQ(pages, (std::vector<unsigned int>{6, 6}));
}

TEST(ProcessGetMemDistribution, OwnProcessAndMissingProcess)
{
    std::vector<unsigned int> pages{7, 7, 7};
    // On failure the table is resized to the node count and zeroed: {7,7,7} becomes {0,0}.
    EXPECT_FALSE(ProcessGetMemDistribution(-5, pages, 2));
    EXPECT_EQ(pages, (std::vector<unsigned int>{0, 0}));
    if (!std::ifstream("/proc/self/numa_maps").is_open()) {
        GTEST_SKIP() << "kernel without numa_maps";
    }
    EXPECT_TRUE(ProcessGetMemDistribution(getpid(), pages, 1));
    ASSERT_EQ(pages.size(), 1U);
    EXPECT_GT(pages[0], 0U);
}

TEST(ParseKernelVersion, Table)
{
    struct Case {
        const char* line;
        const char* version;
    };
    // Only a "Linux version" line followed by more text gives a version, cut to major.minor:
    // 5.10.0-60.aarch64 gives 5.10. A lone 6, a version that ends the line, or another prefix
    // gives "".
    const Case cases[] = {
        {"Linux version 5.10.0-60.aarch64 (gcc) #1 SMP", "5.10"},
        {"Linux version 6.6 (builder)", "6.6"},
        {"Linux version 6 (builder)", ""},
        {"Linux version 6.6.1", ""},
        {"Darwin 6.6.1 x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseKernelVersion(c.line), c.version) << c.line;
    }
}

TEST(GetKernelVersion, ThisMachine)
{
    std::string v = GetKernelVersion();
    ASSERT_FALSE(v.empty());
    // find equals rfind only when there is at most one dot, so the result is cut to major.minor.
    EXPECT_EQ(v.find('.'), v.rfind('.'));
}

TEST(GetCpuPhyPacketId, RealAndMissingCpu)
{
    // A CPU with no topology entry gives -1.
    EXPECT_EQ(GetCpuPhyPacketId(1000000U), -1);
    if (!std::ifstream("/sys/devices/system/cpu/cpu0/topology/physical_package_id").is_open()) {
        GTEST_SKIP() << "no topology";
    }
    EXPECT_GE(GetCpuPhyPacketId(0U), 0);
}

// A forked child whose standard input is a pipe this test holds open, so a child that reads it
// blocks until the test ends and leaves no grandchild behind.
class ChildProcess : public ::testing::Test
{
protected:
    template <typename Body> void Start(Body body)
    {
        int fds[2];
        // The child's stdin is the read end. The test holds the only write end, so a read in the
        // child blocks until TearDown closes it.
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(fds[0], STDIN_FILENO);
            close(fds[1]);
            body();
            // Runs only if body returns, for example when exec fails, and keeps the child out of
            // the rest of the test binary.
            _exit(127);
        }
        close(fds[0]);
        hold_ = fds[1];
    }
    void TearDown() override
    {
        if (hold_ >= 0) {
            close(hold_);
        }
        if (pid_ > 0) {
            // SIGKILL and then waitpid reap the child, whatever it was doing, so no zombie
            // outlives the test.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid_ = -1;
    int hold_ = -1;
};

TEST_F(ChildProcess, CommCmdlineAndStatus)
{
    // The arguments after the script include an empty one and "b c", which test skipping and
    // joining.
    Start([] { execl("/bin/sh", "sh", "-c", "read x; :", "-a", "", "b c", static_cast<char*>(nullptr)); });
    // exec sets the command name before the new argument block is in place: wait for both.
    WaitFor([this] { return ProcfsGetComm(pid_) == "sh" && !GetCmdline(pid_).empty(); });
    // "sh" and the empty argument are dropped and "b c" stays as written.
    EXPECT_EQ(GetCmdline(pid_), "-c read x; : -a b c");
    EXPECT_EQ(ProcfsGetComm(pid_), "sh");

    ProcStatus st;
    EXPECT_TRUE(GetProcStatus(static_cast<unsigned long>(pid_), st));
    EXPECT_EQ(st.name, "sh");
    // The child was forked by this process, so its parent is this process's pid.
    EXPECT_EQ(st.ppid, static_cast<uint64_t>(getpid()));

    // For a pid that does not exist, comm is "_unknown", cmdline is empty and the status read
    // fails.
    EXPECT_EQ(ProcfsGetComm(-1), "_unknown");
    EXPECT_EQ(GetCmdline(-1), "");
    EXPECT_FALSE(GetProcStatus(999999999UL, st));
}

TEST_F(ChildProcess, CommWithBlankGivesFirstWord)
{
    Start([] {
        // A comm with a blank is read back as its first word only. The read keeps the child alive
        // until teardown.
        prctl(PR_SET_NAME, "ab cd", 0, 0, 0);
        char c = 0;
        (void)!read(STDIN_FILENO, &c, 1);
    });
    WaitFor([this] { return ProcfsGetComm(pid_) == "ab"; });
    EXPECT_EQ(ProcfsGetComm(pid_), "ab");
}

// ---- The target machines, simulated: chip, nodes, sockets and SMT come from the launcher's flags.

TEST(SimulatedMachine, CpuTypeOfTheChip)
{
    QX_REQUIRE_SIM_MACHINE();
    const auto& chip = qx::sim::CurrentMachine()->chip;
    int expect = 4;
    if (chip.implementer == 0x48) {
        // Mirrors the cpuinfo table: implementer 0x48 with part d01, d02 or d06 gives 0, 1 or 2;
        // anything else gives 4.
        expect = chip.part == 0xd01 ? 0 : chip.part == 0xd02 ? 1 : chip.part == 0xd06 ? 2 : 4;
    }
    EXPECT_EQ(ProcfsGetCpuType(), expect);
}

TEST(SimulatedMachine, TopologyAndMemoryPerNode)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& m = *qx::sim::CurrentMachine();
    EXPECT_EQ(IsSmtEnable(), m.threadsPerCore > 1);
    for (unsigned node = 0; node < m.nodes; ++node) {
        // The simulated free memory is in MB and the reader answers in kB, so 512 is expected as
        // 524288.
        EXPECT_EQ(GetNumaFreeMem(static_cast<int>(node)), m.memFreeMb[node] * 1024) << node;
    }
    EXPECT_EQ(GetNumaFreeMem(static_cast<int>(m.nodes)), 0UL);
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        EXPECT_EQ(GetCpuPhyPacketId(cpu), static_cast<int>(m.SocketOfCpu(cpu))) << cpu;
    }
}

TEST(SimulatedMachine, NumaBalancingSwitch)
{
    QX_REQUIRE_SIM_MACHINE();
    EXPECT_EQ(ProcfsIsNbEnable(), qx::sim::CurrentMachine()->numaBalancing == 1);
    // Passing true writes "0" and disables balancing, and false enables it again, so the argument
    // is the opposite of the resulting state.
    ProcfsChangeNbState(true);
    std::string word;
    std::ifstream(NB_PATH) >> word;
    EXPECT_EQ(word, "0");
    EXPECT_FALSE(ProcfsIsNbEnable());
    ProcfsChangeNbState(false);
    EXPECT_TRUE(ProcfsIsNbEnable());
}

TEST(ParseTaskStat, StateAndStartTimeAfterAnyCommandName)
{
    struct Case {
        std::string line;
        bool ok;
        char state;
        uint64_t start;
    };
    // The start time 987654321 is the 19th token of tail, which is field 22 of the line. The
    // line's first three fields are pid, name and state.
    const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 987654321 1000 10 18446744073709551615";
    const std::vector<Case> cases = {
        {"4242 (helper) S" + tail, true, 'S', 987654321},
        // A name with blanks and parentheses: the fields start after the last one.
        {"4242 (a) b (c)) Z" + tail, true, 'Z', 987654321},
        {"4242 (helper) S 1 1", false, '?', 0},
        {"4242 helper S" + tail, false, '?', 0},
        {"4242 (helper) S 1 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 -5 1000", false, '?', 0},
        {"4242 (helper) S 1 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 99999999999999999999999 1", false, '?', 0},
    };
    // When a parse fails, state is left as '?' and startTime as 0. The failing cases are too few
    // fields, no parentheses, and a negative or overflowing start time.
    for (const Case& c : cases) {
        TaskStat stat;
        EXPECT_EQ(ParseTaskStat(c.line, stat), c.ok) << c.line;
        EXPECT_EQ(stat.state, c.state) << c.line;
        EXPECT_EQ(stat.startTime, c.start) << c.line;
    }
}

TEST(GetTaskStat, ThisProcessAndAZombieChild)
{
    TaskStat self;
    ASSERT_TRUE(GetTaskStat(getpid(), self));
    EXPECT_FALSE(self.IsZombie());
    EXPECT_TRUE(IsSameLiveTask(getpid(), self.startTime));
    // A task is the same live task only when the start time matches exactly.
    EXPECT_FALSE(IsSameLiveTask(getpid(), self.startTime + 1));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    TaskStat zombie;
    // Polls until the child has exited but is not yet reaped, so its stat still reads as a zombie.
    WaitFor([&] { return GetTaskStat(child, zombie) && zombie.IsZombie(); });
    EXPECT_TRUE(zombie.IsZombie());
    EXPECT_FALSE(IsSameLiveTask(child, zombie.startTime));
    waitpid(child, nullptr, 0);
    // Once reaped, the child's stat can no longer be read.
    EXPECT_FALSE(GetTaskStat(child, zombie));
}

// The task of an open /proc directory is the one asked about, by its start time: live while it runs, no longer
// once it is a zombie, and still not once it is reaped, whatever task may take its id.
TEST(GetTaskStat, TheTaskOfAnOpenDirectoryIsLiveUntilItEnds)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Kills and reaps the paused child on every way out, including a failed ASSERT.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    UniqueFd dir(open(("/proc/" + std::to_string(child)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.Get(), 0);
    TaskStat running;
    ASSERT_TRUE(GetTaskStatAt(dir.Get(), running));
    EXPECT_TRUE(IsSameLiveTaskAt(dir.Get(), running.startTime));
    EXPECT_FALSE(IsSameLiveTaskAt(dir.Get(), running.startTime + 1));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    TaskStat zombie;
    ASSERT_TRUE(WaitFor([&] { return GetTaskStatAt(dir.Get(), zombie) && zombie.IsZombie(); }));
    EXPECT_EQ(zombie.startTime, running.startTime);
    EXPECT_FALSE(IsSameLiveTaskAt(dir.Get(), running.startTime));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // The child is already reaped, so the Reaper must not signal a pid that may since belong to
    // another process.
    reaper.pid = 0;
    // The directory still refers to the reaped task, so it answers no rather than reading whatever
    // task took the id.
    EXPECT_FALSE(IsSameLiveTaskAt(dir.Get(), running.startTime));
}
