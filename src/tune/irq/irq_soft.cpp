/*
 * Chooses the CPUs of one RPS mask file from sampled per-CPU counts. UpdatePmu adds each sample's
 * count to its CPU's node. Tune picks the node with the most hits, orders its CPUs from least to
 * most busy, and keeps as many as the overall softirq rate calls for. It writes them as a hex mask
 * through the change record, then clears the counts and the mask. Init must run first: it sizes
 * the counts and reads the original mask, which Exit writes back.
 */
#include "src/tune/irq/irq_soft.h"

#include "src/common/stat.h"
#include "src/common/util.h"
#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"
#include "src/tune/tune_numa_info.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

const char* const RPS_PATH = "/sys/class/net/lo/queues/rx-0/rps_cpus";

namespace
{

// Bits per comma-separated group of the mask text.
const int CPU_WORD_BITS = 32;
// The CPU sets of the topology hold CPUs below this; others never enter a mask.
const int MASK_CPU_LIMIT = CPU_SETSIZE;
// A CPU's busy percent is this minus its idle rate.
const float FULL_PERCENT = 100.0F;

// Record of a CPU in the busy order of SortNodeCpuByRatio.
struct cpu_sort_t {
    int cpu;
    float ratio;
};

uint64_t SaturatingAdd(uint64_t sum, uint64_t add)
{
    // Caps at the largest uint64_t instead of wrapping, so a huge count cannot make a busy node
    // look idle.
    return add > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + add;
}

} // namespace

std::string RpsMaskText(const std::vector<int>& cpus, int cpuNum)
{
    // One 32-bit word for each started group of 32 CPUs: cpuNum 40 needs 2 words, and cpuNum 0 or
    // less still gives one.
    const size_t words = cpuNum > 0 ? static_cast<size_t>((cpuNum - 1) / CPU_WORD_BITS) + 1 : 1;
    std::vector<uint32_t> bits(words, 0);
    for (int cpu : cpus) {
        if (cpu >= 0 && cpu < cpuNum) {
            // CPUs outside [0, cpuNum) are ignored.
            bits[static_cast<size_t>(cpu / CPU_WORD_BITS)] |= 1U << (cpu % CPU_WORD_BITS);
        }
    }
    std::string text;
    // Words are written highest first, comma separated, each in unpadded hex. CPUs {0, 33} with
    // cpuNum 40 give "2,1", and no CPUs give a 0 for each word.
    for (size_t i = words; i > 0; --i) {
        char word[sizeof("ffffffff")] = {0};
        std::snprintf(word, sizeof(word), "%x", bits[i - 1]);
        text += word;
        if (i > 1) {
            text += ",";
        }
    }
    return text;
}

int PreferredNode(const std::vector<uint64_t>& nodeCounts)
{
    int best = -1;
    uint64_t most = 0;
    for (size_t node = 0; node < nodeCounts.size(); ++node) {
        // Strict > keeps the lowest index on ties.
        if (best == -1 || nodeCounts[node] > most) {
            best = static_cast<int>(node);
            most = nodeCounts[node];
        }
    }
    // A node below MIN_NETIF_RX_HITS is not steered to; an empty list also gives -1.
    return most < MIN_NETIF_RX_HITS ? -1 : best;
}

size_t SteeringCpuCount(int cpuNum, float softirqPercent)
{
    // Scales the overall softirq percent by the machine's size: ceil(cpuNum × softirqPercent /
    // SOFTIRQ_PERCENT_PER_CPU).
    const float wanted = std::ceil(static_cast<float>(cpuNum) * softirqPercent / SOFTIRQ_PERCENT_PER_CPU);
    // Catches zero, negative and NaN results, since any comparison with NaN is false.
    if (!(wanted > 0.0F)) {
        return 0;
    }
    // More than the machine's CPUs is all of them; also keeps the conversion in range.
    return wanted >= static_cast<float>(MASK_CPU_LIMIT) ? static_cast<size_t>(MASK_CPU_LIMIT)
                                                        : static_cast<size_t>(wanted);
}

IrqSoft::IrqSoft() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

bool IrqSoft::Init()
{
    // A negative node count from the topology gives an empty vector rather than a huge one.
    nodeCounts.resize(static_cast<size_t>(std::max(TuneNumaInfo::GetInstance()->numaNum, 0)), 0);
    StoreOriRps();
    return true;
}

void IrqSoft::UpdatePmu(int len, const PmuData* data)
{
    if (len <= 0 || data == nullptr) {
        return;
    }
    const TuneNumaInfo* numa = TuneNumaInfo::GetInstance();
    for (int i = 0; i < len; ++i) {
        const int node = numa->NodeOfCpu(data[i].cpu);
        // Samples whose CPU maps to no known node are dropped.
        if (node < 0 || static_cast<size_t>(node) >= nodeCounts.size()) {
            continue;
        }
        nodeCounts[static_cast<size_t>(node)] = SaturatingAdd(nodeCounts[static_cast<size_t>(node)], data[i].count);
    }
}

int IrqSoft::GetPreferredNode() const
{
    return PreferredNode(nodeCounts);
}

std::vector<int> IrqSoft::SortNodeCpuByRatio(int node) const
{
    const TuneNumaInfo* numa = TuneNumaInfo::GetInstance();
    const TuneNode* tuneNode = numa->GetNode(node);
    std::vector<int> ids;
    if (tuneNode == nullptr || numa->cpuNum <= 0) {
        return ids;
    }
    const Stat& stat = Stat::GetInstance();
    std::vector<cpu_sort_t> sorted;
    for (int cpu : tuneNode->cpus) {
        // Only CPUs that fit in the mask enter the order, so RpsMaskText never drops a chosen CPU.
        if (cpu >= 0 && cpu < numa->cpuNum && cpu < MASK_CPU_LIMIT) {
            const double idle = stat.GetCpuUtilRate(cpu, Stat::STAT_IDLE);
            sorted.push_back({cpu, static_cast<float>(static_cast<double>(FULL_PERCENT) - idle)});
        }
    }
    // Least busy first; the stable sort keeps the node's own order for equal busy percents.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const cpu_sort_t& a, const cpu_sort_t& b) { return a.ratio < b.ratio; });
    for (const auto& entry : sorted) {
        ids.push_back(entry.cpu);
    }
    return ids;
}

void IrqSoft::SetMask(const std::vector<int>& cpus)
{
    // Appends, so the mask must be cleared between periods; Reset does that.
    mask += RpsMaskText(cpus, TuneNumaInfo::GetInstance()->cpuNum);
}

bool IrqSoft::WriteMask(const std::string& text, const char* openFailure, bool inPeriod)
{
    const KernelWrite written = WriteKernelFile(rpsPath, text);
    // errno is saved at once, before ReadKernelValue and the logging can change it.
    const int error = errno;
    if (written == KernelWrite::DONE) {
        failures.Forget(rpsPath);
        return true;
    }
    // A period's failure is said again only once its cause or the mask found there changed.
    std::string found;
    // Only period writes are deduplicated; the restore at exit always logs. The cause joins the
    // caller's text, errno and the mask found, so a change in any of them is logged again.
    if (inPeriod && !failures.IsNew(rpsPath, std::string(openFailure) + std::to_string(error) + " " +
                                                 (ReadKernelValue(rpsPath, found) ? found : "unreadable"))) {
        return false;
    }
    log->logFunc(LOG_LEVEL_ERROR, written == KernelWrite::OPEN_FAILED
                                      ? openFailure + rpsPath
                                      : "Failed to write " + text + " to " + rpsPath + ": " + std::strerror(error));
    return false;
}

bool IrqSoft::MigrateIrq()
{
    // A mask the record cannot hold is not written (the record said why): a start after a crash could not
    // put the original back.
    if (!ChangeRecord::GetInstance().FileChanging(rpsPath, ValueForm::CPU_MASK, oriRps, mask) ||
        !WriteMask(mask, "Failed to open file: ", true)) {
        return false;
    }
    log->Debug("rps mask " + mask + " written to " + rpsPath);
    return true;
}

void IrqSoft::Tune()
{
    const int node = GetPreferredNode();
    // With no node over the threshold, nothing is written this period; only the counts and mask
    // are cleared.
    if (node == -1) {
        Reset();
        return;
    }
    const float rate = Stat::GetInstance().GetAllCpuUtilRate(Stat::STAT_SOFTIRQ);
    std::vector<int> cpus = SortNodeCpuByRatio(node);
    // Keeps the least busy CPUs, up to the count the softirq rate asks for. A count of 0 leaves an
    // empty list, which writes an all-zero mask.
    cpus.resize(std::min(cpus.size(), SteeringCpuCount(TuneNumaInfo::GetInstance()->cpuNum, rate)));
    SetMask(cpus);
    MigrateIrq();
    // Reset runs even when the write failed, so each period starts from fresh counts.
    Reset();
}

void IrqSoft::Reset()
{
    nodeCounts.assign(static_cast<size_t>(std::max(TuneNumaInfo::GetInstance()->numaNum, 0)), 0);
    mask.clear();
}

void IrqSoft::StoreOriRps()
{
    // The read's result is not checked; whatever oriRps holds is what MigrateIrq records and
    // RestoreOriRps writes back.
    ReadStrFromFile(rpsPath, oriRps);
}

bool IrqSoft::RestoreOriRps()
{
    if (!WriteMask(oriRps, "Failed to open file for writing: ", false)) {
        return false;
    }
    // Called only after the original mask was written back; on a failed write the record is not
    // told.
    ChangeRecord::GetInstance().FileRestored(rpsPath);
    return true;
}

void IrqSoft::Exit()
{
    RestoreOriRps();
}
