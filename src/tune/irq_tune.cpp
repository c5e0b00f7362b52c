/*
 * The soft-only form of the IRQ policy. Init enables receive steering when `conf.irq` asks for it
 * and always returns true. Every loop, the netif_rx counts go to IrqSoft. Tune runs the CPU
 * statistics before the soft half, and Exit hands back to IrqSoft only when it started.
 */
#include "irq_tune.h"

#include "health_monitor.h"

namespace
{

bool RunsSoftHalf(IrqAlg irq)
{
    return irq == IRQ_ALG_SOFT || irq == IRQ_ALG_SOFT_HARD;
}

} // namespace

IrqTune::IrqTune() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)), stat(&Stat::GetInstance()) {}

bool IrqTune::Init(const Conf& conf)
{
    softEnabled = false;
    // netif_rx is the only event requested, so UpdatePmu ignores every other label.
    allPmuEvents = {PMU_EVT_NETIF_RX};
    curPmuEvents = {PMU_EVT_NETIF_RX};
    stat->Init();
    if (RunsSoftHalf(conf.irq)) {
        if (soft.Init()) {
            softEnabled = true;
        } else {
            log->logFunc(LOG_LEVEL_WARN, "soft irq init failed, skip");
        }
    }
    // A failed soft start is only a warning; the policy stays loaded with nothing to do.
    return true;
}

void IrqTune::UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                            std::map<QxPmuEvent, int>&, std::map<QxPmuEvent, int>& count)
{
    // The unnamed interval map is ignored; counts and records are looked up by event kind.
    for (QxPmuEvent kind : events) {
        UpdatePmu(GetPmuEventLabel(kind), count[kind], records[kind]);
    }
}

void IrqTune::UpdatePmu(const std::string& eventName, int len, PmuData* data)
{
    log->Trace("UpdatePmu: eventName " + eventName + ", eventLen " + std::to_string(len));
    if (eventName != GetPmuEventLabel(PMU_EVT_NETIF_RX)) {
        return;
    }
    if (softEnabled) {
        soft.UpdatePmu(len, data);
    }
}

void IrqTune::Tune()
{
    HealthMonitor::GetInstance()->StartPhase("run_stat");
    // The statistics refresh runs before the soft half every period.
    stat->Run();
    HealthMonitor::GetInstance()->EndPhase("run_stat");
    if (softEnabled) {
        soft.Tune();
    }
}

void IrqTune::Exit()
{
    if (softEnabled) {
        soft.Exit();
    }
}
