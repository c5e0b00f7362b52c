#pragma once

#include "src/tune/numa/dizi_zoru_node.h"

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
    // Asks the log which lines it writes, builds the candidates and orders them (`ranked`).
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
    // Records the pick of an entity on its process and thread records: target nodes, binding kinds and
    // `toMigrate`.
    void AddToMigrateList(const MigrationEntity& members, int node, bool socket);
    // The picks of the passes, recorded in entity order once the passes are done. No pass reads what
    // they change, and so the records are visited in the order they are stored rather than in the
    // order of the candidates.
    void ApplyPicks();
    void ScheTrace(const MigrationUnit& unit, bool migrate) const;
    // Whether a trace line of the unit may be written, and so its trace is to be built.
    bool Traced(const MigrationUnit& unit) const;

    // The candidates as they were built: entity by entity in rising id, each in rising node.
    std::vector<MigrationUnit> units;
    // Their order: the positions in `units` of the candidates, first to last. The candidates stay where
    // they were built (moving them all costs more than the passes, which read only those of undecided
    // entities).
    std::vector<size_t> ranked;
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
    // Calls visit(unit) for every unit, in order, whose entity is not decided when the unit comes; stops
    // once every entity is decided.
    template <typename Visit> void ForEachUndecided(Visit visit);
    void Pick(const MigrationUnit& unit);
    size_t PlaceableNodes() const;

    // The policy's topology, which the policy may be given after it was built.
    const TuneNumaInfo& Numa() const;

    // Which of the decision's snapshot lines the log writes, asked once as a decision starts so that a
    // line is either built whole or not at all: those at TRACE (every line) and those at INFO (moves
    // from one node to another). Lines the log would drop are not built, nor the traces of the units
    // whose lines would all be dropped.
    void AskLog();
    bool MayMove(const MigrationUnit& unit) const;
    // Ranks the units by one 64-bit key each when such a key holds the whole order; false otherwise.
    bool SortPacked();

    NumaTune& tune;
    bool traceAll = true;
    bool traceMoves = true;
    int lastId = 0;
    // The line being written and its common part, kept so that their memory serves every line.
    mutable std::string line;
    mutable std::string tail;
    // Sorting: the units' order keys.
    std::vector<std::pair<unsigned __int128, size_t>> order;
    std::vector<uint64_t> packed;
    std::vector<uint64_t> packedSpare;
    // What orders every unit, by position in `units`, taken as the unit is built: sorting then reads
    // these instead of the large units.
    struct OrderFacts {
        uint64_t gain = 0;
        int id = 0;
        // The socket, BalanceProcNum and preferred flags, each 0 when set, then whether the node is not
        // the current one: the order key's bits above and below the gain.
        uint8_t flags = 0;
    };
    std::vector<OrderFacts> built;
    uint64_t maxGain = 0;
    // By entity id.
    struct EntityState {
        const MigrationEntity* members = nullptr;
        // The node its processes or its thread are placed on, -1 for none, SEVERAL_NODES when they are on
        // different nodes: what decides whether a unit's pick moves anything.
        int placed = -1;
        bool socket = false;
        // The node of its picked unit, -1 while it is not picked.
        int picked = -1;
    };
    std::vector<EntityState> states;
    // The entity id of every unit, in rank order: the passes pass over decided entities without
    // reading their units.
    std::vector<int> unitIds;
    // Entities decided so far.
    size_t picks = 0;
    // Entities that only some passes look at; a pass with none of its kind is skipped.
    size_t fixedEntities = 0;
    size_t balanceEntities = 0;
    // Each process's access summary, while the candidates are built.
    std::vector<uint32_t> summary;
};
