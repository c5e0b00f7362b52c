// The shipped tarvelin in the closed loop: the simulated machine's workload helpers (two processes whose
// pages lie on node 0 and whose threads run on node 2, in the other socket) sampled by the workload model
// of the preloaded simulated PMU. Checked from the outside: the metrics file (the score of each tune
// period), the model's log (where each thread runs and where each process's pages lie, pass by pass),
// /proc (thread affinity, the numa_balancing switch); and, after a daemon killed while it tunes, what the
// next start puts back.
#include "tests/daemon/daemon_fixture.h"
#include "src/common/metrics.h"
#include "tests/sim/workload.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{

const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";
constexpr float MIN_NUMA_SCORE = 0.955F; // the default min-numa-score, 955 per mille

// The numa_balancing switch, without the line end.
std::string Switch()
{
    const std::string text = ReadFile(NUMA_BALANCING);
    return text.substr(0, text.find('\n'));
}

// The kernel's list text of consecutive CPUs.
std::string RangeText(unsigned first, unsigned last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

void PinThread(int tid, const std::vector<unsigned>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    ASSERT_EQ(sched_setaffinity(tid, sizeof(set), &set), 0) << tid;
}

// One pass of the model's log: the node of each thread and the pages of each process on each node.
struct ModelPass {
    double score = -1;
    std::map<int, unsigned> threadNode;
    std::map<int, std::vector<uint64_t>> pages;
};

ModelPass LastModelPass(const std::string& log)
{
    ModelPass pass;
    const std::vector<std::string> lines = Lines(ReadFile(log));
    if (lines.empty()) {
        return pass;
    }
    std::istringstream fields(lines.back());
    for (std::string field; fields >> field;) {
        if (field.compare(0, 6, "score=") == 0) {
            pass.score = std::stod(field.substr(6));
        } else if (field.compare(0, 7, "thread=") == 0) {
            int tid = 0;
            unsigned cpu = 0;
            unsigned node = 0;
            if (std::sscanf(field.c_str(), "thread=%d:%u:%u", &tid, &cpu, &node) == 3) {
                pass.threadNode[tid] = node;
            }
        } else if (field.compare(0, 6, "pages=") == 0) {
            const size_t colon = field.find(':');
            std::vector<uint64_t>& counts = pass.pages[std::stoi(field.substr(6, colon - 6))];
            std::istringstream nodes(field.substr(colon + 1));
            for (std::string count; std::getline(nodes, count, '/');) {
                counts.push_back(std::stoull(count));
            }
        }
    }
    return pass;
}

// The helpers of the simulated machine's workload.
class NumaClosedLoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        const char* file = std::getenv(qx::sim::WORKLOAD_ENV);
        if (file == nullptr) {
            GTEST_SKIP() << "needs the simulated machine's workload (sim-machine --workload)";
        }
        workload = qx::sim::WorkloadFromYaml(ReadFile(file));
    }

    qx::sim::Workload workload;
};

TEST_F(NumaClosedLoopTest, TheShippedDaemonBringsBadlyPlacedHelpersTogetherWithTheirPagesAndUndoesItAtTheEnd)
{
    ASSERT_EQ(workload.processes.size(), 2u);
    ASSERT_FALSE(workload.log.empty()) << "needs the model's log (sim-machine --workload-log)";
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    const std::string allCpus = RangeText(0, machine.CpuCount() - 1);
    std::map<int, std::string> affinityBefore;
    for (const auto& p : workload.processes) {
        for (int tid : p.tids) {
            affinityBefore[tid] = AllowedCpus(p.pid, tid);
        }
    }
    WriteText(workload.log, "");
    WriteText(CONFIG_FILE, "");
    unlink(METRICS_FILE.c_str());
    ASSERT_EQ(Switch(), "1");

    const std::string log = LOG_DIR + "/closed_loop.log";
    TempDir dir;
    Daemon daemon(TARVELIN_PROGRAM, {"--log-file", log}, dir.path + "/out");
    std::map<uint64_t, float> scores; // by loop count: one record a tune period
    int bound = 0;
    long migratedKb = 0;
    const bool rose = WaitFor(
        [&] {
            SystemMetrics record{};
            // The first record closes a period before the counters started: it counted no traffic.
            if (ReadMetricsFile(METRICS_FILE, record) && record.uncoreMetrics.rxOpsNum != 0 &&
                scores.count(record.loopCnt) == 0) {
                scores[record.loopCnt] = record.uncoreMetrics.numaScore;
                bound += record.taskMetrics.bindSuccessNum;
                migratedKb += record.memMetrics.migratedKb;
            }
            return scores.size() >= 2 && scores.rbegin()->second > MIN_NUMA_SCORE;
        },
        HANG_LIMIT);
    const std::string balancingWhileRunning = Switch();
    const ModelPass tuned = LastModelPass(workload.log);
    std::map<int, std::string> affinityWhileRunning;
    for (const auto& p : workload.processes) {
        for (int tid : p.tids) {
            affinityWhileRunning[tid] = AllowedCpus(p.pid, tid);
        }
    }
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << ReadFile(log);

    ASSERT_TRUE(rose) << "scores by loop: " << ::testing::PrintToString(scores) << "\n" << ReadFile(log);
    EXPECT_LT(scores.begin()->second, MIN_NUMA_SCORE) << "the first tune period finds every access remote";
    EXPECT_GT(bound + migratedKb, 0) << "threads bound or pages migrated, by the metrics";
    EXPECT_EQ(balancingWhileRunning, "0");
    EXPECT_GT(tuned.score, MIN_NUMA_SCORE) << "the model agrees";

    // Each helper ends on one node with most of its pages: its threads moved there (bound to that node's
    // CPUs), or its pages moved to its threads, or both.
    for (const auto& p : workload.processes) {
        std::set<unsigned> nodes;
        for (int tid : p.tids) {
            ASSERT_EQ(tuned.threadNode.count(tid), 1u) << tid;
            nodes.insert(tuned.threadNode.at(tid));
        }
        ASSERT_EQ(nodes.size(), 1u) << p.name << "'s threads on one node";
        const unsigned node = *nodes.begin();
        ASSERT_EQ(tuned.pages.count(p.pid), 1u) << p.name;
        const std::vector<uint64_t>& pages = tuned.pages.at(p.pid);
        ASSERT_GT(pages.size(), node);
        uint64_t total = 0;
        for (uint64_t count : pages) {
            total += count;
        }
        EXPECT_GT(2 * pages[node], total) << p.name << "'s pages mostly on node " << node;
        const std::vector<unsigned> nodeCpus = machine.CpusOfNode(node);
        for (int tid : p.tids) {
            EXPECT_EQ(affinityWhileRunning[tid], RangeText(nodeCpus.front(), nodeCpus.back())) << p.name << " " << tid;
        }
    }

    // After the stop: the switch back on; a thread the daemon bound is free to run on every CPU again, the
    // others keep what they had.
    EXPECT_EQ(Switch(), "1");
    for (const auto& p : workload.processes) {
        for (int tid : p.tids) {
            const bool wasBound = affinityWhileRunning[tid] != affinityBefore[tid];
            EXPECT_EQ(AllowedCpus(p.pid, tid), wasBound ? allCpus : affinityBefore[tid]) << p.name << " " << tid;
        }
    }
}

// A daemon killed while the helpers' threads are bound and the switch is off: the next start puts back what
// the machine still holds as the killed daemon left it, and leaves what someone changed since (the switch
// set to 2, a thread pinned elsewhere). The next daemon moves pages only, so the threads' CPUs after it are
// the repair's doing.
TEST_F(NumaClosedLoopTest, AStartAfterAKillPutsBackWhatTheKilledDaemonLeftAndNothingElse)
{
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    ASSERT_EQ(machine.nodes, 4u);
    const std::string allCpus = RangeText(0, machine.CpuCount() - 1);
    // Where the workload starts the threads, and where another tool pins one.
    const std::vector<unsigned> startCpus = machine.CpusOfNode(2);
    const std::string startText = RangeText(startCpus.front(), startCpus.back());
    const std::vector<unsigned> otherCpus = machine.CpusOfNode(3);
    WriteText(CONFIG_FILE, "");
    TempDir dir;
    for (bool meddle : {false, true}) {
        SCOPED_TRACE(meddle ? "changed since" : "as the killed daemon left it");
        for (const auto& p : workload.processes) {
            for (int tid : p.tids) {
                PinThread(tid, startCpus);
            }
        }
        WriteText(NUMA_BALANCING, "1\n");
        const std::string killedLog = LOG_DIR + "/killed.log";
        const std::string log = LOG_DIR + "/restarted.log";
        unlink(killedLog.c_str());
        unlink(log.c_str());
        {
            Daemon killed(TARVELIN_PROGRAM, {"--log-file", killedLog, "--tune-mode", "t"}, dir.path + "/killed");
            const bool bound = WaitFor(
                [&] {
                    for (const auto& p : workload.processes) {
                        for (int tid : p.tids) {
                            if (AllowedCpus(p.pid, tid) == startText) {
                                return false;
                            }
                        }
                    }
                    return true;
                },
                HANG_LIMIT);
            killed.Signal(SIGKILL);
            killed.Wait();
            ASSERT_TRUE(bound) << ReadFile(killedLog);
        }
        EXPECT_EQ(Switch(), "0") << "a killed daemon undoes nothing";
        int meddled = 0;
        if (meddle) {
            WriteText(NUMA_BALANCING, "2\n");
            meddled = workload.processes.front().tids.front();
            PinThread(meddled, otherCpus);
        }

        Daemon restarted(TARVELIN_PROGRAM, {"--log-file", log, "--tune-mode", "p"}, dir.path + "/restarted");
        ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
        restarted.Signal(SIGTERM);
        ASSERT_EQ(restarted.Wait(), 0) << ReadFile(log);

        const std::string text = StripLog(ReadFile(log));
        const std::string repair =
            meddle
                ? "[INFO] restored 0 files a stopped tarvelin changed, left 1 changed since.\n"
                  "[INFO] gave every CPU back to 2 threads a stopped tarvelin bound, left 1 re-pinned or gone since.\n"
                : "[INFO] restored 1 files a stopped tarvelin changed, left 0 changed since.\n"
                  "[INFO] gave every CPU back to 3 threads a stopped tarvelin bound, left 0 re-pinned or gone since.\n";
        EXPECT_NE(text.find(repair + "[INFO] tarvelin init start...\n"), std::string::npos) << text;
        EXPECT_EQ(Switch(), meddle ? "2" : "1");
        for (const auto& p : workload.processes) {
            for (int tid : p.tids) {
                EXPECT_EQ(AllowedCpus(p.pid, tid),
                          tid == meddled ? RangeText(otherCpus.front(), otherCpus.back()) : allCpus)
                    << p.name << " " << tid;
            }
        }
    }
    WriteText(NUMA_BALANCING, "1\n");
}

} // namespace
