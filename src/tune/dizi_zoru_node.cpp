/*
 * Scores each NUMA node as a destination for a migration entity and orders the candidates.
 * CalcMemDistance weighs the entity's per-node access counts by the node distance table, and
 * InitAllNumaDistance turns those costs into one MigrationUnit per node with CPUs, its gain
 * measured against the costliest node. UnitBefore gives the sort order of units, NodeCyclesUpdate
 * adds a unit's cycles to per-node totals, and GetBindInfo names a bind target as text.
 */
#include "dizi_zoru_node.h"

#include <limits>
#include <tuple>

uint64_t CalcMemDistance(const std::vector<uint32_t>& accesses, std::vector<uint64_t>& out, const TuneNumaInfo& numa)
{
    const int nodes = static_cast<int>(numa.nodes.size());
    uint64_t maxDist = 0;
    for (int i = 0; i < nodes; ++i) {
        uint64_t dist = 0;
        // Nodes past the end of `accesses` count as zero accesses.
        for (int k = 0; k < nodes && k < static_cast<int>(accesses.size()); ++k) {
            const int d = numa.GetDistance(i, k);
            // A non-positive distance adds nothing to the cost.
            if (d > 0) {
                dist += static_cast<uint64_t>(accesses[k]) * static_cast<uint64_t>(d);
            }
        }
        // `out` is appended to, not cleared, so node i's cost sits at index i only when `out`
        // starts empty, as InitAllNumaDistance passes it.
        out.push_back(dist);
        maxDist = std::max(maxDist, dist);
    }
    return maxDist;
}

void InitAllNumaDistance(std::vector<MigrationUnit>& units, int id, bool balanceProcNum, uint64_t cycles,
                         int preferredNode, int currentNode, const MigrationEntity* members,
                         const std::vector<uint32_t>& accesses, bool fixed, bool socket, const TuneNumaInfo& numa)
{
    std::vector<uint64_t> dist;
    const uint64_t maxDist = CalcMemDistance(accesses, dist, numa);
    // Starting at 1 keeps `samples` at least 1 for an entity with no recorded accesses.
    uint64_t sum = 1;
    for (uint32_t count : accesses) {
        sum += count;
    }
    const uint32_t samples = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    for (int i = 0; i < static_cast<int>(dist.size()); ++i) {
        // A node without CPUs gets no unit, so it can never be a destination.
        if (numa.nodes[i].cpuNum <= 0) {
            continue;
        }
        MigrationUnit unit;
        unit.id = id;
        unit.node = i;
        unit.cycles = cycles;
        // Example: accesses {10, 2}, distances 10 local and 20 remote: node 0 costs
        // 10*10+2*20=140, node 1 costs 10*20+2*10=220, so their gains are 80 and 0.
        unit.gain = maxDist - dist[i];
        unit.socket = socket;
        unit.balanceProcNum = balanceProcNum ? 1 : 0;
        unit.isPreferred = i == preferredNode ? 1 : 0;
        unit.isCurrent = i == currentNode ? 1 : 0;
        unit.fixed = fixed;
        // Only the pointer is stored, so the entity must outlive the units.
        unit.members = members;
        unit.samples = samples;
        units.push_back(std::move(unit));
    }
}

// Ties on every score fall back to id and then node, so units compare in a fixed order.
bool UnitBefore(const MigrationUnit& a, const MigrationUnit& b)
{
    // Larger first for the five keys of the order, smaller first for id and node.
    return std::make_tuple(b.socket, b.balanceProcNum, b.isPreferred, b.gain, b.isCurrent, a.id, a.node) <
           std::make_tuple(a.socket, a.balanceProcNum, a.isPreferred, a.gain, a.isCurrent, b.id, b.node);
}

void NodeCyclesUpdate(std::vector<uint64_t>& nodeCycles, const MigrationUnit& unit, const TuneNumaInfo& numa)
{
    if (unit.node < 0 || static_cast<size_t>(unit.node) >= nodeCycles.size()) {
        return;
    }
    // Null when the unit is not socket-bound or its node's socket is unknown; the cycles then go
    // to the unit's node alone.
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
        // Integer division drops the remainder: 10 cycles over 3 nodes adds 3 to each.
        nodeCycles[node] += unit.cycles / sharing.size();
    }
}

std::string GetBindInfo(BindToType type, int node, const TuneNumaInfo& numa)
{
    // Unbound or with no node, the plain number is given, such as "-1".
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
