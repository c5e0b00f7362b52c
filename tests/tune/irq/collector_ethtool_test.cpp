// Network interface information: on the host's real interfaces (the kernel's own list in /proc/net/dev and
// each device's place in sysfs are the peers), and on a simulated machine whose scratch /sys/class/net the
// test adds interfaces to and removes them from.
#include "src/tune/irq/collector_ethtool.h"
#include "tests/sim/machine_current.h"
#include "tests/std_regex.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace
{

const std::string NET = "/sys/class/net";

std::set<std::string> Names(const std::unordered_set<std::string>& names)
{
    return std::set<std::string>(names.begin(), names.end());
}

std::set<std::string> Names(const std::unordered_map<std::string, NetInterface>& table)
{
    std::set<std::string> names;
    for (const auto& entry : table) {
        names.insert(entry.first);
    }
    return names;
}

// The interfaces the kernel lists in /proc/net/dev: "name:" at the start of every line after the two heads.
std::set<std::string> KernelInterfaces()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::set<std::string> names;
    for (int skip = 0; skip < 2 && std::getline(dev, line); ++skip) {
    }
    while (std::getline(dev, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        names.insert(name.substr(0, name.find(':')));
    }
    return names;
}

// The PCI address nearest to the device in the path of an interface's device; empty when it has none.
std::string PciAddressOfDevice(const std::string& interface)
{
    char resolved[PATH_MAX];
    if (realpath((NET + "/" + interface + "/device").c_str(), resolved) == nullptr) {
        return "";
    }
    static const std::regex PCI(R"([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7])");
    std::string address;
    std::istringstream parts(resolved);
    for (std::string part; std::getline(parts, part, '/');) {
        if (std::regex_match(part, PCI)) {
            address = part;
        }
    }
    return address;
}

// False where ethtool requests never reach the kernel: user-mode emulation answers ENOSYS.
bool EthtoolRequestsReachTheKernel()
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_data = reinterpret_cast<char*>(&info);
    const bool reached = ioctl(sock, SIOCETHTOOL, &request) == 0 || errno != ENOSYS;
    close(sock);
    return reached;
}

TEST(CollectorEthtoolHost, ListsTheKernelsInterfacesWithTheBusAddressesOfTheirDevices)
{
    CollectorEthtool collector;
    collector.Update();
    ASSERT_EQ(Names(collector.GetNetInterface()), KernelInterfaces());
    if (!EthtoolRequestsReachTheKernel()) {
        GTEST_SKIP() << "ethtool requests do not reach the kernel here (user-mode emulation)";
    }
    for (const auto& [name, interface] : collector.GetNetInterface()) {
        EXPECT_EQ(interface.name, name);
        const std::string pci = PciAddressOfDevice(name);
        if (!pci.empty()) {
            EXPECT_EQ(interface.busInfo, pci) << name;
        }
    }
    // The loopback device has no driver to ask.
    ASSERT_EQ(collector.interfaces.count("lo"), 1u);
    EXPECT_EQ(collector.interfaces["lo"].busInfo, "");
}

TEST(CollectorEthtoolHost, AnUnansweredRequestKeepsTheOldAddress)
{
    struct Case {
        std::string name;
        const char* why;
    };
    const Case cases[] = {
        {"lo", "no driver information"},
        {"no-such-if", "no such device"},
        // Cut to 15 characters for the request, which then names no device.
        {"lo-and-a-very-long-interface-name", "a name longer than 15 characters"},
    };
    for (const auto& c : cases) {
        NetInterface interface;
        interface.busInfo = "0000:01:00.0";
        interface.Update(c.name);
        EXPECT_EQ(interface.name, c.name) << c.why;
        EXPECT_EQ(interface.busInfo, "0000:01:00.0") << c.why;
    }
}

// In a simulated machine whose /sys/class/net holds the host's interfaces and two more without a device.
class CollectorEthtoolSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        struct stat info {
        };
        if (stat((NET + "/enp125s0f0").c_str(), &info) != 0) {
            GTEST_SKIP() << "needs a machine with the interfaces enp125s0f0 and enp3s0f1 (--net-if)";
        }
    }

    static void AddInterface(const std::string& name, bool broadcast = true)
    {
        ASSERT_EQ(mkdir((NET + "/" + name).c_str(), 0755), 0);
        if (broadcast) {
            std::ofstream(NET + "/" + name + "/broadcast") << "ff:ff:ff:ff:ff:ff\n";
        }
    }

    static void RemoveInterface(const std::string& name)
    {
        unlink((NET + "/" + name + "/broadcast").c_str());
        ASSERT_EQ(rmdir((NET + "/" + name).c_str()), 0);
    }
};

TEST_F(CollectorEthtoolSim, EntriesWithABroadcastAttributeAreInterfaces)
{
    AddInterface("nobroadcast", false);
    std::ofstream(NET + "/bonding_masters") << "\n";
    CollectorEthtool collector;
    std::set<std::string> expected = KernelInterfaces();
    expected.insert({"enp125s0f0", "enp3s0f1"});
    EXPECT_EQ(Names(collector.GetInterface()), expected);
    unlink((NET + "/bonding_masters").c_str());
    RemoveInterface("nobroadcast");
}

TEST_F(CollectorEthtoolSim, TheTableFollowsInterfacesAddedAndRemoved)
{
    CollectorEthtool collector;
    EXPECT_TRUE(collector.UpdateInterface());
    EXPECT_FALSE(collector.UpdateInterface());
    AddInterface("veth7");
    EXPECT_TRUE(collector.UpdateInterface());
    EXPECT_EQ(collector.interfaces.count("veth7"), 1u);
    RemoveInterface("veth7");
    EXPECT_TRUE(collector.UpdateInterface());
    EXPECT_EQ(collector.interfaces.count("veth7"), 0u);
    EXPECT_EQ(Names(collector.interfaces), Names(collector.GetInterface()));
    // An interface without a device, like one whose driver does not answer, stays with no address.
    collector.Update();
    EXPECT_EQ(collector.interfaces["enp125s0f0"].busInfo, "");
}

TEST_F(CollectorEthtoolSim, AddressesAreAskedForOnlyWhenTheSetOfInterfacesChanged)
{
    CollectorEthtool collector;
    collector.Update();
    std::string answering;
    for (const auto& [name, interface] : collector.interfaces) {
        if (!interface.busInfo.empty()) {
            answering = name;
        }
    }
    if (answering.empty()) {
        GTEST_SKIP() << "no interface of the host has a driver that tells its bus address";
    }
    const std::string address = collector.interfaces[answering].busInfo;
    // A request would overwrite the marker.
    collector.interfaces[answering].busInfo = "marker";
    collector.Update();
    EXPECT_EQ(collector.interfaces[answering].busInfo, "marker");
    // A change asks again, for every interface.
    AddInterface("veth8");
    collector.Update();
    EXPECT_EQ(collector.interfaces[answering].busInfo, address);
    RemoveInterface("veth8");
}

} // namespace
