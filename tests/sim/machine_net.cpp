#include "tests/sim/machine_net.h"

#include "tests/sim/machine_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qx::sim
{

namespace
{

void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The host's interfaces stay reachable, each as a directory with the interface's sysfs directory bound on it:
// programs that follow a link only where sysfs holds it (only the kernel makes links there) would not follow
// one made here, in a plain directory, and reach them as on the kernel. They are bound into the scratch
// directory, which then carries them over the host's: an interface the host removes before its bind (a
// container's, say) leaves a place of the scratch directory alone behind.
void PlanInterfaces(const std::vector<std::string>& interfaces, const std::string& dir, std::vector<BindMount>& mounts)
{
    const std::string net = dir + "/net";
    MakeDir(net);
    for (const auto& entry : ReadLinks(NET_CLASS_PATH)) {
        const std::string link = std::string(NET_CLASS_PATH) + "/" + entry.first;
        std::unique_ptr<char, decltype(&free)> target(realpath(link.c_str(), nullptr), free);
        if (target == nullptr && errno == ENOENT) {
            continue; // gone since it was listed
        }
        if (target == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot resolve " + link);
        }
        MakeDir(net + "/" + entry.first);
        mounts.push_back({target.get(), net + "/" + entry.first, true});
    }
    for (const auto& name : interfaces) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            throw std::runtime_error("not an interface name: \"" + name + "\"");
        }
        MakeDir(net + "/" + name);
        WriteText(net + "/" + name + "/broadcast", "ff:ff:ff:ff:ff:ff\n");
    }
    mounts.push_back({net, NET_CLASS_PATH});
}

// The interrupt numbers of /proc/interrupts text: lines that start (after blanks) with digits and ':'.
std::set<unsigned long> InterruptNumbers(const std::string& text)
{
    std::set<unsigned long> numbers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        const std::size_t colon = line.find(':');
        if (start != std::string::npos && colon != std::string::npos && colon > start &&
            line.find_first_not_of("0123456789", start) == colon && colon - start < 10) {
            numbers.insert(std::stoul(line.substr(start, colon - start)));
        }
    }
    return numbers;
}

void PlanInterrupts(const NetOptions& options, const Machine& machine, const std::string& dir,
                    std::vector<BindMount>& mounts)
{
    const std::string interrupts = dir + "/interrupts";
    WriteText(interrupts, options.interrupts);
    const std::string irq = dir + "/irq";
    MakeDir(irq);
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < machine.CpuCount(); ++cpu) {
        cpus.push_back(cpu);
    }
    const std::set<unsigned long> numbers = InterruptNumbers(options.interrupts);
    for (unsigned long number : numbers) {
        MakeDir(irq + "/" + std::to_string(number));
        WriteText(irq + "/" + std::to_string(number) + "/smp_affinity_list", CpuListText(cpus) + "\n");
    }
    std::string managed;
    for (unsigned long number : options.managedIrqs) {
        if (numbers.count(number) == 0) {
            throw std::runtime_error("managed interrupt " + std::to_string(number) + " is not in the interrupts");
        }
        managed += (managed.empty() ? "" : ",") + std::to_string(number);
    }
    mounts.push_back({interrupts, "/proc/interrupts"});
    mounts.push_back({irq, IRQ_PATH});
    setenv(IRQ_DIR_ENV, irq.c_str(), 1);
    setenv(MANAGED_IRQS_ENV, managed.c_str(), 1);
}

// A `service` command first on PATH that records its calls and the descriptors each inherited, and answers for
// irqbalance. The descriptors are looked at before the script opens anything: the glob's own directory descriptor
// is closed again before any is checked, and the shell's descriptor of the script itself is left out.
void PlanService(const std::string& state, const std::string& dir)
{
    if (state != "running" && state != "stopped") {
        throw std::runtime_error("irqbalance is \"running\" or \"stopped\", not \"" + state + "\"");
    }
    const std::string records = dir + "/service";
    const std::string bin = dir + "/bin";
    MakeDir(records);
    MakeDir(bin);
    WriteText(records + "/irqbalance.state", state + "\n");
    WriteText(bin + "/service",
              "#!/bin/sh\n"
              "dir='" +
                  records +
                  "'\n"
                  "held=\n"
                  "for fd in /proc/$$/fd/*; do\n"
                  "    if [ -e \"$fd\" ] && ! [ \"$fd\" -ef \"$0\" ]; then held=\"$held ${fd##*/}\"; fi\n"
                  "done\n"
                  "echo \"$*:$held\" >> \"$dir/descriptors\"\n"
                  "echo \"$*\" >> \"$dir/calls\"\n"
                  "state=\"$dir/$1.state\"\n"
                  "case \"$2\" in\n"
                  "status)\n"
                  "    if [ \"$(cat \"$state\" 2>/dev/null)\" = running ]; then\n"
                  "        echo \"     Active: active (running) since Mon 2026-01-05 10:00:00 UTC; 1h ago\"\n"
                  "    else\n"
                  "        echo \"     Active: inactive (dead)\"\n"
                  "        exit 3\n"
                  "    fi ;;\n"
                  "stop | start)\n"
                  "    if [ -e \"$dir/fail-$2\" ]; then\n"
                  "        echo \"Job for $1.service failed.\" >&2\n"
                  "        exit 1\n"
                  "    fi\n"
                  "    if [ \"$2\" = stop ]; then echo stopped; else echo running; fi > \"$state\" ;;\n"
                  "esac\n");
    if (chmod((bin + "/service").c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make " + bin + "/service executable");
    }
    const char* path = std::getenv("PATH");
    const std::string searched = bin + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "");
    setenv("PATH", searched.c_str(), 1);
    setenv(SERVICE_DIR_ENV, records.c_str(), 1);
}

constexpr unsigned MASK_WORD_BITS = 32;
constexpr unsigned MASK_WORD_DIGITS = MASK_WORD_BITS / 4;

// hex_to_bin: the digit's value, -1 for no hexadecimal digit.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// bitmap_parse's separator (__end_of_region): a comma or what the kernel's isspace takes, which lib/ctype.c
// gives the ASCII white space and the Latin-1 no-break space.
bool IsMaskSeparator(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return c == ',' || c == ' ' || (byte >= '\t' && byte <= '\r') || byte == 0xa0;
}

size_t MaskWords(unsigned cpus)
{
    return (cpus + MASK_WORD_BITS - 1) / MASK_WORD_BITS;
}

} // namespace

int ParseRpsMask(const std::string& text, unsigned cpus, std::vector<uint32_t>& words)
{
    words.assign(MaskWords(cpus), 0);
    // From the end of the text, which stops at its first newline or NUL (strnchrnul), word by word backwards.
    size_t end = std::min(text.find('\n'), text.find('\0'));
    end = std::min(end, text.size());
    size_t parsed = 0;
    while (true) {
        while (end > 0 && IsMaskSeparator(text[end - 1])) {
            --end;
        }
        if (end == 0) {
            break;
        }
        if (parsed == words.size()) {
            return EOVERFLOW;
        }
        uint32_t word = 0;
        for (unsigned digits = 0;; ++digits) {
            if (digits == MASK_WORD_DIGITS) {
                // A ninth character that is no separator (bitmap_get_x32_reverse).
                return HexValue(text[end - 1]) >= 0 ? EOVERFLOW : EINVAL;
            }
            const int value = HexValue(text[--end]);
            if (value < 0) {
                return EINVAL;
            }
            word |= static_cast<uint32_t>(value) << (digits * 4);
            if (end == 0 || IsMaskSeparator(text[end - 1])) {
                break;
            }
        }
        words[parsed++] = word;
    }
    for (unsigned cpu = cpus; cpu < parsed * MASK_WORD_BITS; ++cpu) {
        if (((words[cpu / MASK_WORD_BITS] >> (cpu % MASK_WORD_BITS)) & 1U) != 0) {
            return EOVERFLOW;
        }
    }
    return 0;
}

std::string RpsMaskText(const std::vector<uint32_t>& words, unsigned cpus)
{
    std::string text;
    const unsigned top = cpus % MASK_WORD_BITS == 0 ? MASK_WORD_BITS : cpus % MASK_WORD_BITS;
    for (size_t i = MaskWords(cpus); i > 0; --i) {
        const bool first = i == MaskWords(cpus);
        const uint32_t bits = i <= words.size() ? words[i - 1] : 0;
        const uint32_t kept = first ? static_cast<uint32_t>(bits & ((uint64_t{1} << top) - 1)) : bits;
        char word[MASK_WORD_DIGITS + 1] = {0};
        std::snprintf(word, sizeof(word), "%0*x", static_cast<int>(first ? (top + 3) / 4 : MASK_WORD_DIGITS), kept);
        text += (first ? "" : ",") + std::string(word);
    }
    return text + "\n";
}

void PlanNet(const NetOptions& options, const Machine& machine, const std::string& dir, std::vector<BindMount>& mounts)
{
    if (!options.interrupts.empty()) {
        PlanInterrupts(options, machine, dir, mounts);
    } else if (!options.managedIrqs.empty()) {
        throw std::runtime_error("managed interrupts need the interrupts' text");
    }
    if (!options.irqbalance.empty()) {
        PlanService(options.irqbalance, dir);
    }
    if (!options.interfaces.empty()) {
        PlanInterfaces(options.interfaces, dir, mounts);
    }
    if (options.rps) {
        // Starts as the host's mask, so that the machine looks as the host did, shown over the machine's CPUs as
        // its kernel would show it (a CPU the machine lacks is dropped). The queue's whole directory is the scratch
        // one, holding the mask alone: the simulated cgroup library changes the mask in one step, as sysfs does,
        // by renaming a new file over it, which a bind over the file itself would keep out of sight.
        std::string mask;
        std::vector<uint32_t> words;
        if (!ReadWholeFile(LOOPBACK_RPS_PATH, mask) ||
            ParseRpsMask(mask, MASK_WORD_BITS * static_cast<unsigned>(std::count(mask.begin(), mask.end(), ',') + 1),
                         words) != 0) {
            throw std::runtime_error(std::string("cannot read ") + LOOPBACK_RPS_PATH);
        }
        const std::string queue = dir + "/rx-0";
        MakeDir(queue);
        WriteText(queue + "/rps_cpus", RpsMaskText(words, std::max(machine.CpuCount(), 1U)));
        mounts.push_back({queue, LOOPBACK_QUEUE_PATH});
        setenv(RPS_MASK_ENV, (queue + "/rps_cpus").c_str(), 1);
    }
}

} // namespace qx::sim
