/*
 * Shared helpers of the PMU library: finding the trace-event directory, raising the open-file
 * limit, resolving and reading small files, listing directories, parsing a leading integer and
 * telling call-chain markers from addresses. ReadFirstWord chains GetRealPath, IsValidPath and an
 * ifstream read, so a path that does not resolve to a readable file fails before any open is
 * tried.
 */
#include "pmu/common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SORVANT_PMU
{
namespace
{

// Headroom left above the descriptors a task asked for (standard streams, the epoll set, files).
const unsigned long FD_MARGIN = 50;

// PERF_CONTEXT_HV, _KERNEL, _USER, _GUEST, _GUEST_KERNEL, _GUEST_USER and _MAX.
const unsigned long CALLCHAIN_CONTEXT_MARKERS[] = {
    static_cast<unsigned long>(-32),   static_cast<unsigned long>(-128),  static_cast<unsigned long>(-512),
    static_cast<unsigned long>(-2048), static_cast<unsigned long>(-2176), static_cast<unsigned long>(-2560),
    static_cast<unsigned long>(-4095),
};

} // namespace

std::string GetTraceEventDir()
{
    // The tracefs location is tried first, and the debugfs one only when it is absent.
    if (ExistPath(TRACE_EVENT_PATH)) {
        return TRACE_EVENT_PATH;
    }
    if (ExistPath(TRACE_DEBUG_EVENT_PATH)) {
        return TRACE_DEBUG_EVENT_PATH;
    }
    return "";
}

int RaiseNumFd(unsigned long fdCount)
{
    struct rlimit limit {
    };
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1023;
    }
    // The test is strict: with fdCount 100 the soft limit must exceed 150, so a soft limit of
    // exactly 150 still reaches setrlimit, which sets it to 150 again.
    if (limit.rlim_cur > fdCount + FD_MARGIN) {
        return 0;
    }
    // Only fdCount is compared with the hard limit, so for fdCount 100 a hard limit of 120 passes
    // and the soft limit becomes 120, short of the margin.
    if (limit.rlim_max < fdCount) {
        return 1022;
    }
    unsigned long wanted = fdCount + FD_MARGIN;
    limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 1023;
}

bool ExistPath(const std::string& path)
{
    struct stat info {
    };
    return stat(path.c_str(), &info) == 0;
}

bool IsValidPath(const std::string& path)
{
    return !path.empty();
}

std::string GetRealPath(std::string path)
{
    char resolved[PATH_MAX];
    // An existing file the process cannot read also gives "".
    if (realpath(path.c_str(), resolved) == nullptr || access(resolved, R_OK) != 0) {
        return "";
    }
    return resolved;
}

bool IsValidIp(unsigned long ip)
{
    for (unsigned long marker : CALLCHAIN_CONTEXT_MARKERS) {
        if (ip == marker) {
            return false;
        }
    }
    return true;
}

bool ListDirEntries(const std::string& dir, unsigned char type, std::vector<std::string>& names)
{
    DirPtr handle(opendir(dir.c_str()));
    if (!handle) {
        return false;
    }
    while (dirent* entry = readdir(handle.get())) {
        if (entry->d_type == type) {
            names.emplace_back(entry->d_name);
        }
    }
    return true;
}

bool ParseLeadingInt(const std::string& text, int& value)
{
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so a leftover ERANGE from an earlier call would reject a
    // good number.
    errno = 0;
    long number = std::strtol(start, &end, 10);
    // long can be wider than int, so a value such as 3000000000 converts but is refused here.
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool ReadFirstWord(const std::string& path, std::string& word)
{
    std::string real = GetRealPath(path);
    if (!IsValidPath(real)) {
        return false;
    }
    std::ifstream file(real);
    if (!file.is_open()) {
        return false;
    }
    word.clear();
    return static_cast<bool>(file >> word);
}

} // namespace SORVANT_PMU
