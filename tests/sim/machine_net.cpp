#include "machine_net.h"

#include "machine_files.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qx::sim
{

namespace
{

void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The host's interfaces stay reachable: their links point into /sys/devices, which passes through.
void PlanInterfaces(const std::vector<std::string>& interfaces, const std::string& dir, std::vector<BindMount>& mounts)
{
    const std::string net = dir + "/net";
    MakeDir(net);
    for (const auto& [name, target] : ReadLinks(NET_CLASS_PATH)) {
        const std::string link = net + "/" + name;
        if (symlink(target.c_str(), link.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot link " + link);
        }
    }
    for (const auto& name : interfaces) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            throw std::runtime_error("not an interface name: \"" + name + "\"");
        }
        MakeDir(net + "/" + name);
        WriteText(net + "/" + name + "/broadcast", "ff:ff:ff:ff:ff:ff\n");
    }
    mounts.push_back({net, NET_CLASS_PATH});
}

} // namespace

void PlanNet(const NetOptions& options, const std::string& dir, std::vector<BindMount>& mounts)
{
    if (!options.interfaces.empty()) {
        PlanInterfaces(options.interfaces, dir, mounts);
    }
    if (options.rps) {
        // Starts as the host's mask, so that the machine looks as the host did.
        std::string mask;
        if (!ReadWholeFile(LOOPBACK_RPS_PATH, mask)) {
            throw std::runtime_error(std::string("cannot read ") + LOOPBACK_RPS_PATH);
        }
        const std::string scratch = dir + "/rps_cpus";
        WriteText(scratch, mask);
        mounts.push_back({scratch, LOOPBACK_RPS_PATH});
    }
}

} // namespace qx::sim
