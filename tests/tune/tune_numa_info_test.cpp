// The NUMA topology: built from described facts (machines no host simulates: nodes without CPUs,
// unreadable package ids, unknown frequencies), and read from simulated machines, whose summary text
// is compared whole. Each simulated run selects the cases of its machine.
#include "tests/sim/machine_current.h"
#include "src/tune/tune_numa_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Scans every index below CPU_SETSIZE, so the CPUs come back in ascending order and a set compares
// as a plain vector; an empty set gives an empty vector.
std::vector<int> CpusOf(const cpu_set_t& set)
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Two sockets of two nodes, two CPUs each, at 2 GHz; distances 10 local, 12 same socket, 20 other.
NumaFacts FourNodes()
{
    NumaFacts facts;
    facts.numaNum = 4;
    facts.cpuNum = 8;
    facts.cpusOfNode = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
    // Every CPU runs at 2e9 Hz, so a node of two CPUs has 4e9 cycles: the maxCyclesPerNode that
    // the first test expects.
    facts.cpuHz.assign(8, 2000000000);
    facts.memTotalKb = {1000, 2000, 3000, 4000};
    facts.distance = {{10, 12, 20, 20}, {12, 10, 20, 20}, {20, 20, 10, 12}, {20, 20, 12, 10}};
    // CPUs 0 to 3 (nodes 0 and 1) report package 0 and CPUs 4 to 7 (nodes 2 and 3) package 1,
    // which gives two sockets of two nodes each.
    facts.packageIdOf = [](unsigned cpu) { return cpu < 4 ? 0 : 1; };
    return facts;
}

TEST(TuneNumaInfoFill, NodesCpusSocketsAndTheSummary)
{
    NumaFacts facts = FourNodes();
    facts.smtEnable = true;
    TuneNumaInfo info;
    EXPECT_EQ(info.Fill(facts), 0);
    EXPECT_EQ(info.cpuToNode, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(info.nodes[1].cpus, (std::vector<int>{2, 3}));
    EXPECT_EQ(info.nodes[1].cpuNum, 2);
    // With SMT on, the physical set keeps one CPU of each pair of threads: {2} of {2, 3}, and {4,
    // 6} of socket 1's {4, 5, 6, 7}.
    EXPECT_EQ(CpusOf(info.nodes[1].phyCpuSet), (std::vector<int>{2}));
    EXPECT_EQ(info.nodes[3].memTotalKb, 4000);
    EXPECT_EQ(info.nodeToSocket, (std::vector<unsigned>{0, 0, 1, 1}));
    ASSERT_EQ(info.sockets.size(), 2u);
    EXPECT_EQ(info.sockets[1].nodes, (std::vector<int>{2, 3}));
    EXPECT_EQ(CpusOf(info.sockets[1].cpuSet), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(CpusOf(info.sockets[1].phyCpuSet), (std::vector<int>{4, 6}));
    EXPECT_EQ(CpusOf(info.allCpus), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(info.maxCyclesPerNode, 4000000000u);
    // The summary is compared whole, including the space after each node->socket pair and the
    // newline that ends the last line.
    EXPECT_EQ(info.GetTopoInfo(), "numa num: 4\n"
                                  "cpu num: 8\n"
                                  "smt enable: 1\n"
                                  "max cycles per node: 4000000000\n"
                                  "node to socket logic id: 0->0 1->0 2->1 3->1 \n");
}

TEST(TuneNumaInfoFill, PackageIdsAreRenumberedInAscendingOrder)
{
    NumaFacts facts = FourNodes();
    // Ascending renumbering maps 7 to 0, 16 to 1 and 48 to 2. Node 0 (CPU 0, package 48) gets
    // socket 2, node 1 (CPU 2, 16) gets 1, node 2 (CPU 4, 48) gets 2, and node 3 (CPU 6, 7) gets
    // 0.
    const std::map<int, int> package = {{0, 48}, {2, 16}, {4, 48}, {6, 7}};
    // The map holds only CPUs 0, 2, 4 and 6, and at() throws for any other key, so the test also
    // requires that Fill asks only one CPU per node, the first it lists.
    facts.packageIdOf = [&](unsigned cpu) { return package.at(static_cast<int>(cpu)); };
    TuneNumaInfo info;
    info.Fill(facts);
    EXPECT_EQ(info.nodeToSocket, (std::vector<unsigned>{2, 1, 2, 0}));
    ASSERT_EQ(info.sockets.size(), 3u);
    EXPECT_EQ(info.sockets[2].nodes, (std::vector<int>{0, 2}));
}

TEST(TuneNumaInfoFill, AnUnreadablePackageIdPutsEveryNodeOnOneSocket)
{
    NumaFacts facts = FourNodes();
    // CPU 4 is node 2's first CPU. Its -1 leaves one socket, socket 0, holding all four nodes and
    // all eight CPUs.
    facts.packageIdOf = [](unsigned cpu) { return cpu == 4 ? -1 : 0; };
    TuneNumaInfo info;
    info.Fill(facts);
    EXPECT_EQ(info.nodeToSocket, (std::vector<unsigned>{0, 0, 0, 0}));
    ASSERT_EQ(info.sockets.size(), 1u) << "socket 0 exists for the nodes that name it";
    EXPECT_EQ(info.sockets[0].nodes, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(CpusOf(info.sockets[0].cpuSet).size(), 8u);
    // SocketOfNode and GetSocket must agree on the one socket that is left, so the lookup does not
    // return null.
    ASSERT_NE(info.GetSocket(info.SocketOfNode(3)), nullptr);
}

TEST(TuneNumaInfoFill, ANodeWithoutCpusIsKeptOnItsNearestNodesSocket)
{
    NumaFacts facts = FourNodes();
    // Node 0 lost its CPUs (a memory-only node); CPU 1 of it is listed by no node at all.
    facts.cpusOfNode = {{}, {2, 3}, {4, 5}, {6, 7}};
    // Node 0's nearest other node is now node 2 (12) rather than node 1 (20), so node 0 is
    // expected on node 2's socket, socket 1.
    facts.distance[0] = {10, 20, 12, 20};
    int asked = 0;
    facts.packageIdOf = [&asked](unsigned cpu) {
        ++asked;
        return cpu < 4 ? 0 : 1;
    };
    TuneNumaInfo info;
    info.Fill(facts);
    // Three nodes have CPUs, so there are three package queries, one per node.
    EXPECT_EQ(asked, 3) << "a node without CPUs has no package to read";
    EXPECT_EQ(info.nodes[0].cpuNum, 0);
    EXPECT_TRUE(info.nodes[0].cpus.empty());
    EXPECT_EQ(info.nodes[0].memTotalKb, 1000);
    // CPUs 0 and 1 are listed by no node, so the CPU-to-node table keeps -1 for them.
    EXPECT_EQ(info.cpuToNode[0], -1);
    EXPECT_EQ(info.NodeOfCpu(1), -1);
    EXPECT_EQ(info.nodeToSocket, (std::vector<unsigned>{1, 0, 1, 1}));
    EXPECT_EQ(info.sockets[1].nodes, (std::vector<int>{0, 2, 3}));
    // The capacity of a node comes from the first node that has CPUs.
    EXPECT_EQ(info.maxCyclesPerNode, 4000000000u);
}

TEST(TuneNumaInfoFill, UnknownFrequenciesAreAssumedNeverZero)
{
    NumaFacts facts = FourNodes();
    // Only CPU 2's frequency is known. Fill fills the seven unknown ones with it and returns 7,
    // and a node of two CPUs gets 2 × 2.4e9 = 4.8e9 cycles.
    facts.cpuHz = {0, 0, 2400000000, 0, 0, 0, 0, 0};
    TuneNumaInfo info;
    EXPECT_EQ(info.Fill(facts), 7);
    EXPECT_EQ(info.cpuCycles, std::vector<uint64_t>(8, 2400000000));
    EXPECT_EQ(info.maxCyclesPerNode, 4800000000u);

    // With no frequency known at all, each of the 8 CPUs gets ASSUMED_CPU_HZ and Fill returns 8.
    facts.cpuHz.assign(8, 0);
    EXPECT_EQ(info.Fill(facts), 8);
    EXPECT_EQ(info.cpuCycles[0], TuneNumaInfo::ASSUMED_CPU_HZ);
    EXPECT_EQ(info.maxCyclesPerNode, 2 * TuneNumaInfo::ASSUMED_CPU_HZ);

    // The same object is filled again, so maxCyclesPerNode must be recomputed on each Fill and not
    // carried over from the last one.
    facts.cpusOfNode.assign(4, {});
    info.Fill(facts);
    EXPECT_EQ(info.maxCyclesPerNode, TuneNumaInfo::ASSUMED_CPU_HZ) << "no node with CPUs: one CPU's worth";
}

TEST(TuneNumaInfoFill, LookupsAnswerOutsideTheTopology)
{
    NumaFacts facts = FourNodes();
    facts.cpusOfNode[3].push_back(8);  // beyond the CPU count
    facts.cpusOfNode[3].push_back(-2); // no CPU at all
    TuneNumaInfo info;
    info.Fill(facts);
    // Both the CPU past cpuNum and the negative one are dropped from the node's list.
    EXPECT_EQ(info.nodes[3].cpus, (std::vector<int>{6, 7}));
    struct Case {
        int cpu;
        int node;
    };
    // The cases are a CPU of node 0, the last CPU, one just past cpuNum, a negative one and one
    // far past the end. Only 0 to 7 are valid.
    for (const Case& c : {Case{0, 0}, Case{7, 3}, Case{8, -1}, Case{-1, -1}, Case{1000, -1}}) {
        EXPECT_EQ(info.NodeOfCpu(c.cpu), c.node) << c.cpu;
        EXPECT_EQ(info.IsValidCpu(c.cpu), c.cpu >= 0 && c.cpu < 8) << c.cpu;
    }
    for (int node : {-1, 4, 32}) {
        EXPECT_FALSE(info.IsValidNode(node));
        EXPECT_EQ(info.GetNode(node), nullptr);
        EXPECT_EQ(info.SocketOfNode(node), -1);
        EXPECT_EQ(info.GetDistance(0, node), -1);
    }
    EXPECT_EQ(info.GetDistance(0, 2), 20);
    EXPECT_EQ(info.SocketOfNode(2), 1);
    // GetSocket takes a socket index and not a node, and only sockets 0 and 1 exist. So
    // GetSocket(2) is null even though node 2 lies on socket 1.
    EXPECT_EQ(info.GetSocket(2), nullptr);
    EXPECT_EQ(info.GetNode(3)->cpus.size(), 2u);

    TuneNumaInfo empty;
    EXPECT_EQ(empty.NodeOfCpu(0), -1) << "nothing is valid before the topology is filled";
    EXPECT_EQ(empty.GetNode(0), nullptr);
    // The topology has no nodes here, and the test only needs InitMemory to return.
    empty.InitMemory();
}

TEST(TuneNumaInfoFill, CpusBeyondTheSetsAreListedButNotSet)
{
    NumaFacts facts;
    facts.numaNum = 1;
    // 1030 CPUs is more than a cpu_set_t can hold when CPU_SETSIZE is 1024, as it is with glibc.
    facts.cpuNum = 1030;
    facts.cpusOfNode = {{}};
    for (int cpu = 0; cpu < 1030; ++cpu) {
        facts.cpusOfNode[0].push_back(cpu);
    }
    facts.cpuHz.assign(1030, 1000000000);
    facts.distance = {{10}};
    facts.packageIdOf = [](unsigned) { return 0; };
    TuneNumaInfo info;
    info.Fill(facts);
    EXPECT_EQ(info.nodes[0].cpus.size(), 1030u);
    // The node lists all 1030 CPUs, but cpuNum counts only those that fit in its set, so it is
    // CPU_SETSIZE.
    EXPECT_EQ(info.nodes[0].cpuNum, CPU_SETSIZE);
    // The lookup still answers for a CPU that is beyond the set.
    EXPECT_EQ(info.NodeOfCpu(1029), 0);
}

TEST(TuneNumaInfoParse, NodeMemTotalTakesTheKernelsFiveFieldLine)
{
    struct Case {
        const char* what;
        const char* text;
        int64_t kb;
    };
    // Only a five-field "Node N MemTotal: value kB" line counts, and the last such line wins: 5
    // then 7 gives 7, and the bare "MemTotal" line is skipped. A value with no digits, a sign, a
    // value past 64 bits, or no such line gives 0.
    const Case cases[] = {
        {"the kernel's line", "Node 0 MemTotal:       16777216 kB\nNode 0 MemFree:    100 kB\n", 16777216},
        {"beyond 32 bits", "Node 3 MemTotal:       4294967296000 kB\n", 4294967296000},
        {"the last fitting line wins", "Node 0 MemTotal: 5 kB\nNode 0 MemTotal: 7 kB\nMemTotal: 9 kB\n", 7},
        {"no number", "Node 0 MemTotal: lots kB\n", 0},
        {"a sign", "Node 0 MemTotal: -5 kB\n", 0},
        {"beyond 64 bits", "Node 0 MemTotal: 99999999999999999999 kB\n", 0},
        {"no such line", "Node 0 MemFree: 5 kB\n", 0},
    };
    for (const auto& c : cases) {
        std::istringstream text(c.text);
        EXPECT_EQ(ParseNodeMemTotalKb(text), c.kb) << c.what;
    }
}

TEST(TuneNumaInfoParse, ProcessorTableSpeedIsMegahertz)
{
    struct Case {
        const char* answer;
        uint64_t hz;
    };
    // The answer is in MHz, so 2600 becomes 2.6e9 Hz, and trailing blanks are allowed. Text that
    // is not a number, an empty answer, a space inside the number, a sign, or a value too large
    // gives 0.
    const Case cases[] = {
        {"2600\n", 2600000000},
        {"3000 \t\r\n", 3000000000},
        {"Unknown\n", 0},
        {"", 0},
        {"\n", 0},
        {"26 00\n", 0},
        {"-1\n", 0},
        {"18446744073709551615\n", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseMaxSpeedHz(c.answer), c.hz) << c.answer;
    }
}

// ---- Read from simulated machines.

std::string WriteFakeDmidecode(const std::string& answer)
{
    // The directory is named by process id so that runs in parallel do not share it. The script
    // prints a "Processor Information" header and a tab-indented "Max Speed:" line with the
    // answer. The caller puts the returned directory first on PATH and removes it afterwards.
    const std::string dir = "/tmp/qx-dmidecode-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/dmidecode") << "#!/bin/sh\necho 'Processor Information'\necho '\tMax Speed: " << answer
                                      << "'\n";
    chmod((dir + "/dmidecode").c_str(), 0755);
    return dir;
}

class TuneNumaInfoSim : public ::testing::Test
{
protected:
    void SetUp() override { QX_REQUIRE_SIM_MACHINE(); }
    const qx::sim::Machine& Machine() const { return *qx::sim::CurrentMachine(); }
};

TEST_F(TuneNumaInfoSim, ReadsTheSimulatedMachine)
{
    const auto& m = Machine();
    TuneNumaInfo info;
    ASSERT_TRUE(info.Init());
    ASSERT_EQ(info.numaNum, static_cast<int>(m.nodes));
    ASSERT_EQ(info.cpuNum, static_cast<int>(m.CpuCount()));
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        EXPECT_EQ(info.NodeOfCpu(static_cast<int>(cpu)), static_cast<int>(m.NodeOfCpu(cpu)));
    }
    for (unsigned node = 0; node < m.nodes; ++node) {
        // The machine gives memory in MB, and the topology keeps it in kB.
        EXPECT_EQ(info.nodes[node].memTotalKb, static_cast<int64_t>(m.memTotalMb[node] * 1024));
        EXPECT_EQ(info.SocketOfNode(static_cast<int>(node)), static_cast<int>(m.SocketOfNode(node)));
        for (unsigned to = 0; to < m.nodes; ++to) {
            EXPECT_EQ(info.GetDistance(static_cast<int>(node), static_cast<int>(to)),
                      static_cast<int>(m.distances[node][to]));
        }
    }
    // Each max-cycles figure is the CPUs of one node times 2.6e9 Hz: 4 × 2.6e9 = 10.4e9 for four
    // CPUs per node, 2 × 2.6e9 = 5.2e9 for two, and 2.6e9 for one.
    const std::map<std::string, std::string> expected = {
        {"1 node", "numa num: 1\ncpu num: 4\nsmt enable: 0\nmax cycles per node: 10400000000\n"
                   "node to socket logic id: 0->0 \n"},
        {"2 nodes with SMT", "numa num: 2\ncpu num: 8\nsmt enable: 1\nmax cycles per node: 10400000000\n"
                             "node to socket logic id: 0->0 1->0 \n"},
        {"4 nodes", "numa num: 4\ncpu num: 8\nsmt enable: 0\nmax cycles per node: 5200000000\n"
                    "node to socket logic id: 0->0 1->0 2->1 3->1 \n"},
        {"18 nodes", "numa num: 18\ncpu num: 18\nsmt enable: 0\nmax cycles per node: 2600000000\n"
                     "node to socket logic id: 0->0 1->0 2->0 3->0 4->0 5->0 6->0 7->0 8->0 9->1 10->1 11->1 "
                     "12->1 13->1 14->1 15->1 16->1 17->1 \n"},
    };
    // The description is picked by node count. Any other count gives "", which the assertion below
    // stops before at() is reached.
    const std::string name = m.nodes == 1    ? "1 node"
                             : m.nodes == 2  ? "2 nodes with SMT"
                             : m.nodes == 4  ? "4 nodes"
                             : m.nodes == 18 ? "18 nodes"
                                             : "";
    ASSERT_EQ(expected.count(name), 1u) << "a machine this test does not describe";
    EXPECT_EQ(info.GetTopoInfo(), expected.at(name));
    if (m.threadsPerCore == 2) {
        // On the two-thread machine node 1 holds CPUs 4 to 7, and one thread of each core (4 and
        // 6) is physical.
        EXPECT_EQ(CpusOf(info.nodes[1].phyCpuSet), (std::vector<int>{4, 6}));
        EXPECT_EQ(CpusOf(info.nodes[1].cpuSet), (std::vector<int>{4, 5, 6, 7}));
    }
}

// Package ids as some firmware numbers them: the sockets are still 0 and 1, in package order.
TEST_F(TuneNumaInfoSim, PackageIdsThatAreNotZeroToNAreRenumbered)
{
    const auto& m = Machine();
    if (m.sockets != 2) {
        GTEST_SKIP() << "needs two sockets";
    }
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        // Writes package 48 for socket 0 and 16 for socket 1 into the simulated sysfs. Ascending
        // renumbering puts 16 first, so the two sockets swap and nodes 0 and 1 land on socket 1.
        std::ofstream("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id")
            << (m.SocketOfCpu(cpu) == 0 ? "48\n" : "16\n");
    }
    TuneNumaInfo info;
    info.Init();
    EXPECT_EQ(info.nodeToSocket, (std::vector<unsigned>{1, 1, 0, 0}));
    ASSERT_EQ(info.sockets.size(), 2u);
    EXPECT_EQ(info.sockets[0].nodes, (std::vector<int>{2, 3}));
    // Writes back each CPU's own socket so that later tests read the machine as described.
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        std::ofstream("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id")
            << m.SocketOfCpu(cpu) << "\n";
    }
}

// Without cpufreq the processor table answers for every CPU; without an answer a frequency is assumed.
TEST_F(TuneNumaInfoSim, FrequenciesComeFromTheProcessorTableWithoutCpufreq)
{
    const auto& m = Machine();
    // A first CPU frequency of 0 marks a machine without cpufreq, which leaves the processor table
    // as the only source.
    if (m.freqKhz.empty() || m.freqKhz[0] != 0) {
        GTEST_SKIP() << "needs a machine without cpufreq";
    }
    const char* oldPath = std::getenv("PATH");
    const std::string path = oldPath != nullptr ? oldPath : "";
    struct Case {
        const char* answer;
        uint64_t hz;
    };
    // A "2400 MHz" answer gives 2.4e9 Hz for every CPU. "Unknown" gives no frequency, so every CPU
    // falls back to ASSUMED_CPU_HZ.
    for (const Case& c : {Case{"2400 MHz", 2400000000}, Case{"Unknown", TuneNumaInfo::ASSUMED_CPU_HZ}}) {
        const std::string dir = WriteFakeDmidecode(c.answer);
        setenv("PATH", (dir + ":" + path).c_str(), 1);
        TuneNumaInfo info;
        info.Init();
        // PATH is restored right after Init and before the checks, so a failed expectation cannot
        // leave the fake tool in place for later tests.
        setenv("PATH", path.c_str(), 1);
        std::system(("rm -rf " + dir).c_str());
        EXPECT_EQ(info.cpuCycles, std::vector<uint64_t>(m.CpuCount(), c.hz)) << c.answer;
    }
}

} // namespace
