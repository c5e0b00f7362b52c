// Chip detection and CPU topology on simulated machines, one chip kind per run.
#include "pmu/cpu_map.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/sim/machine_current.h"
#include "pmu/pcerr.h"

namespace
{

const char* const MIDR = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";

// Mirrors the register strings the library recognises, so each simulated machine's own text
// decides which chip the test expects. Any other text means undetected.
CHIP_TYPE ExpectedChip(const std::string& midr)
{
    const std::map<std::string, CHIP_TYPE> known = {
        {"0x00000000481fd010", ZEP_A_TYPE},
        {"0x00000000480fd020", ZEP_B_TYPE},
        {"0x00000000480fd030", ZEP_C_TYPE},
        {"0x00000000480fd220", ZEP_F_TYPE},
    };
    auto found = known.find(midr);
    return found == known.end() ? UNDEFINED_TYPE : found->second;
}

} // namespace

TEST(ChipDetectionSim, RegisterTextSelectsTheChip)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& m = *qx::sim::CurrentMachine();
    CHIP_TYPE expected = ExpectedChip(m.chip.midr);
    // Clears the error state first, so the code checked below is the one GetCpuType left.
    pcerr::New(0);
    EXPECT_EQ(GetCpuType(), expected) << m.chip.midr;
    if (expected == UNDEFINED_TYPE) {
        EXPECT_EQ(Perrorno(), 1001);
        EXPECT_STREQ(Perror(), "invalid chip type");
    } else {
        EXPECT_EQ(Perrorno(), 0);
    }
}

// Once detected, the chip kind stays for the process's life, whatever the file says later.
TEST(ChipDetectionSim, DetectedChipIsKept)
{
    QX_REQUIRE_SIM_MACHINE();
    CHIP_TYPE first = GetCpuType();
    if (first == UNDEFINED_TYPE) {
        GTEST_SKIP() << "this machine's chip is not supported";
    }
    // The file is created by mkstemp, closed, filled by name and then bind-mounted over the
    // register file. Its text is none of the recognised strings, so a fresh read could not give
    // back the first chip.
    char other[] = "/tmp/qx_midr_XXXXXX";
    int fd = mkstemp(other);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(other) << "0x00000000410fd0c0\n";
    ASSERT_EQ(mount(other, MIDR, nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(GetCpuType(), first);
    // MNT_DETACH unmounts lazily, so the temporary file can be unlinked straight after.
    umount2(MIDR, MNT_DETACH);
    unlink(other);
}

TEST(CpuTopologySim, EveryCpuKnowsItsNodeAndSocket)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& m = *qx::sim::CurrentMachine();
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        CpuTopology* topology = GetCpuTopology(static_cast<int>(cpu));
        ASSERT_NE(topology, nullptr) << cpu;
        EXPECT_EQ(topology->core, static_cast<int>(cpu));
        EXPECT_EQ(topology->node, static_cast<int>(m.NodeOfCpu(cpu))) << cpu;
        EXPECT_EQ(topology->socket, static_cast<int>(m.SocketOfCpu(cpu))) << cpu;
        // GetCpuTopology hands back memory that the caller releases with std::free.
        std::free(topology);
    }
    // A CPU number past the machine's count gets no topology at all.
    EXPECT_EQ(GetCpuTopology(static_cast<int>(m.CpuCount()) + 64), nullptr);
}
