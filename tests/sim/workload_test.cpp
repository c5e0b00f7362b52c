/*
 * Tests that a workload description is read against a four-node machine into processes with every
 * default filled in, that bad descriptions fail with one exact message each, that a workload file
 * keeps both the description and the running processes' fields, that stat fields are counted from
 * the command's closing parenthesis, and that a buffer is split into whole-page ranges, one per
 * memory node. Each test builds its machine fresh with FourNodes, and the page size comes from the
 * running system, so the expected byte counts follow it.
 */
#include "tests/sim/workload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <stdexcept>
#include <string>

namespace qx::sim
{
namespace
{

// Read from the running system, so the expectations for ranges and buffers hold whatever its page
// size is.
const std::uint64_t PAGE = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// 2 sockets, 4 nodes of 2 CPUs.
Machine FourNodes()
{
    // The tests below show the layout this gives: node n holds CPUs 2n and 2n+1, eight CPUs in all
    // (0 to 7).
    MachineSpec spec;
    spec.sockets = 2;
    spec.nodes = 4;
    spec.cpusPerNode = 2;
    return ResolveMachine(spec, 8);
}

TEST(WorkloadTest, DescriptionWithDefaultsAndCopies)
{
    // count: 2 turns the first entry into two equal processes, and the bare second entry takes
    // every default, so three processes come out.
    const Workload w = ReadWorkloadDescription("unknown_pages_stripe_kb: 64\n"
                                               "log: /tmp/x.log\n"
                                               "processes:\n"
                                               "  - name: qx-a\n"
                                               "    count: 2\n"
                                               "    threads: 3\n"
                                               "    buffer_mb: 2\n"
                                               "    memory_nodes: [0, 1]\n"
                                               "    cpu_node: 2\n"
                                               "    access_rate: 5e5\n"
                                               "    spe_rate: 200\n"
                                               "    load: 0.5\n"
                                               "    touch_pages: 8\n"
                                               "    pause_us: 0\n"
                                               "    failing_pages: 3\n"
                                               "  - cpus: 1,6-7\n",
                                               FourNodes());
    // Absent from the description, the node for unknown pages is 0.
    EXPECT_EQ(w.unknownPagesNode, 0u);
    EXPECT_EQ(w.unknownPagesStripeKb, 64u);
    EXPECT_EQ(w.log, "/tmp/x.log");
    ASSERT_EQ(w.processes.size(), 3u);
    for (int i : {0, 1}) {
        const WorkloadProcess& p = w.processes[i];
        EXPECT_EQ(p.name, "qx-a");
        EXPECT_EQ(p.threads, 3u);
        // buffer_mb: 2 is 2 << 20 bytes.
        EXPECT_EQ(p.bufferBytes, 2u << 20);
        EXPECT_EQ(p.memoryNodes, (std::vector<unsigned>{0, 1}));
        // cpu_node: 2 becomes the CPUs of node 2, which are 4 and 5 on this machine.
        EXPECT_EQ(p.cpus, (std::vector<unsigned>{4, 5}));
        EXPECT_EQ(p.accessRate, 5e5);
        EXPECT_EQ(p.speRate, 200);
        EXPECT_EQ(p.load, 0.5);
        EXPECT_EQ(p.touchPages, 8u);
        EXPECT_EQ(p.pauseUs, 0u);
        EXPECT_EQ(p.failingPages, 3u);
        // failing_pages without failing_errno gives EBUSY.
        EXPECT_EQ(p.failingErrno, EBUSY);
    }
    const WorkloadProcess& d = w.processes[2];
    // The defaulted entry is named qx-load2.
    EXPECT_EQ(d.name, "qx-load2");
    EXPECT_EQ(d.threads, 1u);
    // The default buffer is 4096 KiB.
    EXPECT_EQ(d.bufferBytes, 4096u * 1024);
    EXPECT_EQ(d.memoryNodes, std::vector<unsigned>{0});
    // A CPU list mixes single CPUs and ranges: "1,6-7" gives 1, 6 and 7.
    EXPECT_EQ(d.cpus, (std::vector<unsigned>{1, 6, 7}));
    EXPECT_EQ(d.accessRate, 1e6);
    EXPECT_EQ(d.speRate, 1000);
    EXPECT_EQ(d.load, 1.0);
    EXPECT_EQ(d.touchPages, 64u);
    EXPECT_EQ(d.pauseUs, 1000u);
    // With no failing pages the errno stays 0.
    EXPECT_EQ(d.failingPages, 0u);
    EXPECT_EQ(d.failingErrno, 0);

    // Without a CPU set the threads start on node 0.
    EXPECT_EQ(ReadWorkloadDescription("processes:\n  - threads: 1\n", FourNodes()).processes[0].cpus,
              (std::vector<unsigned>{0, 1}));
}

// Each message must equal what() of the std::invalid_argument exactly, with the key path of the
// fault (processes[0].colour) and the limits it breaks: a name of at most 15 characters, at most
// 4096 processes in all, a stripe and a buffer in whole pages.
TEST(WorkloadTest, BadDescriptionsNameTheirFault)
{
    const std::pair<const char*, const char*> cases[] = {
        {"processes: []\n", "processes: expected a list of processes"},
        {"unknown_pages_node: 1\n", "workload description: no processes"},
        {"[1, 2]\n", "workload description: expected a map with a list of processes"},
        {"unknown_pages_node: 4\nprocesses:\n  - {}\n", "unknown_pages_node: the machine has no node 4"},
        {"unknown_pages_stripe_kb: 3\nprocesses:\n  - {}\n",
         "unknown_pages_stripe_kb: a stripe is a whole number of pages"},
        {"color: red\n", "unknown key color"},
        {"processes:\n  - colour: red\n", "unknown key processes[0].colour"},
        {"processes:\n  - threads: 0\n", "processes[0]: count and threads must be at least 1"},
        {"processes:\n  - name: a-name-far-too-long\n",
         "processes[0].name: \"a-name-far-too-long\" is not a process name of at most 15 characters"},
        {"processes:\n  - buffer_kb: 0\n",
         "processes[0]: the buffer must be a whole number of pages, at least one and fewer than 4194304"},
        {"processes:\n  - memory_nodes: [0, 4]\n", "processes[0].memory_nodes: the machine has no node 4"},
        {"processes:\n  - cpu_node: 4\n", "processes[0].cpu_node: the machine has no node 4"},
        {"processes:\n  - cpus: 7-9\n", "processes[0].cpus: the machine has CPUs 0 to 7"},
        {"processes:\n  - cpus: 3-1\n", "CPU list \"3-1\": range 3-1 runs backwards"},
        {"processes:\n  - {cpus: 1, cpu_node: 1}\n", "processes[0]: give cpus or cpu_node, not both"},
        {"processes:\n  - load: 1.5\n", "processes[0].load: 1.5 is out of range"},
        {"processes:\n  - spe_rate: fast\n", "processes[0].spe_rate: expected a number"},
        {"processes:\n  - count: 4097\n", "processes[0].count: \"4097\" is too large"},
        {"processes:\n  - {buffer_kb: 64, failing_pages: 17}\n",
         "processes[0].failing_pages: more than the buffer has"},
        {"processes:\n  - failing_errno: EAGAIN\n", "processes[0].failing_errno: \"EAGAIN\" is not a number"},
        {"processes:\n  - {count: 4096}\n  - {}\n", "processes[1]: at most 4096 processes in all"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ReadWorkloadDescription(text, FourNodes());
            // Reached only when the text parsed; an exception other than std::invalid_argument
            // leaves the test instead of being caught.
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

TEST(WorkloadTest, WorkloadFileKeepsEverything)
{
    Workload w = ReadWorkloadDescription(
        "unknown_pages_node: 3\nlog: /tmp/l\n"
        "processes:\n  - {name: qx-b, threads: 2, memory_nodes: [1, 2], cpus: 3, failing_pages: 2, "
        "failing_errno: ENOMEM}\n",
        FourNodes());
    WorkloadProcess& p = w.processes[0];
    // These fields belong to a running process and are not read from a description; they are set
    // here so the round trip has to carry them.
    p.pid = 4321;
    p.tids = {4321, 4322};
    p.buffer = 0x7f1234560000;
    p.pc = 0x55aa00001234;
    // Two memory nodes give two ranges, which the loop below compares field by field.
    p.ranges = SplitBuffer(p.buffer, p.bufferBytes, p.memoryNodes, PAGE);
    // Writes the workload file and reads it back.
    const Workload back = WorkloadFromYaml(WorkloadToYaml(w));
    EXPECT_EQ(back.unknownPagesNode, 3u);
    // Absent from the description, the stripe is 0.
    EXPECT_EQ(back.unknownPagesStripeKb, 0u);
    EXPECT_EQ(back.log, "/tmp/l");
    ASSERT_EQ(back.processes.size(), 1u);
    const WorkloadProcess& q = back.processes[0];
    EXPECT_EQ(q.name, "qx-b");
    EXPECT_EQ(q.threads, 2u);
    EXPECT_EQ(q.bufferBytes, p.bufferBytes);
    EXPECT_EQ(q.memoryNodes, p.memoryNodes);
    EXPECT_EQ(q.cpus, std::vector<unsigned>{3});
    EXPECT_EQ(q.accessRate, p.accessRate);
    EXPECT_EQ(q.speRate, p.speRate);
    EXPECT_EQ(q.load, p.load);
    EXPECT_EQ(q.touchPages, p.touchPages);
    EXPECT_EQ(q.pauseUs, p.pauseUs);
    EXPECT_EQ(q.failingPages, 2u);
    EXPECT_EQ(q.failingErrno, ENOMEM);
    EXPECT_EQ(q.pid, 4321);
    EXPECT_EQ(q.tids, (std::vector<int>{4321, 4322}));
    EXPECT_EQ(q.buffer, p.buffer);
    EXPECT_EQ(q.pc, p.pc);
    ASSERT_EQ(q.ranges.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(q.ranges[i].start, p.ranges[i].start);
        EXPECT_EQ(q.ranges[i].bytes, p.ranges[i].bytes);
        EXPECT_EQ(q.ranges[i].node, p.ranges[i].node);
    }
    // A file whose process lacks what a running process has is refused.
    EXPECT_THROW(WorkloadFromYaml("unknown_pages_node: 0\nunknown_pages_stripe_kb: 0\nprocesses:\n  - name: x\n"),
                 std::invalid_argument);
    // With threads: 2, a single tid no longer matches and is refused.
    p.tids = {4321};
    EXPECT_THROW(WorkloadFromYaml(WorkloadToYaml(w)), std::invalid_argument);
}

TEST(WorkloadTest, StatFieldsCountFromTheCommandsEnd)
{
    // The command holds spaces and parentheses, so fields are counted after its last ')'; a run of
    // 58 spaces counts as one separator, which makes "x" field 10 and "7" field 11.
    const std::string stat = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 " + std::string(29 * 2, ' ') + "x 7";
    EXPECT_EQ(StatField(stat, 3), "S");
    EXPECT_EQ(StatField(stat, 4), "1");
    EXPECT_EQ(StatField(stat, 9), "4194560");
    EXPECT_EQ(StatField(stat, 10), "x");
    EXPECT_EQ(StatField(stat, 11), "7");
    // A field past the end, the command itself (field 2), and a line with no parentheses all give
    // no value.
    EXPECT_EQ(StatField(stat, 12), std::nullopt);
    EXPECT_EQ(StatField(stat, 2), std::nullopt);
    EXPECT_EQ(StatField("no parentheses 1 2 3", 3), std::nullopt);
}

TEST(WorkloadTest, BuffersSplitInWholePages)
{
    const std::uint64_t base = 0x10000000;
    // Ten pages over three nodes: 10 / 3 gives 3 pages to each of the first two ranges, and the
    // last takes the remaining 4; the ranges keep the nodes' order (3, 1, 2) and follow one
    // another from base.
    const auto ranges = SplitBuffer(base, 10 * PAGE, {3, 1, 2}, PAGE);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].start, base);
    EXPECT_EQ(ranges[0].bytes, 3 * PAGE);
    EXPECT_EQ(ranges[0].node, 3u);
    EXPECT_EQ(ranges[1].start, base + 3 * PAGE);
    EXPECT_EQ(ranges[1].bytes, 3 * PAGE);
    EXPECT_EQ(ranges[2].start, base + 6 * PAGE);
    EXPECT_EQ(ranges[2].bytes, 4 * PAGE);
    EXPECT_EQ(ranges[2].node, 2u);
    // One page over one node gives a single range.
    EXPECT_EQ(SplitBuffer(base, PAGE, {0}, PAGE).size(), 1u);
}

} // namespace
} // namespace qx::sim
