/*
 * Turns an entity's per-node memory accesses into placement candidates and orders them. Each
 * node's distance is the accesses weighed by that node's row of the distance matrix. Its gain is
 * how far that distance falls short of the largest one, so the node nearest the memory gains most.
 * UnitOrderKey packs a candidate's flags, gain, id and node into one 128-bit number for
 * UnitBefore, and NodeCyclesUpdate charges a picked candidate's cycles to a per-node load table.
 */
#include "src/tune/numa/dizi_zoru_node.h"

#include <algorithm>
#include <limits>

namespace
{

// The weighted distance of the memory from node i; a row or an entry the kernel did not give counts
// as no distance.
uint64_t DistanceFrom(size_t i, const std::vector<uint32_t>& accesses, const TuneNumaInfo& numa)
{
    // A node with no row in the matrix gets distance 0, so its candidate receives the largest gain
    // of the entity.
    if (i >= numa.numaDistance.size()) {
        return 0;
    }
    const std::vector<int>& row = numa.numaDistance[i];
    const size_t known = std::min({numa.nodes.size(), accesses.size(), row.size()});
    uint64_t dist = 0;
    for (size_t k = 0; k < known; ++k) {
        // Non-positive entries add nothing. With accesses {10, 5} and row {10, 20} the distance is
        // 10×10 + 5×20 = 200.
        if (row[k] > 0) {
            dist += static_cast<uint64_t>(accesses[k]) * static_cast<uint64_t>(row[k]);
        }
    }
    return dist;
}

// Distances of up to this many nodes are kept on the stack while an entity's candidates are made.
const size_t STACK_NODES = 64;

} // namespace

// Appends to `out` without clearing it, so earlier entries stay in front; the returned maximum
// covers only the entries this call appended.
uint64_t CalcMemDistance(const std::vector<uint32_t>& accesses, std::vector<uint64_t>& out, const TuneNumaInfo& numa)
{
    uint64_t maxDist = 0;
    for (size_t i = 0; i < numa.nodes.size(); ++i) {
        out.push_back(DistanceFrom(i, accesses, numa));
        maxDist = std::max(maxDist, out.back());
    }
    return maxDist;
}

void InitAllNumaDistance(std::vector<MigrationUnit>& units, int id, bool balanceProcNum, uint64_t cycles,
                         int preferredNode, int currentNode, const MigrationEntity* members,
                         const std::vector<uint32_t>& accesses, bool fixed, bool socket, const TuneNumaInfo& numa)
{
    const size_t nodes = numa.nodes.size();
    uint64_t onStack[STACK_NODES];
    std::vector<uint64_t> onHeap(nodes > STACK_NODES ? nodes : 0);
    uint64_t* dist = nodes > STACK_NODES ? onHeap.data() : onStack;
    uint64_t maxDist = 0;
    // Distances of nodes without CPUs are computed too and can set maxDist, although those nodes
    // get no candidate below.
    for (size_t i = 0; i < nodes; ++i) {
        dist[i] = DistanceFrom(i, accesses, numa);
        maxDist = std::max(maxDist, dist[i]);
    }
    // Starting at 1 keeps samples above 0 even with no accesses: counts {3, 4} give 8. The clamp
    // below stops a sum past 2^32 − 1 from wrapping.
    uint64_t sum = 1;
    for (uint32_t count : accesses) {
        sum += count;
    }
    const uint32_t samples = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    for (size_t i = 0; i < nodes; ++i) {
        if (numa.nodes[i].cpuNum <= 0) {
            continue;
        }
        const int node = static_cast<int>(i);
        // Made in place: a tune cycle makes one for every entity and node.
        MigrationUnit& unit = units.emplace_back();
        unit.id = id;
        unit.node = node;
        unit.cycles = cycles;
        // maxDist is the largest dist, so the gain never underflows: distances {200, 120} give
        // gains {0, 80}.
        unit.gain = maxDist - dist[i];
        unit.socket = socket;
        unit.balanceProcNum = balanceProcNum ? 1 : 0;
        unit.isPreferred = node == preferredNode ? 1 : 0;
        unit.isCurrent = node == currentNode ? 1 : 0;
        unit.fixed = fixed;
        unit.members = members;
        unit.samples = samples;
    }
}

unsigned __int128 UnitOrderKey(const MigrationUnit& unit)
{
    using Key = unsigned __int128;
    const unsigned GAIN_SHIFT = 49;
    const unsigned ID_SHIFT = 16;
    const uint64_t NODE_MASK = 0xffff;
    // A key that is set sorts after one that is not: each flag is stored inverted, and so is the gain.
    Key key = static_cast<Key>(unit.socket ? 0 : 1) << 115;
    key |= static_cast<Key>(unit.balanceProcNum != 0 ? 0 : 1) << 114;
    key |= static_cast<Key>(unit.isPreferred != 0 ? 0 : 1) << 113;
    // From the top: socket at bit 115, balanceProcNum 114, isPreferred 113, the inverted 64-bit
    // gain in bits 49–112, isCurrent 48, id 16–47, node 0–15. A set flag stores 0 and a larger
    // gain a smaller field, so both make the key smaller.
    key |= static_cast<Key>(~unit.gain) << GAIN_SHIFT;
    key |= static_cast<Key>(unit.isCurrent != 0 ? 0 : 1) << 48;
    key |= static_cast<Key>(static_cast<uint32_t>(unit.id)) << ID_SHIFT;
    key |= static_cast<Key>(static_cast<uint64_t>(unit.node) & NODE_MASK);
    return key;
}

bool UnitBefore(const MigrationUnit& a, const MigrationUnit& b)
{
    return UnitOrderKey(a) < UnitOrderKey(b);
}

unsigned __int128 MulDiv(uint64_t a, uint64_t b, uint64_t divisor)
{
    uint64_t product = 0;
    // The builtin reports overflow; only then is the 128-bit product taken, e.g. for 2^40 × 2^30.
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product / divisor;
    }
    return static_cast<unsigned __int128>(a) * b / divisor;
}

void NodeCyclesUpdate(std::vector<uint64_t>& nodeCycles, const MigrationUnit& unit, const TuneNumaInfo& numa)
{
    if (unit.node < 0 || static_cast<size_t>(unit.node) >= nodeCycles.size()) {
        return;
    }
    const SocketNode* socket = unit.socket ? numa.GetSocket(numa.SocketOfNode(unit.node)) : nullptr;
    if (socket == nullptr) {
        nodeCycles[unit.node] += unit.cycles;
        return;
    }
    std::vector<int> sharing;
    for (int node : socket->nodes) {
        const TuneNode* info = numa.GetNode(node);
        if (info != nullptr && info->cpuNum > 0 && static_cast<size_t>(node) < nodeCycles.size()) {
            sharing.push_back(node);
        }
    }
    if (sharing.empty()) {
        nodeCycles[unit.node] += unit.cycles;
        return;
    }
    for (int node : sharing) {
        // Each node gets the integer share: 10 cycles over 3 nodes charge 3 to each and the
        // remainder to none.
        nodeCycles[node] += unit.cycles / sharing.size();
    }
}

std::string GetBindInfo(BindToType type, int node, const TuneNumaInfo& numa)
{
    if (type == BIND_TO_NONE || node < 0) {
        return std::to_string(node);
    }
    if (type == BIND_TO_SOCKET) {
        return "s" + std::to_string(numa.SocketOfNode(node));
    }
    if (type == BIND_TO_NODE) {
        return "n" + std::to_string(node);
    }
    return std::to_string(node);
}
