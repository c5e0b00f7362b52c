// The shipped tarvelin's start after a dead daemon, as a process, on a simulated machine with a scratch cpuset
// tree, preferred CPU sets served, the loopback queue's steering mask and a scratch /sys/class/net: it puts
// back what the record names exactly as its lines name it, and nothing else. Records planted as root could
// (a NUL in a path, a symbolic link in the tree, a thread's file under another thread's line, a container
// made again since, an owner that is no tarvelin) leave every other file as it was, byte for byte; a FIFO
// where the record names a cpuset list (a tree of plain directories) neither holds the start nor is written.
// And, on the host kernel's cpusets, the start after a daemon killed once it bound a thread of a container, or of
// the root of the daemon's cgroup namespace, narrower than the thread's node: the thread gets back every CPU its
// cpuset allows.
#include "src/common/procfs_util.h"
#include "tests/common/planted_file.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/workload.h"
#include "tests/sim/workload_launch.h"
#include "tests/tune/cgroup/cgroup_fixture.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>

namespace
{

const std::string CHANGE_RECORD = "/run/tarvelin/changes";
const std::string LOCK_FILE = "/run/tarvelin/tarvelin.pid";
const std::string NET = "/sys/class/net/";
const std::string LOOPBACK_MASK = NET + "lo/queues/rx-0/rps_cpus";
const std::string ADDED_MASK = NET + "qx0/queues/rx-0/rps_cpus";
const std::string CLASS_FILE = NET + "qxfile";
const std::string ROOT_NOTIFY = CPUSET_DIR + "notify_on_release";
const std::string ROOT_CPUS = CPUSET_DIR + "cpuset.cpus";
const std::string LINK = CPUSET_DIR + "qx_link";
const std::string SKIPPED = " of /run/tarvelin/changes skipped (not in its format, or naming a path tarvelin does not "
                            "write)";

// The log lines with a level between the configuration dump and the start of the policies (or the failed
// start's end): what the repair said.
std::string RepairLines(const std::string& log)
{
    std::string lines;
    bool afterDump = false;
    for (const std::string& line : Lines(StripLog(log))) {
        if (line == "[INFO] tarvelin init start..." || line.rfind("[INFO]  config info :", 0) == 0) {
            break;
        }
        if (afterDump && line.rfind("[", 0) == 0) {
            lines += line + "\n";
        }
        afterDump = afterDump || line == "[INFO] final effective config: ";
    }
    return lines;
}

uint64_t StartTime(int pid)
{
    TaskStat stat;
    return GetThreadStat(pid, pid, stat) ? stat.startTime : 0;
}

std::string IdentityText(const std::string& path)
{
    struct stat info {
    };
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

class RepairTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
        if (qx::sim::PreferredCpusetFile(1, 1).empty() || !IsDir(NET + "qx0") ||
            access(LOOPBACK_MASK.c_str(), W_OK) != 0) {
            GTEST_SKIP() << "needs --preferred-cpuset, --rps and --net-if qx0";
        }
    }
    void TearDown() override
    {
        unlink(LINK.c_str());
        unlink(CLASS_FILE.c_str());
        unlink(CHANGE_RECORD.c_str());
        std::system(("rm -rf " + NET + "qx0/queues").c_str());
    }

    // Starts the shipped daemon on `record` and stops it once it runs; its exit code and log.
    std::pair<int, std::string> StartOn(const std::string& record)
    {
        WriteText(LOCK_FILE, "");
        WriteText(CHANGE_RECORD, record);
        const std::string log = LOG_DIR + "/repair.log";
        unlink(log.c_str());
        Daemon daemon(TARVELIN_PROGRAM, {"--log-file", log, "--snapshot-interval", "0"}, dir.path + "/out");
        // Signalled once it runs, or once it ended its start (unreaped until the wait, so its pid is its own).
        WaitFor([&] {
            const std::string text = ReadFile(log);
            return text.find("Watchdog started") != std::string::npos ||
                   text.find("tarvelin exit after failed init.") != std::string::npos;
        });
        daemon.Signal(SIGTERM);
        return {daemon.Wait(), ReadFile(log)};
    }

    TempDir dir;
};

TEST_F(RepairTest, TheRepairWritesOnlyWhatItsLinesNameAndNothingThroughLinks)
{
    const std::string all = CgroupText("cpuset.cpus");
    const std::string allNodes = CgroupText("cpuset.mems");
    TestCgroup docker("docker", all, allNodes);
    TestCgroup kept("docker/" + ContainerId(1), "0-1", "0");
    std::optional<TestCgroup> madeAgain(std::in_place, "docker/" + ContainerId(2), "0-1", "0");
    const std::string madeAgainBefore = IdentityText(CPUSET_DIR + madeAgain->path);
    madeAgain.reset();
    madeAgain.emplace("docker/" + ContainerId(2), "0-1", "0");
    TestCgroup home("docker/" + ContainerId(3), all, allNodes);
    ASSERT_TRUE(docker.ok && kept.ok && madeAgain->ok && home.ok);
    Helper contained("qx_contained");
    Helper threads("qx_threads", 1);
    Helper other("qx_other");
    Helper namesake("tarvelin");
    ASSERT_TRUE(home.Add(contained.pid));
    const std::vector<int> tids = threads.Tids();
    ASSERT_GE(tids.size(), 2u);
    const std::string threadSet = qx::sim::PreferredCpusetFile(threads.pid, tids[1]);
    const std::string threadFile =
        "/proc/" + std::to_string(threads.pid) + "/task/" + std::to_string(tids[1]) + "/preferred_cpuset";
    // The directory a link in the tree leads to, holding what a cgroup holds.
    const std::string target = dir.path + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), LINK.c_str()), 0);
    ASSERT_EQ(mkdir((NET + "qx0/queues").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((NET + "qx0/queues/rx-0").c_str(), 0755), 0);

    // Every file the records name, as planted before each start.
    const std::map<std::string, std::string> planted = {
        // The kernel's form on the machine's 8 CPUs, so that it reads back as written.
        {LOOPBACK_MASK, "03\n"},
        {ADDED_MASK, "3\n"},
        {CLASS_FILE, "3\n"},
        {ROOT_NOTIFY, ReadFile(ROOT_NOTIFY)},
        {target + "/cpuset.cpus", "0-1\n"},
        {target + "/cgroup.procs", std::to_string(contained.pid) + "\n"},
        {threadSet, "2,3,\n"},
        {CPUSET_DIR + kept.path + "/cpuset.cpus", "0-1\n"},
        {CPUSET_DIR + madeAgain->path + "/cpuset.cpus", "0-1\n"},
    };
    // Two masks the record may restore, through the loopback queue's directory in sysfs and through an
    // interface's plain directory.
    const std::string masks = "f\tmask\t0\t0\t" + LOOPBACK_MASK + "\t0\t3\nf\tmask\t0\t0\t" + ADDED_MASK + "\tf\t3\n";
    const std::map<std::string, std::string> masksRestored = {{LOOPBACK_MASK, "00\n"}, {ADDED_MASK, "f"}};
    const std::string restoredMasks = "[INFO] restored 2 files a stopped tarvelin changed, left 0 changed since.\n";
    const std::string nulInCpusetPath =
        std::string("f\ttext\t0\t0\t") + ROOT_NOTIFY + std::string(1, '\0') + "/a/cpuset.cpus\t1\t0\n";
    const std::string nulInMaskPath =
        std::string("f\tmask\t0\t0\t") + CLASS_FILE + std::string(1, '\0') + "/queues/rx-0/rps_cpus\tf\t3\n";
    const std::string refused = "[ERROR] another tarvelin is already running (pid " + std::to_string(namesake.pid) +
                                ", change record /run/tarvelin/changes), this one exits.\n";
    auto owner = [](int pid, uint64_t startTime) {
        return "o\t" + std::to_string(pid) + "\t" + std::to_string(startTime) + "\n";
    };

    struct Case {
        const char* what;
        std::string record;
        std::string repairLines;
        int status;
        std::map<std::string, std::string> restored;
    };
    const Case cases[] = {
        {"a NUL in paths", masks + nulInCpusetPath + nulInMaskPath,
         restoredMasks + "[WARN] 2 lines" + SKIPPED + "; the rest was restored\n", 0, masksRestored},
        {"a NUL in the only path",
         nulInCpusetPath,
         "[WARN] the change record of a stopped tarvelin could not be read: 1 line" + SKIPPED +
             "; what it changed stays as it is\n",
         0,
         {}},
        {"a link in the cpuset tree", masks + "f\tlist\t0\t0\t" + LINK + "/cpuset.cpus\t0-7\t0-1\nd\t" + LINK + "\n",
         "[INFO] restored 2 files a stopped tarvelin changed, left 1 changed since.\n"
         "[INFO] removed 0 cgroup directories a stopped tarvelin created, left 1 gone or busy.\n",
         0, masksRestored},
        {"another thread's preferred set",
         masks + "f\tlist\t" + std::to_string(tids[0]) + "\t" + std::to_string(StartTime(tids[0])) + "\t" + threadFile +
             "\t0-7\t2,3,\n",
         restoredMasks + "[WARN] 1 line" + SKIPPED + "; the rest was restored\n", 0, masksRestored},
        {"a preferred set of no thread", masks + "f\tlist\t0\t0\t" + threadFile + "\t0-7\t2,3,\n",
         restoredMasks + "[WARN] 1 line" + SKIPPED + "; the rest was restored\n", 0, masksRestored},
        {"containers, one made again since",
         masks + "f\tlist\t0\t0\t" + CPUSET_DIR + kept.path + "/cpuset.cpus\t" + all + "\t0-1\t" +
             IdentityText(CPUSET_DIR + kept.path) + "\nf\tlist\t0\t0\t" + CPUSET_DIR + madeAgain->path +
             "/cpuset.cpus\t" + all + "\t0-1\t" + madeAgainBefore + "\n",
         "[INFO] restored 3 files a stopped tarvelin changed, left 1 changed since.\n",
         0,
         {{LOOPBACK_MASK, "00\n"}, {ADDED_MASK, "f"}, {CPUSET_DIR + kept.path + "/cpuset.cpus", all + "\n"}}},
        {"an owner that is pid 1", owner(1, StartTime(1)) + masks, restoredMasks, 0, masksRestored},
        {"a live owner of another start time", owner(other.pid, StartTime(other.pid) + 1) + masks, restoredMasks, 0,
         masksRestored},
        {"a live tarvelin of another start time", owner(namesake.pid, StartTime(namesake.pid) + 1) + masks,
         restoredMasks, 0, masksRestored},
        {"a live tarvelin", owner(namesake.pid, StartTime(namesake.pid)) + masks, refused, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [path, text] : planted) {
            // The tree's files through the simulated kernel, the rest as plain files.
            if (path.rfind(CPUSET_DIR, 0) == 0 && path.rfind(LINK, 0) != 0) {
                ASSERT_TRUE(Echo(path, text)) << path;
            } else {
                WriteText(path, text);
            }
        }
        const auto [status, log] = StartOn(c.record);
        EXPECT_EQ(status, c.status) << log;
        EXPECT_EQ(RepairLines(log), c.repairLines) << log;
        for (const auto& [path, text] : planted) {
            const auto restored = c.restored.find(path);
            EXPECT_EQ(ReadFile(path), restored == c.restored.end() ? text : restored->second) << path;
        }
        EXPECT_TRUE(IsDir(LINK + "/")) << "the link's directory stays";
        EXPECT_EQ(ProcsOf(home.path), std::vector<int>{contained.pid}) << "still in its container";
        ASSERT_TRUE(home.Add(contained.pid));
    }
}

// A FIFO where a container's list was recorded, in a cpuset tree of plain directories, read by someone or not:
// the start neither waits on it nor writes it, says it left it, and puts back the rest.
TEST_F(RepairTest, AFifoWhereTheRecordNamesACpusetListNeitherHoldsTheStartNorIsWritten)
{
    const std::string all = CgroupText("cpuset.cpus");
    TestCgroup docker("docker", all, CgroupText("cpuset.mems"));
    TestCgroup container("docker/" + ContainerId(4), "0-1", "0");
    ASSERT_TRUE(docker.ok && container.ok);
    const std::string cpus = CPUSET_DIR + container.path + "/cpuset.cpus";
    ASSERT_EQ(unlink(cpus.c_str()), 0);
    // Read as an empty list, the FIFO holds what the record says was written: only its type keeps it from
    // being written the value found before.
    const std::string record =
        "f\tmask\t0\t0\t" + LOOPBACK_MASK + "\t0\t3\nf\tlist\t0\t0\t" + cpus + "\t" + all + "\t\n";
    for (const auto kind : {PlantedFile::FIFO, PlantedFile::FIFO_WITH_READER}) {
        SCOPED_TRACE(kind);
        WriteText(LOOPBACK_MASK, "3\n");
        PlantedFile fifo(kind, cpus, dir.path + "/scratch");
        ASSERT_TRUE(fifo.Planted());
        const auto [status, log] = StartOn(record);
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(RepairLines(log), "[INFO] restored 1 files a stopped tarvelin changed, left 1 changed since.\n")
            << log;
        EXPECT_TRUE(fifo.Untouched());
        EXPECT_EQ(ReadFile(LOOPBACK_MASK), "00\n");
    }
}

// A helper process whose pages lie on node 1 and whose thread is pinned to CPU 1, of node 0, in a cpuset of the host
// kernel that holds CPU 2 of node 1 but not CPU 3: the daemon binds the thread to node 1, and the kernel keeps of that
// node's CPUs only CPU 2.
class RepairCpusetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        QX_REQUIRE_CPUSET(qx::sim::CpusetMode::KERNEL);
        const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
        if (machine.nodes != 2 || machine.CpuCount() != 4 || sysconf(_SC_NPROCESSORS_ONLN) < 4) {
            GTEST_SKIP() << "needs a machine of 2 nodes of 2 CPUs each, which the host has";
        }
        workload = qx::sim::ReadWorkloadDescription("processes:\n"
                                                    "  - {name: qx-contained, threads: 1, buffer_kb: 1024, "
                                                    "access_rate: 20000000, memory_nodes: 1, cpus: \"1\"}\n",
                                                    machine);
        helpers.Start(workload);
        pid = workload.processes.front().pid;
        if (pid <= 1000) {
            GTEST_SKIP() << "thread id " << pid << ": ids up to 1000 are not tuned";
        }
        WriteText(dir.path + "/workload.yaml", qx::sim::WorkloadToYaml(workload));
        WriteText(CONFIG_FILE, "");
    }

    // The root's CPUs go back to what they were, for the cases after this one on the same machine.
    void TearDown() override
    {
        if (!rootCpus.empty()) {
            EXPECT_TRUE(Echo(ROOT_CPUS, rootCpus));
        }
    }

    // Narrows the CPUs of the root of the hierarchy this process sees, a cgroup of its own below the host's root,
    // which the kernel lets change (update_cpumask refuses only the top cpuset's).
    void NarrowRoot(const std::string& cpus)
    {
        rootCpus = CgroupText("cpuset.cpus");
        ASSERT_FALSE(rootCpus.empty());
        ASSERT_TRUE(Echo(ROOT_CPUS, cpus));
        ASSERT_EQ(CgroupText("cpuset.effective_cpus"), cpus);
    }

    void Pin(unsigned cpu) const
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(pid, sizeof(set), &set), 0);
    }

    // Pins the thread to CPU 1, starts a daemon that binds it, kills that daemon (SIGKILL) once the kernel bound the
    // thread to CPU 2, pins the thread to CPU 1 again when `pinnedSince`, and starts another daemon, stopped once it
    // runs: that start's log.
    void RepairAfterKill(bool pinnedSince, std::string& restartedLog)
    {
        const std::string environment = std::string(qx::sim::WORKLOAD_ENV) + "=" + dir.path + "/workload.yaml";
        Pin(1);
        const std::string killedLog = LOG_DIR + "/killed.log";
        const std::string log = LOG_DIR + "/restarted.log";
        unlink(killedLog.c_str());
        unlink(log.c_str());
        {
            Daemon killed(TARVELIN_PROGRAM, {"--log-file", killedLog, "--tune-mode", "t"}, dir.path + "/killed",
                          {environment});
            const bool bound = WaitFor([&] { return AllowedCpus(pid, pid) == "2"; }, HANG_LIMIT);
            killed.Signal(SIGKILL);
            killed.Wait();
            ASSERT_TRUE(bound) << AllowedCpus(pid, pid) << "\n" << ReadFile(killedLog);
        }
        if (pinnedSince) {
            Pin(1);
        }
        Daemon restarted(TARVELIN_PROGRAM, {"--log-file", log, "--tune-mode", "p"}, dir.path + "/restarted");
        ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
        restarted.Signal(SIGTERM);
        ASSERT_EQ(restarted.Wait(), 0) << ReadFile(log);
        restartedLog = ReadFile(log);
    }

    qx::sim::Workload workload;
    qx::sim::WorkloadHelpers helpers;
    int pid = 0;
    // The root's CPUs before the test narrowed them; empty while it has not.
    std::string rootCpus;
    TempDir dir;
};

const std::string RESTORED_FILE = "[INFO] restored 1 files a stopped tarvelin changed, left 0 changed since.\n";
const std::string THREAD_GIVEN_BACK =
    "[INFO] gave every CPU back to 1 threads a stopped tarvelin bound, left 0 re-pinned or gone since.\n";

// In a container that holds one CPU of each node (1 and 2).
TEST_F(RepairCpusetTest, AThreadBoundInAContainerNarrowerThanItsNodeGetsItsCpusBackAfterAKill)
{
    TestCgroup container("qx-container", "1-2", CgroupText("cpuset.mems"));
    ASSERT_TRUE(container.ok && container.Add(pid));
    for (const bool pinnedSince : {false, true}) {
        SCOPED_TRACE(pinnedSince ? "pinned by someone else since" : "as the killed daemon left it");
        std::string log;
        ASSERT_NO_FATAL_FAILURE(RepairAfterKill(pinnedSince, log));
        EXPECT_EQ(RepairLines(log), RESTORED_FILE + (pinnedSince ? "[INFO] gave every CPU back to 0 threads a stopped "
                                                                   "tarvelin bound, left 1 re-pinned or gone since.\n"
                                                                 : THREAD_GIVEN_BACK))
            << log;
        EXPECT_EQ(AllowedCpus(pid, pid), pinnedSince ? "1" : "1-2");
    }
}

// In the root of the hierarchy as the daemon's cgroup namespace shows it, "/" in /proc/<tid>/cpuset and as the root
// of the mount, its CPUs narrowed to 0-2: the thread's cpuset is read through the mount point itself.
TEST_F(RepairCpusetTest, AThreadBoundInTheNamespacesRootCpusetGetsItsCpusBackAfterAKill)
{
    ASSERT_EQ(CgroupOf(pid), "/");
    ASSERT_NO_FATAL_FAILURE(NarrowRoot("0-2"));
    std::string log;
    ASSERT_NO_FATAL_FAILURE(RepairAfterKill(false, log));
    EXPECT_EQ(RepairLines(log), RESTORED_FILE + THREAD_GIVEN_BACK) << log;
    EXPECT_EQ(AllowedCpus(pid, pid), "0-2");
}

} // namespace
