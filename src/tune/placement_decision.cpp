#include "placement_decision.h"

#include "numa_tune.h"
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
const uint32_t UNIT_ACCESS_RATIO_MIN = 2;

using Wide = unsigned __int128;

// Every node's load, each followed by a blank.
std::string LoadList(const NumaTune& tune, const std::vector<uint64_t>& cycles)
{
    std::string text;
    for (uint64_t value : cycles) {
        text += FloatToStr(tune.CyclesToLoad(value), 6) + " ";
    }
    return text;
}

BindToType BindTypeOf(const MigrationUnit& unit)
{
    return unit.socket ? BIND_TO_SOCKET : BIND_TO_NODE;
}

} // namespace

PlacementDecision::PlacementDecision(NumaTune& tune) : tune(tune), numa(*tune.numaInfo) {}

void PlacementDecision::Run()
{
    InitMigrationUnits();
    std::sort(units.begin(), units.end(), UnitBefore);
    tune.log.snapFunc(LOG_LEVEL_TRACE, "avg load " + FloatToStr(tune.CyclesToLoad(tune.avgCycles), 2));
    decided.assign(static_cast<size_t>(lastId) + 1, 0);
    nodeCycles.assign(tune.NodeCount(), 0);
    InitNodeCycles();
    MemBalance();
    BindNetMigrate();
    ProcNumBalance();
    LowLoadMigrate();
    HighLoadMigrate();
    PreferredPhyCore();
    tune.log.snapFunc(LOG_LEVEL_TRACE, "load(after tune): " + LoadList(tune, nodeCycles));
}

int PlacementDecision::AddEntity(bool balanceProcNum, uint64_t cycles, int preferredNode, int currentNode,
                                 MigrationEntity members, const std::vector<uint32_t>& accesses, bool fixed,
                                 bool socket)
{
    entities.push_back(std::move(members));
    InitAllNumaDistance(units, ++lastId, balanceProcNum, cycles, preferredNode, currentNode, &entities.back(), accesses,
                        fixed, socket, numa);
    return lastId;
}

void PlacementDecision::InitMigrationUnits()
{
    struct Group {
        uint64_t cycles = 0;
        std::vector<uint32_t> accesses;
        MigrationEntity members;
    };
    const size_t nodeCount = tune.NodeCount();
    const Conf& conf = tune.conf;
    const int nodeCpus = NodeCpuCount(numa);
    std::map<int, Group> groups;
    for (auto& [pid, proc] : tune.procs) {
        if (!proc.procConf.needTune) {
            continue;
        }
        std::vector<uint32_t> acc(nodeCount, 0);
        proc.GetSummary(acc);
        const int balanced = tune.memoryBalance.ProcessPreferredNode(pid);
        if (tune.memoryBalance.IsPidExist(pid) && balanced != -1) {
            AddEntity(false, proc.totalCycles, balanced, balanced, {{&proc}, {}}, acc, true, false);
            continue;
        }
        const bool suggest =
            proc.SuggestBindSocket(conf.bindSocket, static_cast<uint64_t>(tune.cyclesIntervalMs), numa);
        tune.log.snapFunc(LOG_LEVEL_TRACE, "migrate init: pid " + std::to_string(pid) + " thread num " +
                                               std::to_string(proc.threads.size()) + " load " +
                                               FloatToStr(tune.CyclesToLoad(proc.totalCycles), 2) + " suggestBS " +
                                               std::to_string(suggest ? 1 : 0) + ", name " + proc.name);
        const ProcConf& pc = proc.procConf;
        const ProcAlg alg = pc.algorithm;
        const bool wholeProcess =
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE || alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO ||
            alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED || (conf.bindSocket && pc.confId == 0) ||
            proc.threads.size() == 1 ||
            (proc.threads.size() <= static_cast<size_t>(nodeCpus) && proc.accessRatio >= UNIT_ACCESS_RATIO_MIN);
        if (pc.netNode >= 0 && static_cast<size_t>(pc.netNode) < nodeCount) {
            AddEntity(false, proc.totalCycles, pc.netNode, pc.netNode, {{&proc}, {}}, acc, true, suggest);
        } else if (alg == PROC_ALG_BALANCE_PROC_NUM) {
            AddEntity(true, proc.totalCycles, proc.targetNode, proc.targetNode, {{&proc}, {}}, acc, false, false);
        } else if (proc.groupId != -1) {
            Group& group = groups[proc.groupId];
            group.cycles += proc.totalCycles;
            group.members.procs.push_back(&proc);
            group.accesses.resize(nodeCount, 0);
            for (size_t i = 0; i < nodeCount; ++i) {
                group.accesses[i] = SaturatingAdd(group.accesses[i], acc[i]);
            }
        } else if (wholeProcess) {
            AddEntity(false, proc.totalCycles, proc.targetNode, proc.targetNode, {{&proc}, {}}, acc, false, suggest);
        } else {
            for (auto& [tid, thread] : proc.threads) {
                AddEntity(false, thread.cycles, -1, thread.boundNode, {{}, {{&proc, tid, &thread}}}, thread.access,
                          false, false);
            }
        }
    }
    for (auto& [index, group] : groups) {
        auto node = tune.groupNode.find(index);
        const int last = node == tune.groupNode.end() ? -1 : node->second;
        AddEntity(false, group.cycles, last, last, std::move(group.members), group.accesses, false, false);
    }
}

void PlacementDecision::InitNodeCycles()
{
    for (size_t i = 0; i < nodeCycles.size() && i < tune.untunedCycles.size(); ++i) {
        nodeCycles[i] += tune.untunedCycles[i];
    }
    tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process): " + LoadList(tune, tune.untunedCycles));
    const double nodeCapacityMs =
        static_cast<double>(tune.cyclesIntervalMs) * static_cast<double>(numa.maxCyclesPerNode);
    for (size_t j = 0; j < nodeCycles.size() && j < tune.conf.numaRatio.size(); ++j) {
        nodeCycles[j] = static_cast<uint64_t>(nodeCapacityMs * (tune.conf.numaRatio[j] / PERCENT) / MS_PER_SECOND +
                                              static_cast<double>(nodeCycles[j]));
    }
    tune.log.logFunc(LOG_LEVEL_TRACE, "load(invalid process + numa ratio): " + LoadList(tune, nodeCycles));
}

bool PlacementDecision::IsDecided(const MigrationUnit& unit) const
{
    return unit.id >= 0 && static_cast<size_t>(unit.id) < decided.size() && decided[unit.id] == 1;
}

void PlacementDecision::Pick(const MigrationUnit& unit)
{
    if (unit.id >= 0 && static_cast<size_t>(unit.id) < decided.size()) {
        decided[unit.id] = 1;
    }
    AddToMigrateList(unit);
}

size_t PlacementDecision::PlaceableNodes() const
{
    size_t count = 0;
    for (size_t i = 0; i < tune.NodeCount(); ++i) {
        count += numa.nodes[i].cpuNum > 0 ? 1 : 0;
    }
    return count;
}

void PlacementDecision::MemBalance()
{
    for (MigrationUnit& unit : units) {
        if (IsDecided(unit) || unit.members->procs.empty() ||
            !tune.memoryBalance.IsPidExist(unit.members->procs.front()->pid)) {
            continue;
        }
        Pick(unit);
        nodeCycles[unit.node] += unit.cycles;
    }
}

void PlacementDecision::BindNetMigrate()
{
    for (MigrationUnit& unit : units) {
        if (IsDecided(unit) || !unit.fixed) {
            continue;
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, numa);
    }
}

void PlacementDecision::ProcNumBalance()
{
    std::unordered_map<std::string, NumaProcInfo> counts;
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
        if (IsNodeHighLoad(unit)) {
            ScheTrace(unit, false);
            continue;
        }
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, numa);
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
        if (!low[unit.node]) {
            continue;
        }
        unit.trace += " HIGH_LOAD_MIGRATE";
        Pick(unit);
        NodeCyclesUpdate(nodeCycles, unit, numa);
        stale = true;
    }
}

void PlacementDecision::PreferredPhyCore()
{
    if (!numa.smtEnable || tune.conf.smt == SMT_ALG_OFF) {
        return;
    }
    const auto threshold =
        static_cast<uint64_t>(static_cast<double>(numa.maxCyclesPerNode) * static_cast<double>(tune.cyclesIntervalMs) /
                              MS_PER_SECOND * PHY_CORE_LOAD_SHARE);
    std::vector<uint64_t> load(tune.NodeCount(), 0);
    for (auto& [pid, proc] : tune.procs) {
        for (auto& [tid, thread] : proc.threads) {
            if (proc.toMigrate.count(tid) != 0) {
                if (!numa.IsValidNode(thread.targetNode)) {
                    continue;
                }
                load[thread.targetNode] += thread.cycles;
                if (load[thread.targetNode] < threshold) {
                    thread.phyCore = true;
                }
                continue;
            }
            const int node = numa.NodeOfCpu(thread.cpu);
            if (node >= 0 && static_cast<size_t>(node) < load.size()) {
                load[node] += thread.cycles;
            }
        }
    }
}

bool PlacementDecision::IsNodeHighLoad(MigrationUnit& unit) const
{
    const uint64_t load = nodeCycles[unit.node];
    const Wide after = static_cast<Wide>(load) + unit.cycles;
    const Wide cap = tune.NodeCapacity();
    unit.trace += "nload[" + std::to_string(unit.node) + "] " + FloatToStr(tune.CyclesToLoad(load), 2);
    if (unit.socket) {
        const int s = numa.SocketOfNode(unit.node);
        const SocketNode* socket = numa.GetSocket(s);
        Wide sum = 0;
        Wide nodesWithCpus = 0;
        for (int node : socket != nullptr ? socket->nodes : std::vector<int>{unit.node}) {
            if (static_cast<size_t>(node) < nodeCycles.size()) {
                sum += nodeCycles[node];
                nodesWithCpus += numa.nodes[node].cpuNum > 0 ? 1 : 0;
            }
        }
        unit.trace +=
            ", sload[" + std::to_string(s) + "] " + FloatToStr(tune.CyclesToLoad(static_cast<uint64_t>(sum)), 2);
        if (nodesWithCpus * cap < sum + unit.cycles) {
            unit.trace += ", SOCKET_NOT_BALANCE";
            return true;
        }
        unit.trace += ", SKT_BALANCE";
        return false;
    }
    if (tune.conf.loadWay == LOAD_WAY_CENTRALIZE) {
        unit.trace += ", CENTRALIZED";
        return after > cap;
    }
    const uint64_t cpuHz = numa.cpuCycles.empty() ? 0 : numa.cpuCycles[0];
    const Wide limit =
        static_cast<Wide>(tune.avgCycles) + static_cast<Wide>(tune.cyclesIntervalMs) * cpuHz / HALF_CPU_DIVISOR;
    if (after > limit) {
        if (after > cap || unit.samples > LOW_ACCESS_SAMPLES) {
            unit.trace += ", LOW_ACCESS_NOT_BALANCE";
            return true;
        }
        unit.trace += ", LOW_ACCESS_BALANCE";
        return false;
    }
    unit.trace += ", AVG_BALANCE";
    return false;
}

bool PlacementDecision::IsNodeProcNumLow(MigrationUnit& unit, const NumaProcInfo& info) const
{
    const size_t nodes = std::max<size_t>(PlaceableNodes(), 1);
    const int avg = static_cast<int>(std::ceil(static_cast<double>(info.total) / static_cast<double>(nodes)));
    const int here = static_cast<size_t>(unit.node) < info.perNode.size() ? info.perNode[unit.node] : 0;
    unit.trace += ", node id " + std::to_string(unit.node) + ", this proc num " + std::to_string(here) +
                  ", total proc num " + std::to_string(info.total) + ", avg proc num " + std::to_string(avg);
    if (here < avg) {
        unit.trace += " low proc num";
        return true;
    }
    unit.trace += " high proc num";
    return false;
}

void PlacementDecision::FindLowLoadNode(std::vector<bool>& low) const
{
    low.assign(nodeCycles.size(), false);
    const double threshold = static_cast<double>(tune.avgCycles) * LOW_LOAD_SHARE;
    int least = -1;
    for (size_t j = 0; j < nodeCycles.size(); ++j) {
        if (numa.nodes[j].cpuNum <= 0) {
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

void PlacementDecision::AddToMigrateList(const MigrationUnit& unit)
{
    ScheTrace(unit, true);
    const BindToType type = BindTypeOf(unit);
    if (unit.members->threads.empty()) {
        for (Proc* proc : unit.members->procs) {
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
        if (unit.node != ref.thread->boundNode) {
            ref.thread->bindType = type;
            ref.proc->toMigrate.insert(ref.tid);
        }
    }
}

void PlacementDecision::ScheTrace(const MigrationUnit& unit, bool migrate) const
{
    const std::string prefix = migrate ? "migrate: " : "not_migrate: ";
    const std::string tail =
        ">" + GetBindInfo(BindTypeOf(unit), unit.node, numa) + ", pri (" + std::to_string(unit.socket ? 1 : 0) + "," +
        std::to_string(unit.balanceProcNum) + "," + std::to_string(unit.isPreferred) + "," + std::to_string(unit.gain) +
        "," + std::to_string(unit.isCurrent) + "), load " + FloatToStr(tune.CyclesToLoad(unit.cycles), 2) +
        ", access " + std::to_string(unit.samples) + ", " + unit.trace + ", name ";
    if (unit.members->threads.empty()) {
        for (const Proc* proc : unit.members->procs) {
            const bool moves = migrate && proc->targetNode >= 0 && unit.node != proc->targetNode;
            tune.log.snapFunc(moves ? LOG_LEVEL_INFO : LOG_LEVEL_TRACE,
                              prefix + "pid " + std::to_string(proc->pid) + ", " +
                                  GetBindInfo(proc->bindType, proc->targetNode, numa) + tail + proc->name);
        }
        return;
    }
    for (const ThreadRef& ref : unit.members->threads) {
        const Thread& thread = *ref.thread;
        const bool moves = migrate && thread.boundNode >= 0 && unit.node != thread.boundNode;
        tune.log.snapFunc(moves ? LOG_LEVEL_INFO : LOG_LEVEL_TRACE,
                          prefix + "tid " + std::to_string(ref.tid) + ", pid " + std::to_string(ref.proc->pid) + ", " +
                              GetBindInfo(static_cast<BindToType>(thread.bindType), thread.boundNode, numa) + tail +
                              ref.proc->name);
    }
}
