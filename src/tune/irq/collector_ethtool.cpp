/*
 * Keeps a table of network interfaces by name and fills in each one's bus address through the
 * ethtool driver-info ioctl. Update lists /sys/class/net for entries with a broadcast attribute
 * and makes the table match that set; only when an interface came or went does it ask every
 * interface's driver again.
 */
#include "src/tune/irq/collector_ethtool.h"

#include "src/common/unique_fd.h"
#include "src/common/util.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <safeclib/safe_str_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace
{

const char* const NET_CLASS_DIR = "/sys/class/net";

} // namespace

void NetInterface::Update(const std::string& interfaceName)
{
    name = interfaceName;
    // The datagram socket only serves as the handle for the ioctl; if it cannot be made, `busInfo`
    // keeps its old value.
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.Get() < 0) {
        return;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    // The kernel knows names of at most IFNAMSIZ - 1 characters; a longer one is cut and then names no device.
    strncpy_s(request.ifr_name, sizeof(request.ifr_name), name.c_str(), sizeof(request.ifr_name) - 1);
    // The ending NUL is set explicitly so the kernel always reads a terminated name.
    request.ifr_name[sizeof(request.ifr_name) - 1] = '\0';
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(sock.Get(), SIOCETHTOOL, &request) < 0) {
        return;
    }
    // The driver may fill `bus_info` to its end with no NUL, so the length is bounded by the
    // array.
    busInfo.assign(info.bus_info, strnlen(info.bus_info, sizeof(info.bus_info)));
}

CollectorEthtool* CollectorEthtool::GetInstance()
{
    // Made on the first call and shared by every later one.
    static CollectorEthtool instance;
    return &instance;
}

void CollectorEthtool::Update()
{
    if (UpdateInterface()) {
        UpdateEthtoolInfo();
    }
}

const std::unordered_map<std::string, NetInterface>& CollectorEthtool::GetNetInterface() const
{
    return interfaces;
}

bool CollectorEthtool::UpdateInterface()
{
    const std::unordered_set<std::string> present = GetInterface();
    bool changed = false;
    for (auto entry = interfaces.begin(); entry != interfaces.end();) {
        if (present.count(entry->first) == 0) {
            // `erase` returns the next entry, so the loop goes on without using an invalid
            // iterator.
            entry = interfaces.erase(entry);
            changed = true;
        } else {
            ++entry;
        }
    }
    for (const auto& name : present) {
        // The emplace comes first so it runs for every name; with `changed ||` first,
        // short-circuiting would skip adding names once anything had changed.
        changed = interfaces.emplace(name, NetInterface{}).second || changed;
    }
    return changed;
}

std::unordered_set<std::string> CollectorEthtool::GetInterface() const
{
    std::unordered_set<std::string> names;
    // The directory is closed by the unique_ptr on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(NET_CLASS_DIR), closedir);
    if (!dir) {
        return names;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && FileExists(std::string(NET_CLASS_DIR) + "/" + name + "/broadcast")) {
            names.insert(name);
        }
    }
    return names;
}

void CollectorEthtool::UpdateEthtoolInfo()
{
    for (auto& entry : interfaces) {
        entry.second.Update(entry.first);
    }
}
