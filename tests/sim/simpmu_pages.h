// The simulated machine's pages: inside a simulated machine, move_pages (the system call libnuma's
// move_pages makes through syscall) is answered from a page-to-node table instead of the host's one
// node, with the kernel's results:
//  - a query (no target nodes) gives each page's node, -EFAULT for an address no mapping covers and
//    -ENOENT for a mapped page that is not present (never touched, or swapped out);
//  - a move gives each page its target node and records it in the table; a page already there keeps
//    it; a target node without room for one more page gives -ENOMEM for that page, which stays and
//    counts in the call's result (pages not moved); a target that is no node of the machine (or one
//    without memory) fails the call with ENODEV, and then one outside the effective memory nodes of the
//    task's cpuset with EACCES (pages before it in the list are moved). The task's cpuset is the one its
//    /proc/<pid>/cgroup names: in a scratch tree (sim-machine --cpuset tree) the cgroup whose list names its
//    process, with the nodes of its cpuset.mems; on the kernel's hierarchy (--cpuset kernel) the thread's
//    own, with its cpuset.effective_mems, which name the host's nodes only, so that a node of the machine the
//    host lacks is refused to every task; without a hierarchy nothing confines a move. A query is never
//    refused;
//  - an unknown process fails the call with ESRCH, unknown flags with EINVAL.
// Pages the table was never told about lie where the page rule puts them; the table never makes a page
// present (a placed page that was never touched is still -ENOENT). Free memory per node starts
// from the machine's description; every move takes the page's size from its target node and gives it
// back to its source, and rewrites both nodes' meminfo files, so that readers of
// /sys/devices/system/node/nodeN/meminfo see the same free memory the table honours.
//
// Test-side use: place pages (PlacePages), choose the rule for the rest, set free memory, inject
// failures of whole calls or of single pages, and look at the calls made. All functions here take the
// simulation's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simpmu
{

// Where the pages the table does not know lie: all on `node`, or, when stripeBytes is not 0, in
// stripes of that many bytes dealt to the nodes in turn (node = address / stripeBytes mod nodes).
struct PageRule {
    unsigned node = 0;
    uint64_t stripeBytes = 0;
};

enum class PagesCall { ANY, QUERY, MOVE };

// One move_pages call as the simulation answered it.
struct MovePagesCall {
    int pid = 0; // as the caller gave it
    unsigned long count = 0;
    bool move = false; // target nodes were given
    long result = 0;
    int err = 0; // errno when result is -1
};

void SetPageRule(const PageRule& rule);
// Pages of [start, start + length) of process pid (rounded out to whole pages) lie on node.
void PlacePages(int pid, uint64_t start, uint64_t length, unsigned node);
// The node the table gives the page holding `address` (placed, or by the rule); it does not check
// that the page is mapped.
unsigned PageNode(int pid, uint64_t address);
// Pages per node of [start, start + length) of process pid, as PageNode gives them.
std::map<unsigned, uint64_t> PagesByNode(int pid, uint64_t start, uint64_t length);
void SetFreeKb(unsigned node, uint64_t kb);
uint64_t FreeKb(unsigned node);
// The next `times` move_pages calls of that kind fail with err (times < 0: every call).
void FailMovePages(int err, int times = 1, PagesCall which = PagesCall::ANY);
// The next `times` pages of [start, start + length) of process pid that a move reaches get -err and
// stay where they are (times < 0: every time). ENOMEM counts in the call's result as a page the
// kernel could not move; any other error, like the kernel's EBUSY or EACCES, shows only in the status.
void FailPages(int pid, uint64_t start, uint64_t length, int err, int times = 1);
// The calls answered since the last ResetPages, oldest first (at most the last 4096).
std::vector<MovePagesCall> MovePagesCalls();
// Forgets placements, faults and calls; the rule goes back to all pages on node 0 and free memory to
// the machine's description.
void ResetPages();

// The text of /proc/<pid>/numa_maps with its per-node page counts ("N<node>=<pages>") replaced: the
// pages of each mapping that `nodesOf(start, pages)` gives, where `pages` is the mapping's resident
// page count from the original text. Lines without counts stay as they are.
std::string RewriteNumaMaps(const std::string& text,
                            const std::function<std::map<unsigned, uint64_t>(uint64_t, uint64_t)>& nodesOf);

// Node of each page of the ranges of one address space; adjacent ranges on one node merge.
class NodeRanges
{
public:
    void Set(uint64_t start, uint64_t end, unsigned node);
    std::optional<unsigned> Find(uint64_t address) const;
    // Bytes per node of [start, end) that the ranges cover, and in `covered` their sum.
    std::map<unsigned, uint64_t> Bytes(uint64_t start, uint64_t end, uint64_t& covered) const;
    // The parts of [start, end) that no range covers.
    std::vector<std::pair<uint64_t, uint64_t>> Gaps(uint64_t start, uint64_t end) const;

private:
    std::map<uint64_t, std::pair<uint64_t, unsigned>> ranges_; // start -> (end, node)
};

// The table behind move_pages, owned by the simulated kernel and used under its lock.
class PageTable
{
public:
    // Whether move_pages of this process is answered here: inside a simulated machine.
    bool Active();
    // move_pages(pid, count, pages, nodes, status, flags): the call's result, with err set when it
    // is -1.
    long MovePages(int pid, unsigned long count, void* const* pages, const int* nodes, int* status, int flags,
                   int& err);

    void SetRule(const PageRule& rule);
    void Place(int pid, uint64_t start, uint64_t length, unsigned node);
    unsigned NodeOf(int pid, uint64_t address);
    std::map<unsigned, uint64_t> PagesByNode(int pid, uint64_t start, uint64_t length);
    void SetFreeKb(unsigned node, uint64_t kb);
    uint64_t FreeKb(unsigned node);
    void FailCalls(int err, int times, PagesCall which);
    void FailPages(int pid, uint64_t start, uint64_t length, int err, int times);
    std::vector<MovePagesCall> Calls() const;
    void Reset();
    // Changes whenever a page changes node, so that users can keep what they derived from the table.
    uint64_t Generation() const { return generation_; }

    // The workload's processes, whose numa_maps the simulation serves from the table.
    void ServeNumaMaps(const std::vector<int>& pids);
    bool ServesNumaMapsOf(int pid) const;
    // The simulated /proc/<pid>/numa_maps; false when the real one cannot be read.
    bool NumaMaps(int pid, std::string& text);

private:
    struct PageFault {
        int pid;
        uint64_t start;
        uint64_t end;
        int err;
        int times;
    };
    struct CallFault {
        int err;
        int times;
        PagesCall which;
    };

    void ReadMachine();
    unsigned RuleNode(uint64_t address) const;
    std::optional<int> TakePageFault(int pid, uint64_t page);
    // The nodes a move of the task's pages may target, by node, as cpuset_mems_allowed gives them: none (no
    // value) where the machine has no cpuset hierarchy. False when the task's cgroup cannot be read (it is gone).
    bool CpusetMems(int pid, int tgid, std::optional<std::vector<bool>>& allowed) const;
    long Move(int tgid, unsigned long count, void* const* pages, const int* nodes,
              const std::optional<std::vector<bool>>& allowed, int* status, int& err);
    void WriteMeminfo(unsigned node) const;
    void Record(const MovePagesCall& call);

    bool machineRead_ = false;
    std::vector<uint64_t> totalKb_; // per node of the machine; empty outside a simulated machine
    std::vector<uint64_t> freeKb_;
    PageRule rule_;
    std::map<int, NodeRanges> placed_; // by process id (thread group)
    std::vector<PageFault> pageFaults_;
    std::vector<CallFault> callFaults_;
    std::vector<MovePagesCall> calls_;
    std::vector<int> numaMapsPids_;
    uint64_t generation_ = 0;
};

} // namespace simpmu
