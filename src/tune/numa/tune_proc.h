#pragma once

#include "src/common/config.h"
#include "src/common/procfs_util.h"
#include "src/tune/numa/flat_index.h"
#include "src/tune/numa/tune_pa.h"
#include "src/tune/numa/tune_thread.h"
#include "src/tune/tune_numa_info.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Reads the stat of thread `tid` of process `pid`; GetThreadStat on the real system.
using ThreadStatReader = bool (*)(int pid, int tid, TaskStat& stat);

// What the page query of a collection needs of one SPE sample. The sample arrays belong to the
// collection library and are freed after every loop: nothing points into them.
struct SpeRef {
    int tid = -1;
    // The sample's data address.
    uint64_t va = 0;
    // The sample's number among the collection's usable SPE samples: where its page record is found.
    uint32_t sample = 0;
    // The entry of the process's page query that asks for its page.
    uint32_t queryEntry = 0;
};

// One sampled process and its threads.
struct Proc {
    explicit Proc(size_t nodeCount) : nodeCount(nodeCount) {}

    // The record of thread `tid`, created with the defaults when absent.
    Thread& GetThread(int threadId) { return threads.try_emplace(threadId, nodeCount).first->second; }

    // The process's pid is known and its configuration was read in two tune cycles.
    bool IsInit() const;
    // Neither a kernel thread (parent 2) nor without a parent.
    bool IsUserProcess() const;
    // After every collection: ages every thread's decayed cycles and access counts.
    void Decay();
    // At the end of every tune cycle: clears what the cycle counted; loads and placements stay.
    void Reset();
    // Per node (out arrives with one zero per node): with migrate-all-memory, the resident pages per
    // node while the process has no target, else 1000 on its target node; otherwise the summed access
    // counts of its threads.
    void GetSummary(std::vector<uint32_t>& out) const;
    // The [start, end) ranges of every private mapping of the process; false when its maps cannot be
    // read. Their pages are walked a bounded number at a time (RangePages): a large process has
    // millions.
    bool GetPrivateRanges(std::vector<std::pair<uint64_t, uint64_t>>& out) const;
    // Drops the threads of process `procPid` that no longer run (gone or zombies), whose id now names
    // another thread, or that no cycle sample placed on a node; all of them when the pid now names
    // another process. Their ids go to `removed`, their cycles of this tune cycle to `untuned` of their
    // node. The start times of the process and of the threads found for the first time are recorded.
    void CleanInvalidThreads(int procPid, std::vector<int>& removed, std::vector<uint64_t>& untuned,
                             ThreadStatReader read = GetThreadStat);
    // At the start of a tune cycle, for a process with threads: the cycle's total cycles, every thread's
    // lean toward its node, and for a thread seen for the first time whether others bound it.
    void PrepareLoad(int procPid, const cpu_set_t& allCpus);
    // Percent of the process's sampled pages of this cycle that several of its threads share.
    void CalcAccessRatio();
    // Whether the process should be placed on a whole socket.
    bool SuggestBindSocket(bool bindSocket, uint64_t intervalMs, const TuneNumaInfo& numa) const;
    // Records a page this process touched in this tune cycle, once however often it was sampled;
    // `page` is a record of this cycle. Most pages are one process's: the record tells whether the
    // first process to locate it was this one, and only pages that several processes located are
    // looked up in the index. A record never outlives a process that located it: processes are
    // dropped only in a tune cycle, which forgets every record at its end.
    void AddPageRef(TunePa* page)
    {
        if (page->firstRef == this) {
            return;
        }
        if (page->firstRef == nullptr) {
            page->firstRef = this;
            pageRefs.push_back(page);
            return;
        }
        AddSharedPageRef(page);
    }

    std::string name = "unknown";
    std::string cmdline;
    // How often the configuration was read; stops at 2.
    int configReads = 0;
    int ppid = -1;
    int pid = -1;
    // The process's start time, recorded at its first preparation: a record is of the process that
    // started then, never of a later one given the same pid. 0 until then.
    uint64_t startTime = 0;
    // By thread id: every walk over the threads goes in ascending id.
    std::map<int, Thread> threads;
    // Ids of the threads given a node in the current tune cycle, for the migration to bind.
    std::set<int> toMigrate;
    // Ids of the threads whose CPU affinity this policy has set.
    std::set<int> boundTids;
    // The process has a target node from an earlier decision.
    bool placed = false;
    // Node chosen for the process (process and group placements only).
    int targetNode = -1;
    // Node the process's pages were last moved to.
    int memNode = -1;
    // Index of the configured group the process belongs to.
    int groupId = -1;
    // The SPE samples of the current collection, and the addresses of the page query made of them,
    // each page once. Their storage is kept from one collection to the next.
    std::vector<SpeRef> speSamples;
    std::vector<void*> speVas;
    // Pages of this process located in the current tune cycle, each once.
    std::vector<TunePa*> pageRefs;
    uint32_t accessRatio = 0;
    // Sampled pages of the cycle by PaType.
    std::array<uint32_t, PA_TYPE_COUNT> paTypeCount{};
    // Cycles of all threads in the current tune cycle.
    uint64_t totalCycles = 0;
    // The configuration entry of the process; needTune holds whether it is tuned.
    ProcConf procConf;
    // The last placement of the process was on a socket.
    bool socketBound = false;
    BindToType bindType = BIND_TO_NONE;
    size_t nodeCount;

private:
    // AddPageRef of a page another process located first.
    void AddSharedPageRef(TunePa* page);

    // The pages of pageRefs, by address; kept from one tune cycle to the next.
    FlatIndex pageRefSet;
};

// Unsigned 64-bit hexadecimal number at the start of the text (after white space); 0 without a digit.
uint64_t GetHex(const std::string& text);
// The negated page size: every address bit above the page offset.
int64_t GetPageMask();
// The [start, end) ranges of the private mappings of a maps file ("/proc/<pid>/maps" text).
std::vector<std::pair<uint64_t, uint64_t>> ParsePrivateRanges(std::istream& maps);
// The page addresses of [start, end) ranges, in order, handed out a bounded number at a time so that
// no list of every page of a large process is ever held at once.
class RangePages
{
public:
    RangePages(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t pageSize);
    // The number of pages of all ranges.
    uint64_t Count() const { return count; }
    // Replaces `out` with the next at most `max` page addresses; false (and `out` empty) when none is left.
    bool Next(size_t max, std::vector<void*>& out);

private:
    // Pages of a range: counted, not stepped to the end, so that a range reaching the top of the
    // address space cannot wrap around.
    uint64_t PagesOf(size_t index) const;

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t pageSize;
    uint64_t count = 0;
    // The next page: its range and its index in that range.
    size_t range = 0;
    uint64_t page = 0;
};
// The CPU count of one node, as the placement rules measure it: that of the first node with CPUs, the
// node whose capacity maxCyclesPerNode is; 0 without such a node.
int NodeCpuCount(const TuneNumaInfo& numa);
