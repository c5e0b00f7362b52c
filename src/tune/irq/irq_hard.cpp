/*
 * Steers the receive-queue interrupts of a few fixed interfaces toward the NUMA node whose CPUs
 * consume their packets. Init copies the topology, reads each interface's queue interrupts from
 * /proc/interrupts into queueMap, and stops irqbalance. UpdatePmu pairs queue samples with
 * consumer samples by socket buffer address and counts each pair on the consumer CPU's node. Tune
 * then drops queues with no known interrupt, sums the counts and picks each queue's busiest node,
 * moves busy queues that sit on other nodes through the change record, and zeroes the counts for
 * the next period. Exit only starts irqbalance again, and only if Init stopped it.
 */
#include "src/tune/irq/irq_hard.h"

#include "src/common/regular_file.h"
#include "src/common/shell_command.h"
#include "src/common/util.h"
#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"
#include "src/tune/tune_numa_info.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace
{

const char* const INTERRUPTS_PATH = "/proc/interrupts";
const char* const NET_CLASS_DIR = "/sys/class/net/";
// Fixed texts: nothing from outside goes into a command.
const char* const IRQBALANCE_STATUS = "service irqbalance status 2>&1 | grep Active";
const char* const IRQBALANCE_STOP = "service irqbalance stop";
const char* const IRQBALANCE_START = "service irqbalance start";
// The status text that counts as running; any other status leaves irqbalance alone.
const char* const IRQBALANCE_RUNNING = "active (running)";
// More status text than this is not read.
const size_t MAX_STATUS_TEXT = 65536;
// A /proc/interrupts line longer than this (thousands of CPUs more than any machine has) is skipped.
const size_t MAX_INTERRUPTS_LINE = 1 << 20;
const int MAX_QUEUE = 65535;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits from `at`, at most `limit`; `at` ends after them. False without a digit or beyond the limit.
bool ParseDigits(const std::string& text, size_t& at, long long limit, long long& value)
{
    // The limit is checked after each digit, so the value never grows past limit × 10 + 9 and a
    // long run of digits cannot overflow. With limit 65535, "65536" fails at its last digit, while
    // "65535x" stops at 'x' with 65535.
    const size_t start = at;
    value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > limit) {
            return false;
        }
    }
    return at > start;
}

// How a command of RunShellCommand ended, for the log; empty when it succeeded.
std::string CommandFailure(int status)
{
    if (status == -1) {
        return std::string("could not be run: ") + std::strerror(errno);
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? "" : "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended with wait status " + std::to_string(status);
}

} // namespace

bool ParseInterruptNumber(const std::string& line, int& irq)
{
    // Example: "  45:   0   3 ..." skips the blanks, reads 45 and finds ':' right after it. "NMI:"
    // fails for lack of a digit, and "0:" is refused.
    size_t at = line.find_first_not_of(" \t");
    long long value = 0;
    if (at == std::string::npos || !ParseDigits(line, at, INT_MAX, value) || at >= line.size() || line[at] != ':' ||
        value == 0) {
        return false;
    }
    irq = static_cast<int>(value);
    return true;
}

bool ParseQueueNumber(const std::string& text, int& queue)
{
    size_t at = 0;
    long long value = 0;
    // Only the leading digits count: "7 (extra)" gives 7, while text that starts with a non-digit
    // fails.
    if (!ParseDigits(text, at, MAX_QUEUE, value)) {
        return false;
    }
    queue = static_cast<int>(value);
    return true;
}

int BusiestNode(const std::vector<int>& counts)
{
    int node = -1;
    for (size_t i = 0; i < counts.size(); ++i) {
        // The >= moves the pick on ties, so {3, 5, 5} gives 2 and an all-zero list gives the last
        // node.
        if (node == -1 || counts[i] >= counts[static_cast<size_t>(node)]) {
            node = static_cast<int>(i);
        }
    }
    return node;
}

IrqHard::IrqHard() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

bool IrqHard::Init()
{
    const TuneNumaInfo* numa = TuneNumaInfo::GetInstance();
    // The topology is copied before InitQueueMap, which sizes each queue's per-node counts from
    // numaNum.
    cpuToNode = numa->cpuToNode;
    numaNum = numa->numaNum;
    InitQueuePrefix();
    InitQueueMap();
    // Only the irqbalance step can make Init fail; interfaces that are absent or have no matching
    // interrupts are only logged.
    return IrqBalanceStop();
}

bool IrqHard::InitQueuePrefix()
{
    // A fixed table of interface names and the text that starts their queue interrupts' names;
    // InitQueueMap looks for nothing else.
    queuePrefix = {
        {"enp125s0f0", "rvq3-0000:7d:00.0-TxRx-"},
        {"enp125s0f3", "rvq3-0000:7d:00.3-TxRx-"},
        {"enp3s0f1", "enp3s0f1-"},
    };
    return true;
}

bool IrqHard::InitQueueMap()
{
    for (const auto& [interface, prefix] : queuePrefix) {
        if (!InitQueueMap(interface, prefix)) {
            log->Debug("dev:" + interface + " failed to get irq number by prefix " + prefix);
        }
    }
    return true;
}

bool IrqHard::InitQueueMap(const std::string& interface, const std::string& prefix)
{
    // An interface that is not present on this machine is skipped before /proc/interrupts is read.
    if (!IsDirectoryExists(NET_CLASS_DIR + interface)) {
        return false;
    }
    std::vector<int> irqs;
    std::vector<int> queues;
    GetIrqNum(prefix, irqs, queues);
    if (irqs.empty()) {
        return false;
    }
    // GetIrqNum pushes to both vectors together, so they have the same length. A queue index seen
    // twice keeps the later line's interrupt.
    for (size_t i = 0; i < irqs.size(); ++i) {
        queue_info& info = queueMap[interface][queues[i]];
        info.queue = queues[i];
        info.irq = irqs[i];
        // A negative node count gives empty counts, which UpdatePmu then never increments.
        info.counts.resize(static_cast<size_t>(std::max(numaNum, 0)), 0);
    }
    return true;
}

void IrqHard::GetIrqNum(const std::string& prefix, std::vector<int>& irqs, std::vector<int>& queues)
{
    RegularFileStream interrupts(INTERRUPTS_PATH);
    if (!interrupts.IsOpen()) {
        log->logFunc(LOG_LEVEL_ERROR, std::string("Failed to open file: ") + INTERRUPTS_PATH);
        return;
    }
    std::string line;
    while (std::getline(interrupts, line)) {
        const size_t at = line.find(prefix);
        // An empty prefix would match every line at offset 0, so it is refused; the length cap
        // bounds what substr copies.
        if (line.size() > MAX_INTERRUPTS_LINE || prefix.empty() || at == std::string::npos) {
            continue;
        }
        int irq = 0;
        if (!ParseInterruptNumber(line, irq)) {
            log->Debug("Failed to read interrupt number by prefix " + prefix + " from line: " + line);
            continue;
        }
        // The queue index is read right after the prefix: with prefix "q-", a line containing
        // "q-7" gives queue 7, and a prefix followed by a non-digit makes the line be skipped.
        const std::string rest = line.substr(at + prefix.size());
        int queue = 0;
        if (!ParseQueueNumber(rest, queue)) {
            log->Debug("Failed to read queue number by prefix " + prefix + " from line: " + rest);
            continue;
        }
        irqs.push_back(irq);
        queues.push_back(queue);
    }
}

bool IrqHard::IrqBalanceStop()
{
    std::string status;
    // A status that cannot be read is treated as not running, so Init goes on without touching the
    // service.
    if (!ReadShellCommand(IRQBALANCE_STATUS, MAX_STATUS_TEXT, status)) {
        log->logFunc(LOG_LEVEL_WARN, "Failed to ask for the irqbalance status, taken as not running");
        return true;
    }
    irqbalanceActive = status.find(IRQBALANCE_RUNNING) != std::string::npos;
    // The irqbalanceStopped check keeps a second Init from issuing another stop while the first
    // one still holds.
    if (!irqbalanceActive || irqbalanceStopped) {
        return true;
    }
    const std::string failure = CommandFailure(RunShellCommand(IRQBALANCE_STOP));
    if (!failure.empty()) {
        log->logFunc(LOG_LEVEL_ERROR, std::string("Failed to stop irqbalance: \"") + IRQBALANCE_STOP + "\" " + failure);
        return false;
    }
    // Set only after a successful stop, so IrqBalanceRestore starts the service only when this
    // process stopped it.
    irqbalanceStopped = true;
    log->logFunc(LOG_LEVEL_INFO, "irqbalance stopped while the IRQ policy runs");
    return true;
}

void IrqHard::IrqBalanceRestore()
{
    if (!irqbalanceStopped) {
        return;
    }
    // Cleared before the start command, so a failed start is logged once and a later Exit does not
    // retry it.
    irqbalanceStopped = false;
    const std::string failure = CommandFailure(RunShellCommand(IRQBALANCE_START));
    if (!failure.empty()) {
        log->logFunc(LOG_LEVEL_ERROR,
                     std::string("Failed to start irqbalance: \"") + IRQBALANCE_START + "\" " + failure);
        return;
    }
    log->logFunc(LOG_LEVEL_INFO, "irqbalance started again");
}

void IrqHard::UpdateNetInterface(const std::unordered_map<std::string, NetInterface>&) {}

void IrqHard::UpdatePmu(const std::vector<netrx_queue_record>& queueRecords,
                        const std::vector<netrx_nirq_record>& nirqRecords)
{
    // start only moves forward across queue records, so the walk expects both lists in time order.
    // A queue record never looks back at consumer samples passed over for an earlier one.
    size_t start = 0;
    for (const auto& queueRecord : queueRecords) {
        if (start >= nirqRecords.size()) {
            continue;
        }
        // Moves start to the first consumer sample not older than the queue sample: with consumer
        // times 5, 8, 12 and a queue time of 10, start goes from 0 to 2. When every remaining
        // sample is older, start stays where it is.
        if (nirqRecords[start].time < queueRecord.time) {
            size_t later = start + 1;
            while (later < nirqRecords.size() && nirqRecords[later].time < queueRecord.time) {
                ++later;
            }
            if (later < nirqRecords.size()) {
                start = later;
            }
        }
        // Only PAIR_WINDOW samples from start are searched, and the first one with the same
        // address is taken; a pair beyond the window is not counted.
        const size_t end = std::min(nirqRecords.size(), start + PAIR_WINDOW);
        for (size_t i = start; i < end; ++i) {
            if (nirqRecords[i].skbaddr == queueRecord.skbaddr) {
                UpdatePmu(queueRecord, nirqRecords[i]);
                break;
            }
        }
    }
}

void IrqHard::UpdatePmu(const netrx_queue_record& queueRecord, const netrx_nirq_record& nirqRecord)
{
    // Samples from a CPU or node outside the copied topology are dropped rather than indexing out
    // of range.
    if (nirqRecord.cpu < 0 || static_cast<size_t>(nirqRecord.cpu) >= cpuToNode.size()) {
        return;
    }
    const int node = cpuToNode[static_cast<size_t>(nirqRecord.cpu)];
    if (node < 0 || node >= numaNum) {
        return;
    }
    queue_info& info = queueMap[queueRecord.dev][queueRecord.queue];
    // A queue not found in /proc/interrupts still gets an entry here, with irq 0 and fresh counts.
    // NetQueueInvalidClear removes it at the next Tune, so it is never moved.
    if (info.irq == 0) {
        info.queue = queueRecord.queue;
        info.counts.resize(static_cast<size_t>(numaNum), 0);
    }
    if (static_cast<size_t>(node) < info.counts.size()) {
        ++info.counts[static_cast<size_t>(node)];
    }
}

void IrqHard::Tune(const std::vector<std::vector<CpuSort>>& nodeCpus)
{
    // The order matters. Clearing first keeps irq-0 queues out of the move list, and PreProcessing
    // sets the total and node that MigrateBetweenNodes reads. Reset runs last so the next period
    // counts from zero.
    NetQueueInvalidClear();
    PreProcessing();
    MigrateBetweenNodes(nodeCpus);
    MigrateWithinNode();
    Reset();
}

void IrqHard::NetQueueInvalidClear()
{
    for (auto device = queueMap.begin(); device != queueMap.end();) {
        auto& queues = device->second;
        for (auto queue = queues.begin(); queue != queues.end();) {
            // erase returns the next iterator, so both loops stay valid while removing entries; a
            // device left with no queues is removed as well.
            queue = queue->second.irq == 0 ? queues.erase(queue) : std::next(queue);
        }
        device = queues.empty() ? queueMap.erase(device) : std::next(device);
    }
}

void IrqHard::PreProcessing()
{
    for (auto& device : queueMap) {
        for (auto& queue : device.second) {
            queue_info& info = queue.second;
            long long total = 0;
            for (int count : info.counts) {
                total += count;
            }
            // The sum is taken in long long and capped at INT_MAX, so many samples cannot overflow
            // total. A queue with no counts gets node -1 and is skipped later.
            info.total = static_cast<int>(std::min<long long>(total, INT_MAX));
            info.node = BusiestNode(info.counts);
        }
    }
}

void IrqHard::MigrateBetweenNodes(const std::vector<std::vector<CpuSort>>& nodeCpus)
{
    std::vector<HardIrqMigUint> units;
    for (const auto& [dev, queues] : queueMap) {
        for (const auto& [index, info] : queues) {
            // Queues with fewer than MIN_QUEUE_SAMPLES paired samples are not candidates.
            if (info.total >= MIN_QUEUE_SAMPLES) {
                units.push_back({info.irq, info.total, index, dev, info.cpu, info.node});
            }
        }
    }
    // Busiest queues come first, so they get the least busy CPUs of their node. The stable sort
    // keeps equal totals in the map's iteration order.
    std::stable_sort(units.begin(), units.end(),
                     [](const HardIrqMigUint& a, const HardIrqMigUint& b) { return a.total > b.total; });
    if (nodeCpus.empty()) {
        return;
    }
    // Per-node count of queues placed this period, used to rotate through that node's CPUs.
    std::vector<size_t> placed(nodeCpus.size(), 0);
    for (const auto& unit : units) {
        if (unit.node < 0 || static_cast<size_t>(unit.node) >= nodeCpus.size()) {
            continue;
        }
        // A queue whose last set CPU already lies on its busiest node is left alone; cpu -1 (never
        // set) always counts as off-node.
        const bool onNode = unit.cpu >= 0 && static_cast<size_t>(unit.cpu) < cpuToNode.size() &&
                            cpuToNode[static_cast<size_t>(unit.cpu)] == unit.node;
        const auto& cpus = nodeCpus[static_cast<size_t>(unit.node)];
        if (onNode || cpus.empty()) {
            continue;
        }
        // Queues moved to one node in one period take its CPUs in turn, least busy first.
        const int target = cpus[placed[static_cast<size_t>(unit.node)]++ % cpus.size()].cpu;
        // Example: three queues moving to node 1, whose list is [4, 6], go to CPUs 4, 6 and 4. The
        // CPU is recorded only on success, so a failed move is tried again next period.
        if (IrqSetSmpAffinity(target, unit.irq)) {
            queueMap[unit.dev][unit.queue].cpu = target;
        }
    }
}

void IrqHard::MigrateWithinNode() {}

void IrqHard::Reset()
{
    for (auto& device : queueMap) {
        for (auto& queue : device.second) {
            // Only the counts are zeroed; total and node stay until the next PreProcessing
            // recomputes them.
            std::fill(queue.second.counts.begin(), queue.second.counts.end(), 0);
        }
    }
}

void IrqHard::SayFailure(int irq, const std::string& cause, const std::string& line)
{
    // The failure store, keyed by the interrupt number, decides whether this cause differs from
    // the last one said for it.
    if (failures.IsNew(std::to_string(irq), cause)) {
        log->logFunc(LOG_LEVEL_ERROR, line);
    }
}

bool IrqHard::IrqSetSmpAffinity(int cpu, int irq)
{
    const std::string path = "/proc/irq/" + std::to_string(irq) + "/smp_affinity_list";
    const std::string value = std::to_string(cpu);
    // The list found is what a start after a crash puts back: an affinity the record cannot hold is not set.
    std::string found;
    // The current list is read first. errno is saved right away, before the logging calls can
    // change it.
    if (!ReadKernelValue(path, found)) {
        const int error = errno;
        SayFailure(irq, "read " + std::to_string(error), "failed to open " + path);
        return false;
    }
    // The list found is recorded before the write, and a refusal from the record stops the write.
    if (!ChangeRecord::GetInstance().FileChanging(path, ValueForm::CPU_LIST, found, value)) {
        return false;
    }
    switch (WriteKernelFile(path, value + "\n")) {
    case KernelWrite::DONE:
        // Success forgets the interrupt's last failure, so a later failure is logged again.
        failures.Forget(std::to_string(irq));
        log->Debug("irq " + std::to_string(irq) + " set to cpu " + value);
        return true;
    case KernelWrite::OPEN_FAILED: {
        const int error = errno;
        // The found list is part of the cause, so the same failure with a different list found is
        // logged anew.
        SayFailure(irq, "open " + std::to_string(error) + " " + found, "failed to open " + path);
        return false;
    }
    // A refused write falls out of the switch to the shared write-failure report below.
    case KernelWrite::REFUSED:
        break;
    }
    const int error = errno;
    SayFailure(irq, "write " + std::to_string(error) + " " + found,
               "failed to write " + value + " to " + path + ": " + std::strerror(error));
    return false;
}

void IrqHard::Exit()
{
    IrqBalanceRestore();
}
