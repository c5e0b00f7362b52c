// The cgroup policy's per-period work on containers, over real cpuset cgroup directories: what one tune period
// does with every container it knows as the daemon runs it. `LightTune::InitDockerInfo` looks up each
// container's cgroup directory and reads its CPU and node lists; `LightTune::BindProcessesToCgroup` writes
// each placed container's lists (kept as found and recorded in the daemon's change record first);
// `LightTune::Reset` forgets the period and drops the containers whose cgroup is gone. The in-memory placement
// between them (bench_light_tune measures it) runs untimed.
//
// The machine is the simulated one of 4 sockets, 16 nodes and 128 CPUs, with its cpuset hierarchy a scratch
// tree (`sim-machine --cpuset tree`): the host kernel's own hierarchy holds only the host's CPUs and nodes and
// refuses a 16-node machine's lists. It holds the policy's node and socket cgroups and "docker/<id>" with its
// real processes for each container, every container first on the whole machine. The change record is open
// at the daemon's path in the machine, the log goes to its file at the default level, cluster scheduling is
// off (the default), and every sampled process runs in a container.
//
// The simulated cgroup library (simcgroup.h) answers the writes and write-opens of the tree's files, looks at
// every write of the process and looks up the path of the directory a name is opened relative to (the
// container's, for its two lists); the CPU time inside those calls is the simulation's and is subtracted, as
// bench_daemon_cost subtracts the simulated PMU's. What is left is the policy's own work and its other
// system calls (the stats and reads of the tree, which a plain file system answers here, the change record's
// appends), and the calls themselves are counted as the policy makes them, per container and period: what a
// real kernel would be asked.
//
// Cases: 100, 300 and 1000 containers of 5 processes each; the steady state (the containers placed by
// earlier periods, so the period writes the lists they hold already, as from the daemon's second period
// with samples on), and the first period that places them (every container written once; before each
// measured period the lists are put back and the policy forgets the containers). ContainerPathsHostKernel
// runs the same in a private cgroup of the host kernel (`sim-machine --cpuset kernel`) on a machine of the
// host's CPUs and one node, where nothing is simulated: the same calls answered by the kernel's cgroup file
// system, with one node's lists that equal the whole machine's.
//
// Each run starts sim-machine (root only) with this program inside (`--measure`), which measures
// QX_CONTAINER_BENCH_PERIODS periods (default 20) and writes one line per period. Reported: the own CPU
// time of the period (the median of the run's periods; `us_min` the smallest run median when there are
// several runs), its parts, the simulation's time, the calls per container, and per period the calls on the
// change record's files and the bytes written to them (`record_calls`, `record_bytes`: the appends, and the
// compactions with their new file, its rename and the close of the old one; the mean over the first run's
// periods, since a compaction comes every few periods). QX_CONTAINER_BENCH_OTHER names the same benchmark
// built from other sources; every case then runs the two builds alternately, QX_CONTAINER_BENCH_ROUNDS times
// each (default 3; 1 without another build), and reports the other's figures beside with the prefix "other_"
// (the record's only from a build that counts them), the ratio of the medians (`ratio`) and of the smallest
// (`ratio_min`). On a shared machine the others' load only ever adds to a run's CPU time: the smallest run is
// the least disturbed.
#include "bench/run_program.h"
#include "src/common/config.h"
#include "src/common/logger.h"
#include "src/tune/cgroup/light_tune.h"
#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/simpmu_kernel.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr unsigned SOCKETS = 4;
constexpr unsigned NODES = 16;
constexpr unsigned CPUS_PER_NODE = 8;
constexpr int PROCESSES_PER_CONTAINER = 5;
constexpr int DEFAULT_PERIODS = 20;
constexpr int DEFAULT_ROUNDS_WITH_OTHER = 3;
// Periods run before the steady state is measured: the first places and writes every container.
constexpr int STEADY_WARM_UP = 2;
const char* const RECORD_FILE = "/run/tarvelin/changes";
const char* const LOG_FILE = "/var/log/tarvelin/tarvelin.log";
// Where the simulated machine keeps its scratch files (the tree, the change record, the log): a memory file
// system, as the kernel's cgroup files and a server's /run are, not the disk of the build machine.
const char* const SCRATCH_DIR = "/dev/shm";

// The file system calls the policy makes, counted where it makes them.
enum CallKind { OPENS, STATS, READS, WRITES, CLOSES, MISC, CALL_KINDS };
const char* const CALL_NAMES[CALL_KINDS] = {"opens", "stats", "reads", "writes", "closes", "misc"};

// Counting is on only around the measured calls; a call made inside another counted one (the simulation's
// own calls inside a write it answers) is not the policy's.
bool g_counting = false;
thread_local int g_callDepth = 0;
std::array<uint64_t, CALL_KINDS> g_calls{};
// Of those, the calls on the change record's files (the record, and the file a compaction writes beside it),
// and the bytes written to them.
uint64_t g_recordCalls = 0;
uint64_t g_recordBytes = 0;
// The descriptors open on the record's files, whether or not counting is on: the record is opened before the
// measured periods.
std::vector<bool> g_recordFds;

// The paths of the record's files all begin with the record's own.
bool IsRecordPath(const char* path)
{
    return path != nullptr && std::strncmp(path, RECORD_FILE, std::strlen(RECORD_FILE)) == 0;
}

bool IsRecordFd(int fd)
{
    return fd >= 0 && static_cast<size_t>(fd) < g_recordFds.size() && g_recordFds[fd];
}

void MarkRecordFd(int fd, bool record)
{
    if (fd < 0 || (!record && static_cast<size_t>(fd) >= g_recordFds.size())) {
        return;
    }
    if (static_cast<size_t>(fd) >= g_recordFds.size()) {
        g_recordFds.resize(static_cast<size_t>(fd) + 1, false);
    }
    g_recordFds[fd] = record;
}

// Counts a call of its kind (and as the record's when `record`), unless made inside another counted one, for
// as long as it lasts.
class CountedCall
{
public:
    explicit CountedCall(CallKind kind, bool record = false) : counted(g_counting && g_callDepth == 0 && record)
    {
        if (g_counting && g_callDepth == 0) {
            ++g_calls[kind];
            g_recordCalls += record ? 1 : 0;
        }
        ++g_callDepth;
    }
    ~CountedCall() { --g_callDepth; }
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

    // The bytes a counted write of the record's put in it.
    void Wrote(ssize_t bytes) const
    {
        if (counted && bytes > 0) {
            g_recordBytes += static_cast<uint64_t>(bytes);
        }
    }

private:
    const bool counted;
};

// The next definition of an interposed function: the simulated cgroup library's, or the C library's.
template <typename F> F* Next(const char* name)
{
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

mode_t ModeArgument(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

} // namespace

// The calls, each counted and handed on; `record` says whether the call is on the record's files.
#define QX_COUNTED_ON(kind, record, name, ...)                                                                         \
    static auto* const next = Next<decltype(name)>(#name);                                                             \
    CountedCall counted(kind, record);                                                                                 \
    return next(__VA_ARGS__)
#define QX_COUNTED(kind, name, ...) QX_COUNTED_ON(kind, false, name, __VA_ARGS__)
// An open, whose descriptor is marked as the record's when it opened one of the record's files.
#define QX_COUNTED_OPEN(path, name, ...)                                                                               \
    static auto* const next = Next<decltype(name)>(#name);                                                             \
    const bool record = IsRecordPath(path);                                                                            \
    CountedCall counted(OPENS, record);                                                                                \
    const int fd = next(__VA_ARGS__);                                                                                  \
    MarkRecordFd(fd, record);                                                                                          \
    return fd
// A write, with the bytes it put in a record's file.
#define QX_COUNTED_WRITE(name, fd, ...)                                                                                \
    static auto* const next = Next<decltype(name)>(#name);                                                             \
    CountedCall counted(WRITES, IsRecordFd(fd));                                                                       \
    const ssize_t written = next(fd, __VA_ARGS__);                                                                     \
    counted.Wrote(written);                                                                                            \
    return written

extern "C" {

// The 64-bit forms are the same functions.
int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    QX_COUNTED_OPEN(path, open, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    QX_COUNTED_OPEN(path, openat, dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) __attribute__((alias("openat")));

FILE* fopen(const char* path, const char* mode)
{
    QX_COUNTED(OPENS, fopen, path, mode);
}

FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

int stat(const char* path, struct stat* info) noexcept
{
    QX_COUNTED(STATS, stat, path, info);
}

int lstat(const char* path, struct stat* info) noexcept
{
    QX_COUNTED(STATS, lstat, path, info);
}

int fstat(int fd, struct stat* info) noexcept
{
    QX_COUNTED_ON(STATS, IsRecordFd(fd), fstat, fd, info);
}

int fstatat(int dirFd, const char* path, struct stat* info, int flags) noexcept
{
    QX_COUNTED(STATS, fstatat, dirFd, path, info, flags);
}

int statx(int dirFd, const char* path, int flags, unsigned mask, struct statx* info) noexcept
{
    QX_COUNTED(STATS, statx, dirFd, path, flags, mask, info);
}

int access(const char* path, int mode) noexcept
{
    QX_COUNTED(STATS, access, path, mode);
}

ssize_t read(int fd, void* buf, size_t count)
{
    QX_COUNTED(READS, read, fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    QX_COUNTED(READS, pread, fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    QX_COUNTED_WRITE(write, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    QX_COUNTED_WRITE(pwrite, fd, buf, count, offset);
}

int close(int fd)
{
    static auto* const next = Next<decltype(close)>("close");
    CountedCall counted(CLOSES, IsRecordFd(fd));
    MarkRecordFd(fd, false);
    return next(fd);
}

int fclose(FILE* file)
{
    QX_COUNTED(CLOSES, fclose, file);
}

int rename(const char* from, const char* to) noexcept
{
    QX_COUNTED_ON(MISC, IsRecordPath(to), rename, from, to);
}

int unlink(const char* path) noexcept
{
    QX_COUNTED_ON(MISC, IsRecordPath(path), unlink, path);
}

int mkdir(const char* path, mode_t mode) noexcept
{
    QX_COUNTED(MISC, mkdir, path, mode);
}

int rmdir(const char* path) noexcept
{
    QX_COUNTED(MISC, rmdir, path);
}

} // extern "C"

namespace
{

using qx::sim::CpusetMode;

const char* ModeName(CpusetMode mode)
{
    return mode == CpusetMode::TREE ? "tree" : "kernel";
}

// One measured period: CPU time of each part, the simulation's share of it, and the calls made.
struct Period {
    enum Part { INIT, BIND, RESET, PARTS };
    std::array<uint64_t, PARTS> cpuNs{};
    std::array<uint64_t, PARTS> simulatedNs{};
    std::array<uint64_t, CALL_KINDS> calls{};
    // The calls on the change record's files and the bytes written to them; absent in the lines of a build
    // that did not count them.
    bool recordCounted = false;
    uint64_t recordCalls = 0;
    uint64_t recordBytes = 0;

    double OwnUs(int part) const
    {
        return (static_cast<double>(cpuNs[part]) - static_cast<double>(simulatedNs[part])) / 1000;
    }
    double OwnUs() const { return OwnUs(INIT) + OwnUs(BIND) + OwnUs(RESET); }
    double SimulatedUs() const
    {
        return static_cast<double>(simulatedNs[INIT] + simulatedNs[BIND] + simulatedNs[RESET]) / 1000;
    }
};

int EnvInt(const char* name, int fallback)
{
    const char* text = getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// The first line of a kernel file, without the blanks around it; empty when it cannot be read.
std::string KernelValue(const std::string& path)
{
    std::string value;
    return ReadKernelValue(path, value) ? value : "";
}

// A container id as the container engine makes them: 64 hexadecimal digits.
std::string ContainerId(std::mt19937_64& random)
{
    char text[65];
    std::snprintf(text, sizeof(text), "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
}

// A process that waits in its container until the measurement ends, or its parent does.
pid_t StartProcess()
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == parent) {
            pause();
        }
        _exit(0);
    }
    return child;
}

// The machine's containers, each with its cgroup (on the whole machine, as the container engine makes them
// under a parent on the whole machine) and its processes; ended with the measurement.
class Containers
{
public:
    ~Containers()
    {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
    }

    bool Make(CpusetMode mode, int count, std::string& failure)
    {
        const std::string cpus = KernelValue(std::string(CPUSET_ROOT) + "cpuset.cpus");
        const std::string mems = KernelValue(std::string(CPUSET_ROOT) + "cpuset.mems");
        const std::string parent = std::string(CPUSET_ROOT) + "docker";
        if (mkdir(parent.c_str(), 0755) != 0 || !WriteToFile(parent + "/cpuset.cpus", cpus) ||
            !WriteToFile(parent + "/cpuset.mems", mems)) {
            failure = "cannot make " + parent + ": " + std::strerror(errno);
            return false;
        }
        std::mt19937_64 random(1);
        for (int i = 0; i < count; ++i) {
            ids.push_back(ContainerId(random));
            const std::string dir = parent + "/" + ids.back();
            if (mkdir(dir.c_str(), 0755) != 0 || !WriteToFile(dir + "/cpuset.cpus", cpus) ||
                !WriteToFile(dir + "/cpuset.mems", mems) || !StartProcesses(mode, dir)) {
                failure = "cannot make the container " + dir + ": " + std::strerror(errno);
                return false;
            }
        }
        // Back in the root cpuset: the measuring process is in no container.
        if (mode == CpusetMode::KERNEL &&
            !WriteToFile(std::string(CPUSET_ROOT) + "cgroup.procs", std::to_string(getpid()))) {
            failure = std::string("cannot leave the last container: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::vector<std::string> ids;
    // The processes of container i: PROCESSES_PER_CONTAINER from index i * PROCESSES_PER_CONTAINER.
    std::vector<pid_t> pids;

private:
    // The kernel moves the measuring process into the container, where the processes it starts begin. The
    // scratch tree's list of them is written as the moves would leave it: the simulated moves look through
    // every cgroup of the tree for each pid, which the kernel does not.
    bool StartProcesses(CpusetMode mode, const std::string& dir)
    {
        if (mode == CpusetMode::KERNEL && !WriteToFile(dir + "/cgroup.procs", std::to_string(getpid()))) {
            return false;
        }
        std::string list;
        for (int i = 0; i < PROCESSES_PER_CONTAINER; ++i) {
            const pid_t pid = StartProcess();
            if (pid < 0) {
                return false;
            }
            pids.push_back(pid);
            list += std::to_string(pid) + "\n";
        }
        if (mode == CpusetMode::KERNEL) {
            return true;
        }
        const int fd = open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && pwrite(fd, list.data(), list.size(), 0) == static_cast<ssize_t>(list.size());
        return fd >= 0 && close(fd) == 0 && written;
    }
};

// The sampled processes of a period: every process of every container, each a group of its own, with loads
// that fill about three quarters of the machine and 1 MB on one node each.
void SampleProcesses(const Containers& containers, ProcessController& controller)
{
    const TuneNumaInfo& info = *TuneNumaInfo::GetInstance();
    const double load =
        0.75 * static_cast<double>(info.maxCyclesPerNode) * info.numaNum / static_cast<double>(containers.pids.size());
    for (size_t i = 0; i < containers.pids.size(); ++i) {
        ProcessUnit unit;
        unit.pid = containers.pids[i];
        unit.groupId = static_cast<int>(i);
        unit.load = load;
        unit.numaMemory.assign(static_cast<size_t>(info.numaNum), 0);
        unit.numaMemory[i % static_cast<size_t>(info.numaNum)] = 1024;
        unit.memory = 1024;
        unit.threadPeriods[unit.pid] = 1;
        unit.dockerId = containers.ids[i / PROCESSES_PER_CONTAINER];
        controller.processUnits[unit.pid] = unit;
        ProcessGroup group;
        group.processes.push_back(unit);
        group.load = unit.load;
        group.memory = unit.memory;
        controller.processGroups.push_back(group);
    }
}

// Runs one part of the period with its calls counted and its CPU time taken, the simulation's apart.
template <typename F> void Measure(Period& period, Period::Part part, F work)
{
    const uint64_t simulated = simpmu::K().simulatedNs.load();
    const uint64_t start = simpmu::ThreadCpuNs();
    g_counting = true;
    work();
    g_counting = false;
    period.cpuNs[part] = simpmu::ThreadCpuNs() - start;
    period.simulatedNs[part] = simpmu::K().simulatedNs.load() - simulated;
}

// One tune period of the policy over the containers, as its Tune runs it (without the reading of the
// processes, and without cluster scheduling, which is off by default): the container paths measured, the
// placement between them not.
Period RunPeriod(LightTune& policy, const ProcessController& sampled)
{
    Period period;
    std::copy(g_calls.begin(), g_calls.end(), period.calls.begin());
    const uint64_t recordCalls = g_recordCalls;
    const uint64_t recordBytes = g_recordBytes;
    policy.processController.processUnits = sampled.processUnits;
    policy.processController.processGroups = sampled.processGroups;
    policy.cgroupManager.UpdateDynamicCgroupInfo();
    policy.CollectGroups();
    Measure(period, Period::INIT, [&] { policy.InitDockerInfo(); });
    policy.CalProcessAffinity();
    policy.Balance();
    policy.SaveCurrentTuneSolution();
    Measure(period, Period::BIND, [&] { policy.BindProcessesToCgroup(); });
    Measure(period, Period::RESET, [&] { policy.Reset(); });
    for (int kind = 0; kind < CALL_KINDS; ++kind) {
        period.calls[kind] = g_calls[kind] - period.calls[kind];
    }
    period.recordCounted = true;
    period.recordCalls = g_recordCalls - recordCalls;
    period.recordBytes = g_recordBytes - recordBytes;
    return period;
}

// Why the period did not do what the daemon's does: every container placed on a node and holding that
// node's lists. Empty when it did.
std::string CheckPlaced(const LightTune& policy, const Containers& containers)
{
    for (const std::string& id : containers.ids) {
        const auto docker = policy.dockers.find(id);
        if (docker == policy.dockers.end() || docker->second.cgroupIdx < 0) {
            return "the container " + id + " was not placed on a node";
        }
        const CgroupUnit& unit = policy.cgroupManager.cgroupUnits[docker->second.cgroupIdx];
        std::vector<int> cpus;
        if (!ParseCpuList(KernelValue(DockerCgroupDir(id) + "/cpuset.cpus"), TuneNumaInfo::GetInstance()->cpuNum,
                          cpus) ||
            cpus != unit.GetCpuList()) {
            return "the container " + id + " does not hold its node's CPUs";
        }
    }
    return "";
}

// --measure MODE CONTAINERS FIRST PERIODS OUT, inside the simulated machine: one line per period in OUT.
int MeasureInside(char** argv)
{
    const CpusetMode mode = std::strcmp(argv[2], "kernel") == 0 ? CpusetMode::KERNEL : CpusetMode::TREE;
    const int count = std::atoi(argv[3]);
    const bool first = std::atoi(argv[4]) != 0;
    const int periods = std::atoi(argv[5]);
    if (qx::sim::CurrentCpusetMode() != mode) {
        std::fprintf(stderr, "bench_container_paths: no %s cpuset hierarchy in the simulated machine\n",
                     ModeName(mode));
        return 1;
    }
    LoggerCtl::GetInstance()->SetLogFile(LOG_FILE);
    if (!ChangeRecord::GetInstance().Open(RECORD_FILE)) {
        std::perror("bench_container_paths: the change record");
        return 1;
    }
    TuneNumaInfo::GetInstance()->Init();
    LightTune policy;
    Containers containers;
    std::string failure;
    if (!policy.Init(Conf()) || !containers.Make(mode, count, failure)) {
        std::fprintf(stderr, "bench_container_paths: %s\n", failure.empty() ? "the policy's cgroups" : failure.c_str());
        return 1;
    }
    ProcessController sampled;
    SampleProcesses(containers, sampled);
    simpmu::K().timesCalls = true;
    // The simulation measures the cost of a reading of its clock on its first timed call: here, before the
    // periods.
    WriteToFile(std::string(CPUSET_ROOT) + "docker/cpuset.cpus",
                KernelValue(std::string(CPUSET_ROOT) + "docker/cpuset.cpus"));

    std::vector<Period> measured;
    for (int i = 0; i < (first ? 0 : STEADY_WARM_UP); ++i) {
        RunPeriod(policy, sampled);
    }
    for (int i = 0; i < periods && failure.empty(); ++i) {
        if (first) {
            // A daemon that has not met the containers yet: the lists as the container engine made them, and
            // a record of nothing but the policy's own cgroups.
            policy.cgroupManager.overwritten.Restore();
            policy.dockers.clear();
            policy.preProcessIdToNumaNode.clear();
        }
        measured.push_back(RunPeriod(policy, sampled));
        failure = CheckPlaced(policy, containers);
    }
    policy.Exit();
    ChangeRecord::GetInstance().Close();
    if (!failure.empty()) {
        std::fprintf(stderr, "bench_container_paths: %s\n", failure.c_str());
        return 1;
    }
    std::ofstream out(argv[6]);
    for (const Period& period : measured) {
        for (int part = 0; part < Period::PARTS; ++part) {
            out << period.cpuNs[part] << " " << period.simulatedNs[part] << " ";
        }
        for (uint64_t calls : period.calls) {
            out << calls << " ";
        }
        out << period.recordCalls << " " << period.recordBytes << "\n";
    }
    return out ? 0 : 1;
}

std::vector<Period> ReadPeriods(const std::string& path)
{
    std::vector<Period> periods;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        Period period;
        for (int part = 0; part < Period::PARTS; ++part) {
            fields >> period.cpuNs[part] >> period.simulatedNs[part];
        }
        for (uint64_t& calls : period.calls) {
            fields >> calls;
        }
        if (!fields) {
            continue;
        }
        period.recordCounted = static_cast<bool>(fields >> period.recordCalls >> period.recordBytes);
        periods.push_back(period);
    }
    return periods;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figures of one build over its runs: each run's period medians, and the calls of its first run.
struct Runs {
    std::vector<double> ownUs;
    std::vector<double> simulatedUs;
    std::array<std::vector<double>, Period::PARTS> partUs;
    std::array<double, CALL_KINDS> callsPerContainer{};
    // The record's calls and bytes per period, where the build counted them.
    bool recordCounted = false;
    double recordCallsPerPeriod = 0;
    double recordBytesPerPeriod = 0;

    void Add(const std::vector<Period>& periods, int containers)
    {
        std::vector<double> own;
        std::vector<double> simulated;
        std::array<std::vector<double>, Period::PARTS> parts;
        std::array<uint64_t, CALL_KINDS> calls{};
        uint64_t recordCalls = 0;
        uint64_t recordBytes = 0;
        bool recordCountedAll = true;
        for (const Period& period : periods) {
            recordCalls += period.recordCalls;
            recordBytes += period.recordBytes;
            recordCountedAll = recordCountedAll && period.recordCounted;
            own.push_back(period.OwnUs());
            simulated.push_back(period.SimulatedUs());
            for (int part = 0; part < Period::PARTS; ++part) {
                parts[part].push_back(period.OwnUs(part));
            }
            for (int kind = 0; kind < CALL_KINDS; ++kind) {
                calls[kind] += period.calls[kind];
            }
        }
        if (ownUs.empty()) {
            for (int kind = 0; kind < CALL_KINDS; ++kind) {
                callsPerContainer[kind] =
                    static_cast<double>(calls[kind]) / static_cast<double>(periods.size()) / containers;
            }
            recordCounted = recordCountedAll;
            recordCallsPerPeriod = static_cast<double>(recordCalls) / static_cast<double>(periods.size());
            recordBytesPerPeriod = static_cast<double>(recordBytes) / static_cast<double>(periods.size());
        }
        ownUs.push_back(Median(own));
        simulatedUs.push_back(Median(simulated));
        for (int part = 0; part < Period::PARTS; ++part) {
            partUs[part].push_back(Median(parts[part]));
        }
    }

    void Report(benchmark::State& state, const std::string& prefix) const
    {
        static const char* const PART_NAMES[Period::PARTS] = {"init_us", "bind_us", "reset_us"};
        state.counters[prefix + "us"] = Median(ownUs);
        state.counters[prefix + "us_min"] = *std::min_element(ownUs.begin(), ownUs.end());
        state.counters[prefix + "sim_us"] = Median(simulatedUs);
        for (int part = 0; part < Period::PARTS; ++part) {
            state.counters[prefix + PART_NAMES[part]] = Median(partUs[part]);
        }
        for (int kind = 0; kind < CALL_KINDS; ++kind) {
            state.counters[prefix + CALL_NAMES[kind]] = callsPerContainer[kind];
        }
        if (recordCounted) {
            state.counters[prefix + "record_calls"] = recordCallsPerPeriod;
            state.counters[prefix + "record_bytes"] = recordBytesPerPeriod;
        }
    }
};

void ContainerPaths(benchmark::State& state, CpusetMode mode)
{
    if (geteuid() != 0) {
        state.SkipWithError("the simulated machine needs root");
        return;
    }
    const int containers = static_cast<int>(state.range(0));
    const bool first = state.range(1) != 0;
    const char* otherText = getenv("QX_CONTAINER_BENCH_OTHER");
    const std::string other = otherText != nullptr ? otherText : "";
    const int rounds = EnvInt("QX_CONTAINER_BENCH_ROUNDS", other.empty() ? 1 : DEFAULT_ROUNDS_WITH_OTHER);
    const int periods = EnvInt("QX_CONTAINER_BENCH_PERIODS", DEFAULT_PERIODS);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }
    char outTemplate[] = "/tmp/qx-container-paths-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    if (outFd < 0) {
        state.SkipWithError("cannot make a temporary file");
        return;
    }
    close(outFd);
    const std::string out = outTemplate;
    const unsigned hostCpus = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<std::string> machine =
        mode == CpusetMode::TREE
            ? std::vector<std::string>{"--sockets",           std::to_string(SOCKETS), "--nodes",
                                       std::to_string(NODES), "--cpus-per-node",       std::to_string(CPUS_PER_NODE)}
            : std::vector<std::string>{"--sockets", "1", "--nodes", "1", "--cpus-per-node", std::to_string(hostCpus)};

    setenv("TMPDIR", SCRATCH_DIR, 1);
    std::vector<std::string> builds = {self};
    if (!other.empty()) {
        builds.push_back(other);
    }
    std::vector<Runs> runs(builds.size());
    std::string failure;
    for (auto _ : state) {
        for (int round = 0; round < rounds && failure.empty(); ++round) {
            for (size_t build = 0; build < builds.size() && failure.empty(); ++build) {
                std::vector<std::string> args = {SIM_MACHINE_PATH};
                args.insert(args.end(), machine.begin(), machine.end());
                args.insert(args.end(), {"--cpuset", ModeName(mode), "--", builds[build], "--measure", ModeName(mode),
                                         std::to_string(containers), first ? "1" : "0", std::to_string(periods), out});
                unlink(out.c_str());
                const int status = RunProgram(args);
                const std::vector<Period> measured = ReadPeriods(out);
                if (status != 0 || measured.size() != static_cast<size_t>(periods)) {
                    failure = builds[build] + " failed: status " + std::to_string(status);
                    break;
                }
                runs[build].Add(measured, containers);
            }
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(Median(runs[0].ownUs) / 1e6);
    }
    unlink(out.c_str());
    if (!failure.empty()) {
        return;
    }
    state.counters["containers"] = containers;
    runs[0].Report(state, "");
    if (runs.size() > 1) {
        runs[1].Report(state, "other_");
        state.counters["ratio"] = Median(runs[0].ownUs) / Median(runs[1].ownUs);
        state.counters["ratio_min"] = *std::min_element(runs[0].ownUs.begin(), runs[0].ownUs.end()) /
                                      *std::min_element(runs[1].ownUs.begin(), runs[1].ownUs.end());
    }
}

void ContainerPathsTree(benchmark::State& state)
{
    ContainerPaths(state, CpusetMode::TREE);
}

void ContainerPathsHostKernel(benchmark::State& state)
{
    ContainerPaths(state, CpusetMode::KERNEL);
}

BENCHMARK(ContainerPathsTree)
    ->ArgsProduct({{100, 300, 1000}, {0, 1}})
    ->ArgNames({"containers", "first"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ContainerPathsHostKernel)
    ->ArgsProduct({{100, 300, 1000}, {0, 1}})
    ->ArgNames({"containers", "first"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--measure") == 0) {
        return MeasureInside(argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
