#include "src/tune/cgroup/light_tune.h"

#include "src/common/util.h"
#include "src/tune/change_record.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace
{

const int FIXED_DECIMALS = 6;

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t SaturatingSub(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

// The cycles per second of one CPU: the frequency of the first, which every CPU of the supported
// processors shares.
double OneCpuCycles()
{
    const TuneNumaInfo* info = TuneNumaInfo::GetInstance();
    return static_cast<double>(!info->cpuCycles.empty() && info->cpuCycles[0] > 0 ? info->cpuCycles[0]
                                                                                  : TuneNumaInfo::ASSUMED_CPU_HZ);
}

double NodeCapacity()
{
    return static_cast<double>(TuneNumaInfo::GetInstance()->maxCyclesPerNode);
}

int GroupIdOf(const ProcessGroup& group)
{
    return group.processes.empty() ? -1 : group.processes.front().groupId;
}

std::vector<ProcessGroup> SortedByMemory(std::vector<ProcessGroup> groups)
{
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ProcessGroup& a, const ProcessGroup& b) { return a.memory < b.memory; });
    return groups;
}

} // namespace

bool PrioElementCompare::operator()(const PlacementElement& a, const PlacementElement& b) const
{
    const CgroupUnit& x = a.first;
    const CgroupUnit& y = b.first;
    if (x.cgroupType != y.cgroupType) {
        return x.cgroupType > y.cgroupType;
    }
    if (x.usedCycles != y.usedCycles) {
        return x.usedCycles > y.usedCycles;
    }
    if (x.usedMemory != y.usedMemory) {
        return x.usedMemory > y.usedMemory;
    }
    return a.second > b.second;
}

bool LightTune::Init(const Conf& newConf)
{
    log = LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE);
    conf = newConf;
    InitPmuEvents();
    if (!InitCgroup()) {
        log.logFunc(LOG_LEVEL_ERROR, "CgroupManager init failed");
        return false;
    }
    InitProcessController(conf);
    cgroupHistory.SetSize(static_cast<size_t>(std::max(historySize, 0)));
    cgroupGroups.assign(cgroupManager.GetCgroupUnits().size(), {});
    return true;
}

bool LightTune::InitCgroup()
{
    std::string failure;
    if (cgroupManager.Init(failure)) {
        return true;
    }
    if (!failure.empty()) {
        log.logFunc(LOG_LEVEL_ERROR, failure);
    }
    return false;
}

void LightTune::InitPmuEvents()
{
    allPmuEvents = {PMU_EVT_CYCLES_SAMPLING};
    curPmuEvents = {PMU_EVT_CYCLES_SAMPLING};
}

void LightTune::UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& data,
                              std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count)
{
    // Only the cycle samples say how busy a process is, and only their interval is the time they cover;
    // the other kinds the daemon reads for other policies are none of this policy's business.
    if (events.count(PMU_EVT_CYCLES_SAMPLING) == 0) {
        return;
    }
    auto records = data.find(PMU_EVT_CYCLES_SAMPLING);
    auto number = count.find(PMU_EVT_CYCLES_SAMPLING);
    auto interval = intervalMs.find(PMU_EVT_CYCLES_SAMPLING);
    processController.UpdateProcessData(records != data.end() ? records->second : nullptr,
                                        number != count.end() ? number->second : 0,
                                        interval != intervalMs.end() ? interval->second : 0);
}

void LightTune::Tune()
{
    if (cgroupGroups.size() != cgroupManager.GetCgroupUnits().size()) {
        // The cgroups were never made: there is nothing to place anything on.
        return;
    }
    CalculateTuneData();
    CalProcessAffinity();
    Balance();
    SaveCurrentTuneSolution();
    if (IsSuportClusterSchedule()) {
        ClusterSchedule();
    }
    BindProcessesToCgroup();
    Reset();
}

void LightTune::Exit()
{
    if (!cgroupManager.Exit()) {
        log.logFunc(LOG_LEVEL_ERROR, "CgroupManager exit failed");
    }
}

void LightTune::CalculateTuneData()
{
    processController.ProcessDataHandle();
    cgroupManager.UpdateDynamicCgroupInfo();
    CollectGroups();
    InitDockerInfo();
    if (tuneCount % cleanPeriod == 0) {
        CleanPreProcessIdToNumaNode();
    }
    ++tuneCount;
}

void LightTune::CollectGroups()
{
    // The first process decides for its whole group.
    for (const auto& group : processController.GetProcessGroups()) {
        if (group.processes.empty()) {
            continue;
        }
        const std::string& id = group.processes.front().dockerId;
        if (id.empty()) {
            normalGroups.push_back(group);
        } else {
            dockers[id].AddProcessGroup(group);
        }
    }
}

void LightTune::Reset()
{
    groupToCgroup.clear();
    processController.Reset();
    cgroupManager.Reset();
    for (auto entry = dockers.begin(); entry != dockers.end();) {
        entry->second.Reset();
        entry->second.id = entry->first;
        if (!entry->second.IsGone()) {
            ++entry;
            continue;
        }
        // A container started again under the id has lists of its own; the ended one's are not to be put back
        // into it.
        cgroupManager.ForgetCgroupCpuset(DockerCgroup(entry->first));
        entry = dockers.erase(entry);
    }
    normalGroups.clear();
    for (auto& groups : cgroupGroups) {
        groups.clear();
    }
}

void LightTune::InitDockerInfo()
{
    for (auto& entry : dockers) {
        DockerInfo& docker = entry.second;
        docker.id = entry.first;
        CheckDockerRecreated(docker);
        docker.ReadCpuset(*TuneNumaInfo::GetInstance(), log);
    }
}

void LightTune::CheckDockerRecreated(DockerInfo& docker)
{
    if (docker.CheckRecreated()) {
        cgroupManager.ForgetCgroupCpuset(DockerCgroup(docker.id));
    }
}

bool LightTune::IsUnitIndex(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < cgroupManager.cgroupUnits.size() &&
           static_cast<size_t>(index) < cgroupGroups.size();
}

bool LightTune::IsNodeIndex(int index) const
{
    return IsUnitIndex(index) && index < TuneNumaInfo::GetInstance()->numaNum &&
           cgroupManager.cgroupUnits[index].cgroupType == CGROUP_TYPE_NODE;
}

const ProcessGroup* LightTune::GroupById(int groupId)
{
    std::vector<ProcessGroup>& groups = processController.GetProcessGroups();
    return groupId >= 0 && static_cast<size_t>(groupId) < groups.size() ? &groups[groupId] : nullptr;
}

uint64_t LightTune::GetMigGroupMemory(const ProcessGroup& group, const CgroupUnit& unit)
{
    uint64_t total = 0;
    for (const auto& process : group.processes) {
        uint64_t local = 0;
        for (int node : unit.GetNumaList()) {
            if (node >= 0 && static_cast<size_t>(node) < process.numaMemory.size()) {
                local = SaturatingAdd(local, process.numaMemory[node]);
            }
        }
        total = SaturatingAdd(total, SaturatingSub(process.memory, local));
    }
    return total;
}

bool LightTune::IsGroupSuitableForCgroup(const ProcessGroup& group, int index)
{
    // A unit without CPUs has no capacity, and must not take even a group of no load.
    if (!IsUnitIndex(index) || !cgroupManager.cgroupUnits[index].HasCpus()) {
        return false;
    }
    return cgroupManager.IsCyclesAvailable(group.load, index) &&
           cgroupManager.IsMemoryAvailable(GetMigGroupMemory(group, cgroupManager.cgroupUnits[index]), index);
}

bool LightTune::IsGroupSuitableForCgroup(const DockerInfo& docker, int index)
{
    if (!IsUnitIndex(index) || !cgroupManager.cgroupUnits[index].HasCpus()) {
        return false;
    }
    uint64_t memory = 0;
    for (const auto& group : docker.processGroups) {
        memory = SaturatingAdd(memory, GetMigGroupMemory(group, cgroupManager.cgroupUnits[index]));
    }
    return cgroupManager.IsCyclesAvailable(docker.load, index) && cgroupManager.IsMemoryAvailable(memory, index);
}

void LightTune::UpdateCgroupData(ProcessGroup& group, int index)
{
    if (!IsUnitIndex(index)) {
        return;
    }
    const uint64_t memory = GetMigGroupMemory(group, cgroupManager.cgroupUnits[index]);
    cgroupManager.UpdateCycles(group.load, index);
    cgroupManager.UpdateMemory(memory, index);
    group.assigned = true;
}

void LightTune::UpdateCgroupData(DockerInfo& docker, int index)
{
    if (!IsUnitIndex(index)) {
        return;
    }
    uint64_t memory = 0;
    for (const auto& group : docker.processGroups) {
        memory = SaturatingAdd(memory, GetMigGroupMemory(group, cgroupManager.cgroupUnits[index]));
    }
    cgroupManager.UpdateCycles(docker.load, index);
    cgroupManager.UpdateMemory(memory, index);
    for (auto& group : docker.processGroups) {
        group.assigned = true;
    }
}

void LightTune::RecordPlacement(const ProcessGroup& group, int index, bool isDocker)
{
    groupToCgroup[GroupIdOf(group)] = {index, isDocker};
    cgroupGroups[index].push_back(group);
}

void LightTune::CalProcessAffinity()
{
    PreCalCgroup();
    CalNewProcessesCgroup();
}

void LightTune::PreCalCgroup()
{
    if (preProcessIdToNumaNode.empty()) {
        return;
    }
    PreCalDockerCgroup();
    PreCalProcessCgroup();
}

void LightTune::PreCalDockerCgroup()
{
    for (auto& entry : dockers) {
        DockerInfo& docker = entry.second;
        if (docker.cgroupIdx < 0 || !IsGroupSuitableForCgroup(docker, docker.cgroupIdx)) {
            continue;
        }
        UpdateCgroupData(docker, docker.cgroupIdx);
        for (const auto& group : docker.processGroups) {
            RecordPlacement(group, docker.cgroupIdx, true);
        }
    }
}

void LightTune::PreCalProcessCgroup()
{
    for (auto& group : normalGroups) {
        for (const auto& process : group.processes) {
            auto previous = preProcessIdToNumaNode.find(process.pid);
            if (previous == preProcessIdToNumaNode.end()) {
                continue;
            }
            const int index = previous->second.first;
            if (IsGroupSuitableForCgroup(group, index)) {
                UpdateCgroupData(group, index);
                RecordPlacement(group, index, previous->second.second);
                log.logFunc(LOG_LEVEL_TRACE,
                            "Pre-bind process " + std::to_string(process.pid) + " to cgroup " + std::to_string(index));
            }
            break;
        }
    }
}

void LightTune::CalNewProcessesCgroup()
{
    std::vector<CgroupUnit>& units = cgroupManager.GetCgroupUnits();
    PlacementQueue queue;
    for (size_t i = 0; i < units.size(); ++i) {
        queue.emplace(units[i], static_cast<int>(i));
    }
    for (auto& entry : dockers) {
        DockerInfo& docker = entry.second;
        if (docker.cgroupIdx >= 0 || docker.userLimited || docker.settingUp) {
            continue;
        }
        const int index = CalDockerCgroup(docker, units, queue);
        if (IsNodeIndex(index)) {
            docker.assigned = true;
            docker.cgroupIdx = index;
        }
    }
    for (auto& group : normalGroups) {
        if (!group.assigned) {
            CalProcessesCgroup(group, GroupIdOf(group), units, queue);
        }
    }
}

namespace
{

// Takes units off the queue until `fits` accepts one and books there with `book`; the units taken off
// without fitting go back. The index booked on, or -1.
template <typename Fits, typename Book>
int PlaceByQueue(PlacementQueue& queue, std::vector<CgroupUnit>& units, Fits fits, Book book)
{
    std::vector<PlacementElement> tried;
    int placed = -1;
    while (!queue.empty()) {
        PlacementElement top = queue.top();
        queue.pop();
        const int index = top.second;
        if (fits(index)) {
            book(index);
            queue.emplace(units[index], index);
            placed = index;
            break;
        }
        tried.push_back(std::move(top));
    }
    for (auto& element : tried) {
        queue.push(std::move(element));
    }
    return placed;
}

} // namespace

int LightTune::CalDockerCgroup(DockerInfo& docker, std::vector<CgroupUnit>& units, PlacementQueue& queue)
{
    return PlaceByQueue(
        queue, units, [&](int index) { return IsGroupSuitableForCgroup(docker, index); },
        [&](int index) {
            UpdateCgroupData(docker, index);
            for (const auto& group : docker.processGroups) {
                RecordPlacement(group, index, true);
                for (const auto& process : group.processes) {
                    log.logFunc(LOG_LEVEL_DEBUG,
                                "Bind process " + std::to_string(process.pid) + " to cgroup " + std::to_string(index) +
                                    ", usedCycles: " + FloatToStr(units[index].usedCycles, FIXED_DECIMALS) +
                                    ", usedMemory: " + std::to_string(units[index].usedMemory));
                }
            }
        });
}

void LightTune::CalProcessesCgroup(ProcessGroup& group, int groupId, std::vector<CgroupUnit>& units,
                                   PlacementQueue& queue)
{
    PlaceByQueue(
        queue, units, [&](int index) { return IsGroupSuitableForCgroup(group, index); },
        [&](int index) {
            UpdateCgroupData(group, index);
            groupToCgroup[groupId] = {index, false};
            cgroupGroups[index].push_back(group);
            for (const auto& process : group.processes) {
                log.logFunc(LOG_LEVEL_TRACE,
                            "Bind process " + std::to_string(process.pid) + " to cgroup " + std::to_string(index) +
                                ", usedCycles: " + FloatToStr(units[index].usedCycles, FIXED_DECIMALS) +
                                ", usedMemory: " + std::to_string(units[index].usedMemory));
            }
        });
}

void LightTune::SaveCurrentTuneSolution()
{
    for (const auto& entry : groupToCgroup) {
        const ProcessGroup* group = GroupById(entry.first);
        if (group == nullptr) {
            continue;
        }
        for (const auto& process : group->processes) {
            preProcessIdToNumaNode[process.pid] = entry.second;
        }
    }
}

void LightTune::CleanPreProcessIdToNumaNode()
{
    for (auto entry = preProcessIdToNumaNode.begin(); entry != preProcessIdToNumaNode.end();) {
        entry =
            processController.IsProcessHaveLoad(entry->first) ? std::next(entry) : preProcessIdToNumaNode.erase(entry);
    }
    // The cluster choices of processes gone quiet go with their placements, so that the choices of ended
    // processes do not pile up for as long as the daemon runs.
    for (auto entry = processIdToLlc.begin(); entry != processIdToLlc.end();) {
        entry = processController.IsProcessHaveLoad(entry->first) ? std::next(entry) : processIdToLlc.erase(entry);
    }
    // Likewise the values kept to put back in the files of ended threads and removed containers.
    cgroupManager.overwritten.ForgetGone();
}

void LightTune::BindProcessesToCgroup()
{
    const std::vector<CgroupUnit>& units = cgroupManager.GetCgroupUnits();
    for (auto& entry : dockers) {
        DockerInfo& docker = entry.second;
        // Written only into the cgroup directory this period looked at: a container started again under its
        // id since then is a new one, whose lists are its own until the next period looks at it.
        const bool placed = docker.cgroupIdx >= 0 && docker.cgroupDir.has_value();
        const WriteOutcome outcome =
            placed ? cgroupManager.ModifyCgroupCpuset(DockerCgroup(entry.first), docker.cgroupIdx, *docker.cgroupDir)
                   : WriteOutcome{WriteOutcome::FAILED, 0};
        if (outcome.kind == WriteOutcome::DONE) {
            docker.ModifySucceeded();
            log.logFunc(LOG_LEVEL_DEBUG, "Modified docker " + entry.first + " cpuset to " +
                                             VecToStr(units[docker.cgroupIdx].GetCpuList()));
        } else if (docker.IsModifyFailureToSay(outcome)) {
            log.logFunc(LOG_LEVEL_WARN, "Failed to modify docker " + entry.first + " cpuset");
        }
    }
    // The failures said in this period, for the next one: a process that fails again as it did is not said again.
    std::map<int, int> assignFailing;
    std::map<int, std::vector<uint64_t>> llcFailing;
    for (const auto& entry : groupToCgroup) {
        const ProcessGroup* group = GroupById(entry.first);
        const int index = entry.second.first;
        if (group == nullptr || !IsUnitIndex(index)) {
            continue;
        }
        for (const auto& process : group->processes) {
            const std::string pid = std::to_string(process.pid);
            if (!entry.second.second) {
                AssignProcess(process, index, assignFailing);
            }
            // Without cluster scheduling no process has clusters to prefer, and a kernel without the file
            // has none for any process: writing would only fail, once per process and period.
            if (!IsNodeIndex(index) || !IsSuportClusterSchedule() || preferredSetsUnavailable) {
                continue;
            }
            const std::vector<uint64_t>& llcs = processIdToLlc[process.pid];
            const WriteOutcome outcome = units[index].SetPidToLlc(process, llcs, cgroupManager.overwritten);
            if (outcome.kind == WriteOutcome::DONE) {
                log.logFunc(LOG_LEVEL_DEBUG, "Set process " + pid + " to llc " + VecToStr(llcs));
            } else if (outcome.kind == WriteOutcome::FAILED && outcome.error == ENOENT &&
                       IsDirectoryExists("/proc/" + pid)) {
                preferredSetsUnavailable = true;
                log.logFunc(LOG_LEVEL_WARN, "The kernel has no preferred CPU sets (/proc/" + pid +
                                                "/task/<tid>/preferred_cpuset): cluster schedule binds no process "
                                                "to llc");
            } else if (outcome.kind == WriteOutcome::FAILED) {
                // A refusal the change record said already would come again every period, and so would a failure
                // that lasts: each is said once, the record's again when the record says it again.
                const auto said = llcFailuresSaid.find(process.pid);
                if (said == llcFailuresSaid.end() || said->second != llcs) {
                    log.logFunc(LOG_LEVEL_WARN, "Failed to set process " + pid + " to llc " + VecToStr(llcs));
                }
                llcFailing[process.pid] = llcs;
            }
        }
    }
    assignFailuresSaid.swap(assignFailing);
    llcFailuresSaid.swap(llcFailing);
}

void LightTune::AssignProcess(const ProcessUnit& process, int index, std::map<int, int>& failing)
{
    // Every write to cgroup.procs holds every fork, exit and exec of the machine while it moves the process
    // (cgroup_threadgroup_rwsem), so a process already in its unit is not written again. Nor is one moved since the
    // period's look, or that was never where the policy moves processes from: one moved into a container in
    // between stays in it. A process whose cgroup cannot be read now has ended, or is of no known place. One the
    // look found in its unit, or outside the root and the units, is not to be moved whatever the file says now, so
    // a steady period reads no file for it.
    const std::string& seen = process.cpusetCgroup;
    if (seen == cgroupManager.GetCgroupUnits()[index].CgroupPath() || !cgroupManager.IsPlacedFrom(seen)) {
        return;
    }
    std::string now;
    if (!CpusetCgroupOf(process.pid, now) || now != seen) {
        return;
    }
    const std::string pid = std::to_string(process.pid);
    switch (cgroupManager.AssignPidToCgroup(process.pid, index)) {
    case MoveResult::MOVED:
        log.logFunc(LOG_LEVEL_DEBUG, "Assigned process " + pid + " to cgroup " + std::to_string(index));
        break;
    case MoveResult::ENDED:
        break;
    case MoveResult::FAILED: {
        // A move the kernel refuses is refused again every period while nothing changes.
        const auto said = assignFailuresSaid.find(process.pid);
        if (said == assignFailuresSaid.end() || said->second != index) {
            log.logFunc(LOG_LEVEL_WARN, "Failed to assign process " + pid + " to cgroup " + std::to_string(index));
        }
        failing[process.pid] = index;
        break;
    }
    }
}

void LightTune::Balance()
{
    if (preProcessIdToNumaNode.empty()) {
        return;
    }
    cgroupHistory.PushBack(cgroupManager.GetCgroupUnits());
    std::tie(minOfPeaks, maxOfTroughs) = GetLimitCycles();

    double total = 0;
    for (const auto& group : processController.GetProcessGroups()) {
        total += group.load;
    }
    log.logFunc(LOG_LEVEL_DEBUG, "system load: " + FloatToStr(total / OneCpuCycles(), FIXED_DECIMALS));
    if (NodeCapacity() > total) {
        log.logFunc(LOG_LEVEL_DEBUG, "system load is low, no need to balance");
        return;
    }
    if (maxOfTroughs <= MarginCycles() + minOfPeaks) {
        log.logFunc(LOG_LEVEL_DEBUG, "system is balanced, no need to balance");
        return;
    }
    log.logFunc(LOG_LEVEL_DEBUG, "system is not balanced, start to balance");
    NumaAdjust();
}

std::pair<double, double> LightTune::GetLimitCycles(int index) const
{
    return {cgroupHistory.GetMaxCycles(index), cgroupHistory.GetMinCycles(index)};
}

std::pair<double, double> LightTune::GetLimitCycles() const
{
    double peaks = NodeCapacity();
    double troughs = 0;
    const std::vector<CgroupUnit>& units = cgroupManager.cgroupUnits;
    for (int i = 0; i < TuneNumaInfo::GetInstance()->numaNum && static_cast<size_t>(i) < units.size(); ++i) {
        // A node without CPUs never carries load; its flat zero would make every other node look busy.
        if (!units[i].HasCpus()) {
            continue;
        }
        const auto limits = GetLimitCycles(i);
        peaks = std::min(peaks, limits.first);
        troughs = std::max(troughs, limits.second);
    }
    return {peaks, troughs};
}

double LightTune::MarginCycles() const
{
    return static_cast<double>(loadMargin > 0 ? static_cast<uint64_t>(loadMargin) : 0) * OneCpuCycles();
}

bool LightTune::IsMinLoadLessMax(double minLoad, double maxLoad) const
{
    return minLoad - MarginCycles() < maxLoad;
}

void LightTune::NumaAdjust()
{
    for (const auto& move : NumaAdjustMaxAndMin(cgroupManager.GetCgroupUnits())) {
        groupToCgroup[move.first] = move.second;
    }
}

std::map<int, CgroupPlace> LightTune::NumaAdjustMaxAndMin(std::vector<CgroupUnit>& units)
{
    std::map<int, CgroupPlace> moves;
    int most = -1;
    int least = -1;
    double mostCycles = 0;
    double leastCycles = NodeCapacity();
    for (int i = 0; i < TuneNumaInfo::GetInstance()->numaNum && static_cast<size_t>(i) < units.size(); ++i) {
        if (!units[i].HasCpus()) {
            continue;
        }
        if (units[i].usedCycles > mostCycles) {
            mostCycles = units[i].usedCycles;
            most = i;
        }
        if (units[i].usedCycles < leastCycles) {
            leastCycles = units[i].usedCycles;
            least = i;
        }
    }
    if (most >= 0 && least >= 0 && most != least) {
        AdjustDocker(most, least, moves, units);
        AdjustProcess(most, least, moves, units);
    }
    return moves;
}

void LightTune::AdjustDocker(int maxIndex, int minIndex, std::map<int, CgroupPlace>& moves,
                             std::vector<CgroupUnit>& units)
{
    std::vector<DockerInfo> candidates;
    for (const auto& entry : dockers) {
        if (entry.second.cgroupIdx == maxIndex && entry.second.assigned) {
            candidates.push_back(entry.second);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DockerInfo& a, const DockerInfo& b) { return a.memory < b.memory; });
    for (auto& docker : candidates) {
        if (!IsGroupSuitableForCgroup(docker, minIndex) ||
            !IsMinLoadLessMax(units[minIndex].usedCycles + docker.load, units[maxIndex].usedCycles - docker.load)) {
            continue;
        }
        UpdateCgroupData(docker, minIndex);
        uint64_t memory = 0;
        for (const auto& group : docker.processGroups) {
            memory = SaturatingAdd(memory, GetMigGroupMemory(group, units[maxIndex]));
        }
        units[maxIndex].usedCycles -= docker.load;
        units[maxIndex].usedMemory = SaturatingSub(units[maxIndex].usedMemory, memory);
        dockers[docker.id].cgroupIdx = minIndex;
        for (const auto& group : docker.processGroups) {
            moves[GroupIdOf(group)] = {minIndex, true};
        }
    }
}

void LightTune::AdjustProcess(int maxIndex, int minIndex, std::map<int, CgroupPlace>& moves,
                              std::vector<CgroupUnit>& units)
{
    for (auto& group : SortedByMemory(cgroupGroups[maxIndex])) {
        // A container's group moves only with its container (whose cpuset carries it); moved on its own it
        // would be taken out of the container's cgroup and, at exit, land in the root cpuset.
        if (group.processes.empty() || !group.processes.front().dockerId.empty()) {
            continue;
        }
        if (!IsGroupSuitableForCgroup(group, minIndex) ||
            !IsMinLoadLessMax(units[minIndex].usedCycles + group.load, units[maxIndex].usedCycles - group.load)) {
            continue;
        }
        UpdateCgroupData(group, minIndex);
        units[maxIndex].usedCycles -= group.load;
        units[maxIndex].usedMemory =
            SaturatingSub(units[maxIndex].usedMemory, GetMigGroupMemory(group, units[maxIndex]));
        moves[GroupIdOf(group)] = {minIndex, false};
    }
}

void LightTune::ClusterSchedule()
{
    std::vector<CgroupUnit>& units = cgroupManager.GetCgroupUnits();
    std::map<int, std::vector<const ProcessGroup*>> nodeGroups;
    for (const auto& entry : groupToCgroup) {
        const ProcessGroup* group = GroupById(entry.first);
        if (group != nullptr && !group->processes.empty() && IsNodeIndex(entry.second.first)) {
            nodeGroups[entry.second.first].push_back(group);
        }
    }
    for (auto& entry : nodeGroups) {
        CgroupUnit& unit = units[entry.first];
        // The clusters with the most free cycles first; between equals, the larger id.
        std::priority_queue<std::pair<double, uint64_t>> heap;
        for (const auto& cluster : unit.llcUnits) {
            heap.emplace(cluster.second.totalCycles - cluster.second.usedCycles, cluster.first);
        }
        for (const ProcessGroup* group : entry.second) {
            auto earlier = processIdToLlc.find(group->processes.front().pid);
            if (earlier != processIdToLlc.end() && unit.IsClusterAvailable(earlier->second, group->load)) {
                unit.UpdateLlcUsedCycles(earlier->second, group->load);
                continue;
            }
            double need = group->load;
            std::vector<uint64_t> chosen;
            while (!heap.empty()) {
                const auto top = heap.top();
                heap.pop();
                LlcUnit& llc = unit.llcUnits[top.second];
                chosen.push_back(top.second);
                if (need <= top.first) {
                    llc.usedCycles += need;
                    heap.emplace(llc.totalCycles - llc.usedCycles, top.second);
                    break;
                }
                llc.usedCycles += top.first;
                need -= top.first;
            }
            for (const auto& process : group->processes) {
                processIdToLlc[process.pid] = chosen;
                log.logFunc(LOG_LEVEL_DEBUG,
                            "process " + std::to_string(process.pid) + " bind to llc " + VecToStr(chosen));
            }
        }
    }
}
