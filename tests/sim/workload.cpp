/*
 * Turns a YAML workload description into a checked Workload and converts a Workload to and from
 * the YAML workload file. ReadWorkloadDescription walks the top-level keys and hands each process
 * entry to ReadEntry, which fills defaults, applies the entry's keys, checks the result against
 * the machine and the host page size, and expands "count" into copies. WorkloadToYaml writes every
 * process through ProcessNode, and WorkloadFromYaml reads them back through ProcessFromNode, which
 * requires every key but "ranges". Every failure throws std::invalid_argument whose text starts
 * with a dotted path such as "processes[2].threads".
 */
#include "tests/sim/workload.h"

#include "tests/sim/machine_files.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qx::sim
{

namespace
{

// The workload model's physical addresses hold a process's serial number and page index in 34 bits.
constexpr std::uint64_t MAX_PROCESSES = 4096;
// 4096 processes (2^12) times 2^22 pages per buffer fill the 34 bits named above, so raising
// either limit breaks that encoding.
constexpr std::uint64_t MAX_BUFFER_PAGES = 1ULL << 22;
constexpr unsigned MAX_THREADS = 1024;
// A Linux comm holds 15 characters plus its terminating NUL.
constexpr std::size_t MAX_NAME = 15;

// Defaults that ReadEntry applies before the entry's own keys; 4096 KB is a buffer of 4 MiB.
constexpr unsigned DEFAULT_BUFFER_KB = 4096;
constexpr double DEFAULT_ACCESS_RATE = 1000000;
constexpr double DEFAULT_SPE_RATE = 1000;
constexpr unsigned DEFAULT_TOUCH_PAGES = 64;
constexpr unsigned DEFAULT_PAUSE_US = 1000;

// Only builds the exception, so every caller writes "throw Bad(...)".
std::invalid_argument Bad(const std::string& what)
{
    return std::invalid_argument(what);
}

// Maps and sequences are rejected here, before ParseNumber applies the upper bound `max`; `key`
// only labels the error text.
std::uint64_t NumberOf(const YAML::Node& node, std::uint64_t max, const std::string& key)
{
    if (!node.IsScalar()) {
        throw Bad(key + ": expected a number");
    }
    return ParseNumber(node.Scalar(), max, key);
}

// Any value yaml-cpp reads as a double is accepted, then NaN, infinities, negatives and values
// above `max` are rejected; for example "load: 1.5" against a max of 1.0 throws "...load: 1.5 is
// out of range".
double RateOf(const YAML::Node& node, double max, const std::string& key)
{
    double value = 0;
    try {
        value = node.as<double>();
    } catch (const YAML::Exception&) {
        throw Bad(key + ": expected a number");
    }
    if (!std::isfinite(value) || value < 0 || value > max) {
        throw Bad(key + ": " + node.Scalar() + " is out of range");
    }
    return value;
}

std::string TextOf(const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar()) {
        throw Bad(key + ": expected a text");
    }
    return node.Scalar();
}

// Takes either one scalar or a list; an empty list "[]" passes the loop and is rejected by the
// check below.
std::vector<unsigned> NodesOf(const YAML::Node& node, const std::string& key)
{
    std::vector<unsigned> nodes;
    if (node.IsSequence()) {
        for (const auto& item : node) {
            nodes.push_back(static_cast<unsigned>(NumberOf(item, UINT_MAX, key)));
        }
    } else {
        nodes.push_back(static_cast<unsigned>(NumberOf(node, UINT_MAX, key)));
    }
    if (nodes.empty()) {
        throw Bad(key + ": expected at least one node");
    }
    return nodes;
}

// An empty list is accepted here; ProcessFromNode later compares the count of ids with the thread
// count.
std::vector<int> IdsOf(const YAML::Node& node, const std::string& key)
{
    if (!node.IsSequence()) {
        throw Bad(key + ": expected a list");
    }
    std::vector<int> ids;
    for (const auto& item : node) {
        ids.push_back(static_cast<int>(NumberOf(item, INT_MAX, key)));
    }
    return ids;
}

// An errno by name (the few a page move gives) or number.
int ErrnoOf(const YAML::Node& node, const std::string& key)
{
    // Names are matched exactly and case-sensitively; any other text must be a number from 0 to
    // 4095.
    static const std::pair<const char*, int> NAMES[] = {{"EBUSY", EBUSY}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
                                                        {"EPERM", EPERM}, {"EFAULT", EFAULT}, {"EIO", EIO}};
    const std::string text = TextOf(node, key);
    for (const auto& [name, value] : NAMES) {
        if (text == name) {
            return value;
        }
    }
    return static_cast<int>(ParseNumber(text, 4095, key));
}

std::string Hex(std::uint64_t value)
{
    // "0x" plus at most 16 hex digits and the NUL need 19 bytes, so 24 always suffices.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// One process entry of a description, with `count` copies to make.
struct Entry {
    WorkloadProcess process;
    // Defaults to 1 so that an entry without "count" makes one process.
    std::uint64_t count = 1;
};

// Keys are applied in the order the map iteration yields them, so when both buffer_kb and
// buffer_mb are given, the one seen last sets the size; checks that involve several fields run
// only after the loop.
Entry ReadEntry(const YAML::Node& item, const std::string& where, const Machine& machine, std::uint64_t pageSize)
{
    if (!item.IsMap()) {
        throw Bad(where + ": expected a map");
    }
    Entry entry;
    WorkloadProcess& p = entry.process;
    p.memoryNodes = {0};
    p.accessRate = DEFAULT_ACCESS_RATE;
    p.speRate = DEFAULT_SPE_RATE;
    p.load = 1.0;
    p.touchPages = DEFAULT_TOUCH_PAGES;
    p.pauseUs = DEFAULT_PAUSE_US;
    std::uint64_t bufferKb = DEFAULT_BUFFER_KB;
    bool cpusSet = false;
    for (const auto& field : item) {
        const std::string name = TextOf(field.first, where);
        const std::string key = where + "." + name;
        const YAML::Node& value = field.second;
        if (name == "name") {
            p.name = TextOf(value, key);
        } else if (name == "count") {
            entry.count = NumberOf(value, MAX_PROCESSES, key);
        } else if (name == "threads") {
            p.threads = static_cast<unsigned>(NumberOf(value, MAX_THREADS, key));
        } else if (name == "buffer_kb") {
            // Bounds keep bufferKb * 1024 from overflowing in the checks after the loop.
            bufferKb = NumberOf(value, UINT64_MAX / 1024, key);
        } else if (name == "buffer_mb") {
            // The bound leaves room for both multiplications by 1024.
            bufferKb = NumberOf(value, UINT64_MAX / 1024 / 1024, key) * 1024;
        } else if (name == "memory_nodes") {
            p.memoryNodes = NodesOf(value, key);
        } else if (name == "cpus" || name == "cpu_node") {
            // cpusSet is also true after an earlier "cpus", so a second cpus key is rejected too.
            if (cpusSet) {
                throw Bad(where + ": give cpus or cpu_node, not both");
            }
            cpusSet = true;
            if (name == "cpus") {
                p.cpus = ParseCpuList(TextOf(value, key));
            } else {
                const auto node = NumberOf(value, UINT_MAX, key);
                if (node >= machine.nodes) {
                    throw Bad(key + ": the machine has no node " + std::to_string(node));
                }
                p.cpus = machine.CpusOfNode(static_cast<unsigned>(node));
            }
        } else if (name == "access_rate") {
            p.accessRate = RateOf(value, 1e12, key);
        } else if (name == "spe_rate") {
            p.speRate = RateOf(value, 1e9, key);
        } else if (name == "load") {
            p.load = RateOf(value, 1.0, key);
        } else if (name == "touch_pages") {
            p.touchPages = static_cast<unsigned>(NumberOf(value, UINT_MAX, key));
        } else if (name == "pause_us") {
            // At most ten seconds between rounds.
            p.pauseUs = static_cast<unsigned>(NumberOf(value, 10000000, key));
        } else if (name == "failing_pages") {
            p.failingPages = NumberOf(value, MAX_BUFFER_PAGES, key);
        } else if (name == "failing_errno") {
            p.failingErrno = ErrnoOf(value, key);
        } else {
            throw Bad("unknown key " + key);
        }
    }
    // threads keeps its default of 1 unless given, so only an explicit 0 reaches this check.
    if (entry.count == 0 || p.threads == 0) {
        throw Bad(where + ": count and threads must be at least 1");
    }
    // An empty name passes here; ReadWorkloadDescription gives it a generated name after
    // expansion.
    if (p.name.size() > MAX_NAME || p.name.find_first_of("/\n") != std::string::npos) {
        throw Bad(where + ".name: \"" + p.name + "\" is not a process name of at most 15 characters");
    }
    // With 4096-byte pages, buffer_kb 6 gives 6144 bytes, which is not a multiple of 4096 and is
    // rejected; the default of 4096 KB gives 1024 pages, well below 2^22.
    if (bufferKb * 1024 < pageSize || bufferKb * 1024 % pageSize != 0 ||
        bufferKb * 1024 / pageSize >= MAX_BUFFER_PAGES) {
        throw Bad(where + ": the buffer must be a whole number of pages, at least one and fewer than " +
                  std::to_string(MAX_BUFFER_PAGES));
    }
    p.bufferBytes = bufferKb * 1024;
    // failingPages may equal the page count, so every page of the buffer can fail.
    if (p.failingPages > p.bufferBytes / pageSize) {
        throw Bad(where + ".failing_pages: more than the buffer has");
    }
    // An explicit "failing_errno: 0" also ends up as EBUSY when pages fail.
    if (p.failingPages != 0 && p.failingErrno == 0) {
        p.failingErrno = EBUSY;
    }
    // SplitBuffer gives each node pages / nodes pages, so 2 pages over 3 nodes would give the
    // first two nodes nothing; this check gives each listed node at least one page.
    if (p.memoryNodes.size() > p.bufferBytes / pageSize) {
        throw Bad(where + ".memory_nodes: more parts than the buffer has pages");
    }
    for (unsigned node : p.memoryNodes) {
        if (node >= machine.nodes) {
            throw Bad(where + ".memory_nodes: the machine has no node " + std::to_string(node));
        }
    }
    // Without cpus or cpu_node, the threads are pinned to the CPUs of node 0.
    if (!cpusSet) {
        p.cpus = machine.CpusOfNode(0);
    }
    // An empty CPU set is rejected as well as one whose last entry is not below CpuCount.
    if (p.cpus.empty() || p.cpus.back() >= machine.CpuCount()) {
        throw Bad(where + ".cpus: the machine has CPUs 0 to " + std::to_string(machine.CpuCount() - 1));
    }
    return entry;
}

// Flow style writes the list on one line, such as [0, 1].
template <typename T> YAML::Node FlowList(const std::vector<T>& values)
{
    YAML::Node list(YAML::NodeType::Sequence);
    for (const T& value : values) {
        list.push_back(value);
    }
    list.SetStyle(YAML::EmitterStyle::Flow);
    return list;
}

// The keys written here are exactly those ProcessFromNode requires, plus "ranges"; "count" is not
// written because each copy is its own entry.
YAML::Node ProcessNode(const WorkloadProcess& p)
{
    YAML::Node node;
    node["name"] = p.name;
    node["threads"] = p.threads;
    node["buffer_bytes"] = p.bufferBytes;
    node["memory_nodes"] = FlowList(p.memoryNodes);
    node["cpus"] = CpuListText(p.cpus);
    node["access_rate"] = p.accessRate;
    node["spe_rate"] = p.speRate;
    node["load"] = p.load;
    node["touch_pages"] = p.touchPages;
    node["pause_us"] = p.pauseUs;
    node["failing_pages"] = p.failingPages;
    node["failing_errno"] = p.failingErrno;
    node["pid"] = p.pid;
    node["tids"] = FlowList(p.tids);
    // Addresses are written as hex text, while sizes and ids stay plain numbers.
    node["buffer"] = Hex(p.buffer);
    node["pc"] = Hex(p.pc);
    // With no ranges the "ranges" key is never created; ProcessFromNode reads its absence as an
    // empty list.
    for (const PageRange& range : p.ranges) {
        YAML::Node r;
        r["start"] = Hex(range.start);
        r["bytes"] = range.bytes;
        r["node"] = range.node;
        r.SetStyle(YAML::EmitterStyle::Flow);
        node["ranges"].push_back(r);
    }
    return node;
}

// A node of a workload file that must be there.
YAML::Node Required(const YAML::Node& map, const std::string& key, const std::string& where)
{
    // A missing key yields a null node, which tests false.
    const YAML::Node node = map[key];
    if (!node) {
        throw Bad(where + ": missing " + key);
    }
    return node;
}

// Bounds here are looser than in ReadEntry and nothing is checked against a machine: the file is
// read in the program under test, which has no Machine.
WorkloadProcess ProcessFromNode(const YAML::Node& node, const std::string& where)
{
    if (!node.IsMap()) {
        throw Bad(where + ": expected a map");
    }
    WorkloadProcess p;
    p.name = TextOf(Required(node, "name", where), where + ".name");
    p.threads = static_cast<unsigned>(NumberOf(Required(node, "threads", where), MAX_THREADS, where + ".threads"));
    p.bufferBytes = NumberOf(Required(node, "buffer_bytes", where), UINT64_MAX, where + ".buffer_bytes");
    p.memoryNodes = NodesOf(Required(node, "memory_nodes", where), where + ".memory_nodes");
    p.cpus = ParseCpuList(TextOf(Required(node, "cpus", where), where + ".cpus"));
    p.accessRate = RateOf(Required(node, "access_rate", where), 1e12, where + ".access_rate");
    p.speRate = RateOf(Required(node, "spe_rate", where), 1e9, where + ".spe_rate");
    p.load = RateOf(Required(node, "load", where), 1.0, where + ".load");
    p.touchPages =
        static_cast<unsigned>(NumberOf(Required(node, "touch_pages", where), UINT_MAX, where + ".touch_pages"));
    p.pauseUs = static_cast<unsigned>(NumberOf(Required(node, "pause_us", where), UINT_MAX, where + ".pause_us"));
    p.failingPages = NumberOf(Required(node, "failing_pages", where), UINT64_MAX, where + ".failing_pages");
    p.failingErrno = ErrnoOf(Required(node, "failing_errno", where), where + ".failing_errno");
    p.pid = static_cast<int>(NumberOf(Required(node, "pid", where), INT_MAX, where + ".pid"));
    p.tids = IdsOf(Required(node, "tids", where), where + ".tids");
    p.buffer = NumberOf(Required(node, "buffer", where), UINT64_MAX, where + ".buffer");
    p.pc = NumberOf(Required(node, "pc", where), UINT64_MAX, where + ".pc");
    if (const YAML::Node ranges = node["ranges"]) {
        if (!ranges.IsSequence()) {
            throw Bad(where + ".ranges: expected a list");
        }
        for (const auto& r : ranges) {
            const std::string at = where + ".ranges";
            if (!r.IsMap()) {
                throw Bad(at + ": expected a map");
            }
            // The node's error path is the list's path alone, without ".node".
            p.ranges.push_back(PageRange{NumberOf(Required(r, "start", at), UINT64_MAX, at + ".start"),
                                         NumberOf(Required(r, "bytes", at), UINT64_MAX, at + ".bytes"),
                                         static_cast<unsigned>(NumberOf(Required(r, "node", at), UINT_MAX, at))});
        }
    }
    // A pid of 0 means the launcher never filled it in; the ids must match the thread count one to
    // one.
    if (p.pid <= 0 || p.tids.size() != p.threads) {
        throw Bad(where + ": a running process needs its pid and one thread id per thread");
    }
    return p;
}

} // namespace

std::optional<std::string> StatField(const std::string& stat, int number)
{
    // Searching from the end skips any ')' inside the command name: in "42 (a) b) S 1", the text
    // after the last ')' is " S 1", so field 3 is "S" and field 4 is "1".
    const std::size_t close = stat.rfind(')');
    // Fields 1 and 2, the pid and the command name, are never returned.
    if (close == std::string::npos || number < 3) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int at = 3; fields >> field; ++at) {
        if (at == number) {
            return field;
        }
    }
    return std::nullopt;
}

std::vector<PageRange> SplitBuffer(std::uint64_t buffer, std::uint64_t bytes, const std::vector<unsigned>& nodes,
                                   std::uint64_t pageSize)
{
    std::vector<PageRange> ranges;
    // A byte remainder below one page is dropped.
    const std::uint64_t pages = bytes / pageSize;
    if (nodes.empty() || pages == 0) {
        return ranges;
    }
    // Example: 10 pages over 3 nodes gives each = 3, so the parts are 3, 3 and 4 pages.
    const std::uint64_t each = pages / nodes.size();
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::uint64_t count = i + 1 == nodes.size() ? pages - at : each;
        // A part comes out empty only when there are fewer pages than nodes, and it is then left
        // out.
        if (count != 0) {
            ranges.push_back(PageRange{buffer + at * pageSize, count * pageSize, nodes[i]});
        }
        at += count;
    }
    return ranges;
}

Workload ReadWorkloadDescription(const std::string& text, const Machine& machine)
{
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw Bad(std::string("workload description: ") + e.what());
    }
    if (!root.IsMap()) {
        throw Bad("workload description: expected a map with a list of processes");
    }
    // The checks on buffers and stripes use the host's page size, so the same description can pass
    // on one host and fail on another.
    const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    Workload workload;
    bool haveProcesses = false;
    for (const auto& field : root) {
        const std::string key = TextOf(field.first, "workload description");
        const YAML::Node& value = field.second;
        if (key == "unknown_pages_node") {
            workload.unknownPagesNode = static_cast<unsigned>(NumberOf(value, UINT_MAX, key));
            if (workload.unknownPagesNode >= machine.nodes) {
                throw Bad(key + ": the machine has no node " + std::to_string(workload.unknownPagesNode));
            }
        } else if (key == "unknown_pages_stripe_kb") {
            // A stripe of 0 means every unknown page sits on unknownPagesNode.
            workload.unknownPagesStripeKb = NumberOf(value, UINT64_MAX / 1024, key);
            if (workload.unknownPagesStripeKb != 0 && workload.unknownPagesStripeKb * 1024 % pageSize != 0) {
                throw Bad(key + ": a stripe is a whole number of pages");
            }
        } else if (key == "log") {
            workload.log = TextOf(value, key);
        } else if (key == "processes") {
            if (!value.IsSequence() || value.size() == 0) {
                throw Bad("processes: expected a list of processes");
            }
            haveProcesses = true;
            std::size_t index = 0;
            for (const auto& item : value) {
                const std::string where = "processes[" + std::to_string(index++) + "]";
                Entry entry = ReadEntry(item, where, machine, pageSize);
                // The limit counts processes across all entries, not per entry.
                if (workload.processes.size() + entry.count > MAX_PROCESSES) {
                    throw Bad(where + ": at most " + std::to_string(MAX_PROCESSES) + " processes in all");
                }
                for (std::uint64_t copy = 0; copy < entry.count; ++copy) {
                    workload.processes.push_back(entry.process);
                    // The number is the process's index in the whole list, so the third process is
                    // "qx-load2"; even "qx-load4095" stays within 15 characters.
                    if (workload.processes.back().name.empty()) {
                        workload.processes.back().name = "qx-load" + std::to_string(workload.processes.size() - 1);
                    }
                }
            }
        } else {
            throw Bad("unknown key " + key);
        }
    }
    // A description of only top-level settings is rejected.
    if (!haveProcesses) {
        throw Bad("workload description: no processes");
    }
    return workload;
}

std::string WorkloadToYaml(const Workload& workload)
{
    YAML::Node root;
    root["unknown_pages_node"] = workload.unknownPagesNode;
    root["unknown_pages_stripe_kb"] = workload.unknownPagesStripeKb;
    // The log is always written, even when empty, because "unknown_pages_node" and the other keys
    // are read back as they are.
    root["log"] = workload.log;
    root["processes"] = YAML::Node(YAML::NodeType::Sequence);
    for (const WorkloadProcess& p : workload.processes) {
        root["processes"].push_back(ProcessNode(p));
    }
    YAML::Emitter out;
    out << root;
    // The emitter ends without a newline; one is added so the file ends in one.
    return std::string(out.c_str()) + "\n";
}

Workload WorkloadFromYaml(const std::string& text)
{
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw Bad(std::string("workload file: ") + e.what());
    }
    if (!root.IsMap()) {
        throw Bad("workload file: expected a map");
    }
    Workload workload;
    workload.unknownPagesNode =
        static_cast<unsigned>(NumberOf(Required(root, "unknown_pages_node", "workload file"), UINT_MAX, "node"));
    workload.unknownPagesStripeKb =
        NumberOf(Required(root, "unknown_pages_stripe_kb", "workload file"), UINT64_MAX / 1024, "stripe");
    // Unlike the other top-level keys, "log" may be missing; it is then empty.
    workload.log = root["log"] ? TextOf(root["log"], "log") : "";
    const YAML::Node processes = Required(root, "processes", "workload file");
    if (!processes.IsSequence()) {
        throw Bad("processes: expected a list");
    }
    std::size_t index = 0;
    for (const auto& item : processes) {
        workload.processes.push_back(ProcessFromNode(item, "processes[" + std::to_string(index++) + "]"));
    }
    return workload;
}

} // namespace qx::sim
