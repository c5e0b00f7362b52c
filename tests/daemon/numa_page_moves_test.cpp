// The shipped tarvelin moving pages the kernel refuses to move: two helper processes the test starts, their pages
// on node 0, sampled by the preloaded simulated PMU's workload model, on a machine with a scratch cpuset tree. Each
// is configured to keep its memory on another node (default-mig-mem-node); one is in a cpuset whose memory nodes
// leave that node out, so that every move of its pages there fails whole with EACCES, as do_pages_move refuses it.
// Checked from the outside: the metrics file (one record a tune period), the model's log (where each process's
// pages lie), the daemon's log, its exit status and the numa_balancing switch.
#include "src/common/metrics.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/workload.h"
#include "tests/sim/workload_launch.h"
#include "tests/tune/cgroup/cgroup_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";

// Pages per node of each process in the last pass of the model's log ("pages=<pid>:<node 0>/<node 1>/...").
std::map<int, std::vector<uint64_t>> LastPagesByNode(const std::string& log)
{
    std::map<int, std::vector<uint64_t>> pages;
    const std::vector<std::string> lines = Lines(ReadFile(log));
    if (lines.empty()) {
        return pages;
    }
    std::istringstream fields(lines.back());
    for (std::string field; fields >> field;) {
        if (field.compare(0, 6, "pages=") != 0) {
            continue;
        }
        const size_t colon = field.find(':');
        std::vector<uint64_t>& counts = pages[std::stoi(field.substr(6, colon - 6))];
        std::istringstream nodes(field.substr(colon + 1));
        for (std::string count; std::getline(nodes, count, '/');) {
            counts.push_back(std::stoull(count));
        }
    }
    return pages;
}

class NumaPageMovesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        QX_REQUIRE_CPUSET(qx::sim::CpusetMode::TREE);
        machine = qx::sim::CurrentMachine();
        if (static_cast<long>(machine->CpuCount()) > sysconf(_SC_NPROCESSORS_ONLN) || machine->nodes != 4) {
            GTEST_SKIP() << "needs a machine of 4 nodes whose CPUs the host has";
        }
        // Threads in the other socket than the pages: every access is remote, and the daemon tunes every period.
        // The buffers are large beside what a tune period samples of them, so that pages move over several periods.
        workload = qx::sim::ReadWorkloadDescription("processes:\n"
                                                    "  - {name: qx-pages-a, threads: 2, buffer_kb: 4096, "
                                                    "access_rate: 5000000, memory_nodes: 0, cpu_node: 2}\n"
                                                    "  - {name: qx-pages-b, threads: 1, buffer_kb: 8192, "
                                                    "access_rate: 5000000, memory_nodes: 0, cpu_node: 2}\n",
                                                    *machine);
        workload.log = dir.path + "/model.log";
        helpers.Start(workload);
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            for (int tid : process.tids) {
                if (tid <= 1000) {
                    GTEST_SKIP() << "thread id " << tid << ": ids up to 1000 are not tuned";
                }
            }
        }
        WriteText(dir.path + "/workload.yaml", qx::sim::WorkloadToYaml(workload));
        WriteText(NUMA_BALANCING, "1\n");
        unlink(METRICS_FILE.c_str());
    }

    const qx::sim::Machine* machine = nullptr;
    qx::sim::Workload workload;
    qx::sim::WorkloadHelpers helpers;
    TempDir dir;
};

// A refused move counts the process and its pages as failed in the period's record, and the period goes on: the
// next process's pages move in the same period, and the refusal, which lasts, is counted again every tune period
// without a warning or an error line said more than once.
TEST_F(NumaPageMovesTest, AMoveTheCpusetRefusesIsCountedAndThePeriodGoesOn)
{
    // The daemon moves the processes' pages in the order of their pids: the refused one comes first.
    const bool firstHeld = workload.processes[0].pid < workload.processes[1].pid;
    const qx::sim::WorkloadProcess& held = workload.processes[firstHeld ? 0 : 1];
    const qx::sim::WorkloadProcess& free = workload.processes[firstHeld ? 1 : 0];
    const std::string config = "process:\n  - name: " + held.name +
                               "\n    default-mig-mem-node: 2\n  - name: " + free.name +
                               "\n    default-mig-mem-node: 1\n";
    WriteText(CONFIG_FILE, config);
    const std::string allCpus = "0-" + std::to_string(machine->CpuCount() - 1);
    TestCgroup cpuset("qx-held", allCpus, "0-1");
    ASSERT_TRUE(cpuset.ok);
    ASSERT_TRUE(cpuset.Add(held.pid));

    const std::string log = dir.path + "/tarvelin.log";
    Daemon daemon(TARVELIN_PROGRAM, {"--log-file", log, "--log-level", "trace", "--tune-mode", "p"}, dir.path + "/out",
                  {std::string(qx::sim::WORKLOAD_ENV) + "=" + dir.path + "/workload.yaml"});
    std::set<uint64_t> seen;
    int refusedPeriods = 0;
    bool movedAfterARefusal = false;
    const bool lasted = WaitFor(
        [&] {
            SystemMetrics record{};
            if (!ReadMetricsFile(METRICS_FILE, record) || !seen.insert(record.loopCnt).second) {
                return false;
            }
            const MemMetrics& mem = record.memMetrics;
            EXPECT_LE(mem.failedProcNum, 1) << "only the held process fails";
            if (mem.failedProcNum == 1) {
                ++refusedPeriods;
                EXPECT_GE(mem.failedMemKb, 4) << "its pages count as failed";
                movedAfterARefusal = movedAfterARefusal || mem.migratedKb > 0;
            }
            return refusedPeriods >= 3 && movedAfterARefusal;
        },
        HANG_LIMIT);
    const std::map<int, std::vector<uint64_t>> pages = LastPagesByNode(workload.log);
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << ReadFile(log);
    const std::string text = StripLog(ReadFile(log));
    ASSERT_TRUE(lasted) << "periods refused: " << refusedPeriods << ", moved after a refusal: " << movedAfterARefusal
                        << "\n"
                        << text;

    // Nothing of the held process moved; the other's pages went to its node.
    ASSERT_EQ(pages.count(held.pid), 1u);
    ASSERT_EQ(pages.count(free.pid), 1u);
    const uint64_t heldPages = held.bufferBytes / static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(pages.at(held.pid), (std::vector<uint64_t>{heldPages, 0, 0, 0}));
    EXPECT_GT(pages.at(free.pid).at(1), 0u);
    EXPECT_NE(text.find("[TRACE] move_pages " + held.name + ", pid " + std::to_string(held.pid) +
                        " > n2 , Permission denied, page num:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[TRACE] move_pages " + free.name + ", pid " + std::to_string(free.pid) +
                        " > n1 , Success, page num:"),
              std::string::npos)
        << text;
    std::map<std::string, int> said;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("[WARN] ", 0) == 0 || line.rfind("[ERROR] ", 0) == 0) {
            ++said[line];
        }
    }
    for (const auto& [line, times] : said) {
        EXPECT_EQ(times, 1) << line;
    }
    EXPECT_EQ(ReadFile(NUMA_BALANCING).substr(0, 1), "1");
}

} // namespace
