/*
 * Simulates the counters and samples a performance-monitoring program reads while the real helper
 * threads of a workload run. Each look reads where the threads run from their /proc stat files and
 * where their buffer pages sit from the simulated page table, and turns this into per-node
 * operation counts split into same-socket and cross-socket traffic, cycle counts and samples, and
 * memory-access samples. Snap caches one look so the events read in one pass agree. Accrue turns
 * the time since an event's last accrual into whole events, keeping fractions in a carry.
 * WorkloadModel receives the open, enable, disable, reset, close and read hooks, and Load installs
 * it after placing each process's page ranges.
 */
#include "tests/sim/workload_model.h"

#include "tests/sim/machine_current.h"
#include "tests/sim/simpmu_kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace simpmu
{

namespace
{

// Simulated physical addresses hold the node in six bits from bit 50, and below it a frame made of
// a 12-bit process serial over a 22-bit page index, shifted up by the page size.
constexpr unsigned NODE_SHIFT = 50;
constexpr uint64_t NODE_MASK = 0x3f;
constexpr unsigned SERIAL_BITS = 12;
constexpr unsigned PAGE_BITS = 22;
// Used for a CPU whose frequency the machine description does not give.
constexpr uint64_t DEFAULT_CPU_HZ = 2600000000ULL;
// A pass reads its events one after another: one look at the threads serves every read that follows the
// one before within SNAPSHOT_GAP_NS, up to SNAPSHOT_MAX_NS in all. So all the per-CPU events of a pass
// see each thread on the same CPU, even when the program is descheduled for a moment between two reads:
// a thread that moved between two looks would otherwise be missed by both CPUs' events in that pass.
constexpr uint64_t SNAPSHOT_GAP_NS = 5000000;
constexpr uint64_t SNAPSHOT_MAX_NS = 50000000;
constexpr uint64_t NS = 1000000000ULL;
constexpr uint64_t CACHE_LINE = 64;
// Latency in cycles of an access that misses the last-level cache, by distance.
constexpr uint16_t LOCAL_LATENCY = 150;
constexpr uint16_t SOCKET_LATENCY = 250;
constexpr uint16_t REMOTE_LATENCY = 400;
// Every SPE sample carries these events; a sample that is not local also carries REMOTE_ACCESS.
constexpr uint64_t MISS_EVENTS = spe_event::RETIRED | spe_event::L1D_ACCESS | spe_event::L1D_REFILL |
                                 spe_event::TLB_ACCESS | spe_event::LLC_ACCESS | spe_event::LLC_MISS;

uint64_t Now(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NS + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t PageSize()
{
    // Read once and kept, so sysconf is not called for every sample.
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

unsigned PageShift(uint64_t pageSize)
{
    unsigned shift = 0;
    // Finds the smallest shift with 1 << shift at least the page size, e.g. 12 for 4096; a size
    // that is not a power of two rounds up.
    while ((uint64_t{1} << shift) < pageSize) {
        ++shift;
    }
    return shift;
}

// Whole events out of a fractional rate: `carry` keeps what has not made a whole one yet.
uint64_t TakeWhole(double& carry, double more)
{
    // E.g. carry 0.7 plus 1.5 makes 2.2: 2 is returned and 0.2 kept, so a rate of 0.5 per call
    // yields one event every second call.
    carry += more;
    const double whole = std::floor(carry);
    carry -= whole;
    return whole > 0 ? static_cast<uint64_t>(whole) : 0;
}

// How an event is simulated: NONE feeds nothing, OPS, SCCL and OUTER are per-node uncore counts,
// the two cycle kinds count or sample cycles, and SPE writes memory-access records.
enum class Kind { NONE, OPS, SCCL, OUTER, CYCLES_COUNT, CYCLES_SAMPLE, SPE };

} // namespace

// Each part is masked to its field, so a serial above 4095 or a page index above 2^22 - 1 wraps,
// and only the offset's bits below the page size are kept. With 4096-byte pages, node 1, serial 2,
// page 3 and offset 0x40 give 0x4000800003040.
uint64_t WorkloadPa(unsigned node, unsigned serial, uint64_t page, uint64_t offset, uint64_t pageSize)
{
    const uint64_t frame =
        (uint64_t{serial} & ((1ULL << SERIAL_BITS) - 1)) << PAGE_BITS | (page & ((1ULL << PAGE_BITS) - 1));
    return (uint64_t{node} & NODE_MASK) << NODE_SHIFT | frame << PageShift(pageSize) | (offset & (pageSize - 1));
}

// Reverses WorkloadPa for an address it built with the same page size; the offset within the page
// is dropped.
WorkloadPage DecodeWorkloadPa(uint64_t pa, uint64_t pageSize)
{
    const uint64_t frame = (pa & ((1ULL << NODE_SHIFT) - 1)) >> PageShift(pageSize);
    return WorkloadPage{static_cast<unsigned>(pa >> NODE_SHIFT & NODE_MASK),
                        static_cast<unsigned>(frame >> PAGE_BITS & ((1ULL << SERIAL_BITS) - 1)),
                        frame & ((1ULL << PAGE_BITS) - 1)};
}

// Field 39 of a stat line is the CPU the task last ran on. Anything but one to nine decimal digits
// counts as unknown, which also keeps stoul from throwing or exceeding unsigned.
std::optional<unsigned> ProcessorOfStat(const std::string& stat)
{
    // A zombie (a helper killed and not reaped) keeps its last processor but runs nothing.
    const std::optional<std::string> state = qx::sim::StatField(stat, 3);
    if (state && (*state == "Z" || *state == "X")) {
        return std::nullopt;
    }
    const std::optional<std::string> field = qx::sim::StatField(stat, 39);
    if (!field || field->empty() || field->size() > 9 || field->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(*field));
}

// Keeps the open events, the last look at the threads, the page shares of each process and the
// log; WorkloadModel forwards its hooks here.
struct WorkloadModel::Impl {
    // One thread seen running in a look, with the shares of its process's pages on its own node
    // and on other nodes.
    struct Running {
        size_t process = 0;
        int tid = 0;
        unsigned cpu = 0;
        unsigned node = 0;
        double remote = 0;   // share of its accesses to other nodes
        double sameNode = 0; // share to its own node
    };

    // ops, sccl and outer are accesses per second by the node the accessing threads run on. score
    // is the access-weighted share that is not remote, and bindingBest the share that would be
    // local if each process's accesses went to its node holding the most pages.
    struct Snapshot {
        uint64_t ns = 0;        // when the threads were looked at
        uint64_t lastUseNs = 0; // the last read it served
        // A generation that differs from the page table's makes Snap reread the page shares.
        uint64_t generation = UINT64_MAX;
        std::vector<Running> running;
        std::vector<double> ops; // per node and second
        std::vector<double> sccl;
        std::vector<double> outer;
        std::vector<double> busy; // per CPU: the loads of the threads on it
        double score = 1;
        double bindingBest = 1;
    };

    // One open perf event: pending holds what has accrued since the last read, carry the part of
    // an event not yet counted, and carries the same per thread for the sampling kinds.
    struct Event {
        Kind kind = Kind::NONE;
        unsigned node = 0;
        double share = 1; // of the node's traffic, for a node with several devices
        bool enabled = false;
        uint64_t lastNs = 0;
        double carry = 0;
        CounterValues pending;
        std::map<int, double> carries; // per thread, for samples
    };

    Impl(const qx::sim::Workload& w, qx::sim::Machine m) : workload(w), machine(std::move(m))
    {
        startNs = Now(CLOCK_MONOTONIC);
        // Stops at the first device with an rx_ops_num event; its type marks the OPS events whose
        // accrual writes the log line, so events of other devices do not repeat it.
        for (size_t i = 0; i < machine.uncore.size() && firstOpsType == 0; ++i) {
            if (machine.uncore[i].events.count("rx_ops_num") != 0) {
                firstOpsType = machine.UncoreType(i);
            }
        }
        if (!workload.log.empty()) {
            logFd = Real().open(workload.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            K().timesCalls = logFd >= 0;
        }
        // One vector of node shares per process, filled by ReadFractions.
        fractions.resize(workload.processes.size());
    }

    ~Impl()
    {
        if (logFd >= 0) {
            Real().close(logFd);
        }
    }

    uint64_t CpuHz(unsigned cpu) const
    {
        // freqKhz is in kHz, so 2400000 gives 2.4e9 Hz; a CPU beyond the list or with 0 uses
        // DEFAULT_CPU_HZ.
        return cpu < machine.freqKhz.size() && machine.freqKhz[cpu] != 0 ? machine.freqKhz[cpu] * 1000 : DEFAULT_CPU_HZ;
    }

    // Classifies an opened event and, for an uncore one, sets its node and this device's share:
    // two devices on node 1 with rx_sccl each get 0.5, so their counts sum to the node's traffic.
    // Uncore events match by config against the device's event codes; cycles are the generic
    // hardware event or the raw or core code the machine names cpu_cycles, sampling when
    // sample_period is nonzero.
    Kind KindOf(const EventInfo& info, unsigned& node, double& share) const
    {
        const perf_event_attr& attr = info.attr;
        if (attr.type == SPE_PMU_TYPE) {
            return Kind::SPE;
        }
        if (attr.type >= UNCORE_PMU_TYPE_FIRST && attr.type <= UNCORE_PMU_TYPE_LAST) {
            const size_t device = attr.type - UNCORE_PMU_TYPE_FIRST;
            // A type beyond the machine's devices feeds nothing.
            if (device >= machine.uncore.size()) {
                return Kind::NONE;
            }
            const qx::sim::UncoreDevice& d = machine.uncore[device];
            for (const auto& [name, code] : d.events) {
                if (code != attr.config) {
                    continue;
                }
                const Kind kind = name == "rx_ops_num" ? Kind::OPS
                                  : name == "rx_sccl"  ? Kind::SCCL
                                  : name == "rx_outer" ? Kind::OUTER
                                                       : Kind::NONE;
                unsigned devices = 0;
                for (const auto& other : machine.uncore) {
                    devices += other.node == d.node && other.events.count(name) != 0 ? 1 : 0;
                }
                node = d.node;
                share = 1.0 / std::max(devices, 1u);
                return kind;
            }
            return Kind::NONE;
        }
        auto cycles = machine.coreEvents.find("cpu_cycles");
        const bool isCycles = (attr.type == PERF_TYPE_HARDWARE && attr.config == PERF_COUNT_HW_CPU_CYCLES) ||
                              ((attr.type == PERF_TYPE_RAW || attr.type == CORE_PMU_TYPE) &&
                               cycles != machine.coreEvents.end() && attr.config == cycles->second);
        if (!isCycles) {
            return Kind::NONE;
        }
        return attr.sample_period != 0 ? Kind::CYCLES_SAMPLE : Kind::CYCLES_COUNT;
    }

    // Shares of each node's pages in each process's buffer, kept while the page table is unchanged.
    void ReadFractions(PageTable& table)
    {
        for (size_t i = 0; i < workload.processes.size(); ++i) {
            const qx::sim::WorkloadProcess& p = workload.processes[i];
            std::vector<double> shares(machine.nodes, 0.0);
            // A buffer with no pages counted leaves every share at 0. Pages on a node the machine
            // lacks still count in the total, so the shares then sum below 1.
            const auto pages = table.PagesByNode(p.pid, p.buffer, p.bufferBytes);
            uint64_t total = 0;
            for (const auto& [node, count] : pages) {
                total += count;
            }
            for (const auto& [node, count] : pages) {
                if (node < machine.nodes && total != 0) {
                    shares[node] = static_cast<double>(count) / static_cast<double>(total);
                }
            }
            fractions[i] = shares;
        }
    }

    const Snapshot& Snap(uint64_t now, bool fresh = false)
    {
        PageTable& table = K().Pages();
        // The cached look is reused unless a fresh one is asked for, the last read it served was
        // SNAPSHOT_GAP_NS or more ago, it is SNAPSHOT_MAX_NS old or the page table changed. E.g.
        // with a look ending at 0, reads at 4 and 8 ms reuse it, and a read at 13 ms takes a new
        // one since 5 ms passed since the last.
        if (!fresh && now - snap.lastUseNs < SNAPSHOT_GAP_NS && now - snap.ns < SNAPSHOT_MAX_NS &&
            snap.generation == table.Generation()) {
            snap.lastUseNs = now;
            return snap;
        }
        // Page shares are reread only when the table's generation changed; the threads are looked
        // at again every time.
        if (snap.generation != table.Generation()) {
            ReadFractions(table);
        }
        Snapshot s;
        s.generation = table.Generation();
        s.ops.assign(machine.nodes, 0);
        s.sccl.assign(machine.nodes, 0);
        s.outer.assign(machine.nodes, 0);
        s.busy.assign(machine.CpuCount(), 0);
        double all = 0;
        double remote = 0;
        double best = 0;
        for (size_t i = 0; i < workload.processes.size(); ++i) {
            const qx::sim::WorkloadProcess& p = workload.processes[i];
            const std::vector<double>& f = fractions[i];
            for (int tid : p.tids) {
                std::string stat;
                // A thread whose stat cannot be read, whose CPU is unknown, as for a zombie, or
                // outside the machine is left out of this look and adds nothing.
                if (!ReadRealFile("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(tid) + "/stat", stat)) {
                    continue;
                }
                const std::optional<unsigned> cpu = ProcessorOfStat(stat);
                if (!cpu || *cpu >= machine.CpuCount()) {
                    continue;
                }
                Running r;
                r.process = i;
                r.tid = tid;
                r.cpu = *cpu;
                r.node = machine.NodeOfCpu(*cpu);
                double sccl = 0;
                double outer = 0;
                // Pages on other nodes of the same socket count as sccl, on other sockets as
                // outer. E.g. a thread on node 0 with shares 0.5, 0.25 and 0.25 on nodes 0, 1
                // (same socket) and 2 (other socket) adds accessRate * 0.25 to both sccl[0] and
                // outer[0].
                for (unsigned n = 0; n < machine.nodes; ++n) {
                    if (n == r.node) {
                        continue;
                    }
                    (machine.SocketOfNode(n) == machine.SocketOfNode(r.node) ? sccl : outer) += f[n];
                }
                r.sameNode = f[r.node];
                r.remote = sccl + outer;
                // Each thread adds its process's full access rate, so a process's traffic grows
                // with its number of running threads.
                s.ops[r.node] += p.accessRate;
                s.sccl[r.node] += p.accessRate * sccl;
                s.outer[r.node] += p.accessRate * outer;
                // busy sums the loads on each CPU so CyclesPerSecond can divide the CPU between
                // them.
                s.busy[r.cpu] += p.load;
                all += p.accessRate;
                remote += p.accessRate * r.remote;
                // Each access is credited with its process's largest page share, the local share
                // it would have on that node.
                best += p.accessRate * *std::max_element(f.begin(), f.end());
                s.running.push_back(r);
            }
        }
        // Counted from the end of the look: a look that outlasts the gap (the files of a thousand threads, on a
        // loaded machine) would otherwise be made anew for every read that follows, a pass of reads costing as
        // many looks.
        s.ns = Now(CLOCK_MONOTONIC);
        s.lastUseNs = s.ns;
        // With no access rate running, score and bindingBest are 1; accessRate 100 with a remote
        // share of 0.3 gives score 0.7.
        s.score = all > 0 ? 1 - remote / all : 1;
        s.bindingBest = all > 0 ? best / all : 1;
        snap = std::move(s);
        return snap;
    }

    WorkloadState State(uint64_t now)
    {
        // State always takes a fresh look instead of the cached one.
        const Snapshot& s = Snap(now, true);
        WorkloadState state;
        state.score = s.score;
        state.bindingBest = s.bindingBest;
        for (const Running& r : s.running) {
            state.threads.push_back(ThreadPlace{workload.processes[r.process].pid, r.tid, r.cpu, r.node});
        }
        for (const qx::sim::WorkloadProcess& p : workload.processes) {
            // Page counts are read from the table now rather than from the cached shares.
            state.pages[p.pid] = K().Pages().PagesByNode(p.pid, p.buffer, p.bufferBytes);
        }
        return state;
    }

    // The threads an event sees: those on its CPU (any CPU for a per-thread event), its thread only
    // when it watches one.
    static bool Sees(const EventInfo& info, const Running& r)
    {
        return (info.cpu < 0 || static_cast<unsigned>(info.cpu) == r.cpu) && (info.pid <= 0 || info.pid == r.tid);
    }

    // A thread's load times its CPU's rate, scaled down when the loads on that CPU sum above 1:
    // two threads of load 1 on a 2 GHz CPU get 1e9 cycles a second each, and one of load 0.5 alone
    // also gets 1e9.
    double CyclesPerSecond(const Snapshot& s, const Running& r) const
    {
        const double load = workload.processes[r.process].load;
        const double busy = s.busy[r.cpu];
        const double scale = busy > 1 ? 1 / busy : 1;
        return static_cast<double>(CpuHz(r.cpu)) * load * scale;
    }

    void Accrue(const EventInfo& info, Event& e, uint64_t now)
    {
        // A call at or before the last accrual adds nothing, so two reads at the same instant do
        // not count twice.
        if (!e.enabled || now <= e.lastNs) {
            return;
        }
        const uint64_t dt = now - e.lastNs;
        // The interval's start is kept before lastNs moves so samples can be spread over the
        // interval just ended.
        const uint64_t from = e.lastNs;
        e.lastNs = now;
        e.pending.timeEnabled += dt;
        // Enabled and running time both grow by the whole interval.
        e.pending.timeRunning += dt;
        const double seconds = static_cast<double>(dt) / NS;
        const Snapshot& s = Snap(now);
        switch (e.kind) {
        case Kind::OPS:
        case Kind::SCCL:
        case Kind::OUTER: {
            const std::vector<double>& rates = e.kind == Kind::OPS ? s.ops : e.kind == Kind::SCCL ? s.sccl : s.outer;
            // The node's rate times this device's share times the seconds: 1e6 operations a second
            // on a node split over two devices give 5000 per device in 10 ms.
            const double rate = e.node < rates.size() ? rates[e.node] * e.share : 0;
            e.pending.value += TakeWhole(e.carry, rate * seconds);
            if (e.kind == Kind::OPS && info.attr.type == firstOpsType) {
                LogPass(s, now, seconds);
            }
            break;
        }
        case Kind::CYCLES_COUNT: {
            double rate = 0;
            // A counting cycles event sums the cycle rates of every thread it sees.
            for (const Running& r : s.running) {
                rate += Sees(info, r) ? CyclesPerSecond(s, r) : 0;
            }
            e.pending.value += TakeWhole(e.carry, rate * seconds);
            break;
        }
        case Kind::CYCLES_SAMPLE:
            CyclesSamples(info, e, s, from, dt);
            break;
        case Kind::SPE:
            SpeSamples(info, e, s, from, dt);
            break;
        case Kind::NONE:
            break;
        }
    }

    void CyclesSamples(const EventInfo& info, Event& e, const Snapshot& s, uint64_t from, uint64_t dt)
    {
        const perf_event_attr& attr = info.attr;
        const double seconds = static_cast<double>(dt) / NS;
        for (const Running& r : s.running) {
            if (!Sees(info, r)) {
                continue;
            }
            const double cycles = CyclesPerSecond(s, r);
            double perSecond = 0;
            uint64_t period = 0;
            // In frequency mode a thread gets sample_freq samples a second scaled by the share of
            // its CPU's cycles it uses, with the period reported as the CPU's rate over
            // sample_freq; otherwise one sample per sample_period cycles. E.g. sample_freq 1000
            // for a thread using half of a 2 GHz CPU gives 500 samples a second with period
            // 2000000.
            if (attr.freq) {
                const double share = cycles / static_cast<double>(CpuHz(r.cpu));
                perSecond = static_cast<double>(attr.sample_freq) * share;
                period = CpuHz(r.cpu) / std::max<uint64_t>(attr.sample_freq, 1);
            } else {
                perSecond = cycles / static_cast<double>(attr.sample_period);
                period = attr.sample_period;
            }
            const uint64_t n = TakeWhole(e.carries[r.tid], perSecond * seconds);
            const qx::sim::WorkloadProcess& p = workload.processes[r.process];
            for (uint64_t k = 0; k < n; ++k) {
                Sample sample;
                sample.ip = p.pc;
                sample.pid = static_cast<uint32_t>(p.pid);
                sample.tid = static_cast<uint32_t>(r.tid);
                // The n samples are spread evenly inside the interval and never at its ends: 3
                // samples over 400 ns fall at 100, 200 and 300 ns after its start.
                sample.time = from + dt * (k + 1) / (n + 1);
                sample.cpu = r.cpu;
                sample.period = period;
                if (!PushSample(info.id, sample)) {
                    return; // the ring is full: the rest is lost, as the kernel would lose it
                }
            }
        }
    }

    uint64_t Random(int tid)
    {
        // An xorshift generator per thread id, seeded from the id on first use; its state carries
        // over between calls.
        uint64_t& x = rngs.emplace(tid, 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(tid)).first->second;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }

    // Writes SPE records into the event's aux ring. Each thread's number of samples comes from its
    // process's speRate with a per-thread carry; each sample picks a random cache line of the
    // buffer, looks up its node, and is marked local, same-socket or cross-socket with the latency
    // for that distance. Records failing the event's filters are dropped, and a thread's records
    // stop once the next would not fit the free room.
    void SpeSamples(const EventInfo& info, Event& e, const Snapshot& s, uint64_t from, uint64_t dt)
    {
        const perf_event_mmap_page* header = RingHeader(info.id);
        if (header == nullptr || header->aux_size == 0) {
            return;
        }
        // head minus tail is what the reader has not taken yet; the rest of the aux area is free
        // room.
        const uint64_t used = header->aux_head - __atomic_load_n(&header->aux_tail, __ATOMIC_ACQUIRE);
        const uint64_t room = used < header->aux_size ? header->aux_size - used : 0;
        const perf_event_attr& attr = info.attr;
        const double seconds = static_cast<double>(dt) / NS;
        const uint64_t pageSize = PageSize();
        // Counts are taken for all threads first so total can spread the timestamps of every
        // record over the interval.
        std::vector<std::pair<unsigned, uint64_t>> plan; // running index, samples
        uint64_t total = 0;
        for (size_t i = 0; i < s.running.size(); ++i) {
            const Running& r = s.running[i];
            if (Sees(info, r)) {
                const uint64_t n = TakeWhole(e.carries[r.tid], workload.processes[r.process].speRate * seconds);
                plan.emplace_back(static_cast<unsigned>(i), n);
                total += n;
            }
        }
        std::vector<uint8_t> bytes;
        uint64_t k = 0;
        for (const auto& [index, n] : plan) {
            const Running& r = s.running[index];
            const qx::sim::WorkloadProcess& p = workload.processes[r.process];
            const uint64_t pages = p.bufferBytes / pageSize;
            for (uint64_t i = 0; i < n; ++i, ++k) {
                const uint64_t page = Random(r.tid) % pages;
                // The offset is a whole cache line: with 4096-byte pages, a line index from 0 to
                // 63 times 64.
                const uint64_t offset = Random(r.tid) % (pageSize / CACHE_LINE) * CACHE_LINE;
                const uint64_t va = p.buffer + page * pageSize + offset;
                const unsigned node = K().Pages().NodeOf(p.pid, va);
                SpeSample sample;
                sample.context = static_cast<uint32_t>(r.tid);
                sample.pc = p.pc;
                sample.events = MISS_EVENTS;
                sample.latency = LOCAL_LATENCY;
                if (node != r.node) {
                    sample.events |= spe_event::REMOTE_ACCESS;
                    sample.latency =
                        machine.SocketOfNode(node) == machine.SocketOfNode(r.node) ? SOCKET_LATENCY : REMOTE_LATENCY;
                }
                // config1 lists events a record must all have, and config2 is the lowest latency
                // kept; config2 300 keeps only the cross-socket samples at 400.
                if ((sample.events & attr.config1) != attr.config1 || sample.latency < attr.config2) {
                    continue;
                }
                sample.va = va;
                // The process index is the serial, so the address decodes back to node, process
                // and page.
                sample.pa = WorkloadPa(node, static_cast<unsigned>(r.process), page, offset, pageSize);
                sample.timestamp = from + dt * (k + 1) / (total + 1);
                const std::vector<uint8_t> record = EncodeSpeSample(sample);
                // The break ends only this thread's records; the next thread's loop checks each of
                // its records against the room the same way.
                if (bytes.size() + record.size() > room) {
                    break;
                }
                bytes.insert(bytes.end(), record.begin(), record.end());
            }
        }
        if (!bytes.empty()) {
            PushAux(info.id, bytes);
        }
    }

    // Writes one line per pass: the totals over the interval, the model's, move_pages' and the
    // process's CPU times, the counts of hooked calls, each running thread as tid:cpu:node and
    // each process's pages by node separated by slashes.
    void LogPass(const Snapshot& s, uint64_t now, double seconds)
    {
        if (logFd < 0) {
            return;
        }
        double ops = 0;
        double sccl = 0;
        double outer = 0;
        for (unsigned n = 0; n < machine.nodes; ++n) {
            ops += s.ops[n] * seconds;
            sccl += s.sccl[n] * seconds;
            outer += s.outer[n] * seconds;
        }
        timespec processCpu{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &processCpu);
        const CallCounts& c = K().calls;
        char head[768];
        std::snprintf(
            head, sizeof(head),
            "t_ms=%llu interval_ms=%llu score=%.4f binding_best=%.4f ops=%.0f sccl=%.0f outer=%.0f "
            "model_cpu_us=%llu move_pages_cpu_us=%llu simulated_us=%llu process_cpu_us=%llu perf_open=%llu "
            "perf_enable=%llu "
            "perf_disable=%llu perf_reset=%llu perf_ioctl=%llu perf_read=%llu perf_mmap=%llu perf_munmap=%llu "
            "perf_close=%llu page_queries=%llu queried_pages=%llu page_moves=%llu moved_pages=%llu",
            static_cast<unsigned long long>((now - startNs) / 1000000), static_cast<unsigned long long>(seconds * 1000),
            s.score, s.bindingBest, ops, sccl, outer, static_cast<unsigned long long>(cpuNs / 1000),
            static_cast<unsigned long long>(K().movePagesCpuNs / 1000),
            static_cast<unsigned long long>(K().simulatedNs.load() / 1000),
            static_cast<unsigned long long>(processCpu.tv_sec) * 1000000ULL +
                static_cast<unsigned long long>(processCpu.tv_nsec) / 1000,
            static_cast<unsigned long long>(c.open), static_cast<unsigned long long>(c.enable),
            static_cast<unsigned long long>(c.disable), static_cast<unsigned long long>(c.reset),
            static_cast<unsigned long long>(c.otherIoctl), static_cast<unsigned long long>(c.read),
            static_cast<unsigned long long>(c.mmap), static_cast<unsigned long long>(c.munmap),
            static_cast<unsigned long long>(c.close), static_cast<unsigned long long>(c.pageQueries),
            static_cast<unsigned long long>(c.queriedPages), static_cast<unsigned long long>(c.pageMoves),
            static_cast<unsigned long long>(c.movedPages));
        std::string line = head;
        for (const Running& r : s.running) {
            line += " thread=" + std::to_string(r.tid) + ":" + std::to_string(r.cpu) + ":" + std::to_string(r.node);
        }
        for (const qx::sim::WorkloadProcess& p : workload.processes) {
            line += " pages=" + std::to_string(p.pid) + ":";
            const auto pages = K().Pages().PagesByNode(p.pid, p.buffer, p.bufferBytes);
            for (unsigned n = 0; n < machine.nodes; ++n) {
                auto it = pages.find(n);
                line += (n == 0 ? "" : "/") + std::to_string(it == pages.end() ? 0 : it->second);
            }
        }
        line += "\n";
        // One write per line, so that lines of a log shared by several runs stay whole.
        if (write(logFd, line.data(), line.size()) < 0) {
            // A failed write closes the log, and no later line is written.
            Real().close(logFd);
            logFd = -1;
        }
    }

    const qx::sim::Workload& workload;
    qx::sim::Machine machine;
    uint64_t startNs = 0;
    uint32_t firstOpsType = 0;
    int logFd = -1;
    uint64_t cpuNs = 0; // CPU time the model spent in this process
    // Per process, the share of its buffer's pages on each node.
    std::vector<std::vector<double>> fractions;
    Snapshot snap;
    // Keyed by the event id the hooks pass.
    std::map<uint64_t, Event> events;
    std::map<int, uint64_t> rngs;
    // Set once a hook throws; every later Guarded call then does nothing.
    bool failed = false;

    // Runs a hook, adds its CPU time to the model's, and keeps an exception from crossing the C calls
    // the hooks run inside: the model stops with one message instead.
    template <typename F> void Guarded(F&& f)
    {
        if (failed) {
            return;
        }
        const uint64_t start = ThreadCpuNs();
        try {
            f();
        } catch (const std::exception& e) {
            failed = true;
            std::fprintf(stderr, "simulated workload model stopped: %s\n", e.what());
        }
        cpuNs += ThreadCpuNs() - start;
    }
};

// Impl is handed workload_, the model's own copy, and keeps a reference to it.
WorkloadModel::WorkloadModel(qx::sim::Workload workload, qx::sim::Machine machine)
    : workload_(std::move(workload)), impl_(std::make_unique<Impl>(workload_, std::move(machine)))
{
}

WorkloadModel::~WorkloadModel() = default;

void WorkloadModel::OnChange(const EventInfo& event, Change change)
{
    impl_->Guarded([&] {
        const uint64_t now = Now(CLOCK_MONOTONIC);
        // An open starts the event's clock at now, enabled as the event itself is, so an event
        // opened enabled accrues from its opening.
        if (change == Change::OPEN) {
            Impl::Event e;
            e.kind = impl_->KindOf(event, e.node, e.share);
            e.enabled = event.enabled;
            e.lastNs = now;
            impl_->events[event.id] = e;
            return;
        }
        auto it = impl_->events.find(event.id);
        if (it == impl_->events.end()) {
            return;
        }
        Impl::Event& e = it->second;
        switch (change) {
        case Change::ENABLE:
            // Enabling an enabled event keeps its clock; enabling a disabled one restarts it at
            // now so the disabled time is not counted.
            if (!e.enabled) {
                e.enabled = true;
                e.lastNs = now;
            }
            break;
        case Change::DISABLE:
            // Accrues up to now before disabling, so the time until the disable is counted.
            impl_->Accrue(event, e, now);
            e.enabled = false;
            break;
        case Change::RESET:
            // A reset drops the pending count but keeps the times and the carry.
            e.pending.value = 0;
            break;
        case Change::CLOSE:
            impl_->events.erase(it);
            break;
        case Change::OPEN:
            break;
        }
    });
}

void WorkloadModel::OnRead(const EventInfo& event, CounterValues& counter)
{
    impl_->Guarded([&] {
        auto it = impl_->events.find(event.id);
        if (it == impl_->events.end()) {
            return;
        }
        Impl::Event& e = it->second;
        // A read adds pending into the counter and clears it, so each amount is reported once.
        impl_->Accrue(event, e, Now(CLOCK_MONOTONIC));
        counter.value += e.pending.value;
        counter.timeEnabled += e.pending.timeEnabled;
        counter.timeRunning += e.pending.timeRunning;
        e.pending = CounterValues{};
    });
}

WorkloadState WorkloadModel::State()
{
    return Locked([&](Kernel&) { return impl_->State(Now(CLOCK_MONOTONIC)); });
}

namespace
{

// Needs the current simulated machine. Reads the workload file, sets the rule for pages no range
// covers, places each page range on its node, marks failing pages from the buffer start, serves
// numa_maps for every process and thread id and installs the model; a range on a node the machine
// lacks throws.
std::shared_ptr<WorkloadModel> Load(Kernel& k, const std::string& path)
{
    const qx::sim::Machine* machine = qx::sim::CurrentMachine();
    if (machine == nullptr) {
        throw std::runtime_error("the workload model needs the simulated machine (sim-machine, as root)");
    }
    std::string text;
    if (!ReadRealFile(path, text)) {
        throw std::runtime_error("cannot read the workload file " + path);
    }
    qx::sim::Workload workload = qx::sim::WorkloadFromYaml(text);
    PageTable& pages = k.Pages();
    pages.SetRule(PageRule{workload.unknownPagesNode, workload.unknownPagesStripeKb * 1024});
    std::vector<int> served;
    for (const qx::sim::WorkloadProcess& p : workload.processes) {
        for (const qx::sim::PageRange& range : p.ranges) {
            if (range.node >= machine->nodes) {
                throw std::invalid_argument("the machine has no node " + std::to_string(range.node));
            }
            pages.Place(p.pid, range.start, range.bytes, range.node);
        }
        if (p.failingPages != 0) {
            // failingPages pages from the start of the buffer fail with failingErrno.
            pages.FailPages(p.pid, p.buffer, p.failingPages * PageSize(), p.failingErrno, -1);
        }
        served.push_back(p.pid);
        served.insert(served.end(), p.tids.begin(), p.tids.end());
    }
    pages.ServeNumaMaps(served);
    k.servesFiles = true;
    auto model = std::make_shared<WorkloadModel>(std::move(workload), *machine);
    k.SetModel(model);
    return model;
}

} // namespace

void Kernel::EnsureWorkload()
{
    if (workloadChecked_) {
        return;
    }
    // Set first, so the environment is looked at only once even when loading fails.
    workloadChecked_ = true;
    const char* path = getenv(qx::sim::WORKLOAD_ENV);
    // The environment's workload loads only when its variable is set and not empty, the machine
    // variable is set and the default model is in use.
    if (path == nullptr || *path == '\0' || getenv(qx::sim::MACHINE_ENV) == nullptr || !UsesDefaultModel()) {
        return;
    }
    try {
        Load(*this, path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path, e.what());
        // A workload that cannot load ends the process after printing its path and the reason.
        std::abort();
    }
}

std::shared_ptr<WorkloadModel> InstallWorkload(const std::string& path)
{
    return Locked([&](Kernel& k) {
        k.SkipWorkloadOfEnvironment();
        return Load(k, path);
    });
}

std::shared_ptr<WorkloadModel> CurrentWorkloadModel()
{
    // Null when no model or a model of another type is installed.
    return Locked([](Kernel& k) { return std::dynamic_pointer_cast<WorkloadModel>(k.Model()); });
}

WorkloadState WorkloadNow()
{
    return Locked([](Kernel& k) {
        auto model = std::dynamic_pointer_cast<WorkloadModel>(k.Model());
        if (model == nullptr) {
            // Asking for the state with no workload model installed is an error of the caller.
            throw std::logic_error("no workload model is installed");
        }
        return model->State();
    });
}

} // namespace simpmu
