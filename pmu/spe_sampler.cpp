#include "pmu/spe_sampler.h"

#include <mutex>
#include <unordered_map>

#include "pmu/pcerr.h"
#include "pmu/process_map.h"

namespace SORVANT_PMU
{
namespace
{

constexpr int SPE_MISSING = 1028;

// The SPE unit of each CPU, shared by every SPE event of the process on that CPU. Tasks on other CPUs
// open and close their units from other threads, so the map is changed and searched under its lock;
// a unit itself is used by the one task that holds its CPU. Hashed: every pass looks up each CPU's
// unit several times, and a tree of hundreds of CPUs is a chain of cache misses each time.
std::unordered_map<int, std::unique_ptr<Spe>> speSet;
std::mutex speSetMutex;

// Takes the CPU's unit out of the map (when `procMap` is given, only the unit that follows it).
std::unique_ptr<Spe> TakeSpe(int cpu, const ProcMap* procMap)
{
    std::lock_guard<std::mutex> lock(speSetMutex);
    auto found = speSet.find(cpu);
    if (found == speSet.end() || (procMap != nullptr && found->second->procMap != procMap)) {
        return nullptr;
    }
    std::unique_ptr<Spe> spe = std::move(found->second);
    speSet.erase(found);
    return spe;
}

} // namespace

Spe* FindSpe(int cpu)
{
    std::lock_guard<std::mutex> lock(speSetMutex);
    auto found = speSet.find(cpu);
    return found == speSet.end() ? nullptr : found->second.get();
}

PerfSpe::~PerfSpe()
{
    // A unit must not outlive the thread map it follows forks into.
    TakeSpe(cpu, procMap);
    fd = -1;
}

int PerfSpe::Init(bool, int)
{
    if (Spe* spe = FindSpe(cpu)) {
        fd = spe->speFd;
        return 0;
    }
    auto spe = std::make_unique<Spe>(cpu, symMode, procMap);
    int result = spe->Open(evt);
    if (result != 0) {
        return result;
    }
    fd = spe->speFd;
    std::lock_guard<std::mutex> lock(speSetMutex);
    speSet[cpu] = std::move(spe);
    return 0;
}

int PerfSpe::MapPerfAttr(bool, int)
{
    return 0;
}

int PerfSpe::Enable()
{
    Spe* spe = FindSpe(cpu);
    return spe == nullptr ? SPE_MISSING : spe->Enable(true);
}

int PerfSpe::Disable()
{
    Spe* spe = FindSpe(cpu);
    return spe == nullptr ? SPE_MISSING : spe->Disable();
}

int PerfSpe::BeginRead()
{
    return Disable();
}

int PerfSpe::EndRead()
{
    return Enable();
}

int PerfSpe::Close()
{
    if (std::unique_ptr<Spe> spe = TakeSpe(cpu, nullptr)) {
        spe->Close();
    }
    fd = -1;
    return 0;
}

int PerfSpe::Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore& ext)
{
    Spe* spe = FindSpe(cpu);
    if (spe == nullptr) {
        return pcerr::ERR_SPE_UNAVAILABLE;
    }
    if (spe->HaveRead()) {
        return 0;
    }
    int result = spe->Read();
    if (result != 0) {
        return result;
    }
    if (pid == -1) {
        for (const auto& entry : spe->pidRecords) {
            if (entry.first > 0 && !entry.second.empty() && procMap->count(entry.first) == 0) {
                std::shared_ptr<ProcTopology> topology(GetProcTopology(entry.first), FreeProcTopo);
                if (topology != nullptr) {
                    (*procMap)[entry.first] = std::move(topology);
                }
            }
        }
        for (const auto& entry : spe->pidRecords) {
            if (entry.first != 0 && entry.first != -1) {
                InsertSpeRecords(entry.first, entry.second, data, sampleIps, ext);
            }
        }
        return 0;
    }
    for (const auto& entry : *procMap) {
        InsertSpeRecords(entry.first, spe->GetPidRecords(entry.first), data, sampleIps, ext);
    }
    return 0;
}

void PerfSpe::InsertSpeRecords(int tid, const std::vector<SpeRecord*>& records, std::vector<PmuData>& data,
                               std::vector<PerfSampleIps>& sampleIps, ExtStore& ext)
{
    auto found = procMap->find(tid);
    if (found == procMap->end() || found->second == nullptr || records.empty()) {
        return;
    }
    const ProcTopology& topology = *found->second;
    PmuDataExt* extensions = ext.Take(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const SpeRecord& record = *records[i];
        extensions[i] = PmuDataExt{record.pa, record.va, record.event};
        PmuData sample{};
        sample.cpu = static_cast<unsigned>(cpu);
        sample.pid = topology.tgid;
        sample.tid = static_cast<int>(record.tid);
        sample.comm = topology.comm;
        sample.speExt = &extensions[i];
        data.push_back(sample);
        // The sampled address is the record's call chain, which serves only to resolve its symbols.
        sampleIps.emplace_back();
        if (symMode != SYMBOL_NONE) {
            sampleIps.back().ips.push_back(record.pc);
        }
    }
}

} // namespace SORVANT_PMU
