/*
 * Implements the IRQ policy's loop around its two halves. Init picks the halves from `conf.irq`
 * and the kernel version and always returns true. Every loop, UpdatePmuData passes the netif_rx
 * counts to the soft half; the hard half also refreshes its interface table and reads the
 * tracepoint samples. Tune runs the CPU statistics first, then each enabled half. Exit stops only
 * the halves that started. The flags softEnabled and hardEnabled gate every step after Init.
 */
#include "src/tune/irq/irq_tune.h"

#include "src/common/health_monitor.h"
#include "src/common/procfs_util.h"
#include "src/tune/tune_numa_info.h"

#include <algorithm>

namespace
{

// The hard half does not run on this kernel version.
const char* const KERNEL_WITHOUT_HARD_IRQ = "6.6";
// Busy percent is FULL_PERCENT minus the idle rate: 70 idle gives 30 busy.
const float FULL_PERCENT = 100.0F;

bool RunsSoftHalf(IrqAlg irq)
{
    return irq == IRQ_ALG_SOFT || irq == IRQ_ALG_SOFT_HARD;
}

bool RunsHardHalf(IrqAlg irq)
{
    return irq == IRQ_ALG_HARD || irq == IRQ_ALG_SOFT_HARD;
}

} // namespace

IrqTune::IrqTune()
    : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)), collectorNet(CollectorNet::GetInstance()),
      collectorEthtool(CollectorEthtool::GetInstance()), stat(&Stat::GetInstance())
{
}

bool IrqTune::Init(const Conf& conf)
{
    // Both flags start false, so a half whose start fails stays off for the whole run.
    softEnabled = false;
    hardEnabled = false;
    // netif_rx is the only event either set holds, and the only one UpdatePmu acts on.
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
    // An unreadable version counts as one other than 6.6.
    if (RunsHardHalf(conf.irq) && GetKernelVersion() != KERNEL_WITHOUT_HARD_IRQ) {
        // When the collector fails to start, hard.Init is never called and hardEnabled stays
        // false.
        if (collectorNet->Init()) {
            hardEnabled = hard.Init();
            // A failed start leaves nothing open.
            if (!hardEnabled) {
                collectorNet->Exit();
            }
        }
        if (hardEnabled) {
            log->logFunc(LOG_LEVEL_INFO, "hard irq init success");
        } else {
            log->logFunc(LOG_LEVEL_WARN, "hard irq init failed, skip");
        }
    }
    // A failed half is logged and skipped, so the daemon still starts.
    return true;
}

void IrqTune::UpdatePmuData(const std::set<QxPmuEvent>& events, std::map<QxPmuEvent, PmuData*>& records,
                            std::map<QxPmuEvent, int>&, std::map<QxPmuEvent, int>& count)
{
    // intervalMs is not used. For an event missing from `count` or `records`, operator[] inserts 0
    // and a null pointer and passes them on.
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
    if (hardEnabled) {
        // The interface table is refreshed before the samples are read and handed to the hard
        // half.
        collectorEthtool->Update();
        hard.UpdateNetInterface(collectorEthtool->GetNetInterface());
        collectorNet->Read(queueRecords);
        collectorNet->Read(nirqRecords);
        hard.UpdatePmu(queueRecords, nirqRecords);
        // The buffers keep their capacity between loops; only this loop's samples are dropped.
        queueRecords.clear();
        nirqRecords.clear();
    }
}

std::vector<std::vector<CpuSort>> IrqTune::SortNodeCpu() const
{
    std::vector<std::vector<CpuSort>> lists;
    for (const TuneNode& node : TuneNumaInfo::GetInstance()->nodes) {
        std::vector<CpuSort> cpus;
        for (int cpu : node.cpus) {
            // A CPU at 80 percent idle sorts by 20.
            cpus.push_back({cpu, FULL_PERCENT - stat->GetCpuUtilRate(cpu, Stat::STAT_IDLE)});
        }
        // stable_sort keeps the node's own CPU order among equal loads: CPUs 2 and 5, both at 10,
        // stay in the order 2, 5.
        std::stable_sort(cpus.begin(), cpus.end(),
                         [](const CpuSort& a, const CpuSort& b) { return a.value < b.value; });
        lists.push_back(std::move(cpus));
    }
    return lists;
}

void IrqTune::Tune()
{
    HealthMonitor::GetInstance()->StartPhase("run_stat");
    // The statistics are run before either half, so the rates that SortNodeCpu reads belong to
    // this period.
    stat->Run();
    HealthMonitor::GetInstance()->EndPhase("run_stat");
    if (softEnabled) {
        soft.Tune();
    }
    if (hardEnabled) {
        hard.Tune(SortNodeCpu());
    }
}

void IrqTune::Exit()
{
    if (softEnabled) {
        soft.Exit();
    }
    if (hardEnabled) {
        hard.Exit();
        // The collector is closed only when the hard half runs, because Init already closed it
        // when the hard start failed.
        collectorNet->Exit();
    }
}
