#pragma once

#include "src/tune/irq/collector_ethtool.h"
#include "src/tune/irq/collector_net.h"
#include "src/tune/irq/irq_hard.h"
#include "src/tune/irq/irq_soft.h"
#include "src/common/logger.h"
#include "src/common/stat.h"
#include "src/tune/tune_policy.h"

#include <string>
#include <vector>

// The daemon's IRQ policy: steers network receive processing toward the NUMA node where the traffic is
// handled. With `irq` "s" its soft half runs: receive packet steering of the loopback queue (IrqSoft). Its
// hard half (IrqHard: the interrupt affinity of network card queues, with the tracepoint collector and the
// interface table) runs for `irq` 1 and 3, which no option sets, on kernels other than 6.6. It reads the
// netif_rx counting event in every loop while it exists, and never fails the daemon's start. Main thread only.
class IrqTune : public TunePolicy
{
public:
    IrqTune();
    ~IrqTune() override = default;

    bool Init(const Conf& conf) override;
    void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                       std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) override;
    void UpdatePmu(const std::string& eventName, int len, PmuData* data);
    // Every node's CPUs, least busy first; list i belongs to the i-th node (empty for a node without CPUs).
    std::vector<std::vector<CpuSort>> SortNodeCpu() const;
    void Tune() override;
    void Exit() override;

    Log* log;
    IrqSoft soft;
    IrqHard hard;
    CollectorNet* collectorNet;
    CollectorEthtool* collectorEthtool;
    // Samples of the current loop; emptied after each use.
    std::vector<netrx_queue_record> queueRecords;
    std::vector<netrx_nirq_record> nirqRecords;
    bool softEnabled = false;
    bool hardEnabled = false;
    Stat* stat;
};
