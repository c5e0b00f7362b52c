#pragma once

#include "src/common/logger.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Per-CPU and machine-wide utilisation of each /proc/stat time column between two samples.
class Stat
{
public:
    enum Type : int {
        STAT_USER = 0,
        STAT_NICE = 1,
        STAT_SYSTEM = 2,
        STAT_IDLE = 3,
        STAT_IOWAIT = 4,
        STAT_IRQ = 5,
        STAT_SOFTIRQ = 6,
        STAT_STEAL = 7,
        STAT_GUEST = 8,
        STAT_GUEST_NICE = 9,
    };
    static constexpr int TYPE_NUM = 10;
    using Ticks = std::unordered_map<Stat::Type, unsigned long long>;

    Stat();
    static Stat& GetInstance()
    {
        static Stat instance = [] {
            Stat stat;
            stat.Init();
            return stat;
        }();
        return instance;
    }

    bool Init();
    // Sizes the tables for a given number of configured CPUs.
    bool Init(int cpus);
    void Run();
    // One sample taken from the given /proc/stat text instead of the file.
    void Run(const std::string& procStat);
    void UpdateProcStat();
    void ParseProcStat(const std::string& text);
    void UpdateCpuUtilRate(std::vector<Ticks> previous);
    unsigned long long SumTime(const Ticks& counters) const;
    float GetCpuUtilRate(int cpu, Stat::Type type) const;
    float GetAllCpuUtilRate(Stat::Type type) const;

    int cpuNum = 0;
    std::unordered_set<Stat::Type> types;
    std::vector<std::unordered_map<Stat::Type, float>> utilRates;
    std::vector<Ticks> ticks;
    Log* log;

private:
    void ComputeRates(const std::vector<Ticks>& previous);
    float RateOf(size_t entry, Stat::Type type) const;
    // Reads the counters of the lines; the failure that stopped it, empty for none.
    std::string ParseCounterLines(const std::string& text);
    // Logs the failure of a read (none: empty), unless the last read failed so and was said: a file the kernel
    // gives in a form this reader does not take is read every tune period.
    void SayFailure(const std::string& text);

    // The failure of the last read, said then; empty after a read without one.
    std::string failureSaid;
};
