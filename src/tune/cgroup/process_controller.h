#pragma once

#include "pmu/pmu.h"
#include "src/common/config.h"
#include "src/common/logger.h"

#include <cstdint>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct Process {
    int pid = -1;
    std::string comm;
    std::string cmdline;
};

// One sampled process of the current tune period.
struct ProcessUnit : Process {
    // Index of its group in the controller's groups; -1 until the groups are built.
    int groupId = -1;
    // The summed sample periods (cycles) while samples arrive; cycles per second once the tune period
    // starts.
    double load = 0;
    uint64_t memory = 0;              // KB on all nodes
    std::vector<uint64_t> numaMemory; // KB per node, indexed by node number
    std::unordered_map<int, double> threadPeriods;
    // The container the process runs in; empty when it runs in none.
    std::string dockerId;
    // The cpuset cgroup the period found the process in, as its cgroup file names it ("/", "/qx_node1"); empty
    // when the file named none.
    std::string cpusetCgroup;
    ProcConf procConf;
};

// The processes of one configured group of process names, or a single unconfigured process.
struct ProcessGroup {
    std::vector<ProcessUnit> processes; // ascending pid
    double load = 0;
    uint64_t memory = 0;
    bool assigned = false;
};

// The container id a process's cgroup file names: the rest of the first line that contains "docker/",
// after that marker. Empty when no line names a container (or the rest is empty). A named id that is not a single safe
// path component (see IsSafeContainerId) sets `unsafe` and gives an empty id.
std::string ParseDockerId(std::istream& cgroupFile, bool& unsafe);
// The cpuset cgroup a process's cgroup file names: the cgroup of the line whose controllers include "cpuset" ("/" for
// the root, "/docker/<id>"); false when no line does.
bool ParseCpusetCgroup(std::istream& cgroupFile, std::string& cgroup);
// The cpuset cgroup /proc/<pid>/cgroup names now; false when the file cannot be read (the process has ended) or
// names none.
bool CpusetCgroupOf(int pid, std::string& cgroup);
// A container id that may become one component of a cgroup path: letters, digits, '_', '.', '-', and
// neither "." nor "..".
bool IsSafeContainerId(const std::string& id);

// Turns the cycle samples between two tune periods into process records and their groups. Group ids
// are dense: first the configured groups in configuration order (also when none of their processes
// runs), then one per other process in ascending pid order.
class ProcessController
{
public:
    void Init(const Conf& conf);
    // Adds one collection's samples: every record with a pid above 0 is a cycle sample of that process.
    void UpdateProcessData(const PmuData* data, int count, int intervalMs);
    // Builds the period's process records and groups from the samples.
    void ProcessDataHandle();
    std::vector<ProcessGroup>& GetProcessGroups() { return processGroups; }
    bool IsProcessHaveLoad(int pid) const { return processUnits.count(pid) != 0; }
    uint64_t GetCollectTime() const { return collectTime; }
    void Reset();

    void InitializeProcessUnits();
    void InitializeProcessGroups();

    std::map<int, ProcessUnit> processUnits;
    std::vector<ProcessGroup> processGroups;
    std::map<std::string, int> groupIds;
    uint64_t groupNum = 0;
    int configGroupNum = 0;
    // Milliseconds of collection since the last Reset.
    uint64_t collectTime = 0;
    Conf conf;
    Log log;

private:
    // The processes whose memory could not be read in the last period, said then: a process whose numa_maps
    // stays unreadable is said once for as long as it is sampled.
    std::set<int> memoryFailuresSaid;
};
