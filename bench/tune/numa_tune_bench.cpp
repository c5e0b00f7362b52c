// One tune cycle of the NUMA policy: the preparation of the sampled records and the preferred-node
// decision, for 100, 1,000 and 10,000 sampled processes of 10 threads each, on machines of 128 CPUs in
// 4 and 16 nodes (2 sockets). Half of the processes share their pages between their threads and move
// as one where they fit a node; the others are placed thread by thread, as are all on 16 nodes, whose 8
// CPUs per node are fewer than a process's threads. Every process has 20 sampled pages.
//
// The records are built once; every iteration starts from a copy of them (outside the timing) and runs
// the steps of NumaTune::Prepare and FindPreferredNode, logging as at the default log level: the lines
// below INFO are neither written nor built. The processes' configuration was read in earlier
// cycles, as it is from the third on, so no /proc file is read. The one system call of the preparation
// that grows with the input, the liveness test of every thread (and of every process, by its main
// thread), is measured on its own (BM_ThreadLiveness) and answered "alive" in the cycle: a cycle costs
// BM_TuneCycle plus one BM_ThreadLiveness per thread and process.
//
// A running daemon keeps its records and the decision's tables from one cycle to the next; so that the
// timing shows that steady state rather than the first touch of fresh memory (page faults are dear in
// a virtual machine), one cycle runs before the timing, and the allocator keeps the memory that the
// untimed copy of the records frees.
//
// BM_RecordKeeping feeds the policy what one tune period of the daemon brings on the simulated machine of
// bench_daemon_cost: 8 processes of 4 threads, 10 passes of 100 SPE samples and a cycles sample per thread
// (3,200 SPE samples a pass), each over pages of a 16 MB buffer, then the cycle's preparation of the page
// records and their reset. The page query is answered by this binary's move_pages (below), which gives a
// page's node from its address, so that what is measured is the record keeping alone. Reported: the
// allocations per sample and per period once warm (operator new is counted here), and the samples fed to
// the warm policy so far, by which the instructions of a callgrind run of FeedWarmPeriod are divided:
//   valgrind --tool=callgrind --toggle-collect='*FeedWarmPeriod*' bench_numa_tune
//       --benchmark_filter=RecordKeeping --benchmark_min_time=3
#include "bench/counted_new.h"
#include "src/tune/numa/numa_tune.h"
#include "src/tune/numa/tune_thread.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <numaif.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{

const int THREADS_PER_PROC = 10;
const int PAGES_PER_PROC = 20;
const int CPUS = 128;
const uint64_t CPU_HZ = 2600000000;

TuneNumaInfo Machine(int nodes)
{
    NumaFacts facts;
    facts.numaNum = nodes;
    facts.cpuNum = CPUS;
    const int perNode = CPUS / nodes;
    facts.cpusOfNode.resize(nodes);
    facts.distance.assign(nodes, std::vector<int>(nodes, 0));
    for (int k = 0; k < nodes; ++k) {
        for (int c = 0; c < perNode; ++c) {
            facts.cpusOfNode[k].push_back(k * perNode + c);
        }
        for (int l = 0; l < nodes; ++l) {
            facts.distance[k][l] = k == l ? 10 : (k < nodes / 2) == (l < nodes / 2) ? 12 : 20;
        }
    }
    facts.cpuHz.assign(CPUS, CPU_HZ);
    facts.memTotalKb.assign(nodes, 64LL * 1024 * 1024);
    facts.packageIdOf = [perNode, nodes](unsigned cpu) { return static_cast<int>(cpu) / perNode < nodes / 2 ? 0 : 1; };
    TuneNumaInfo info;
    info.Fill(facts);
    return info;
}

// A fixed pseudo-random sequence: the same records on every run.
struct Lcg {
    uint64_t state = 42;
    uint32_t Next(uint32_t bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>((state >> 33) % bound);
    }
};

struct Cycle {
    TuneNumaInfo machine;
    NumaTune tune;
    std::map<int, Proc> procs;
    TunePaTable pages;
};

void Build(Cycle& cycle, int procCount, int nodes)
{
    cycle.machine = Machine(nodes);
    cycle.tune.numaInfo = &cycle.machine;
    cycle.tune.LoadConf(Conf{});
    // The default log level, with no snapshot due: the lines below INFO are dropped.
    auto quiet = [](LogLevel, const std::string&) {};
    cycle.tune.log = Log{quiet, quiet, [](LogLevel level, bool) { return level >= LOG_LEVEL_INFO; }};
    Lcg random;
    const int perNode = CPUS / nodes;
    for (int p = 0; p < procCount; ++p) {
        const int pid = 10000 + p;
        Proc& proc = cycle.procs.emplace(pid, Proc(static_cast<size_t>(nodes))).first->second;
        proc.pid = pid;
        proc.ppid = 1;
        proc.configReads = 2;
        proc.name = "app" + std::to_string(p % 50);
        const int home = static_cast<int>(random.Next(static_cast<uint32_t>(nodes)));
        for (int t = 0; t < THREADS_PER_PROC; ++t) {
            const int tid = pid * 16 + t;
            Thread& thread = proc.GetThread(tid);
            thread.tid = tid;
            thread.node = static_cast<int>(random.Next(static_cast<uint32_t>(nodes)));
            thread.cpu = thread.node * perNode + static_cast<int>(random.Next(static_cast<uint32_t>(perNode)));
            thread.cycles = 10000000 + random.Next(200000000);
            for (int n = 0; n < nodes; ++n) {
                thread.access[n] = random.Next(n == home ? 200 : 20);
            }
        }
        for (int g = 0; g < PAGES_PER_PROC; ++g) {
            const uint64_t key = (static_cast<uint64_t>(pid) << 24) + static_cast<uint64_t>(g) * 4096;
            TunePa& page = cycle.pages.Get(key, static_cast<size_t>(nodes));
            const int tid = pid * 16 + static_cast<int>(random.Next(THREADS_PER_PROC));
            page.AddSample(pid, tid, static_cast<size_t>(home), key);
            // Half of the processes share their pages between threads.
            if (p % 2 == 0) {
                page.AddSample(pid, tid + 1, static_cast<size_t>(home), key);
            }
            page.node = home;
        }
    }
}

// Every thread runs and is the one first found.
bool AllAlive(int, int, TaskStat& stat)
{
    stat.state = 'S';
    stat.startTime = 1;
    return true;
}

void Reload(Cycle& cycle)
{
    cycle.tune.procs = cycle.procs;
    cycle.tune.pages = cycle.pages;
    cycle.tune.cyclesIntervalMs = 1000;
}

// NumaTune::Prepare and FindPreferredNode, with every thread found alive.
void RunCycle(Cycle& cycle)
{
    NumaTune& tune = cycle.tune;
    tune.PrepareProcessAccess();
    tune.PrepareProcessConf();
    tune.PrepareProcessPages();
    std::fill(tune.untunedCycles.begin(), tune.untunedCycles.end(), 0);
    std::vector<int> removed;
    for (auto& [pid, proc] : tune.procs) {
        removed.clear();
        proc.CleanInvalidThreads(pid, removed, tune.untunedCycles, AllAlive);
        proc.PrepareLoad(pid, cycle.machine.allCpus);
    }
    tune.PrepareProcessAlg();
    tune.FindPreferredNode();
}

void BM_TuneCycle(benchmark::State& state)
{
    const size_t KEEP_BYTES = size_t(1) << 30;
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEEP_BYTES));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEEP_BYTES / 2));
    Cycle cycle;
    Build(cycle, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Reload(cycle);
    RunCycle(cycle);
    for (auto _ : state) {
        state.PauseTiming();
        Reload(cycle);
        state.ResumeTiming();
        RunCycle(cycle);
        benchmark::DoNotOptimize(cycle.tune.procs.begin()->second.targetNode);
    }
    state.counters["threads"] = static_cast<double>(state.range(0) * THREADS_PER_PROC);
}
BENCHMARK(BM_TuneCycle)
    ->ArgNames({"procs", "nodes"})
    ->ArgsProduct({{100, 1000, 10000}, {4, 16}})
    ->Unit(benchmark::kMillisecond);

// The liveness test of one thread (its stat: still running, and started when first found), asked of a
// live thread of this process; a tune cycle asks it once per sampled thread.
void BM_ThreadLiveness(benchmark::State& state)
{
    std::atomic<bool> stop{false};
    std::atomic<int> tid{0};
    std::thread helper([&] {
        tid = static_cast<int>(syscall(SYS_gettid));
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const int pid = getpid();
    TaskStat stat;
    GetThreadStat(pid, tid, stat);
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsSameLiveThread(pid, tid, stat.startTime));
    }
    stop = true;
    helper.join();
}
BENCHMARK(BM_ThreadLiveness);

const int FEED_PROCS = 8;
const int FEED_THREADS = 4;
// SPE samples a pass per thread: the daemon at its default rate (1,000 a second), and four times it.
const int FEED_SAMPLES_PER_THREAD = 100;
const int FEED_SAMPLES_PER_THREAD_BUSY = 400;
// Larger than the caches of the machines this runs on: a pass of the daemon finds its records evicted
// by the machine's work since the last one.
const size_t EVICTING_BYTES = 256ULL << 20;
const int FEED_PASSES = 10;
const uint64_t FEED_PAGES = 4096;
const uint64_t FEED_PAGE = 4096;
const uint64_t LLC_MISS = 0x200;

// Allocations by operator new since the start, and the samples FeedWarmPeriod was given.
std::atomic<uint64_t> g_allocations{0};
uint64_t g_warmSamples = 0;

// The passes of one tune period: cycles samples, then SPE samples with their data.
// The SPE samples point into `ext`: a period is moved, never copied.
struct Period {
    Period() = default;
    Period(Period&&) = default;
    Period(const Period&) = delete;

    std::vector<std::vector<PmuData>> cycles;
    std::vector<std::vector<PmuData>> spe;
    std::vector<std::vector<PmuDataExt>> ext;
};

Period MakePeriod(Lcg& random, int nodes, int samplesPerThread)
{
    Period period;
    const int perNode = CPUS / nodes;
    for (int pass = 0; pass < FEED_PASSES; ++pass) {
        std::vector<PmuData> cycles;
        std::vector<PmuData> spe;
        std::vector<PmuDataExt> ext(static_cast<size_t>(FEED_PROCS * FEED_THREADS * samplesPerThread));
        size_t k = 0;
        for (int p = 0; p < FEED_PROCS; ++p) {
            const int pid = 20000 + p;
            for (int t = 0; t < FEED_THREADS; ++t) {
                PmuData sample{};
                sample.pid = pid;
                sample.tid = pid * 16 + t;
                sample.cpu = static_cast<unsigned>((p * FEED_THREADS + t) % nodes * perNode + t);
                sample.period = 100000000 + random.Next(100000000);
                cycles.push_back(sample);
                sample.period = 0;
                for (int i = 0; i < samplesPerThread; ++i, ++k) {
                    const uint64_t page = random.Next(FEED_PAGES);
                    const uint64_t offset = random.Next(FEED_PAGE / 64) * 64;
                    ext[k].va = 0x7f0000000000ULL + (static_cast<uint64_t>(p) << 32) + page * FEED_PAGE + offset;
                    ext[k].pa = (static_cast<uint64_t>(p + 1) << 36) + page * FEED_PAGE + offset;
                    ext[k].event = LLC_MISS;
                    sample.speExt = &ext[k];
                    spe.push_back(sample);
                }
            }
        }
        period.cycles.push_back(std::move(cycles));
        period.spe.push_back(std::move(spe));
        period.ext.push_back(std::move(ext));
    }
    return period;
}

const std::string CYCLES_LABEL = "pmu_sampling_collector::cycles::";
const std::string SPE_LABEL = "pmu_spe_collector::spe::";

// Writes to every cache line of `buffer`, which evicts what the caches held.
void EvictCaches(std::vector<char>& buffer)
{
    for (size_t i = 0; i < buffer.size(); i += 64) {
        ++buffer[i];
    }
    benchmark::ClobberMemory();
}

// One tune period's record keeping: the passes, each after `beforePass`, then the preparation of the
// page records and the reset.
template <typename BeforePass>
__attribute__((noinline)) void FeedPeriod(NumaTune& tune, const Period& period, BeforePass beforePass)
{
    for (int pass = 0; pass < FEED_PASSES; ++pass) {
        beforePass();
        tune.UpdatePmu(CYCLES_LABEL, static_cast<int>(period.cycles[pass].size()), period.cycles[pass].data(), 100);
        tune.UpdatePmu(SPE_LABEL, static_cast<int>(period.spe[pass].size()), period.spe[pass].data(), 100);
        tune.UpdateForEveryCollect();
    }
    tune.PrepareProcessAccess();
    tune.PrepareProcessPages();
    tune.Reset();
}

// FeedPeriod once the policy is warm: what callgrind counts.
template <typename BeforePass>
__attribute__((noinline)) void FeedWarmPeriod(NumaTune& tune, const Period& period, BeforePass beforePass)
{
    FeedPeriod(tune, period, beforePass);
    for (const std::vector<PmuData>& pass : period.spe) {
        g_warmSamples += pass.size();
    }
}

// Arguments: SPE samples a pass per thread, and whether each pass finds the caches holding none of the
// records (as the daemon's passes do, 100 ms apart on a busy machine), the eviction outside the timing.
void BM_RecordKeeping(benchmark::State& state)
{
    const int nodes = 4;
    const int samplesPerThread = static_cast<int>(state.range(0));
    TuneNumaInfo machine = Machine(nodes);
    NumaTune tune;
    tune.numaInfo = &machine;
    tune.LoadConf(Conf{});
    auto quiet = [](LogLevel, const std::string&) {};
    tune.log = Log{quiet, quiet, [](LogLevel level, bool) { return level >= LOG_LEVEL_INFO; }};
    Lcg random;
    const Period periods[] = {MakePeriod(random, nodes, samplesPerThread), MakePeriod(random, nodes, samplesPerThread)};
    std::vector<char> evicting(state.range(1) != 0 ? EVICTING_BYTES : 0);
    const auto beforePass = [&state, &evicting] {
        if (!evicting.empty()) {
            state.PauseTiming();
            EvictCaches(evicting);
            state.ResumeTiming();
        }
    };
    // Warm: the records of both periods have been seen once.
    const auto nothing = [] {};
    FeedPeriod(tune, periods[0], nothing);
    FeedPeriod(tune, periods[1], nothing);
    const uint64_t allocationsBefore = g_allocations;
    uint64_t samples = 0;
    size_t next = 0;
    for (auto _ : state) {
        FeedWarmPeriod(tune, periods[next], beforePass);
        next ^= 1;
        samples += static_cast<uint64_t>(FEED_PASSES * FEED_PROCS * FEED_THREADS * samplesPerThread);
    }
    const auto allocations = static_cast<double>(g_allocations - allocationsBefore);
    state.counters["allocs_per_sample"] = allocations / static_cast<double>(samples);
    state.counters["allocs_per_period"] = allocations / static_cast<double>(state.iterations());
    state.counters["warm_samples"] = static_cast<double>(g_warmSamples);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordKeeping)
    ->ArgsProduct({{FEED_SAMPLES_PER_THREAD, FEED_SAMPLES_PER_THREAD_BUSY}, {0, 1}})
    ->ArgNames({"samples", "cold"})
    ->Unit(benchmark::kMillisecond);

} // namespace

// The page query of BM_RecordKeeping's made-up processes: each page on a node given by its address.
extern "C" long move_pages(int, unsigned long count, void** pages, const int* nodes, int* status, int)
{
    for (unsigned long i = 0; i < count; ++i) {
        status[i] = nodes != nullptr ? nodes[i] : static_cast<int>(reinterpret_cast<uint64_t>(pages[i]) >> 12 & 3);
    }
    return 0;
}

// Every allocation of this program is counted.
void CountAllocation()
{
    ++g_allocations;
}
