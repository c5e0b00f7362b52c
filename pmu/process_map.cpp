/*
 * Finds processes and threads by reading /proc: the thread-group id and command name of a pid,
 * every live pid, and the numeric directory names below /proc/<pid>/task. GetProcTopology joins
 * GetTgid and GetComm into one record, which FreeProcTopo releases; pid -1 stands for the whole
 * system. GetAllPids first walks /proc through GetNumPid to size its array, then fills the array
 * in a second walk. Texts and pid arrays are malloc'd and thread-id arrays are made with new[], so
 * the caller must free each in the matching way.
 */
#include "pmu/process_map.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>

#include "pmu/common.h"

namespace SORVANT_PMU
{
namespace
{

// A /proc entry names a process when it is a directory whose name starts with a nonzero number.
bool IsPidEntry(const dirent* entry, int& pid)
{
    // Only DT_DIR counts, so files and entries whose type is reported as DT_UNKNOWN are skipped.
    if (entry->d_type != DT_DIR) {
        return false;
    }
    // strtol stops at the first non-digit, so "123abc" yields 123, while names such as "self"
    // yield 0 and are rejected below.
    long value = std::strtol(entry->d_name, nullptr, 10);
    if (value <= 0 || value > INT_MAX) {
        return false;
    }
    pid = static_cast<int>(value);
    return true;
}

char* CopyText(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

} // namespace

int GetTgid(int pid)
{
    if (pid == -1) {
        return -1;
    }
    std::string path = GetRealPath("/proc/" + std::to_string(pid) + "/status");
    if (!IsValidPath(path)) {
        return -1;
    }
    std::ifstream file(path);
    std::string word;
    // The status file is scanned word by word, and the first "Tgid:" decides: the word after it is
    // parsed, so "Tgid: 4021" gives 4021.
    while (file >> word) {
        if (word != "Tgid:") {
            continue;
        }
        if (!(file >> word)) {
            return -1;
        }
        int tgid = -1;
        return ParseLeadingInt(word, tgid) ? tgid : -1;
    }
    return -1;
}

char* GetComm(int pid)
{
    if (pid == -1) {
        // The name is a malloc'd copy, like every other result, so the caller frees it with free
        // in every case.
        return CopyText("system");
    }
    std::string name;
    if (!ReadFirstWord("/proc/" + std::to_string(pid) + "/comm", name)) {
        return nullptr;
    }
    return CopyText(name);
}

int* GetAllPids(unsigned* count)
{
    *count = 0;
    DirPtr dir(opendir("/proc"));
    if (!dir) {
        return nullptr;
    }
    // The directory was opened before this count, so both walks see /proc at nearly the same
    // moment. A count of 0 or -1 returns null with *count 0.
    int capacity = GetNumPid();
    if (capacity <= 0) {
        return nullptr;
    }
    auto* pids = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(capacity)));
    if (pids == nullptr) {
        std::perror("Memory allocation error");
        return nullptr;
    }
    // Processes started between the count and this walk are left out rather than overrunning.
    unsigned stored = 0;
    while (dirent* entry = readdir(dir.get())) {
        int pid = 0;
        if (stored < static_cast<unsigned>(capacity) && IsPidEntry(entry, pid)) {
            pids[stored++] = pid;
        }
    }
    *count = stored;
    return pids;
}

bool IsValidInt(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

void StoreThreadId(int** tids, int* count, const char* text)
{
    // Each call allocates a new array one larger and copies the old ids over. *tids must therefore
    // be null or come from new[], and the old pointer is invalid afterwards.
    int* grown = new int[*count + 1];
    if (*count > 0) {
        std::memcpy(grown, *tids, sizeof(int) * static_cast<size_t>(*count));
    }
    delete[] * tids;
    grown[*count] = static_cast<int>(std::strtol(text, nullptr, 10));
    *tids = grown;
    ++*count;
}

bool GetChildTidRecursive(const char* dir, int** tids, int* count)
{
    DirPtr handle(opendir(dir));
    if (!handle) {
        return false;
    }
    while (dirent* entry = readdir(handle.get())) {
        // "." and ".." are skipped so that the walk cannot loop on itself or climb upwards.
        if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // Every subdirectory is descended into, numeric or not. A subdirectory that cannot be
        // opened is ignored; only the top directory decides the result.
        if (IsValidInt(entry->d_name)) {
            StoreThreadId(tids, count, entry->d_name);
        }
        std::string below = std::string(dir) + "/" + entry->d_name;
        GetChildTidRecursive(below.c_str(), tids, count);
    }
    return true;
}

} // namespace SORVANT_PMU

extern "C" {

int GetNumPid(void)
{
    SORVANT_PMU::DirPtr dir(opendir("/proc"));
    if (!dir) {
        std::perror("Error opening /proc directory");
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir.get())) {
        int pid = 0;
        if (SORVANT_PMU::IsPidEntry(entry, pid)) {
            ++count;
        }
    }
    return count;
}

void FreeProcTopo(ProcTopology* topology)
{
    if (topology == nullptr) {
        return;
    }
    std::free(topology->childPid);
    std::free(topology->comm);
    std::free(topology->exe);
    delete topology;
}

ProcTopology* GetProcTopology(int pid)
{
    auto* topology = new ProcTopology{};
    topology->tid = pid;
    topology->tgid = SORVANT_PMU::GetTgid(pid);
    // A failed tgid lookup only matters for a real pid; for -1 the tgid stays -1 and the record is
    // kept.
    if (topology->tgid == -1 && pid != -1) {
        FreeProcTopo(topology);
        return nullptr;
    }
    topology->comm = SORVANT_PMU::GetComm(pid);
    if (topology->comm == nullptr) {
        FreeProcTopo(topology);
        return nullptr;
    }
    return topology;
}

int* GetChildTid(int pid, int* count)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    *count = 0;
    int* tids = nullptr;
    // On failure tids is normally still null, and deleting it anyway releases anything gathered.
    if (!SORVANT_PMU::GetChildTidRecursive(path.c_str(), &tids, count)) {
        delete[] tids;
        *count = 0;
        return nullptr;
    }
    return tids;
}

int64_t GetCurrentTime(void)
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 1000000 give milliseconds since the Unix epoch by the system clock,
    // which can jump when the clock is set.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
}
}
