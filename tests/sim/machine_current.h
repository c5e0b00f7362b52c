// For test code: the machine the sim-machine launcher simulates for this process.
#pragma once

#include "tests/sim/machine.h"

namespace qx::sim
{

// Environment variable through which the launcher names the file with the machine's description.
inline constexpr const char* MACHINE_ENV = "QX_SIM_MACHINE";

// The start of a shell command, run by the launcher, that writes the machine's files: where the launcher runs the
// command on the bare host (no right to build a mount namespace), the command ends there, with status 90, rather
// than write the host's files of the same names.
inline constexpr const char* SHELL_ONLY_IN_A_MACHINE = "[ -n \"$QX_SIM_MACHINE\" ] || exit 90; ";

// The simulated machine, read once from the launcher's description; null when the process runs on the bare
// host (not under the launcher, or the launcher had no right to build a mount namespace).
const Machine* CurrentMachine();

} // namespace qx::sim

// Skips the current GoogleTest test when no simulated machine surrounds the process.
#define QX_REQUIRE_SIM_MACHINE()                                                                                       \
    do {                                                                                                               \
        if (::qx::sim::CurrentMachine() == nullptr) {                                                                  \
            GTEST_SKIP() << "needs the simulated machine (sim-machine, run as root)";                                  \
        }                                                                                                              \
    } while (0)
