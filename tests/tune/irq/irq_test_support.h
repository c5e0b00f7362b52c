// What the IRQ policy's tests share: a described topology, CPU utilisation set through /proc/stat texts, and
// a log that keeps its lines.
#pragma once

#include "src/common/logger.h"
#include "src/common/stat.h"
#include "src/tune/tune_numa_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace irqtest
{

// `nodes` nodes of `cpusPerNode` CPUs each, numbered node by node, on one socket; `cpus` CPUs in all (more
// than the nodes hold leaves the rest without a node).
inline NumaFacts Topology(int nodes, int cpusPerNode, int cpus = -1)
{
    NumaFacts facts;
    facts.numaNum = nodes;
    facts.cpuNum = cpus < 0 ? nodes * cpusPerNode : cpus;
    for (int node = 0; node < nodes; ++node) {
        facts.cpusOfNode.emplace_back();
        for (int i = 0; i < cpusPerNode; ++i) {
            facts.cpusOfNode.back().push_back(node * cpusPerNode + i);
        }
        facts.distance.emplace_back(static_cast<size_t>(nodes), 20);
        facts.distance.back()[static_cast<size_t>(node)] = 10;
        facts.memTotalKb.push_back(1 << 20);
    }
    facts.cpuHz.assign(static_cast<size_t>(facts.cpuNum), 2000000000);
    facts.packageIdOf = [](unsigned) { return 0; };
    return facts;
}

inline void UseTopology(const NumaFacts& facts)
{
    TuneNumaInfo::GetInstance()->Fill(facts);
}

// Makes the CPU utilisation sampler's last sample: CPU i busy `busy[i]` percent (the rest idle) and the
// whole machine `softirq` percent in soft interrupts.
inline void UseUtilisation(const std::vector<int>& busy, int softirq)
{
    auto line = [](const std::string& label, int user, int idle, int soft) {
        return label + " " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 " + std::to_string(soft) +
               " 0 0 0\n";
    };
    std::string before = line("cpu ", 0, 0, 0);
    std::string after = line("cpu ", 100 - softirq, 0, softirq);
    for (size_t cpu = 0; cpu < busy.size(); ++cpu) {
        before += line("cpu" + std::to_string(cpu), 0, 0, 0);
        after += line("cpu" + std::to_string(cpu), busy[cpu], 100 - busy[cpu], 0);
    }
    Stat& stat = Stat::GetInstance();
    stat.Init(static_cast<int>(busy.size()));
    stat.Run(before);
    stat.Run(after);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// As a shell's `printf '%s' text > path` writes: the file opened (made when missing) with truncation, the text in
// one write. A kernel file ignores the truncation and judges the write, as the simulated kernel does.
inline void WriteText(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}

// A log whose lines the test reads.
class LogLines
{
public:
    LogLines()
    {
        log.logFunc = [this](LogLevel level, const std::string& text) { entries.emplace_back(level, text); };
        log.snapFunc = log.logFunc;
    }

    // The lines of `level` and above, each as "[LEVEL] text".
    std::vector<std::string> From(LogLevel level) const
    {
        static const char* const NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
        std::vector<std::string> kept;
        for (const auto& [at, text] : entries) {
            if (at >= level) {
                kept.push_back(std::string("[") + NAMES[at] + "] " + text);
            }
        }
        return kept;
    }

    Log log;
    std::vector<std::pair<LogLevel, std::string>> entries;
};

} // namespace irqtest
