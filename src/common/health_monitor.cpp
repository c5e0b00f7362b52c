/*
 * Times named phases of work with the steady clock, kept in a map by name on the one process-wide
 * instance. StartPhase or ResumePhase stamps a start. EndPhase sets the duration to the span since
 * that start, while PausePhase adds the span, so Resume/Pause pairs accumulate. ArchivePhase moves
 * a duration to another name and zeroes the source. LogAll prints only the phases named in
 * reportOrder, in that order, and LogAllIfNeeded limits printing to about once a second.
 */
#include "src/common/health_monitor.h"

#include <chrono>
#include <iomanip>
#include <sstream>

namespace
{

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A report is due only once more than this many nanoseconds (one second minus one) have passed
// since the last one.
const int64_t REPORT_PERIOD_NS = 999999999;

} // namespace

HealthMonitor::HealthMonitor()
    : reportOrder{
          "tarvelin_cycle_time", "tune_decision_interval", "collection", "update_data",   "pmu_read",   "run_stat",
          "update_collection",   "tune_algorithm",         "migrate",    "MigrateThread", "MigratePage"}
{
}

HealthMonitor* HealthMonitor::GetInstance()
{
    static HealthMonitor instance;
    return &instance;
}

void HealthMonitor::StartPhase(const std::string& name)
{
    int64_t now = NowNs();
    auto it = phases.find(name);
    if (it != phases.end()) {
        // A restart moves only the start and keeps the duration, so later PausePhase calls keep
        // adding to it, while EndPhase overwrites it.
        it->second.start = now;
        return;
    }
    phases.emplace(name, TimingEntry{name, now, 0, 0});
}

void HealthMonitor::EndPhase(const std::string& name)
{
    auto it = phases.find(name);
    if (it == phases.end()) {
        return;
    }
    it->second.end = NowNs();
    it->second.duration = it->second.end - it->second.start;
}

void HealthMonitor::ResumePhase(const std::string& name)
{
    StartPhase(name);
}

void HealthMonitor::PausePhase(const std::string& name)
{
    auto it = phases.find(name);
    if (it == phases.end()) {
        return;
    }
    int64_t now = NowNs();
    it->second.end = now;
    // Adds rather than sets, so pauses after 2, 3 and 5 ms of work read 10 ms, plus whatever an
    // earlier cycle left unless it was archived or cleared.
    it->second.duration += now - it->second.start;
}

void HealthMonitor::ArchivePhase(const std::string& src, const std::string& dst)
{
    auto from = phases.find(src);
    if (from == phases.end()) {
        return;
    }
    int64_t duration = from->second.duration;
    from->second.start = 0;
    from->second.end = 0;
    from->second.duration = 0;
    // try_emplace keeps an existing destination entry, and only its duration is overwritten.
    auto to = phases.try_emplace(dst, TimingEntry{dst, 0, 0, 0}).first;
    to->second.duration = duration;
}

int64_t HealthMonitor::GetDurationNs(const std::string& name) const
{
    auto it = phases.find(name);
    return it == phases.end() ? 0 : it->second.duration;
}

void HealthMonitor::Clear()
{
    phases.clear();
}

std::string HealthMonitor::LogAll() const
{
    std::ostringstream out;
    out << std::left;
    out << "\n+============ Health Monitor Report ===========+\n";
    out << "| " << std::setw(26) << "Phase"
        << " | " << std::setw(15) << "Duration"
        << " |\n";
    out << "------------------------------------------------\n";
    for (const auto& name : reportOrder) {
        auto it = phases.find(name);
        if (it == phases.end()) {
            continue;
        }
        out << "| " << std::setw(26) << it->second.name << " | " << std::setw(15)
            << LogAllHumanRead(static_cast<unsigned long>(it->second.duration)) << " |\n";
    }
    out << "+==============================================+\n";
    return out.str();
}

std::string HealthMonitor::LogAllHumanRead(unsigned long ns) const
{
    std::ostringstream out;
    // 1500 ns prints "1.500 us", and 2500000000 ns prints "2.500 s".
    if (ns <= 999) {
        out << ns << " ns";
        return out.str();
    }
    out << std::fixed << std::setprecision(3);
    if (ns <= 999999) {
        out << static_cast<double>(ns) / 1000 << " us";
    } else if (ns <= 999999999) {
        out << static_cast<double>(ns) / 1000000 << " ms";
    } else {
        out << static_cast<double>(ns) / 1000000000 << " s";
    }
    return out.str();
}

std::string HealthMonitor::LogAllIfNeeded()
{
    return LogAllIfNeeded(NowNs());
}

std::string HealthMonitor::LogAllIfNeeded(int64_t nowNs)
{
    // Zero means nothing was reported yet, so the first call always reports. With the last report
    // at 5e9, a call at 5.9e9 returns an empty string.
    if (lastReportNs != 0 && nowNs - lastReportNs <= REPORT_PERIOD_NS) {
        return "";
    }
    lastReportNs = nowNs;
    return LogAll();
}
