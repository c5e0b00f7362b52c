#pragma once

#include "src/common/logger.h"
#include "src/tune/irq/collector_ethtool.h"
#include "src/tune/irq/collector_net.h"
#include "src/tune/irq/lasting_failures.h"

#include <string>
#include <unordered_map>
#include <vector>

// One CPU of a node in the order of interrupt placement: busy percent (100 minus its idle rate).
struct CpuSort {
    int cpu;
    float value;
};

// One receive queue of a network interface and what the last tune period learnt about its consumers.
struct queue_info {
    int queue = 0;
    // The queue's interrupt; 0 while none is known.
    int irq = 0;
    // Paired consumer samples of the period, all nodes.
    int total = 0;
    // The CPU this process last set the interrupt's affinity to; -1 until it did.
    int cpu = -1;
    // The node with the most paired consumer samples of the period.
    int node = 0;
    std::vector<int> counts;
};

// A queue considered for moving in one tune period.
struct HardIrqMigUint {
    int irq;
    int total;
    int queue;
    std::string dev;
    int cpu;
    int node;
};

// Paired samples below this in a period are too few to move a queue's interrupt for.
const int MIN_QUEUE_SAMPLES = 10;
// How far after the first consumer sample no older than a queue sample its pair is looked for.
const size_t PAIR_WINDOW = 200;

// The hard half of the IRQ policy: learns for each receive queue of a few known network interfaces which
// node consumes its packets, by pairing the collector's queue and consumer samples through the socket buffer
// address, and each tune period moves the interrupt of every busy queue that is not yet on that node to a CPU
// of it. The irqbalance service is stopped meanwhile and started again at exit, if this process stopped it.
// The affinities set stay as they are at exit; they go through the daemon's change record, so that a start
// after a crash puts back the lists found. Main thread only.
class IrqHard
{
public:
    IrqHard();

    // Copies the topology, finds the queues' interrupts and stops irqbalance; false when irqbalance runs and
    // could not be stopped.
    bool Init();
    bool InitQueuePrefix();
    bool InitQueueMap();
    bool InitQueueMap(const std::string& interface, const std::string& prefix);
    // Appends the interrupt and queue numbers of every line of /proc/interrupts that names `prefix`.
    void GetIrqNum(const std::string& prefix, std::vector<int>& irqs, std::vector<int>& queues);
    bool IrqBalanceStop();
    void IrqBalanceRestore();
    // Takes no action: the table is not used for placement.
    void UpdateNetInterface(const std::unordered_map<std::string, NetInterface>& interfaces);
    void UpdatePmu(const std::vector<netrx_queue_record>& queueRecords,
                   const std::vector<netrx_nirq_record>& nirqRecords);
    void UpdatePmu(const netrx_queue_record& queueRecord, const netrx_nirq_record& nirqRecord);
    // One tune period with every node's CPUs, least busy first (list i is node i).
    void Tune(const std::vector<std::vector<CpuSort>>& nodeCpus);
    void NetQueueInvalidClear();
    void PreProcessing();
    void MigrateBetweenNodes(const std::vector<std::vector<CpuSort>>& nodeCpus);
    // Takes no action.
    void MigrateWithinNode();
    void Reset();
    // Writes the CPU as the interrupt's affinity list, once the change record holds the list found there;
    // false when the file cannot be read or the kernel did not take the CPU, with an ERROR logged unless the same
    // failure, with the same list found, was logged last for the interrupt (the kernel refuses every write to an
    // interrupt it manages, and a period that moves it again would say so every period); false when the record
    // refused the change (it said why).
    bool IrqSetSmpAffinity(int cpu, int irq);
    void Exit();

    Log* log;
    // Interface name: the text that starts the names of its queue interrupts in /proc/interrupts.
    std::unordered_map<std::string, std::string> queuePrefix;
    // Device name: receive queue index: the queue.
    std::unordered_map<std::string, std::unordered_map<int, queue_info>> queueMap;
    // irqbalance was found running at Init.
    bool irqbalanceActive = false;
    // This process stopped irqbalance and has not started it again.
    bool irqbalanceStopped = false;
    std::vector<int> cpuToNode;
    int numaNum = 0;

private:
    // Logs `line`, the failure of interrupt `irq` for `cause`, unless it is the one logged last for it.
    void SayFailure(int irq, const std::string& cause, const std::string& line);

    // The affinity failures said, by interrupt.
    LastingFailures failures;
};

// The interrupt number at the start of a /proc/interrupts line: blanks, decimal digits and ':'. False for
// anything else, for 0 (no queue's interrupt) and for a number beyond INT_MAX.
bool ParseInterruptNumber(const std::string& line, int& irq);
// The queue index at the start of `text`: decimal digits up to 65535 (the tracepoint's queue field is 16 bits).
bool ParseQueueNumber(const std::string& text, int& queue);
// The busiest node of per-node counts, ties to the higher index; -1 for no counts.
int BusiestNode(const std::vector<int>& counts);
