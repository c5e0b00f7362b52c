/*
 * Finds, while memory runs short, a node for each of up to numaNum of the system's largest
 * processes. IsEnable marks the nodes with CPUs as placeable and turns the step on when a node is
 * short. Prepare scans /proc for VmRSS, keeps the largest processes and, through AddCandidate and
 * RemoteCosts, costs each one from every node. CalPreferredNuma matches those costs to nodes into
 * the table that IsPidExist and ProcessPreferredNode read, which holds until Reset clears it along
 * with the costs and the state.
 */
#include "src/tune/numa/memory_balance_algorithm.h"

#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

namespace
{

// A node is short when free ≤ total × this: 200000 kB free of 1000000 kB is short.
const double SHORT_FREE_SHARE = 0.2;
// A status line's label is skipped up to its ':' within this many characters.
const size_t STATUS_LABEL_MAX = 100;

// Ascending resident memory; of equal sizes the higher pid counts as the smaller.
bool SmallerRss(const MemoryBalanceAlgorithm::Node& a, const MemoryBalanceAlgorithm::Node& b)
{
    return a.rss != b.rss ? a.rss < b.rss : a.pid > b.pid;
}

bool ReadVmRss(const std::string& pid, uint64_t& rssKb)
{
    RegularFileStream status("/proc/" + pid + "/status");
    return status.IsOpen() && MemoryBalanceAlgorithm::ParseVmRss(status, rssKb);
}

} // namespace

void MemoryBalanceAlgorithm::Init(int nodeCount)
{
    numaNum = std::max(nodeCount, 0);
    Reset();
}

void MemoryBalanceAlgorithm::Reset()
{
    costs.clear();
    preferred.clear();
    state = false;
}

bool MemoryBalanceAlgorithm::IsNodeShort(uint64_t freeKb, int64_t totalKb)
{
    return totalKb > 0 && static_cast<double>(freeKb) <= static_cast<double>(totalKb) * SHORT_FREE_SHARE;
}

bool MemoryBalanceAlgorithm::IsEnable(const std::vector<TuneNode>& nodes)
{
    // Rebuilt on each call: nodes past the given list stay placeable. state is only ever set here,
    // never cleared, so it goes back to false only through Reset.
    placeable.assign(static_cast<size_t>(numaNum), true);
    for (int i = 0; i < numaNum && i < static_cast<int>(nodes.size()); ++i) {
        placeable[i] = nodes[i].cpuNum > 0;
        if (IsNodeShort(GetNumaFreeMem(i), nodes[i].memTotalKb)) {
            state = true;
        }
    }
    return state;
}

bool MemoryBalanceAlgorithm::ParseVmRss(std::istream& status, uint64_t& rssKb)
{
    bool found = false;
    std::string line;
    while (std::getline(status, line)) {
        // The label may sit anywhere in the line. The value after the first ':' is read, and a
        // later VmRSS line overrides an earlier one.
        if (line.find("VmRSS:") == std::string::npos) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon >= STATUS_LABEL_MAX) {
            continue;
        }
        std::istringstream value(line.substr(colon + 1));
        uint64_t kb = 0;
        if (value >> kb) {
            rssKb = kb;
            found = true;
        }
    }
    return found;
}

std::vector<MemoryBalanceAlgorithm::Node> MemoryBalanceAlgorithm::Largest(const std::vector<Node>& candidates,
                                                                          int count)
{
    std::vector<Node> heap;
    if (count <= 0) {
        return heap;
    }
    // A min-heap of at most count + 1 records: the smallest leaves whenever there is one too many.
    auto greater = [](const Node& a, const Node& b) { return SmallerRss(b, a); };
    for (const Node& node : candidates) {
        heap.push_back(node);
        std::push_heap(heap.begin(), heap.end(), greater);
        // E.g. rss {5, 9, 7} with count 2 leaves {7, 9}: 5 is popped as the smallest once the
        // third record arrives.
        if (heap.size() > static_cast<size_t>(count)) {
            std::pop_heap(heap.begin(), heap.end(), greater);
            heap.pop_back();
        }
    }
    std::sort(heap.begin(), heap.end(), SmallerRss);
    return heap;
}

std::vector<uint64_t> MemoryBalanceAlgorithm::RemoteCosts(const std::vector<uint32_t>& pages,
                                                          const std::vector<std::vector<int>>& distance)
{
    std::vector<uint64_t> result(pages.size(), 0);
    for (size_t i = 0; i < pages.size(); ++i) {
        for (size_t k = 0; k < pages.size(); ++k) {
            // A node's own pages cost nothing, and missing or negative distances add nothing.
            // Pages {100, 50} with distances [[10, 20], [20, 10]] cost 20×50 = 1000 from node 0
            // and 20×100 = 2000 from node 1.
            if (k == i || k >= distance.size() || i >= distance[k].size() || distance[k][i] < 0) {
                continue;
            }
            result[i] += static_cast<uint64_t>(distance[k][i]) * pages[k];
        }
    }
    return result;
}

void MemoryBalanceAlgorithm::Prepare(const std::vector<std::vector<int>>& distance)
{
    std::vector<Node> found;
    // If /proc cannot be opened the pointer is null, nothing is found and no candidate is costed.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (proc) {
        const dirent* entry = readdir(proc.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        unsigned pid = 0;
        uint64_t rss = 0;
        // Entries that do not parse as a pid, pids beyond int range and processes without a
        // readable VmRSS are passed over.
        if (!StringToUint(name, pid) || pid > static_cast<unsigned>(INT32_MAX) || !ReadVmRss(name, rss)) {
            continue;
        }
        found.push_back({static_cast<int>(pid), rss});
    }
    // numaNum bounds the candidates, so there are never more processes than nodes to match.
    for (const Node& candidate : Largest(found, numaNum)) {
        std::vector<uint32_t> pages;
        ProcessGetMemDistribution(candidate.pid, pages, numaNum);
        AddCandidate(candidate.pid, pages, distance);
    }
}

void MemoryBalanceAlgorithm::AddCandidate(int pid, const std::vector<uint32_t>& pages,
                                          const std::vector<std::vector<int>>& distance)
{
    // Padded with zeros or cut to numaNum, so every cost vector has one entry per node.
    std::vector<uint32_t> perNode(static_cast<size_t>(numaNum), 0);
    std::copy_n(pages.begin(), std::min(pages.size(), perNode.size()), perNode.begin());
    costs[pid] = RemoteCosts(perNode, distance);
}

void MemoryBalanceAlgorithm::CalPreferredNuma()
{
    std::vector<NumaUinit> pairs;
    for (const auto& [pid, perNode] : costs) {
        for (size_t i = 0; i < perNode.size(); ++i) {
            pairs.push_back({static_cast<int>(i), pid, perNode[i]});
        }
    }
    // Cheapest first; equal costs in the order of pid and node, whatever the order of the table.
    std::sort(pairs.begin(), pairs.end(), [](const NumaUinit& a, const NumaUinit& b) {
        return std::tie(a.value, a.pid, a.node) < std::tie(b.value, b.pid, b.node);
    });
    // Nodes without CPUs start out taken, so no pair can claim them.
    std::vector<bool> taken(static_cast<size_t>(numaNum), false);
    for (size_t i = 0; i < taken.size() && i < placeable.size(); ++i) {
        taken[i] = !placeable[i];
    }
    for (const NumaUinit& pair : pairs) {
        // Greedy: take costs of pid 10 {1000, 2000} and pid 20 {900, 3000}. Pid 20 takes node 0 at
        // 900. Pid 10's node-0 pair then finds node 0 taken, so pid 10 gets node 1 at 2000.
        if (pair.node >= static_cast<int>(taken.size()) || taken[pair.node] || preferred.count(pair.pid) != 0) {
            continue;
        }
        taken[pair.node] = true;
        preferred[pair.pid] = pair.node;
    }
}

bool MemoryBalanceAlgorithm::IsPidExist(int pid) const
{
    return preferred.count(pid) != 0;
}

int MemoryBalanceAlgorithm::ProcessPreferredNode(int pid) const
{
    auto it = preferred.find(pid);
    return it == preferred.end() ? -1 : it->second;
}
