// Ring parsing throughput: SAMPLE records turned into records and call chains per second, from a
// ring filled as the kernel fills it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "pmu/sampler.h"

using namespace SORVANT_PMU;

namespace
{

// One SAMPLE record of the sampler's sample type with `frames` call-chain addresses and no raw data.
std::vector<char> SampleRecord(unsigned frames, uint32_t tid)
{
    size_t size = SAMPLE_CALLCHAIN_IPS + frames * sizeof(uint64_t) + sizeof(uint64_t);
    std::vector<char> record(size, 0);
    perf_event_header header{PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER, static_cast<uint16_t>(size)};
    std::memcpy(record.data(), &header, sizeof(header));
    uint32_t ids[] = {tid, tid};
    std::memcpy(record.data() + SAMPLE_PID, ids, sizeof(ids));
    uint64_t period = 4000;
    std::memcpy(record.data() + SAMPLE_PERIOD, &period, sizeof(period));
    uint64_t nr = frames;
    std::memcpy(record.data() + SAMPLE_CALLCHAIN_NR, &nr, sizeof(nr));
    for (uint64_t i = 0; i < frames; ++i) {
        uint64_t ip = 0x400000 + 0x100 * i + tid;
        std::memcpy(record.data() + SAMPLE_CALLCHAIN_IPS + i * sizeof(ip), &ip, sizeof(ip));
    }
    return record;
}

void RingParsing(benchmark::State& state)
{
    const unsigned frames = static_cast<unsigned>(state.range(0));
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataSize = page * static_cast<size_t>(PerfSampler::pages);

    PmuEvt evt;
    evt.name = "cycles";
    evt.collectType = SAMPLING;
    evt.withCallChain = 1;
    ProcMap procMap;
    auto ring = std::make_shared<PerfMmap>();
    ring->length = page + dataSize;
    ring->base = mmap(nullptr, ring->length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring->base == MAP_FAILED) {
        state.SkipWithError("no memory for the ring");
        return;
    }
    ring->mask = dataSize - 1;
    PerfSampler sampler(0, 1, &evt, &procMap, ring);
    sampler.symMode = SYMBOL_ELF;

    // Fill the ring once; each pass rewinds it and parses every record again.
    char* data = static_cast<char*>(ring->base) + page;
    size_t used = 0;
    size_t records = 0;
    for (uint32_t tid = 1;; ++tid) {
        auto record = SampleRecord(frames, tid % 64 + 1);
        if (used + record.size() > dataSize) {
            break;
        }
        std::memcpy(data + used, record.data(), record.size());
        used += record.size();
        ++records;
    }
    auto* header = static_cast<perf_event_mmap_page*>(ring->base);

    // Reused buffers measure the parsing alone; fresh ones add what the allocator and the first
    // touch of new pages cost, as when each read's records are handed out.
    const bool fresh = state.range(1) != 0;
    std::vector<PmuData> samples;
    std::vector<PerfSampleIps> ips;
    ExtStore ext;
    for (auto _ : state) {
        header->data_head = used;
        header->data_tail = 0;
        ring->prev = 0;
        if (fresh) {
            std::vector<PmuData>().swap(samples);
            std::vector<PerfSampleIps>().swap(ips);
        } else {
            samples.clear();
            ips.clear();
        }
        if (sampler.Read(samples, ips, ext) != 0 || samples.size() != records) {
            state.SkipWithError("the pass lost records");
            break;
        }
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(ips.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
    state.counters["records_per_pass"] = static_cast<double>(records);
}

} // namespace

BENCHMARK(RingParsing)
    ->ArgsProduct({{0, 8}, {0, 1}})
    ->ArgNames({"frames", "fresh_buffers"})
    ->Unit(benchmark::kMicrosecond);
