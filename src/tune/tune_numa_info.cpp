/*
 * Reads the machine's NUMA topology into a NumaFacts value: node count, distances, the CPUs of
 * each node, each CPU's frequency and each node's memory. Fill then turns those facts into the
 * singleton's tables, CPU sets, sockets and per-node capacity. Reading is kept apart from
 * building, so Fill and InitNode2Socket work on whatever facts they are given. Frequencies come
 * from cpufreq first and then from one processor-table query. Fill replaces any that are still
 * missing. Init must run before the checked lookups, which answer -1 or null outside the built
 * ranges.
 */
#include "src/tune/tune_numa_info.h"

#include "src/common/logger.h"
#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"
#include "src/common/shell_command.h"

#include <numa.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <sstream>

namespace
{

// Takes the third field of the first "Max Speed" line, e.g. "Max Speed: 2600 MHz" gives "2600".
const char* const MAX_SPEED_COMMAND = "dmidecode -t processor | grep 'Max Speed' | head -n 1 | awk '{print $3}'";
const size_t MAX_SPEED_LINE = 128;
// A valid node meminfo line has five fields, and the value is at index 3, e.g. "Node 0 MemTotal:
// 16384 kB" gives "16384".
const int MEMINFO_FIELDS = 5;
const int MEMINFO_VALUE_FIELD = 3;
const uint64_t HZ_PER_KHZ = 1000;
const uint64_t HZ_PER_MHZ = 1000000;

bool ParseUint64(const std::string& text, uint64_t& value)
{
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    // Requiring ptr == end rejects trailing text such as "12kB". from_chars also rejects leading
    // blanks and signs, and it fails on values above UINT64_MAX.
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

bool InCpuSet(int cpu)
{
    // CPU_SET with a number at or above CPU_SETSIZE would reach past the fixed-size set, so such
    // CPUs are kept only in the vectors.
    return cpu >= 0 && cpu < CPU_SETSIZE;
}

// One thread of each core: every CPU when SMT is off, the even-numbered ones when it is on.
bool IsPhysicalCore(int cpu, bool smtEnable)
{
    return !smtEnable || cpu % 2 == 0;
}

// The processor table's answer, asked once: it describes the package, not a single CPU.
uint64_t ProcessorTableHz()
{
    std::string answer;
    if (!ReadShellCommand(MAX_SPEED_COMMAND, MAX_SPEED_LINE, answer)) {
        return 0;
    }
    // Only the first line of the command's output is parsed.
    return ParseMaxSpeedHz(answer.substr(0, answer.find('\n')));
}

NumaFacts ReadNumaFacts()
{
    NumaFacts facts;
    facts.smtEnable = IsSmtEnable();
    // A negative node count is clamped to 0, which gives empty tables.
    facts.numaNum = std::max(numa_num_configured_nodes(), 0);
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure, and counts beyond int range are also treated as 0 CPUs.
    facts.cpuNum = cpus > 0 && cpus <= INT_MAX ? static_cast<int>(cpus) : 0;
    // Package ids are read lazily: InitNode2Socket asks only for the first CPU of each node.
    facts.packageIdOf = [](unsigned cpu) { return GetCpuPhyPacketId(cpu); };

    facts.distance.assign(facts.numaNum, std::vector<int>(facts.numaNum, 0));
    // One mask serves every node and is freed on return. If allocation fails, every node lists no
    // CPUs.
    std::unique_ptr<bitmask, void (*)(bitmask*)> mask(numa_allocate_cpumask(), numa_free_cpumask);
    facts.cpusOfNode.resize(facts.numaNum);
    for (int k = 0; k < facts.numaNum; ++k) {
        for (int l = 0; l < facts.numaNum; ++l) {
            facts.distance[k][l] = numa_distance(k, l);
        }
        // A failed read leaves the node's list empty, so Fill maps none of its CPUs to it.
        if (mask && numa_node_to_cpus(k, mask.get()) == 0) {
            // Only bits below cpuNum are tested, so each list is ascending and in range.
            for (int l = 0; l < facts.cpuNum; ++l) {
                if (numa_bitmask_isbitset(mask.get(), static_cast<unsigned>(l))) {
                    facts.cpusOfNode[k].push_back(l);
                }
            }
        }
        // Pushed in node order, so memTotalKb[k] belongs to node k.
        facts.memTotalKb.push_back(TuneNumaInfo::GetNodeTotMemory(k));
    }

    bool tableAsked = false;
    uint64_t tableHz = 0;
    // The table is queried at most once, and only when some CPU lacks cpufreq. If it also fails,
    // the 0 stays for Fill to replace. With CPUs 0 to 3 all unreadable and a table answer of
    // "2600", each CPU gets 2600000000.
    for (int k = 0; k < facts.cpuNum; ++k) {
        uint64_t hz = TuneNumaInfo::GetCpuCycles(k);
        if (hz == 0) {
            if (!tableAsked) {
                tableHz = ProcessorTableHz();
                tableAsked = true;
            }
            hz = tableHz;
        }
        facts.cpuHz.push_back(hz);
    }
    return facts;
}

} // namespace

int64_t ParseNodeMemTotalKb(std::istream& meminfo)
{
    int64_t total = 0;
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.find("MemTotal") == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) {
            fields.push_back(word);
        }
        uint64_t value = 0;
        // Lines with another field count, a non-numeric value or a value above INT64_MAX are
        // skipped. Later valid lines overwrite earlier ones.
        if (fields.size() == MEMINFO_FIELDS && ParseUint64(fields[MEMINFO_VALUE_FIELD], value) &&
            value <= static_cast<uint64_t>(INT64_MAX)) {
            total = static_cast<int64_t>(value);
        }
    }
    return total;
}

uint64_t ParseMaxSpeedHz(const std::string& answer)
{
    size_t end = answer.find_last_not_of(" \t\n\r");
    // Only trailing blanks are cut. A leading blank fails the digit check, and an all-blank answer
    // becomes "" and yields 0.
    std::string digits = end == std::string::npos ? "" : answer.substr(0, end + 1);
    uint64_t mhz = 0;
    // The limit stops the multiplication from wrapping. "2600\n" becomes 2600 MHz, then 2600000000
    // Hz.
    if (digits.find_first_not_of("0123456789") != std::string::npos || !ParseUint64(digits, mhz) ||
        mhz > UINT64_MAX / HZ_PER_MHZ) {
        return 0;
    }
    return mhz * HZ_PER_MHZ;
}

TuneNumaInfo* TuneNumaInfo::GetInstance()
{
    // Built on first call. Before Init the vectors are empty, so the lookups still answer -1 or
    // null despite the default counts.
    static TuneNumaInfo instance;
    return &instance;
}

uint64_t TuneNumaInfo::GetCpuCycles(int cpu)
{
    std::string word;
    uint64_t khz = 0;
    // scaling_cur_freq is in kHz: 2600000 becomes 2600000000 Hz. The bound prevents wrap on the
    // multiplication.
    if (!ReadStrFromFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq", word) ||
        !ParseUint64(word, khz) || khz > UINT64_MAX / HZ_PER_KHZ) {
        return 0;
    }
    return khz * HZ_PER_KHZ;
}

int64_t TuneNumaInfo::GetNodeTotMemory(int node)
{
    RegularFileStream meminfo("/sys/devices/system/node/node" + std::to_string(node) + "/meminfo");
    if (!meminfo.IsOpen()) {
        return 0;
    }
    return ParseNodeMemTotalKb(meminfo);
}

bool TuneNumaInfo::Init()
{
    int assumed = Fill(ReadNumaFacts());
    if (assumed > 0) {
        LoggerCtl::GetInstance()
            ->GetLog(LOG_TYPE_COMMON)
            .logFunc(LOG_LEVEL_WARN, "cpu frequency of " + std::to_string(assumed) + " cpus unknown, assuming " +
                                         std::to_string(cpuCycles.empty() ? ASSUMED_CPU_HZ : cpuCycles[0]) + " Hz");
    }
    return true;
}

void TuneNumaInfo::InitMemory()
{
    // Re-reads memory only for nodes Fill already built. Before Init there are none, so nothing is
    // read.
    for (size_t k = 0; k < nodes.size(); ++k) {
        nodes[k].memTotalKb = GetNodeTotMemory(static_cast<int>(k));
    }
}

int TuneNumaInfo::Fill(const NumaFacts& facts)
{
    numaNum = std::max(facts.numaNum, 0);
    cpuNum = std::max(facts.cpuNum, 0);
    smtEnable = facts.smtEnable;

    CPU_ZERO(&allCpus);
    // Stops at the first CPU outside the set's range, so allCpus holds CPUs 0 to min(cpuNum,
    // CPU_SETSIZE) - 1.
    for (int l = 0; l < cpuNum && InCpuSet(l); ++l) {
        CPU_SET(l, &allCpus);
    }

    // Entries the facts lack stay -1. InitNode2Socket then treats them as unknown.
    numaDistance.assign(numaNum, std::vector<int>(numaNum, -1));
    for (int k = 0; k < numaNum && k < static_cast<int>(facts.distance.size()); ++k) {
        for (int l = 0; l < numaNum && l < static_cast<int>(facts.distance[k].size()); ++l) {
            numaDistance[k][l] = facts.distance[k][l];
        }
    }

    // A CPU no node lists stays -1. A CPU listed by two nodes ends on the later one.
    cpuToNode.assign(cpuNum, -1);
    for (int k = 0; k < numaNum && k < static_cast<int>(facts.cpusOfNode.size()); ++k) {
        for (int cpu : facts.cpusOfNode[k]) {
            if (cpu >= 0 && cpu < cpuNum) {
                cpuToNode[cpu] = k;
            }
        }
    }

    cpuCycles.assign(cpuNum, 0);
    uint64_t knownHz = 0;
    for (int k = 0; k < cpuNum && k < static_cast<int>(facts.cpuHz.size()); ++k) {
        cpuCycles[k] = facts.cpuHz[k];
        knownHz = std::max(knownHz, cpuCycles[k]);
    }
    // E.g. frequencies {0, 2400000000, 3000000000, 0}: knownHz is 3000000000, both zeros take it,
    // and assumed is 2.
    int assumed = 0;
    for (auto& hz : cpuCycles) {
        if (hz == 0) {
            hz = knownHz != 0 ? knownHz : ASSUMED_CPU_HZ;
            ++assumed;
        }
    }

    // Rebuilt from defaults, so a second Fill keeps nothing from the first.
    nodes.assign(numaNum, TuneNode());
    // CPUs are walked in ascending order, so each node's cpus is ascending and front() is its
    // lowest CPU.
    for (int l = 0; l < cpuNum; ++l) {
        int k = cpuToNode[l];
        if (k < 0) {
            continue;
        }
        TuneNode& node = nodes[k];
        node.cpus.push_back(l);
        if (InCpuSet(l)) {
            CPU_SET(l, &node.cpuSet);
            if (IsPhysicalCore(l, smtEnable)) {
                CPU_SET(l, &node.phyCpuSet);
            }
        }
    }
    for (int k = 0; k < numaNum; ++k) {
        // Counts set bits only, so CPUs at or above CPU_SETSIZE are in cpus but not in cpuNum.
        nodes[k].cpuNum = CPU_COUNT(&nodes[k].cpuSet);
        nodes[k].memTotalKb = k < static_cast<int>(facts.memTotalKb.size()) ? facts.memTotalKb[k] : 0;
    }

    // Must follow the node loop: the socket grouping reads each node's cpus.
    InitNode2Socket(nodeToSocket, sockets, nodes, numaDistance, facts.packageIdOf);
    for (auto& socket : sockets) {
        CPU_ZERO(&socket.cpuSet);
        CPU_ZERO(&socket.phyCpuSet);
        for (int k : socket.nodes) {
            for (int cpu : nodes[k].cpus) {
                if (InCpuSet(cpu)) {
                    CPU_SET(cpu, &socket.cpuSet);
                    if (IsPhysicalCore(cpu, smtEnable)) {
                        CPU_SET(cpu, &socket.phyCpuSet);
                    }
                }
            }
        }
    }

    // The first node with CPUs stands for every node; a node of no CPUs has no capacity to measure.
    const uint64_t firstHz = cpuCycles.empty() ? ASSUMED_CPU_HZ : cpuCycles[0];
    // With no CPU-bearing node, the capacity is one CPU's frequency. A first node of 8 CPUs at
    // 2600000000 Hz gives 20800000000.
    maxCyclesPerNode = firstHz;
    for (const auto& node : nodes) {
        if (node.cpuNum > 0) {
            maxCyclesPerNode = firstHz * static_cast<uint64_t>(node.cpuNum);
            break;
        }
    }
    return assumed;
}

void TuneNumaInfo::InitNode2Socket(std::vector<unsigned>& nodeToSocket, std::vector<SocketNode>& sockets,
                                   const std::vector<TuneNode>& nodes, const std::vector<std::vector<int>>& distance,
                                   const std::function<int(unsigned)>& packageIdOf)
{
    const int count = static_cast<int>(nodes.size());
    // Outputs are reset, so nothing from an earlier call survives.
    nodeToSocket.assign(count, 0);
    sockets.clear();
    if (count == 0) {
        return;
    }

    // (package id, node) of every node with CPUs, sorted by package and then node.
    std::vector<std::pair<int, int>> packages;
    bool readable = true;
    // The loop stops at the first unreadable id. An empty packageIdOf also gives -1.
    for (int k = 0; k < count && readable; ++k) {
        if (nodes[k].cpus.empty()) {
            continue;
        }
        int id = packageIdOf ? packageIdOf(static_cast<unsigned>(nodes[k].cpus.front())) : -1;
        readable = id >= 0;
        packages.emplace_back(id, k);
    }
    // With no readable ids, or no node that has CPUs, all nodes share socket 0.
    if (!readable || packages.empty()) {
        sockets.resize(1);
        for (int k = 0; k < count; ++k) {
            sockets[0].nodes.push_back(k);
        }
        return;
    }
    // Pairs sort by package, then node, and each new package id starts the next socket. Ids
    // node0:1, node1:0, node2:1 sort to (0,1),(1,0),(1,2): node 1 goes to socket 0 and nodes 0 and
    // 2 to socket 1.
    std::sort(packages.begin(), packages.end());
    unsigned socket = 0;
    for (size_t i = 0; i < packages.size(); ++i) {
        if (i > 0 && packages[i].first != packages[i - 1].first) {
            ++socket;
        }
        nodeToSocket[packages[i].second] = socket;
    }

    // Missing or negative distances count as INT_MAX, so a known distance always wins.
    auto distanceOf = [&distance](int from, int to) {
        bool known = from < static_cast<int>(distance.size()) && to < static_cast<int>(distance[from].size()) &&
                     distance[from][to] >= 0;
        return known ? distance[from][to] : INT_MAX;
    };
    for (int k = 0; k < count; ++k) {
        if (!nodes[k].cpus.empty()) {
            continue;
        }
        // Ties go to the lower node. A CPU-less node at distance 20 from both node 0 and node 1
        // joins node 0's socket.
        int nearest = packages.front().second;
        for (const auto& entry : packages) {
            int candidate = entry.second;
            if (distanceOf(k, candidate) < distanceOf(k, nearest) ||
                (distanceOf(k, candidate) == distanceOf(k, nearest) && candidate < nearest)) {
                nearest = candidate;
            }
        }
        nodeToSocket[k] = nodeToSocket[nearest];
    }

    // socket is the last index used, so socket + 1 sockets exist. Nodes are appended in ascending
    // order.
    sockets.resize(socket + 1);
    for (int k = 0; k < count; ++k) {
        sockets[nodeToSocket[k]].nodes.push_back(k);
    }
}

std::string TuneNumaInfo::GetTopoInfo() const
{
    std::string text = "numa num: " + std::to_string(numaNum) + "\n";
    text += "cpu num: " + std::to_string(cpuNum) + "\n";
    text += "smt enable: " + std::string(smtEnable ? "1" : "0") + "\n";
    text += "max cycles per node: " + std::to_string(maxCyclesPerNode) + "\n";
    text += "node to socket logic id: ";
    for (size_t i = 0; i < nodeToSocket.size(); ++i) {
        // Printed as "0->0 1->1 ".
        text += std::to_string(i) + "->" + std::to_string(nodeToSocket[i]) + " ";
    }
    return text + "\n";
}

bool TuneNumaInfo::IsValidNode(int node) const
{
    return node >= 0 && node < numaNum && node < static_cast<int>(nodes.size());
}

int TuneNumaInfo::SocketOfNode(int node) const
{
    if (!IsValidNode(node) || node >= static_cast<int>(nodeToSocket.size())) {
        return -1;
    }
    return static_cast<int>(nodeToSocket[node]);
}

const TuneNode* TuneNumaInfo::GetNode(int node) const
{
    // Points into nodes. The vector's next assign, as in Fill, invalidates it.
    return IsValidNode(node) ? &nodes[node] : nullptr;
}

const SocketNode* TuneNumaInfo::GetSocket(int socket) const
{
    return socket >= 0 && socket < static_cast<int>(sockets.size()) ? &sockets[socket] : nullptr;
}

int TuneNumaInfo::GetDistance(int from, int to) const
{
    // Entries Fill left unknown also come back as -1.
    if (!IsValidNode(from) || !IsValidNode(to) || from >= static_cast<int>(numaDistance.size()) ||
        to >= static_cast<int>(numaDistance[from].size())) {
        return -1;
    }
    return numaDistance[from][to];
}
