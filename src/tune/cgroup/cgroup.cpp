/*
 * Models the machine as cpuset cgroups, one per NUMA node and one per socket. Each unit keeps its
 * capacity and its current use of CPU cycles and memory, and a node also keeps its last-level
 * cache clusters. BuildUnits derives the units from the topology and the cluster ids, Init creates
 * the directories, and placement code checks and charges capacity through the Is*Available and
 * Update* methods. Reset clears the charged use, and UpdateDynamicCgroupInfo recomputes memory use
 * from per-node free memory. Processes join a unit through cgroup.procs and threads get a
 * preferred_cpuset; other cgroups' cpuset files are written through `overwritten`, which Exit
 * restores after removing the units. HistoryCgroupInfo keeps recent copies of the units in a ring.
 */
#include "src/tune/cgroup/cgroup.h"

#include "src/common/procfs_util.h"
#include "src/common/util.h"
#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

// Root of the cgroup v1 cpuset hierarchy. Paths given to ModifyCgroupCpuset and ForgetCgroupCpuset
// are relative to it.
const char* const CPUSET_ROOT = "/sys/fs/cgroup/cpuset/";

namespace
{

const char* const PROCS_FILE = "/cgroup.procs";
const char* const NODE_PREFIX = "qx_node";
const char* const SOCKET_PREFIX = "qx_socket";
const mode_t CGROUP_DIR_MODE = 0755;

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    // Clamps at UINT64_MAX instead of wrapping, so a sum of frequencies or memory sizes never
    // comes out smaller than its parts.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t SaturatingSub(uint64_t a, uint64_t b)
{
    // Clamps at 0, so free memory above the recorded total gives 0 used rather than a wrapped huge
    // value.
    return a > b ? a - b : 0;
}

std::string JoinInts(const std::vector<int>& values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        // {0, 1, 2} gives "0,1,2", and an empty list gives an empty string. A unit's own cpuset
        // files take this form.
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return text;
}

// {0, 1, 2} gives "0,1,2,". Several such lists can be joined without adding a separator, as
// LlcCpuText does.
std::string EachFollowedByComma(const std::vector<int>& values)
{
    std::string text;
    for (int value : values) {
        text += std::to_string(value) + ",";
    }
    return text;
}

// The frequencies of the listed CPUs summed: the cycles per second they supply together.
uint64_t CyclesOfCpus(const TuneNumaInfo& info, const std::vector<int>& cpus)
{
    uint64_t sum = 0;
    for (int cpu : cpus) {
        // A CPU that is not valid, or that has no frequency entry, adds nothing instead of failing
        // the sum.
        if (info.IsValidCpu(cpu) && static_cast<size_t>(cpu) < info.cpuCycles.size()) {
            sum = SaturatingAdd(sum, info.cpuCycles[cpu]);
        }
    }
    return sum;
}

} // namespace

bool WriteToFile(const std::string& path, const std::string& text)
{
    // Any outcome other than DONE counts as failure. Callers read errno after a false result.
    return WriteKernelFile(path, text) == KernelWrite::DONE;
}

// Parses like a wrapping 32-bit signed integer: an optional sign, then digits up to the first
// other character, kept modulo 2^32 at each step, then sign-extended to 64 bits. For example,
// "12\n" gives 12, "-1" gives 0xFFFFFFFFFFFFFFFF, "4294967297" wraps to 1, and an empty or
// non-numeric word gives 0.
uint64_t ParseClusterId(const std::string& word)
{
    size_t at = 0;
    const bool negative = !word.empty() && word[0] == '-';
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        at = 1;
    }
    uint64_t magnitude = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
        magnitude = (magnitude * 10 + static_cast<uint64_t>(word[at] - '0')) & UINT32_MAX;
    }
    const auto low = static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(low)));
}

bool ReadClusterId(int cpu, uint64_t& id)
{
    std::string word;
    // An unreadable file gives false and leaves id untouched. BuildUnits then leaves that CPU out
    // of every cluster.
    if (!ReadStrFromFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/cluster_id", word)) {
        return false;
    }
    id = ParseClusterId(word);
    return true;
}

bool CgroupFile::IsCgroupFileExist() const
{
    return IsDirectoryExists(Dir());
}

bool CgroupFile::CreateCgroupFile(const CpuSetConfig& config, std::string& failure) const
{
    const auto cannot = [this, &failure](const char* what) {
        failure = std::string("cannot ") + what + " the cgroup directory " + Dir() + ": " + std::strerror(errno);
    };
    ChangeRecord& record = ChangeRecord::GetInstance();
    // A cgroup the record cannot hold is not made: a start after a crash could not remove it. The record has said
    // why its file takes no line (once); a refusal it said already for the path has no errno of its own.
    if (!record.DirectoryCreating(Dir())) {
        // errno is copied before strerror and the string building run.
        const int error = errno;
        failure = "the change record cannot hold the cgroup directory " + Dir() +
                  (error == REFUSAL_SAID ? std::string() : std::string(" (") + std::strerror(error) + ")") +
                  "; it is not made.";
        return false;
    }
    // One found here is configured as a new one would be: whatever set its lists before, its processes are
    // to run where the unit says.
    const bool found = IsCgroupFileExist();
    // An existing directory is reused without mkdir. Only a failed mkdir withdraws the record made
    // above, because nothing was created.
    if (!found && mkdir(Dir().c_str(), CGROUP_DIR_MODE) != 0) {
        cannot("make");
        record.DirectoryRemoved(Dir());
        return false;
    }
    if (!WriteCpuSetConfig(Dir(), config)) {
        cannot(found ? "take over" : "make");
        // Left in place, it is the next start's to take over or remove; the user has to clear what keeps it.
        int reason = 0;
        // The directory is removed whether it was made or found here. A successful removal also
        // withdraws the record, so failure grows only when the directory stays.
        if (!DeleteCgroupFile(reason)) {
            failure += std::string(reason == EBUSY ? "; it is left busy (" : "; it is left in place (") +
                       std::strerror(reason) + "): remove it, then start tarvelin again.";
        }
        return false;
    }
    return true;
}

bool CgroupFile::WriteCpuSetConfig(const std::string& dir, const CpuSetConfig& config)
{
    // cpus is written before mems, and the chain stops at the first failed write. In cgroup v1 a
    // cpuset takes processes only once both lists are set.
    return WriteToFile(dir + "/cpuset.cpus", JoinInts(config.cpus)) &&
           WriteToFile(dir + "/cpuset.mems", JoinInts(config.mems)) &&
           WriteToFile(dir + "/cpuset.memory_migrate", config.memoryMigrate ? "1" : "0");
}

MoveResult CgroupFile::AddProcessToCpuSet(int pid) const
{
    if (WriteToFile(Dir() + PROCS_FILE, std::to_string(pid))) {
        return MoveResult::MOVED;
    }
    // ESRCH means the process no longer exists, which callers can tell apart from a refused move.
    return errno == ESRCH ? MoveResult::ENDED : MoveResult::FAILED;
}

bool CgroupFile::DeleteCgroupFile(int& reason) const
{
    reason = 0;
    if (!RemoveCgroupDirectory(Dir())) {
        // The removal gives up without a call failing where the kernel keeps a process listed, so errno need not say
        // why the directory stays: the kernel's answer to one more rmdir, with the processes out, does.
        UniqueFd parent;
        std::string name;
        if (!OpenParentWithoutLinks(Dir(), parent, name)) {
            reason = errno;
            return false;
        }
        // ENOENT means the directory is already gone, which counts as removed.
        if (unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            reason = errno;
            return false;
        }
    }
    // The record entry is withdrawn only once the directory is known to be gone.
    ChangeRecord::GetInstance().DirectoryRemoved(Dir());
    return true;
}

void CgroupUnit::AddLlc(const Llc& llc, double capacity)
{
    // The first entry for a cluster id keeps its capacity; later duplicates are ignored.
    if (llcUnits.count(llc.id) != 0) {
        return;
    }
    LlcUnit unit;
    unit.totalCycles = capacity;
    unit.llc = llc;
    llcUnits.emplace(llc.id, unit);
}

bool CgroupUnit::IsClusterAvailable(const std::vector<uint64_t>& ids, double cycles) const
{
    // Free cycles are pooled over the listed clusters, and unknown ids add nothing. Clusters with
    // 3 and 4 free accept 7 but not 8. An empty list accepts only requests of 0 or less.
    double free = 0;
    for (uint64_t id : ids) {
        auto cluster = llcUnits.find(id);
        if (cluster != llcUnits.end()) {
            free += cluster->second.totalCycles - cluster->second.usedCycles;
        }
    }
    return cycles <= free;
}

void CgroupUnit::UpdateLlcUsedCycles(const std::vector<uint64_t>& ids, double cycles)
{
    for (uint64_t id : ids) {
        auto cluster = llcUnits.find(id);
        if (cluster == llcUnits.end()) {
            continue;
        }
        LlcUnit& llc = cluster->second;
        // Fills clusters in the listed order and spills the remainder into the next. With A at 8
        // of 10 and B at 0 of 10, charging 5 leaves A at 10 and B at 3. Cycles left after the last
        // listed cluster are not recorded.
        if (llc.totalCycles >= llc.usedCycles + cycles) {
            llc.usedCycles += cycles;
            return;
        }
        cycles -= llc.totalCycles - llc.usedCycles;
        llc.usedCycles = llc.totalCycles;
    }
}

std::string CgroupUnit::LlcCpuText(const std::vector<uint64_t>& ids) const
{
    std::string text;
    for (uint64_t id : ids) {
        auto cluster = llcUnits.find(id);
        if (cluster != llcUnits.end()) {
            text += EachFollowedByComma(cluster->second.llc.cpus);
        }
    }
    return text;
}

WriteOutcome CgroupUnit::SetPidToLlc(const ProcessUnit& unit, const std::vector<uint64_t>& ids,
                                     OverwrittenFiles& files) const
{
    // The CPUs of all listed clusters form one list: clusters {0,1} and {2,3} give "0,1,2,3,".
    const std::string text = LlcCpuText(ids);
    // The main thread goes first. If it fails, no other thread is tried.
    if (!SetTidToLlc(unit.pid, unit.pid, text, files)) {
        return WriteOutcome::Failure(errno);
    }
    for (const auto& thread : unit.threadPeriods) {
        const int tid = thread.first;
        // The main thread was written above, so its tid is skipped here.
        if (tid == unit.pid || SetTidToLlc(unit.pid, tid, text, files)) {
            continue;
        }
        const WriteOutcome failed = WriteOutcome::Failure(errno);
        // A thread sampled in this period may have ended since; only a live one failing counts.
        const bool gone = failed.kind == WriteOutcome::FAILED && failed.error == ENOENT &&
                          !IsDirectoryExists("/proc/" + std::to_string(unit.pid) + "/task/" + std::to_string(tid));
        if (!gone) {
            return failed;
        }
    }
    return {};
}

bool CgroupUnit::SetTidToLlc(int pid, int tid, const std::string& cpuList, OverwrittenFiles& files)
{
    // The thread's start time, read through its directory, tells it from a later thread of the same id when
    // its set is put back; the write goes through the same directory, so a later thread is never written.
    OverwrittenFiles::ThreadDir dir;
    return OverwrittenFiles::OpenThreadDir(pid, tid, dir) && files.WriteThreadFile(dir, "preferred_cpuset", cpuList);
}

void CgroupUnit::UpdateDynamicCgroupInfo()
{
    if (cgroupType == CGROUP_TYPE_NODE) {
        // A node unit's used memory is its total minus the node's free memory, clamped at 0. A
        // socket unit first sums the free memory of its nodes. Any other type counts as full.
        usedMemory = SaturatingSub(totalMemory, GetNumaFreeMem(static_cast<int>(cgroupId)));
    } else if (cgroupType == CGROUP_TYPE_SOCKET) {
        uint64_t free = 0;
        for (int node : cpuSetConfig.mems) {
            free = SaturatingAdd(free, GetNumaFreeMem(node));
        }
        usedMemory = SaturatingSub(totalMemory, free);
    } else {
        usedMemory = totalMemory;
    }
}

void CgroupUnit::Reset()
{
    // Totals stay as they are; only the use charged since the last reset is cleared, including
    // each cluster's.
    usedCycles = 0;
    usedMemory = 0;
    for (auto& cluster : llcUnits) {
        cluster.second.usedCycles = 0;
    }
}

bool CgroupManager::BuildUnits(const TuneNumaInfo& info, const std::function<bool(int, uint64_t&)>& clusterOf,
                               std::vector<CgroupUnit>& units)
{
    // Node i goes to index i with cgroupId i, and socket s goes to numaNum + s. units[node] below,
    // SocketUnitIndex and UpdateCycles all rely on this order.
    units.clear();
    bool clustersRead = true;
    std::vector<uint64_t> nodeCycles;
    for (int i = 0; i < info.numaNum; ++i) {
        const TuneNode* node = info.GetNode(i);
        CgroupUnit unit;
        unit.cgroupName = NODE_PREFIX + std::to_string(i);
        unit.cgroupType = CGROUP_TYPE_NODE;
        unit.cgroupId = static_cast<uint64_t>(i);
        unit.cpuSetConfig.mems = {i};
        if (node != nullptr) {
            unit.cpuSetConfig.cpus = node->cpus;
            // A node with no info gets no CPUs and no memory. A negative memory total is taken as
            // 0.
            unit.totalMemory = node->memTotalKb > 0 ? static_cast<uint64_t>(node->memTotalKb) : 0;
        }
        std::map<uint64_t, Llc> clusters;
        for (int cpu : unit.cpuSetConfig.cpus) {
            uint64_t id = 0;
            // A CPU without a readable cluster id still counts toward the node's cpus and cycles,
            // but joins no cluster, and the build reports false.
            if (!clusterOf(cpu, id)) {
                clustersRead = false;
                continue;
            }
            // operator[] groups CPUs by id and the map orders the clusters by id, so AddLlc sees
            // each cluster once, with all of its CPUs.
            Llc& llc = clusters[id];
            llc.id = id;
            llc.numaNode = i;
            llc.cpus.push_back(cpu);
        }
        for (const auto& cluster : clusters) {
            unit.AddLlc(cluster.second, static_cast<double>(CyclesOfCpus(info, cluster.second.cpus)));
        }
        nodeCycles.push_back(CyclesOfCpus(info, unit.cpuSetConfig.cpus));
        unit.totalCycles = static_cast<double>(nodeCycles.back());
        units.push_back(std::move(unit));
    }
    for (size_t s = 0; s < info.sockets.size(); ++s) {
        CgroupUnit unit;
        unit.cgroupName = SOCKET_PREFIX + std::to_string(s);
        unit.cgroupType = CGROUP_TYPE_SOCKET;
        unit.cgroupId = s;
        uint64_t cycles = 0;
        for (int node : info.sockets[s].nodes) {
            if (!info.IsValidNode(node)) {
                continue;
            }
            // This relies on IsValidNode admitting only indexes that have a node unit and a
            // nodeCycles entry.
            const CgroupUnit& nodeUnit = units[node];
            unit.cpuSetConfig.mems.push_back(node);
            unit.cpuSetConfig.cpus.insert(unit.cpuSetConfig.cpus.end(), nodeUnit.cpuSetConfig.cpus.begin(),
                                          nodeUnit.cpuSetConfig.cpus.end());
            // A socket's memory and cycles are the saturating sums of its nodes' values, and its
            // CPUs are joined in node order.
            unit.totalMemory = SaturatingAdd(unit.totalMemory, nodeUnit.totalMemory);
            cycles = SaturatingAdd(cycles, nodeCycles[node]);
        }
        unit.totalCycles = static_cast<double>(cycles);
        units.push_back(std::move(unit));
    }
    return clustersRead;
}

bool CgroupManager::Init(std::string& failure)
{
    cgroupUnits.clear();
    failure.clear();
    std::vector<CgroupUnit> units;
    const bool built = BuildUnits(*TuneNumaInfo::GetInstance(), ReadClusterId, units);
    for (auto& unit : units) {
        // A failing unit ends the loop. Units made before it stay in cgroupUnits, so Exit can
        // remove them.
        if (!unit.Init(failure)) {
            return false;
        }
        cgroupUnits.push_back(std::move(unit));
    }
    // Init also returns false when every unit was made but some cluster id could not be read.
    return built;
}

bool CgroupManager::Exit()
{
    // Every cgroup that can go goes: one that cannot must not keep the others' processes confined.
    std::vector<CgroupUnit> left;
    for (const auto& unit : cgroupUnits) {
        if (!unit.Exit()) {
            // A unit that could not be removed is kept, so a later Exit tries it again.
            left.push_back(unit);
        }
    }
    cgroupUnits.swap(left);
    // Other cgroups' and threads' files are restored whatever became of the units.
    overwritten.Restore();
    return cgroupUnits.empty();
}

int CgroupManager::SocketUnitIndex(uint64_t node) const
{
    const TuneNumaInfo* info = TuneNumaInfo::GetInstance();
    // A node id above INT_MAX cannot be passed to SocketOfNode, so it has no socket unit.
    if (node > static_cast<uint64_t>(INT_MAX)) {
        return -1;
    }
    const int socket = info->SocketOfNode(static_cast<int>(node));
    if (socket < 0) {
        return -1;
    }
    // Socket s is expected at numaNum + s. The range, type and id checks confirm it, since Init
    // may have stopped before building the sockets.
    const int64_t index = static_cast<int64_t>(info->numaNum) + socket;
    if (index >= static_cast<int64_t>(cgroupUnits.size())) {
        return -1;
    }
    const CgroupUnit& unit = cgroupUnits[index];
    const bool isItsSocket = unit.cgroupType == CGROUP_TYPE_SOCKET && unit.cgroupId == static_cast<uint64_t>(socket);
    return isItsSocket ? static_cast<int>(index) : -1;
}

void CgroupManager::UpdateCycles(double cycles, unsigned long index)
{
    if (index >= cgroupUnits.size()) {
        return;
    }
    CgroupUnit& unit = cgroupUnits[index];
    // Charging a node also charges its socket, so socket use includes charges made through its
    // nodes.
    unit.usedCycles += cycles;
    if (unit.cgroupType == CGROUP_TYPE_NODE) {
        const int socket = SocketUnitIndex(unit.cgroupId);
        if (socket >= 0) {
            cgroupUnits[socket].usedCycles += cycles;
        }
        return;
    }
    if (unit.cgroupType != CGROUP_TYPE_SOCKET) {
        return;
    }
    // Water-filling: the socket's least loaded nodes rise to a common level that holds the new cycles.
    std::vector<size_t> nodes;
    for (int node : unit.cpuSetConfig.mems) {
        // Only node units sitting at their own index and having CPUs take part. When none do, the
        // charge stays on the socket alone.
        const bool isNodeUnit = node >= 0 && static_cast<size_t>(node) < cgroupUnits.size() &&
                                cgroupUnits[node].cgroupType == CGROUP_TYPE_NODE &&
                                cgroupUnits[node].cgroupId == static_cast<uint64_t>(node);
        if (isNodeUnit && cgroupUnits[node].HasCpus()) {
            nodes.push_back(static_cast<size_t>(node));
        }
    }
    // The stable sort orders by current use, so nodes with equal use keep the order of the
    // socket's mems.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [this](size_t a, size_t b) { return cgroupUnits[a].usedCycles < cgroupUnits[b].usedCycles; });
    const double nodeCapacity = static_cast<double>(TuneNumaInfo::GetInstance()->maxCyclesPerNode);
    double sum = 0;
    // Step i asks whether the i least loaded nodes can rise to the next node's level, or to the
    // node capacity at the end, while absorbing the cycles. With uses 2, 5, 9, capacity 10 and 4
    // cycles: at i=1 the room is 5−2=3, which is too little; at i=2 it is 2·9−7=11, so both nodes
    // go to (4+7)/2=5.5. If even the capacity level cannot hold the cycles, no node changes.
    for (size_t i = 1; i <= nodes.size(); ++i) {
        sum += cgroupUnits[nodes[i - 1]].usedCycles;
        const double level = i < nodes.size() ? cgroupUnits[nodes[i]].usedCycles : nodeCapacity;
        if (cycles <= static_cast<double>(i) * level - sum) {
            const double common = (cycles + sum) / static_cast<double>(i);
            for (size_t j = 0; j < i; ++j) {
                cgroupUnits[nodes[j]].usedCycles = common;
            }
            return;
        }
    }
}

void CgroupManager::UpdateMemory(unsigned long kb, unsigned long index)
{
    if (index >= cgroupUnits.size()) {
        return;
    }
    CgroupUnit& unit = cgroupUnits[index];
    // A node charge is passed on to its socket. A socket charge is not spread over its nodes.
    unit.usedMemory = SaturatingAdd(unit.usedMemory, kb);
    if (unit.cgroupType == CGROUP_TYPE_NODE) {
        const int socket = SocketUnitIndex(unit.cgroupId);
        if (socket >= 0) {
            cgroupUnits[socket].usedMemory = SaturatingAdd(cgroupUnits[socket].usedMemory, kb);
        }
    }
}

bool CgroupManager::IsCyclesAvailable(double cycles, unsigned long index) const
{
    // An index out of range is never available.
    return index < cgroupUnits.size() && cgroupUnits[index].totalCycles >= cycles + cgroupUnits[index].usedCycles;
}

bool CgroupManager::IsMemoryAvailable(unsigned long kb, unsigned long index) const
{
    if (index >= cgroupUnits.size()) {
        return false;
    }
    const CgroupUnit& unit = cgroupUnits[index];
    // The first test guards the subtraction. When UpdateMemory has pushed used above total,
    // nothing more fits, instead of the difference wrapping to a huge free amount.
    return unit.usedMemory <= unit.totalMemory && kb <= unit.totalMemory - unit.usedMemory;
}

void CgroupManager::UpdateDynamicCgroupInfo()
{
    for (auto& unit : cgroupUnits) {
        unit.UpdateDynamicCgroupInfo();
    }
}

void CgroupManager::Reset()
{
    for (auto& unit : cgroupUnits) {
        unit.Reset();
    }
}

MoveResult CgroupManager::AssignPidToCgroup(int pid, int index) const
{
    // A negative or out-of-range index fails like a refused move.
    if (index < 0 || static_cast<size_t>(index) >= cgroupUnits.size()) {
        return MoveResult::FAILED;
    }
    return cgroupUnits[index].AssignPidToCgroup(pid);
}

bool CgroupManager::IsPlacedFrom(const std::string& cgroup) const
{
    return cgroup == "/" || std::any_of(cgroupUnits.begin(), cgroupUnits.end(),
                                        [&cgroup](const CgroupUnit& unit) { return unit.CgroupPath() == cgroup; });
}

WriteOutcome CgroupManager::ModifyCgroupCpuset(const std::string& path, int index, const FileIdentity& seenDir)
{
    if (index < 0 || static_cast<size_t>(index) >= cgroupUnits.size()) {
        return WriteOutcome::Failure(EINVAL);
    }
    const CgroupUnit& unit = cgroupUnits[index];
    const std::string dir = CPUSET_ROOT + path;
    OverwrittenFiles::CgroupDir opened;
    // cpus is written before mems, the first failure stops the chain, and the errno it left
    // becomes the outcome. The writes go through `overwritten`, the object Exit restores.
    const bool written = OverwrittenFiles::OpenCgroupDir(dir, seenDir, opened) &&
                         overwritten.WriteCgroupFile(opened, "cpuset.cpus", EachFollowedByComma(unit.GetCpuList())) &&
                         overwritten.WriteCgroupFile(opened, "cpuset.mems", EachFollowedByComma(unit.GetNumaList()));
    return written ? WriteOutcome{} : WriteOutcome::Failure(errno);
}

void CgroupManager::ForgetCgroupCpuset(const std::string& path)
{
    const std::string dir = CPUSET_ROOT + path;
    // Both files handed over here are the two that ModifyCgroupCpuset writes.
    overwritten.ForgetGone(dir + "/cpuset.cpus");
    overwritten.ForgetGone(dir + "/cpuset.mems");
}

void HistoryCgroupInfo::SetSize(size_t slots)
{
    // Drops every stored snapshot; head equal to tail means empty.
    history.assign(slots, {});
    head = 0;
    tail = 0;
}

void HistoryCgroupInfo::PushBack(const std::vector<CgroupUnit>& units)
{
    const uint64_t slots = history.size();
    if (slots == 0) {
        return;
    }
    history[tail] = units;
    tail = (tail + 1) % slots;
    // When tail catches up with head the ring is full, so the oldest snapshot is dropped. With N
    // slots at most N−1 snapshots are kept: 3 slots after pushing A, B and C hold B and C.
    if (tail == head) {
        head = (head + 1) % slots;
    }
}

double HistoryCgroupInfo::GetMinCycles(int index) const
{
    // 2^64 stands for "none". With no snapshot, or none holding index, the result stays above any
    // real use.
    double least = std::ldexp(1.0, 64);
    for (uint64_t at = head; at != tail && !history.empty(); at = (at + 1) % history.size()) {
        if (index >= 0 && static_cast<size_t>(index) < history[at].size()) {
            least = std::min(least, history[at][index].usedCycles);
        }
    }
    return least;
}

double HistoryCgroupInfo::GetMaxCycles(int index) const
{
    // Returns 0 when no snapshot holds index.
    double most = 0;
    for (uint64_t at = head; at != tail && !history.empty(); at = (at + 1) % history.size()) {
        if (index >= 0 && static_cast<size_t>(index) < history[at].size()) {
            most = std::max(most, history[at][index].usedCycles);
        }
    }
    return most;
}
