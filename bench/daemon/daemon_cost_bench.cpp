// The daemon's own cost: the Release `tarvelin`, unchanged and at its default settings (a pass every
// 100 ms, a tune period every 10 passes, the default sampling rates), runs for a while in a simulated
// machine of 2 sockets and 4 nodes with 8, 32 or 128 CPUs, beside helper processes whose pages are spread
// over the four nodes and cannot be moved, so that the score stays low and every tune period tunes: the
// daemon at its busiest, steadily. The simulated PMU and the workload
// model run inside the daemon's process and produce what the helpers do: uncore counters, cycles samples
// and SPE samples at a rate per helper thread (the second argument, samples a second).
//
// Measured is the steady state: the model's log has a line per pass (it writes one each time the daemon
// reads the first uncore device) with the process's CPU time at that moment, the time the simulation
// spent in the process so far (inside every call it answers as the kernel: the perf calls, with the
// model generating the events, and move_pages, which reads each page's pagemap entry where the kernel
// looks at its page tables) and the calls it answered. Between the line that opens the third tune period
// and the last line a whole number of tune periods later, start-up and exit left out, the daemon's own
// CPU time is the process's less the simulation's. Reported per pass: that time (and per tune period,
// and as a share of one core), the simulation's time with the CPU time of its two largest parts (the
// model, move_pages), the perf calls by kind and the move_pages calls and the addresses they named: what
// a real server's kernel would be asked, in place of the simulated kernel's time. Then the daemon's peak
// resident memory, which includes the model's memory and the simulated PMU's second mapping of every
// ring.
//
// A run counts only when the daemon sampled every helper thread: the threads of the last tune period's
// metrics record (the daemon ignores ids up to 1000, which a helper can get when the host's pid counter
// wraps). Otherwise it fails.
//
// Each run starts sim-machine (root only) with this program inside as the measuring parent
// (`--measure`): it starts tarvelin, stops it with SIGTERM after the time set by QX_DAEMON_BENCH_SECONDS
// (default 15), and writes what wait4 tells of it and the threads of the metrics file. Helpers run, and
// are sampled, on the host's CPUs only. QX_DAEMON_BENCH_PROGRAM names another daemon binary to measure
// (another build, for a comparison in one session).
#include "bench/run_program.h"
#include "src/common/metrics.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr unsigned NODES = 4;
constexpr unsigned SOCKETS = 2;
constexpr long PASSES_PER_TUNE_PERIOD = 10; // the default sampling-times
// The steady state starts with the third tune period: the first two read every process's configuration.
constexpr long FIRST_STEADY_PASS = 2 * PASSES_PER_TUNE_PERIOD;
constexpr int DEFAULT_SECONDS = 15;
constexpr unsigned HELPERS = 8;
constexpr unsigned THREADS_PER_HELPER = 4;
constexpr unsigned BUFFER_MB = 16;
const char* const METRICS_FILE = "/var/log/tarvelin/metrics.bin";

// The calls counted in the model's log, reported per pass under the same names.
const char* const CALL_FIELDS[] = {"perf_open",     "perf_enable", "perf_disable", "perf_reset", "perf_ioctl",
                                   "perf_read",     "perf_mmap",   "perf_munmap",  "perf_close", "page_queries",
                                   "queried_pages", "page_moves",  "moved_pages"};

struct Usage {
    double wallUs = 0;
    long maxRssKb = 0;
    int status = -1;
    // Threads of the last metrics record; -1 without one.
    long sampledThreads = -1;
};

// The numeric fields of one line of the model's log (those before the per-thread ones).
using Pass = std::map<std::string, double>;

int Seconds()
{
    const char* text = getenv("QX_DAEMON_BENCH_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : DEFAULT_SECONDS;
    return seconds > 2 ? seconds : DEFAULT_SECONDS;
}

std::string DaemonProgram()
{
    const char* other = getenv("QX_DAEMON_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? other : TARVELIN_PATH;
}

// --measure OUT SECONDS -- PROGRAM ARGS...: runs the program for SECONDS, stops it with SIGTERM and writes
// its peak RSS, wall time, status and the threads of its metrics file to OUT.
int Measure(int argc, char** argv)
{
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
        std::fprintf(stderr, "usage: %s --measure OUT SECONDS -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[2];
    const int seconds = std::atoi(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[5], argv + 5);
        _exit(127);
    }
    if (child < 0) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return 1;
    }
    const double wallUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    SystemMetrics metrics{};
    const long threads = ReadMetricsFile(METRICS_FILE, metrics) ? metrics.taskMetrics.threadsNum : -1;
    std::ofstream file(out);
    file << usage.ru_maxrss << " " << wallUs << " "
         << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << " " << threads << "\n";
    return file ? 0 : 1;
}

std::string WorkloadText(unsigned hostCpus, unsigned machineCpus, long speRate)
{
    const unsigned cpus = std::min(hostCpus, machineCpus);
    std::ostringstream text;
    text << "processes:\n"
         << "  - name: qx-cost\n"
         << "    count: " << HELPERS << "\n"
         << "    threads: " << THREADS_PER_HELPER << "\n"
         << "    buffer_mb: " << BUFFER_MB << "\n"
         << "    memory_nodes: [0, 1, 2, 3]\n"
         << "    failing_pages: " << BUFFER_MB * 1024 * 1024 / static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) << "\n"
         << "    cpus: \"0-" << cpus - 1 << "\"\n"
         << "    spe_rate: " << speRate << "\n";
    return text.str();
}

std::vector<Pass> ReadModelLog(const std::string& path)
{
    std::vector<Pass> passes;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.find(" process_cpu_us=") == std::string::npos) {
            continue;
        }
        Pass pass;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos || word.compare(0, eq, "thread") == 0 || word.compare(0, eq, "pages") == 0) {
                continue;
            }
            pass[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
        }
        passes.push_back(std::move(pass));
    }
    return passes;
}

bool ReadUsage(const std::string& path, Usage& usage)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> usage.maxRssKb >> usage.wallUs >> usage.status >> usage.sampledThreads);
}

// Why the run does not count; empty when it does.
std::string Failure(int launcherStatus, bool usageRead, const Usage& usage, size_t passes)
{
    if (launcherStatus != 0 || !usageRead || usage.status != 0) {
        return "the daemon's run failed: launcher status " + std::to_string(launcherStatus) + ", daemon status " +
               std::to_string(usage.status);
    }
    if (passes < static_cast<size_t>(FIRST_STEADY_PASS + PASSES_PER_TUNE_PERIOD + 1)) {
        return "the run was too short for a steady tune period: " + std::to_string(passes) + " passes";
    }
    if (usage.sampledThreads != static_cast<long>(HELPERS * THREADS_PER_HELPER)) {
        return "the daemon did not sample every helper thread: " + std::to_string(usage.sampledThreads) + " of " +
               std::to_string(HELPERS * THREADS_PER_HELPER);
    }
    return "";
}

void DaemonCost(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("the simulated machine needs root");
        return;
    }
    const auto machineCpus = static_cast<unsigned>(state.range(0));
    const long speRate = state.range(1);
    const unsigned hostCpus = std::max(1u, std::thread::hardware_concurrency());
    const int seconds = Seconds();
    char dirTemplate[] = "/tmp/qx-daemon-cost-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    const std::string dir = dirTemplate;
    const std::string workload = dir + "/workload.yaml";
    const std::string modelLog = dir + "/model.log";
    const std::string usageFile = dir + "/usage";
    std::ofstream(workload) << WorkloadText(hostCpus, machineCpus, speRate);
    char self[4096] = {};
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (selfLength <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }

    Usage usage;
    std::vector<Pass> passes;
    std::string failure;
    for (auto _ : state) {
        unlink(modelLog.c_str());
        const int status = RunProgram({SIM_MACHINE_PATH,
                                       "--sockets",
                                       std::to_string(SOCKETS),
                                       "--nodes",
                                       std::to_string(NODES),
                                       "--cpus-per-node",
                                       std::to_string(machineCpus / NODES),
                                       "--workload",
                                       workload,
                                       "--workload-log",
                                       modelLog,
                                       "--preload",
                                       SIMPMU_PRELOAD_PATH,
                                       "--",
                                       self,
                                       "--measure",
                                       usageFile,
                                       std::to_string(seconds),
                                       "--",
                                       DaemonProgram(),
                                       "--log-file",
                                       "/var/log/tarvelin/tarvelin.log"});
        passes = ReadModelLog(modelLog);
        failure = Failure(status, ReadUsage(usageFile, usage), usage, passes.size());
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(usage.wallUs / 1e6);
    }
    for (const std::string& file : {workload, modelLog, usageFile}) {
        unlink(file.c_str());
    }
    rmdir(dir.c_str());
    if (!failure.empty()) {
        return;
    }
    // Whole tune periods from the first steady pass on.
    const Pass& first = passes[FIRST_STEADY_PASS];
    const long periods = (static_cast<long>(passes.size()) - 1 - FIRST_STEADY_PASS) / PASSES_PER_TUNE_PERIOD;
    const Pass& last = passes[FIRST_STEADY_PASS + periods * PASSES_PER_TUNE_PERIOD];
    const auto perPass = [&](const std::string& field) {
        return (last.at(field) - first.at(field)) / static_cast<double>(periods * PASSES_PER_TUNE_PERIOD);
    };
    const double ownUs = perPass("process_cpu_us") - perPass("simulated_us");
    state.counters["cpus"] = machineCpus;
    state.counters["passes"] = static_cast<double>(periods * PASSES_PER_TUNE_PERIOD);
    state.counters["cpu_us_per_pass"] = ownUs;
    state.counters["cpu_us_per_tune"] = ownUs * PASSES_PER_TUNE_PERIOD;
    state.counters["core_pct"] = 100 * ownUs / (perPass("t_ms") * 1000);
    state.counters["simulated_us_per_pass"] = perPass("simulated_us");
    state.counters["model_us_per_pass"] = perPass("model_cpu_us");
    state.counters["move_pages_us_per_pass"] = perPass("move_pages_cpu_us");
    for (const char* field : CALL_FIELDS) {
        state.counters[field] = perPass(field);
    }
    state.counters["peak_rss_kb"] = static_cast<double>(usage.maxRssKb);
}

// CPUs of the simulated machine, and SPE samples a second per helper thread: the model's default and
// four times it.
BENCHMARK(DaemonCost)
    ->ArgsProduct({{8, 32, 128}, {1000, 4000}})
    ->ArgNames({"cpus", "spe_rate"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) {
        return Measure(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
