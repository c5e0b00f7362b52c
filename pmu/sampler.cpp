/*
 * Samples one event on one CPU or task through perf_event_open and its ring buffer, and turns the
 * ring's records into PmuData entries with call chains. Init opens the event and maps the ring;
 * each Read starts a pass, decodes every complete record and hands its space back. MMAP and MMAP2
 * records feed the symbol resolver's module list, COMM and FORK records fill procMap, which maps
 * thread ids to ProcTopology, and SAMPLE records become data entries. For system-wide sampling,
 * the command names of the new entries are then filled from procMap.
 */
#include "pmu/sampler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pmu/common.h"
#include "pmu/trace_pointer_parser.h"
#include "symbol/symbol_resolve.h"

namespace SORVANT_PMU
{
namespace
{

constexpr int MMAP_FAILED = 1014;
constexpr int NOT_MAPPED = 9999;

template <typename T> T RecordField(const PerfEvent* event, size_t offset)
{
    // Copying through memcpy allows fields that are not aligned within the ring or eventCopy to be
    // read.
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(event) + offset, sizeof(value));
    return value;
}

// The NUL-terminated text at `offset` of a record, or null when it does not end inside the record.
const char* RecordText(const PerfEvent* event, size_t offset)
{
    size_t size = event->header.size;
    if (offset >= size) {
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(event) + offset;
    // memchr is bounded by the record size, so a missing terminator cannot lead to reads past the
    // record.
    return std::memchr(text, '\0', size - offset) != nullptr ? text : nullptr;
}

char* CopyText(const char* text)
{
    size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(length));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return copy;
}

} // namespace

void RecordModule(int symMode, const PerfEvent* event, size_t nameOffset)
{
    // The size check covers the tid at offset 12 and the 8-byte address at offset 16.
    if (symMode == SYMBOL_NONE || event->header.size < MMAP_ADDR + sizeof(uint64_t)) {
        return;
    }
    const char* name = RecordText(event, nameOffset);
    if (name == nullptr) {
        return;
    }
    int tid = RecordField<int>(event, RECORD_TID);
    auto addr = RecordField<unsigned long>(event, MMAP_ADDR);
    // SYMBOL_ELF_DWARF registers the module with DWARF data; any other mode except none registers
    // it without.
    if (symMode == SYMBOL_ELF_DWARF) {
        SymResolverUpdateModule(tid, name, addr);
    } else {
        SymResolverUpdateModuleNoDwarf(tid, name, addr);
    }
}

// The number of data pages in every sampler's ring, 128 unless changed. The page count times the
// page size must be a power of two, or the mapping fails.
int PerfSampler::pages = 128;

PerfSampler::PerfSampler(int cpu, int pid, PmuEvt* evt, ProcMap* procMap, std::shared_ptr<PerfMmap> mmap)
    : PerfEvt(cpu, pid, evt, procMap), mmap(std::move(mmap))
{
}

int PerfSampler::Init(bool groupEnable, int groupFd)
{
    int result = MapPerfAttr(groupEnable, groupFd);
    if (result != 0) {
        return result;
    }
    // A failed mapping closes the descriptor that was just opened, and any mapping error, 9999
    // included, is reported as 1014.
    if (Mmap() != 0) {
        PerfEvt::Close();
        return MMAP_FAILED;
    }
    return 0;
}

int PerfSampler::MapPerfAttr(bool groupEnable, int groupFd)
{
    perf_event_attr attr{};
    attr.type = static_cast<uint32_t>(evt->type);
    attr.size = PERF_ATTR_SIZE_VER5;
    attr.config = evt->config;
    attr.sample_period = evt->period;
    // SAMPLE_TYPE fixes the record layout that the SAMPLE_* offsets describe, so the two must
    // change together.
    attr.sample_type = SAMPLE_TYPE;
    attr.read_format = PERF_FORMAT_ID;
    // A grouped event starts enabled and unpinned; a lone event starts disabled and pinned.
    attr.disabled = groupEnable ? 0 : 1;
    attr.inherit = 1;
    attr.pinned = groupEnable ? 0 : 1;
    attr.exclude_user = evt->skipUser;
    attr.exclude_kernel = evt->skipKernel;
    // mmap, mmap2, comm and task request the side records that ReadRingBuffer decodes, and inherit
    // extends sampling to threads the task creates later.
    attr.mmap = 1;
    attr.comm = 1;
    attr.task = 1;
    attr.mmap2 = 1;
    attr.freq = evt->freqMode;
    attr.sample_id_all = 1;
    attr.exclude_guest = 1;
    fd = PerfEventOpen(&attr, pid, cpu, groupFd, PERF_FLAG_FD_CLOEXEC);
    // On failure, errno is mapped to the library's error code.
    return fd < 0 ? MapErrno(errno) : 0;
}

int PerfSampler::Mmap()
{
    if (pages <= 0) {
        return NOT_MAPPED;
    }
    return PerfMmapMap(*mmap, fd, static_cast<unsigned>(pages));
}

int PerfSampler::Close()
{
    PerfMmapUnmap(*mmap);
    return PerfEvt::Close();
}

int PerfSampler::ReadInit()
{
    if (mmap->base == nullptr) {
        return NOT_MAPPED;
    }
    return RingbufferReadInit(*mmap);
}

PerfEvent* PerfSampler::SampleReadEvent()
{
    return ReadEvent(*mmap);
}

int PerfSampler::Read(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps, ExtStore&)
{
    // The result is 9999 when the ring is unmapped or fewer than flush bytes are waiting; nothing
    // is appended then.
    int result = ReadInit();
    if (result != 0) {
        return result;
    }
    size_t begin = data.size();
    ReadRingBuffer(data, sampleIps);
    // Only pid -1, meaning all tasks of a CPU, fills comm, and only for the records appended by
    // this call, from begin on.
    if (pid == -1) {
        FillComm(begin, data.size(), data);
    }
    return 0;
}

void PerfSampler::ReadRingBuffer(std::vector<PmuData>& data, std::vector<PerfSampleIps>& sampleIps)
{
    while (PerfEvent* event = SampleReadEvent()) {
        switch (event->header.type) {
        case PERF_RECORD_MMAP:
            RecordModule(symMode, event, MMAP_FILE_NAME);
            break;
        case PERF_RECORD_MMAP2:
            RecordModule(symMode, event, MMAP2_FILE_NAME);
            break;
        case PERF_RECORD_COMM:
            UpdateCommInfo(event);
            break;
        case PERF_RECORD_FORK:
            if (event->header.size >= FORK_TID + sizeof(uint32_t)) {
                UpdatePidInfo(RecordField<int>(event, FORK_PID), RecordField<int>(event, FORK_TID));
            }
            break;
        case PERF_RECORD_SAMPLE: {
            uint64_t nr = 0;
            // Only samples whose call chain fits inside the record are kept. data and sampleIps
            // grow together, so entry i of one matches entry i of the other.
            if (SampleCallChainFits(reinterpret_cast<const char*>(event), event->header.size, nr)) {
                data.emplace_back();
                sampleIps.emplace_back();
                RawSampleProcess(&data.back(), &sampleIps.back(), event);
            }
            break;
        }
        default:
            break;
        }
        // Space is handed back after each record, so event must not be used after this line.
        PerfMmapConsume(*mmap);
    }
    PerfMmapReadDone(*mmap);
}

void PerfSampler::RawSampleProcess(PmuData* data, PerfSampleIps* ips, PerfEvent* event)
{
    if (data == nullptr) {
        return;
    }
    uint64_t nr = 0;
    if (!SampleCallChainFits(reinterpret_cast<const char*>(event), event->header.size, nr)) {
        return;
    }
    if (symMode != SYMBOL_NONE) {
        const char* chain = reinterpret_cast<const char*>(event) + SAMPLE_CALLCHAIN_IPS;
        auto at = [chain](uint64_t index) {
            unsigned long ip;
            std::memcpy(&ip, chain + index * sizeof(ip), sizeof(ip));
            return ip;
        };
        if (evt->withCallChain) {
            ips->ips.reserve(nr);
            // With a call chain, valid addresses are stored from the kernel chain's last entry to
            // its first, so a, b, c gives c, b, a. Otherwise only the first valid address is kept.
            for (uint64_t i = nr; i > 0; --i) {
                unsigned long ip = at(i - 1);
                if (IsValidIp(ip)) {
                    ips->ips.push_back(ip);
                }
            }
        } else {
            for (uint64_t i = 0; i < nr; ++i) {
                unsigned long ip = at(i);
                if (IsValidIp(ip)) {
                    ips->ips.push_back(ip);
                    break;
                }
            }
        }
    }
    // These fields are filled in every symbol mode; only the call chain depends on symMode.
    data->cpu = RecordField<uint32_t>(event, SAMPLE_CPU);
    data->period = RecordField<uint64_t>(event, SAMPLE_PERIOD);
    data->pid = RecordField<int>(event, SAMPLE_PID);
    data->tid = RecordField<int>(event, SAMPLE_TID);
    PointerPasser::ParserRawFormatData(data, reinterpret_cast<const char*>(event), event->header.size, evt->name);
}

void PerfSampler::UpdatePidInfo(int, int tid)
{
    // The pid argument is unused. A thread already known is left as it is, and a thread whose
    // /proc entry is gone stays unknown.
    if (procMap->count(tid) != 0) {
        return;
    }
    ProcTopology* topology = GetProcTopology(tid);
    if (topology != nullptr) {
        (*procMap)[tid] = std::shared_ptr<ProcTopology>(topology, FreeProcTopo);
    }
}

void PerfSampler::UpdateCommInfo(PerfEvent* event)
{
    const char* name = RecordText(event, COMM_NAME);
    if (name == nullptr) {
        return;
    }
    int tid = RecordField<int>(event, RECORD_TID);
    // The first name recorded for a thread is kept. tgid, tid and name come from this record
    // without reading /proc.
    if (procMap->count(tid) != 0) {
        return;
    }
    auto* topology = new ProcTopology{};
    topology->tgid = RecordField<int>(event, RECORD_PID);
    topology->tid = tid;
    // FreeProcTopo releases comm with free, which matches this malloc'd copy.
    topology->comm = CopyText(name);
    (*procMap)[tid] = std::shared_ptr<ProcTopology>(topology, FreeProcTopo);
}

void PerfSampler::FillComm(size_t begin, size_t end, std::vector<PmuData>& data)
{
    for (size_t i = begin; i < end; ++i) {
        auto found = procMap->find(data[i].tid);
        if (found == procMap->end()) {
            UpdatePidInfo(data[i].pid, data[i].tid);
            found = procMap->find(data[i].tid);
        }
        if (found != procMap->end() && found->second) {
            // The record borrows the map entry's text without copying it, so the text is valid
            // only while that entry lives.
            data[i].comm = found->second->comm;
        }
    }
}

} // namespace SORVANT_PMU
