// One disable-read-enable cycle of a counting event opened system-wide on every CPU of a simulated
// 128-CPU machine.
#include <benchmark/benchmark.h>

#include "pmu/evt_list.h"
#include "tests/sim/simpmu.h"

using namespace SORVANT_PMU;

namespace
{

// The same count sets the simulated machine's possible CPUs and the number of records each read
// must return.
constexpr int CPUS = 128;

void CountingCycle(benchmark::State& state)
{
    simpmu::SetPossibleCpus(CPUS);
    auto evt = std::make_shared<PmuEvt>();
    evt->type = simpmu::CORE_PMU_TYPE;
    evt->config = 0x11;
    evt->pmuType = EVT_KIND_CORE;
    evt->collectType = COUNTING;
    evt->name = "cycles";
    std::vector<std::shared_ptr<CpuTopology>> cpus;
    for (int cpu = 0; cpu < CPUS; ++cpu) {
        // For example, CPU 70 is given the values 70, 2 and 1.
        cpus.push_back(std::make_shared<CpuTopology>(CpuTopology{cpu, cpu / 32, cpu / 64}));
    }
    // FreeProcTopo is the deleter, so the topology from GetProcTopology(-1) is released when the
    // last shared_ptr goes.
    std::shared_ptr<ProcTopology> system(GetProcTopology(-1), FreeProcTopo);
    EvtList list(SYMBOL_NONE, cpus, {system}, evt, -1);
    if (list.Init(false, nullptr) != 0 || list.Start() != 0) {
        state.SkipWithError("cannot open the counters");
        return;
    }
    ExtStore ext;
    std::vector<PerfSampleIps> ips;
    for (auto _ : state) {
        std::vector<PmuData> data;
        // The counters are disabled, read, then enabled again. A failing step, or a read that does
        // not give exactly one record per CPU (128), ends the run.
        if (list.CollectorXYArrayDoTask(list.xyCounterArray, DISABLE) != 0 || list.Read(data, ips, ext) != 0 ||
            list.Enable() != 0 || data.size() != CPUS) {
            state.SkipWithError("the cycle failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    // This is reached after a normal run and also after a failed cycle breaks the loop.
    list.Close();
}

} // namespace

BENCHMARK(CountingCycle)->Unit(benchmark::kMicrosecond);
