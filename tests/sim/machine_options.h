// Command line of the sim-machine launcher.
#pragma once

#include "tests/sim/machine.h"
#include "tests/sim/machine_net.h"

#include <string>
#include <vector>

namespace qx::sim
{

struct LauncherOptions {
    MachineSpec spec;
    NetOptions net;
    bool tracefs = false;
    bool debugfs = false;
    // "kernel" or "tree" (machine_cpuset.h); empty for none.
    std::string cpuset;
    bool preferredCpuset = false;
    bool print = false;
    bool help = false;
    std::string preload;
    std::string workload;    // description of the helper processes to start, or empty
    std::string workloadLog; // log file of the workload model (overrides the description's)
    std::vector<std::string> command;
};

// args are the launcher's arguments without the program name. Flags apply in order, so a flag after --machine
// overrides the file. Throws std::invalid_argument with the reason.
LauncherOptions ParseLauncherArgs(const std::vector<std::string>& args);

std::string LauncherUsage();

} // namespace qx::sim
