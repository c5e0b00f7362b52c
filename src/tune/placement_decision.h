#pragma once

#include "dizi_zoru_node.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class NumaTune;

// The preferred-node decision of one tune cycle, over the policy's prepared records: it builds the
// placement candidates of every eligible process, thread and group, orders them, and lets six passes
// pick at most one candidate per entity while projecting the load of every node. A pick is recorded on
// the process and thread records for the migration (their target nodes and `toMigrate`) and traced in
// the snapshot log. The policy keeps one and runs it in every tune cycle: its tables keep their memory
// from one cycle to the next (a tune cycle of thousands of processes builds tens of thousands of
// candidates), and hold no candidate between two cycles.
class PlacementDecision
{
public:
    explicit PlacementDecision(NumaTune& tune);
    PlacementDecision(const PlacementDecision&) = delete;
    PlacementDecision& operator=(const PlacementDecision&) = delete;

    // Candidates, order and the passes; afterwards the candidates are dropped.
    void Run();
    // Builds the candidates and sorts them.
    void BuildUnits();
    // Forgets every candidate and entity, keeping the memory of the tables.
    void Clear();

    // Builds the candidates of every eligible entity into `units`, unsorted.
    void InitMigrationUnits();
    void InitNodeCycles();
    void MemBalance();
    void BindNetMigrate();
    void ProcNumBalance();
    void LowLoadMigrate();
    void HighLoadMigrate();
    void PreferredPhyCore();

    // Whether the unit must not go to its node; appends what it found to the unit's trace.
    bool IsNodeHighLoad(MigrationUnit& unit) const;
    bool IsNodeProcNumLow(MigrationUnit& unit, const NumaProcInfo& info) const;
    // The lightly loaded nodes with CPUs: below a fifth of the average, and the least loaded one.
    void FindLowLoadNode(std::vector<bool>& low) const;
    // Records a picked unit on the records (after tracing it).
    void AddToMigrateList(const MigrationUnit& unit);
    void ScheTrace(const MigrationUnit& unit, bool migrate) const;

    std::vector<MigrationUnit> units;
    // The members of every entity: the first `entityCount` entries. Made large enough for all of them
    // before the first is added, so that the units' pointers stay valid.
    std::vector<MigrationEntity> entities;
    size_t entityCount = 0;
    // By entity id: 1 once the entity is placed.
    std::vector<char> decided;
    // Projected cycles per node.
    std::vector<uint64_t> nodeCycles;

private:
    // The next entry of the entity table, emptied.
    MigrationEntity& NextEntity();
    // Appends the candidates of an entity, with the next id.
    void AddUnits(const MigrationEntity& members, bool balanceProcNum, uint64_t cycles, int preferredNode,
                  int currentNode, const std::vector<uint32_t>& accesses, bool fixed, bool socket);
    bool IsDecided(const MigrationUnit& unit) const
    {
        return unit.id >= 0 && static_cast<size_t>(unit.id) < decided.size() && decided[unit.id] == 1;
    }
    void Pick(const MigrationUnit& unit);
    size_t PlaceableNodes() const;

    // The policy's topology, which the policy may be given after it was built.
    const TuneNumaInfo& Numa() const;

    NumaTune& tune;
    int lastId = 0;
    // The line being written and its common part, kept so that their memory serves every line.
    mutable std::string line;
    mutable std::string tail;
    // Sorting: the units' order keys, and the units in order.
    std::vector<std::pair<unsigned __int128, size_t>> order;
    std::vector<MigrationUnit> sorted;
};
