// Description of a simulated machine: the topology, chip, memory, distances, frequencies and PMU devices whose
// kernel files the sim-machine launcher builds. A MachineSpec holds what a user asked for (flags or YAML); a
// Machine is the complete description derived from it and the host's CPU count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::sim
{

struct Chip {
    unsigned implementer = 0;
    unsigned variant = 0;
    unsigned part = 0;
    unsigned revision = 0;
    std::string midr; // main ID register text as the kernel prints it
};

struct UncoreDevice {
    std::string name;
    unsigned node = 0; // the device counts on the first CPU of this node
    std::map<std::string, std::uint64_t> events;
};

// The values /proc/sys/kernel/numa_balancing takes: 0 to this (its sysctl's range), so that its text is one digit.
inline constexpr int NUMA_BALANCING_MAX = 4;

struct Machine {
    unsigned sockets = 0;
    unsigned nodes = 0;
    unsigned cpusPerNode = 0;
    unsigned threadsPerCore = 0;
    unsigned clustersPerNode = 0;
    Chip chip;
    std::vector<std::uint64_t> memTotalMb; // per node
    std::vector<std::uint64_t> memFreeMb;  // per node
    std::vector<std::vector<unsigned>> distances;
    std::vector<std::uint64_t> freqKhz; // per CPU; 0 leaves the CPU without cpufreq files
    bool corePmu = false;
    bool spe = false;
    std::map<std::string, std::uint64_t> coreEvents;
    std::vector<UncoreDevice> uncore;
    int numaBalancing = 0;
    unsigned maxSampleRate = 0;
    std::string config; // text of /etc/tarvelin.yaml

    unsigned CpuCount() const { return nodes * cpusPerNode; }
    unsigned NodesPerSocket() const { return nodes / sockets; }
    unsigned NodeOfCpu(unsigned cpu) const { return cpu / cpusPerNode; }
    unsigned SocketOfNode(unsigned node) const { return node / NodesPerSocket(); }
    unsigned SocketOfCpu(unsigned cpu) const { return SocketOfNode(NodeOfCpu(cpu)); }
    // Core number within the CPU's socket; the hardware threads of one core have consecutive CPU numbers.
    unsigned CoreOfCpu(unsigned cpu) const;
    unsigned ClusterOfCpu(unsigned cpu) const;
    std::vector<unsigned> CpusOfNode(unsigned node) const;
    std::vector<unsigned> CpusOfSocket(unsigned socket) const;
    std::vector<unsigned> ThreadSiblings(unsigned cpu) const;
    std::vector<unsigned> ClusterCpus(unsigned cpu) const;
    unsigned UncoreType(std::size_t device) const;
};

struct MachineSpec {
    std::optional<unsigned> sockets;
    std::optional<unsigned> nodes;
    std::optional<unsigned> cpusPerNode;
    std::optional<unsigned> threadsPerCore;
    std::optional<unsigned> clustersPerNode;
    std::optional<std::string> chip;
    std::optional<unsigned> implementer;
    std::optional<unsigned> variant;
    std::optional<unsigned> part;
    std::optional<unsigned> revision;
    std::optional<std::string> midr;
    std::optional<std::vector<std::uint64_t>> memTotalMb; // one entry for every node, or one per node
    std::optional<std::vector<std::uint64_t>> memFreeMb;
    std::optional<std::vector<std::vector<unsigned>>> distances;
    std::optional<std::vector<std::uint64_t>> freqKhz; // one entry for every CPU, or one per CPU
    std::optional<bool> corePmu;
    std::optional<bool> spe;
    std::optional<std::map<std::string, std::uint64_t>> coreEvents;
    std::optional<std::vector<UncoreDevice>> uncore;
    std::optional<int> numaBalancing;
    std::optional<unsigned> maxSampleRate;
    std::optional<std::string> config;
};

struct Topology {
    unsigned sockets;
    unsigned nodes;
    unsigned cpusPerNode;
};

// The default topology for a host with hostCpus CPUs, built only from real CPUs: 2 sockets of 2 nodes when
// there are at least 4 CPUs (the CPUs beyond a multiple of 4 stay unused), 2 nodes of one CPU for 2 or 3.
Topology DefaultTopology(unsigned hostCpus);

// Preset chips by name ("zep-a", "zep-b", "zep-c", "zep-f"); throws std::invalid_argument for another name.
Chip ChipByName(const std::string& name);

// The register text the kernel prints for a chip's implementer, variant, part and revision.
std::string MidrText(unsigned implementer, unsigned variant, unsigned part, unsigned revision);

// Fills the fields of spec that the YAML text sets; throws std::invalid_argument naming the bad key.
void ReadMachineYaml(const std::string& text, MachineSpec& spec);

// The complete machine; throws std::invalid_argument when the description cannot make one.
Machine ResolveMachine(const MachineSpec& spec, unsigned hostCpus);

// Every field of the machine, in the YAML form ReadMachineYaml reads.
std::string MachineToYaml(const Machine& machine);
Machine MachineFromYaml(const std::string& text);

// Unsigned decimal, or hexadecimal after "0x", that fits in max; throws std::invalid_argument naming what.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t max, const std::string& what);

} // namespace qx::sim
