// The workload model: what the simulated PMU's events produce when real helper processes (started by the
// workload launcher, described in the workload file) run on the simulated machine. Every time an event
// stops counting or is read, the model generates what happened since it last did, from where each helper
// thread runs now and where its process's pages lie now:
//  - each thread makes access_rate memory accesses per second, spread evenly over its buffer; an access
//    is local, same-socket remote or cross-socket remote by the node of the thread's CPU and the node of
//    the page. The thread's CPU is the one the kernel last ran it on (field 39 of
//    /proc/<pid>/task/<tid>/stat), mapped to its node by the machine description; the page's node is
//    the page table's (simpmu_pages.h), so a thread the program binds elsewhere and a page it moves with
//    move_pages change the next counts;
//  - uncore counters of a node's memory-traffic devices ("rx_ops_num", "rx_sccl", "rx_outer"): all
//    accesses of the node's CPUs, and the same-socket and cross-socket remote ones among them (a node with
//    several such devices splits them evenly);
//  - SPE samples on each CPU, spe_rate per second for every thread running there: the thread id as
//    context, a virtual address in the thread's buffer, a physical address that names the page's node and
//    the page (WorkloadPa), the events of a retired load or store that missed the last-level cache
//    (remote ones also carry the remote-access bit) and a latency by distance; the SPE event's event
//    filter (config1) and minimum latency (config2) drop samples as the hardware would;
//  - "cycles": samples on each CPU naming the threads that run there (at the event's frequency, or one
//    per sample_period cycles), each thread busy for `load` of a CPU at the CPU's frequency, and the same
//    cycles in counting events;
//  - counting events advance their enabled and running times by the time they counted.
// The model also writes, when the workload names a log, one line per pass (each read of the first
// "rx_ops_num" device) with the state it generated from.
#pragma once

#include "tests/sim/machine.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/workload.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simpmu
{

// Physical address of byte `offset` of page `page` of workload process `serial` on node `node`: the node
// in bits 50 to 55, above it nothing, below it the serial number (12 bits) and page index (22 bits) as
// the page frame. It changes when the page changes node, as a migrated page's physical address does.
uint64_t WorkloadPa(unsigned node, unsigned serial, uint64_t page, uint64_t offset, uint64_t pageSize);
struct WorkloadPage {
    unsigned node = 0;
    unsigned serial = 0;
    uint64_t page = 0;
};
WorkloadPage DecodeWorkloadPa(uint64_t pa, uint64_t pageSize);

// The CPU a task runs on: field 39 of its stat text; nothing for a text without it, or of a zombie.
std::optional<unsigned> ProcessorOfStat(const std::string& stat);

struct ThreadPlace {
    int pid = 0;
    int tid = 0;
    unsigned cpu = 0;
    unsigned node = 0;
};

// What the model generates from at one moment.
struct WorkloadState {
    // 1 minus the share of all accesses that are remote: what the uncore counters make of it.
    double score = 1;
    // The score with every thread on the node that holds most of its process's pages (no page moved).
    double bindingBest = 1;
    std::vector<ThreadPlace> threads; // the helper threads that run, on simulated CPUs
    // Buffer pages per node, by process id.
    std::map<int, std::map<unsigned, uint64_t>> pages;
};

class WorkloadModel : public EventModel
{
public:
    WorkloadModel(qx::sim::Workload workload, qx::sim::Machine machine);
    ~WorkloadModel() override;
    void OnChange(const EventInfo& event, Change change) override;
    void OnRead(const EventInfo& event, CounterValues& counter) override;
    // The state now, read afresh.
    WorkloadState State();
    const qx::sim::Workload& Workload() const { return workload_; }

private:
    struct Impl;
    qx::sim::Workload workload_;
    std::unique_ptr<Impl> impl_;
};

// Loads a workload file into the simulation: the buffers' pages go into the page table on their start
// nodes, the unknown-page rule is set, the numa_maps of the workload's processes are served from the
// table, and the model replaces the current event model. Needs the simulated machine; throws
// std::invalid_argument or std::runtime_error naming what is wrong. A program started with the workload
// file in QX_SIM_WORKLOAD gets this on its first perf event or move_pages call.
std::shared_ptr<WorkloadModel> InstallWorkload(const std::string& path);
// The installed workload model, or null.
std::shared_ptr<WorkloadModel> CurrentWorkloadModel();
// The state of the installed model now; throws std::logic_error without one.
WorkloadState WorkloadNow();

} // namespace simpmu
