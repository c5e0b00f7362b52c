// The network pieces of a simulated machine, each only when a flag asks: a scratch, writable steering mask
// of the loopback queue and a /sys/class/net with interfaces the host lacks. Tests then never change the
// host's network settings.
#pragma once

#include "machine.h"
#include "machine_mounts.h"

#include <string>
#include <vector>

namespace qx::sim
{

struct NetOptions {
    // A scratch copy of the loopback queue's receive packet steering mask.
    bool rps = false;
    // Interfaces added to a scratch /sys/class/net that keeps the host's.
    std::vector<std::string> interfaces;
};

inline constexpr const char* LOOPBACK_RPS_PATH = "/sys/class/net/lo/queues/rx-0/rps_cpus";
inline constexpr const char* NET_CLASS_PATH = "/sys/class/net";

// Creates the scratch files of the asked pieces under `dir` and appends their binds, which go after the
// machine's own. Throws std::runtime_error (or std::system_error) when a file cannot be made.
void PlanNet(const NetOptions& options, const std::string& dir, std::vector<BindMount>& mounts);

} // namespace qx::sim
