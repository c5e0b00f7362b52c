#pragma once

#include "irq_soft.h"
#include "logger.h"
#include "stat.h"
#include "tune_policy.h"

#include <string>

// The daemon's IRQ policy: steers network receive processing toward the NUMA node where the traffic is
// handled. With `irq` "s" its soft half runs: receive packet steering of the loopback queue (IrqSoft). It
// reads the netif_rx counting event in every loop while it exists, and never fails the daemon's start.
// Main thread only.
class IrqTune : public TunePolicy
{
public:
    IrqTune();
    ~IrqTune() override = default;

    bool Init(const Conf& conf) override;
    void UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                       std::map<QxPmuEvent, int>& intervalMs, std::map<QxPmuEvent, int>& count) override;
    void UpdatePmu(const std::string& eventName, int len, PmuData* data);
    void Tune() override;
    void Exit() override;

    Log* log;
    IrqSoft soft;
    bool softEnabled = false;
    Stat* stat;
};
