// sim-machine: runs a command inside a simulated machine (see LauncherUsage).
#include "tests/common/temp_dir.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_mounts.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/machine_options.h"
#include "tests/sim/workload_launch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace
{

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 125;
constexpr int EXIT_EXEC = 127;

volatile sig_atomic_t g_child = 0;

void ForwardSignal(int sig)
{
    if (g_child > 0) {
        kill(g_child, sig);
    }
}

// What the command gets of the cpuset hierarchy (machine_cpuset.h).
struct CpusetPlan {
    std::unique_ptr<qx::sim::CpusetSandbox> sandbox;
    bool tree = false;
    std::string treeLock;
    std::string preferredDir;
};

// Tells the command, through its environment, which of the cpuset pieces it has; none outside the machine. In the
// machine without a hierarchy of its own, the host's is covered (HideHostCpuset).
void ExportCpuset(const CpusetPlan& plan, bool inMachine)
{
    unsetenv(qx::sim::CPUSET_ENV);
    unsetenv(qx::sim::CPUSET_LOCK_ENV);
    unsetenv(qx::sim::PREFERRED_CPUSET_ENV);
    if (!inMachine) {
        return;
    }
    if (plan.sandbox != nullptr) {
        plan.sandbox->Enter();
        setenv(qx::sim::CPUSET_ENV, "kernel", 1);
    } else if (plan.tree) {
        setenv(qx::sim::CPUSET_ENV, "tree", 1);
        setenv(qx::sim::CPUSET_LOCK_ENV, plan.treeLock.c_str(), 1);
    } else {
        qx::sim::HideHostCpuset();
    }
    if (!plan.preferredDir.empty()) {
        setenv(qx::sim::PREFERRED_CPUSET_ENV, plan.preferredDir.c_str(), 1);
    }
}

[[noreturn]] void RunChild(const qx::sim::LauncherOptions& options, const std::vector<qx::sim::BindMount>& mounts,
                           const std::string& description, const std::string& workloadFile, pid_t launcher,
                           const CpusetPlan& cpuset)
{
    // A launcher killed outright (a test timeout) must not leave the command running in its namespace.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) {
        _exit(EXIT_SETUP);
    }
    try {
        if (qx::sim::EnterMachine(mounts, options.tracefs, options.debugfs)) {
            setenv(qx::sim::MACHINE_ENV, description.c_str(), 1);
            if (!workloadFile.empty()) {
                setenv(qx::sim::WORKLOAD_ENV, workloadFile.c_str(), 1);
            }
            ExportCpuset(cpuset, true);
        } else {
            std::fprintf(stderr, "sim-machine: no right to create a mount namespace (run as root); the command "
                                 "runs on the bare host\n");
            unsetenv(qx::sim::MACHINE_ENV);
            unsetenv(qx::sim::WORKLOAD_ENV);
            ExportCpuset(cpuset, false);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-machine: %s\n", e.what());
        _exit(EXIT_SETUP);
    }
    if (!options.preload.empty()) {
        const char* old = std::getenv("LD_PRELOAD");
        std::string preload = options.preload + (old != nullptr && *old != '\0' ? std::string(" ") + old : "");
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // A program built with AddressSanitizer wants its runtime first; the preloaded library comes before
        // it on purpose.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asanOptions =
            (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const auto& arg : options.command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "sim-machine: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(EXIT_EXEC);
}

// Signals meant for the command reach it through the launcher; the command's exec resets these handlers.
void ForwardSignals()
{
    struct sigaction action = {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(sig, &action, nullptr);
    }
}

// The child's wait status; false when it cannot be had.
bool WaitForChild(pid_t child, int& status)
{
    g_child = child;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("sim-machine: waitpid");
            return false;
        }
    }
    return true;
}

void PlanCpuset(const qx::sim::LauncherOptions& options, const qx::sim::Machine& machine, const std::string& dir,
                std::vector<qx::sim::BindMount>& mounts, CpusetPlan& plan)
{
    if (options.cpuset == "tree") {
        const std::string tree = dir + "/cpuset";
        if (mkdir(tree.c_str(), 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + tree);
        }
        qx::sim::WriteCpusetTree(machine, tree);
        mounts.push_back({tree, qx::sim::CPUSET_MOUNT});
        plan.tree = true;
        // Beside the tree, in the launcher's directory, which only its user (root) can open.
        plan.treeLock = qx::sim::MakeCpusetLockFile(dir);
    } else if (options.cpuset == "kernel") {
        try {
            plan.sandbox = std::make_unique<qx::sim::CpusetSandbox>(machine);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sim-machine: %s; the command runs without a cpuset hierarchy\n", e.what());
        }
    }
    if (options.preferredCpuset) {
        plan.preferredDir = dir + "/preferred";
        if (mkdir(plan.preferredDir.c_str(), 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + plan.preferredDir);
        }
    }
}

int Launch(const qx::sim::LauncherOptions& options, const qx::sim::Machine& machine, qx::sim::Workload* workload)
{
    int status = 0;
    {
        // Only the child enters the private namespace, so here the tree holds plain files and no mount points
        // when it is removed.
        TempDir dir("qx-sim-");
        // Stopped (killed and reaped) on every way out of this block: when the command ends, and when a
        // step before it fails.
        qx::sim::WorkloadHelpers helpers;
        const std::string description = dir.path + "/machine.yaml";
        const std::string root = dir.path + "/root";
        std::vector<qx::sim::BindMount> mounts;
        std::string workloadFile;
        // Declared after the tree and the helpers: a private cgroup goes first, once the command has ended.
        CpusetPlan cpuset;
        try {
            std::ofstream out(description);
            out << qx::sim::MachineToYaml(machine);
            out.close();
            if (!out) {
                throw std::runtime_error("cannot write " + description);
            }
            if (mkdir(root.c_str(), 0755) != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot create " + root);
            }
            auto layout = qx::sim::WriteMachineTree(machine, root, qx::sim::ReadLinks("/sys/bus/event_source/devices"));
            mounts = qx::sim::PlanMounts(root, layout);
            setenv(qx::sim::NUMA_BALANCING_ENV, (root + "/" + qx::sim::NUMA_BALANCING_FILE).c_str(), 1);
            PlanCpuset(options, machine, dir.path, mounts, cpuset);
            qx::sim::PlanNet(options.net, machine, dir.path, mounts);
            if (workload != nullptr) {
                workloadFile = dir.path + "/workload.yaml";
                helpers.Start(*workload);
                std::ofstream file(workloadFile);
                file << qx::sim::WorkloadToYaml(*workload);
                file.close();
                if (!file) {
                    throw std::runtime_error("cannot write " + workloadFile);
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sim-machine: %s\n", e.what());
            return EXIT_SETUP;
        }
        std::fflush(nullptr);
        ForwardSignals();
        const pid_t launcher = getpid();
        pid_t child = fork();
        if (child < 0) {
            std::perror("sim-machine: fork");
            return EXIT_SETUP;
        }
        if (child == 0) {
            RunChild(options, mounts, description, workloadFile, launcher, cpuset);
        }
        if (!WaitForChild(child, status)) {
            return EXIT_SETUP;
        }
    }
    if (WIFSIGNALED(status)) {
        // Die the same way, so the caller sees the command's signal.
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_SETUP;
}

} // namespace

int main(int argc, char** argv)
{
    qx::sim::LauncherOptions options;
    qx::sim::Machine machine;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    try {
        options = qx::sim::ParseLauncherArgs(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << qx::sim::LauncherUsage();
            return 0;
        }
        machine = qx::sim::ResolveMachine(options.spec, cpus > 0 ? static_cast<unsigned>(cpus) : 1);
    } catch (const std::exception& e) {
        std::cerr << "sim-machine: " << e.what() << "\n" << qx::sim::LauncherUsage();
        return EXIT_USAGE;
    }
    if (cpus > 0 && machine.CpuCount() > static_cast<unsigned long>(cpus)) {
        std::cerr << "sim-machine: the machine has " << machine.CpuCount() << " CPUs, the host " << cpus
                  << ": threads cannot run on CPUs " << cpus << " and above\n";
    }
    if (options.print) {
        std::cout << qx::sim::MachineToYaml(machine);
        return 0;
    }
    qx::sim::Workload workload;
    if (!options.workload.empty()) {
        try {
            std::string text;
            if (!qx::sim::ReadWholeFile(options.workload, text)) {
                throw std::invalid_argument("cannot read the file");
            }
            workload = qx::sim::ReadWorkloadDescription(text, machine);
            if (!options.workloadLog.empty()) {
                workload.log = options.workloadLog;
            }
        } catch (const std::exception& e) {
            std::cerr << "sim-machine: " << options.workload << ": " << e.what() << "\n";
            return EXIT_USAGE;
        }
    }
    try {
        return Launch(options, machine, options.workload.empty() ? nullptr : &workload);
    } catch (const std::exception& e) {
        std::cerr << "sim-machine: " << e.what() << "\n";
        return EXIT_SETUP;
    }
}
