// The helper processes of a workload, started for real: each maps its buffer, touches every page, starts
// its threads pinned to its CPUs, and then every thread reads and writes pages of the buffer in rounds
// until the process is killed. The helpers die with the process that started them (parent-death signal),
// so that a launcher killed outright leaves none behind.
#pragma once

#include "tests/sim/workload.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qx::sim
{

class WorkloadHelpers
{
public:
    WorkloadHelpers() = default;
    // Stops the helpers still running.
    ~WorkloadHelpers();
    WorkloadHelpers(const WorkloadHelpers&) = delete;
    WorkloadHelpers& operator=(const WorkloadHelpers&) = delete;

    // Starts every process of the workload (a batch at a time, side by side) and fills in its pid, thread ids, buffer,
    // loop address and page ranges. Throws std::runtime_error naming the process that could not start; the helpers
    // started before it are stopped first.
    void Start(Workload& workload);
    // Kills every helper and waits for it; nothing is left running or unreaped.
    void Stop();
    const std::vector<pid_t>& Pids() const { return pids_; }

private:
    int Fork(const WorkloadProcess& p, std::size_t index);
    void TakeReport(WorkloadProcess& p, std::size_t index, pid_t child, const std::string& report);

    std::vector<pid_t> pids_;
};

} // namespace qx::sim
