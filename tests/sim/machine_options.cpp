/*
 * Turns the sim-machine launcher's arguments into LauncherOptions and gives its usage text.
 * Arguments before the first "--" are looked up in two static tables: plain flags, which set a
 * field, and value flags, whose value comes after '=' or as the next argument. Each handler
 * converts its value (numbers through ParseNumber, lists through Split, files read whole) and
 * assigns it into options.net, options.spec or the launcher's own fields. Because each handler
 * assigns rather than merges, a flag given twice keeps its last value. Everything after the "--"
 * becomes the command.
 */
#include "tests/sim/machine_options.h"

#include "tests/sim/machine_files.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace qx::sim
{

namespace
{

// getline yields no empty part after a trailing separator, so one is appended: "a,b," gives
// {"a","b",""} and ",," gives three empty parts; an empty text gives none.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// An empty text yields no parts and is refused here; a trailing comma, as in "5,", passes an empty
// part on to ParseNumber.
std::vector<std::uint64_t> NumberList(const std::string& text, const std::string& flag)
{
    std::vector<std::uint64_t> values;
    for (const auto& part : Split(text, ',')) {
        values.push_back(ParseNumber(part, UINT64_MAX, flag));
    }
    if (values.empty()) {
        throw std::invalid_argument(flag + " needs a value");
    }
    return values;
}

unsigned Unsigned(const std::string& text, const std::string& flag)
{
    // The limit handed to ParseNumber is UINT_MAX, so the narrowing cast keeps any value within
    // that limit.
    return static_cast<unsigned>(ParseNumber(text, UINT_MAX, flag));
}

// Any read failure becomes invalid_argument naming both the flag and the path.
std::string ReadFile(const std::string& path, const std::string& flag)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        throw std::invalid_argument(flag + ": cannot read " + path);
    }
    return text;
}

using ValueFlag = std::function<void(LauncherOptions&, const std::string&, const std::string&)>;
using PlainFlag = std::function<void(LauncherOptions&)>;

const std::map<std::string, ValueFlag>& ValueFlags()
{
    // Built once, on the first call, as a function-local static; each handler receives the
    // options, the value and the flag's name without any "=value" part, for use in messages.
    static const std::map<std::string, ValueFlag> flags{
        {"--net-if", [](auto& o, auto& v, auto&) { o.net.interfaces = Split(v, ','); }},
        {"--interrupts", [](auto& o, auto& v, auto& f) { o.net.interrupts = ReadFile(v, f); }},
        {"--managed-irqs",
         [](auto& o, auto& v, auto& f) {
             // Cleared first, so a repeated --managed-irqs replaces the earlier list instead of
             // appending to it.
             o.net.managedIrqs.clear();
             for (std::uint64_t irq : NumberList(v, f)) {
                 o.net.managedIrqs.push_back(static_cast<unsigned long>(irq));
             }
         }},
        {"--irqbalance", [](auto& o, auto& v, auto&) { o.net.irqbalance = v; }},
        {"--machine", [](auto& o, auto& v, auto& f) { ReadMachineYaml(ReadFile(v, f), o.spec); }},
        {"--sockets", [](auto& o, auto& v, auto& f) { o.spec.sockets = Unsigned(v, f); }},
        {"--nodes", [](auto& o, auto& v, auto& f) { o.spec.nodes = Unsigned(v, f); }},
        {"--cpus-per-node", [](auto& o, auto& v, auto& f) { o.spec.cpusPerNode = Unsigned(v, f); }},
        {"--smt", [](auto& o, auto& v, auto& f) { o.spec.threadsPerCore = Unsigned(v, f); }},
        {"--clusters-per-node", [](auto& o, auto& v, auto& f) { o.spec.clustersPerNode = Unsigned(v, f); }},
        {"--chip", [](auto& o, auto& v, auto&) { o.spec.chip = v; }},
        {"--cpu-implementer", [](auto& o, auto& v, auto& f) { o.spec.implementer = Unsigned(v, f); }},
        {"--cpu-variant", [](auto& o, auto& v, auto& f) { o.spec.variant = Unsigned(v, f); }},
        {"--cpu-part", [](auto& o, auto& v, auto& f) { o.spec.part = Unsigned(v, f); }},
        {"--cpu-revision", [](auto& o, auto& v, auto& f) { o.spec.revision = Unsigned(v, f); }},
        {"--midr", [](auto& o, auto& v, auto&) { o.spec.midr = v; }},
        {"--mem-mb", [](auto& o, auto& v, auto& f) { o.spec.memTotalMb = NumberList(v, f); }},
        {"--free-mb", [](auto& o, auto& v, auto& f) { o.spec.memFreeMb = NumberList(v, f); }},
        {"--freq-khz", [](auto& o, auto& v, auto& f) { o.spec.freqKhz = NumberList(v, f); }},
        {"--distances",
         [](auto& o, auto& v, auto& f) {
             // Rows are split on '/', then each row on ','. For example, "10,20/20,10" gives
             // {{10,20},{20,10}}. A value above UINT_MAX is clamped instead of wrapping, and row
             // lengths are not compared here.
             std::vector<std::vector<unsigned>> rows;
             for (const auto& row : Split(v, '/')) {
                 rows.emplace_back();
                 for (std::uint64_t d : NumberList(row, f)) {
                     rows.back().push_back(static_cast<unsigned>(std::min<std::uint64_t>(d, UINT_MAX)));
                 }
             }
             o.spec.distances = rows;
         }},
        {"--numa-balancing",
         [](auto& o, auto& v, auto& f) {
             // Bounded by NUMA_BALANCING_MAX in ParseNumber before the cast to int.
             o.spec.numaBalancing = static_cast<int>(ParseNumber(v, NUMA_BALANCING_MAX, f));
         }},
        {"--max-sample-rate", [](auto& o, auto& v, auto& f) { o.spec.maxSampleRate = Unsigned(v, f); }},
        {"--config", [](auto& o, auto& v, auto& f) { o.spec.config = ReadFile(v, f); }},
        {"--preload", [](auto& o, auto& v, auto&) { o.preload = v; }},
        {"--workload", [](auto& o, auto& v, auto&) { o.workload = v; }},
        {"--workload-log", [](auto& o, auto& v, auto&) { o.workloadLog = v; }},
        {"--cpuset",
         [](auto& o, auto& v, auto& f) {
             // Only these two words are accepted; the value is stored as given.
             if (v != "kernel" && v != "tree") {
                 throw std::invalid_argument(f + " takes kernel or tree, not " + v);
             }
             o.cpuset = v;
         }},
    };
    return flags;
}

const std::map<std::string, PlainFlag>& PlainFlags()
{
    static const std::map<std::string, PlainFlag> flags{
        {"--rps", [](auto& o) { o.net.rps = true; }},
        {"--no-core-pmu", [](auto& o) { o.spec.corePmu = false; }},
        {"--no-spe", [](auto& o) { o.spec.spe = false; }},
        {"--no-uncore", [](auto& o) { o.spec.uncore = std::vector<UncoreDevice>{}; }},
        {"--tracefs", [](auto& o) { o.tracefs = true; }},
        {"--debugfs", [](auto& o) { o.debugfs = true; }},
        {"--preferred-cpuset", [](auto& o) { o.preferredCpuset = true; }},
        {"--print", [](auto& o) { o.print = true; }},
        {"--help", [](auto& o) { o.help = true; }},
    };
    return flags;
}

} // namespace

LauncherOptions ParseLauncherArgs(const std::vector<std::string>& args)
{
    LauncherOptions options;
    std::size_t i = 0;
    // Stops at the first "--", leaving i at its index, or at args.size() when there is none.
    for (; i < args.size() && args[i] != "--"; ++i) {
        std::string flag = args[i];
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=' only, so "--net-if=a=b" gives the value "a=b".
        if (auto eq = flag.find('='); eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
            inlineValue = true;
        }
        // A plain flag written with '=', such as "--rps=1", falls through to the value table, is
        // not found there, and is reported as unknown with the whole argument.
        if (auto plain = PlainFlags().find(flag); plain != PlainFlags().end() && !inlineValue) {
            plain->second(options);
            continue;
        }
        auto valued = ValueFlags().find(flag);
        if (valued == ValueFlags().end()) {
            throw std::invalid_argument("unknown flag " + args[i]);
        }
        if (!inlineValue) {
            // "--sockets --" is refused rather than taking "--" as the value, but any other next
            // argument is taken, so "--chip --rps" sets chip to "--rps".
            if (i + 1 >= args.size() || args[i + 1] == "--") {
                throw std::invalid_argument(flag + " needs a value");
            }
            value = args[++i];
        }
        valued->second(options, value, flag);
    }
    // The command is everything after the first "--", including any later "--".
    if (i < args.size()) {
        options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    }
    // A missing command, whether there is no "--" or nothing follows it, is accepted only when
    // --print or --help asks for output without running anything.
    if (options.command.empty() && !options.print && !options.help) {
        throw std::invalid_argument("no command after --");
    }
    return options;
}

std::string LauncherUsage()
{
    return "Usage: sim-machine [flags] -- command [arguments]\n"
           "Runs the command in a private mount namespace whose /proc and /sys files describe a simulated\n"
           "multi-node ARM64 machine; the host's files stay untouched.\n"
           "  --machine FILE            YAML description (later flags override it)\n"
           "  --sockets N               sockets\n"
           "  --nodes N                 NUMA nodes in all (a multiple of the sockets)\n"
           "  --cpus-per-node N         CPUs per node\n"
           "  --smt N                   hardware threads per core\n"
           "  --clusters-per-node N     clusters per node\n"
           "  --chip NAME               zep-a (default), zep-b, zep-c or zep-f\n"
           "  --cpu-implementer X, --cpu-variant X, --cpu-part X, --cpu-revision X\n"
           "                            chip identity fields (decimal or 0x hexadecimal)\n"
           "  --midr TEXT               main ID register text (default: from the chip fields)\n"
           "  --mem-mb N[,N...]         memory per node in MB (one value for every node, or one per node)\n"
           "  --free-mb N[,N...]        free memory per node in MB (default three quarters)\n"
           "  --distances ROW/ROW...    distance matrix, rows of comma-separated values, e.g. 10,20/20,10\n"
           "  --freq-khz N[,N...]       CPU frequency in kHz (every CPU, or one per CPU); 0 omits cpufreq\n"
           "  --no-core-pmu, --no-spe, --no-uncore\n"
           "                            leave out the core PMU, SPE or the uncore devices\n"
           "  --rps                     a scratch, writable /sys/class/net/lo/queues/rx-0/rps_cpus (the host's text)\n"
           "  --net-if NAME[,NAME...]   a scratch /sys/class/net with the host's interfaces and these (each a\n"
           "                            directory with a broadcast attribute); tests may add and remove entries\n"
           "  --interrupts FILE         FILE's text as /proc/interrupts, and a scratch /proc/irq with\n"
           "                            N/smp_affinity_list (every CPU) for each interrupt N it lists\n"
           "  --managed-irqs N[,N...]   interrupts of --interrupts whose affinity the kernel manages: every\n"
           "                            write to their smp_affinity_list fails with EIO\n"
           "  --irqbalance STATE        a stand-in service command first on PATH, irqbalance running or stopped;\n"
           "                            it records its calls in $QX_SIM_SERVICE_DIR/calls\n"
           "  --numa-balancing N        initial /proc/sys/kernel/numa_balancing, 0 to 4 (default 1)\n"
           "  --max-sample-rate N       /proc/sys/kernel/perf_event_max_sample_rate (default 100000)\n"
           "  --config FILE             text of /etc/tarvelin.yaml (default empty)\n"
           "  --tracefs, --debugfs      mount tracefs on /sys/kernel/tracing, debugfs on /sys/kernel/debug\n"
           "  --preload LIB             put LIB first in the command's LD_PRELOAD\n"
           "  --workload FILE           start the helper processes the YAML file describes, name the workload\n"
           "                            file in QX_SIM_WORKLOAD, and stop them when the command ends\n"
           "  --workload-log FILE       the workload model appends one line per pass to FILE\n"
           "  --cpuset kernel|tree      a cpuset hierarchy at /sys/fs/cgroup/cpuset: a private cgroup of the\n"
           "                            host kernel as its root (machines of the host's nodes), or a scratch\n"
           "                            tree of the machine's CPUs and nodes (needs the simulated cgroup library)\n"
           "  --preferred-cpuset        serve /proc/<pid>/task/<tid>/preferred_cpuset from scratch files (needs\n"
           "                            the simulated cgroup library)\n"
           "  --print                   print the machine description and exit\n"
           "  --help                    print this text and exit\n"
           "Without topology flags the machine is built from the host's CPUs: 2 sockets x 2 nodes when there\n"
           "are at least 4, 2 nodes of 1 CPU for 2 or 3.\n";
}

} // namespace qx::sim
