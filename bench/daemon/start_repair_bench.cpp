// What a dead daemon's record costs the next start: the Release `tarvelin`, unchanged, starts in a simulated
// machine over a record at the bound a start reads (RECORD_SIZE_LIMIT, 4 MiB) of one kind of line, each
// naming what is gone by the time of the start, as after a daemon killed while it kept that many changes:
//  - threads: "t" lines of threads that have ended;
//  - cgroups: "d" lines of "qx_*" cgroups at the cpuset root, removed since;
//  - containers: "f" lines of containers' lists (with their directory's identity) under the "docker" cgroup,
//    whose containers are gone;
//  - thread_sets: "f" lines of threads' preferred CPU sets, of processes that have ended;
//  - none: no record, the baseline.
// The repair runs once the daemon holds its lock, between its log lines "final effective config" and
// "tarvelin init start..."; measured is the time between the two, from the log's millisecond stamps, less the
// baseline's. The cpuset hierarchy is the simulated machine's scratch tree (`--cpuset tree`, the simulated
// cgroup library in the daemon answering the calls it serves, as in every simulated run) or a private cgroup
// of the host kernel's hierarchy (`--cpuset kernel`), where the kernel answers every call.
//
// Each run starts sim-machine (root only) with this program inside (`--measure`): it writes the record, makes
// the "docker" cgroup, starts tarvelin, stops it with SIGTERM once it has started, and writes the delay to a
// file. QX_REPAIR_BENCH_RUNS runs per case (default 3); reported are the median and the smallest run less
// the baseline's median. QX_REPAIR_BENCH_PROGRAM names another daemon binary to measure.
#include "bench/run_program.h"
#include "src/tune/change_record.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char* const RECORD = "/run/tarvelin/changes";
const char* const LOG = "/var/log/tarvelin/repair.log";
const char* const CPUSET = "/sys/fs/cgroup/cpuset/";
const char* const BEFORE_REPAIR = "] [INFO] final effective config: ";
const char* const AFTER_REPAIR = "] [INFO] tarvelin init start...";
constexpr int DEFAULT_RUNS = 3;
// Ids above any a small host hands out, so that none names a live task.
constexpr int FIRST_ID = 3000000;

enum Kind { NONE, THREADS, CGROUPS, CONTAINERS, THREAD_SETS, KINDS };
const char* const KIND_NAMES[KINDS] = {"none", "threads", "cgroups", "containers", "thread_sets"};

// Line `i` of a record of `kind`; `identity` is the "docker" cgroup's ("<device>:<inode>").
std::string LineOf(Kind kind, int i, const std::string& identity)
{
    const std::string id = std::to_string(FIRST_ID + i);
    switch (kind) {
    case THREADS:
        return "t\t" + id + "\t1\t0-1\n";
    case CGROUPS:
        return std::string("d\t") + CPUSET + "qx_" + id + "\n";
    case CONTAINERS: {
        char hex[65];
        std::snprintf(hex, sizeof(hex), "%064x", FIRST_ID + i);
        return std::string("f\tlist\t0\t0\t") + CPUSET + "docker/" + hex + "/cpuset.cpus\t0-7\t0-1\t" + identity + "\n";
    }
    case THREAD_SETS:
        return "f\tlist\t" + id + "\t1\t/proc/" + id + "/task/" + id + "/preferred_cpuset\t0-7\t0,1,\n";
    case NONE:
    case KINDS:
        break;
    }
    return "";
}

// The record at the bound, lines of one kind.
std::string RecordOf(Kind kind, const std::string& identity)
{
    std::string text;
    for (int i = 0;; ++i) {
        const std::string line = LineOf(kind, i, identity);
        if (line.empty() || text.size() + line.size() > RECORD_SIZE_LIMIT) {
            return text;
        }
        text += line;
    }
}

// Milliseconds since midnight of the log line holding `marker`; -1 without one.
long StampOf(const std::string& log, const std::string& marker)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        int ms = 0;
        if (line.find(marker) != std::string::npos &&
            std::sscanf(line.c_str(), "[%*d/%*d/%*d %d:%d:%d.%d]", &hours, &minutes, &seconds, &ms) == 4) {
            return ((hours * 60L + minutes) * 60 + seconds) * 1000 + ms;
        }
    }
    return -1;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// --measure KIND OUT PROGRAM, inside the simulated machine: writes the repair's delay in ms to OUT.
int Measure(char** argv)
{
    const std::string kindName = argv[2];
    const std::string out = argv[3];
    const auto kind = static_cast<Kind>(std::find(KIND_NAMES, KIND_NAMES + KINDS, kindName) - KIND_NAMES);
    const std::string docker = std::string(CPUSET) + "docker";
    struct stat info {
    };
    if (kind == KINDS || (mkdir(docker.c_str(), 0755) != 0 && errno != EEXIST) || stat(docker.c_str(), &info) != 0) {
        return 2;
    }
    if (kind != NONE) {
        std::ofstream(RECORD) << RecordOf(kind, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    }
    unlink(LOG);
    const pid_t child = fork();
    if (child == 0) {
        execl(argv[4], argv[4], "--log-file", LOG, nullptr);
        _exit(127);
    }
    if (child < 0) {
        return 1;
    }
    std::string log;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        log = ReadText(LOG);
        if (log.find("Watchdog started") != std::string::npos) {
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rmdir(docker.c_str());
    log = ReadText(LOG);
    const long before = StampOf(log, BEFORE_REPAIR);
    const long after = StampOf(log, AFTER_REPAIR);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || before < 0 || after < before) {
        std::fprintf(stderr, "%s", log.c_str());
        return 1;
    }
    std::ofstream file(out);
    file << after - before << "\n";
    return file ? 0 : 1;
}

std::string DaemonProgram()
{
    const char* other = getenv("QX_REPAIR_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? other : TARVELIN_PATH;
}

int Runs()
{
    const char* text = getenv("QX_REPAIR_BENCH_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : DEFAULT_RUNS;
    return runs > 0 ? runs : DEFAULT_RUNS;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The delays of `runs` starts over a record of `kind` on the cpuset hierarchy `cpuset` ("tree" or "kernel");
// empty when a run failed.
std::vector<double> Delays(const std::string& cpuset, Kind kind, int runs)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return {};
    }
    char outTemplate[] = "/tmp/qx-start-repair-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    if (outFd < 0) {
        return {};
    }
    close(outFd);
    const std::string out = outTemplate;
    const std::string hostCpus = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> args = {SIM_MACHINE_PATH, "--preload", SIMPMU_PRELOAD_PATH, "--cpuset", cpuset};
    if (cpuset == "kernel") {
        // The host kernel's hierarchy holds the host's nodes: one here.
        args.insert(args.end(), {"--sockets", "1", "--nodes", "1", "--cpus-per-node", hostCpus});
    }
    args.insert(args.end(), {"--", self, "--measure", KIND_NAMES[kind], out, DaemonProgram()});
    std::vector<double> delays;
    for (int run = 0; run < runs; ++run) {
        unlink(out.c_str());
        double ms = 0;
        if (RunProgram(args) != 0 || !(std::ifstream(out) >> ms)) {
            delays.clear();
            break;
        }
        delays.push_back(ms);
    }
    unlink(out.c_str());
    return delays;
}

void StartRepair(benchmark::State& state, const std::string& cpuset)
{
    if (geteuid() != 0) {
        state.SkipWithError("the simulated machine needs root");
        return;
    }
    const auto kind = static_cast<Kind>(state.range(0));
    const int runs = Runs();
    for (auto _ : state) {
        const std::vector<double> baseline = Delays(cpuset, NONE, runs);
        const std::vector<double> delays = Delays(cpuset, kind, runs);
        if (baseline.empty() || delays.empty()) {
            state.SkipWithError("a start failed");
            break;
        }
        const double base = Median(baseline);
        state.SetIterationTime((Median(delays) - base) / 1e3);
        state.counters["ms"] = Median(delays) - base;
        state.counters["ms_min"] = *std::min_element(delays.begin(), delays.end()) - base;
        state.counters["baseline_ms"] = base;
        const std::string record = RecordOf(kind, "1:1");
        state.counters["lines"] = static_cast<double>(std::count(record.begin(), record.end(), '\n'));
    }
    state.SetLabel(KIND_NAMES[kind]);
}

void StartRepairTree(benchmark::State& state)
{
    StartRepair(state, "tree");
}

void StartRepairHostKernel(benchmark::State& state)
{
    StartRepair(state, "kernel");
}

BENCHMARK(StartRepairTree)
    ->DenseRange(THREADS, THREAD_SETS)
    ->ArgName("kind")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StartRepairHostKernel)
    ->DenseRange(THREADS, THREAD_SETS)
    ->ArgName("kind")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
        return Measure(argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
