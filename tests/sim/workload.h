// A workload for the simulated machine: helper processes with threads that read and write a buffer,
// described in a small YAML file (what to start), and the workload file the launcher writes once they
// run (what was started: pids, thread ids, buffers), which the workload model reads in the program
// under test.
#pragma once

#include "tests/sim/machine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx::sim
{

// Environment variable through which the launcher names the workload file to the command.
inline constexpr const char* WORKLOAD_ENV = "QX_SIM_WORKLOAD";

// A part of a helper's buffer and the node its pages start on.
struct PageRange {
    std::uint64_t start = 0;
    std::uint64_t bytes = 0;
    unsigned node = 0;
};

struct WorkloadProcess {
    // What the description sets (one entry per process: a description's "count" is expanded).
    std::string name;                  // comm of the process and its threads (at most 15 characters)
    unsigned threads = 1;              // the first is the process's main thread
    std::uint64_t bufferBytes = 0;     // a whole number of pages
    std::vector<unsigned> memoryNodes; // the buffer in equal consecutive parts, one per entry
    std::vector<unsigned> cpus;        // every thread starts pinned to these CPUs
    double accessRate = 0;             // modelled memory accesses per second and thread
    double speRate = 0;                // SPE samples per second and thread
    double load = 0;                   // share of a CPU each thread keeps busy (cycles)
    unsigned touchPages = 0;           // pages each thread really touches per round
    unsigned pauseUs = 0;              // sleep between rounds
    // The first failingPages pages of the buffer never move: a move of one gives -failingErrno.
    std::uint64_t failingPages = 0;
    int failingErrno = 0;

    // What the launcher adds once the process runs.
    int pid = 0;
    std::vector<int> tids;
    std::uint64_t buffer = 0; // address of the buffer in the process
    std::uint64_t pc = 0;     // address of the loop the threads run
    std::vector<PageRange> ranges;
};

struct Workload {
    // Pages the table does not know (outside the buffers, other processes): all on this node, or in
    // stripes of unknownPagesStripeKb dealt to the nodes in turn when that is not 0.
    unsigned unknownPagesNode = 0;
    std::uint64_t unknownPagesStripeKb = 0;
    std::string log; // file the model appends one line per pass to; empty for none
    std::vector<WorkloadProcess> processes;
};

// The description: YAML with the keys of Workload (unknown_pages_node, unknown_pages_stripe_kb, log) and
// a list "processes" of entries with name, count, threads, buffer_kb or buffer_mb, memory_nodes (a
// node or a list), cpus (a CPU list text such as "4-5") or cpu_node, access_rate, spe_rate, load,
// touch_pages, pause_us, failing_pages and failing_errno (EBUSY, ENOMEM, EACCES, EPERM, EFAULT, EIO or a
// number; EBUSY when only failing_pages is given). Checked against the machine; throws std::invalid_argument naming the
// bad entry.
Workload ReadWorkloadDescription(const std::string& text, const Machine& machine);

// The workload file: everything of Workload, the running processes included.
std::string WorkloadToYaml(const Workload& workload);
Workload WorkloadFromYaml(const std::string& text);

// Field `number` of a /proc/<pid>/stat text, counted from 1 as proc(5) does; nothing when the text has no
// such field. The command name (field 2) may hold blanks and parentheses: fields 3 and on follow its last
// ')'.
std::optional<std::string> StatField(const std::string& stat, int number);

// The page ranges of a buffer split in equal parts over the nodes (the last part takes what does not
// divide), in whole pages.
std::vector<PageRange> SplitBuffer(std::uint64_t buffer, std::uint64_t bytes, const std::vector<unsigned>& nodes,
                                   std::uint64_t pageSize);

} // namespace qx::sim
