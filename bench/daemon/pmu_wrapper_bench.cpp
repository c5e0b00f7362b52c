// One read pass of the daemon: the five kinds of PMU data read through PmuWrapper, as the loop reads
// them once the NUMA policy tunes, on a simulated machine of 2 sockets, 4 nodes and 128 CPUs with one
// uncore device per node. Every pass finds what the events produced over a 100 ms sampling interval:
// cycles sampling at its default 100 Hz (10 samples per CPU) and SPE records per CPU as the argument
// says (the SPE rate depends on how many operations pass its latency filter). Reports the CPU time of
// a pass, the records it read and the resident memory of the process after the events are open.
//
// The benchmark enters the simulated machine itself (root only): the parent writes the machine's
// files, the child runs the benchmarks in a private mount namespace over them.
#include "machine.h"
#include "machine_files.h"
#include "machine_mounts.h"
#include "pmu_wrapper.h"
#include "simpmu.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
const std::vector<QxPmuEvent> ALL_KINDS = {PMU_EVT_CYCLES_COUNTING, PMU_EVT_CYCLES_SAMPLING, PMU_EVT_SPE,
                                           PMU_EVT_UNCORE, PMU_EVT_NETIF_RX};

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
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

void ReadPass(benchmark::State& state)
{
    const int speRecords = static_cast<int>(state.range(0));
    PmuWrapper& wrapper = *PmuWrapper::GetInstance();
    const long before = ResidentKb();
    if (!wrapper.Init(ALL_KINDS, 2048)) {
        state.SkipWithError("cannot open the events");
        return;
    }
    ReadAll(wrapper); // the first read of every kind starts its events
    const std::vector<uint64_t> cycles = SamplingEvents(simpmu::CORE_PMU_TYPE);
    const std::vector<uint64_t> spe = SamplingEvents(simpmu::SPE_PMU_TYPE);
    const uint32_t self = static_cast<uint32_t>(getpid());

    int records = 0;
    uint64_t clock = 0;
    for (auto _ : state) {
        state.PauseTiming();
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
        // Each CPU's records of this pass, later than every record before them, as a running unit's are.
        for (uint64_t id : spe) {
            std::vector<uint8_t> packets;
            for (int i = 0; i < speRecords; ++i) {
                simpmu::SpeSample sample;
                sample.context = self;
                sample.pc = 0x400000 + 4 * static_cast<uint64_t>(i);
                sample.va = 0x7f0000000000 + 64 * static_cast<uint64_t>(i);
                sample.pa = 0x80000000 + 64 * static_cast<uint64_t>(i);
                sample.latency = 120;
                sample.timestamp = ++clock;
                const auto bytes = simpmu::EncodeSpeSample(sample);
                packets.insert(packets.end(), bytes.begin(), bytes.end());
            }
            if (!packets.empty()) {
                simpmu::PushAux(id, packets);
            }
        }
        state.ResumeTiming();
        records = ReadAll(wrapper);
    }
    state.counters["records"] = records;
    state.counters["cpus"] = static_cast<double>(cycles.size());
    state.counters["rss_kb"] = static_cast<double>(ResidentKb());
    state.counters["rss_kb_added"] = static_cast<double>(ResidentKb() - before);
    wrapper.Close();
    wrapper.pmuDataInfos.clear();
}
BENCHMARK(ReadPass)->Arg(0)->Arg(16)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    qx::sim::MachineSpec spec;
    spec.sockets = SOCKETS;
    spec.nodes = NODES;
    spec.cpusPerNode = CPUS_PER_NODE;
    const unsigned hostCpus = std::max(1u, std::thread::hardware_concurrency());
    // The tree is removed from outside the namespace, where none of its directories is a mount point.
    qx::sim::TempDir dir("qx-bench-");
    const std::string root = dir.Path() + "/root";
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
