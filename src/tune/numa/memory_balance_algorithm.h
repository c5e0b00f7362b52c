#pragma once

#include "src/tune/tune_numa_info.h"

#include <cstdint>
#include <istream>
#include <unordered_map>
#include <vector>

// The optional memory balance step of the NUMA policy: while a node is short of free memory, the
// processes with the largest resident memory of the system, at most one per node, are each given the
// node whose CPUs reach their memory at the lowest cost. Recomputed every tune cycle.
class MemoryBalanceAlgorithm
{
public:
    // A candidate of the scan: a process and its resident memory (VmRSS, kB).
    struct Node {
        int pid = 0;
        uint64_t rss = 0;
    };
    // A (node, process) pair of the matching with its cost.
    struct NumaUinit {
        int node = 0;
        int pid = 0;
        uint64_t value = 0;
    };

    void Init(int nodeCount);
    // Forgets the last result; inactive until IsEnable finds a node short of memory.
    void Reset();
    // Active when a node's free memory is at most 20 % of its total. Nodes without memory are never
    // short, and nodes without CPUs are never given a process.
    bool IsEnable(const std::vector<TuneNode>& nodes);
    bool GetState() const { return state; }
    // Scans the system's processes and costs the ones with the largest resident memory.
    void Prepare(const std::vector<std::vector<int>>& distance);
    // Costs one candidate from its resident pages per node.
    void AddCandidate(int pid, const std::vector<uint32_t>& pages, const std::vector<std::vector<int>>& distance);
    // Matches candidates to nodes, cheapest pairs first: each node and each process at most once.
    void CalPreferredNuma();
    bool IsPidExist(int pid) const;
    // The node given to the process; -1 when none.
    int ProcessPreferredNode(int pid) const;

    // Whether a node with `freeKb` free of `totalKb` is short of memory.
    static bool IsNodeShort(uint64_t freeKb, int64_t totalKb);
    // The `count` largest of the candidates by resident memory, smallest first; of equal sizes the
    // lower pid is kept, so that the choice does not depend on the order of the scan.
    static std::vector<Node> Largest(const std::vector<Node>& candidates, int count);
    // Cost of reaching the pages from each node: for node i, the sum over the other nodes k of
    // distance[k][i] × pages[k].
    static std::vector<uint64_t> RemoteCosts(const std::vector<uint32_t>& pages,
                                             const std::vector<std::vector<int>>& distance);
    // The VmRSS value (kB) of a status text; false when it has none.
    static bool ParseVmRss(std::istream& status, uint64_t& rssKb);

private:
    bool state = false;
    int numaNum = 0;
    std::unordered_map<int, std::vector<uint64_t>> costs;
    std::unordered_map<int, int> preferred;
    // Nodes that can be given a process (they have CPUs); all when unknown.
    std::vector<bool> placeable;
};
