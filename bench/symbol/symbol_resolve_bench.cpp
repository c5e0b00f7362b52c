#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vector>

#include "symbol/symbol_resolve.h"

namespace
{

// Addresses inside this program's own code, one per byte of the benchmark functions' range.
unsigned long CodeAddress(unsigned long step)
{
    static const unsigned long start = reinterpret_cast<unsigned long>(&CodeAddress);
    return start + step % 4096;
}

// A call chain seen again and again: one key build and one hash lookup.
void BM_RepeatedChain(benchmark::State& state)
{
    const int pid = getpid();
    SymResolverDestroy();
    SymResolverRecordModule(pid);
    std::vector<unsigned long> chain(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain[i] = CodeAddress(i * 16);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(StackToHash(pid, chain.data(), static_cast<int>(chain.size())));
    }
    SymResolverDestroy();
}
BENCHMARK(BM_RepeatedChain)->Arg(8)->Arg(64);

// Addresses never seen before: module search, symbol search and the source-line lookup each time.
void BM_NewAddress(benchmark::State& state)
{
    const int pid = getpid();
    SymResolverDestroy();
    SymResolverRecordModule(pid);
    unsigned long step = 0;
    for (auto _ : state) {
        if (step % 4096 == 0) {
            state.PauseTiming();
            SymResolverDestroy();
            SymResolverRecordModule(pid);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(SymResolverMapAddr(pid, CodeAddress(step++)));
    }
    SymResolverDestroy();
}
BENCHMARK(BM_NewAddress);

} // namespace
