/*
 * Keeps the per-process records of the NUMA tuner between collections and tune cycles. PrepareLoad
 * opens a tune cycle with the process's cycle total and each thread's lean toward its node. Reset
 * closes the cycle, and Decay ages loads after every collection. CleanInvalidThreads drops threads
 * whose ids died or were reused. The summary, access ratio and socket test feed the placement.
 * Private mappings are read from the process's maps file and handed out a bounded batch of pages
 * at a time by RangePages.
 */
#include "src/tune/numa/tune_proc.h"

#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"

#include <unistd.h>

#include <limits>
#include <sstream>
#include <utility>

namespace
{

// Aged once per collection: a load halves in two collections.
const uint64_t DECAY_PERIODS_PER_COLLECT = 16;
const int KERNEL_THREAD_PARENT = 2;
const int PERCENT = 100;
// Permissions of a maps line: "rwxp", the fourth 'p' for a private mapping.
const size_t MAPS_PERMISSION_CHARS = 4;
const char MAPS_PRIVATE = 'p';
const int64_t DEFAULT_PAGE_SIZE = 4096;
// Placement of a whole process on a socket: threads beyond 1.5 nodes' CPUs, cycles of at least 95 %
// of a node's capacity.
const float SOCKET_THREADS_PER_NODE_CPU = 1.5F;
const float SOCKET_LOAD_OF_NODE = 0.95F;
const float MS_PER_SECOND = 1000.0F;
// A thread's access counts lean toward the node it runs on by this much at every preparation.
const uint32_t RUNNING_NODE_BIAS = 20;

} // namespace

bool Proc::IsInit() const
{
    return pid != -1 && configReads > 1;
}

bool Proc::IsUserProcess() const
{
    return ppid != KERNEL_THREAD_PARENT && ppid > 0;
}

void Proc::Decay()
{
    for (auto& entry : threads) {
        Thread& thread = entry.second;
        // Access counts age like the cycles, so a lean toward a node fades unless new samples
        // renew it; the result is narrowed back to 32 bits.
        thread.decayedCycles = DecayLoad(thread.decayedCycles, DECAY_PERIODS_PER_COLLECT);
        for (auto& count : thread.access) {
            count = static_cast<uint32_t>(DecayLoad(count, DECAY_PERIODS_PER_COLLECT));
        }
    }
}

void Proc::Reset()
{
    // Only the cycle's counts go: decayed cycles, access counts and placements carry over to the
    // next tune cycle.
    accessRatio = 0;
    paTypeCount.fill(0);
    pageRefs.clear();
    pageRefSet.Clear();
    for (auto& entry : threads) {
        entry.second.cycles = 0;
    }
}

void Proc::GetSummary(std::vector<uint32_t>& out) const
{
    const int nodes = static_cast<int>(out.size());
    // With migrate-all-memory the answer is where the memory is. Given 4 nodes and target 2, `out`
    // becomes {0,0,1000,0}. A target outside [-1, nodes) leaves every count zero.
    if (procConf.migrateAllMemory) {
        if (targetNode == -1) {
            ProcessGetMemDistribution(pid, out, nodes);
        } else if (targetNode >= 0 && targetNode < nodes) {
            out[targetNode] = 1000;
        }
        return;
    }
    for (const auto& entry : threads) {
        const std::vector<uint32_t>& access = entry.second.access;
        // Bounded by both sizes, so a thread with fewer counts adds only to its first nodes.
        for (size_t i = 0; i < out.size() && i < access.size(); ++i) {
            out[i] = SaturatingAdd(out[i], access[i]);
        }
    }
}

bool Proc::GetPrivateRanges(std::vector<std::pair<uint64_t, uint64_t>>& out) const
{
    // Emptied first, so a false return leaves `out` empty.
    out.clear();
    RegularFileStream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps.IsOpen()) {
        return false;
    }
    out = ParsePrivateRanges(maps);
    return true;
}

void Proc::CleanInvalidThreads(int procPid, std::vector<int>& removed, std::vector<uint64_t>& untuned,
                               ThreadStatReader read)
{
    // The main thread's start time is the process's. A process that no longer exists loses its threads
    // one by one below; one whose pid is now another's loses them all.
    TaskStat stat;
    // If the main thread's stat cannot be read, `reused` stays false and each thread is judged by
    // its own read.
    bool reused = false;
    if (read(procPid, procPid, stat)) {
        if (startTime == 0) {
            startTime = stat.startTime;
        }
        reused = stat.startTime != startTime;
    }
    for (auto it = threads.begin(); it != threads.end();) {
        Thread& thread = it->second;
        // A thread stays only if it has a node and still runs with its recorded start time. Say it
        // recorded 500 but its stat now says 900: the id names a new thread, and it is dropped.
        if (!reused && thread.node != -1 && read(procPid, it->first, stat) && !stat.IsZombie() &&
            (thread.startTime == 0 || thread.startTime == stat.startTime)) {
            thread.startTime = stat.startTime;
            ++it;
            continue;
        }
        removed.push_back(it->first);
        // Cycles of a thread whose node lies outside `untuned` are dropped with it.
        if (thread.node >= 0 && static_cast<size_t>(thread.node) < untuned.size()) {
            untuned[thread.node] += thread.cycles;
        }
        // Erase hands back the next entry, so the walk continues without a stale iterator.
        it = threads.erase(it);
    }
}

void Proc::PrepareLoad(int procPid, const cpu_set_t& allCpus)
{
    totalCycles = 0;
    for (auto& [id, thread] : threads) {
        // A tid of -1 marks a thread not yet prepared. It is set below, so the affinity check runs
        // once per thread.
        if (thread.tid == -1) {
            thread.boundByOthers = ThreadAffinityBound(id, allCpus);
        }
        if (thread.node >= 0 && static_cast<size_t>(thread.node) < thread.access.size()) {
            // Each preparation adds 20 to the running node's count, so a thread with few samples
            // still leans toward where it runs.
            thread.access[thread.node] = SaturatingAdd(thread.access[thread.node], RUNNING_NODE_BIAS);
        }
        totalCycles += thread.cycles;
        thread.tid = id;
    }
    pid = procPid;
}

void Proc::CalcAccessRatio()
{
    uint64_t sum = 0;
    for (uint32_t count : paTypeCount) {
        sum += count;
    }
    // Without samples, the ratio stays as Reset left it.
    if (sum == 0) {
        return;
    }
    // Multiplied in 64 bits before dividing, so no percent is lost. Counts {10, 30, 10} give
    // 30*100/50 = 60.
    accessRatio = static_cast<uint32_t>(static_cast<uint64_t>(paTypeCount[PA_TYPE_THREADS]) * PERCENT / sum);
}

bool Proc::SuggestBindSocket(bool bindSocket, uint64_t intervalMs, const TuneNumaInfo& numa) const
{
    if (procConf.algorithm == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED) {
        return true;
    }
    // Only the AUTO algorithm ignores the caller's flag; any other algorithm needs the flag and
    // configuration id 0.
    if (procConf.algorithm != PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO && (!bindSocket || procConf.confId != 0)) {
        return false;
    }
    // Take 8 CPUs per node, 1e9 cycles per node, and 1000 ms: a process needs more than 12 threads
    // and at least 0.95e9 cycles.
    const float manyThreads = SOCKET_THREADS_PER_NODE_CPU * static_cast<float>(NodeCpuCount(numa));
    const float busy = static_cast<float>(numa.maxCyclesPerNode) * SOCKET_LOAD_OF_NODE *
                       static_cast<float>(intervalMs) / MS_PER_SECOND;
    return static_cast<float>(threads.size()) > manyThreads && static_cast<float>(totalCycles) >= busy;
}

void Proc::AddSharedPageRef(TunePa* page)
{
    bool inserted = false;
    // Keyed by the record's address; the stored value is unused.
    pageRefSet.Insert(reinterpret_cast<uintptr_t>(page), 0, inserted);
    if (inserted) {
        pageRefs.push_back(page);
    }
}

uint64_t GetHex(const std::string& text)
{
    std::istringstream in(text);
    uint64_t value = 0;
    if (!(in >> std::hex >> value)) {
        return 0;
    }
    return value;
}

int64_t GetPageMask()
{
    // The page size is asked once; if sysconf fails, the size is 4096. For 4096 the mask clears
    // the low 12 bits when ANDed with an address.
    static const int64_t MASK = [] {
        long size = sysconf(_SC_PAGESIZE);
        return -(size > 0 ? static_cast<int64_t>(size) : DEFAULT_PAGE_SIZE);
    }();
    return MASK;
}

std::vector<std::pair<uint64_t, uint64_t>> ParsePrivateRanges(std::istream& maps)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream words(line);
        std::string range;
        std::string permissions;
        words >> range >> permissions;
        // The line "7f00-7f10 rw-p …" yields (0x7f00, 0x7f10). A range without a dash stays 0-0
        // and fails `start < end`.
        const size_t dash = range.find('-');
        uint64_t start = 0;
        uint64_t end = 0;
        if (dash != std::string::npos) {
            start = GetHex(range.substr(0, dash));
            end = GetHex(range.substr(dash + 1));
        }
        if (permissions.size() == MAPS_PERMISSION_CHARS && permissions[3] == MAPS_PRIVATE && start < end) {
            ranges.emplace_back(start, end);
        }
    }
    return ranges;
}

RangePages::RangePages(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t pageSize)
    : ranges(std::move(ranges)), pageSize(pageSize)
{
    // The parameter of the same name was moved from, so the member is read.
    for (size_t i = 0; i < this->ranges.size(); ++i) {
        count += PagesOf(i);
    }
}

uint64_t RangePages::PagesOf(size_t index) const
{
    const auto& [start, end] = ranges[index];
    if (pageSize == 0 || end <= start) {
        return 0;
    }
    // Rounds up without adding to `end`. For 0x1000 to 0x2800 with 4096-byte pages: 1 whole page
    // plus 1 partial page = 2.
    return (end - start) / pageSize + ((end - start) % pageSize != 0 ? 1 : 0);
}

bool RangePages::Next(size_t max, std::vector<void*>& out)
{
    out.clear();
    while (out.size() < max && range < ranges.size()) {
        // Exhausted and empty ranges are stepped over; `range` and `page` persist, so the next
        // call resumes where this one stopped.
        if (page >= PagesOf(range)) {
            ++range;
            page = 0;
            continue;
        }
        out.push_back(reinterpret_cast<void*>(ranges[range].first + page * pageSize));
        ++page;
    }
    return !out.empty();
}

int NodeCpuCount(const TuneNumaInfo& numa)
{
    for (const TuneNode& node : numa.nodes) {
        if (node.cpuNum > 0) {
            return node.cpuNum;
        }
    }
    return 0;
}
