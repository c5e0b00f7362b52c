/*
 * Checks the text formats the simulated machine writes, and the sysfs, procfs and /etc tree that
 * WriteMachineTree builds under a temporary root. It covers cpu list and hex mask conversions in
 * both directions, /proc/cpuinfo and per-node meminfo text, and each file, symlink and directory
 * mode of a resolved two-socket machine. It also checks the TreeLayout that WriteMachineTree
 * returns, which names the directories the tree replaces whole and the directories whose numbered
 * host entries it owns. A final test shows that a machine without PMUs writes no PMU devices at
 * all.
 */
#include "tests/sim/machine_files.h"

#include "tests/sim/machine_pmu_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace qx::sim
{
namespace
{

namespace fs = std::filesystem;

TEST(MachineFilesTest, CpuListsAndMasksInTheKernelsFormat)
{
    // Each pair must convert both ways: runs of two or more consecutive cpus become a range, so
    // {5, 6} gives "5-6" and {0, 2, 3, 4, 7} gives "0,2-4,7".
    const std::pair<std::vector<unsigned>, const char*> lists[] = {
        {{}, ""}, {{0}, "0"}, {{0, 1, 2, 3}, "0-3"}, {{0, 2, 3, 4, 7}, "0,2-4,7"}, {{5, 6}, "5-6"}};
    for (const auto& [cpus, text] : lists) {
        EXPECT_EQ(CpuListText(cpus), text);
        EXPECT_EQ(ParseCpuList(text), cpus);
        // A trailing newline, as read from a sysfs file, must parse the same as the bare text.
        EXPECT_EQ(ParseCpuList(std::string(text) + "\n"), cpus);
    }
    // Unordered and overlapping items parse to a sorted list without duplicates.
    EXPECT_EQ(ParseCpuList("7,0-2,1"), (std::vector<unsigned>{0, 1, 2, 7}));
    // Rejected: a range with a missing end, an empty item, a non-digit, a descending range, an
    // oversized range and leading whitespace.
    for (const char* bad : {"1-", "-3", "1,,2", "a", "4-2", "0-70000", " 1"}) {
        EXPECT_THROW(ParseCpuList(bad), std::invalid_argument) << bad;
    }
    struct Mask {
        std::vector<unsigned> cpus;
        unsigned width;
        const char* text;
    };
    // Masks are hex, one digit per four bits of width rounded up, split into comma-separated
    // groups of 32 bits; for {1, 63} at width 64, bit 1 gives the low group 00000002 and bit 63
    // the high group 80000000.
    const Mask masks[] = {{{0, 1}, 2, "3"},
                          {{4, 5}, 8, "30"},
                          {{0, 1, 2, 3, 4, 5, 6, 7}, 8, "ff"},
                          {{8}, 12, "100"},
                          {{0}, 32, "00000001"},
                          {{32}, 33, "1,00000000"},
                          {{1, 63}, 64, "80000000,00000002"},
                          {{64}, 72, "01,00000000,00000000"}};
    for (const auto& m : masks) {
        EXPECT_EQ(CpuMaskText(m.cpus, m.width), m.text) << m.width;
    }
}

TEST(MachineFilesTest, CpuinfoAndNodeMeminfo)
{
    MachineSpec spec;
    spec.nodes = 2;
    spec.cpusPerNode = 1;
    spec.chip = "zep-a";
    Machine m = ResolveMachine(spec, 2);
    const std::string block = "BogoMIPS\t: 200.00\n"
                              "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid "
                              "asimdrdm jscvt fcma dcpop asimddp asimdfhm\n"
                              "CPU implementer\t: 0x48\n"
                              "CPU architecture: 8\n"
                              "CPU variant\t: 0x1\n"
                              "CPU part\t: 0xd01\n"
                              "CPU revision\t: 0\n\n";
    // Every cpu gets the same block under its own processor line, and a blank line ends each
    // block.
    EXPECT_EQ(CpuinfoText(m), "processor\t: 0\n" + block + "processor\t: 1\n" + block);

    // MemUsed is MemTotal minus MemFree, 16777216 - 12582912 = 4194304, right-aligned like the
    // other fields, and the remaining counters are zero.
    EXPECT_EQ(NodeMeminfoText(3, 16777216, 12582912), "Node 3 MemTotal:       16777216 kB\n"
                                                      "Node 3 MemFree:        12582912 kB\n"
                                                      "Node 3 MemUsed:         4194304 kB\n"
                                                      "Node 3 Active:                0 kB\n"
                                                      "Node 3 Inactive:              0 kB\n"
                                                      "Node 3 FilePages:             0 kB\n"
                                                      "Node 3 AnonPages:             0 kB\n");
}

class MachineTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // literal.
        char pattern[] = "/tmp/qx-sim-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // Runs even when the test fails, so each test's tree is removed.
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(MachineTreeTest, WritesTheMachinesKernelFiles)
{
    MachineSpec spec;
    spec.sockets = 2;
    spec.nodes = 2;
    spec.cpusPerNode = 4;
    spec.threadsPerCore = 2;
    // One frequency per cpu in order: cpu5 reads 6000, and the 0 for cpu7 must leave cpu7 without
    // a cpufreq directory.
    spec.freqKhz = std::vector<std::uint64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 0};
    spec.config = "metrics: on\n";
    Machine m = ResolveMachine(spec, 8);
    // The extra map lists event sources that the tree only links to, and it is checked below
    // through the "software" link.
    TreeLayout layout = WriteMachineTree(m, root, {{"software", "../../../devices/software"}});

    const fs::path cpu = root / "sys/devices/system/cpu";
    EXPECT_EQ(FileText(cpu / "online"), "0-7\n");
    EXPECT_EQ(FileText(cpu / "smt/active"), "1\n");
    EXPECT_EQ(FileText(cpu / "cpu5/topology/physical_package_id"), "1\n");
    EXPECT_EQ(FileText(cpu / "cpu5/topology/core_id"), "0\n");
    // With two threads per core, cpu5 pairs with cpu4; socket 1 holds cpus 4-7, so its core
    // siblings mask is f0.
    EXPECT_EQ(FileText(cpu / "cpu5/topology/thread_siblings_list"), "4-5\n");
    EXPECT_EQ(FileText(cpu / "cpu5/topology/core_siblings"), "f0\n");
    EXPECT_EQ(FileText(cpu / "cpu5/topology/cluster_id"), "1\n");
    EXPECT_EQ(FileText(cpu / "cpu5/cpufreq/scaling_cur_freq"), "6000\n");
    EXPECT_FALSE(fs::exists(cpu / "cpu7/cpufreq"));
    EXPECT_EQ(FileText(cpu / "cpu0/regs/identification/midr_el1"), "0x00000000481fd010\n");
    EXPECT_EQ(fs::read_symlink(cpu / "cpu5/node1"), "../../node/node1");

    const fs::path node = root / "sys/devices/system/node";
    EXPECT_EQ(FileText(node / "possible"), "0-1\n");
    EXPECT_EQ(FileText(node / "node1/cpumap"), "f0\n");
    EXPECT_EQ(FileText(node / "node1/cpulist"), "4-7\n");
    // Row of node 1: distance 20 to node 0 and 10 to itself.
    EXPECT_EQ(FileText(node / "node1/distance"), "20 10\n");
    EXPECT_EQ(FileText(node / "node1/meminfo").substr(0, 35), "Node 1 MemTotal:       16777216 kB\n");
    EXPECT_EQ(fs::read_symlink(root / "sys/bus/cpu/devices/cpu6"), "../../../devices/system/cpu/cpu6");

    const fs::path devices = root / "sys/devices";
    EXPECT_EQ(FileText(devices / CORE_PMU_NAME / "type"), "1001\n");
    EXPECT_EQ(FileText(devices / CORE_PMU_NAME / "events/cpu_cycles"), "event=0x0011\n");
    EXPECT_EQ(FileText(devices / SPE_PMU_NAME / "type"), "1002\n");
    EXPECT_EQ(FileText(devices / "lumo_sccl1_hha0/type"), "1101\n");
    EXPECT_EQ(FileText(devices / "lumo_sccl1_hha0/cpumask"), "4\n");
    EXPECT_EQ(FileText(devices / "lumo_sccl1_hha0/events/rx_sccl"), "config=0x02\n");
    EXPECT_EQ(FileText(devices / "smmuv3_pmcg_100020/type"), "1102\n");
    const fs::path sources = root / "sys/bus/event_source/devices";
    EXPECT_EQ(fs::read_symlink(sources / "software"), "../../../devices/software");
    EXPECT_EQ(fs::read_symlink(sources / "lumo_sccl0_hha0"), "../../../devices/lumo_sccl0_hha0");

    EXPECT_EQ(FileText(root / "proc/sys/kernel/numa_balancing"), "1\n");
    EXPECT_EQ(FileText(root / "proc/sys/kernel/perf_event_max_sample_rate"), "100000\n");
    EXPECT_EQ(FileText(root / "etc/tarvelin.yaml"), "metrics: on\n");
    for (const char* dir : {"var/log/tarvelin", "run/tarvelin"}) {
        EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
        EXPECT_EQ(fs::status(root / dir).permissions(), fs::perms(0755)) << dir;
    }
    EXPECT_EQ(FileText(root / "proc/cpuinfo"), CpuinfoText(m));

    for (const char* whole : {"sys/devices/system/cpu/cpu7", "sys/devices/system/node/node1", "sys/devices/arm_spe_0",
                              "sys/bus/cpu/devices", "var/log/tarvelin", "run/tarvelin"}) {
        // Whole directories are bound over the host's as they are, without merging in host
        // entries.
        EXPECT_EQ(layout.wholeDirs.count(whole), 1u) << whole;
    }
    // Host entries in these directories named by the prefix followed by digits (cpu2, node3) are
    // hidden and not passed through.
    EXPECT_EQ(layout.ownedPrefixes, (std::map<std::string, std::string>{{"sys/devices/system/cpu", "cpu"},
                                                                        {"sys/devices/system/node", "node"}}));
}

// Even with no extra event sources, nothing but the system directory appears under sys/devices,
// and the event source directory stays empty.
TEST_F(MachineTreeTest, LeavesOutThePmusTheMachineLacks)
{
    MachineSpec spec;
    spec.corePmu = false;
    spec.spe = false;
    spec.uncore = std::vector<UncoreDevice>{};
    WriteMachineTree(ResolveMachine(spec, 2), root, {});
    std::vector<std::string> devices;
    for (const auto& entry : fs::directory_iterator(root / "sys/devices")) {
        devices.push_back(entry.path().filename());
    }
    EXPECT_EQ(devices, std::vector<std::string>{"system"});
    EXPECT_TRUE(fs::is_empty(root / "sys/bus/event_source/devices"));
}

} // namespace
} // namespace qx::sim
