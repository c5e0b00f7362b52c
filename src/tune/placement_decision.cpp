/*
 * Runs the preferred-node decision of one tune cycle. Run builds an entity for each tuned process,
 * group of processes or thread, expands each entity into candidate units across the nodes and
 * sorts them by their order key. It then seeds the projected node loads with untuned load and
 * reserved capacity, and runs six passes in a fixed order, each skipping entities already decided.
 * A pick marks its entity decided and writes the target node and bind type onto the process and
 * thread records, adding changed threads to toMigrate. Trace lines reuse two member strings.
 */
#include "placement_decision.h"

#include "numa_tune.h"
#include "trace_text.h"
#include "util.h"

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
// A process with no more threads than a node has CPUs is placed whole only when its accessRatio
// reaches this value.
const uint32_t UNIT_ACCESS_RATIO_MIN = 2;

using Wide = unsigned __int128;

// Every node's load, each followed by a blank.
std::string LoadList(const NumaTune& tune, const std::vector<uint64_t>& cycles)
{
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

PlacementDecision::PlacementDecision(NumaTune& tune) : tune(tune) {}

const TuneNumaInfo& PlacementDecision::Numa() const
{
    return *tune.numaInfo;
}

void PlacementDecision::Clear()
{
    units.clear();
    for (size_t i = 0; i < entityCount; ++i) {
        entities[i].procs.clear();
        entities[i].threads.clear();
    }
    entityCount = 0;
    // Ids restart at 1 because AddUnits pre-increments lastId, so index 0 of decided never belongs
    // to an entity.
    lastId = 0;
}

void PlacementDecision::BuildUnits()
{
    Clear();
    InitMigrationUnits();
    // The keys are sorted, not the candidates, which are large.
    order.clear();
    for (size_t i = 0; i < units.size(); ++i) {
        // Pairing each key with the unit's original index means ties on the key are broken by that
        // index, which keeps the order deterministic.
        order.emplace_back(UnitOrderKey(units[i]), i);
    }
    std::sort(order.begin(), order.end());
    sorted.clear();
    for (const auto& entry : order) {
        // Units are moved out in sorted order. The swap leaves the moved-from originals in sorted,
        // which is then cleared, and both buffers keep their memory.
        sorted.push_back(std::move(units[entry.second]));
    }
    units.swap(sorted);
    sorted.clear();
}

void PlacementDecision::Run()
{
    BuildUnits();
    tune.log.snapFunc(LOG_LEVEL_TRACE, "avg load " + FloatToStr(tune.CyclesToLoad(tune.avgCycles), 2));
    // One flag per entity id. Ids run from 1 to lastId, so the size is lastId + 1.
    decided.assign(static_cast<size_t>(lastId) + 1, 0);
    nodeCycles.assign(tune.NodeCount(), 0);
    InitNodeCycles();
    // Pass order sets priority. Memory-balance and net-bound fixed entities are placed first
    // regardless of load, then process-count balancing runs, then candidates whose node stays
    // under the load limit, then any left go to lightly loaded nodes. The physical-core choice
    // runs last because it reads the final toMigrate sets.
    MemBalance();
    BindNetMigrate();
    ProcNumBalance();
    LowLoadMigrate();
    HighLoadMigrate();
    PreferredPhyCore();
    tune.log.snapFunc(LOG_LEVEL_TRACE, "load(after tune): " + LoadList(tune, nodeCycles));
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

void PlacementDecision::AddUnits(const MigrationEntity& members, bool balanceProcNum, uint64_t cycles,
                                 int preferredNode, int currentNode, const std::vector<uint32_t>& accesses, bool fixed,
                                 bool socket)
{
    // ++lastId gives every candidate of this entity the same id, so a pick in one pass excludes
    // that entity's candidates on other nodes in all later passes.
    InitAllNumaDistance(units, ++lastId, balanceProcNum, cycles, preferredNode, currentNode, &members, accesses, fixed,
                        socket, Numa());
}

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
        // A process with no threads still yields one entity, hence the max with 1.
        entityBound += std::max<size_t>(entry.second.threads.size(), 1);
    }
    units.reserve(entityBound * PlaceableNodes());
    // conf.group.size() is added as room for group entities, on top of one entry per thread or
    // thread-less process.
    if (entities.size() < entityBound + tune.conf.group.size()) {
        entities.resize(entityBound + tune.conf.group.size());
    }
    for (auto& [pid, proc] : tune.procs) {
        if (!proc.procConf.needTune) {
            continue;
        }
        std::vector<uint32_t> acc(nodeCount, 0);
        proc.GetSummary(acc);
        const int balanced = tune.memoryBalance.ProcessPreferredNode(pid);
        // A process under memory balance with a chosen node becomes one fixed candidate, with that
        // node as both preferred and current, and skips every placement rule below.
        if (tune.memoryBalance.IsPidExist(pid) && balanced != -1) {
            MigrationEntity& entity = NextEntity();
            entity.procs.push_back(&proc);
            AddUnits(entity, false, proc.totalCycles, balanced, balanced, acc, true, false);
            continue;
        }
        const bool suggest =
            proc.SuggestBindSocket(conf.bindSocket, static_cast<uint64_t>(tune.cyclesIntervalMs), Numa());
        line = "migrate init: pid ";
        AppendInt(line, pid);
        line += " thread num ";
        AppendUint(line, proc.threads.size());
        line += " load ";
        AppendFixed(line, tune.CyclesToLoad(proc.totalCycles), 2);
        line += suggest ? " suggestBS 1, name " : " suggestBS 0, name ";
        line += proc.name;
        tune.log.snapFunc(LOG_LEVEL_TRACE, line);
        const ProcConf& pc = proc.procConf;
        const ProcAlg alg = pc.algorithm;
        // The process moves as one entity when its algorithm asks for one node or socket, when
        // socket binding is on and confId is 0, when it has a single thread, or when its threads
        // fit a node's CPUs and accessRatio is at least 2. Example: 6 threads with 8 CPUs per node
        // and accessRatio 3 give one entity, while accessRatio 1 gives six thread entities.
        const bool wholeProcess =
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE || alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO ||
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED || (conf.bindSocket && pc.confId == 0) ||
            proc.threads.size() == 1 ||
            (proc.threads.size() <= static_cast<size_t>(nodeCpus) && proc.accessRatio >= UNIT_ACCESS_RATIO_MIN);
        // Branch order is precedence: a valid net node beats the algorithm, group and
        // whole-process rules. A netNode outside the node range falls through to the next branch.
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
            // Accesses add up saturating, so a busy group cannot wrap around to a small count.
            group.accesses.resize(nodeCount, 0);
            for (size_t i = 0; i < nodeCount; ++i) {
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
                // Thread entities have no preferred node (-1). Their current node is the one this
                // policy last bound them to.
                AddUnits(entity, false, thread.cycles, -1, thread.boundNode, thread.access, false, false);
            }
        }
    }
    // std::map visits groups by ascending id, so group entities get the ids after all process and
    // thread entities, in group order.
    for (auto& [index, group] : groups) {
        auto node = tune.groupNode.find(index);
        // A group placed in an earlier cycle keeps its node as both preferred and current, while a
        // new group has neither (-1).
        const int last = node == tune.groupNode.end() ? -1 : node->second;
        MigrationEntity& entity = NextEntity();
        entity.procs = group.procs;
        AddUnits(entity, false, group.cycles, last, last, group.accesses, false, false);
    }
}

void PlacementDecision::InitNodeCycles()
{
    // Untuned load is counted first, so every pass sees those nodes as partly occupied. A shorter
    // untunedCycles leaves the remaining nodes at zero.
    for (size_t i = 0; i < nodeCycles.size() && i < tune.untunedCycles.size(); ++i) {
        nodeCycles[i] += tune.untunedCycles[i];
    }
    tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process): " + LoadList(tune, tune.untunedCycles));
    // numaRatio reserves a percentage of each node's capacity over the interval. Example: 1000 ms,
    // maxCyclesPerNode 2e9 and ratio 10 give 1000 × 2e9 × 0.1 / 1000 = 2e8 cycles added.
    const double nodeCapacityMs =
        static_cast<double>(tune.cyclesIntervalMs) * static_cast<double>(Numa().maxCyclesPerNode);
    for (size_t j = 0; j < nodeCycles.size() && j < tune.conf.numaRatio.size(); ++j) {
        nodeCycles[j] = static_cast<uint64_t>(nodeCapacityMs * (tune.conf.numaRatio[j] / PERCENT) / MS_PER_SECOND +
                                              static_cast<double>(nodeCycles[j]));
    }
    tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process + numa ratio): " + LoadList(tune, nodeCycles));
}

void PlacementDecision::Pick(const MigrationUnit& unit)
{
    // The range check keeps an out-of-range id from writing past the end of decided.
    if (unit.id >= 0 && static_cast<size_t>(unit.id) < decided.size()) {
        decided[unit.id] = 1;
    }
    AddToMigrateList(unit);
}

size_t PlacementDecision::PlaceableNodes() const
{
    size_t count = 0;
    for (size_t i = 0; i < tune.NodeCount(); ++i) {
        // Nodes without CPUs are not counted. This count sizes the candidate reservation and the
        // per-node process average.
        count += Numa().nodes[i].cpuNum > 0 ? 1 : 0;
    }
    return count;
}

void PlacementDecision::MemBalance()
{
    for (MigrationUnit& unit : units) {
        // Memory balance entities are fixed ones: the others need no look at their members.
        if (IsDecided(unit) || !unit.fixed || unit.members->procs.empty() ||
            !tune.memoryBalance.IsPidExist(unit.members->procs.front()->pid)) {
            continue;
        }
        // The pick is made without any load check, and only the unit's own node grows by its
        // cycles.
        Pick(unit);
        nodeCycles[unit.node] += unit.cycles;
    }
}

void PlacementDecision::BindNetMigrate()
{
    for (MigrationUnit& unit : units) {
        // Fixed units that MemBalance did not take are placed here without a load check. Their
        // load is projected with NodeCyclesUpdate.
        if (IsDecided(unit) || !unit.fixed) {
            continue;
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, Numa());
    }
}

void PlacementDecision::ProcNumBalance()
{
    std::unordered_map<std::string, NumaProcInfo> counts;
    // counted makes each entity count once toward its name's total, although it has a candidate
    // for each node. Example: two processes with the same name give a total of 2 whatever the node
    // count.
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
    for (MigrationUnit& unit : units) {
        if (IsDecided(unit) || unit.balanceProcNum != 1 || unit.members->procs.empty()) {
            continue;
        }
        NumaProcInfo& info = counts[unit.members->procs.front()->name];
        // Candidates arrive in sort order, so an entity takes the first of its nodes whose count
        // for this name is below the average. perNode grows as picks are made.
        if (IsNodeProcNumLow(unit, info)) {
            Pick(unit);
            nodeCycles[unit.node] += unit.cycles;
            ++info.perNode[unit.node];
        }
    }
}

void PlacementDecision::LowLoadMigrate()
{
    for (MigrationUnit& unit : units) {
        if (IsDecided(unit)) {
            continue;
        }
        // A unit rejected on its node is only traced. Its entity can still be picked on another
        // node later in this loop or by HighLoadMigrate.
        if (IsNodeHighLoad(unit)) {
            ScheTrace(unit, false);
            continue;
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, Numa());
    }
}

void PlacementDecision::HighLoadMigrate()
{
    std::vector<bool> low;
    // The low nodes change only when a pick changes the loads.
    bool stale = true;
    for (MigrationUnit& unit : units) {
        if (IsDecided(unit)) {
            continue;
        }
        if (stale) {
            FindLowLoadNode(low);
            stale = false;
        }
        // An undecided entity with a candidate on a low node is placed there without any check of
        // its own load.
        if (!low[unit.node]) {
            continue;
        }
        unit.trace += " HIGH_LOAD_MIGRATE";
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, Numa());
        stale = true;
    }
}

void PlacementDecision::PreferredPhyCore()
{
    // Physical-core binding is considered only when SMT is enabled and its algorithm is not off.
    if (!Numa().smtEnable || tune.conf.smt == SMT_ALG_OFF) {
        return;
    }
    // This is 45% of a node's cycles over the interval. Example: 2e9 cycles per second over 1000
    // ms gives 2e9 × 1 × 0.45 = 9e8.
    const auto threshold =
        static_cast<uint64_t>(static_cast<double>(Numa().maxCyclesPerNode) *
                              static_cast<double>(tune.cyclesIntervalMs) / MS_PER_SECOND * PHY_CORE_LOAD_SHARE);
    std::vector<uint64_t> load(tune.NodeCount(), 0);
    for (auto& [pid, proc] : tune.procs) {
        for (auto& [tid, thread] : proc.threads) {
            // A migrating thread adds to its target node's running sum and gets phyCore while that
            // sum stays under the threshold, so map order decides which threads qualify. A staying
            // thread adds its cycles to the node of its sampled CPU.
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

bool PlacementDecision::IsNodeHighLoad(MigrationUnit& unit) const
{
    const uint64_t load = nodeCycles[unit.node];
    // 128-bit arithmetic keeps load plus cycles, and the capacity products below, from wrapping.
    const Wide after = static_cast<Wide>(load) + unit.cycles;
    const Wide cap = tune.NodeCapacity();
    std::string& trace = unit.trace;
    trace += "nload[";
    AppendInt(trace, unit.node);
    trace += "] ";
    AppendFixed(trace, tune.CyclesToLoad(load), 2);
    if (unit.socket) {
        const int s = Numa().SocketOfNode(unit.node);
        const SocketNode* socket = Numa().GetSocket(s);
        Wide sum = 0;
        Wide nodesWithCpus = 0;
        // A socket unit is judged by the socket's total load against the capacity of its nodes
        // with CPUs, and an unknown socket falls back to the unit's node alone. Example: 2 CPU
        // nodes, cap 1e9, sum 1.5e9 and a unit of 6e8 give 2e9 < 2.1e9, so the unit is rejected.
        for (int node : socket != nullptr ? socket->nodes : std::vector<int>{unit.node}) {
            if (static_cast<size_t>(node) < nodeCycles.size()) {
                sum += nodeCycles[node];
                nodesWithCpus += Numa().nodes[node].cpuNum > 0 ? 1 : 0;
            }
        }
        trace += ", sload[";
        AppendInt(trace, s);
        trace += "] ";
        AppendFixed(trace, tune.CyclesToLoad(static_cast<uint64_t>(sum)), 2);
        if (nodesWithCpus * cap < sum + unit.cycles) {
            trace += ", SOCKET_NOT_BALANCE";
            return true;
        }
        trace += ", SKT_BALANCE";
        return false;
    }
    if (tune.conf.loadWay == LOAD_WAY_CENTRALIZE) {
        trace += ", CENTRALIZED";
        // Centralized placement fills a node up to its full capacity and ignores the average.
        return after > cap;
    }
    // The default limit is the average plus half a CPU's cycles over the interval, at the first
    // CPU's rate. Example: 3e9 Hz over 1000 ms adds 1000 × 3e9 / 2000 = 1.5e9. Above that limit a
    // unit still fits if it stays within capacity and has at most 99 access samples.
    const uint64_t cpuHz = Numa().cpuCycles.empty() ? 0 : Numa().cpuCycles[0];
    const Wide limit =
        static_cast<Wide>(tune.avgCycles) + static_cast<Wide>(tune.cyclesIntervalMs) * cpuHz / HALF_CPU_DIVISOR;
    if (after > limit) {
        if (after > cap || unit.samples > LOW_ACCESS_SAMPLES) {
            trace += ", LOW_ACCESS_NOT_BALANCE";
            return true;
        }
        trace += ", LOW_ACCESS_BALANCE";
        return false;
    }
    trace += ", AVG_BALANCE";
    return false;
}

bool PlacementDecision::IsNodeProcNumLow(MigrationUnit& unit, const NumaProcInfo& info) const
{
    const size_t nodes = std::max<size_t>(PlaceableNodes(), 1);
    // Example: a total of 5 over 2 placeable nodes gives an average of 3. The max above avoids
    // dividing by zero when no node has CPUs.
    const int avg = static_cast<int>(std::ceil(static_cast<double>(info.total) / static_cast<double>(nodes)));
    const int here = static_cast<size_t>(unit.node) < info.perNode.size() ? info.perNode[unit.node] : 0;
    std::string& trace = unit.trace;
    trace += ", node id ";
    AppendInt(trace, unit.node);
    trace += ", this proc num ";
    AppendInt(trace, here);
    trace += ", total proc num ";
    AppendUint(trace, info.total);
    trace += ", avg proc num ";
    AppendInt(trace, avg);
    if (here < avg) {
        trace += " low proc num";
        return true;
    }
    trace += " high proc num";
    return false;
}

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
    // The least loaded node with CPUs is always marked, so HighLoadMigrate has a target even when
    // no node is below a fifth of the average.
    if (least >= 0) {
        low[least] = true;
    }
}

void PlacementDecision::AddToMigrateList(const MigrationUnit& unit)
{
    ScheTrace(unit, true);
    const BindToType type = BindTypeOf(unit);
    // Process and group entities carry no thread refs: every thread of every member process
    // follows the unit's node.
    if (unit.members->threads.empty()) {
        for (Proc* proc : unit.members->procs) {
            // prev is read before socketBound is overwritten, so a switch between node and socket
            // binding marks threads for migration even when the node is unchanged.
            const bool prev = proc->socketBound;
            proc->placed = true;
            proc->socketBound = unit.socket;
            proc->targetNode = unit.node;
            proc->bindType = type;
            for (auto& [tid, thread] : proc->threads) {
                thread.targetNode = unit.node;
                if (prev != unit.socket || thread.boundNode != unit.node) {
                    thread.bindType = proc->bindType;
                    proc->toMigrate.insert(tid);
                }
            }
        }
        return;
    }
    for (const ThreadRef& ref : unit.members->threads) {
        ref.thread->targetNode = unit.node;
        // A thread already bound to the chosen node is not queued again.
        if (unit.node != ref.thread->boundNode) {
            ref.thread->bindType = type;
            ref.proc->toMigrate.insert(ref.tid);
        }
    }
}

void PlacementDecision::ScheTrace(const MigrationUnit& unit, bool migrate) const
{
    // The part after the binding: the same for every process of the unit.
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
    const char* prefix = migrate ? "migrate: " : "not_migrate: ";
    if (unit.members->threads.empty()) {
        for (const Proc* proc : unit.members->procs) {
            // ScheTrace runs before the records are updated, so targetNode and boundNode still
            // hold the previous placement. Only a real change of node logs at info level, and a
            // first placement (-1) does not.
            const bool moves = migrate && proc->targetNode >= 0 && unit.node != proc->targetNode;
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
