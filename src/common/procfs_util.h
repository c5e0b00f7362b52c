#pragma once

#include "src/common/util.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// Readers and writers of Linux state under /proc and /sys. None of them logs: each reports
// failure through its result only. The Parse* functions hold the parsing of each file and take
// its text, so they work on any content.

struct ProcStatus {
    std::string name;
    uint64_t ppid = 0;
};

// The identity and state of a task (process or thread) from its stat file: a task id the kernel gives
// again to a new task comes with another start time.
struct TaskStat {
    char state = '?';
    // Clock ticks since boot at which the task started.
    uint64_t startTime = 0;

    bool IsZombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

extern const char* const NB_PATH;

bool IsSmtEnable();
bool ProcfsIsNbEnable();
// true switches automatic NUMA balancing off, false switches it on.
void ProcfsChangeNbState(bool off);

unsigned long GetNumaFreeMem(int node);
int GetCpuPhyPacketId(const unsigned& cpu);
// 0, 1 or 2 for the supported processor generations, 4 for anything else.
int ProcfsGetCpuType();

std::string ProcfsGetComm(int pid);
bool GetProcStatus(unsigned long pid, ProcStatus& status);
std::string GetCmdline(int pid);
// The stat of task `tid` (a process id, or a thread id of any process).
bool GetTaskStat(int tid, TaskStat& stat);
// The stat of thread `tid` of process `pid` only: an id that names a thread of another process fails.
bool GetThreadStat(int pid, int tid, TaskStat& stat);
// The stat of the task whose directory under /proc `taskDir` is open on (O_PATH will do): that task's
// alone, whatever task takes its id later; a task that has ended fails.
bool GetTaskStatAt(int taskDir, TaskStat& stat);
// True while task `tid` runs, is not a zombie and started at `startTime`.
bool IsSameLiveTask(int tid, uint64_t startTime);
// The same for the task whose directory under /proc `taskDir` is open on (O_PATH will do), read through it: the
// files opened in that directory are then that task's, whatever task takes its id later.
bool IsSameLiveTaskAt(int taskDir, uint64_t startTime);
bool ProcessGetMemDistribution(int pid, std::vector<unsigned int>& pages, int nodeCount);
std::string GetKernelVersion();

int ParseCpuType(std::istream& cpuinfo);
unsigned long ParseMemFree(std::istream& meminfo);
bool ParseProcStatus(std::istream& statusFile, ProcStatus& status);
std::string ParseCmdline(const std::string& raw);
// The first line of /proc/<tid>/stat; the command name in it may hold blanks and parentheses.
bool ParseTaskStat(const std::string& line, TaskStat& stat);
// Adds the per-node page counts of numa_maps text to `pages`; only nodes below pages.size() count.
void ParseNumaMaps(std::istream& numaMaps, std::vector<unsigned int>& pages);
std::string ParseKernelVersion(const std::string& firstLine);
