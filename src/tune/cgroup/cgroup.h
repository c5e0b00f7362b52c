#pragma once

#include "src/tune/cgroup/overwritten_files.h"
#include "src/tune/cgroup/process_controller.h"
#include "src/tune/tune_numa_info.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The cgroup version 1 cpuset hierarchy the policy's cgroups and the containers' cgroups live in.
extern const char* const CPUSET_ROOT;

// Replaces the content of a kernel file (WriteKernelFile): true only when the whole text went in and the
// file closed without error; on failure errno tells why (the kernel refuses a value in the write, a file it
// lacks in the open).
bool WriteToFile(const std::string& path, const std::string& text);

// The cluster id the kernel gives a CPU: the leading decimal number of the word (optionally signed; no
// digits give 0), taken as a 32-bit signed value.
uint64_t ParseClusterId(const std::string& word);
// Reads the cluster id of a CPU from its topology; false when the file cannot be opened.
bool ReadClusterId(int cpu, uint64_t& id);

enum CgroupType : int { CGROUP_TYPE_NODE = 0, CGROUP_TYPE_SOCKET = 1 };

struct CpuSetConfig {
    std::vector<int> mems;
    std::vector<int> cpus;
    bool memoryMigrate = true;
};

// One last-level-cache cluster: its CPUs of one node, in the order of the node's CPU list.
struct Llc {
    uint64_t id = 0;
    int numaNode = -1;
    std::vector<int> cpus;
};

// The cycle budget of one cluster within a tune period.
struct LlcUnit {
    double usedCycles = 0;
    double totalCycles = 0;
    Llc llc;
};

// What became of a move of a process into a cgroup.
enum class MoveResult {
    MOVED,
    // The process has ended meanwhile: nothing was left to move.
    ENDED,
    FAILED,
};

// A cpuset cgroup directory under CPUSET_ROOT.
class CgroupFile
{
public:
    std::string Dir() const { return CPUSET_ROOT + cgroupName; }
    // The cgroup as a process's cgroup file names it ("/qx_node0").
    std::string CgroupPath() const { return "/" + cgroupName; }
    bool IsCgroupFileExist() const;
    // Creates the directory, or takes over one found there (left by a killed daemon, or made by someone
    // else), and configures it; a directory whose configuration fails is removed again. The directory is
    // in the daemon's change record from before it is taken until it is removed. On failure `failure` is a
    // line that names the directory and the reason, and says when it is left in place because it cannot be
    // removed.
    bool CreateCgroupFile(const CpuSetConfig& config, std::string& failure) const;
    static bool WriteCpuSetConfig(const std::string& dir, const CpuSetConfig& config);
    // Writes a process into the cgroup's list.
    MoveResult AddProcessToCpuSet(int pid) const;
    // Moves every process back to the root cpuset and removes the directory (RemoveCgroupDirectory); a directory
    // gone already is removed. False when it stays, with `reason` the kernel's: the errno of one more removal, made
    // once the processes are out (EBUSY while a process or a cgroup is in it).
    bool DeleteCgroupFile(int& reason) const;
    bool DeleteCgroupFile() const
    {
        int reason = 0;
        return DeleteCgroupFile(reason);
    }

    std::string cgroupName;
};

// A cpuset cgroup of a NUMA node or a socket, with the cycle (per second) and memory (KB) budgets the
// placement books on it during a tune period.
class CgroupUnit : public CgroupFile
{
public:
    // Creates or takes over the unit's directory, with the unit's CPUs and nodes.
    bool Init(std::string& failure) const { return CreateCgroupFile(cpuSetConfig, failure); }
    bool Exit() const { return DeleteCgroupFile(); }
    MoveResult AssignPidToCgroup(int pid) const { return AddProcessToCpuSet(pid); }
    const std::vector<int>& GetCpuList() const { return cpuSetConfig.cpus; }
    const std::vector<int>& GetNumaList() const { return cpuSetConfig.mems; }
    // A unit of no CPU can run nothing, whatever its budget says.
    bool HasCpus() const { return !cpuSetConfig.cpus.empty(); }

    // Adds a cluster with its capacity (cycles per second) unless one of its id is there.
    void AddLlc(const Llc& llc, double capacity);
    // Whether the listed clusters have `cycles` free between them. An id the unit does not know has no
    // room.
    bool IsClusterAvailable(const std::vector<uint64_t>& ids, double cycles) const;
    // Books `cycles` on the listed clusters in order, filling each before the next; what is left at the
    // end is dropped.
    void UpdateLlcUsedCycles(const std::vector<uint64_t>& ids, double cycles);
    // Writes the CPUs of the listed clusters as the preferred CPU list of the process and of each of its
    // sampled threads, each kept in `files` as found. A thread that has exited is skipped; any other
    // failure stops the writes, and is the outcome.
    WriteOutcome SetPidToLlc(const ProcessUnit& unit, const std::vector<uint64_t>& ids, OverwrittenFiles& files) const;
    static bool SetTidToLlc(int pid, int tid, const std::string& cpuList, OverwrittenFiles& files);
    // The text SetPidToLlc writes: every CPU of the listed clusters followed by ",".
    std::string LlcCpuText(const std::vector<uint64_t>& ids) const;

    void UpdateDynamicCgroupInfo();
    void Reset();

    int cgroupType = CGROUP_TYPE_NODE;
    CpuSetConfig cpuSetConfig;
    uint64_t cgroupId = 0;
    uint64_t totalMemory = 0;
    uint64_t usedMemory = 0;
    double totalCycles = 0;
    double usedCycles = 0;
    std::map<uint64_t, LlcUnit> llcUnits;
};

// Owns the policy's cgroups: one per NUMA node ("qx_node<i>", unit i) and then one per socket
// ("qx_socket<s>", unit numaNum + s). A unit index is a position in `cgroupUnits`.
class CgroupManager
{
public:
    // Builds the units of the machine and creates or takes over their directories. The directories are
    // taken before anything that can fail after them, so that the units whose directory was taken stay
    // for Exit whatever failed. A directory that cannot be made or taken over is said in `failure` (empty
    // for any other failure).
    bool Init(std::string& failure);
    // Removes every cgroup it can, and puts back the containers' lists and the preferred CPU sets it
    // overwrote; false when a cgroup could not be removed (those units stay).
    bool Exit();
    std::vector<CgroupUnit>& GetCgroupUnits() { return cgroupUnits; }

    // Books cycles on a unit. A node booking also books its socket; a socket booking raises its
    // least loaded nodes (with CPUs) to one common level, as far as their capacity allows.
    void UpdateCycles(double cycles, unsigned long index);
    // Books memory on a unit and, for a node, on its socket; saturating.
    void UpdateMemory(unsigned long kb, unsigned long index);
    bool IsCyclesAvailable(double cycles, unsigned long index) const;
    bool IsMemoryAvailable(unsigned long kb, unsigned long index) const;
    void UpdateDynamicCgroupInfo();
    void Reset();
    // Moves a process into a unit's cgroup; FAILED for an index of no unit.
    MoveResult AssignPidToCgroup(int pid, int index) const;
    // Whether a process's cgroup file naming `cgroup` puts the process where the policy moves processes from: the
    // root cpuset or a unit's cgroup.
    bool IsPlacedFrom(const std::string& cgroup) const;
    // Gives an outside cpuset cgroup (a container's, `path` relative to CPUSET_ROOT) the CPUs and nodes of
    // a unit, while its directory is still `seenDir`, the one the caller decided for: a cgroup made again
    // under the name since is another container's, and is not written (FAILED, ESTALE). An index of no unit
    // is FAILED with EINVAL.
    WriteOutcome ModifyCgroupCpuset(const std::string& path, int index, const FileIdentity& seenDir);
    // Forgets the lists kept of an outside cpuset cgroup (`path` relative to CPUSET_ROOT) if it is gone or
    // was made again since they were kept: a cgroup made under its name has lists of its own.
    void ForgetCgroupCpuset(const std::string& path);
    // The index of a node's socket unit; -1 when the node has no socket unit.
    int SocketUnitIndex(uint64_t node) const;

    // The units of a machine, without touching the cgroup hierarchy. `clusterOf` gives a CPU's cluster
    // id; false (a CPU whose cluster cannot be read) fails the build, which still builds every unit. A
    // node's capacity is the sum of its CPUs' frequencies, a cluster's the sum of its CPUs', a socket's
    // the sum of its nodes'.
    static bool BuildUnits(const TuneNumaInfo& info, const std::function<bool(int, uint64_t&)>& clusterOf,
                           std::vector<CgroupUnit>& units);

    std::vector<CgroupUnit> cgroupUnits;
    // What the policy wrote outside its cgroups, to be put back at Exit.
    OverwrittenFiles overwritten;
};

// The budgets of the last tune periods: a ring of `history.size()` slots that holds one snapshot fewer.
class HistoryCgroupInfo
{
public:
    void SetSize(size_t slots);
    void PushBack(const std::vector<CgroupUnit>& units);
    // The smallest and largest used cycles of a unit over the snapshots; 2^64 and 0 when there is none.
    double GetMinCycles(int index) const;
    double GetMaxCycles(int index) const;

    uint64_t head = 0;
    uint64_t tail = 0;
    std::vector<std::vector<CgroupUnit>> history;
};
