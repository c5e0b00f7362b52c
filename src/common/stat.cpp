/*
 * Samples /proc/stat into per-CPU tick tables and turns the change between two samples into a
 * percentage for each time column. Init sizes ticks and utilRates with one entry per configured
 * CPU plus a last, machine-wide one. Run keeps the old ticks, parses new text over them and
 * computes rates, which the getters then read. A parse failure is logged once, until its text
 * changes or a read succeeds.
 */
#include "src/common/stat.h"

#include "src/common/regular_file.h"

#include <charconv>
#include <sstream>
#include <unistd.h>

namespace
{

const char* PROC_STAT = "/proc/stat";

bool ParseNumber(const std::string& word, unsigned long long& value)
{
    const char* first = word.data();
    const char* last = first + word.size();
    auto result = std::from_chars(first, last, value);
    // The whole word must be a number: "12a" stops at 'a' and fails.
    return !word.empty() && result.ec == std::errc() && result.ptr == last;
}

// The ten counters that follow the label; false when fewer than ten are there or one is not a number.
bool ParseCounters(std::istringstream& fields, Stat::Ticks& counters)
{
    Stat::Ticks parsed;
    std::string word;
    for (int t = 0; t < Stat::TYPE_NUM; ++t) {
        unsigned long long value = 0;
        if (!(fields >> word) || !ParseNumber(word, value)) {
            return false;
        }
        parsed[static_cast<Stat::Type>(t)] = value;
    }
    // Stored only when all ten counters parsed, so a short line leaves that entry's previous
    // sample intact.
    counters = std::move(parsed);
    return true;
}

} // namespace

Stat::Stat() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

bool Stat::Init()
{
    return Init(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
}

bool Stat::Init(int cpus)
{
    // sysconf gives -1 on failure, which becomes zero CPUs and leaves only the machine-wide entry.
    cpuNum = cpus > 0 ? cpus : 0;
    // Index cpuNum holds the aggregate line: with 4 CPUs, indices 0 to 3 are per CPU and 4 is the
    // total.
    ticks.resize(static_cast<size_t>(cpuNum) + 1);
    utilRates.resize(static_cast<size_t>(cpuNum) + 1);
    for (int t = 0; t < TYPE_NUM; ++t) {
        types.insert(static_cast<Stat::Type>(t));
    }
    return true;
}

void Stat::Run()
{
    UpdateCpuUtilRate(ticks);
}

void Stat::Run(const std::string& procStat)
{
    // Copied before parsing, because parsing overwrites ticks in place.
    std::vector<Ticks> previous = ticks;
    ParseProcStat(procStat);
    ComputeRates(previous);
}

void Stat::UpdateProcStat()
{
    RegularFileStream file(PROC_STAT);
    if (!file.IsOpen()) {
        SayFailure(std::string("Failed to open file: ") + PROC_STAT);
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    ParseProcStat(text.str());
}

void Stat::SayFailure(const std::string& text)
{
    if (!text.empty() && text != failureSaid) {
        log->logFunc(LOG_LEVEL_ERROR, text);
    }
    // Set on every read and empty after a success, so the same failure after a success is logged
    // again.
    failureSaid = text;
}

void Stat::ParseProcStat(const std::string& text)
{
    SayFailure(ParseCounterLines(text));
}

std::string Stat::ParseCounterLines(const std::string& text)
{
    const std::string firstLineFailure = "Error parsing first line.";
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        // Lines such as intr or ctxt follow the cpu lines, so the first other label ends reading
        // without a failure.
        if (label.compare(0, 3, "cpu") != 0) {
            return first ? firstLineFailure : "";
        }
        if (first) {
            first = false;
            if (label != "cpu" || !ParseCounters(fields, ticks[cpuNum])) {
                return firstLineFailure;
            }
            continue;
        }
        // Offline CPUs have no line, so each line goes to the CPU its label names.
        unsigned long long cpu = 0;
        // "cpu3" gives 3; a label whose rest is not a number ends reading.
        if (!ParseNumber(label.substr(3), cpu)) {
            return "";
        }
        if (cpu >= static_cast<unsigned long long>(cpuNum)) {
            continue;
        }
        if (!ParseCounters(fields, ticks[cpu])) {
            return "Error parsing line for CPU " + std::to_string(cpu);
        }
    }
    return first ? firstLineFailure : "";
}

void Stat::UpdateCpuUtilRate(std::vector<Ticks> previous)
{
    UpdateProcStat();
    ComputeRates(previous);
}

void Stat::ComputeRates(const std::vector<Ticks>& previous)
{
    for (size_t i = 0; i < ticks.size() && i < previous.size(); ++i) {
        unsigned long long prevSum = SumTime(previous[i]);
        unsigned long long curSum = SumTime(ticks[i]);
        for (Stat::Type t : types) {
            // An empty previous map, as before the first sample, counts as zero, so the first
            // rates are since boot.
            unsigned long long prev = previous[i].count(t) != 0 ? previous[i].at(t) : 0;
            unsigned long long cur = ticks[i].count(t) != 0 ? ticks[i].at(t) : 0;
            // A counter that went backwards (the kernel's iowait can) counts as no time, not as a huge share.
            if (curSum <= prevSum || cur < prev) {
                utilRates[i][t] = 0;
                continue;
            }
            // Example: user went from 100 to 130 while the sum went from 1000 to 1200, giving 30 *
            // 100 / 200 = 15.
            utilRates[i][t] =
                static_cast<float>(static_cast<double>(cur - prev) * 100 / static_cast<double>(curSum - prevSum));
        }
    }
}

unsigned long long Stat::SumTime(const Ticks& counters) const
{
    unsigned long long sum = 0;
    for (const auto& entry : counters) {
        sum += entry.second;
    }
    return sum;
}

float Stat::RateOf(size_t entry, Stat::Type type) const
{
    // An entry outside the table reads as 0.
    if (entry >= utilRates.size()) {
        return 0;
    }
    auto it = utilRates[entry].find(type);
    return it == utilRates[entry].end() ? 0 : it->second;
}

float Stat::GetCpuUtilRate(int cpu, Stat::Type type) const
{
    if (cpu < 0 || cpu >= cpuNum) {
        return 0;
    }
    return RateOf(static_cast<size_t>(cpu), type);
}

float Stat::GetAllCpuUtilRate(Stat::Type type) const
{
    return RateOf(static_cast<size_t>(cpuNum), type);
}
