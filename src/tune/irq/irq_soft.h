#pragma once

#include "pmu/pmu.h"
#include "src/common/logger.h"
#include "src/tune/irq/lasting_failures.h"

#include <cstdint>
#include <string>
#include <vector>

// The loopback device's receive queue, whose packet steering the soft half sets.
extern const char* const RPS_PATH;
// Hits below this, on the busiest node over a whole tune period, are too little traffic to steer.
const uint64_t MIN_NETIF_RX_HITS = 100;
// Receive processing gets one CPU per this much soft-interrupt percent of one CPU, rounded up.
const float SOFTIRQ_PERCENT_PER_CPU = 90.0F;

// The soft half of the IRQ policy: counts the "net:netif_rx" tracepoint per NUMA node over a tune period and
// steers the loopback queue's receive processing (its RPS mask) to the least busy CPUs of the node with the
// most hits, as many as the system's soft-interrupt load calls for. The mask found at start is written back
// at exit. Main thread only.
class IrqSoft
{
public:
    IrqSoft();

    // Sizes the counters and saves the current mask; always true.
    bool Init();
    // Adds the per-CPU counts of one loop's netif_rx counting records. A record whose CPU has no node in the
    // topology is skipped.
    void UpdatePmu(int len, const PmuData* data);
    // The node to steer to, or -1 when no node reached MIN_NETIF_RX_HITS.
    int GetPreferredNode() const;
    // The node's CPUs below 1024, least busy first.
    std::vector<int> SortNodeCpuByRatio(int node) const;
    // Appends the hexadecimal mask of the CPUs to `mask`.
    void SetMask(const std::vector<int>& cpus);
    // Writes `mask` to the mask file once the change record holds the write; false when it does not (the
    // record says why), or when the kernel did not take the mask whole, with an ERROR logged unless the same
    // failure, with the same mask found there, was logged at the last failed period.
    bool MigrateIrq();
    void Tune();
    void Reset();
    void StoreOriRps();
    bool RestoreOriRps();
    void Exit();

    Log* log;
    std::string oriRps = "0";
    std::string rpsPath = RPS_PATH;
    std::string mask;
    // 64-bit: a busy node's hits over a tune period overflow 32 bits, and a wrapped sum picks the wrong node.
    std::vector<uint64_t> nodeCounts;

private:
    // Writes `text` as the mask; false, with an ERROR logged, when the kernel did not take it. In a tune period
    // (`inPeriod`), a failure said last is not said again.
    bool WriteMask(const std::string& text, const char* openFailure, bool inPeriod);

    // The failures of the periods' writes said.
    LastingFailures failures;
};

// The kernel's CPU mask text for `cpus` on a machine of `cpuNum` CPUs: one 32-bit word per 32 CPUs, highest
// first, each in lower-case hexadecimal without leading zeros ("0" when empty), joined by ",". Ids outside
// [0, cpuNum) are left out. 64 CPUs with ids 0, 1 and 33 give "2,3".
std::string RpsMaskText(const std::vector<int>& cpus, int cpuNum);
// The first node with the strictly greatest count (ties to the lower index); -1 when that count is below
// MIN_NETIF_RX_HITS.
int PreferredNode(const std::vector<uint64_t>& nodeCounts);
// How many CPUs receive processing gets: cpuNum x softirqPercent / SOFTIRQ_PERCENT_PER_CPU rounded up, 0 for
// no load (or a rate that is not a number).
size_t SteeringCpuCount(int cpuNum, float softirqPercent);
