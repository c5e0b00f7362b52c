#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Process-wide stopwatch for the named phases of the main loop and the tuning policies.
class HealthMonitor
{
public:
    struct TimingEntry {
        std::string name;
        int64_t start = 0;
        int64_t end = 0;
        int64_t duration = 0;
    };

    HealthMonitor();
    static HealthMonitor* GetInstance();

    void StartPhase(const std::string& name);
    void EndPhase(const std::string& name);
    void ResumePhase(const std::string& name);
    void PausePhase(const std::string& name);
    void ArchivePhase(const std::string& src, const std::string& dst);
    int64_t GetDurationNs(const std::string& name) const;
    void Clear();
    std::string LogAll() const;
    std::string LogAllHumanRead(unsigned long ns) const;
    std::string LogAllIfNeeded();
    // The once-a-second rule of LogAllIfNeeded for a given steady-clock time.
    std::string LogAllIfNeeded(int64_t nowNs);

    std::unordered_map<std::string, TimingEntry> phases;
    std::vector<std::string> reportOrder;
    int64_t lastReportNs = 0;
};
