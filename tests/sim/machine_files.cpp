/*
 * Writes a simulated machine's kernel files into a tree under a root that mirrors the absolute
 * paths they stand for, and formats the texts of those files the way the kernel prints them.
 * WriteMachineTree drives the work: it writes the global files, then calls WriteCpu for each CPU,
 * WriteNode for each node and WritePmus for the PMU devices, all through one TreeWriter. Alongside
 * the files it fills a TreeLayout that says how each part must be placed over the host. The rest
 * are file helpers: ReadWholeFile and FileText read a file, and ReplaceFileText swaps a file's
 * text through a staged file and one rename.
 */
#include "tests/sim/machine_files.h"

#include "tests/sim/machine_pmu_types.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace qx::sim
{

namespace fs = std::filesystem;

namespace
{

// The same Features line is printed for every CPU of every machine; it does not change with the
// chip.
constexpr const char* CPU_FEATURES = "fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm "
                                     "jscvt fcma dcpop asimddp asimdfhm";

// The CPU or node numbers 0 to count-1, empty for zero; for example AllUpTo(4) gives {0,1,2,3},
// which CpuListText prints as "0-3".
std::vector<unsigned> AllUpTo(unsigned count)
{
    std::vector<unsigned> items;
    for (unsigned i = 0; i < count; ++i) {
        items.push_back(i);
    }
    return items;
}

// Output longer than the 64-byte buffer is cut short without any error. For example,
// "event=0x%04llx\n" with 0x11 gives "event=0x0011\n".
std::string Format(const char* format, unsigned long long value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Takes paths relative to the root and makes any missing parent directories first, so files can be
// written in any order. Filesystem calls that fail throw std::filesystem::filesystem_error, and a
// failed write throws std::system_error.
class TreeWriter
{
public:
    explicit TreeWriter(const std::string& root) : root(root) {}

    void File(const std::string& path, const std::string& text) const
    {
        fs::path full = root / path;
        fs::create_directories(full.parent_path());
        // trunc makes a second write to the same path replace the text rather than add to it.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << text;
        // The stream is closed before its state is checked, so an error while flushing also counts
        // as a failure.
        out.close();
        if (!out) {
            throw std::system_error(errno, std::generic_category(), "cannot write " + full.string());
        }
    }

    void Dir(const std::string& path) const { fs::create_directories(root / path); }

    // A directory with exactly these permissions, whatever the umask.
    void Dir(const std::string& path, fs::perms perms) const
    {
        Dir(path);
        // create_directories applies the umask, so the exact bits are set afterwards; the call
        // replaces all permission bits.
        fs::permissions(root / path, perms);
    }

    void Link(const std::string& path, const std::string& target) const
    {
        fs::path full = root / path;
        fs::create_directories(full.parent_path());
        // The target is taken relative to the link's own directory, not to the root. The call
        // throws if anything already exists at the link's path.
        fs::create_symlink(target, full);
    }

private:
    fs::path root;
};

// The CPU's sysfs directory. Every mask is as wide as the machine's CPU count, so CPU 2 of an
// 8-CPU machine with sibling {2,3} gets "0c".
void WriteCpu(const Machine& m, unsigned cpu, const TreeWriter& tree)
{
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
    const unsigned width = m.CpuCount();
    tree.File(dir + "online", "1\n");
    tree.File(dir + "topology/physical_package_id", std::to_string(m.SocketOfCpu(cpu)) + "\n");
    tree.File(dir + "topology/cluster_id", std::to_string(m.ClusterOfCpu(cpu)) + "\n");
    tree.File(dir + "topology/core_id", std::to_string(m.CoreOfCpu(cpu)) + "\n");
    tree.File(dir + "topology/thread_siblings_list", CpuListText(m.ThreadSiblings(cpu)) + "\n");
    tree.File(dir + "topology/thread_siblings", CpuMaskText(m.ThreadSiblings(cpu), width) + "\n");
    tree.File(dir + "topology/cluster_cpus_list", CpuListText(m.ClusterCpus(cpu)) + "\n");
    tree.File(dir + "topology/core_siblings_list", CpuListText(m.CpusOfSocket(m.SocketOfCpu(cpu))) + "\n");
    tree.File(dir + "topology/core_siblings", CpuMaskText(m.CpusOfSocket(m.SocketOfCpu(cpu)), width) + "\n");
    tree.File(dir + "topology/package_cpus_list", CpuListText(m.CpusOfSocket(m.SocketOfCpu(cpu))) + "\n");
    // A frequency of 0 leaves out the whole cpufreq directory rather than writing zeros.
    if (m.freqKhz[cpu] != 0) {
        const std::string freq = std::to_string(m.freqKhz[cpu]) + "\n";
        for (const char* name :
             {"scaling_cur_freq", "scaling_max_freq", "scaling_min_freq", "cpuinfo_max_freq", "cpuinfo_min_freq"}) {
            tree.File(dir + "cpufreq/" + name, freq);
        }
    }
    tree.File(dir + "regs/identification/midr_el1", m.chip.midr + "\n");
    tree.File(dir + "regs/identification/revidr_el1", "0x0000000000000000\n");
    const std::string node = "node" + std::to_string(m.NodeOfCpu(cpu));
    // From sys/devices/system/cpu/cpuN this link resolves to sys/devices/system/node/nodeM. It may
    // dangle until WriteNode has written that node.
    tree.Link(dir + node, "../../node/" + node);
}

// The distance row is the node's row of the distance matrix, separated by spaces. Sizes in MB are
// turned into kB, so 512 MB becomes 524288.
void WriteNode(const Machine& m, unsigned node, const TreeWriter& tree)
{
    const std::string dir = "sys/devices/system/node/node" + std::to_string(node) + "/";
    const std::vector<unsigned> cpus = m.CpusOfNode(node);
    tree.File(dir + "cpumap", CpuMaskText(cpus, m.CpuCount()) + "\n");
    tree.File(dir + "cpulist", CpuListText(cpus) + "\n");
    std::string distance;
    for (unsigned d : m.distances[node]) {
        distance += (distance.empty() ? "" : " ") + std::to_string(d);
    }
    tree.File(dir + "distance", distance + "\n");
    tree.File(dir + "meminfo", NodeMeminfoText(node, m.memTotalMb[node] * 1024, m.memFreeMb[node] * 1024));
    for (unsigned cpu : cpus) {
        tree.Link(dir + "cpu" + std::to_string(cpu), "../../cpu/cpu" + std::to_string(cpu));
    }
}

// Each device gets a directory of its own, recorded as a whole directory of the layout, with its
// type number. Its entry in eventSources is link text that resolves from
// sys/bus/event_source/devices to sys/devices/<name>. Because the entry is assigned, a simulated
// device replaces a host source of the same name.
void WritePmus(const Machine& m, const TreeWriter& tree, TreeLayout& layout,
               std::map<std::string, std::string>& eventSources)
{
    const std::string all = CpuListText(AllUpTo(m.CpuCount())) + "\n";
    auto addDevice = [&](const std::string& name, unsigned type) {
        const std::string dir = std::string("sys/devices/") + name;
        layout.wholeDirs.insert(dir);
        tree.File(dir + "/type", std::to_string(type) + "\n");
        eventSources[name] = "../../../devices/" + name;
        return dir + "/";
    };
    if (m.corePmu) {
        const std::string dir = addDevice(CORE_PMU_NAME, CORE_PMU_TYPE);
        tree.File(dir + "cpus", all);
        tree.File(dir + "format/event", "config:0-15\n");
        tree.Dir(dir + "events");
        for (const auto& event : m.coreEvents) {
            tree.File(dir + "events/" + event.first, Format("event=0x%04llx\n", event.second));
        }
    }
    if (m.spe) {
        const std::string dir = addDevice(SPE_PMU_NAME, SPE_PMU_TYPE);
        tree.File(dir + "cpumask", all);
        const std::map<std::string, std::string> formats{
            {"ts_enable", "config:0"},     {"pa_enable", "config:1"},        {"pct_enable", "config:2"},
            {"jitter", "config:16"},       {"branch_filter", "config:32"},   {"load_filter", "config:33"},
            {"store_filter", "config:34"}, {"event_filter", "config1:0-63"}, {"min_latency", "config2:0-11"}};
        for (const auto& format : formats) {
            tree.File(dir + "format/" + format.first, format.second + "\n");
        }
    }
    for (std::size_t i = 0; i < m.uncore.size(); ++i) {
        const UncoreDevice& device = m.uncore[i];
        const std::string dir = addDevice(device.name, m.UncoreType(i));
        // An uncore device reports a single CPU, the first one CpusOfNode lists for its node.
        tree.File(dir + "cpumask", std::to_string(m.CpusOfNode(device.node).front()) + "\n");
        tree.File(dir + "format/event", "config:0-7\n");
        tree.Dir(dir + "events");
        for (const auto& event : device.events) {
            tree.File(dir + "events/" + event.first, Format("config=0x%02llx\n", event.second));
        }
    }
}

} // namespace

// Runs are found only between neighbours in the order given, so the input must be ascending for
// the output to be compact. Tracing {0,1,2,3,6}: from i=0, j climbs to 3 and "0-3" is written;
// then i=4 adds ",6".
std::string CpuListText(const std::vector<unsigned>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) {
            text += "-" + std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

std::vector<unsigned> ParseCpuList(const std::string& text)
{
    // Far beyond any kernel's CPU count, so that a bad range cannot make a huge list.
    constexpr std::uint64_t MAX_CPU = 65535;
    // One trailing newline is dropped, as sysfs files end with one. The text "\n" or "" then gives
    // an empty list.
    std::string list = text;
    if (!list.empty() && list.back() == '\n') {
        list.pop_back();
    }
    std::vector<unsigned> cpus;
    if (list.empty()) {
        return cpus;
    }
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = list.find(',', at);
        // Each comma-separated part is either "a" or "a-b". Without a dash, substr(0, npos) takes
        // the whole part as the single number.
        const std::string part = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::size_t dash = part.find('-');
        const auto first = ParseNumber(part.substr(0, dash), MAX_CPU, "CPU list \"" + list + "\"");
        const auto last = dash == std::string::npos
                              ? first
                              : ParseNumber(part.substr(dash + 1), MAX_CPU, "CPU list \"" + list + "\"");
        if (last < first) {
            throw std::invalid_argument("CPU list \"" + list + "\": range " + part + " runs backwards");
        }
        for (auto cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(static_cast<unsigned>(cpu));
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    // Overlapping or unordered parts are allowed: "0-3,2" yields {0,1,2,3,2}, and sorting and
    // unique reduce that to {0,1,2,3}.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::string CpuMaskText(const std::vector<unsigned>& cpus, unsigned width)
{
    // At least one group is printed even for width 0. CPUs at or above the width are silently left
    // out of the mask.
    const unsigned groups = width == 0 ? 1 : (width + 31) / 32;
    std::vector<std::uint32_t> bits(groups, 0);
    for (unsigned cpu : cpus) {
        if (cpu < width) {
            bits[cpu / 32] |= std::uint32_t{1} << (cpu % 32);
        }
    }
    std::string text;
    for (unsigned g = groups; g-- > 0;) {
        unsigned digits = 8;
        if (g == groups - 1) {
            unsigned topBits = width - 32 * (groups - 1);
            // The highest group gets only ceil(topBits/4) digits. Width 8 with CPUs 0 to 3 gives
            // topBits 8, two digits, "0f"; width 0 gives a single digit, "0".
            digits = topBits == 0 ? 1 : (topBits + 3) / 4;
        }
        char group[16];
        std::snprintf(group, sizeof(group), "%0*x", static_cast<int>(digits), bits[g]);
        text += (text.empty() ? "" : ",") + std::string(group);
    }
    return text;
}

// Every CPU block is the same apart from its processor number, since all fields come from the
// machine's one chip. Each block ends with a blank line, as the kernel prints it.
std::string CpuinfoText(const Machine& m)
{
    std::string text;
    char line[128];
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        text += "processor\t: " + std::to_string(cpu) + "\n";
        text += "BogoMIPS\t: 200.00\n";
        text += std::string("Features\t: ") + CPU_FEATURES + "\n";
        std::snprintf(line, sizeof(line), "CPU implementer\t: 0x%02x\n", m.chip.implementer);
        text += line;
        text += "CPU architecture: 8\n";
        std::snprintf(line, sizeof(line), "CPU variant\t: 0x%x\n", m.chip.variant);
        text += line;
        std::snprintf(line, sizeof(line), "CPU part\t: 0x%03x\n", m.chip.part);
        text += line;
        text += "CPU revision\t: " + std::to_string(m.chip.revision) + "\n\n";
    }
    return text;
}

std::string NodeMeminfoText(unsigned node, std::uint64_t totalKb, std::uint64_t freeKb)
{
    // MemUsed is derived as total minus free; the other counters are always 0.
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"MemTotal:", totalKb}, {"MemFree:", freeKb}, {"MemUsed:", totalKb - freeKb}, {"Active:", 0}, {"Inactive:", 0},
        {"FilePages:", 0},      {"AnonPages:", 0}};
    std::string text;
    char line[96];
    for (const auto& row : rows) {
        // The label is left-justified in 16 columns and the value right-justified in 8, so all
        // rows line up as in the kernel's node meminfo.
        std::snprintf(line, sizeof(line), "Node %u %-16s%8llu kB\n", node, row.first,
                      static_cast<unsigned long long>(row.second));
        text += line;
    }
    return text;
}

TreeLayout WriteMachineTree(const Machine& m, const std::string& root,
                            const std::map<std::string, std::string>& hostEventSources)
{
    TreeWriter tree(root);
    TreeLayout layout;
    // Host entries named cpuN under the cpu directory and nodeN under the node directory belong to
    // the tree alone, so host CPUs or nodes beyond the machine's do not show through.
    layout.ownedPrefixes["sys/devices/system/cpu"] = "cpu";
    layout.ownedPrefixes["sys/devices/system/node"] = "node";

    tree.File("proc/cpuinfo", CpuinfoText(m));
    tree.File(NUMA_BALANCING_FILE, std::to_string(m.numaBalancing) + "\n");
    tree.File("proc/sys/kernel/perf_event_max_sample_rate", std::to_string(m.maxSampleRate) + "\n");
    tree.File("etc/tarvelin.yaml", m.config);
    // Written by its owner alone, as a server's: the daemon warns about a log or metrics directory that
    // others may write, and the daemon refuses a lock directory that others may write.
    const fs::perms ownerWrites = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    tree.Dir("var/log/tarvelin", ownerWrites);
    layout.wholeDirs.insert("var/log/tarvelin");
    // The daemon's lock and change record: each run has its own, so that runs side by side never see each
    // other's daemon.
    tree.Dir("run/tarvelin", ownerWrites);
    layout.wholeDirs.insert("run/tarvelin");
    // Bound over a host directory of the same name, they would go with it: the kernel detaches, in every
    // namespace, the mounts on a directory the host removes, and the daemon would then write on the host.
    // Copies of their parents hold them instead.
    layout.copiedDirs.insert("var/log");
    layout.copiedDirs.insert("run");

    // Every CPU is online, possible and present, and none is offline.
    const std::string all = CpuListText(AllUpTo(m.CpuCount())) + "\n";
    for (const char* name : {"online", "possible", "present"}) {
        tree.File(std::string("sys/devices/system/cpu/") + name, all);
    }
    tree.File("sys/devices/system/cpu/offline", "\n");
    // SMT is reported as active only when a core has more than one thread.
    tree.File("sys/devices/system/cpu/smt/active", m.threadsPerCore > 1 ? "1\n" : "0\n");
    tree.File("sys/devices/system/cpu/smt/control", m.threadsPerCore > 1 ? "on\n" : "notsupported\n");
    layout.wholeDirs.insert("sys/devices/system/cpu/smt");
    tree.Dir("sys/bus/cpu/devices");
    layout.wholeDirs.insert("sys/bus/cpu/devices");
    for (unsigned cpu = 0; cpu < m.CpuCount(); ++cpu) {
        WriteCpu(m, cpu, tree);
        const std::string name = "cpu" + std::to_string(cpu);
        layout.wholeDirs.insert("sys/devices/system/cpu/" + name);
        tree.Link("sys/bus/cpu/devices/" + name, "../../../devices/system/cpu/" + name);
    }

    const std::string nodes = CpuListText(AllUpTo(m.nodes)) + "\n";
    // Every node is listed as having CPUs and memory alike.
    for (const char* name : {"online", "possible", "has_cpu", "has_memory", "has_normal_memory"}) {
        tree.File(std::string("sys/devices/system/node/") + name, nodes);
    }
    for (unsigned node = 0; node < m.nodes; ++node) {
        WriteNode(m, node, tree);
        layout.wholeDirs.insert("sys/devices/system/node/node" + std::to_string(node));
    }

    // The host's sources are copied first, so the simulated PMUs written next replace any with the
    // same name.
    std::map<std::string, std::string> eventSources = hostEventSources;
    WritePmus(m, tree, layout, eventSources);
    tree.Dir("sys/bus/event_source/devices");
    layout.wholeDirs.insert("sys/bus/event_source/devices");
    for (const auto& source : eventSources) {
        tree.Link("sys/bus/event_source/devices/" + source.first, source.second);
    }
    return layout;
}

bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // When the file cannot be opened, `in` is already failed, so the read is reported as failed.
    // An empty file leaves `in` good and gives empty text. On failure, `text` is not changed.
    if (!in) {
        return false;
    }
    text = content.str();
    return true;
}

// An unreadable file and an empty one both give "", so callers cannot tell them apart.
std::string FileText(const std::string& path)
{
    std::string text;
    ReadWholeFile(path, text);
    return text;
}

bool ReplaceFileText(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size());
    // The staged name is the file's name with a leading dot and the process and thread ids. For
    // example, "/a/cpuset.cpus" written by pid 12, thread 15 gives "/a/.cpuset.cpus.12.15"; for a
    // path without a slash it is relative to the working directory.
    const std::string next = dir + "." + name + "." + std::to_string(getpid()) + "." + std::to_string(gettid());
    // A file of that name is one a writer of this thread's id left when it died.
    syscall(SYS_unlinkat, AT_FDCWD, next.c_str(), 0);
    return ReplaceFileText(path, text, next);
}

bool ReplaceFileText(const std::string& path, const std::string& text, const std::string& staged, void (*written)())
{
    struct stat old {
    };
    // The new file keeps all mode bits of the one it replaces (07777, setuid included), or gets
    // 0644 if there is none yet.
    const mode_t mode = stat(path.c_str(), &old) == 0 ? old.st_mode & 07777 : 0644;
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd < 0) {
        return false;
    }
    // The mode given to open is masked by the umask, so fchmod sets it exactly.
    bool whole = fchmod(fd, mode) == 0;
    // The loop writes until the whole text is down, resuming after partial writes. A write that
    // fails or returns 0 ends it as a failure.
    for (size_t done = 0; whole && done < text.size();) {
        const long n = syscall(SYS_write, fd, text.data() + done, text.size() - done);
        whole = n > 0;
        done += whole ? static_cast<size_t>(n) : 0;
    }
    // A failed close also counts as a failed write, since it can report a write error that came
    // late.
    whole = close(fd) == 0 && whole;
    if (whole && written != nullptr) {
        written();
    }
    // The rename replaces the target in one step only within one file system. On any failure the
    // staged file is removed, and errno from the failing call is kept for the caller.
    if (!whole || renameat(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str()) != 0) {
        const int error = errno;
        syscall(SYS_unlinkat, AT_FDCWD, staged.c_str(), 0);
        errno = error;
        return false;
    }
    return true;
}

std::map<std::string, std::string> ReadLinks(const std::string& dir)
{
    std::map<std::string, std::string> links;
    std::error_code ec;
    // Iteration stops at the first error, so the links gathered up to that point are returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        fs::path target = fs::read_symlink(it->path(), linkEc);
        // Entries that are not symbolic links fail read_symlink and are skipped.
        if (!linkEc) {
            links[it->path().filename().string()] = target.string();
        }
    }
    return links;
}

} // namespace qx::sim
