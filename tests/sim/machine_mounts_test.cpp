/*
 * Tests the bind plan that PlanMounts builds from a fake host directory and a machine tree, and
 * how EnterMachine carries out such a plan. The planning tests check which host entries are bound
 * into the tree, which tree paths are bound over the host, the order of the two groups, and the
 * mount points and symlinks created in the tree. Tests that mount need root and run in forked
 * children, so every namespace and mount stays out of the test process. InPrivateTmpfs also covers
 * the test directory with a fresh tmpfs, so that files removed by a failing bind can only be the
 * test's own.
 */
#include "tests/sim/machine_mounts.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statfs.h>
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
    // Binds of host entries into the tree are flagged intoTree, and binds of the tree over the
    // host are not, which decides whether EnterMachine may remove a target whose source is gone.
    BindMount HostToTree(const std::string& rel) const { return {(host / rel).string(), (tree / rel).string(), true}; }
    BindMount TreeToHost(const std::string& rel) const { return {(tree / rel).string(), (host / rel).string()}; }

    TempDir dir{"qx-sim-plan-"};
    fs::path host{fs::path(dir.path) / "host"};
    fs::path tree{fs::path(dir.path) / "tree"};
};

// Orders binds by source, then target; the order within each group follows directory listings, so
// plans are compared only after sorting.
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

    // Host entries with no tree counterpart pass through; cpu2 is left out because it matches the
    // owned prefix "cpu".
    std::vector<BindMount> passThrough = {HostToTree("proc/sys/kernel/ostype"),
                                          HostToTree("proc/sys/kernel/random"),
                                          HostToTree("sys/devices/software"),
                                          HostToTree("sys/devices/system/clocksource"),
                                          HostToTree("sys/devices/system/cpu/cpufreq"),
                                          HostToTree("sys/devices/system/cpu/kernel_max"),
                                          HostToTree("etc/passwd")};
    // Each of these tree directories holds an entry the host lacks (numa_balancing, armv8_pmuv3_0,
    // tarvelin.yaml, var/log/tarvelin), so it covers the host's; proc itself has nothing new, so
    // only cpuinfo is bound over the host.
    std::vector<BindMount> overHost = {TreeToHost("proc/cpuinfo"), TreeToHost("proc/sys/kernel"),
                                       TreeToHost("sys/devices"),  TreeToHost("sys/bus/cpu/devices"),
                                       TreeToHost("etc"),          TreeToHost("var/log")};
    // The slices below rely on the sizes matching.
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
    // The mount point is created empty; the content comes from the bind.
    EXPECT_EQ(fs::file_size(tree / "etc/passwd"), 0u);
    // Host symlinks are recreated in the tree, not bound.
    EXPECT_EQ(fs::read_symlink(tree / "etc/mtab"), "../proc/self/mounts");
    EXPECT_FALSE(fs::exists(tree / "sys/devices/system/cpu/cpu2"));
    // proc is only walked, never merged, so its live entries such as self are not copied.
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
    // copiedDirs forces var/log to be copied even though the host already has tarvelin; otherwise
    // only tarvelin would be bound over the host's.
    layout.copiedDirs = {"var/log"};

    std::vector<BindMount> plan = PlanMounts(tree, layout, host);

    // The tree-over-host bind must come last; only the pass-through binds before it are sorted.
    std::sort(plan.begin(), plan.end() - 1, Before);
    EXPECT_EQ(plan, (std::vector<BindMount>{HostToTree("var/log/journal"), HostToTree("var/log/syslog"),
                                            TreeToHost("var/log")}));
    EXPECT_EQ(fs::status(tree / "var/log").permissions(), fs::perms(0750));
    // A whole directory is not merged, so the host's tarvelin/hosts stays out.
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
    // Removing after planning leaves the tree's mount point for run/gone, whose source no longer
    // exists when the bind runs.
    fs::remove(host / "run/gone");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its mounts stay in its own namespace.
        int status = 1;
        try {
            // Inside the namespace, host/run shows the tree's copy, which must hold the
            // passed-through kept file and the tarvelin directory but no gone.
            if (EnterMachine(plan, false, false) && fs::exists(host / "run/kept") &&
                fs::is_directory(host / "run/tarvelin") && !fs::exists(host / "run/gone")) {
                status = 0;
            }
        } catch (const std::exception&) {
            status = 2;
        }
        // _exit keeps the forked child from running the test process's exit handlers and
        // destructors; status 2 marks an exception, 1 a failed check.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs `step` in a child process of its own mount namespace in which a fresh tmpfs covers `dir`, so that nothing
// the step removes there, rightly or not, is a file of the real host. What the step returns, or why it could
// not run, comes back as text.
std::string InPrivateTmpfs(const std::string& dir, const std::function<std::string()>& step)
{
    int out[2];
    if (pipe(out) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        struct statfs info {
        };
        std::string text = "no private tmpfs";
        // Any failed step leaves the text "no private tmpfs"; the statfs check confirms that a
        // tmpfs, and not the real directory, now sits at dir.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0 && statfs(dir.c_str(), &info) == 0 &&
            info.f_type == TMPFS_MAGIC) {
            try {
                text = step();
            } catch (const std::exception& e) {
                text = std::string("step failed: ") + e.what();
            }
        }
        const bool written = write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    // The parent must close its write end, or the read loop never sees end of file after the child
    // exits.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // A failed fork (child < 0) or a child that failed to write reports failure along with
    // whatever text arrived.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child failed: " + text;
    }
    return text;
}

// A bind of the tree over a host path whose tree side is gone when the bind runs fails the machine's start,
// naming both paths; the host's file, the target, stays as it was. The host here is a tmpfs of a namespace of
// the test's own.
TEST_F(MountPlanTest, ATreeEntryGoneBeforeItsBindOverTheHostFailsTheStartAndTheHostKeepsItsFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    struct Case {
        const char* what;
        std::string rel;
        bool directory;
        TreeLayout layout;
    };
    const Case cases[] = {
        {"the configuration file", "etc/tarvelin.yaml", false, {}},
        {"a directory the tree replaces whole", "srv/qx", true, {{"srv/qx"}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string outcome = InPrivateTmpfs(dir.path, [&] {
            if (c.directory) {
                fs::create_directories(host / c.rel);
                fs::create_directories(tree / c.rel);
            } else {
                File(host / c.rel);
                File(tree / c.rel);
            }
            // Files are created inside the lambda, so they live on the child's tmpfs.
            const std::vector<BindMount> plan = PlanMounts(tree, c.layout, host);
            // Without this bind the case would test nothing, so it reports that instead.
            if (std::find(plan.begin(), plan.end(), TreeToHost(c.rel)) == plan.end()) {
                return std::string("the plan binds no tree entry over the host's");
            }
            // The tree side is gone; the bind is not intoTree, so EnterMachine must throw and not
            // remove the host's target.
            fs::remove(tree / c.rel);
            std::string result;
            try {
                result = EnterMachine(plan, false, false) ? "entered" : "no namespace";
            } catch (const std::system_error& e) {
                result = e.what();
            }
            const bool kept = c.directory ? fs::is_directory(host / c.rel)
                                          : fs::is_regular_file(host / c.rel) && FileText(host / c.rel) == "x\n";
            return result + (kept ? "; the host's entry kept" : "; the host's entry gone");
        });
        // The message is the bind's own text followed by the errno description that
        // std::system_error appends.
        EXPECT_EQ(outcome, "cannot bind " + (tree / c.rel).string() + " on " + (host / c.rel).string() +
                               ": No such file or directory; the host's entry kept");
    }
}

TEST_F(MountPlanTest, RefusesToCoverTheRootOrProc)
{
    fs::create_directories(host / "proc");
    fs::create_directories(host / "etc");
    File(tree / "opt/x");
    // The tree's opt is missing on the host, so the root would have to be merged, which is
    // refused.
    EXPECT_THROW(PlanMounts(tree, {}, host), std::runtime_error);
    fs::remove_all(tree);
    File(tree / "proc/fake");
    // proc/fake is missing on the host, so proc would have to be merged, which is refused as well.
    EXPECT_THROW(PlanMounts(tree, {}, host), std::runtime_error);
}

} // namespace
} // namespace qx::sim
