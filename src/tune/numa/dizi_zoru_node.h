#pragma once

#include "src/tune/tune_numa_info.h"
#include "src/tune/numa/tune_proc.h"
#include "src/tune/numa/tune_thread.h"

#include <cstdint>
#include <string>
#include <vector>

// The placement candidates of a tune cycle's decision: one per entity and node. An entity is what
// moves as one: a process (all its threads), one thread, or a configured process group.

// One thread of a thread entity.
struct ThreadRef {
    Proc* proc = nullptr;
    int tid = -1;
    Thread* thread = nullptr;
};

// The records an entity moves: the processes of a process or group entity, or the one thread of a
// thread entity. Owned by the decision and shared by the entity's candidates.
struct MigrationEntity {
    std::vector<Proc*> procs;
    std::vector<ThreadRef> threads;
};

// One candidate placement of one entity on one node.
struct MigrationUnit {
    int id = 0;
    int node = -1;
    // The entity's load: its cycles of the tune cycle.
    uint64_t cycles = 0;
    // Largest weighted distance of the entity's memory minus the one from `node`: higher is closer.
    uint64_t gain = 0;
    // Place the entity on the whole socket of `node`.
    bool socket = false;
    // The entity is a process of algorithm BalanceProcNum.
    int balanceProcNum = 0;
    int isPreferred = 0;
    int isCurrent = 0;
    // The node is imposed (memory balance or network affinity).
    bool fixed = false;
    const MigrationEntity* members = nullptr;
    // Sum of the entity's per-node accesses plus 1.
    uint32_t samples = 0;
    // What the load tests found, for the decision trace.
    std::string trace;
};

// Per process name, for the BalanceProcNum pass: how many such processes there are and how many of
// them the pass placed on each node.
struct NumaProcInfo {
    uint32_t total = 0;
    std::vector<int> perNode;
};

// The weighted distance of the memory from every node: for node i, the sum over k of accesses[k] ×
// distance(i, k), in 64 bits; `out` gets one entry per node. The result is the largest of them.
uint64_t CalcMemDistance(const std::vector<uint32_t>& accesses, std::vector<uint64_t>& out, const TuneNumaInfo& numa);

// Appends the entity's candidates: one for every node that has CPUs (a node without CPUs cannot run a
// thread, so it is never a placement target).
void InitAllNumaDistance(std::vector<MigrationUnit>& units, int id, bool balanceProcNum, uint64_t cycles,
                         int preferredNode, int currentNode, const MigrationEntity* members,
                         const std::vector<uint32_t>& accesses, bool fixed, bool socket, const TuneNumaInfo& numa);

// The order of the candidates: socket placements first, then BalanceProcNum processes, then the
// preferred node, larger gain, the current node; candidates equal in all of these by entity id and
// node, so the same records always give the same order.
bool UnitBefore(const MigrationUnit& a, const MigrationUnit& b);
// The same order as one number, smaller first (ids below 2^32, nodes below 2^16): what sorting compares.
unsigned __int128 UnitOrderKey(const MigrationUnit& unit);

// a × b / divisor without overflow (divisor not 0); in 64 bits when the product fits, since the load
// tests ask for it with every candidate.
unsigned __int128 MulDiv(uint64_t a, uint64_t b, uint64_t divisor);

// Charges a picked candidate's cycles to the projected load: to its node, or shared evenly among the
// nodes with CPUs of its socket.
void NodeCyclesUpdate(std::vector<uint64_t>& nodeCycles, const MigrationUnit& unit, const TuneNumaInfo& numa);

// A binding as the traces write it: "s" and the socket, "n" and the node, or the bare node number
// when there is no binding.
std::string GetBindInfo(BindToType type, int node, const TuneNumaInfo& numa);
