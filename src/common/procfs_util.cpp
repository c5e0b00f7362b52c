/*
 * Reads Linux procfs and sysfs files to report SMT and NUMA-balancing state, free memory per node,
 * a CPU's package and the CPU type, and, for processes and threads, their name, parent, command
 * line, memory spread over nodes and start time. Most readers open a file and hand its stream or
 * text to a separate Parse function, so each parser can be fed any stream. A task is identified by
 * its state and start time from its stat line, so that a reused id is not taken for the task first
 * seen. Failure is reported as false, 0, -1, an empty string or CPU_TYPE_UNKNOWN.
 */
#include "src/common/procfs_util.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "src/common/util.h"

#include <safeclib/safe_str_lib.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <sstream>

// The kernel's automatic NUMA-balancing switch, read by ProcfsIsNbEnable and written by
// ProcfsChangeNbState.
const char* const NB_PATH = "/proc/sys/kernel/numa_balancing";

namespace
{

const char* const SMT_ACTIVE_PATH = "/sys/devices/system/cpu/smt/active";
const char* const CPUINFO_PATH = "/proc/cpuinfo";
const char* const VERSION_PATH = "/proc/version";
// Returned whenever the CPU is not one of the three recognised parts; it differs from the results
// 0, 1 and 2.
const int CPU_TYPE_UNKNOWN = 4;

// True only if the file can be read and the word read from it is exactly "1"; an unreadable file
// counts as false.
bool FirstWordIsOne(const char* path)
{
    std::string word;
    return ReadStrFromFile(path, word) && word == "1";
}

// "/proc/<pid>/<file>", the pid in decimal as the caller's type writes it.
template <typename Pid> std::string ProcPath(Pid pid, const char* file)
{
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// Reads the way a fixed line buffer does: a line longer than `maxLen` comes back in pieces.
bool NextPiece(std::istream& in, std::string& rest, std::string& piece, size_t maxLen)
{
    // The leftover of a long line is handed out before another line is read; with maxLen 254, a
    // 600-character line comes back as pieces of 254, 254 and 92 characters, without its newline.
    if (rest.empty() && !std::getline(in, rest)) {
        return false;
    }
    piece = rest.substr(0, maxLen);
    rest.erase(0, piece.size());
    return true;
}

// A stat line is short: the name has at most 16 bytes and every other field is a number.
const size_t TASK_STAT_MAX = 4096;

bool ReadTaskStat(int dirFd, const std::string& path, TaskStat& stat)
{
    // Read for every thread in every tune cycle: a descriptor and a bounded read, not a stream.
    UniqueFd fd;
    std::string text;
    // Text longer than the bound is rejected rather than parsed in part.
    if (OpenRegularFileAt(dirFd, path.c_str(), O_RDONLY, fd) != 0 || !ReadUpTo(fd.Get(), TASK_STAT_MAX, text) ||
        text.size() > TASK_STAT_MAX) {
        return false;
    }
    // Only the first line is parsed; with no newline, find gives npos and min keeps the whole
    // text.
    text.resize(std::min(text.find('\n'), text.size()));
    return ParseTaskStat(text, stat);
}

// Whether `stat` is of the task that started at `startTime` and has not ended: a zombie holds its id and start
// time until it is reaped.
bool IsLiveSince(const TaskStat& stat, uint64_t startTime)
{
    return !stat.IsZombie() && stat.startTime == startTime;
}

// The next blank-separated field of `line` at or after `at`: [begin, at) on return.
bool NextField(const std::string& line, size_t& at, size_t& begin)
{
    // The cast to unsigned char keeps isspace defined for bytes above 127.
    const auto blank = [&line](size_t i) { return std::isspace(static_cast<unsigned char>(line[i])) != 0; };
    while (at < line.size() && blank(at)) {
        ++at;
    }
    begin = at;
    while (at < line.size() && !blank(at)) {
        ++at;
    }
    // False once only blanks remain; for "a  bc" with at = 1, the blanks are skipped, begin
    // becomes 3 and at becomes 5.
    return at > begin;
}

std::string TrimBlanksLeft(const std::string& text)
{
    // Only spaces and tabs are trimmed; a text made only of these becomes empty.
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits only, at most 32 bits; an empty text is 0.
bool DigitsToUint(const std::string& text, size_t begin, size_t end, unsigned& value)
{
    unsigned long long v = 0;
    for (size_t i = begin; i < end; ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after every digit, so "4294967295" passes and "4294967296" fails on its last
        // digit; v stays far below the unsigned long long limit.
        if (v > UINT_MAX) {
            return false;
        }
    }
    value = static_cast<unsigned>(v);
    return true;
}

} // namespace

bool IsSmtEnable()
{
    return FirstWordIsOne(SMT_ACTIVE_PATH);
}

bool ProcfsIsNbEnable()
{
    return FirstWordIsOne(NB_PATH);
}

void ProcfsChangeNbState(bool off)
{
    UniqueFd out;
    // Disabling writes the single byte "0" and enabling writes "1". Nothing is returned, so the
    // caller cannot tell whether the switch changed.
    if (OpenRegularFileAt(AT_FDCWD, NB_PATH, O_WRONLY | O_TRUNC, out) == 0) {
        WriteAll(out.Get(), off ? "0" : "1", 1);
    }
}

unsigned long ParseMemFree(std::istream& meminfo)
{
    // Long lines are split as if by a fixed buffer; only a piece with "MemFree" before its first
    // ':' is used.
    const size_t MEMINFO_LINE_MAX = 254;
    std::string rest;
    std::string line;
    while (NextPiece(meminfo, rest, line, MEMINFO_LINE_MAX)) {
        size_t colon = line.find(':');
        // The key is searched, not compared, because node files prefix it, as in "Node 0 MemFree:
        // 123456 kB", which gives 123456; the unit is not read.
        if (colon == std::string::npos || line.substr(0, colon).find("MemFree") == std::string::npos) {
            continue;
        }
        std::istringstream value(line.substr(colon + 1));
        std::string word;
        value >> word;
        return std::strtoul(word.c_str(), nullptr, 10);
    }
    // No MemFree line gives 0, the same as a node with no free memory.
    return 0;
}

unsigned long GetNumaFreeMem(int node)
{
    RegularFileStream in("/sys/devices/system/node/node" + std::to_string(node) + "/meminfo");
    // An unreadable file, such as one for a node that does not exist, also gives 0.
    return in.IsOpen() ? ParseMemFree(in) : 0;
}

int GetCpuPhyPacketId(const unsigned& cpu)
{
    std::string word;
    unsigned id = 0;
    if (!ReadStrFromFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id", word) ||
        !StringToUint(word, id) || id > INT_MAX) {
        return -1;
    }
    return static_cast<int>(id);
}

int ParseCpuType(std::istream& cpuinfo)
{
    const size_t CPUINFO_PIECE_MAX = 127;
    const unsigned IMPLEMENTER = 0x48;
    const unsigned PART_GEN0 = 0xd01;
    const unsigned PART_GEN1 = 0xd02;
    const unsigned PART_GEN2 = 0xd06;
    unsigned implementer = 0;
    unsigned part = 0;
    // The first two recognised lines decide the result: "CPU implementer : 0x48" followed by "CPU
    // part : 0xd02" returns 1. "cpu family" and "model" lines are read as decimals into the same
    // two slots and compared with the same constants.
    int recognised = 0;
    std::string rest;
    std::string line;
    while (NextPiece(cpuinfo, rest, line, CPUINFO_PIECE_MAX)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The value starts two characters after the ':'; a line that ends earlier has none.
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        bool hex = true;
        unsigned* target = nullptr;
        if (line.find("CPU implementer") != std::string::npos) {
            target = &implementer;
        } else if (line.find("CPU part") != std::string::npos) {
            target = &part;
        } else if (line.find("cpu family") != std::string::npos) {
            hex = false;
            target = &implementer;
        } else if (line.find("model") != std::string::npos && !value.empty() && IsDigit(value[0])) {
            hex = false;
            target = &part;
        } else {
            continue;
        }
        if (hex) {
            // A value that does not parse leaves the target unchanged but still counts as one of
            // the two recognised lines.
            sscanf_s(value.c_str(), "%x", target);
        } else {
            int dec = 0;
            if (sscanf_s(value.c_str(), "%d", &dec) == 1) {
                *target = static_cast<unsigned>(dec);
            }
        }
        if (++recognised == 2) {
            if (implementer != IMPLEMENTER) {
                return CPU_TYPE_UNKNOWN;
            }
            switch (part) {
            case PART_GEN0:
                return 0;
            case PART_GEN1:
                return 1;
            case PART_GEN2:
                return 2;
            default:
                return CPU_TYPE_UNKNOWN;
            }
        }
    }
    return CPU_TYPE_UNKNOWN;
}

int ProcfsGetCpuType()
{
    RegularFileStream in(CPUINFO_PATH);
    return in.IsOpen() ? ParseCpuType(in) : CPU_TYPE_UNKNOWN;
}

std::string ProcfsGetComm(int pid)
{
    std::string comm;
    if (!ReadStrFromFile(ProcPath(pid, "comm"), comm)) {
        // "_unknown" is returned when the file cannot be read, for example after the process has
        // exited.
        return "_unknown";
    }
    return comm;
}

bool ParseProcStatus(std::istream& statusFile, ProcStatus& status)
{
    bool haveName = false;
    bool havePpid = false;
    std::string line;
    // Reading stops as soon as both fields are found.
    while (!(haveName && havePpid) && std::getline(statusFile, line)) {
        size_t colon = line.find(':');
        // A key with nothing after its colon is skipped, so a bare "Name:" never counts.
        if (colon == std::string::npos || colon + 1 >= line.size()) {
            continue;
        }
        std::string value = TrimBlanksLeft(line.substr(colon + 1));
        // The key must start the line; for "PPid:\t1" the trimmed value is "1".
        if (line.compare(0, 5, "Name:") == 0) {
            status.name = value;
            haveName = true;
        } else if (line.compare(0, 5, "PPid:") == 0) {
            unsigned ppid = 0;
            if (StringToUint(value, ppid)) {
                status.ppid = ppid;
                havePpid = true;
            }
        }
    }
    // On failure, status may be partly written, with a name but no ppid.
    return haveName && havePpid;
}

bool GetProcStatus(unsigned long pid, ProcStatus& status)
{
    RegularFileStream in(ProcPath(pid, "status"));
    return in.IsOpen() && ParseProcStatus(in, status);
}

bool GetTaskStat(int tid, TaskStat& stat)
{
    // A zero or negative id is refused before any path is built.
    return tid > 0 && ReadTaskStat(AT_FDCWD, ProcPath(tid, "stat"), stat);
}

bool GetThreadStat(int pid, int tid, TaskStat& stat)
{
    return pid > 0 && tid > 0 && ReadTaskStat(AT_FDCWD, ProcPath(pid, "task/") + std::to_string(tid) + "/stat", stat);
}

bool GetTaskStatAt(int taskDir, TaskStat& stat)
{
    // The stat file is opened relative to the caller's open task directory rather than by a path
    // that is looked up again by id.
    return ReadTaskStat(taskDir, "stat", stat);
}

bool IsSameLiveTask(int tid, uint64_t startTime)
{
    TaskStat stat;
    return GetTaskStat(tid, stat) && IsLiveSince(stat, startTime);
}

bool IsSameLiveTaskAt(int taskDir, uint64_t startTime)
{
    TaskStat stat;
    return GetTaskStatAt(taskDir, stat) && IsLiveSince(stat, startTime);
}

bool ParseTaskStat(const std::string& line, TaskStat& stat)
{
    // "pid (comm) state ppid ...": the name ends at the last parenthesis; the start time is the 22nd field,
    // the 20th after the state.
    const size_t nameEnd = line.rfind(')');
    // rfind copes with names that contain ')': in "12 (a) b) S 1 ..." the name ends at the last
    // ')'. At least a blank and one more character must follow.
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
        return false;
    }
    size_t at = nameEnd + 2;
    size_t begin = 0;
    // The state must be exactly one character.
    if (!NextField(line, at, begin) || at - begin != 1) {
        return false;
    }
    const char state = line[begin];
    // The state is field 3 and the start time is field 22, so fields 4 to 21, which are 18 fields,
    // are skipped.
    const int FIELDS_BEFORE_START_TIME = 18;
    for (int i = 0; i < FIELDS_BEFORE_START_TIME; ++i) {
        if (!NextField(line, at, begin)) {
            return false;
        }
    }
    // Digits only, and at most 20 of them, which is the width of the largest 64-bit value; ERANGE
    // catches 20-digit values above it.
    if (!NextField(line, at, begin) || at - begin > 20 ||
        !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(begin), line.begin() + static_cast<std::ptrdiff_t>(at),
                     IsDigit)) {
        return false;
    }
    // errno is cleared first so that an ERANGE left by an earlier call is not mistaken for an
    // overflow here.
    errno = 0;
    const unsigned long long value = strtoull(line.c_str() + begin, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    // stat is written only when the whole line has parsed.
    stat.state = state;
    stat.startTime = value;
    return true;
}

std::string ParseCmdline(const std::string& raw)
{
    std::string result;
    bool programSeen = false;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        if (end > start) {
            if (programSeen) {
                if (!result.empty()) {
                    result += ' ';
                }
                result.append(raw, start, end - start);
            }
            programSeen = true;
        }
        start = end + 1;
    }
    return result;
}

std::string GetCmdline(int pid)
{
    RegularFileStream in(ProcPath(pid, "cmdline"));
    if (!in.IsOpen()) {
        return "";
    }
    // The whole file is read, including its NUL separators; the extra parentheses make this a
    // variable, not a function declaration.
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseCmdline(raw);
}

void ParseNumaMaps(std::istream& numaMaps, std::vector<unsigned int>& pages)
{
    std::string line;
    while (std::getline(numaMaps, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word; // the mapping's address
        while (words >> word) {
            size_t eq = word.find('=');
            unsigned node = 0;
            unsigned count = 0;
            // Only a well-formed N<node>=<pages> for a node inside the table counts; anything
            // else (a file name with blanks, sparse node numbers) must not write outside it.
            if (word[0] != 'N' || eq == std::string::npos || !DigitsToUint(word, 1, eq, node) ||
                !DigitsToUint(word, eq + 1, word.size(), count) || node >= pages.size()) {
                continue;
            }
            // For "7f00 default anon=3 N0=2 N1=1", pages[0] gains 2 and pages[1] gains 1; "anon=3"
            // is skipped because it does not start with 'N'.
            pages[node] += count;
        }
    }
}

bool ProcessGetMemDistribution(int pid, std::vector<unsigned int>& pages, int nodeCount)
{
    // The table is zeroed and sized before the file is opened, so a failed open leaves all zeros;
    // a nodeCount of zero or less gives an empty table in which every entry is skipped.
    pages.assign(nodeCount > 0 ? static_cast<size_t>(nodeCount) : 0, 0);
    RegularFileStream in(ProcPath(pid, "numa_maps"));
    if (!in.IsOpen()) {
        return false;
    }
    ParseNumaMaps(in, pages);
    return true;
}

// "Linux version 5.10.0-x (...)" gives "5.10". A version word with only one dot is returned whole,
// and a version word with no blank after it gives "".
std::string ParseKernelVersion(const std::string& firstLine)
{
    const std::string MARKER = "Linux version ";
    size_t pos = firstLine.find(MARKER);
    if (pos == std::string::npos) {
        return "";
    }
    size_t start = pos + MARKER.size();
    size_t blank = firstLine.find(' ', start);
    if (blank == std::string::npos) {
        return "";
    }
    std::string word = firstLine.substr(start, blank - start);
    size_t firstDot = word.find('.');
    if (firstDot == std::string::npos) {
        return "";
    }
    return word.substr(0, word.find('.', firstDot + 1));
}

std::string GetKernelVersion()
{
    RegularFileStream in(VERSION_PATH);
    std::string line;
    // Only the first line of the file is read.
    if (!in.IsOpen() || !std::getline(in, line)) {
        return "";
    }
    return ParseKernelVersion(line);
}
