// SPE decoding: a full AUX area of sample packets decoded, converted to perf time and given threads
// on one core, the whole read cycle of one CPU's unit on the simulated PMU, and what one SPE CPU
// holds in memory.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pmu/spe.h"
#include "tests/sim/simpmu.h"

namespace
{

constexpr int THREADS = 8;

// Records as a Linux SPE trace carries them (context, PC, events, latency, VA, PA, timestamp),
// repeated until the next one would not fit into `bytes`.
std::vector<uint8_t> Packets(size_t bytes)
{
    std::vector<uint8_t> area;
    for (uint64_t i = 0;; ++i) {
        simpmu::SpeSample sample;
        sample.context = static_cast<uint32_t>(1000 + i % THREADS);
        sample.pc = 0x400000 + 4 * (i % 4096);
        sample.events = simpmu::spe_event::RETIRED | simpmu::spe_event::L1D_ACCESS |
                        ((i % 3) == 0 ? simpmu::spe_event::LLC_MISS : 0);
        sample.va = 0x7f0000000000 + 64 * i;
        sample.pa = 0x80000000 + 64 * i;
        sample.latency = static_cast<uint16_t>(i % 300);
        sample.timestamp = 1000000 + 10 * i;
        auto encoded = simpmu::EncodeSpeSample(sample);
        if (area.size() + encoded.size() > bytes) {
            return area;
        }
        area.insert(area.end(), encoded.begin(), encoded.end());
    }
}

void DecodeFullAuxArea(benchmark::State& state)
{
    std::vector<uint8_t> area = Packets(SPE_AUX_LEN);
    area.resize(SPE_AUX_LEN, 0); // the rest is padding
    perf_event_mmap_page header{};
    header.cap_user_time_zero = 1;
    header.time_mult = 3;
    header.time_shift = 1;
    SpeCoreContext core;
    core.cpu = 0;
    core.mpage = &header;
    core.auxBuf = area.data();
    core.auxMask = SPE_AUX_LEN - 1;
    ContextSwitchData switchList[] = {{-1, -1, 2}, {0, 0, 0}};
    std::unique_ptr<SpeRecord[]> records(new SpeRecord[SPE_MAX_RECORDS]);
    int count = 0;
    for (auto _ : state) {
        int position = 1;
        AuxContext aux{switchList, &position, 0, 0, SPE_AUX_LEN};
        bool clockOk = true;
        count = CoreAuxData(core, aux, records.get(), SPE_MAX_RECORDS, clockOk);
        benchmark::DoNotOptimize(records.get());
        if (!clockOk || count == 0) {
            state.SkipWithError("nothing decoded");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SPE_AUX_LEN));
    state.counters["records"] = count;
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DecodeFullAuxArea);

// The SPE unit of CPU 0, open and enabled, with the id of its simulated event; false when it does not
// open.
bool OpenSpe(benchmark::State& state, Spe& spe, uint64_t& id)
{
    PmuEvt evt;
    evt.type = simpmu::SPE_PMU_TYPE;
    evt.collectType = 2;
    evt.period = 1024;
    if (spe.Open(&evt) != 0 || spe.Enable(true) != 0) {
        state.SkipWithError("cannot open the SPE unit");
        return false;
    }
    id = simpmu::FindEvent(simpmu::SPE_PMU_TYPE, 0, 0, -1);
    return true;
}

// Fills the AUX area outside the timing; false when it has no room.
bool Fill(benchmark::State& state, uint64_t id, const std::vector<uint8_t>& packets)
{
    state.PauseTiming();
    bool pushed = simpmu::PushAux(id, packets);
    if (!pushed) {
        state.SkipWithError("the AUX area has no room");
    }
    state.ResumeTiming();
    return pushed;
}

// Disable, decode and group, enable: one read cycle of a CPU whose AUX area is full.
void ReadCycleOfAFullArea(benchmark::State& state)
{
    SORVANT_PMU::ProcMap procMap;
    Spe spe(0, 0, &procMap);
    uint64_t id = 0;
    if (!OpenSpe(state, spe, id)) {
        return;
    }
    const std::vector<uint8_t> packets = Packets(SPE_AUX_LEN);
    for (auto _ : state) {
        if (!Fill(state, id, packets)) {
            return;
        }
        if (spe.Disable() != 0 || spe.Read() != 0 || spe.pidRecords.size() != THREADS || spe.Enable(true) != 0) {
            state.SkipWithError("the read cycle failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(ReadCycleOfAFullArea)->Unit(benchmark::kMicrosecond);

// What one open SPE CPU holds: its record array and switch list, its three mappings, and the
// grouping of a read that fills the record array (one-byte records, all of the idle thread).
void MemoryPerSpeCpu(benchmark::State& state)
{
    SORVANT_PMU::ProcMap procMap;
    Spe spe(0, 0, &procMap);
    uint64_t id = 0;
    if (!OpenSpe(state, spe, id)) {
        return;
    }
    const std::vector<uint8_t> ends(SPE_MAX_RECORDS, 0x01);
    double grouped = 0;
    for (auto _ : state) {
        if (!Fill(state, id, ends)) {
            return;
        }
        spe.Disable();
        spe.Read();
        grouped = 0;
        for (const auto& entry : spe.pidRecords) {
            grouped += static_cast<double>(entry.second.capacity() * sizeof(SpeRecord*));
        }
        spe.Enable(true);
    }
    const double heap = static_cast<double>(SPE_MAX_RECORDS * sizeof(SpeRecord)) +
                        static_cast<double>((static_cast<size_t>(spe.ctx->dummyLen) / sizeof(ContextSwitchData) + 1) *
                                            sizeof(ContextSwitchData));
    const double mapped =
        static_cast<double>(spe.ctx->mmapLen + spe.ctx->auxLen + static_cast<uint64_t>(spe.ctx->dummyLen));
    state.counters["heap_bytes"] = heap;
    state.counters["mapped_bytes"] = mapped;
    state.counters["grouping_bytes"] = grouped;
    state.counters["total_bytes"] = heap + mapped + grouped;
}
BENCHMARK(MemoryPerSpeCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
