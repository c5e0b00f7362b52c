// The shipped tarvelin and the threads it binds, when others act on them: helper processes the test
// starts itself (so that it can kill one and leave it a zombie), sampled by the preloaded simulated PMU's
// workload model, and pinned again by the test as another tool would. Checked from the outside: /proc
// (each thread's CPUs, zombies included), the log and the numa_balancing switch.
#include "src/common/metrics.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/workload.h"
#include "tests/sim/workload_launch.h"
#include "tests/std_regex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";

void Pin(int tid, unsigned cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(tid, sizeof(set), &set), 0);
}

bool IsZombie(int pid)
{
    const std::optional<std::string> state = qx::sim::StatField(ReadFile("/proc/" + std::to_string(pid) + "/stat"), 3);
    return state && *state == "Z";
}

class NumaBindingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        machine = qx::sim::CurrentMachine();
        if (static_cast<long>(machine->CpuCount()) > sysconf(_SC_NPROCESSORS_ONLN) || machine->nodes != 4) {
            GTEST_SKIP() << "needs a machine of 4 nodes whose CPUs the host has";
        }
        for (unsigned node = 0; node < machine->nodes; ++node) {
            const std::vector<unsigned> cpus = machine->CpusOfNode(node);
            nodeCpus.insert(std::to_string(cpus.front()) + "-" + std::to_string(cpus.back()));
        }
        // Two helpers placed badly, as the closed loop's: pages on node 0, threads on one CPU each of node
        // 2, so that a binding to a node's CPUs shows.
        const std::vector<unsigned> start = machine->CpusOfNode(2);
        workload = qx::sim::ReadWorkloadDescription(
            "processes:\n"
            "  - {name: qx-own-a, threads: 2, buffer_kb: 1024, access_rate: 5000000, memory_nodes: 0, cpus: \"" +
                std::to_string(start.front()) +
                "\"}\n"
                "  - {name: qx-own-b, threads: 1, buffer_kb: 1024, access_rate: 5000000, memory_nodes: 0, cpus: \"" +
                std::to_string(start.back()) + "\"}\n",
            *machine);
        helpers.Start(workload);
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            for (int tid : process.tids) {
                if (tid <= 1000) {
                    GTEST_SKIP() << "thread id " << tid << ": ids up to 1000 are not tuned";
                }
            }
        }
        WriteText(dir.path + "/workload.yaml", qx::sim::WorkloadToYaml(workload));
        WriteText(CONFIG_FILE, "");
        WriteText(NUMA_BALANCING, "1\n");
    }

    // Whether the thread is bound to the CPUs of one node.
    bool OnANode(int pid, int tid) const { return nodeCpus.count(AllowedCpus(pid, tid)) != 0; }

    const qx::sim::Machine* machine = nullptr;
    std::set<std::string> nodeCpus;
    qx::sim::Workload workload;
    qx::sim::WorkloadHelpers helpers;
    TempDir dir;
};

// Helper b is killed and left a zombie while helper a's second thread is pinned again by another tool:
// the next tune cycle drops b's records without touching it and binds a's thread again. At the stop, a
// thread pinned again by another tool keeps that pinning, the zombie keeps the CPUs it had, and only
// the thread still on the daemon's CPUs gets every CPU back.
TEST_F(NumaBindingsTest, ZombiesAndThreadsPinnedByOthersAreNotTheDaemonsToUndo)
{
    const std::string log = dir.path + "/tarvelin.log";
    Daemon daemon(TARVELIN_PROGRAM, {"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"},
                  dir.path + "/out", {std::string(qx::sim::WORKLOAD_ENV) + "=" + dir.path + "/workload.yaml"});
    const qx::sim::WorkloadProcess& a = workload.processes[0];
    const qx::sim::WorkloadProcess& b = workload.processes[1];
    const int a1 = a.tids[0];
    const int a2 = a.tids[1];
    ASSERT_TRUE(WaitFor([&] { return OnANode(a.pid, a1) && OnANode(a.pid, a2) && OnANode(b.pid, b.pid); }, HANG_LIMIT))
        << ReadFile(log);

    const std::string bCpus = AllowedCpus(b.pid, b.pid);
    kill(b.pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return IsZombie(b.pid); }, HANG_LIMIT));
    // On one CPU of the other socket than the pages: the score falls, and a tune cycle follows.
    Pin(a2, machine->CpusOfNode(2).front());
    const std::string b2 = std::to_string(b.pid);
    ASSERT_TRUE(WaitFor([&] { return OnANode(a.pid, a2); }, HANG_LIMIT)) << "bound again by the decision\n"
                                                                         << ReadFile(log);
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("affinity changed by others qx-own-a, pid " + std::to_string(a.pid) + ": (" +
                        std::to_string(a2) + " )"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("remove pid " + b2 + ": tuned tid ()"), std::string::npos) << text;
    EXPECT_EQ(AllowedCpus(b.pid, b.pid), bCpus) << "the zombie is not touched";

    // Once the score has recovered for two tune periods (the last verdicts are not to tune, and no tune
    // cycle runs), a2 pinned again within its node: its locality, and so the score, stay as they are.
    uint64_t recovered = 0;
    uint64_t seen = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            SystemMetrics record{};
            if (!ReadMetricsFile(METRICS_FILE, record) || record.loopCnt == seen) {
                return false;
            }
            seen = record.loopCnt;
            recovered =
                record.uncoreMetrics.rxOpsNum != 0 && record.uncoreMetrics.numaScore > 0.98F ? recovered + 1 : 0;
            return recovered >= 2;
        },
        HANG_LIMIT))
        << ReadFile(log);
    const std::string a2Node = AllowedCpus(a.pid, a2);
    const unsigned a2Cpu = static_cast<unsigned>(std::stoul(a2Node.substr(0, a2Node.find('-'))));
    Pin(a2, a2Cpu);
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << ReadFile(log);

    const std::string allCpus = "0-" + std::to_string(machine->CpuCount() - 1);
    EXPECT_EQ(AllowedCpus(a.pid, a1), allCpus) << "still on the daemon's CPUs: given back";
    EXPECT_EQ(AllowedCpus(a.pid, a2), std::to_string(a2Cpu)) << "pinned by another tool: kept";
    EXPECT_EQ(AllowedCpus(b.pid, b.pid), bCpus) << "a zombie: not the daemon's";
    EXPECT_EQ(ReadFile(NUMA_BALANCING).substr(0, 1), "1");
    // At the stop every process is described, its threads as bound (1) or not (0); b is gone.
    std::string described;
    for (const std::string& line : Lines(ReadFile(log))) {
        if (line.find("stat before exit: ") != std::string::npos) {
            described += line + "\n";
        }
    }
    EXPECT_EQ(described.find("pid " + b2 + ","), std::string::npos) << described;
    EXPECT_TRUE(std::regex_search(described, std::regex("\\[" + std::to_string(a1) + ">[^,\\]]*,1\\]"))) << described;
    EXPECT_TRUE(std::regex_search(described, std::regex("\\[" + std::to_string(a2) + ">[^,\\]]*,0\\]"))) << described;
}

} // namespace
