// workload_probe: a small stand-in for the daemon that closes the loop on the simulated machine. It knows
// nothing of the simulation: it opens the events the daemon opens through the PMU library, reads passes,
// and after --tune-after passes acts on what the SPE samples of those passes show, then at each later pass on
// the processes (move) or threads (bind) sampled for the first time since (a helper a loaded machine did not
// run during the first passes), with the real calls:
//   bind  every sampled thread is bound to the CPUs of the node that holds most of its sampled pages
//         (pages located with move_pages, threads bound with sched_setaffinity);
//   move  every mapping that holds a sampled page is moved, all its pages, to the node where most of its
//         process's samples ran (move_pages with target nodes, in chunks).
// It prints one line per pass and a summary, and fails (status 1) when the score of the first pass is not
// below --expect-first-below or that of the last not above --expect-last-above. With --log it also reads
// the workload model's log and checks that the model saw the same rise. Outside a simulated machine it
// exits with 77 (skipped).
#include "tests/sim/collection_passes.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"

#include <numaif.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int EXIT_SKIPPED = 77;
constexpr size_t MOVE_CHUNK = 1024;

struct Options {
    int passes = 6;
    int intervalMs = 150;
    int tuneAfter = 2;
    std::string mode = "bind";
    double firstBelow = 2;
    double lastAbove = -1;
    std::string log;
};

Options ParseArgs(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument(flag + " needs a value");
        }
        const std::string value = argv[++i];
        if (flag == "--passes") {
            o.passes = std::stoi(value);
        } else if (flag == "--interval-ms") {
            o.intervalMs = std::stoi(value);
        } else if (flag == "--tune-after") {
            o.tuneAfter = std::stoi(value);
        } else if (flag == "--mode" && (value == "none" || value == "bind" || value == "move")) {
            o.mode = value;
        } else if (flag == "--expect-first-below") {
            o.firstBelow = std::stod(value);
        } else if (flag == "--expect-last-above") {
            o.lastAbove = std::stod(value);
        } else if (flag == "--log") {
            o.log = value;
        } else {
            throw std::invalid_argument("unknown argument " + flag + " " + value);
        }
    }
    if (o.passes < 1 || o.intervalMs < 1) {
        throw std::invalid_argument("--passes and --interval-ms must be at least 1");
    }
    return o;
}

// The CPUs of every node, from the node directories of sysfs.
std::vector<std::vector<unsigned>> NodeCpus()
{
    std::vector<std::vector<unsigned>> nodes;
    for (unsigned node = 0;; ++node) {
        std::string list;
        if (!qx::sim::ReadWholeFile("/sys/devices/system/node/node" + std::to_string(node) + "/cpulist", list)) {
            return nodes;
        }
        nodes.push_back(qx::sim::ParseCpuList(list));
    }
}

int NodeOfCpu(const std::vector<std::vector<unsigned>>& nodes, unsigned cpu)
{
    for (size_t n = 0; n < nodes.size(); ++n) {
        if (std::find(nodes[n].begin(), nodes[n].end(), cpu) != nodes[n].end()) {
            return static_cast<int>(n);
        }
    }
    return -1;
}

int Majority(const std::map<int, int>& votes)
{
    int best = -1;
    int most = 0;
    for (const auto& [node, count] : votes) {
        if (count > most) {
            best = node;
            most = count;
        }
    }
    return best;
}

using Samples = std::vector<qx::sim::SampleRecord>;

void Bind(const Samples& spe, const std::vector<std::vector<unsigned>>& nodes)
{
    std::map<int, std::vector<const qx::sim::SampleRecord*>> byPid;
    for (const auto& s : spe) {
        byPid[s.pid].push_back(&s);
    }
    for (const auto& [pid, samples] : byPid) {
        std::vector<void*> vas;
        for (const auto* s : samples) {
            vas.push_back(reinterpret_cast<void*>(s->va));
        }
        std::vector<int> status(vas.size(), -1);
        if (move_pages(pid, vas.size(), vas.data(), nullptr, status.data(), MPOL_MF_MOVE_ALL) != 0) {
            std::printf("locate pages of %d: %s\n", pid, std::strerror(errno));
            continue;
        }
        std::map<int, std::map<int, int>> votes; // tid -> node -> samples
        for (size_t i = 0; i < samples.size(); ++i) {
            if (status[i] >= 0) {
                ++votes[samples[i]->tid][status[i]];
            }
        }
        for (const auto& [tid, nodeVotes] : votes) {
            const int node = Majority(nodeVotes);
            cpu_set_t set;
            CPU_ZERO(&set);
            for (unsigned cpu : nodes.at(static_cast<size_t>(node))) {
                CPU_SET(cpu, &set);
            }
            const int rc = sched_setaffinity(tid, sizeof(set), &set);
            std::printf("bind %d to node %d: %s\n", tid, node, rc == 0 ? "ok" : std::strerror(errno));
        }
    }
}

// Start and end of the mappings of a process that hold one of the addresses.
std::vector<std::pair<uint64_t, uint64_t>> MappingsHolding(int pid, const std::vector<uint64_t>& addresses)
{
    std::vector<std::pair<uint64_t, uint64_t>> holding;
    std::istringstream lines(qx::sim::FileText("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(lines, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) {
            continue;
        }
        for (uint64_t a : addresses) {
            if (a >= start && a < end) {
                holding.emplace_back(start, end);
                break;
            }
        }
    }
    return holding;
}

void Move(const Samples& spe, const std::vector<std::vector<unsigned>>& nodes)
{
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::map<int, std::map<int, int>> votes; // pid -> node of the sampling CPU -> samples
    std::map<int, std::vector<uint64_t>> addresses;
    for (const auto& s : spe) {
        ++votes[s.pid][NodeOfCpu(nodes, s.cpu)];
        addresses[s.pid].push_back(s.va);
    }
    for (const auto& [pid, nodeVotes] : votes) {
        const int node = Majority(nodeVotes);
        std::vector<void*> pages;
        for (const auto& [start, end] : MappingsHolding(pid, addresses[pid])) {
            for (uint64_t at = start; at < end; at += page) {
                pages.push_back(reinterpret_cast<void*>(at));
            }
        }
        long notMoved = 0;
        int err = 0;
        for (size_t at = 0; at < pages.size() && err == 0; at += MOVE_CHUNK) {
            const size_t count = std::min(MOVE_CHUNK, pages.size() - at);
            std::vector<int> targets(count, node);
            std::vector<int> status(count, 0);
            const long rc = move_pages(pid, count, pages.data() + at, targets.data(), status.data(), MPOL_MF_MOVE_ALL);
            err = rc < 0 ? errno : 0;
            notMoved += rc > 0 ? rc : 0;
        }
        std::printf("move %d: %zu pages to node %d: %s, %ld not moved\n", pid, pages.size(), node,
                    err == 0 ? "ok" : std::strerror(err), notMoved);
    }
}

// The score=... values of the model's log, one per pass.
std::vector<double> LoggedScores(const std::string& path)
{
    std::vector<double> scores;
    std::istringstream lines(qx::sim::FileText(path));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" score=");
        if (at != std::string::npos) {
            scores.push_back(std::stod(line.substr(at + 7)));
        }
    }
    return scores;
}

bool Check(const char* what, double first, double last, const Options& o)
{
    std::printf("%sfirst score %.4f last score %.4f\n", what, first, last);
    const bool ok = first < o.firstBelow && last > o.lastAbove;
    if (!ok) {
        std::printf("%sexpected a first score below %.4f and a last one above %.4f\n", what, o.firstBelow, o.lastAbove);
    }
    return ok;
}

int Run(const Options& o)
{
    if (qx::sim::CurrentMachine() == nullptr) {
        std::printf("not in a simulated machine: skipped\n");
        return EXIT_SKIPPED;
    }
    if (!o.log.empty()) {
        // The model appends to its log from its first event on: start it empty.
        std::ofstream(o.log, std::ios::trunc);
    }
    const auto nodes = NodeCpus();
    qx::sim::CollectionPasses passes;
    passes.Read();
    double first = 1;
    double last = 1;
    Samples sampled;       // the SPE samples since the last pass acted on
    std::set<int> actedOn; // the processes (move) or threads (bind) acted on
    for (int i = 1; i <= o.passes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
        const qx::sim::Pass pass = passes.Read();
        const double score = pass.Score();
        std::printf("pass %d score %.4f spe %zu cycles %zu\n", i, score, pass.spe.size(), pass.cycles.size());
        first = i == 1 ? score : first;
        last = score;
        sampled.insert(sampled.end(), pass.spe.begin(), pass.spe.end());
        if (i >= o.tuneAfter && o.mode != "none") {
            Samples fresh;
            for (const auto& s : sampled) {
                if (actedOn.count(o.mode == "move" ? s.pid : s.tid) == 0) {
                    fresh.push_back(s);
                }
            }
            for (const auto& s : fresh) {
                actedOn.insert(o.mode == "move" ? s.pid : s.tid);
            }
            if (o.mode == "bind") {
                Bind(fresh, nodes);
            } else {
                Move(fresh, nodes);
            }
            sampled.clear();
        }
        std::fflush(stdout);
    }
    bool ok = Check("", first, last, o);
    if (!o.log.empty()) {
        const std::vector<double> logged = LoggedScores(o.log);
        std::printf("log: %zu passes\n", logged.size());
        ok = !logged.empty() && Check("log: ", logged.front(), logged.back(), o) && ok;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(ParseArgs(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "workload_probe: %s\n", e.what());
        return 2;
    }
}
