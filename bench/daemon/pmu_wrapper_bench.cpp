// One read pass of the daemon: the five kinds of PMU data read through PmuWrapper, as the loop reads
// them once the NUMA policy tunes, on a simulated machine of 2 sockets, 4 nodes and 128 CPUs with one
// uncore device per node. Every pass finds what the events produced over a 100 ms sampling interval:
// cycles sampling at its default 100 Hz (10 samples per CPU) and SPE records per CPU as the argument
// says (the SPE rate depends on how many operations pass its latency filter). ReadPass's records carry
// their thread in a Context packet; ReadPassWithoutContext's take it from the CPU's switch records.
//
// Reports the CPU time of a pass and per record read, the records it read, the page faults it took,
// the allocations it made ("allocs": operator new is counted here; "sim_allocs" are those the simulated
// PMU makes inside the calls it answers, which a real kernel does not make in the program), and the
// resident memory of the process after the passes: all of it, its anonymous part (the library's
// arrays, the benchmark's own) and its shared part (the rings and AUX areas, which the
// simulated PMU maps a second time for itself).
//
// The benchmark enters the simulated machine itself (root only): the parent writes the machine's
// files, the child runs the benchmarks in a private mount namespace over them.
#include "bench/counted_new.h"
#include "src/pmu_wrapper.h"
#include "tests/common/temp_dir.h"
#include "tests/sim/machine.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_mounts.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/simpmu_kernel.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace
{

constexpr unsigned SOCKETS = 2;
constexpr unsigned NODES = 4;
constexpr unsigned CPUS_PER_NODE = 32;
constexpr int CYCLES_SAMPLES_PER_CPU = 10;
constexpr int WARM_UP_PASSES = 3;
constexpr int SWITCH_EVERY = 64;
const std::vector<QxPmuEvent> ALL_KINDS = {PMU_EVT_CYCLES_COUNTING, PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE,
                                           PMU_EVT_UNCORE, PMU_EVT_NETIF_RX};

// Allocations by operator new since the start: the program's own and the simulated kernel's.
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_simulatedAllocations{0};

// A line of /proc/self/status in kB, such as "VmRSS:".
long StatusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

// Pages the process touched for the first time (or again after giving them back).
long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

std::vector<uint64_t> SamplingEvents(uint32_t device)
{
    std::vector<uint64_t> ids;
    for (uint64_t id : simpmu::FindEvents({})) {
        const simpmu::EventInfo info = simpmu::Info(id);
        if (simpmu::DeviceTypeOf(info.attr.type) == device && info.attr.sample_period != 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

int ReadAll(PmuWrapper& wrapper)
{
    int records = 0;
    for (QxPmuEvent kind : ALL_KINDS) {
        PmuData* data = nullptr;
        int interval = 0;
        int count = wrapper.Read(kind, &data, interval);
        records += count > 0 ? count : 0;
        wrapper.Free(data);
    }
    return records;
}

// What the events produce over one sampling interval: every CPU's cycle samples and its SPE records,
// each later than every record before them, as a running unit's are. Without Context packets (a
// kernel that does not put thread ids into CONTEXTIDR) the records' threads come from the switch
// records of each CPU's companion event: one switch per SWITCH_EVERY records.
class Producer
{
public:
    Producer(int speRecords, bool contexts)
        : speRecords(speRecords), contexts(contexts), cycles(SamplingEvents(simpmu::CORE_PMU_TYPE)),
          spe(SamplingEvents(simpmu::SPE_PMU_TYPE)), self(static_cast<uint32_t>(getpid()))
    {
        for (uint64_t id : spe) {
            companions.push_back(simpmu::FindEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, simpmu::Info(id).cpu, -1));
        }
    }

    void Pass()
    {
        for (uint64_t id : cycles) {
            const simpmu::EventInfo info = simpmu::Info(id);
            for (int i = 0; i < CYCLES_SAMPLES_PER_CPU; ++i) {
                simpmu::Sample sample;
                sample.ip = 0x401000;
                sample.pid = self;
                sample.tid = self;
                sample.time = ++clock;
                sample.cpu = static_cast<uint32_t>(info.cpu);
                sample.period = 26000000;
                simpmu::PushSample(id, sample);
            }
        }
        for (size_t unit = 0; unit < spe.size(); ++unit) {
            std::vector<uint8_t> packets;
            for (int i = 0; i < speRecords; ++i) {
                if (!contexts && i % SWITCH_EVERY == 0) {
                    Switch(companions[unit], ++clock);
                }
                simpmu::SpeSample sample;
                if (contexts) {
                    sample.context = self;
                }
                sample.pc = 0x400000 + 4 * static_cast<uint64_t>(i);
                sample.va = 0x7f0000000000 + 64 * static_cast<uint64_t>(i);
                sample.pa = 0x80000000 + 64 * static_cast<uint64_t>(i);
                sample.latency = 120;
                sample.timestamp = ++clock;
                const auto bytes = simpmu::EncodeSpeSample(sample);
                packets.insert(packets.end(), bytes.begin(), bytes.end());
            }
            if (!packets.empty()) {
                simpmu::PushAux(spe[unit], packets);
            }
        }
    }

    size_t Cpus() const { return cycles.size(); }

private:
    // A switch from this process to itself: the records after it stay this process's.
    void Switch(uint64_t companion, uint64_t time) const
    {
        simpmu::SampleId sid;
        sid.time = time;
        for (bool out : {true, false}) {
            simpmu::SwitchRecord record;
            record.out = out;
            record.nextPrevPid = self;
            record.nextPrevTid = self;
            simpmu::PushSwitchCpuWide(companion, record, sid);
        }
    }

    const int speRecords;
    const bool contexts;
    const std::vector<uint64_t> cycles;
    const std::vector<uint64_t> spe;
    std::vector<uint64_t> companions;
    const uint32_t self;
    uint64_t clock = 0;
};

void ReadPasses(benchmark::State& state, bool contexts)
{
    PmuWrapper& wrapper = *PmuWrapper::GetInstance();
    const long before = StatusKb("VmRSS:");
    if (!wrapper.Init(ALL_KINDS, 2048)) {
        state.SkipWithError("cannot open the events");
        return;
    }
    ReadAll(wrapper); // the first read of every kind starts its events
    Producer producer(static_cast<int>(state.range(0)), contexts);
    // The daemon reads every pass for as long as it runs: the passes measured are ones after the
    // memory a pass uses was first touched and the allocator has settled on its sizes.
    for (int i = 0; i < WARM_UP_PASSES; ++i) {
        producer.Pass();
        ReadAll(wrapper);
    }

    int records = 0;
    long faults = 0;
    uint64_t allocations = 0;
    uint64_t simulatedAllocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        producer.Pass();
        const long faultsBefore = MinorFaults();
        state.ResumeTiming();
        const uint64_t allocationsBefore = g_allocations;
        const uint64_t simulatedBefore = g_simulatedAllocations;
        records = ReadAll(wrapper);
        allocations += g_allocations - allocationsBefore;
        simulatedAllocations += g_simulatedAllocations - simulatedBefore;
        state.PauseTiming();
        faults += MinorFaults() - faultsBefore;
        state.ResumeTiming();
    }
    state.counters["records"] = records;
    state.counters["cpus"] = static_cast<double>(producer.Cpus());
    state.counters["time_per_record"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["sim_allocs"] =
        benchmark::Counter(static_cast<double>(simulatedAllocations), benchmark::Counter::kAvgIterations);
    state.counters["rss_kb"] = static_cast<double>(StatusKb("VmRSS:"));
    state.counters["rss_kb_added"] = static_cast<double>(StatusKb("VmRSS:") - before);
    state.counters["rss_anon_kb"] = static_cast<double>(StatusKb("RssAnon:"));
    state.counters["rss_shmem_kb"] = static_cast<double>(StatusKb("RssShmem:"));
    wrapper.Close();
    wrapper.pmuDataInfos.clear();
}

void ReadPass(benchmark::State& state)
{
    ReadPasses(state, true);
}

void ReadPassWithoutContext(benchmark::State& state)
{
    ReadPasses(state, false);
}

// SPE records per CPU and pass, up to twice what a busy core yields over the daemon's 100 ms pass.
void RecordsPerCpu(benchmark::internal::Benchmark* bench)
{
    for (int records : {0, 16, 128, 256, 512, 1024, 2048}) {
        bench->Arg(records);
    }
    bench->Unit(benchmark::kMicrosecond);
}
BENCHMARK(ReadPass)->Apply(RecordsPerCpu);
BENCHMARK(ReadPassWithoutContext)->Apply(RecordsPerCpu);

} // namespace

// Every allocation of this program is counted, the simulated kernel's apart.
void CountAllocation()
{
    ++(simpmu::InsideSimulatedCall() ? g_simulatedAllocations : g_allocations);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    qx::sim::MachineSpec spec;
    spec.sockets = SOCKETS;
    spec.nodes = NODES;
    spec.cpusPerNode = CPUS_PER_NODE;
    const unsigned hostCpus = std::max(1u, std::thread::hardware_concurrency());
    // The tree is removed from outside the namespace, where none of its directories is a mount point.
    TempDir dir("qx-bench-");
    const std::string root = dir.path + "/root";
    std::vector<qx::sim::BindMount> mounts;
    try {
        const qx::sim::Machine machine = qx::sim::ResolveMachine(spec, hostCpus);
        mkdir(root.c_str(), 0755);
        mounts = qx::sim::PlanMounts(
            root, qx::sim::WriteMachineTree(machine, root, qx::sim::ReadLinks("/sys/bus/event_source/devices")));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pmu_wrapper: %s\n", e.what());
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (!qx::sim::EnterMachine(mounts, true, false)) {
            std::fprintf(stderr, "bench_pmu_wrapper: the simulated machine needs root; nothing measured\n");
            _exit(0);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
