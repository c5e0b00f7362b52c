// Runs inside the simulated machine and checks it from the point of view of the programs under test.
#include "src/common/unique_fd.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_pmu_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/perf_event.h>
#include <numa.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::sim
{
namespace
{

namespace fs = std::filesystem;

// Fixture for tests that run inside the simulated machine: SetUp copies the machine's description
// into m, and each test compares what the system reports against it.
class SimMachineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        m = *CurrentMachine();
    }

    // The expected values; a copy, so a test can read it without calling CurrentMachine again.
    Machine m;
};

TEST_F(SimMachineTest, LibnumaSeesTheSimulatedNodesCpusAndDistances)
{
    ASSERT_NE(numa_available(), -1);
    EXPECT_EQ(numa_num_configured_nodes(), static_cast<int>(m.nodes));
    EXPECT_EQ(numa_max_node(), static_cast<int>(m.nodes) - 1);
    EXPECT_EQ(numa_num_configured_cpus(), static_cast<int>(m.CpuCount()));
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), static_cast<long>(m.CpuCount()));
    // One CPU mask for all nodes, released through numa_bitmask_free by the unique_ptr;
    // numa_node_to_cpus overwrites it on each pass.
    std::unique_ptr<bitmask, void (*)(bitmask*)> mask(numa_allocate_cpumask(), numa_bitmask_free);
    for (unsigned node = 0; node < m.nodes; ++node) {
        ASSERT_EQ(numa_node_to_cpus(static_cast<int>(node), mask.get()), 0) << node;
        std::vector<unsigned> cpus;
        for (unsigned cpu = 0; cpu < mask->size; ++cpu) {
            if (numa_bitmask_isbitset(mask.get(), cpu)) {
                cpus.push_back(cpu);
            }
        }
        EXPECT_EQ(cpus, m.CpusOfNode(node)) << node;
        long long freeBytes = 0;
        // Megabytes become bytes by a shift of 20, so 4096 MB gives 4294967296; numa_node_size64
        // returns the total and stores the free size in freeBytes.
        EXPECT_EQ(numa_node_size64(static_cast<int>(node), &freeBytes),
                  static_cast<long long>(m.memTotalMb[node] << 20));
        EXPECT_EQ(freeBytes, static_cast<long long>(m.memFreeMb[node] << 20));
        for (unsigned other = 0; other < m.nodes; ++other) {
            EXPECT_EQ(numa_distance(static_cast<int>(node), static_cast<int>(other)),
                      static_cast<int>(m.distances[node][other]));
        }
    }
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        EXPECT_EQ(numa_node_of_cpu(static_cast<int>(cpu)), static_cast<int>(m.NodeOfCpu(cpu))) << cpu;
    }
}

TEST_F(SimMachineTest, ChipAndTopologyFilesReadTheSimulatedChip)
{
    unsigned implementer = 0;
    unsigned part = 0;
    unsigned processors = 0;
    std::istringstream cpuinfo(FileText("/proc/cpuinfo"));
    // Every "processor" line adds to the count, but implementer and part are read only while the
    // count is 1, that is, from the first CPU's block.
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("processor", 0) == 0) {
            ++processors;
        } else if (processors == 1 && line.rfind("CPU implementer", 0) == 0) {
            // find(':') + 2 skips the colon and the space after it, and %x reads the rest as hex,
            // so ": 0x1f" gives 31.
            std::sscanf(line.c_str() + line.find(':') + 2, "%x", &implementer);
        } else if (processors == 1 && line.rfind("CPU part", 0) == 0) {
            std::sscanf(line.c_str() + line.find(':') + 2, "%x", &part);
        }
    }
    EXPECT_EQ(processors, m.CpuCount());
    EXPECT_EQ(implementer, m.chip.implementer);
    EXPECT_EQ(part, m.chip.part);
    EXPECT_EQ(FileText("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1"), m.chip.midr + "\n");
    // SMT is reported as active exactly when the machine has more than one thread per core.
    EXPECT_EQ(FileText("/sys/devices/system/cpu/smt/active"), m.threadsPerCore > 1 ? "1\n" : "0\n");
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        const std::string dir = "/sys/bus/cpu/devices/cpu" + std::to_string(cpu);
        EXPECT_EQ(FileText(dir + "/topology/physical_package_id"), std::to_string(m.SocketOfCpu(cpu)) + "\n");
        // A CPU has a scaling_cur_freq file only when its freqKhz is nonzero.
        EXPECT_EQ(fs::exists(dir + "/cpufreq/scaling_cur_freq"), m.freqKhz[cpu] != 0);
    }
    // The index one past the last CPU must be missing in both views, so neither shows a CPU beyond
    // the machine's count.
    EXPECT_FALSE(fs::exists("/sys/bus/cpu/devices/cpu" + std::to_string(m.CpuCount())));
    EXPECT_FALSE(fs::exists("/sys/devices/system/cpu/cpu" + std::to_string(m.CpuCount())));
}

TEST_F(SimMachineTest, PmuDevicesCarryTheFixedTypes)
{
    EXPECT_EQ(fs::exists(std::string("/sys/devices/") + CORE_PMU_NAME + "/type"), m.corePmu);
    if (m.corePmu) {
        // The core PMU's type is fixed at 1001, read here through the event_source view.
        EXPECT_EQ(FileText(std::string("/sys/bus/event_source/devices/") + CORE_PMU_NAME + "/type"), "1001\n");
    }
    EXPECT_EQ(fs::exists(std::string("/sys/devices/") + SPE_PMU_NAME + "/type"), m.spe);
    for (std::size_t i = 0; i < m.uncore.size(); ++i) {
        const std::string dir = "/sys/devices/" + m.uncore[i].name;
        // Uncore types count up from UNCORE_PMU_TYPE_BASE in m.uncore's order, and each cpumask
        // names the first CPU of that PMU's node.
        EXPECT_EQ(FileText(dir + "/type"), std::to_string(UNCORE_PMU_TYPE_BASE + i) + "\n");
        EXPECT_EQ(FileText(dir + "/cpumask"), std::to_string(m.CpusOfNode(m.uncore[i].node).front()) + "\n");
        EXPECT_EQ(fs::is_directory(dir + "/events"), true);
    }
}

TEST_F(SimMachineTest, TheRestOfTheKernelStillWorks)
{
    // The software PMU is the host kernel's own, so both paths to it must give the same text.
    EXPECT_EQ(FileText("/sys/devices/software/type"), FileText("/sys/bus/event_source/devices/software/type"));
    EXPECT_TRUE(fs::is_directory("/sys/devices/system/clocksource"));
    // The kernel cuts a task name to 15 characters, which is why the name checked here is
    // shortened.
    EXPECT_NE(FileText("/proc/self/status").find("Name:\tsim_machine_tes"), std::string::npos);

    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    // A real software counter on the calling thread, on any CPU, shows that perf_event_open still
    // reaches the kernel.
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_TRUE(fs::is_directory("/sys/kernel/tracing/events/sched"));
}

TEST_F(SimMachineTest, ScratchFilesBelongToTheMachine)
{
    // numa_balancing is a scratch file that starts at the machine's value and can be written.
    EXPECT_EQ(FileText("/proc/sys/kernel/numa_balancing"), std::to_string(m.numaBalancing) + "\n");
    // Written as a shell writes it: one write through a descriptor opened with truncation.
    {
        UniqueFd fd(open("/proc/sys/kernel/numa_balancing", O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_GE(fd.Get(), 0);
        EXPECT_EQ(write(fd.Get(), "2\n", 2), 2);
    }
    // The file must hold "2\n" alone, which shows the open's truncation emptied the earlier text.
    EXPECT_EQ(FileText("/proc/sys/kernel/numa_balancing"), "2\n");
    EXPECT_EQ(FileText("/proc/sys/kernel/perf_event_max_sample_rate"), std::to_string(m.maxSampleRate) + "\n");
    EXPECT_EQ(FileText("/etc/tarvelin.yaml"), m.config);
    // A write to a temporary name followed by a rename, the pattern the log directory needs to
    // support.
    ASSERT_TRUE(std::ofstream("/var/log/tarvelin/metrics.bin.tmp") << "record");
    fs::rename("/var/log/tarvelin/metrics.bin.tmp", "/var/log/tarvelin/metrics.bin");
    EXPECT_EQ(FileText("/var/log/tarvelin/metrics.bin"), "record");
    ASSERT_TRUE(std::ofstream("/run/tarvelin/changes") << "record");
    EXPECT_EQ(FileText("/run/tarvelin/changes"), "record");
}

} // namespace
} // namespace qx::sim
