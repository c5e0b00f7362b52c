#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

// One network interface and the bus address of its device, as its driver reports it (for a PCI device
// domain:bus:device.function, such as 0000:7d:00.0); empty until the driver told it.
struct NetInterface {
    // Sets `name` and asks the driver for the bus address; a driver that does not answer leaves `busInfo` as
    // it was.
    void Update(const std::string& interfaceName);

    std::string name;
    std::string busInfo;
};

// The table of the machine's network interfaces (the entries of /sys/class/net with a broadcast attribute)
// with their bus addresses. The addresses are asked for only when the set of interfaces changed. Main thread
// only.
class CollectorEthtool
{
public:
    static CollectorEthtool* GetInstance();

    void Update();
    const std::unordered_map<std::string, NetInterface>& GetNetInterface() const;
    // Removes the interfaces that are gone and adds the new ones; true when the table changed.
    bool UpdateInterface();
    // The current interfaces; none when /sys/class/net cannot be listed.
    std::unordered_set<std::string> GetInterface() const;
    void UpdateEthtoolInfo();

    std::unordered_map<std::string, NetInterface> interfaces;
};
