// Starts the sim-machine launcher from outside and checks what it leaves behind on the host.
#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using qx::sim::FileText;

constexpr int EXEC_FAILED = 98;

// How long a process that was killed takes to end: only its exit is left to run, which takes milliseconds even
// on a loaded machine.
constexpr std::chrono::seconds EXIT_LIMIT{10};

struct LaunchResult {
    int status = -1;
    std::string output; // standard output and error together
};

// Starts the launcher with its standard output and error going to `outputFd`, after `setUp` has prepared its
// process (when given; it returns false when it cannot).
pid_t StartLauncher(const std::vector<std::string>& args, int outputFd, const std::function<bool()>& setUp = {})
{
    pid_t child = fork();
    if (child == 0) {
        dup2(outputFd, STDOUT_FILENO);
        dup2(outputFd, STDERR_FILENO);
        if (setUp && !setUp()) {
            _exit(99);
        }
        std::vector<char*> argv{const_cast<char*>(SIM_MACHINE_PATH)};
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(EXEC_FAILED);
    }
    return child;
}

// For a launcher the test kills outright, which leaves its temporary directory behind: in `dir`, which the test
// removes, rather than in the host's /tmp.
std::function<bool()> TemporaryDirectoryIn(const std::string& dir)
{
    return [dir] { return setenv("TMPDIR", dir.c_str(), 1) == 0; };
}

LaunchResult RunLauncher(const std::vector<std::string>& args, const std::function<bool()>& setUp = {})
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = StartLauncher(args, pipeFds[1], setUp);
    close(pipeFds[1]);
    LaunchResult run;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    waitpid(child, &run.status, 0);
    return run;
}

// Everything on the host that the launcher covers inside its namespace.
std::string HostState()
{
    std::string state;
    for (const char* path :
         {"/proc/cpuinfo", "/proc/sys/kernel/numa_balancing", "/proc/sys/kernel/perf_event_max_sample_rate",
          "/sys/devices/system/node/online", "/sys/devices/system/cpu/online"}) {
        state += std::string(path) + "=" + FileText(path);
    }
    for (const char* path : {"/etc/tarvelin.yaml", "/var/log/tarvelin", "/run/tarvelin", "/sys/devices/armv8_pmuv3_0",
                             "/sys/devices/arm_spe_0", "/sys/devices/lumo_sccl0_hha0",
                             "/sys/bus/event_source/devices/armv8_pmuv3_0", "/sys/kernel/tracing/events"}) {
        state += std::string(path) + (fs::exists(path) ? " exists\n" : " missing\n");
    }
    std::istringstream mounts(FileText("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        if (line.find("qx-sim") != std::string::npos) {
            state += "mount " + line + "\n";
        }
    }
    return state;
}

class SimMachineLaunchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the launcher needs root to build a mount namespace";
        }
    }
};

TEST_F(SimMachineLaunchTest, TheHostIsUntouchedAndTheTreeRemoved)
{
    const std::string before = HostState();
    LaunchResult run = RunLauncher({"--nodes", "2", "--sockets", "1", "--tracefs", "--", "/bin/sh", "-c",
                                    std::string(qx::sim::SHELL_ONLY_IN_A_MACHINE) +
                                        "echo \"$QX_SIM_MACHINE\"; cat /sys/devices/system/node/online; "
                                        "echo 0 > /proc/sys/kernel/numa_balancing; echo x > /etc/tarvelin.yaml; "
                                        "touch /var/log/tarvelin/metrics.bin /run/tarvelin/tarvelin.pid; "
                                        "ls /sys/kernel/tracing/events > /dev/null"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    std::istringstream lines(run.output);
    std::string description;
    std::string nodes;
    std::getline(lines, description);
    std::getline(lines, nodes);
    EXPECT_EQ(nodes, "0-1");
    ASSERT_EQ(fs::path(description).filename(), "machine.yaml") << run.output;
    EXPECT_FALSE(fs::exists(fs::path(description).parent_path()));
    EXPECT_EQ(HostState(), before);
}

TEST_F(SimMachineLaunchTest, ReportsTheCommandsEnd)
{
    LaunchResult exited = RunLauncher({"--", "/bin/sh", "-c", "exit 7"});
    ASSERT_TRUE(WIFEXITED(exited.status));
    EXPECT_EQ(WEXITSTATUS(exited.status), 7);

    LaunchResult killed = RunLauncher({"--", "/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGTERM);

    LaunchResult missing = RunLauncher({"--", "/nonexistent/program"});
    ASSERT_TRUE(WIFEXITED(missing.status));
    EXPECT_EQ(WEXITSTATUS(missing.status), 127);
    EXPECT_EQ(missing.output, "sim-machine: cannot run /nonexistent/program: No such file or directory\n");

    LaunchResult bad = RunLauncher({"--nodes", "3", "--sockets", "2", "--", "/bin/true"});
    ASSERT_TRUE(WIFEXITED(bad.status));
    EXPECT_EQ(WEXITSTATUS(bad.status), 2);
    EXPECT_EQ(bad.output.substr(0, bad.output.find('\n') + 1), "sim-machine: 3 nodes do not divide into 2 sockets\n");
}

TEST_F(SimMachineLaunchTest, WithoutRootTheCommandRunsOnTheBareHost)
{
    const std::string before = HostState();
    LaunchResult run = RunLauncher({"--", "/bin/sh", "-c", "echo \"[$QX_SIM_MACHINE]\""},
                                   [] { return setgid(65534) == 0 && setuid(65534) == 0; });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    if (WEXITSTATUS(run.status) == EXEC_FAILED) {
        GTEST_SKIP() << "the build tree is closed to unprivileged users";
    }
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output, "sim-machine: no right to create a mount namespace (run as root); the command runs on "
                          "the bare host\n[]\n");
    EXPECT_EQ(HostState(), before);
}

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Another program on the host makes and removes "/var/log/tarvelin" and "/run/tarvelin" while a machine runs,
// having made them before it started or not: the machine keeps its own, with what the command wrote there and
// writes after, and nothing reaches the host. Inside, their parents are the host's: owner, mode and entries.
// The host is a mount namespace of the launcher's own whose /var/log and /run are scratch directories, so that
// the real ones, and machines of other tests running meanwhile, are never touched.
TEST_F(SimMachineLaunchTest, TheMachinesOwnDirectoriesStayWhateverTheHostDoesWithItsOwn)
{
    const std::string command =
        "for d in /var/log/tarvelin /run/tarvelin; do echo first > $d/a; done; echo ready; read go; "
        "for d in /var/log/tarvelin /run/tarvelin; do mkdir -p $d; echo second >> $d/a; echo $d $(ls -A $d); "
        "cat $d/a; done; stat -c '%n %u:%g %a' /var/log /run /var/log/tarvelin /run/tarvelin; "
        "cat /var/log/host.log /run/host.pid";
    for (const bool madeBefore : {true, false}) {
        SCOPED_TRACE(madeBefore ? "made before the machine started" : "made while it runs");
        TempDir host("qx-sim-host-");
        const std::string log = host.path + "/log";
        const std::string run = host.path + "/run";
        for (const auto& [dir, gid, mode, entry] :
             {std::make_tuple(log, 4, 0750, "host.log"), std::make_tuple(run, 0, 0711, "host.pid")}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), 0, gid), 0);
            ASSERT_EQ(chmod(dir.c_str(), mode), 0);
            std::ofstream(dir + "/" + entry) << "host " << entry << "\n";
        }
        auto makeHostDirs = [&] {
            for (const std::string& dir : {log + "/tarvelin", run + "/tarvelin"}) {
                fs::create_directory(dir);
                std::ofstream(dir + "/hosts") << "host\n";
            }
        };
        if (madeBefore) {
            makeHostDirs();
        }
        int input[2];
        int output[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        const pid_t launcher = StartLauncher({"--", "/bin/sh", "-c", command}, output[1], [&] {
            return dup2(input[0], STDIN_FILENO) == STDIN_FILENO && unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(log.c_str(), "/var/log", nullptr, MS_BIND, nullptr) == 0 &&
                   mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) == 0;
        });
        close(input[0]);
        close(output[1]);
        // Blocking reads: they end at the command's line, or when the launcher and the command have ended.
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while (text.find("ready\n") == std::string::npos && (n = read(output[0], buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        const bool ready = n > 0;
        if (ready) {
            if (!madeBefore) {
                makeHostDirs();
            }
            fs::remove_all(log + "/tarvelin");
            fs::remove_all(run + "/tarvelin");
        }
        close(input[1]);
        while ((n = read(output[0], buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(output[0]);
        int status = 0;
        waitpid(launcher, &status, 0);
        ASSERT_TRUE(ready) << text;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(text, "ready\n"
                        "/var/log/tarvelin a\n"
                        "first\n"
                        "second\n"
                        "/run/tarvelin a\n"
                        "first\n"
                        "second\n"
                        "/var/log 0:4 750\n"
                        "/run 0:0 711\n"
                        "/var/log/tarvelin 0:0 755\n"
                        "/run/tarvelin 0:0 755\n"
                        "host host.log\n"
                        "host host.pid\n");
        EXPECT_EQ(Names(log), std::vector<std::string>{"host.log"});
        EXPECT_EQ(Names(run), std::vector<std::string>{"host.pid"});
    }
}

// A workload description in a file of its own, removed at the end of the test.
class WorkloadFile
{
public:
    explicit WorkloadFile(const std::string& text) : dir_("qx-workload-test-"), path_(dir_.path + "/workload.yaml")
    {
        std::ofstream(path_) << text;
    }
    const std::string& Path() const { return path_; }
    std::string Scratch(const std::string& name) const { return dir_.path + "/" + name; }

private:
    TempDir dir_;
    std::string path_;
};

const char* const TWO_HELPERS = "processes:\n"
                                "  - {name: qx-launch-a, threads: 2, buffer_kb: 128, cpu_node: 1}\n"
                                "  - {name: qx-launch-b, buffer_kb: 64, memory_nodes: 1}\n";

std::vector<int> PidsOf(const qx::sim::Workload& workload)
{
    std::vector<int> pids;
    for (const auto& p : workload.processes) {
        pids.push_back(p.pid);
    }
    return pids;
}

TEST_F(SimMachineLaunchTest, WorkloadHelpersRunWhileTheCommandDoes)
{
    WorkloadFile description(TWO_HELPERS);
    // The command sees the workload file and the helpers alive (comment lines after the file's text).
    LaunchResult run = RunLauncher({"--workload", description.Path(), "--", "/bin/sh", "-c",
                                    "cat \"$QX_SIM_WORKLOAD\"; "
                                    "for p in $(sed -n 's/^ *pid: //p' \"$QX_SIM_WORKLOAD\"); do "
                                    "kill -0 $p && echo \"# alive $p\"; done; exit 3"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 3) << run.output;
    const qx::sim::Workload workload = qx::sim::WorkloadFromYaml(run.output);
    ASSERT_EQ(workload.processes.size(), 2u);
    EXPECT_EQ(workload.processes[0].tids.size(), 2u);
    EXPECT_EQ(workload.processes[1].ranges.at(0).node, 1u);
    for (int pid : PidsOf(workload)) {
        EXPECT_NE(run.output.find("# alive " + std::to_string(pid) + "\n"), std::string::npos) << run.output;
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid << " is still there";
    }

    // A command killed by a signal: the launcher dies by it after stopping the helpers.
    run = RunLauncher(
        {"--workload", description.Path(), "--", "/bin/sh", "-c", "cat \"$QX_SIM_WORKLOAD\"; kill -KILL $$"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
    for (int pid : PidsOf(qx::sim::WorkloadFromYaml(run.output))) {
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid << " is still there";
    }
}

TEST_F(SimMachineLaunchTest, WorkloadHelpersEndWithTheLauncher)
{
    WorkloadFile description(TWO_HELPERS);
    TempDir launcherDir("qx-sim-launch-test-");
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        const std::string copy = description.Scratch("seen-" + std::to_string(sig) + ".yaml");
        const pid_t launcher =
            StartLauncher({"--workload", description.Path(), "--", "/bin/sh", "-c",
                           "cp \"$QX_SIM_WORKLOAD\" \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60", copy},
                          STDERR_FILENO, TemporaryDirectoryIn(launcherDir.path));
        WaitForChild(launcher, [&] { return fs::exists(copy); });
        std::string text;
        const bool seen = qx::sim::ReadWholeFile(copy, text);
        kill(launcher, sig);
        int status = 0;
        waitpid(launcher, &status, 0);
        ASSERT_TRUE(seen) << "the command never started";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::vector<int> pids = PidsOf(qx::sim::WorkloadFromYaml(text));
        ASSERT_EQ(pids.size(), 2u);
        // Killed outright, the launcher cannot reap them: they die of their parent-death signal.
        for (int pid : pids) {
            EXPECT_TRUE(WaitFor([&] { return ProcessEnded(pid); }, EXIT_LIMIT))
                << "helper " << pid << " still runs " << EXIT_LIMIT.count() << " s after the launcher was killed";
        }
    }
}

TEST_F(SimMachineLaunchTest, WorkloadsThatCannotStart)
{
    WorkloadFile bad("processes:\n  - {cpu_node: 9}\n");
    LaunchResult run = RunLauncher({"--nodes", "2", "--workload", bad.Path(), "--", "/bin/true"});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 2);
    EXPECT_EQ(run.output, "sim-machine: " + bad.Path() + ": processes[0].cpu_node: the machine has no node 9\n");

    run = RunLauncher({"--workload", bad.Scratch("missing.yaml"), "--", "/bin/true"});
    EXPECT_EQ(run.output, "sim-machine: " + bad.Scratch("missing.yaml") + ": cannot read the file\n");

    // Node 1's CPUs are all beyond the host's: its helper cannot be pinned, and the one before it is
    // stopped again.
    WorkloadFile unpinnable("processes:\n  - {name: qx-launch-c}\n  - {name: qx-launch-d, cpu_node: 1}\n");
    const std::string hostCpus = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
    run = RunLauncher({"--sockets", "1", "--nodes", "2", "--cpus-per-node", hostCpus, "--workload", unpinnable.Path(),
                       "--", "/bin/true"});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 125);
    EXPECT_NE(run.output.find("sim-machine: helper 1 (qx-launch-d): cannot pin to CPUs of the description: Invalid "
                              "argument\n"),
              std::string::npos)
        << run.output;
}

bool HasCpusetHierarchy()
{
    struct statfs info {
    };
    return statfs(qx::sim::CPUSET_MOUNT, &info) == 0 && info.f_type == CGROUP_SUPER_MAGIC;
}

// Ends a command unless it runs in a private cpuset cgroup: a launcher that could not make one runs the command
// anyway, where the cgroups it makes would be the host's.
const std::string ONLY_IN_A_PRIVATE_CGROUP =
    std::string(qx::sim::SHELL_ONLY_IN_A_MACHINE) + "[ \"$QX_SIM_CPUSET\" = kernel ] || exit 91; ";

// For a launcher in a pid namespace of its own, as in a container (the setUp of StartLauncher): the launcher is
// the namespace's first process; the process the test started waits for it outside and ends as it did.
bool InAPidNamespaceOfItsOwn()
{
    if (unshare(CLONE_NEWPID) != 0) {
        return false;
    }
    const pid_t launcher = fork();
    if (launcher == 0) {
        return true;
    }
    int status = 0;
    if (launcher < 0 || waitpid(launcher, &status, 0) != launcher) {
        _exit(99);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Whether a process has the id `pid`: a zombie still holds it.
bool PidTaken(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// The private cgroup of a launcher the test kills outright: removed with what still runs in it when the test
// ends, so that a failure before another launcher cleans up leaves nothing in the host's hierarchy. Only while
// no process has the launcher's pid, which would make the cgroup another launcher's.
class KilledLaunchersSandbox
{
public:
    explicit KilledLaunchersSandbox(pid_t launcher) : path(qx::sim::SandboxPath(launcher)), launcher(launcher) {}
    ~KilledLaunchersSandbox()
    {
        if (fs::exists(path) && !PidTaken(launcher)) {
            qx::sim::RemoveSandboxTree(path);
        }
    }
    KilledLaunchersSandbox(const KilledLaunchersSandbox&) = delete;
    KilledLaunchersSandbox& operator=(const KilledLaunchersSandbox&) = delete;

    const std::string path;

private:
    pid_t launcher;
};

TEST_F(SimMachineLaunchTest, APrivateCpusetCgroupHoldsOnlyTheCommandsProcessesAndGoesWithThem)
{
    if (!HasCpusetHierarchy()) {
        GTEST_SKIP() << "the host has no cgroup version 1 cpuset hierarchy";
    }
    LaunchResult run = RunLauncher(
        {"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--cpuset", "kernel", "--", "/bin/sh", "-c",
         ONLY_IN_A_PRIVATE_CGROUP + "echo \"$QX_SIM_CPUSET\"; cat /sys/fs/cgroup/cpuset/cpuset.cpus; "
                                    "grep -c '^1$' /sys/fs/cgroup/cpuset/cgroup.procs; grep cpuset: /proc/self/cgroup; "
                                    "mkdir /sys/fs/cgroup/cpuset/docker; sleep 1000 & echo $!; echo $PPID"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    ASSERT_EQ(got.size(), 6u) << run.output;
    EXPECT_EQ(got[0], "kernel");
    EXPECT_EQ(got[1], "0-1");
    EXPECT_EQ(got[2], "0") << "the host's processes are not in it";
    EXPECT_EQ(got[3].substr(got[3].find(':')), ":cpuset:/");
    const pid_t background = static_cast<pid_t>(std::stol(got[4]));
    EXPECT_TRUE(WaitFor([&] { return ProcessEnded(background); }, EXIT_LIMIT))
        << "what still ran in it was ended: " << background << " still runs " << EXIT_LIMIT.count()
        << " s after the launcher ended";
    // The command is the launcher's child: its parent's pid names the private cgroup.
    EXPECT_FALSE(fs::exists(qx::sim::SandboxPath(static_cast<pid_t>(std::stol(got[5])))));
}

// Without a hierarchy of its own the command finds an empty one that takes nothing: a cgroup it makes (as a cgroup
// policy of the daemon makes its units) would otherwise be made in the host's hierarchy.
TEST_F(SimMachineLaunchTest, WithoutACpusetHierarchyOfItsOwnTheCommandReachesNotTheHosts)
{
    if (!fs::is_directory(qx::sim::CPUSET_MOUNT)) {
        GTEST_SKIP() << "the host has nothing at " << qx::sim::CPUSET_MOUNT;
    }
    const std::string probe = std::string(qx::sim::CPUSET_MOUNT) + "/qx-sim-probe-" + std::to_string(getpid());
    // Removed from the host whatever the run did, also when the test fails.
    const struct RemovedFromTheHost {
        std::string path;
        ~RemovedFromTheHost() { rmdir(path.c_str()); }
    } removeProbe{probe};
    LaunchResult run = RunLauncher(
        {"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--", "/bin/sh", "-c",
         std::string(qx::sim::SHELL_ONLY_IN_A_MACHINE) + "ls -A " + qx::sim::CPUSET_MOUNT + " | wc -l; if mkdir " +
             probe + " 2> /dev/null; then echo made; else echo refused; fi; stat -f -c %T " + qx::sim::CPUSET_MOUNT});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output, "0\nrefused\ntmpfs\n");
    EXPECT_FALSE(fs::exists(probe)) << "made in the host's hierarchy";
}

TEST_F(SimMachineLaunchTest, APrivateCpusetCgroupOfAKilledLauncherIsRemovedByTheNext)
{
    if (!HasCpusetHierarchy()) {
        GTEST_SKIP() << "the host has no cgroup version 1 cpuset hierarchy";
    }
    TempDir launcherDir("qx-sim-launch-test-");
    const pid_t launcher =
        StartLauncher({"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--cpuset", "kernel", "--", "/bin/sh",
                       "-c", ONLY_IN_A_PRIVATE_CGROUP + "mkdir /sys/fs/cgroup/cpuset/x; sleep 1000 & exec sleep 1000"},
                      STDERR_FILENO, TemporaryDirectoryIn(launcherDir.path));
    const KilledLaunchersSandbox killed(launcher);
    const std::string& sandbox = killed.path;
    const bool started = WaitForChild(launcher, [&] { return fs::exists(sandbox + "/x"); });
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(fs::exists(sandbox)) << "a launcher killed outright cannot clean up";

    LaunchResult next = RunLauncher(
        {"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--cpuset", "kernel", "--", "/bin/true"});
    ASSERT_TRUE(WIFEXITED(next.status)) << next.output;
    EXPECT_EQ(WEXITSTATUS(next.status), 0) << next.output;
    EXPECT_FALSE(fs::exists(sandbox));
}

// Launchers in other pid namespaces (containers) share the host's hierarchy, while a pid names a process in its
// own namespace only: a launcher must neither claim the private cgroup of another namespace's launcher that has
// the same pid, nor remove one whose launcher it cannot see. The first launcher's command makes a cgroup in its
// private one and tells at the end whether it is still there; the second runs meanwhile in a pid namespace of its
// own, as its first process, pid 1.
TEST_F(SimMachineLaunchTest, LaunchersInOtherPidNamespacesLeaveEachOthersPrivateCpusetCgroups)
{
    if (!HasCpusetHierarchy()) {
        GTEST_SKIP() << "the host has no cgroup version 1 cpuset hierarchy";
    }
    struct Case {
        const char* first;
        std::function<bool()> setUp;
    };
    const Case cases[] = {{"first launcher in this pid namespace", {}},
                          {"first launcher with pid 1 of another", InAPidNamespaceOfItsOwn}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir("qx-sim-launch-test-");
        const std::string ready = dir.path + "/ready";
        const std::string stop = dir.path + "/stop";
        const std::string kept = dir.path + "/kept";
        const pid_t first = StartLauncher(
            {"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--cpuset", "kernel", "--", "/bin/sh", "-c",
             ONLY_IN_A_PRIVATE_CGROUP + "mkdir /sys/fs/cgroup/cpuset/x && touch \"$0\" || exit 1; "
                                        "while [ ! -e \"$1\" ]; do sleep 0.05; done; "
                                        "[ -d /sys/fs/cgroup/cpuset/x ] && touch \"$2\"",
             ready, stop, kept},
            STDERR_FILENO, c.setUp);
        const bool started = WaitForChild(first, [&] { return fs::exists(ready); });

        LaunchResult second =
            RunLauncher({"--nodes", "1", "--sockets", "1", "--cpus-per-node", "2", "--cpuset", "kernel", "--",
                         "/bin/sh", "-c", ONLY_IN_A_PRIVATE_CGROUP + "mkdir /sys/fs/cgroup/cpuset/x && echo made"},
                        InAPidNamespaceOfItsOwn);
        std::ofstream(stop).close();
        int status = -1;
        waitpid(first, &status, 0);
        ASSERT_TRUE(started) << "the first launcher's command never made its cgroup";
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0 && second.output == "made\n")
            << "status " << second.status << ": " << second.output;
        EXPECT_TRUE(fs::exists(kept)) << "the first launcher's cgroup went while it ran";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

} // namespace
