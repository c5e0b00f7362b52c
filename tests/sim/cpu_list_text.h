// The kernel's text of a CPU or node list, shared by the machine's files and the simulated cgroup library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx::sim
{

// A CPU list as sysfs prints it: ascending ranges joined by commas, "0-3,6"; empty for no CPU.
inline std::string CpuListText(const std::vector<unsigned>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) {
            text += "-" + std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

} // namespace qx::sim
