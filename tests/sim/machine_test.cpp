/*
 * Checks how a MachineSpec becomes a Machine. Covered are the default topology chosen from the
 * host's CPU count, the fields derived when only part of the topology is set, the chip presets and
 * their register texts, and the exact messages with which descriptions are rejected. Also tested
 * are the bounds of ParseNumber and the round trip through MachineToYaml and MachineFromYaml.
 * Rejection runs a YAML text through both ReadMachineYaml and ResolveMachine, so a message from
 * either stage counts.
 */
#include "tests/sim/machine.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qx::sim
{
namespace
{

TEST(MachineTest, DefaultTopologyUsesOnlyRealCpus)
{
    struct Case {
        unsigned hostCpus;
        unsigned sockets, nodes, cpusPerNode;
    };
    // Each row gives host CPUs, then the expected sockets, nodes and CPUs per node. For example, 7
    // CPUs give 2 sockets, 4 nodes and 1 CPU per node, so only 4 of the 7 are used, while 8 CPUs
    // give 2 per node and use all 8.
    const Case cases[] = {{1, 1, 1, 1}, {2, 1, 2, 1}, {3, 1, 2, 1},  {4, 2, 4, 1},
                          {7, 2, 4, 1}, {8, 2, 4, 2}, {10, 2, 4, 2}, {16, 2, 4, 4}};
    for (const auto& c : cases) {
        Machine m = ResolveMachine(MachineSpec{}, c.hostCpus);
        EXPECT_EQ(m.sockets, c.sockets) << c.hostCpus;
        EXPECT_EQ(m.nodes, c.nodes) << c.hostCpus;
        EXPECT_EQ(m.cpusPerNode, c.cpusPerNode) << c.hostCpus;
        // The default never describes more CPUs than the host has, so each simulated CPU can map
        // to a real one.
        EXPECT_LE(m.CpuCount(), c.hostCpus);
    }
}

TEST(MachineTest, DefaultMachineOfEightCpus)
{
    // From the table, 8 CPUs give 2 sockets, 4 nodes and 2 CPUs per node. Node 2 therefore holds
    // CPUs 4 and 5, and socket 1 starts at CPU 4.
    Machine m = ResolveMachine(MachineSpec{}, 8);
    EXPECT_EQ(m.CpusOfNode(2), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(m.SocketOfCpu(3), 0u);
    EXPECT_EQ(m.SocketOfCpu(4), 1u);
    EXPECT_EQ(m.CoreOfCpu(5), 1u); // second core of socket 1
    // 10 on the diagonal, 12 between the two nodes of one socket, and 20 between nodes of
    // different sockets.
    EXPECT_EQ(m.distances, (std::vector<std::vector<unsigned>>{
                               {10, 12, 20, 20}, {12, 10, 20, 20}, {20, 20, 10, 12}, {20, 20, 12, 10}}));
    EXPECT_EQ(m.chip.midr, "0x00000000481fd010");
    EXPECT_EQ(m.chip.part, 0xd01u);
    // The default gives five uncore devices on four nodes; device 3 sits on node 3 and carries
    // three events with codes 0 to 2.
    ASSERT_EQ(m.uncore.size(), 5u);
    EXPECT_EQ(m.uncore[3].name, "lumo_sccl3_hha0");
    EXPECT_EQ(m.uncore[3].node, 3u);
    EXPECT_EQ(m.uncore[3].events,
              (std::map<std::string, std::uint64_t>{{"rx_ops_num", 0}, {"rx_outer", 1}, {"rx_sccl", 2}}));
    // UncoreType(i) is UNCORE_PMU_TYPE_BASE (1100) plus the device's index in description order,
    // so index 4 gives 1104.
    EXPECT_EQ(m.UncoreType(0), 1100u);
    EXPECT_EQ(m.UncoreType(4), 1104u);
    EXPECT_EQ(m.memFreeMb, (std::vector<std::uint64_t>(4, 12288)));
    // One frequency entry per CPU: 8 for this machine.
    EXPECT_EQ(m.freqKhz.size(), 8u);
}

TEST(MachineTest, SettingPartOfTheTopologyKeepsTheRestConsistent)
{
    MachineSpec spec;
    spec.sockets = 1;
    // With only sockets set to 1 on 8 CPUs, the nodes drop to 2 of 4 CPUs each, and the distances
    // contain only the same-socket value 12.
    Machine m = ResolveMachine(spec, 8);
    EXPECT_EQ(m.nodes, 2u);
    EXPECT_EQ(m.cpusPerNode, 4u);
    EXPECT_EQ(m.distances, (std::vector<std::vector<unsigned>>{{10, 12}, {12, 10}}));

    spec = MachineSpec{};
    spec.nodes = 3;
    m = ResolveMachine(spec, 8);
    EXPECT_EQ(m.sockets, 1u); // three nodes do not split over the default two sockets
    // Three nodes of 2 CPUs use 6 of the 8 host CPUs.
    EXPECT_EQ(m.cpusPerNode, 2u);

    spec = MachineSpec{};
    spec.threadsPerCore = 2;
    spec.clustersPerNode = 2;
    spec.cpusPerNode = 4;
    spec.nodes = 2;
    // Each node holds 4 CPUs in 2 clusters of one two-thread core, and the two nodes fall on the
    // default two sockets. Core numbers restart at each socket, so CPU 5 is core 0. Cluster
    // numbers run on across nodes, so CPU 7 is in cluster 3 and CPUs 6 and 7 share a cluster.
    m = ResolveMachine(spec, 8);
    EXPECT_EQ(m.ThreadSiblings(5), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(m.CoreOfCpu(5), 0u); // socket 1 starts at CPU 4
    EXPECT_EQ(m.ClusterOfCpu(1), 0u);
    EXPECT_EQ(m.ClusterOfCpu(2), 1u);
    EXPECT_EQ(m.ClusterOfCpu(7), 3u);
    EXPECT_EQ(m.ClusterCpus(6), (std::vector<unsigned>{6, 7}));
}

TEST(MachineTest, ChipsAndTheirRegisterTexts)
{
    // Each preset chip name and the register text ChipByName gives for it.
    const std::pair<const char*, const char*> presets[] = {{"zep-a", "0x00000000481fd010"},
                                                           {"zep-b", "0x00000000480fd020"},
                                                           {"zep-c", "0x00000000480fd030"},
                                                           {"zep-f", "0x00000000480fd220"}};
    for (const auto& preset : presets) {
        EXPECT_EQ(ChipByName(preset.first).midr, preset.second);
    }
    MachineSpec spec;
    spec.chip = "zep-b";
    spec.part = 0xd06;
    // Overriding the part changes the part in zep-b's register text.
    EXPECT_EQ(ResolveMachine(spec, 2).chip.midr, "0x00000000480fd060");
    spec.midr = "0x00000000481fd011";
    // An explicit midr replaces the register text as given, while chip.part keeps the 0xd06 from
    // spec.part, so the two may disagree.
    EXPECT_EQ(ResolveMachine(spec, 2).chip.midr, "0x00000000481fd011");
    EXPECT_EQ(ResolveMachine(spec, 2).chip.part, 0xd06u);
}

// The message a description is rejected with; empty when it describes a machine.
std::string Rejection(const char* yaml)
{
    // Both stages are inside the try, so a description that parses but cannot be resolved with 8
    // host CPUs is rejected as well.
    try {
        MachineSpec spec;
        ReadMachineYaml(yaml, spec);
        ResolveMachine(spec, 8);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(MachineTest, RejectsBadDescriptionsAndMachinesThatCannotExist)
{
    struct Case {
        const char* yaml;
        const char* message;
    };
    // 513 CPUs per node on 2 nodes is 1026, above the 1024 limit. In the 65536 threads × 65536
    // clusters case the product is 2^32, which wraps to 0 in 32-bit arithmetic; it must still be
    // rejected. arm_spe_0 is taken by the SPE device, so an uncore device of that name is refused.
    // A negative number fails as not a number because no sign is accepted, while 2^32 fails as too
    // large.
    const Case cases[] = {
        {"sockets: 2\nnodes: 3", "3 nodes do not divide into 2 sockets"},
        {"nodes: 0", "sockets, nodes, CPUs per node, threads per core and clusters per node must be at least 1"},
        {"nodes: 65", "at most 64 nodes"},
        {"nodes: 2\ncpus_per_node: 513", "at most 1024 CPUs"},
        {"cpus_per_node: 3\nthreads_per_core: 2",
         "3 CPUs per node do not divide into 1 clusters of cores with 2 threads"},
        {"cpus_per_node: 2\nthreads_per_core: 65536\nclusters_per_node: 65536",
         "2 CPUs per node do not divide into 65536 clusters of cores with 65536 threads"},
        {"chip: zep-x", "unknown chip \"zep-x\" (zep-a, zep-b, zep-c or zep-f)"},
        {"cpu_part: 0x1000", "chip fields out of range (implementer 0xff, variant 0xf, part 0xfff, revision 0xf)"},
        {"midr: \"0x48 0xd01\"", "midr must be one word"},
        {"nodes: 2\nmemory_mb: [1, 2, 3]", "memory_mb lists 3 values for 2"},
        {"memory_mb: 100\nfree_mb: 200", "node 0 has more free memory than memory"},
        {"nodes: 2\ndistances: [[10, 20]]", "distances has 1 rows for 2 nodes"},
        {"nodes: 2\ndistances: [[10, 20], [20]]", "a distances row has 1 values for 2 nodes"},
        {"nodes: 1\ndistances: [[256]]", "distance 256 outside 1 to 255"},
        {"uncore: [{name: ../etc, node: 0}]", "uncore device \"../etc\" is not a usable file name"},
        {"uncore: [{name: arm_spe_0}]", "uncore device \"arm_spe_0\" named twice or after a reserved device"},
        {"uncore: [{name: a}, {name: a}]", "uncore device \"a\" named twice or after a reserved device"},
        {"nodes: 2\nuncore: [{name: a, node: 2}]", "uncore device \"a\" on node 2 of a machine with 2 nodes"},
        {"core_events: {\"..\": 1}", "core event \"..\" is not a usable file name"},
        {"uncore: [{name: a, events: {\"x/y\": 1}}]", "uncore event \"x/y\" is not a usable file name"},
        {"socket: 2", "unknown key socket"},
        {"nodes: two", "nodes: \"two\" is not a number"},
        {"nodes: -1", "nodes: \"-1\" is not a number"},
        {"nodes: 4294967296", "nodes: \"4294967296\" is too large"},
        {"nodes: [1]", "nodes: expected a number"},
        {"spe: maybe", "spe: expected true or false"},
        {"uncore: {name: a}", "uncore: expected a list of devices"},
        {"uncore: [{name: a, cpu: 1}]", "unknown key uncore.cpu"},
        {"core_events: [a]", "core_events: expected a map of event names to codes"},
        {"distances: [10, 20]", "distances: expected a list of rows"},
        {"- 1", "machine description: expected a map of keys"},
    };
    for (const auto& c : cases) {
        // The whole message must match, so a change of wording in the machine code shows up here.
        EXPECT_EQ(Rejection(c.yaml), c.message) << c.yaml;
    }
}

TEST(MachineTest, ParseNumberTakesDecimalAndHexadecimalWithinTheLimit)
{
    // ParseNumber takes plain decimal or hexadecimal with a 0x or 0X prefix, in either letter
    // case, and the limit itself is allowed: 0XfF is exactly 255, and UINT64_MAX parses.
    EXPECT_EQ(ParseNumber("0", 10, "n"), 0u);
    EXPECT_EQ(ParseNumber("0x48", 255, "n"), 0x48u);
    EXPECT_EQ(ParseNumber("0XfF", 255, "n"), 255u);
    EXPECT_EQ(ParseNumber("18446744073709551615", UINT64_MAX, "n"), UINT64_MAX);
    // Rejected inputs: an empty text, a bare prefix, a trailing space, a leading sign, a non-hex
    // digit, one above the limit in each base, and 2^64, which does not fit 64 bits.
    const std::pair<const char*, std::uint64_t> bad[] = {{"", 255},
                                                         {"0x", 255},
                                                         {"1 ", 255},
                                                         {"+1", 255},
                                                         {"0x1g", 255},
                                                         {"256", 255},
                                                         {"0x100", 255},
                                                         {"18446744073709551616", UINT64_MAX},
                                                         // A single digit above a limit below 10.
                                                         {"5", 4},
                                                         {"0xf", 9}};
    for (const auto& [text, max] : bad) {
        // Only the exception type is checked here; the texts of the messages are covered by the
        // description tests.
        EXPECT_THROW(ParseNumber(text, max, "n"), std::invalid_argument) << text;
    }
}

TEST(MachineTest, DescriptionTextIsCompleteAndReadsBack)
{
    MachineSpec spec;
    // Only part of the fields are given. threads_per_core and clusters_per_node are absent,
    // free_mb is one scalar for two nodes, the core event code is hexadecimal, and config is a
    // quoted string holding escaped newlines and quotes.
    ReadMachineYaml("sockets: 1\n"
                    "nodes: 2\n"
                    "cpus_per_node: 1\n"
                    "chip: zep-b\n"
                    "memory_mb: [1024, 2048]\n"
                    "free_mb: 512\n"
                    "distances: [[10, 30], [30, 10]]\n"
                    "freq_khz: [2000000, 0]\n"
                    "spe: false\n"
                    "core_events: {cpu_cycles: 0x11}\n"
                    "uncore: [{name: lumo_sccl1_hha2, node: 1, events: {rx_outer: 1}}]\n"
                    "numa_balancing: 0\n"
                    "max_sample_rate: 4000\n"
                    "config: \"log-level: debug\\nmetrics: \\\"on\\\"\\n\"\n",
                    spec);
    Machine m = ResolveMachine(spec, 8);
    // Every field is written, derived ones included: the zep-b chip's implementer, variant, part
    // and revision, the defaults of 1, core_pmu true, and free_mb expanded to one value per node.
    // The event code 0x11 comes back as decimal 17.
    const std::string expected = "sockets: 1\n"
                                 "nodes: 2\n"
                                 "cpus_per_node: 1\n"
                                 "threads_per_core: 1\n"
                                 "clusters_per_node: 1\n"
                                 "cpu_implementer: 0x48\n"
                                 "cpu_variant: 0x0\n"
                                 "cpu_part: 0xd02\n"
                                 "cpu_revision: 0\n"
                                 "midr: \"0x00000000480fd020\"\n"
                                 "memory_mb: [1024, 2048]\n"
                                 "free_mb: [512, 512]\n"
                                 "distances:\n"
                                 "  - [10, 30]\n"
                                 "  - [30, 10]\n"
                                 "freq_khz: [2000000, 0]\n"
                                 "core_pmu: true\n"
                                 "spe: false\n"
                                 "core_events:\n"
                                 "  cpu_cycles: 17\n"
                                 "uncore:\n"
                                 "  - name: lumo_sccl1_hha2\n"
                                 "    node: 1\n"
                                 "    events: {rx_outer: 1}\n"
                                 "numa_balancing: 0\n"
                                 "max_sample_rate: 4000\n"
                                 "config: \"log-level: debug\\nmetrics: \\\"on\\\"\\n\"\n";
    EXPECT_EQ(MachineToYaml(m), expected);
    // Reading the text back and writing it again gives the same text, so nothing is lost or
    // changed in a round trip.
    Machine back = MachineFromYaml(MachineToYaml(m));
    EXPECT_EQ(MachineToYaml(back), expected);
    // The escapes in config decode to real newlines and quotes in the Machine.
    EXPECT_EQ(back.config, "log-level: debug\nmetrics: \"on\"\n");
    // One value per CPU as given: 1 socket, 2 nodes and 1 CPU per node make 2 CPUs.
    EXPECT_EQ(back.freqKhz, (std::vector<std::uint64_t>{2000000, 0}));
}

} // namespace
} // namespace qx::sim
