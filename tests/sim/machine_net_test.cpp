// The network pieces of the simulated machine: their flags, and what a command inside sees and changes,
// checked against the host afterwards.
#include "tests/common/temp_dir.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/machine_options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace
{

// The standard output of the launcher running `script` with the flags, and its exit code. The script runs only
// inside the machine.
std::pair<std::string, int> RunInMachine(const std::string& flags, const std::string& script)
{
    // The script is wrapped in single quotes for sh -c, so it must hold no single quote of its
    // own; 2>&1 folds the launcher's and the script's errors into the captured output, so a
    // failure shows in the assertion message.
    const std::string command = std::string(SIM_MACHINE_PATH) + " " + flags + " -- sh -c '" +
                                qx::sim::SHELL_ONLY_IN_A_MACHINE + script + "' 2>&1";
    // pclose is the deleter, so the pipe is closed on any early exit; when popen fails the pointer
    // is null, the loop never runs and the status becomes -1.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
        output += buffer;
    }
    // release() comes before the explicit pclose so the deleter does not close the stream a second
    // time; a launcher ended by a signal yields -1 rather than a code.
    const int status = pipe ? pclose(pipe.release()) : -1;
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The comma list of --net-if becomes the names in order, --interrupts stores the file's text
// rather than its path, and --managed-irqs keeps the order given (138 before 24).
TEST(MachineNetOptions, FlagsAskForEachPiece)
{
    auto options = qx::sim::ParseLauncherArgs({"--rps", "--net-if", "enp125s0f0,enp3s0f1", "--", "true"});
    EXPECT_TRUE(options.net.rps);
    EXPECT_EQ(options.net.interfaces, (std::vector<std::string>{"enp125s0f0", "enp3s0f1"}));
    options = qx::sim::ParseLauncherArgs({"--", "true"});
    EXPECT_FALSE(options.net.rps);
    EXPECT_TRUE(options.net.interfaces.empty());
    EXPECT_TRUE(options.net.interrupts.empty());
    EXPECT_TRUE(options.net.irqbalance.empty());
    EXPECT_TRUE(options.net.managedIrqs.empty());
    options = qx::sim::ParseLauncherArgs(
        {"--interrupts", INTERRUPTS_FILE, "--managed-irqs", "138,24", "--irqbalance", "stopped", "--", "true"});
    EXPECT_EQ(options.net.interrupts, qx::sim::FileText(INTERRUPTS_FILE));
    EXPECT_EQ(options.net.managedIrqs, (std::vector<unsigned long>{138, 24}));
    EXPECT_EQ(options.net.irqbalance, "stopped");
}

// "../etc" holds a '/', so it is refused before any directory is made; the same mounts vector is
// reused, since neither call gets far enough to append to it.
TEST(MachineNetOptions, AnInterfaceNameThatIsNoFileNameIsRefused)
{
    std::vector<qx::sim::BindMount> mounts;
    TempDir dir("qx-net-test-");
    qx::sim::NetOptions options;
    options.interfaces = {"../etc"};
    EXPECT_THROW(qx::sim::PlanNet(options, qx::sim::Machine{}, dir.path, mounts), std::runtime_error);
    options.interfaces.clear();
    options.irqbalance = "maybe";
    EXPECT_THROW(qx::sim::PlanNet(options, qx::sim::Machine{}, dir.path, mounts), std::runtime_error);
}

TEST(MachineNetOptions, AManagedInterruptIsOneOfTheInterruptsListed)
{
    struct Case {
        std::string interrupts;
        std::vector<unsigned long> managed;
        const char* error;
    };
    // The first case is refused by PlanNet before anything is written; the others fail only after
    // the interrupts files exist.
    const Case cases[] = {
        {"", {138}, "managed interrupts need the interrupts' text"},
        {qx::sim::FileText(INTERRUPTS_FILE), {137, 140}, "managed interrupt 140 is not in the interrupts"},
        // The line "IPI0:" names no interrupt number.
        {qx::sim::FileText(INTERRUPTS_FILE), {0}, "managed interrupt 0 is not in the interrupts"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, because PlanInterrupts creates files and directories
        // there, and a second mkdir of an existing one would throw a system_error with a different
        // message.
        TempDir dir("qx-net-test-");
        std::vector<qx::sim::BindMount> mounts;
        qx::sim::NetOptions options;
        options.interrupts = c.interrupts;
        options.managedIrqs = c.managed;
        // system_error derives from runtime_error, so an unexpected file error is also caught here
        // and fails through the message comparison.
        try {
            qx::sim::PlanNet(options, qx::sim::Machine{}, dir.path, mounts);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(MachineNetLaunch, WritesInsideChangeNothingOnTheHost)
{
    // The launcher's mount namespace and bind mounts need root, so without it the test is skipped
    // rather than failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the machine needs root";
    }
    // Read before the run, so that the host's mask can be compared after it.
    const std::string mask = qx::sim::FileText(qx::sim::LOOPBACK_RPS_PATH);
    // The script writes the scratch mask and reads it back, reads the added interface's broadcast
    // attribute, makes a new entry in the scratch /sys/class/net, then checks that lo is still a
    // real directory with its queues, not a symlink.
    auto [output, code] = RunInMachine("--rps --net-if enp125s0f0",
                                       "echo 3 > /sys/class/net/lo/queues/rx-0/rps_cpus && "
                                       "cat /sys/class/net/lo/queues/rx-0/rps_cpus /sys/class/net/enp125s0f0/broadcast "
                                       "&& mkdir /sys/class/net/veth9 && ls -d /sys/class/net/lo/queues && "
                                       "test -d /sys/class/net/lo && test ! -h /sys/class/net/lo && echo directory");
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "3\nff:ff:ff:ff:ff:ff\n/sys/class/net/lo/queues\ndirectory\n")
        << "a host interface is a directory, its sysfs one bound on it";
    // Afterwards the host still has its own mask and lo, and neither the added interface nor the
    // entry made inside appears on the host.
    EXPECT_EQ(qx::sim::FileText(qx::sim::LOOPBACK_RPS_PATH), mask);
    EXPECT_NE(access("/sys/class/net/lo", F_OK), -1);
    EXPECT_EQ(access("/sys/class/net/enp125s0f0", F_OK), -1);
    EXPECT_EQ(access("/sys/class/net/veth9", F_OK), -1);
}

TEST(MachineNetLaunch, QueueInterruptsAndAServiceCommandThatRecordsItsCalls)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the machine needs root";
    }
    const std::string affinity = qx::sim::FileText("/proc/irq/137/smp_affinity_list");
    // Two nodes of one CPU make a two-CPU machine, so every smp_affinity_list starts as "0-1"; ls
    // lists the irq directories in name order, which puts 24 after 152.
    auto [output, code] = RunInMachine(std::string("--sockets 1 --nodes 2 --cpus-per-node 1 --interrupts ") +
                                           INTERRUPTS_FILE + " --irqbalance running",
                                       "cat /proc/irq/137/smp_affinity_list && echo 1 > /proc/irq/137/smp_affinity_list"
                                       " && cat /proc/irq/137/smp_affinity_list && ls /proc/irq"
                                       " && service irqbalance status; service irqbalance stop;"
                                       " service irqbalance status; echo status $?; cat $QX_SIM_SERVICE_DIR/calls");
    // The ';' separators let the script go on past the status call that exits 3, and the last
    // command, cat, sets the exit code of 0.
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "0-1\n1\n137\n138\n139\n150\n151\n152\n24\n"
                      "     Active: active (running) since Mon 2026-01-05 10:00:00 UTC; 1h ago\n"
                      "     Active: inactive (dead)\nstatus 3\n"
                      "irqbalance status\nirqbalance stop\nirqbalance status\n");
    // The host's own /proc/interrupts must not contain the scratch text, and its affinity for 137
    // must match what was read before the run.
    EXPECT_EQ(qx::sim::FileText("/proc/interrupts").find("rvq3-"), std::string::npos);
    EXPECT_EQ(qx::sim::FileText("/proc/irq/137/smp_affinity_list"), affinity);
}

} // namespace
