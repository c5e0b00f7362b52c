/*
 * Turns a partial machine description (flags or YAML) into a complete, checked Machine, and writes
 * a Machine back as YAML. ReadMachineYaml fills a MachineSpec. ResolveMachine then works through
 * it in stages: topology, chip, memory and distances, frequencies and PMUs. It fills each unset
 * field from defaults or the host's CPU count, then runs that stage's check, so later stages can
 * rely on earlier invariants. MachineToYaml writes every field under the keys ReadMachineYaml
 * reads, so MachineFromYaml rebuilds the same machine from that text. The Machine methods derive
 * CPU, core, cluster, node and socket numbers from the counts alone, numbering CPUs node by node.
 */
#include "tests/sim/machine.h"

#include "tests/sim/machine_pmu_types.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace qx::sim
{

namespace
{

// Limits on the resolved topology, enforced by CheckTopology, and the per-node memory and per-CPU
// frequency that ResolveMachine uses when the description sets none.
constexpr unsigned MAX_NODES = 64;
constexpr unsigned MAX_CPUS = 1024;
constexpr std::uint64_t DEFAULT_MEM_MB = 16384;
constexpr std::uint64_t DEFAULT_FREQ_KHZ = 2600000;
// Entries of the default distance matrix: a node to itself, to another node of its socket, and to
// a node of another socket.
constexpr unsigned LOCAL_DISTANCE = 10;
constexpr unsigned SOCKET_DISTANCE = 12;
constexpr unsigned REMOTE_DISTANCE = 20;

// Builds the exception rather than throwing it, so every caller reads `throw Bad(...)`.
std::invalid_argument Bad(const std::string& what)
{
    return std::invalid_argument(what);
}

// Names become file names in the machine tree.
void CheckFileName(const std::string& name, const std::string& what)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\n") != std::string::npos) {
        throw Bad(what + " \"" + name + "\" is not a usable file name");
    }
}

// The core event names and codes used when the description sets no core_events.
std::map<std::string, std::uint64_t> DefaultCoreEvents()
{
    return {{"cpu_cycles", 0x11}, {"inst_retired", 0x08},     {"l1d_cache", 0x04},     {"l1d_cache_refill", 0x03},
            {"l2d_cache", 0x16},  {"l2d_cache_refill", 0x17}, {"ll_cache_rd", 0x36},   {"ll_cache_miss_rd", 0x37},
            {"mem_access", 0x13}, {"stall_frontend", 0x23},   {"stall_backend", 0x24}, {"bus_cycles", 0x1d},
            {"br_mis_pred", 0x10}};
}

// One memory-traffic device per node, as the NUMA score reads them, and one SMMU counter group.
std::vector<UncoreDevice> DefaultUncore(unsigned nodes)
{
    std::vector<UncoreDevice> devices;
    for (unsigned node = 0; node < nodes; ++node) {
        devices.push_back(UncoreDevice{"lumo_sccl" + std::to_string(node) + "_hha0",
                                       node,
                                       {{"rx_ops_num", 0x00}, {"rx_outer", 0x01}, {"rx_sccl", 0x02}}});
    }
    devices.push_back(
        UncoreDevice{"smmuv3_pmcg_100020", 0, {{"cycles", 0x00}, {"transaction", 0x01}, {"tlb_miss", 0x02}}});
    return devices;
}

// Expands one value to count copies, or accepts exactly count values; e.g. memory_mb [8192] on 4
// nodes gives four 8192s, while [1, 2] on 4 nodes throws.
template <typename T> std::vector<T> PerItem(const std::vector<T>& values, std::size_t count, const std::string& what)
{
    if (values.size() == 1) {
        return std::vector<T>(count, values[0]);
    }
    if (values.size() != count) {
        throw Bad(what + " lists " + std::to_string(values.size()) + " values for " + std::to_string(count));
    }
    return values;
}

// Used for the chip fields in MachineToYaml; ParseNumber reads the "0x" form back.
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// Only scalars are accepted; the range check against max is ParseNumber's.
std::uint64_t NumberOf(const YAML::Node& node, std::uint64_t max, const std::string& key)
{
    if (!node.IsScalar()) {
        throw Bad(key + ": expected a number");
    }
    return ParseNumber(node.Scalar(), max, key);
}

unsigned UnsignedOf(const YAML::Node& node, const std::string& key)
{
    return static_cast<unsigned>(NumberOf(node, UINT_MAX, key));
}

// Takes either one scalar or a sequence of them; an empty sequence throws, so PerItem never sees
// zero values.
std::vector<std::uint64_t> NumbersOf(const YAML::Node& node, const std::string& key)
{
    std::vector<std::uint64_t> values;
    if (node.IsSequence()) {
        for (const auto& item : node) {
            values.push_back(NumberOf(item, UINT64_MAX, key));
        }
    } else {
        values.push_back(NumberOf(node, UINT64_MAX, key));
    }
    if (values.empty()) {
        throw Bad(key + ": expected at least one value");
    }
    return values;
}

// Accepts whatever yaml-cpp's bool conversion accepts and turns its exception into
// std::invalid_argument with the key's name.
bool BoolOf(const YAML::Node& node, const std::string& key)
{
    try {
        return node.as<bool>();
    } catch (const YAML::Exception&) {
        throw Bad(key + ": expected true or false");
    }
}

std::string TextOf(const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar()) {
        throw Bad(key + ": expected a text");
    }
    return node.Scalar();
}

// Event names must be scalars. A name that appears more than once keeps the code it was last
// given.
std::map<std::string, std::uint64_t> EventsOf(const YAML::Node& node, const std::string& key)
{
    if (!node.IsMap()) {
        throw Bad(key + ": expected a map of event names to codes");
    }
    std::map<std::string, std::uint64_t> events;
    for (const auto& item : node) {
        std::string name = TextOf(item.first, key);
        events[name] = NumberOf(item.second, UINT64_MAX, key + "." + name);
    }
    return events;
}

// A device that leaves out a field keeps UncoreDevice's defaults: no events, node 0, and an empty
// name, which CheckPmus later rejects.
std::vector<UncoreDevice> UncoreOf(const YAML::Node& node)
{
    if (!node.IsSequence()) {
        throw Bad("uncore: expected a list of devices");
    }
    std::vector<UncoreDevice> devices;
    for (const auto& item : node) {
        if (!item.IsMap()) {
            throw Bad("uncore: expected a device with name, node and events");
        }
        UncoreDevice device;
        for (const auto& field : item) {
            std::string key = "uncore." + TextOf(field.first, "uncore");
            if (key == "uncore.name") {
                device.name = TextOf(field.second, key);
            } else if (key == "uncore.node") {
                device.node = UnsignedOf(field.second, key);
            } else if (key == "uncore.events") {
                device.events = EventsOf(field.second, key);
            } else {
                throw Bad("unknown key " + key);
            }
        }
        devices.push_back(device);
    }
    return devices;
}

// Rows may differ in length here; CheckMemoryAndDistances checks the shape once the node count is
// known.
std::vector<std::vector<unsigned>> DistancesOf(const YAML::Node& node)
{
    if (!node.IsSequence()) {
        throw Bad("distances: expected a list of rows");
    }
    std::vector<std::vector<unsigned>> rows;
    for (const auto& row : node) {
        if (!row.IsSequence()) {
            throw Bad("distances: expected a list of rows");
        }
        rows.emplace_back();
        for (const auto& item : row) {
            rows.back().push_back(UnsignedOf(item, "distances"));
        }
    }
    return rows;
}

// The products are taken in 64 bits so that large counts cannot wrap past the limits. The last
// rule makes every cluster hold whole cores: 8 CPUs per node with 2 threads and 2 clusters passes
// (8 % 4 == 0), while 6 CPUs fails.
void CheckTopology(const Machine& m)
{
    if (m.sockets == 0 || m.nodes == 0 || m.cpusPerNode == 0 || m.threadsPerCore == 0 || m.clustersPerNode == 0) {
        throw Bad("sockets, nodes, CPUs per node, threads per core and clusters per node must be at least 1");
    }
    if (m.nodes % m.sockets != 0) {
        throw Bad(std::to_string(m.nodes) + " nodes do not divide into " + std::to_string(m.sockets) + " sockets");
    }
    if (m.nodes > MAX_NODES) {
        throw Bad("at most " + std::to_string(MAX_NODES) + " nodes");
    }
    if (static_cast<std::uint64_t>(m.nodes) * m.cpusPerNode > MAX_CPUS) {
        throw Bad("at most " + std::to_string(MAX_CPUS) + " CPUs");
    }
    if (m.cpusPerNode % (std::uint64_t{m.threadsPerCore} * m.clustersPerNode) != 0) {
        throw Bad(std::to_string(m.cpusPerNode) + " CPUs per node do not divide into " +
                  std::to_string(m.clustersPerNode) + " clusters of cores with " + std::to_string(m.threadsPerCore) +
                  " threads");
    }
}

// The limits are the widths MidrText packs each field into, so no field can spill into its
// neighbour. The midr text is checked even when it was given directly.
void CheckChip(const Chip& chip)
{
    if (chip.implementer > 0xff || chip.variant > 0xf || chip.part > 0xfff || chip.revision > 0xf) {
        throw Bad("chip fields out of range (implementer 0xff, variant 0xf, part 0xfff, revision 0xf)");
    }
    if (chip.midr.empty() || chip.midr.find_first_of(" \t\n") != std::string::npos) {
        throw Bad("midr must be one word");
    }
}

// Requires memFreeMb and memTotalMb to hold a value for every node, which PerItem guarantees. The
// memory limit keeps a node's size times 2^20 within 64 bits.
void CheckMemoryAndDistances(const Machine& m)
{
    for (unsigned node = 0; node < m.nodes; ++node) {
        if (m.memFreeMb[node] > m.memTotalMb[node]) {
            throw Bad("node " + std::to_string(node) + " has more free memory than memory");
        }
        if (m.memTotalMb[node] > (UINT64_MAX >> 20)) {
            throw Bad("node " + std::to_string(node) + " memory too large");
        }
    }
    if (m.distances.size() != m.nodes) {
        throw Bad("distances has " + std::to_string(m.distances.size()) + " rows for " + std::to_string(m.nodes) +
                  " nodes");
    }
    for (const auto& row : m.distances) {
        if (row.size() != m.nodes) {
            throw Bad("a distances row has " + std::to_string(row.size()) + " values for " + std::to_string(m.nodes) +
                      " nodes");
        }
        for (unsigned d : row) {
            if (d == 0 || d > 255) {
                throw Bad("distance " + std::to_string(d) + " outside 1 to 255");
            }
        }
    }
}

// The set starts with the core, SPE and "system" names, so an uncore device that repeats one of
// them, or repeats another device's name, fails the insert.
void CheckPmus(const Machine& m)
{
    std::set<std::string> names{CORE_PMU_NAME, SPE_PMU_NAME, "system"};
    for (const auto& event : m.coreEvents) {
        CheckFileName(event.first, "core event");
    }
    for (const auto& device : m.uncore) {
        CheckFileName(device.name, "uncore device");
        if (!names.insert(device.name).second) {
            throw Bad("uncore device \"" + device.name + "\" named twice or after a reserved device");
        }
        if (device.node >= m.nodes) {
            throw Bad("uncore device \"" + device.name + "\" on node " + std::to_string(device.node) +
                      " of a machine with " + std::to_string(m.nodes) + " nodes");
        }
        for (const auto& event : device.events) {
            CheckFileName(event.first, "uncore event");
        }
    }
}

} // namespace

// Subtracts the first CPU of the CPU's socket, then divides by the threads per core. With 4 nodes,
// 2 sockets, 4 CPUs per node and 2 threads, CPU 11 is on node 2 and socket 1: (11 - 8) / 2 = core
// 1.
unsigned Machine::CoreOfCpu(unsigned cpu) const
{
    return (cpu - SocketOfCpu(cpu) * NodesPerSocket() * cpusPerNode) / threadsPerCore;
}

// Returns a machine-wide cluster number: with 8 CPUs per node and 2 clusters, CPU 13 is on node 1,
// at offset 5 in a 4-CPU cluster, so 1 * 2 + 5 / 4 = 3.
unsigned Machine::ClusterOfCpu(unsigned cpu) const
{
    unsigned perCluster = cpusPerNode / clustersPerNode;
    return NodeOfCpu(cpu) * clustersPerNode + (cpu % cpusPerNode) / perCluster;
}

// Nodes hold consecutive CPU numbers: node 2 of 4 CPUs per node gives 8 to 11.
std::vector<unsigned> Machine::CpusOfNode(unsigned node) const
{
    std::vector<unsigned> cpus;
    for (unsigned i = 0; i < cpusPerNode; ++i) {
        cpus.push_back(node * cpusPerNode + i);
    }
    return cpus;
}

// Scans every CPU. Because a socket's nodes are consecutive, the result is one contiguous range.
std::vector<unsigned> Machine::CpusOfSocket(unsigned socket) const
{
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < CpuCount(); ++cpu) {
        if (SocketOfCpu(cpu) == socket) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Rounds the CPU down to a multiple of threadsPerCore: CPU 5 with 2 threads gives {4, 5}.
// CheckTopology keeps cpusPerNode a multiple of threadsPerCore, so siblings never cross a node.
std::vector<unsigned> Machine::ThreadSiblings(unsigned cpu) const
{
    std::vector<unsigned> cpus;
    unsigned first = cpu / threadsPerCore * threadsPerCore;
    for (unsigned i = 0; i < threadsPerCore; ++i) {
        cpus.push_back(first + i);
    }
    return cpus;
}

// Scans every CPU and compares ClusterOfCpu results, which is linear in the CPU count.
std::vector<unsigned> Machine::ClusterCpus(unsigned cpu) const
{
    std::vector<unsigned> cpus;
    for (unsigned other = 0; other < CpuCount(); ++other) {
        if (ClusterOfCpu(other) == ClusterOfCpu(cpu)) {
            cpus.push_back(other);
        }
    }
    return cpus;
}

// device is an index into uncore; the PMU type numbers follow each other from the base in that
// order.
unsigned Machine::UncoreType(std::size_t device) const
{
    return UNCORE_PMU_TYPE_BASE + static_cast<unsigned>(device);
}

// Example: 10 host CPUs give 2 sockets, 4 nodes and 2 CPUs per node, leaving 2 CPUs unused.
Topology DefaultTopology(unsigned hostCpus)
{
    if (hostCpus >= 4) {
        return {2, 4, hostCpus / 4};
    }
    if (hostCpus >= 2) {
        return {1, 2, 1};
    }
    return {1, 1, 1};
}

Chip ChipByName(const std::string& name)
{
    // The presets leave midr empty; it is computed from their fields below.
    static const std::map<std::string, Chip> chips{
        {"zep-a", {0x48, 0x1, 0xd01, 0, ""}},
        {"zep-b", {0x48, 0x0, 0xd02, 0, ""}},
        {"zep-c", {0x48, 0x0, 0xd03, 0, ""}},
        {"zep-f", {0x48, 0x0, 0xd22, 0, ""}},
    };
    auto it = chips.find(name);
    if (it == chips.end()) {
        throw Bad("unknown chip \"" + name + "\" (zep-a, zep-b, zep-c or zep-f)");
    }
    Chip chip = it->second;
    chip.midr = MidrText(chip.implementer, chip.variant, chip.part, chip.revision);
    return chip;
}

// Example: implementer 0x12, variant 3, part 0x456 and revision 7 pack into 0x123f4567, printed as
// "0x00000000123f4567".
std::string MidrText(unsigned implementer, unsigned variant, unsigned part, unsigned revision)
{
    // Architecture field 0xf: the ID scheme is in the CPUID registers, as on every ARMv8 core.
    std::uint64_t value = (std::uint64_t{implementer} << 24) | (std::uint64_t{variant} << 20) | (0xfULL << 16) |
                          (std::uint64_t{part} << 4) | revision;
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::uint64_t ParseNumber(const std::string& text, std::uint64_t max, const std::string& what)
{
    // "0x" on its own is not taken as hex, so its 'x' makes it fail as "not a number", as does
    // empty text.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        throw Bad(what + ": \"" + text + "\" is not a number");
    }
    std::uint64_t value = 0;
    std::uint64_t base = hex ? 16 : 10;
    for (char c : digits) {
        // Reached only after the allowed-character check, so c is a decimal digit or a hex letter.
        std::uint64_t digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        // Rejects before multiplying, so value never overflows. For example, with max 255, "256"
        // fails at the last digit because 25 > (255 - 6) / 10 = 24. The digit > max test keeps max
        // - digit from wrapping when max is small, e.g. 7 against NUMA_BALANCING_MAX.
        if (digit > max || value > (max - digit) / base) {
            throw Bad(what + ": \"" + text + "\" is too large");
        }
        value = value * base + digit;
    }
    return value;
}

void ReadMachineYaml(const std::string& text, MachineSpec& spec)
{
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw Bad(std::string("machine description: ") + e.what());
    }
    // Empty text or a null document leaves spec untouched. Keys that the text does not name also
    // keep whatever the caller had already set.
    if (root.IsNull()) {
        return;
    }
    if (!root.IsMap()) {
        throw Bad("machine description: expected a map of keys");
    }
    for (const auto& item : root) {
        const std::string key = TextOf(item.first, "key");
        const YAML::Node& v = item.second;
        if (key == "sockets") {
            spec.sockets = UnsignedOf(v, key);
        } else if (key == "nodes") {
            spec.nodes = UnsignedOf(v, key);
        } else if (key == "cpus_per_node") {
            spec.cpusPerNode = UnsignedOf(v, key);
        } else if (key == "threads_per_core") {
            spec.threadsPerCore = UnsignedOf(v, key);
        } else if (key == "clusters_per_node") {
            spec.clustersPerNode = UnsignedOf(v, key);
        } else if (key == "chip") {
            spec.chip = TextOf(v, key);
        } else if (key == "cpu_implementer") {
            spec.implementer = UnsignedOf(v, key);
        } else if (key == "cpu_variant") {
            spec.variant = UnsignedOf(v, key);
        } else if (key == "cpu_part") {
            spec.part = UnsignedOf(v, key);
        } else if (key == "cpu_revision") {
            spec.revision = UnsignedOf(v, key);
        } else if (key == "midr") {
            spec.midr = TextOf(v, key);
        } else if (key == "memory_mb") {
            spec.memTotalMb = NumbersOf(v, key);
        } else if (key == "free_mb") {
            spec.memFreeMb = NumbersOf(v, key);
        } else if (key == "distances") {
            spec.distances = DistancesOf(v);
        } else if (key == "freq_khz") {
            spec.freqKhz = NumbersOf(v, key);
        } else if (key == "core_pmu") {
            spec.corePmu = BoolOf(v, key);
        } else if (key == "spe") {
            spec.spe = BoolOf(v, key);
        } else if (key == "core_events") {
            spec.coreEvents = EventsOf(v, key);
        } else if (key == "uncore") {
            spec.uncore = UncoreOf(v);
        } else if (key == "numa_balancing") {
            // Limited to the range of numa_balancing, so the value fits in int.
            spec.numaBalancing = static_cast<int>(NumberOf(v, NUMA_BALANCING_MAX, key));
        } else if (key == "max_sample_rate") {
            spec.maxSampleRate = UnsignedOf(v, key);
        } else if (key == "config") {
            spec.config = TextOf(v, key);
        } else {
            throw Bad("unknown key " + key);
        }
    }
}

// Defaults are worked out in dependency order. With 16 host CPUs, 2 threads per core and nothing
// else set, the machine gets 4 nodes, 2 sockets and max(2, 16 / 4 / 2 * 2) = 4 CPUs per node.
// Given sockets 3 without nodes, the node count becomes 3 * (4 / 2) = 6.
Machine ResolveMachine(const MachineSpec& spec, unsigned hostCpus)
{
    Topology base = DefaultTopology(hostCpus);
    Machine m;
    m.threadsPerCore = spec.threadsPerCore.value_or(1);
    m.clustersPerNode = spec.clustersPerNode.value_or(1);
    if (spec.nodes) {
        m.nodes = *spec.nodes;
    } else {
        m.nodes = spec.sockets ? *spec.sockets * (base.nodes / base.sockets) : base.nodes;
    }
    // Without sockets, the default socket count is kept only when it divides the node count: 6
    // nodes get 2 sockets, 3 nodes get 1.
    m.sockets = spec.sockets.value_or(m.nodes % base.sockets == 0 ? base.sockets : 1);
    if (spec.cpusPerNode) {
        m.cpusPerNode = *spec.cpusPerNode;
    } else if (m.nodes > 0 && m.threadsPerCore > 0) {
        m.cpusPerNode = std::max(m.threadsPerCore, hostCpus / m.nodes / m.threadsPerCore * m.threadsPerCore);
    }
    // Must run before anything that calls SocketOfNode or CpuCount, because those divide by
    // sockets and cpusPerNode.
    CheckTopology(m);

    m.chip = ChipByName(spec.chip.value_or("zep-a"));
    // Each field that is set separately overrides the preset, and the midr text is rebuilt from
    // the result unless midr itself is given.
    m.chip.implementer = spec.implementer.value_or(m.chip.implementer);
    m.chip.variant = spec.variant.value_or(m.chip.variant);
    m.chip.part = spec.part.value_or(m.chip.part);
    m.chip.revision = spec.revision.value_or(m.chip.revision);
    m.chip.midr = spec.midr.value_or(MidrText(m.chip.implementer, m.chip.variant, m.chip.part, m.chip.revision));
    CheckChip(m.chip);

    m.memTotalMb = PerItem(spec.memTotalMb.value_or(std::vector<std::uint64_t>{DEFAULT_MEM_MB}), m.nodes, "memory_mb");
    if (spec.memFreeMb) {
        m.memFreeMb = PerItem(*spec.memFreeMb, m.nodes, "free_mb");
    } else {
        for (std::uint64_t total : m.memTotalMb) {
            // By default three quarters of each node's memory is free: 16384 gives 12288.
            m.memFreeMb.push_back(total / 4 * 3);
        }
    }
    if (spec.distances) {
        m.distances = *spec.distances;
    } else {
        // Fills the matrix with the remote distance, then sets the diagonal and same-socket pairs.
        // With 4 nodes on 2 sockets, node 0's row is 10, 12, 20, 20.
        m.distances.assign(m.nodes, std::vector<unsigned>(m.nodes, REMOTE_DISTANCE));
        for (unsigned i = 0; i < m.nodes; ++i) {
            for (unsigned j = 0; j < m.nodes; ++j) {
                if (i == j) {
                    m.distances[i][j] = LOCAL_DISTANCE;
                } else if (m.SocketOfNode(i) == m.SocketOfNode(j)) {
                    m.distances[i][j] = SOCKET_DISTANCE;
                }
            }
        }
    }
    CheckMemoryAndDistances(m);

    // One frequency is copied to every CPU; a list must have one value per CPU.
    m.freqKhz = PerItem(spec.freqKhz.value_or(std::vector<std::uint64_t>{DEFAULT_FREQ_KHZ}), m.CpuCount(), "freq_khz");
    m.corePmu = spec.corePmu.value_or(true);
    m.spe = spec.spe.value_or(true);
    m.coreEvents = spec.coreEvents.value_or(DefaultCoreEvents());
    m.uncore = spec.uncore.value_or(DefaultUncore(m.nodes));
    CheckPmus(m);

    m.numaBalancing = spec.numaBalancing.value_or(1);
    m.maxSampleRate = spec.maxSampleRate.value_or(100000);
    m.config = spec.config.value_or("");
    return m;
}

// Does not write the chip key: the chip fields and midr are written explicitly, so
// ResolveMachine's preset is overridden in full when the text is read back. midr and config are
// double-quoted so they read back as text, including multi-line config.
std::string MachineToYaml(const Machine& m)
{
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "sockets" << YAML::Value << m.sockets;
    out << YAML::Key << "nodes" << YAML::Value << m.nodes;
    out << YAML::Key << "cpus_per_node" << YAML::Value << m.cpusPerNode;
    out << YAML::Key << "threads_per_core" << YAML::Value << m.threadsPerCore;
    out << YAML::Key << "clusters_per_node" << YAML::Value << m.clustersPerNode;
    out << YAML::Key << "cpu_implementer" << YAML::Value << Hex(m.chip.implementer);
    out << YAML::Key << "cpu_variant" << YAML::Value << Hex(m.chip.variant);
    out << YAML::Key << "cpu_part" << YAML::Value << Hex(m.chip.part);
    out << YAML::Key << "cpu_revision" << YAML::Value << m.chip.revision;
    out << YAML::Key << "midr" << YAML::Value << YAML::DoubleQuoted << m.chip.midr;
    out << YAML::Key << "memory_mb" << YAML::Value << YAML::Flow << m.memTotalMb;
    out << YAML::Key << "free_mb" << YAML::Value << YAML::Flow << m.memFreeMb;
    out << YAML::Key << "distances" << YAML::Value << YAML::BeginSeq;
    for (const auto& row : m.distances) {
        out << YAML::Flow << row;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "freq_khz" << YAML::Value << YAML::Flow << m.freqKhz;
    out << YAML::Key << "core_pmu" << YAML::Value << m.corePmu;
    out << YAML::Key << "spe" << YAML::Value << m.spe;
    out << YAML::Key << "core_events" << YAML::Value << m.coreEvents;
    out << YAML::Key << "uncore" << YAML::Value << YAML::BeginSeq;
    for (const auto& device : m.uncore) {
        out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << device.name;
        out << YAML::Key << "node" << YAML::Value << device.node;
        out << YAML::Key << "events" << YAML::Value << YAML::Flow << device.events << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "numa_balancing" << YAML::Value << m.numaBalancing;
    out << YAML::Key << "max_sample_rate" << YAML::Value << m.maxSampleRate;
    out << YAML::Key << "config" << YAML::Value << YAML::DoubleQuoted << m.config;
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

Machine MachineFromYaml(const std::string& text)
{
    MachineSpec spec;
    ReadMachineYaml(text, spec);
    // A complete description fixes every field, so the host's CPU count plays no part.
    return ResolveMachine(spec, 1);
}

} // namespace qx::sim
