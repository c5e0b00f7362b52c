#pragma once

#include "dizi_zoru_node.h"

#include <cstdint>
#include <deque>
#include <vector>

class NumaTune;

// The preferred-node decision of one tune cycle, over the policy's prepared records: it builds the
// placement candidates of every eligible process, thread and group, orders them, and lets six passes
// pick at most one candidate per entity while projecting the load of every node. A pick is recorded on
// the process and thread records for the migration (their target nodes and `toMigrate`) and traced in
// the snapshot log. Lives for one call of NumaTune::FindPreferredNode.
class PlacementDecision
{
public:
    explicit PlacementDecision(NumaTune& tune);

    // Candidates, order and the passes.
    void Run();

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
    // The members of every entity; a deque, so that the units' pointers stay valid as it grows.
    std::deque<MigrationEntity> entities;
    // By entity id: 1 once the entity is placed.
    std::vector<char> decided;
    // Projected cycles per node.
    std::vector<uint64_t> nodeCycles;

private:
    int AddEntity(bool balanceProcNum, uint64_t cycles, int preferredNode, int currentNode, MigrationEntity members,
                  const std::vector<uint32_t>& accesses, bool fixed, bool socket);
    bool IsDecided(const MigrationUnit& unit) const;
    void Pick(const MigrationUnit& unit);
    size_t PlaceableNodes() const;

    NumaTune& tune;
    const TuneNumaInfo& numa;
    int lastId = 0;
};
