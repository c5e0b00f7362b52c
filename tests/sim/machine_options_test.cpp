/*
 * Checks ParseLauncherArgs directly, with no process started. A full set of flags must land in
 * LauncherOptions and, through ResolveMachine, in the resolved Machine. Further tests cover the
 * cpuset choices, how flag order interacts with a --machine description file, and the exact
 * std::invalid_argument message for each malformed command line. Only the file-order test touches
 * the disk: it writes a temporary description and removes it after parsing.
 */
#include "tests/sim/machine_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace qx::sim
{
namespace
{

TEST(MachineOptionsTest, FlagsDescribeTheMachineAndTheCommand)
{
    // Both the "--flag value" and "--flag=value" forms are used. Everything after the first "--"
    // is the command verbatim, so the "--nodes" and the second "--" there are arguments of prog,
    // not flags.
    LauncherOptions o = ParseLauncherArgs({"--sockets",
                                           "1",
                                           "--nodes=2",
                                           "--smt",
                                           "2",
                                           "--chip",
                                           "zep-f",
                                           "--cpu-part",
                                           "0xd06",
                                           "--mem-mb",
                                           "1024,2048",
                                           "--free-mb",
                                           "100",
                                           "--distances",
                                           "10,15/15,10",
                                           "--freq-khz",
                                           "0",
                                           "--no-spe",
                                           "--no-uncore",
                                           "--numa-balancing",
                                           "0",
                                           "--max-sample-rate",
                                           "5000",
                                           "--tracefs",
                                           "--preload",
                                           "/lib/x.so",
                                           "--workload",
                                           "w.yaml",
                                           "--workload-log=w.log",
                                           "--",
                                           "prog",
                                           "--nodes",
                                           "--"});
    EXPECT_EQ(o.command, (std::vector<std::string>{"prog", "--nodes", "--"}));
    EXPECT_TRUE(o.tracefs);
    EXPECT_FALSE(o.debugfs);
    EXPECT_EQ(o.preload, "/lib/x.so");
    EXPECT_EQ(o.workload, "w.yaml");
    EXPECT_EQ(o.workloadLog, "w.log");
    // Resolving with 8 host CPUs fills in whatever the flags left unset, so the checks below see
    // both the given values and their consequences.
    Machine m = ResolveMachine(o.spec, 8);
    EXPECT_EQ(m.sockets, 1u);
    EXPECT_EQ(m.nodes, 2u);
    EXPECT_EQ(m.threadsPerCore, 2u);
    // --cpu-part replaces the part of the zep-f preset in the register text, as ResolveMachine
    // composes it.
    EXPECT_EQ(m.chip.midr, "0x00000000480fd060");
    EXPECT_EQ(m.memTotalMb, (std::vector<std::uint64_t>{1024, 2048}));
    // A single --free-mb value is repeated for every node: 100 becomes {100, 100} for the two
    // nodes from --nodes=2.
    EXPECT_EQ(m.memFreeMb, (std::vector<std::uint64_t>{100, 100}));
    // In --distances, "/" separates rows of the matrix and "," separates the values within a row.
    EXPECT_EQ(m.distances, (std::vector<std::vector<unsigned>>{{10, 15}, {15, 10}}));
    // A single --freq-khz value fills one entry per CPU, so the vector's length follows CpuCount.
    EXPECT_EQ(m.freqKhz, std::vector<std::uint64_t>(m.CpuCount(), 0));
    EXPECT_FALSE(m.spe);
    // --no-spe and --no-uncore switch off only their own devices; the core PMU stays on.
    EXPECT_TRUE(m.corePmu);
    EXPECT_TRUE(m.uncore.empty());
    EXPECT_EQ(m.numaBalancing, 0);
    EXPECT_EQ(m.maxSampleRate, 5000u);
}

TEST(MachineOptionsTest, TheCpusetHierarchyAndThePreferredCpuSetsAreAskedFor)
{
    // Without --cpuset the field stays empty, and --preferred-cpuset is independent of which
    // hierarchy is chosen.
    LauncherOptions none = ParseLauncherArgs({"--", "x"});
    EXPECT_EQ(none.cpuset, "");
    EXPECT_FALSE(none.preferredCpuset);
    EXPECT_EQ(ParseLauncherArgs({"--cpuset", "kernel", "--", "x"}).cpuset, "kernel");
    LauncherOptions tree = ParseLauncherArgs({"--cpuset=tree", "--preferred-cpuset", "--", "x"});
    EXPECT_EQ(tree.cpuset, "tree");
    EXPECT_TRUE(tree.preferredCpuset);
}

TEST(MachineOptionsTest, LaterFlagsOverrideTheDescriptionFile)
{
    // mkstemp replaces the XXXXXX and creates the file; the descriptor is only closed, and the
    // text is written through a stream by name.
    char path[] = "/tmp/qx-sim-options-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "nodes: 4\nsockets: 2\nchip: zep-c\n";
    // --nodes 8 comes before --machine, so the file's "nodes: 4" replaces it; --sockets 1 comes
    // after, so it replaces the file's 2; the chip is given only in the file and stays.
    LauncherOptions o = ParseLauncherArgs({"--nodes", "8", "--machine", path, "--sockets", "1", "--", "x"});
    std::remove(path);
    EXPECT_EQ(o.spec.nodes, 4u);
    EXPECT_EQ(o.spec.sockets, 1u);
    EXPECT_EQ(o.spec.chip, "zep-c");
}

TEST(MachineOptionsTest, BadCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each argument list must be rejected with exactly this message. A flag followed by "--"
    // counts as missing its value. Flags that take no value reject the "=" form as unknown. An
    // empty item between commas, or after a trailing comma, is reported as "" not a number. A
    // trailing "/" in --distances leaves an empty row, reported as a missing value.
    const Case cases[] = {
        {{"--nodes", "2"}, "no command after --"},
        {{"--nodes", "2", "--"}, "no command after --"},
        {{"--nodes", "--", "x"}, "--nodes needs a value"},
        {{"--nodes"}, "--nodes needs a value"},
        {{"--node", "2", "--", "x"}, "unknown flag --node"},
        {{"--tracefs=1", "--", "x"}, "unknown flag --tracefs=1"},
        {{"--nodes", "2x", "--", "x"}, "--nodes: \"2x\" is not a number"},
        {{"--mem-mb", "1,,2", "--", "x"}, "--mem-mb: \"\" is not a number"},
        {{"--distances", "10,20/", "--", "x"}, "--distances needs a value"},
        {{"--machine", "/nonexistent/m.yaml", "--", "x"}, "--machine: cannot read /nonexistent/m.yaml"},
        {{"--cpuset", "host", "--", "x"}, "--cpuset takes kernel or tree, not host"},
        // The sysctl's range.
        {{"--numa-balancing", "5", "--", "x"}, "--numa-balancing: \"5\" is too large"},
        {{"--managed-irqs", "137,", "--", "x"}, "--managed-irqs: \"\" is not a number"},
    };
    for (const auto& c : cases) {
        try {
            ParseLauncherArgs(c.args);
            // Reached only when parsing succeeded; the failure names the case by its first
            // argument.
            ADD_FAILURE() << "accepted: " << c.args.front();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.args.front();
        }
    }
    // --print and --help are accepted without "--" and a command, whereas "--nodes 2" alone is
    // rejected for lacking one.
    EXPECT_TRUE(ParseLauncherArgs({"--print"}).print);
    EXPECT_TRUE(ParseLauncherArgs({"--help"}).help);
}

} // namespace
} // namespace qx::sim
