/*
 * Decides the preferred node of every tuned entity in a tune cycle; an entity is one process, one
 * thread, or the processes of one configured group. BuildUnits turns each entity into candidate
 * units, one per node, and ranks them. Run then walks the ranked units in several stages: memory
 * balance, fixed net nodes, process-count balance, low load and high load. Each stage picks at
 * most one unit per entity not yet decided and adds that unit's cycles to nodeCycles, so earlier
 * stages take precedence. ApplyPicks then writes the picked nodes into the processes' targets and
 * toMigrate sets, and PreferredPhyCore marks the threads that go to physical cores. Clear drops
 * every pointer into the tune's records at the end of Run.
 */
#include "src/tune/numa/placement_decision.h"

#include "src/tune/numa/numa_tune.h"
#include "src/tune/numa/trace_text.h"
#include "src/common/util.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

namespace
{

// A node is lightly loaded below this share of the average load.
const double LOW_LOAD_SHARE = 0.2;
// Under the default load way a node may exceed the average by half a CPU.
const uint64_t HALF_CPU_DIVISOR = 2000;
// Entities with more sampled accesses than this are not moved onto a node above the average.
const uint32_t LOW_ACCESS_SAMPLES = 99;
// Threads moved onto a node loaded below 45 % of its capacity are bound to its physical cores.
const double PHY_CORE_LOAD_SHARE = 0.9 * 0.5;
const double MS_PER_SECOND = 1000.0;
const double PERCENT = 100.0;
// A process with no more threads than one node has CPUs is placed whole when its accessRatio is at
// least this.
const uint32_t UNIT_ACCESS_RATIO_MIN = 2;

using Wide = unsigned __int128;

// The processes or the thread of an entity are placed on several nodes.
const int SEVERAL_NODES = -2;

// The node the entity's members are placed on: the processes' target nodes, or the thread's bound node.
int PlacedNode(const MigrationEntity& members)
{
    // -1 while no member has a node, the one node while all agree, and SEVERAL_NODES from the
    // first disagreement on. Negative nodes are ignored. For example, targets 1, 1, 3 give 1, 1,
    // then -2, and later nodes keep -2.
    int found = -1;
    auto see = [&found](int node) {
        if (node >= 0 && found != node) {
            found = found == -1 ? node : SEVERAL_NODES;
        }
    };
    for (const Proc* proc : members.procs) {
        see(proc->targetNode);
    }
    for (const ThreadRef& ref : members.threads) {
        see(ref.thread->boundNode);
    }
    return found;
}

// The bits needed to write the value, 0 for 0; for example 5 gives 3 and 16 gives 5.
unsigned BitLength(uint64_t value)
{
    const unsigned WORD_BITS = 64;
    return value == 0 ? 0 : WORD_BITS - static_cast<unsigned>(__builtin_clzll(value));
}

// Sorts the keys in place, a digit of 11 bits at a time from the lowest, skipping the digits in which
// all keys agree: linear in the number of keys.
void RadixSort(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare)
{
    // Six passes of 11 bits cover 64 bits, the last one holding only 9. Each pass is stable, which
    // least-significant-digit order needs to keep the lower digits sorted.
    const unsigned DIGIT_BITS = 11;
    const size_t BUCKETS = size_t(1) << DIGIT_BITS;
    const unsigned WORD_BITS = 64;
    if (keys.empty()) {
        return;
    }
    // A bit is set where some key differs from the first key. A digit with no such bit would leave
    // the order unchanged, so its pass is skipped.
    uint64_t varying = 0;
    for (uint64_t key : keys) {
        varying |= key ^ keys.front();
    }
    spare.resize(keys.size());
    std::vector<size_t> start(BUCKETS);
    for (unsigned shift = 0; shift < WORD_BITS; shift += DIGIT_BITS) {
        const uint64_t mask = BUCKETS - 1;
        if (((varying >> shift) & mask) == 0) {
            continue;
        }
        std::fill(start.begin(), start.end(), 0);
        for (uint64_t key : keys) {
            ++start[(key >> shift) & mask];
        }
        // Counts become start offsets; for example, counts 2, 0, 3 become starts 0, 2, 2.
        size_t next = 0;
        for (size_t& bucket : start) {
            const size_t count = bucket;
            bucket = next;
            next += count;
        }
        // Keys with equal digits keep their relative order, which is the stability the later
        // passes rely on.
        for (uint64_t key : keys) {
            spare[start[(key >> shift) & mask]++] = key;
        }
        // After the swap the sorted keys are in `keys` and `spare` is scratch for the next pass.
        keys.swap(spare);
    }
}

// Every node's load, each followed by a blank.
std::string LoadList(const NumaTune& tune, const std::vector<uint64_t>& cycles)
{
    // Loads are percentages of one CPU with six decimals.
    std::string text;
    for (uint64_t value : cycles) {
        AppendFixed(text, tune.CyclesToLoad(value), 6);
        text += ' ';
    }
    return text;
}

BindToType BindTypeOf(const MigrationUnit& unit)
{
    return unit.socket ? BIND_TO_SOCKET : BIND_TO_NODE;
}

} // namespace

// Keeps a reference to the tune: every stage reads and writes its process records and node tables.
PlacementDecision::PlacementDecision(NumaTune& tune) : tune(tune) {}

const TuneNumaInfo& PlacementDecision::Numa() const
{
    return *tune.numaInfo;
}

// Only the first entityCount entries are emptied. The table keeps its size so it can be reused in
// the next cycle.
void PlacementDecision::Clear()
{
    units.clear();
    for (size_t i = 0; i < entityCount; ++i) {
        entities[i].procs.clear();
        entities[i].threads.clear();
    }
    entityCount = 0;
    lastId = 0;
    states.clear();
    unitIds.clear();
    built.clear();
    maxGain = 0;
    ranked.clear();
    picks = 0;
    fixedEntities = 0;
    balanceEntities = 0;
}

// Ranks the units with the packed radix sort. When the key does not fit in 64 bits, it falls back
// to std::sort on UnitOrderKey. unitIds follows `ranked`, so the undecided check does not have to
// touch the unit itself.
void PlacementDecision::BuildUnits()
{
    AskLog();
    Clear();
    InitMigrationUnits();
    if (!SortPacked()) {
        order.clear();
        for (size_t i = 0; i < units.size(); ++i) {
            order.emplace_back(UnitOrderKey(units[i]), i);
        }
        std::sort(order.begin(), order.end());
        for (const auto& entry : order) {
            ranked.push_back(entry.second);
        }
    }
    for (size_t position : ranked) {
        unitIds.push_back(built[position].id);
    }
}

// Whether TRACE and INFO lines are written is read once per Run and then holds for every stage.
void PlacementDecision::AskLog()
{
    traceAll = tune.log.SnapWrites(LOG_LEVEL_TRACE);
    traceMoves = tune.log.SnapWrites(LOG_LEVEL_INFO);
}

bool PlacementDecision::SortPacked()
{
    // The three flags, the gain below the largest one (a larger gain first), the current node, and the
    // unit's position: the units are built entity by entity in rising id, each in rising node, so the
    // position orders them as id and node do.
    const unsigned FLAG_BITS = 3;
    const unsigned WORD_BITS = 64;
    const unsigned gainBits = BitLength(maxGain);
    const unsigned indexBits = BitLength(units.size());
    // Example: maxGain 5 needs 3 bits, and 10 units need 4 bits for the index, giving 3 + 3 + 1 +
    // 4 = 11 bits.
    if (FLAG_BITS + gainBits + 1 + indexBits > WORD_BITS) {
        return false;
    }
    packed.clear();
    for (size_t i = 0; i < built.size(); ++i) {
        const OrderFacts& facts = built[i];
        uint64_t key = facts.flags >> 1;
        // Subtracting from the largest gain makes a larger gain give a smaller key, so it sorts
        // first.
        key = (key << gainBits) | (maxGain - facts.gain);
        key = (key << 1) | (facts.flags & 1);
        // The index in the low bits makes every key unique, gives the position back after sorting,
        // and breaks ties by position.
        packed.push_back((key << indexBits) | i);
    }
    RadixSort(packed, packedSpare);
    const uint64_t indexMask = (uint64_t(1) << indexBits) - 1;
    for (uint64_t key : packed) {
        ranked.push_back(static_cast<size_t>(key & indexMask));
    }
    return true;
}

// The stage order is the priority order: an entity picked by one stage is skipped by every later
// stage.
void PlacementDecision::Run()
{
    BuildUnits();
    if (traceAll) {
        tune.log.snapFunc(LOG_LEVEL_TRACE, "avg load " + FloatToStr(tune.CyclesToLoad(tune.avgCycles), 2));
    }
    // Ids start at 1, so `decided` has lastId + 1 slots and slot 0 is unused.
    decided.assign(static_cast<size_t>(lastId) + 1, 0);
    nodeCycles.assign(tune.NodeCount(), 0);
    InitNodeCycles();
    MemBalance();
    BindNetMigrate();
    ProcNumBalance();
    LowLoadMigrate();
    HighLoadMigrate();
    ApplyPicks();
    PreferredPhyCore();
    if (traceAll) {
        tune.log.snapFunc(LOG_LEVEL_TRACE, "load(after tune): " + LoadList(tune, nodeCycles));
    }
    Clear();
}

MigrationEntity& PlacementDecision::NextEntity()
{
    // The table was made large enough for every entity of the cycle before the first was added: the
    // candidates keep pointing at their members. An entry keeps its memory from earlier cycles.
    MigrationEntity& entity = entities[entityCount++];
    entity.procs.clear();
    entity.threads.clear();
    return entity;
}

// Gives the entity the next id, records its placement and counts, lets InitAllNumaDistance append
// its units, and records each new unit's order facts.
void PlacementDecision::AddUnits(const MigrationEntity& members, bool balanceProcNum, uint64_t cycles,
                                 int preferredNode, int currentNode, const std::vector<uint32_t>& accesses, bool fixed,
                                 bool socket)
{
    const int id = ++lastId;
    if (states.size() <= static_cast<size_t>(id)) {
        states.resize(static_cast<size_t>(id) + 1);
    }
    states[id] = EntityState{&members, PlacedNode(members), socket, -1};
    fixedEntities += fixed ? 1 : 0;
    balanceEntities += balanceProcNum ? 1 : 0;
    InitAllNumaDistance(units, id, balanceProcNum, cycles, preferredNode, currentNode, &members, accesses, fixed,
                        socket, Numa());
    // Only the units just appended for this id are visited.
    for (size_t i = built.size(); i < units.size(); ++i) {
        const MigrationUnit& unit = units[i];
        // A bit is 0 when its flag is set, so flagged units sort first. For example, a socket,
        // balance-count, non-preferred unit gets prefix 1, and as the current node its flags are
        // 2.
        const int prefix = (unit.socket ? 0 : 4) | (unit.balanceProcNum != 0 ? 0 : 2) | (unit.isPreferred != 0 ? 0 : 1);
        built.push_back({unit.gain, id, static_cast<uint8_t>(prefix << 1 | (unit.isCurrent != 0 ? 0 : 1))});
        maxGain = std::max(maxGain, unit.gain);
    }
}

// The branches decide, in order of precedence, what kind of entity each tuned process becomes.
// Memory balance comes first, then a valid net node, then process-count balance, then group
// membership, then the whole process, and otherwise one entity per thread.
void PlacementDecision::InitMigrationUnits()
{
    struct Group {
        uint64_t cycles = 0;
        std::vector<uint32_t> accesses;
        std::vector<Proc*> procs;
    };
    const size_t nodeCount = tune.NodeCount();
    const Conf& conf = tune.conf;
    const int nodeCpus = NodeCpuCount(Numa());
    std::map<int, Group> groups;
    // At most one entity per thread, one candidate per node of each.
    size_t entityBound = 0;
    for (const auto& entry : tune.procs) {
        entityBound += std::max<size_t>(entry.second.threads.size(), 1);
    }
    units.reserve(entityBound * PlaceableNodes());
    // The table only grows, and grows before any entity is added, so the member pointers held by
    // states and units stay valid.
    if (entities.size() < entityBound + tune.conf.group.size()) {
        entities.resize(entityBound + tune.conf.group.size());
    }
    for (auto& [pid, proc] : tune.procs) {
        if (!proc.procConf.needTune) {
            continue;
        }
        // The summary buffer is reused for every process; AddUnits receives it before the next
        // process overwrites it.
        std::vector<uint32_t>& acc = summary;
        acc.assign(nodeCount, 0);
        proc.GetSummary(acc);
        const int balanced = tune.memoryBalance.ProcessPreferredNode(pid);
        // A process the memory balance knows becomes a fixed unit whose preferred and current node
        // are both the balanced node.
        if (tune.memoryBalance.IsPidExist(pid) && balanced != -1) {
            MigrationEntity& entity = NextEntity();
            entity.procs.push_back(&proc);
            AddUnits(entity, false, proc.totalCycles, balanced, balanced, acc, true, false);
            continue;
        }
        const bool suggest =
            proc.SuggestBindSocket(conf.bindSocket, static_cast<uint64_t>(tune.cyclesIntervalMs), Numa());
        if (traceAll) {
            line = "migrate init: pid ";
            AppendInt(line, pid);
            line += " thread num ";
            AppendUint(line, proc.threads.size());
            line += " load ";
            AppendFixed(line, tune.CyclesToLoad(proc.totalCycles), 2);
            line += suggest ? " suggestBS 1, name " : " suggestBS 0, name ";
            line += proc.name;
            tune.log.snapFunc(LOG_LEVEL_TRACE, line);
        }
        const ProcConf& pc = proc.procConf;
        const ProcAlg alg = pc.algorithm;
        // The whole process moves as one entity for the one-node and one-socket algorithms, and
        // for a socket-bound process with confId 0. It also does for a single-threaded process,
        // and for a small process with a high access ratio.
        const bool wholeProcess =
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE || alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO ||
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED || (conf.bindSocket && pc.confId == 0) ||
            proc.threads.size() == 1 ||
            (proc.threads.size() <= static_cast<size_t>(nodeCpus) && proc.accessRatio >= UNIT_ACCESS_RATIO_MIN);
        // A valid net node makes the process fixed there, bound to its socket when
        // SuggestBindSocket says so.
        if (pc.netNode >= 0 && static_cast<size_t>(pc.netNode) < nodeCount) {
            MigrationEntity& entity = NextEntity();
            entity.procs.push_back(&proc);
            AddUnits(entity, false, proc.totalCycles, pc.netNode, pc.netNode, acc, true, suggest);
        } else if (alg == PROC_ALG_BALANCE_PROC_NUM) {
            MigrationEntity& entity = NextEntity();
            entity.procs.push_back(&proc);
            AddUnits(entity, true, proc.totalCycles, proc.targetNode, proc.targetNode, acc, false, false);
        } else if (proc.groupId != -1) {
            Group& group = groups[proc.groupId];
            group.cycles += proc.totalCycles;
            group.procs.push_back(&proc);
            group.accesses.resize(nodeCount, 0);
            for (size_t i = 0; i < nodeCount; ++i) {
                // SaturatingAdd keeps a group's access count from wrapping past the largest
                // uint32_t.
                group.accesses[i] = SaturatingAdd(group.accesses[i], acc[i]);
            }
        } else if (wholeProcess) {
            MigrationEntity& entity = NextEntity();
            entity.procs.push_back(&proc);
            AddUnits(entity, false, proc.totalCycles, proc.targetNode, proc.targetNode, acc, false, suggest);
        } else {
            for (auto& [tid, thread] : proc.threads) {
                MigrationEntity& entity = NextEntity();
                entity.threads.push_back({&proc, tid, &thread});
                // A thread entity has no preferred node (-1); its current node is where it is
                // bound.
                AddUnits(entity, false, thread.cycles, -1, thread.boundNode, thread.access, false, false);
            }
        }
    }
    // Groups are visited in rising index. The node a group was last bound to is both its preferred
    // and its current node, or -1 when it has none.
    for (auto& [index, group] : groups) {
        auto node = tune.groupNode.find(index);
        const int last = node == tune.groupNode.end() ? -1 : node->second;
        MigrationEntity& entity = NextEntity();
        entity.procs = group.procs;
        AddUnits(entity, false, group.cycles, last, last, group.accesses, false, false);
    }
}

// Each node's load starts from the cycles of the dropped threads. Then it adds the share of
// capacity reserved by numaRatio, in percent.
void PlacementDecision::InitNodeCycles()
{
    for (size_t i = 0; i < nodeCycles.size() && i < tune.untunedCycles.size(); ++i) {
        nodeCycles[i] += tune.untunedCycles[i];
    }
    if (tune.log.Writes(LOG_LEVEL_TRACE)) {
        tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process): " + LoadList(tune, tune.untunedCycles));
    }
    // Example: 2000 ms at 1e10 cycles per second per node, with numaRatio 10, reserves 2000 × 1e10
    // × 0.1 / 1000 = 2e9 cycles.
    const double nodeCapacityMs =
        static_cast<double>(tune.cyclesIntervalMs) * static_cast<double>(Numa().maxCyclesPerNode);
    for (size_t j = 0; j < nodeCycles.size() && j < tune.conf.numaRatio.size(); ++j) {
        nodeCycles[j] = static_cast<uint64_t>(nodeCapacityMs * (tune.conf.numaRatio[j] / PERCENT) / MS_PER_SECOND +
                                              static_cast<double>(nodeCycles[j]));
    }
    if (tune.log.Writes(LOG_LEVEL_TRACE)) {
        tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process + numa ratio): " + LoadList(tune, nodeCycles));
    }
}

// Marks the entity decided and counts it only once. The trace is written before the pick is
// applied, while the members still show their old placement.
void PlacementDecision::Pick(const MigrationUnit& unit)
{
    if (unit.id >= 0 && static_cast<size_t>(unit.id) < decided.size() && decided[unit.id] != 1) {
        decided[unit.id] = 1;
        ++picks;
    }
    ScheTrace(unit, true);
    if (unit.id >= 0 && static_cast<size_t>(unit.id) < states.size()) {
        states[unit.id].picked = unit.node;
    }
}

// States are indexed by id, so entities reach the migrate lists in rising id. Slot 0 and unpicked
// entities are skipped.
void PlacementDecision::ApplyPicks()
{
    for (const EntityState& state : states) {
        if (state.members != nullptr && state.picked >= 0) {
            AddToMigrateList(*state.members, state.picked, state.socket);
        }
    }
}

// Nodes without CPUs get no units and do not count toward averages.
size_t PlacementDecision::PlaceableNodes() const
{
    size_t count = 0;
    for (size_t i = 0; i < tune.NodeCount(); ++i) {
        count += Numa().nodes[i].cpuNum > 0 ? 1 : 0;
    }
    return count;
}

template <typename Visit> void PlacementDecision::ForEachUndecided(Visit visit)
{
    // The units of a rank lie anywhere in `units`: the one a few ranks ahead is fetched early, so that
    // it is in the cache when its turn comes.
    const size_t AHEAD = 8;
    auto undecided = [this](size_t rank) {
        const int id = unitIds[rank];
        return id < 0 || static_cast<size_t>(id) >= decided.size() || decided[id] != 1;
    };
    // The walk stops early once every entity is decided. `decided` is read at each visit, so a
    // pick made during the walk excludes the rest of that entity's units.
    for (size_t i = 0; i < ranked.size() && picks < static_cast<size_t>(lastId); ++i) {
        if (i + AHEAD < ranked.size() && undecided(i + AHEAD)) {
            __builtin_prefetch(&units[ranked[i + AHEAD]]);
        }
        if (undecided(i)) {
            visit(units[ranked[i]]);
        }
    }
}

// Picks each memory-balance entity's first unit in rank order. Its cycles go straight onto the
// node.
void PlacementDecision::MemBalance()
{
    if (fixedEntities == 0) {
        return;
    }
    ForEachUndecided([this](MigrationUnit& unit) {
        // Memory balance entities are fixed ones: the others need no look at their members.
        if (!unit.fixed || unit.members->procs.empty() ||
            !tune.memoryBalance.IsPidExist(unit.members->procs.front()->pid)) {
            return;
        }
        Pick(unit);
        nodeCycles[unit.node] += unit.cycles;
    });
}

// Picks every fixed entity left, the net-node ones, and lets NodeCyclesUpdate charge the load.
void PlacementDecision::BindNetMigrate()
{
    if (fixedEntities == 0) {
        return;
    }
    ForEachUndecided([this](MigrationUnit& unit) {
        if (unit.fixed) {
            Pick(unit);
            NodeCyclesUpdate(nodeCycles, unit, Numa());
        }
    });
}

// Spreads processes of the same name: a unit is picked where fewer of that name are placed than
// ceil(total / placeable nodes). For example, five processes named alike on two nodes allow up to
// three per node.
void PlacementDecision::ProcNumBalance()
{
    if (balanceEntities == 0) {
        return;
    }
    std::unordered_map<std::string, NumaProcInfo> counts;
    // Indexed by id: an entity has one unit per node, but it is counted once toward its name's
    // total.
    std::vector<char> counted(decided.size(), 0);
    for (const MigrationUnit& unit : units) {
        if (unit.balanceProcNum != 1 || unit.members->procs.empty()) {
            continue;
        }
        NumaProcInfo& info = counts[unit.members->procs.front()->name];
        info.perNode.resize(nodeCycles.size(), 0);
        if (counted[unit.id] == 0) {
            counted[unit.id] = 1;
            ++info.total;
        }
    }
    ForEachUndecided([this, &counts](MigrationUnit& unit) {
        if (unit.balanceProcNum != 1 || unit.members->procs.empty()) {
            return;
        }
        NumaProcInfo& info = counts[unit.members->procs.front()->name];
        if (IsNodeProcNumLow(unit, info)) {
            Pick(unit);
            nodeCycles[unit.node] += unit.cycles;
            ++info.perNode[unit.node];
        }
    });
}

// Picks the best-ranked unit of each remaining entity whose node would not become overloaded. The
// refused units are traced as not migrated.
void PlacementDecision::LowLoadMigrate()
{
    ForEachUndecided([this](MigrationUnit& unit) {
        if (IsNodeHighLoad(unit)) {
            ScheTrace(unit, false);
            return;
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, Numa());
    });
}

// Whatever is still undecided goes to a low node: one below 20 % of the average, or the least
// loaded one.
void PlacementDecision::HighLoadMigrate()
{
    std::vector<bool> low;
    // The low nodes change only when a pick changes the loads.
    bool stale = true;
    ForEachUndecided([this, &low, &stale](MigrationUnit& unit) {
        if (stale) {
            FindLowLoadNode(low);
            stale = false;
        }
        if (!low[unit.node]) {
            return;
        }
        if (Traced(unit)) {
            unit.trace += " HIGH_LOAD_MIGRATE";
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, Numa());
        stale = true;
    });
}

// Walks threads in ascending pid and tid. A thread being moved gets physical cores while its
// target node's running load stays below 45 % of capacity. Threads that stay put add their cycles
// to the node of their current CPU.
void PlacementDecision::PreferredPhyCore()
{
    if (!Numa().smtEnable || tune.conf.smt == SMT_ALG_OFF) {
        return;
    }
    // Example: 1e10 cycles per second over 2000 ms gives 2e10 cycles, and 45 % of that is 9e9.
    const auto threshold =
        static_cast<uint64_t>(static_cast<double>(Numa().maxCyclesPerNode) *
                              static_cast<double>(tune.cyclesIntervalMs) / MS_PER_SECOND * PHY_CORE_LOAD_SHARE);
    std::vector<uint64_t> load(tune.NodeCount(), 0);
    for (auto& [pid, proc] : tune.procs) {
        for (auto& [tid, thread] : proc.threads) {
            if (proc.toMigrate.count(tid) != 0) {
                if (!Numa().IsValidNode(thread.targetNode)) {
                    continue;
                }
                load[thread.targetNode] += thread.cycles;
                if (load[thread.targetNode] < threshold) {
                    thread.phyCore = true;
                }
                continue;
            }
            const int node = Numa().NodeOfCpu(thread.cpu);
            if (node >= 0 && static_cast<size_t>(node) < load.size()) {
                load[node] += thread.cycles;
            }
        }
    }
}

// Decides whether adding the unit's cycles overloads its node. In socket mode the test is the
// whole socket against its nodes with CPUs; in centralize mode it is plain capacity. Otherwise it
// is the average plus half a CPU, where only an over-capacity node or a unit with many accesses
// counts as high. Sums are 128-bit so they cannot wrap.
bool PlacementDecision::IsNodeHighLoad(MigrationUnit& unit) const
{
    const bool traced = Traced(unit);
    std::string& trace = unit.trace;
    const uint64_t load = nodeCycles[unit.node];
    if (traced) {
        trace += "nload[";
        AppendInt(trace, unit.node);
        trace += "] ";
        AppendFixed(trace, tune.CyclesToLoad(load), 2);
    }
    const Wide after = static_cast<Wide>(load) + unit.cycles;
    const Wide cap = tune.NodeCapacity();
    bool high = false;
    const char* verdict = ", AVG_BALANCE";
    if (unit.socket) {
        const int s = Numa().SocketOfNode(unit.node);
        const SocketNode* socket = Numa().GetSocket(s);
        Wide sum = 0;
        Wide nodesWithCpus = 0;
        for (int node : socket != nullptr ? socket->nodes : std::vector<int>{unit.node}) {
            if (static_cast<size_t>(node) < nodeCycles.size()) {
                sum += nodeCycles[node];
                nodesWithCpus += Numa().nodes[node].cpuNum > 0 ? 1 : 0;
            }
        }
        if (traced) {
            trace += ", sload[";
            AppendInt(trace, s);
            trace += "] ";
            AppendFixed(trace, tune.CyclesToLoad(static_cast<uint64_t>(sum)), 2);
        }
        high = nodesWithCpus * cap < sum + unit.cycles;
        verdict = high ? ", SOCKET_NOT_BALANCE" : ", SKT_BALANCE";
    } else if (tune.conf.loadWay == LOAD_WAY_CENTRALIZE) {
        high = after > cap;
        verdict = ", CENTRALIZED";
    } else {
        const uint64_t cpuHz = Numa().cpuCycles.empty() ? 0 : Numa().cpuCycles[0];
        // Half a CPU over the interval is intervalMs × Hz / 2000; for example, 2000 ms at 2.6e9 Hz
        // gives 2.6e9 cycles.
        const Wide halfCpu = tune.cyclesIntervalMs >= 0
                                 ? MulDiv(static_cast<uint64_t>(tune.cyclesIntervalMs), cpuHz, HALF_CPU_DIVISOR)
                                 : static_cast<Wide>(tune.cyclesIntervalMs) * cpuHz / HALF_CPU_DIVISOR;
        const Wide limit = static_cast<Wide>(tune.avgCycles) + halfCpu;
        if (after > limit) {
            high = after > cap || unit.samples > LOW_ACCESS_SAMPLES;
            verdict = high ? ", LOW_ACCESS_NOT_BALANCE" : ", LOW_ACCESS_BALANCE";
        }
    }
    if (traced) {
        trace += verdict;
    }
    return high;
}

bool PlacementDecision::IsNodeProcNumLow(MigrationUnit& unit, const NumaProcInfo& info) const
{
    // At least one node is assumed, so the average never divides by zero.
    const size_t nodes = std::max<size_t>(PlaceableNodes(), 1);
    const int avg = static_cast<int>(std::ceil(static_cast<double>(info.total) / static_cast<double>(nodes)));
    const int here = static_cast<size_t>(unit.node) < info.perNode.size() ? info.perNode[unit.node] : 0;
    if (Traced(unit)) {
        std::string& trace = unit.trace;
        trace += ", node id ";
        AppendInt(trace, unit.node);
        trace += ", this proc num ";
        AppendInt(trace, here);
        trace += ", total proc num ";
        AppendUint(trace, info.total);
        trace += ", avg proc num ";
        AppendInt(trace, avg);
        trace += here < avg ? " low proc num" : " high proc num";
    }
    return here < avg;
}

// Besides the nodes below 20 % of the average, the least loaded node with CPUs is always low; on a
// tie it is the lowest index, so HighLoadMigrate always has a node to pick when a node has CPUs.
void PlacementDecision::FindLowLoadNode(std::vector<bool>& low) const
{
    low.assign(nodeCycles.size(), false);
    const double threshold = static_cast<double>(tune.avgCycles) * LOW_LOAD_SHARE;
    int least = -1;
    for (size_t j = 0; j < nodeCycles.size(); ++j) {
        if (Numa().nodes[j].cpuNum <= 0) {
            continue;
        }
        if (static_cast<double>(nodeCycles[j]) < threshold) {
            low[j] = true;
        }
        if (least < 0 || nodeCycles[j] < nodeCycles[least]) {
            least = static_cast<int>(j);
        }
    }
    if (least >= 0) {
        low[least] = true;
    }
}

// A process entity retargets every thread. A thread is queued when its socket binding changes or
// it is bound elsewhere. A thread entity is queued only when its node changes.
void PlacementDecision::AddToMigrateList(const MigrationEntity& members, int node, bool socket)
{
    const BindToType type = socket ? BIND_TO_SOCKET : BIND_TO_NODE;
    // Entities come in rising id, which follows pid and tid: each id lands at the end of its set.
    if (members.threads.empty()) {
        for (Proc* proc : members.procs) {
            const bool prev = proc->socketBound;
            proc->placed = true;
            proc->socketBound = socket;
            proc->targetNode = node;
            proc->bindType = type;
            for (auto& [tid, thread] : proc->threads) {
                thread.targetNode = node;
                if (prev != socket || thread.boundNode != node) {
                    thread.bindType = proc->bindType;
                    proc->toMigrate.insert(proc->toMigrate.end(), tid);
                }
            }
        }
        return;
    }
    for (const ThreadRef& ref : members.threads) {
        ref.thread->targetNode = node;
        if (node != ref.thread->boundNode) {
            ref.thread->bindType = type;
            ref.proc->toMigrate.insert(ref.proc->toMigrate.end(), ref.tid);
        }
    }
}

bool PlacementDecision::MayMove(const MigrationUnit& unit) const
{
    // A pick moves a member placed on another node than the unit's. The members' placements change only
    // when their entity is picked, so the one read when the entity was built still holds.
    const int placed = unit.id >= 0 && static_cast<size_t>(unit.id) < states.size() ? states[unit.id].placed
                                                                                    : PlacedNode(*unit.members);
    return placed == SEVERAL_NODES || (placed >= 0 && placed != unit.node);
}

bool PlacementDecision::Traced(const MigrationUnit& unit) const
{
    // A unit's lines are at TRACE, except those of a picked unit that moves a process or thread from
    // one node to another, at INFO.
    return traceAll || (traceMoves && MayMove(unit));
}

void PlacementDecision::ScheTrace(const MigrationUnit& unit, bool migrate) const
{
    // Without a line that may be written the members are not even looked at.
    if (!traceAll && !(migrate && traceMoves && MayMove(unit))) {
        return;
    }
    // The part after the binding, the same for every process of the unit: built with the first line
    // that is written.
    tail.clear();
    // Built lazily from the unit alone, and cleared on each call, so one unit's tail never leaks
    // into another's lines.
    auto buildTail = [this, &unit] {
        tail = ">";
        tail += GetBindInfo(BindTypeOf(unit), unit.node, Numa());
        tail += ", pri (";
        tail += unit.socket ? "1," : "0,";
        AppendInt(tail, unit.balanceProcNum);
        tail += ',';
        AppendInt(tail, unit.isPreferred);
        tail += ',';
        AppendUint(tail, unit.gain);
        tail += ',';
        AppendInt(tail, unit.isCurrent);
        tail += "), load ";
        AppendFixed(tail, tune.CyclesToLoad(unit.cycles), 2);
        tail += ", access ";
        AppendUint(tail, unit.samples);
        tail += ", ";
        tail += unit.trace;
        tail += ", name ";
    };
    const char* prefix = migrate ? "migrate: " : "not_migrate: ";
    if (unit.members->threads.empty()) {
        for (const Proc* proc : unit.members->procs) {
            // Pick traces before ApplyPicks, so targetNode is still the process's previous node
            // here.
            const bool moves = migrate && proc->targetNode >= 0 && unit.node != proc->targetNode;
            if (!(moves ? traceMoves : traceAll)) {
                continue;
            }
            if (tail.empty()) {
                buildTail();
            }
            line = prefix;
            line += "pid ";
            AppendInt(line, proc->pid);
            line += ", ";
            line += GetBindInfo(proc->bindType, proc->targetNode, Numa());
            line += tail;
            line += proc->name;
            tune.log.snapFunc(moves ? LOG_LEVEL_INFO : LOG_LEVEL_TRACE, line);
        }
        return;
    }
    for (const ThreadRef& ref : unit.members->threads) {
        const Thread& thread = *ref.thread;
        const bool moves = migrate && thread.boundNode >= 0 && unit.node != thread.boundNode;
        if (!(moves ? traceMoves : traceAll)) {
            continue;
        }
        if (tail.empty()) {
            buildTail();
        }
        line = prefix;
        line += "tid ";
        AppendInt(line, ref.tid);
        line += ", pid ";
        AppendInt(line, ref.proc->pid);
        line += ", ";
        line += GetBindInfo(static_cast<BindToType>(thread.bindType), thread.boundNode, Numa());
        line += tail;
        line += ref.proc->name;
        tune.log.snapFunc(moves ? LOG_LEVEL_INFO : LOG_LEVEL_TRACE, line);
    }
}
