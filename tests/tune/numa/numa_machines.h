// Small machines for the NUMA policy's tests, filled from described facts, and a log that keeps what
// the policy writes.
#pragma once

#include "src/common/logger.h"
#include "src/tune/tune_numa_info.h"
#include "tests/hang_limit.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

const uint64_t TEST_CPU_HZ = 2000000000;

// `nodes` nodes of `cpusPerNode` CPUs each (CPUs numbered node by node), `sockets` sockets of
// consecutive nodes. `cpuless` nodes at the end have no CPUs. Distances: 10 local, 12 on one socket, 20
// across sockets, unless given.
inline TuneNumaInfo TestMachine(int nodes, int cpusPerNode, int sockets, bool smt = false, int cpuless = 0,
                                std::vector<std::vector<int>> distance = {})
{
    NumaFacts facts;
    facts.numaNum = nodes;
    facts.cpuNum = (nodes - cpuless) * cpusPerNode;
    facts.smtEnable = smt;
    const int nodesPerSocket = nodes / sockets;
    auto socketOf = [nodesPerSocket](int node) { return node / nodesPerSocket; };
    if (distance.empty()) {
        distance.assign(nodes, std::vector<int>(nodes, 20));
        for (int k = 0; k < nodes; ++k) {
            for (int l = 0; l < nodes; ++l) {
                distance[k][l] = k == l ? 10 : socketOf(k) == socketOf(l) ? 12 : 20;
            }
        }
    }
    facts.distance = distance;
    facts.cpusOfNode.resize(nodes);
    for (int k = 0; k < nodes - cpuless; ++k) {
        for (int c = 0; c < cpusPerNode; ++c) {
            facts.cpusOfNode[k].push_back(k * cpusPerNode + c);
        }
    }
    facts.cpuHz.assign(facts.cpuNum, TEST_CPU_HZ);
    facts.memTotalKb.assign(nodes, 16 * 1024 * 1024);
    facts.packageIdOf = [cpusPerNode, socketOf](unsigned cpu) { return socketOf(static_cast<int>(cpu) / cpusPerNode); };
    TuneNumaInfo info;
    info.Fill(facts);
    return info;
}

// Two sockets of one node each: the distance matrix of a 2-socket machine.
inline TuneNumaInfo TwoNodes(int cpusPerNode = 2, bool smt = false)
{
    return TestMachine(2, cpusPerNode, 2, smt);
}

// Two sockets of two nodes each.
inline TuneNumaInfo FourNodes(int cpusPerNode = 2, bool smt = false)
{
    return TestMachine(4, cpusPerNode, 2, smt);
}

// What the policy logs, each line as "[LEVEL] text"; the snapshot lines with "snap " before.
struct LogSink {
    Log MakeLog()
    {
        auto add = [this](const std::string& prefix) {
            return [this, prefix](LogLevel level, const std::string& text) {
                static const char* const NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
                lines.push_back(prefix + "[" + NAMES[level] + "] " + text);
            };
        };
        return Log{add(""), add("snap ")};
    }
    // The lines that start with `start`.
    std::vector<std::string> With(const std::string& start) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.compare(0, start.size(), start) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::vector<std::string> lines;
};

// The id of a thread of this process that has exited and is gone: its /proc entry has disappeared (an
// emulator may keep a thread a moment after it ended for the program).
inline int ExitedThreadId()
{
    int tid = -1;
    std::thread([&tid] { tid = static_cast<int>(syscall(SYS_gettid)); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    WaitFor([&] { return access(entry.c_str(), F_OK) != 0; });
    return tid;
}
