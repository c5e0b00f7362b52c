// The daemon's own cost: the Release `tarvelin`, unchanged and at its default settings (a pass every
// 100 ms, a tune period every 10 passes, the default sampling rates), runs for a while in a simulated
// machine of 2 sockets and 4 nodes with 8, 32 or 128 CPUs, beside helper processes whose pages are spread
// over the four nodes and cannot be moved, so that the score stays low and every tune period tunes: the
// daemon at its busiest, steadily. The simulated PMU and the workload
// model run inside the daemon's process and produce what the helpers do: uncore counters, cycles samples
// and SPE samples at a rate per helper thread (the second argument, samples a second).
//
// Reported per run: CPU time per pass and per tune period, and the share of one core, all of the daemon's
// own: its user and system time less what the simulation says it spent in the process, generating the
// events (the model) and answering move_pages (the simulated kernel, which reads each page's pagemap entry
// where the kernel looks at its page tables). Both of those are reported per pass too; the second stands
// for the kernel's work of the daemon's move_pages calls, a generous upper bound. Then the daemon's peak
// resident memory, which includes the model's memory and the simulated PMU's second mapping of every ring.
// The passes are the model's: it logs one line each time the daemon reads the first uncore device.
//
// Each run starts sim-machine (root only) with this program inside as the measuring parent
// (`--measure`): it starts tarvelin, stops it with SIGTERM after the time set by QX_DAEMON_BENCH_SECONDS
// (default 15) and writes what wait4 tells of it. Helpers run, and are sampled, on the host's CPUs only.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr unsigned NODES = 4;
constexpr unsigned SOCKETS = 2;
constexpr double PASSES_PER_TUNE_PERIOD = 10; // the default sampling-times
constexpr int DEFAULT_SECONDS = 15;
constexpr unsigned HELPERS = 8;
constexpr unsigned THREADS_PER_HELPER = 4;
constexpr unsigned BUFFER_MB = 16;

struct Usage {
    double userUs = 0;
    double systemUs = 0;
    double wallUs = 0;
    long maxRssKb = 0;
    int status = -1;
};

struct ModelLog {
    long passes = 0;
    double modelCpuUs = 0;
    double movePagesCpuUs = 0;
};

int Seconds()
{
    const char* text = getenv("QX_DAEMON_BENCH_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : DEFAULT_SECONDS;
    return seconds > 2 ? seconds : DEFAULT_SECONDS;
}

double Microseconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// --measure OUT SECONDS -- PROGRAM ARGS...: runs the program for SECONDS, stops it with SIGTERM and writes
// its CPU times, peak RSS, wall time and status to OUT.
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
    std::ofstream file(out);
    file << Microseconds(usage.ru_utime) << " " << Microseconds(usage.ru_stime) << " " << usage.ru_maxrss << " "
         << wallUs << " " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << "\n";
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

ModelLog ReadModelLog(const std::string& path)
{
    ModelLog log;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const size_t model = line.find(" model_cpu_us=");
        const size_t pages = line.find(" move_pages_cpu_us=");
        if (model == std::string::npos || pages == std::string::npos) {
            continue;
        }
        ++log.passes;
        log.modelCpuUs = std::stod(line.substr(model + std::strlen(" model_cpu_us=")));
        log.movePagesCpuUs = std::stod(line.substr(pages + std::strlen(" move_pages_cpu_us=")));
    }
    return log;
}

bool ReadUsage(const std::string& path, Usage& usage)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> usage.userUs >> usage.systemUs >> usage.maxRssKb >> usage.wallUs >> usage.status);
}

int RunLauncher(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    ModelLog log;
    for (auto _ : state) {
        const int status = RunLauncher({SIM_MACHINE_PATH,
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
                                        TARVELIN_PATH,
                                        "--log-file",
                                        "/var/log/tarvelin/tarvelin.log"});
        log = ReadModelLog(modelLog);
        if (status != 0 || !ReadUsage(usageFile, usage) || usage.status != 0 || log.passes == 0) {
            state.SkipWithError(("the daemon's run failed: launcher status " + std::to_string(status) +
                                 ", daemon status " + std::to_string(usage.status))
                                    .c_str());
            break;
        }
        state.SetIterationTime(usage.wallUs / 1e6);
    }
    const double ownUs = usage.userUs + usage.systemUs - log.modelCpuUs - log.movePagesCpuUs;
    const auto passes = static_cast<double>(log.passes);
    state.counters["cpus"] = machineCpus;
    state.counters["passes"] = passes;
    state.counters["cpu_us_per_pass"] = ownUs / passes;
    state.counters["cpu_us_per_tune"] = ownUs / passes * PASSES_PER_TUNE_PERIOD;
    state.counters["core_pct"] = 100 * ownUs / usage.wallUs;
    state.counters["model_us_per_pass"] = log.modelCpuUs / passes;
    state.counters["move_pages_us_per_pass"] = log.movePagesCpuUs / passes;
    state.counters["peak_rss_kb"] = static_cast<double>(usage.maxRssKb);
    for (const std::string& file : {workload, modelLog, usageFile}) {
        unlink(file.c_str());
    }
    rmdir(dir.c_str());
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
