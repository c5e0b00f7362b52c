// What the launcher hands a workload's helper program (workload_helper_main.cpp) in its environment: the helper's
// command line is its name alone, which is what readers of /proc/<pid>/cmdline (the daemon matches its per-process
// settings against it) must see. Header only: the helper program links nothing of the simulated machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace qx::sim
{

inline constexpr const char* WORKLOAD_HELPER_ENV = "QX_SIM_WORKLOAD_HELPER";

struct HelperParameters {
    std::string name;  // the command line, and the name of the process and its threads
    int reportFd = -1; // the pipe the report goes to
    pid_t parent = 0;  // the launcher, whose end the helper does not outlive
    std::uint64_t bufferBytes = 0;
    unsigned threads = 1;
    std::vector<unsigned> cpus; // every thread starts pinned to these
    unsigned touchPages = 0;
    unsigned pauseUs = 0;
};

// The value of WORKLOAD_HELPER_ENV: "fd parent bytes threads touch pause cpu,cpu,...", without the name.
inline std::string FormatHelperParameters(const HelperParameters& p)
{
    std::string cpus;
    for (unsigned cpu : p.cpus) {
        cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
    return std::to_string(p.reportFd) + " " + std::to_string(p.parent) + " " + std::to_string(p.bufferBytes) + " " +
           std::to_string(p.threads) + " " + std::to_string(p.touchPages) + " " + std::to_string(p.pauseUs) + " " +
           (cpus.empty() ? "-" : cpus);
}

// False for a text FormatHelperParameters did not make.
inline bool ParseHelperParameters(const std::string& text, HelperParameters& p)
{
    std::istringstream words(text);
    std::string cpus;
    if (!(words >> p.reportFd >> p.parent >> p.bufferBytes >> p.threads >> p.touchPages >> p.pauseUs >> cpus) ||
        p.threads == 0) {
        return false;
    }
    p.cpus.clear();
    std::istringstream list(cpus == "-" ? "" : cpus);
    for (std::string cpu; std::getline(list, cpu, ',');) {
        if (cpu.empty() || cpu.find_first_not_of("0123456789") != std::string::npos || cpu.size() > 6) {
            return false;
        }
        p.cpus.push_back(static_cast<unsigned>(std::stoul(cpu)));
    }
    return true;
}

} // namespace qx::sim
