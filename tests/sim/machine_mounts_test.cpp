#include "tests/sim/machine_mounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::sim
{
namespace
{

namespace fs = std::filesystem;

class MountPlanTest : public ::testing::Test
{
protected:
    static void File(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x\n";
    }
    static void Link(const fs::path& path, const std::string& target)
    {
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
    }
    BindMount HostToTree(const std::string& rel) const { return {(host / rel).string(), (tree / rel).string()}; }
    BindMount TreeToHost(const std::string& rel) const { return {(tree / rel).string(), (host / rel).string()}; }

    TempDir dir{"qx-sim-plan-"};
    fs::path host{fs::path(dir.Path()) / "host"};
    fs::path tree{fs::path(dir.Path()) / "tree"};
};

bool Before(const BindMount& a, const BindMount& b)
{
    return a.source != b.source ? a.source < b.source : a.target < b.target;
}

TEST_F(MountPlanTest, ReplacesWhatTheTreeOwnsAndPassesTheRestThrough)
{
    File(host / "proc/cpuinfo");
    Link(host / "proc/self", "1");
    File(host / "proc/sys/kernel/perf_event_max_sample_rate");
    File(host / "proc/sys/kernel/ostype");
    fs::create_directories(host / "proc/sys/kernel/random");
    File(host / "sys/devices/software/type");
    for (const char* cpu : {"cpu0", "cpu1", "cpu2"}) {
        File(host / "sys/devices/system/cpu" / cpu / "online");
    }
    fs::create_directories(host / "sys/devices/system/cpu/cpufreq");
    File(host / "sys/devices/system/cpu/kernel_max");
    File(host / "sys/devices/system/cpu/online");
    fs::create_directories(host / "sys/devices/system/clocksource");
    Link(host / "sys/bus/cpu/devices/cpu2", "../../../devices/system/cpu/cpu2");
    File(host / "etc/passwd");
    Link(host / "etc/mtab", "../proc/self/mounts");
    fs::create_directories(host / "var/log");

    File(tree / "proc/cpuinfo");
    File(tree / "proc/sys/kernel/numa_balancing");
    File(tree / "proc/sys/kernel/perf_event_max_sample_rate");
    File(tree / "sys/devices/system/cpu/online");
    File(tree / "sys/devices/system/cpu/cpu0/online");
    File(tree / "sys/devices/system/cpu/cpu1/online");
    File(tree / "sys/devices/armv8_pmuv3_0/type");
    Link(tree / "sys/bus/cpu/devices/cpu0", "../../../devices/system/cpu/cpu0");
    File(tree / "etc/tarvelin.yaml");
    fs::create_directories(tree / "var/log/tarvelin");
    TreeLayout layout;
    layout.wholeDirs = {"sys/devices/system/cpu/cpu0", "sys/devices/system/cpu/cpu1", "sys/devices/armv8_pmuv3_0",
                        "sys/bus/cpu/devices", "var/log/tarvelin"};
    layout.ownedPrefixes = {{"sys/devices/system/cpu", "cpu"}};

    std::vector<BindMount> plan = PlanMounts(tree, layout, host);

    std::vector<BindMount> passThrough = {HostToTree("proc/sys/kernel/ostype"),
                                          HostToTree("proc/sys/kernel/random"),
                                          HostToTree("sys/devices/software"),
                                          HostToTree("sys/devices/system/clocksource"),
                                          HostToTree("sys/devices/system/cpu/cpufreq"),
                                          HostToTree("sys/devices/system/cpu/kernel_max"),
                                          HostToTree("etc/passwd")};
    std::vector<BindMount> overHost = {TreeToHost("proc/cpuinfo"), TreeToHost("proc/sys/kernel"),
                                       TreeToHost("sys/devices"),  TreeToHost("sys/bus/cpu/devices"),
                                       TreeToHost("etc"),          TreeToHost("var/log")};
    ASSERT_EQ(plan.size(), passThrough.size() + overHost.size());
    // Host entries must be bound into the tree before the tree hides them.
    std::vector<BindMount> first(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(passThrough.size()));
    std::vector<BindMount> second(plan.begin() + static_cast<std::ptrdiff_t>(passThrough.size()), plan.end());
    std::sort(first.begin(), first.end(), Before);
    std::sort(second.begin(), second.end(), Before);
    std::sort(passThrough.begin(), passThrough.end(), Before);
    std::sort(overHost.begin(), overHost.end(), Before);
    EXPECT_EQ(first, passThrough);
    EXPECT_EQ(second, overHost);

    EXPECT_TRUE(fs::is_directory(tree / "sys/devices/software"));
    EXPECT_TRUE(fs::is_regular_file(tree / "etc/passwd"));
    EXPECT_EQ(fs::file_size(tree / "etc/passwd"), 0u);
    EXPECT_EQ(fs::read_symlink(tree / "etc/mtab"), "../proc/self/mounts");
    EXPECT_FALSE(fs::exists(tree / "sys/devices/system/cpu/cpu2"));
    EXPECT_FALSE(fs::exists(tree / "proc/self"));
}

// A directory of the machine's own never covers the host's of the same name, which the host may remove and
// the kernel then detaches everywhere: a copy of its parent holds it, with the parent's owner, mode and
// other entries.
TEST_F(MountPlanTest, AMachinesOwnDirectoryHangsOnACopyOfItsParent)
{
    File(host / "var/log/tarvelin/hosts");
    File(host / "var/log/syslog");
    fs::create_directories(host / "var/log/journal");
    fs::permissions(host / "var/log", fs::perms(0750));
    fs::create_directories(tree / "var/log/tarvelin");
    TreeLayout layout;
    layout.wholeDirs = {"var/log/tarvelin"};
    layout.copiedDirs = {"var/log"};

    std::vector<BindMount> plan = PlanMounts(tree, layout, host);

    std::sort(plan.begin(), plan.end() - 1, Before);
    EXPECT_EQ(plan, (std::vector<BindMount>{HostToTree("var/log/journal"), HostToTree("var/log/syslog"),
                                            TreeToHost("var/log")}));
    EXPECT_EQ(fs::status(tree / "var/log").permissions(), fs::perms(0750));
    EXPECT_TRUE(fs::is_empty(tree / "var/log/tarvelin"));
}

// A host entry removed between the plan and the binds (another program's scratch directory in /run, say) is
// gone inside the machine too, and the machine starts all the same.
TEST_F(MountPlanTest, AHostEntryRemovedBeforeItsBindIsGoneInsideToo)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    File(host / "run/kept");
    fs::create_directories(host / "run/gone");
    fs::create_directories(tree / "run/tarvelin");
    TreeLayout layout;
    layout.wholeDirs = {"run/tarvelin"};
    layout.copiedDirs = {"run"};
    const std::vector<BindMount> plan = PlanMounts(tree, layout, host);
    fs::remove(host / "run/gone");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its mounts stay in its own namespace.
        int status = 1;
        try {
            if (EnterMachine(plan, false, false) && fs::exists(host / "run/kept") &&
                fs::is_directory(host / "run/tarvelin") && !fs::exists(host / "run/gone")) {
                status = 0;
            }
        } catch (const std::exception&) {
            status = 2;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MountPlanTest, RefusesToCoverTheRootOrProc)
{
    fs::create_directories(host / "proc");
    fs::create_directories(host / "etc");
    File(tree / "opt/x");
    EXPECT_THROW(PlanMounts(tree, {}, host), std::runtime_error);
    fs::remove_all(tree);
    File(tree / "proc/fake");
    EXPECT_THROW(PlanMounts(tree, {}, host), std::runtime_error);
}

} // namespace
} // namespace qx::sim
