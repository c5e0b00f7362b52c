#pragma once

#include "src/common/config.h"
#include "src/common/logger.h"
#include "src/tune/cgroup/cgroup.h"
#include "src/tune/cgroup/docker_info.h"
#include "src/tune/cgroup/process_controller.h"
#include "src/tune/tune_policy.h"

#include <cstdint>
#include <map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

// Where a group is placed: the unit index of its cgroup, and whether it was placed as part of a
// container (whose own cpuset then moves it).
using CgroupPlace = std::pair<int, bool>;

// A unit as the placement queue offers it: a snapshot of its budget and its index.
using PlacementElement = std::pair<CgroupUnit, int>;

// True when `a` comes out of the queue after `b`: node cgroups before socket cgroups, then fewer used
// cycles, then less used memory, then the lower index.
struct PrioElementCompare {
    bool operator()(const PlacementElement& a, const PlacementElement& b) const;
};
using PlacementQueue = std::priority_queue<PlacementElement, std::vector<PlacementElement>, PrioElementCompare>;

// "[1, 2, 3]"; "[]" for no value.
template <typename T> std::string VecToStr(const std::vector<T>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return text + "]";
}

// The cgroup policy: keeps process groups and containers each on one NUMA node (or, when no node can
// hold them, one socket) through cpuset cgroups, from cycle samples alone. Every tune period it rebuilds
// processes, groups and containers, re-uses the previous placement where it still fits, places the rest
// on the least loaded cgroup, rebalances nodes that stayed apart for long, optionally picks last-level
// cache clusters, writes the result to the kernel and forgets the period's bookings.
class LightTune : public TunePolicy
{
public:
    bool Init(const Conf& newConf) override;
    // Hands the period's cycle samples, and only their collection time, to the process controller.
    void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& data,
                       std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) override;
    void Tune() override;
    // Removes the policy's cgroups, their processes back in the root cpuset, and puts back the containers'
    // lists and the threads' preferred CPU sets it wrote, where they still hold what it wrote.
    void Exit() override;

    void InitPmuEvents();
    // Makes or takes over the policy's cgroups; a directory that cannot be made is said in a line that names it.
    bool InitCgroup();
    void InitProcessController(const Conf& newConf) { processController.Init(newConf); }
    void CalculateTuneData();
    void Reset();
    bool IsSuportClusterSchedule() const { return conf.clusterSchedule; }

    // The period's groups with a process: to their containers, or to the plain groups.
    void CollectGroups();
    // Containers: the CPUs of each container's cpuset, read every tune period.
    void InitDockerInfo();
    // Looks whether the container's cgroup was made again since the last look (DockerInfo::CheckRecreated):
    // it then holds a new container, and the lists kept of the old one are forgotten.
    void CheckDockerRecreated(DockerInfo& docker);

    // Placement and binding.
    static uint64_t GetMigGroupMemory(const ProcessGroup& group, const CgroupUnit& unit);
    bool IsGroupSuitableForCgroup(const ProcessGroup& group, int index);
    bool IsGroupSuitableForCgroup(const DockerInfo& docker, int index);
    void UpdateCgroupData(ProcessGroup& group, int index);
    void UpdateCgroupData(DockerInfo& docker, int index);
    void CalProcessAffinity();
    void PreCalCgroup();
    void PreCalDockerCgroup();
    void PreCalProcessCgroup();
    void CalNewProcessesCgroup();
    int CalDockerCgroup(DockerInfo& docker, std::vector<CgroupUnit>& units, PlacementQueue& queue);
    void CalProcessesCgroup(ProcessGroup& group, int groupId, std::vector<CgroupUnit>& units, PlacementQueue& queue);
    void SaveCurrentTuneSolution();
    void CleanPreProcessIdToNumaNode();
    void BindProcessesToCgroup();

    // Balance and last-level-cache clusters.
    void Balance();
    // (largest, smallest) used cycles of a unit over the history.
    std::pair<double, double> GetLimitCycles(int index) const;
    // (smallest peak, largest trough) over the node units with CPUs.
    std::pair<double, double> GetLimitCycles() const;
    void NumaAdjust();
    std::map<int, CgroupPlace> NumaAdjustMaxAndMin(std::vector<CgroupUnit>& units);
    void AdjustDocker(int maxIndex, int minIndex, std::map<int, CgroupPlace>& moves, std::vector<CgroupUnit>& units);
    void AdjustProcess(int maxIndex, int minIndex, std::map<int, CgroupPlace>& moves, std::vector<CgroupUnit>& units);
    bool IsMinLoadLessMax(double minLoad, double maxLoad) const;
    void ClusterSchedule();

    Conf conf;
    ProcessController processController;
    CgroupManager cgroupManager;
    // The placement of the current tune period, by group id.
    std::map<int, CgroupPlace> groupToCgroup;
    // The placements of earlier tune periods, by pid.
    std::map<int, CgroupPlace> preProcessIdToNumaNode;
    // The clusters chosen for each process.
    std::map<int, std::vector<uint64_t>> processIdToLlc;
    // Copies of the groups booked on each unit in the current tune period.
    std::vector<std::vector<ProcessGroup>> cgroupGroups;
    std::map<std::string, DockerInfo> dockers;
    // The current period's groups that run in no container.
    std::vector<ProcessGroup> normalGroups;
    double minOfPeaks = 0;
    double maxOfTroughs = 0;
    // The imbalance, in CPUs, that the balance step tolerates.
    int loadMargin = 5;
    uint64_t tuneCount = 0;
    // Every how many tune periods placements of processes without samples are forgotten.
    uint64_t cleanPeriod = 1000;
    int historySize = 5;
    HistoryCgroupInfo cgroupHistory;
    Log log;

private:
    // Set when a live process had no preferred CPU set file: the kernel offers none, so none is written.
    bool preferredSetsUnavailable = false;

    bool IsNodeIndex(int index) const;
    bool IsUnitIndex(int index) const;
    // The load margin in cycles per second.
    double MarginCycles() const;
    // Books a group's or a container's groups on a unit for this tune period.
    void RecordPlacement(const ProcessGroup& group, int index, bool isDocker);
    // Where the process records of a group id are: the process controller's group, or null.
    const ProcessGroup* GroupById(int groupId);
    // Moves a plain process into the unit `index` when it is not there and still where the period found it, the
    // root cpuset or a unit; a move the kernel refuses goes into `failing`.
    void AssignProcess(const ProcessUnit& process, int index, std::map<int, int>& failing);

    // The processes whose move into a unit (pid -> unit index) and whose clusters (pid -> clusters) failed in the
    // last tune period, said then.
    std::map<int, int> assignFailuresSaid;
    std::map<int, std::vector<uint64_t>> llcFailuresSaid;
};
