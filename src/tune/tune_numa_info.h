#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

// One NUMA node: its CPUs (the sets hold those below 1024, `cpus` all of them) and its memory.
struct TuneNode {
    TuneNode()
    {
        CPU_ZERO(&cpuSet);
        CPU_ZERO(&phyCpuSet);
    }

    int cpuNum = 0;
    cpu_set_t cpuSet;
    // All CPUs when SMT is off, the even-numbered ones (one thread per core) when it is on.
    cpu_set_t phyCpuSet;
    std::vector<int> cpus;
    int64_t memTotalKb = 0;
};

// One logical socket: the nodes of one physical package.
struct SocketNode {
    SocketNode()
    {
        CPU_ZERO(&cpuSet);
        CPU_ZERO(&phyCpuSet);
    }

    cpu_set_t cpuSet;
    cpu_set_t phyCpuSet;
    std::vector<int> nodes;
};

// What the topology is built from, as read from the system at start. Kept apart from the building
// so that any machine, also one no test host can simulate, can be described.
struct NumaFacts {
    int numaNum = 0;
    int cpuNum = 0;
    bool smtEnable = false;
    std::vector<std::vector<int>> distance;   // [from][to], as the kernel gives it
    std::vector<std::vector<int>> cpusOfNode; // the CPUs each node lists, ascending
    std::vector<uint64_t> cpuHz;              // per CPU; 0 when no source gives it
    std::vector<int64_t> memTotalKb;          // per node
    // The physical package of a CPU; -1 when it cannot be read.
    std::function<int(unsigned)> packageIdOf;
};

// The process-wide picture of the machine that every policy reads: filled once at start, read-only
// afterwards. Numbers from samples and from the kernel (CPUs, nodes) are looked up only through the
// checked lookups below, which answer -1 or null for anything outside the topology.
class TuneNumaInfo
{
public:
    static TuneNumaInfo* GetInstance();

    // Reads the machine and fills everything; always true. A CPU frequency that no source gives is
    // assumed (see Fill) and reported with one warning.
    bool Init();
    void InitMemory();
    std::string GetTopoInfo() const;

    // Builds the topology from facts. CPUs outside [0, cpuNum) are ignored; a node without CPUs is
    // kept, with no CPUs, on the socket of its nearest node that has CPUs; CPUs of unknown frequency
    // get the highest frequency known of any CPU (ASSUMED_CPU_HZ when none is known), so that no
    // frequency and no node capacity is 0. Returns the number of CPUs whose frequency was assumed.
    int Fill(const NumaFacts& facts);

    // Checked lookups. The first two are asked of every sample, so they are defined here to be inlined.
    bool IsValidCpu(int cpu) const { return cpu >= 0 && cpu < cpuNum && cpu < static_cast<int>(cpuToNode.size()); }
    bool IsValidNode(int node) const;
    // The node of a CPU; -1 for a CPU outside [0, cpuNum) or of no node.
    int NodeOfCpu(int cpu) const { return IsValidCpu(cpu) ? cpuToNode[cpu] : -1; }
    // The logical socket of a node; -1 for an invalid node.
    int SocketOfNode(int node) const;
    // Null for an invalid node or socket.
    const TuneNode* GetNode(int node) const;
    const SocketNode* GetSocket(int socket) const;
    // The kernel's distance between two nodes; -1 when either is invalid.
    int GetDistance(int from, int to) const;

    // Frequency of a CPU in Hz from cpufreq; 0 when it cannot be read.
    static uint64_t GetCpuCycles(int cpu);
    // MemTotal of a node in kB; 0 when it cannot be read.
    static int64_t GetNodeTotMemory(int node);
    // Numbers the sockets 0, 1, ... in ascending order of the physical package of each node's first
    // CPU. When a package id cannot be read, every node is on socket 0. Nodes without CPUs take the
    // socket of their nearest node with CPUs (by `distance`; ties to the lower node).
    static void InitNode2Socket(std::vector<unsigned>& nodeToSocket, std::vector<SocketNode>& sockets,
                                const std::vector<TuneNode>& nodes, const std::vector<std::vector<int>>& distance,
                                const std::function<int(unsigned)>& packageIdOf);

    // Frequency assumed when no CPU reports one.
    static constexpr uint64_t ASSUMED_CPU_HZ = 2000000000;

    int numaNum = 32;
    int cpuNum = 1000;
    bool smtEnable = false;
    // Cycles per second of one node: a CPU's frequency times the CPU count of the first node with CPUs.
    uint64_t maxCyclesPerNode = 0;
    cpu_set_t allCpus;
    std::vector<int> cpuToNode;
    std::vector<uint64_t> cpuCycles;
    std::vector<TuneNode> nodes;
    std::vector<unsigned> nodeToSocket;
    std::vector<SocketNode> sockets;
    std::vector<std::vector<int>> numaDistance;

    TuneNumaInfo() { CPU_ZERO(&allCpus); }
};

// The value of the last "MemTotal" line of a node's meminfo text that has the kernel's five fields
// ("Node", number, "MemTotal:", value, "kB"); 0 when there is none.
int64_t ParseNodeMemTotalKb(std::istream& meminfo);
// The processor table's "Max Speed" answer (MHz, trailing blanks and line ends cut) in Hz; 0 for an
// empty answer, one with anything but digits, or one too large.
uint64_t ParseMaxSpeedHz(const std::string& answer);
