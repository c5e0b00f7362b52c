#include "src/tune/change_record.h"

#include "src/common/logger.h"
#include "src/common/procfs_util.h"
#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "src/common/util.h"
#include "src/tune/cpuset_mount.h"
#include "src/tune/kernel_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace
{

// More CPUs than any list or mask of this machine can name; a value beyond is not a CPU set.
const size_t CPU_VALUE_LIMIT = 65536;
// Passes over a cgroup's processes before its removal gives up: processes that keep forking new ones
// into it must not hold the daemon's start or exit.
const int MAX_REMOVAL_PASSES = 100;
// The record is rewritten whole once this many lines exceed twice the live changes.
const size_t COMPACT_SLACK = 256;
// The end of the name of a file a rewrite makes when "<record>.new" cannot be used: mkostemp's six
// letters or digits.
const char* const UNIQUE_SUFFIX = ".XXXXXX";
const size_t UNIQUE_LETTERS = 6;
// A cgroup's process list at its longest: pid_max is at most 2^22, seven digits and a line end each.
const size_t PROCS_LIMIT = 8 * (size_t{1} << 22);
const char* const PROCS_FILE = "cgroup.procs";

// A backslash is written doubled, so that a value may hold one; no value the record holds has a control
// byte (ChangeRecord refuses one), so a tab and a line end only ever end a field and a line.
std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\\') {
            out += c;
        }
    }
    return out;
}

bool Unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && (++i == text.size() || text[i] != '\\')) {
            return false;
        }
        out += text[i];
    }
    return true;
}

bool IsControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool HasControlByte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), IsControlByte);
}

// `text` for a log line, each control byte shown as "\x" and two hexadecimal digits.
std::string Printable(const std::string& text)
{
    static const char* const DIGITS = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        if (!IsControlByte(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += std::string("\\x") + DIGITS[byte >> 4] + DIGITS[byte & 0xf];
    }
    return out;
}

// The tab-separated fields of one line of the record: at most MAX of them are kept, and a line of more has
// a count above MAX.
struct LineFields {
    static const size_t MAX = 8;
    std::string_view at[MAX];
    size_t count = 0;
};

LineFields SplitTabs(std::string_view line)
{
    LineFields fields;
    while (true) {
        const size_t tab = line.find('\t');
        if (fields.count < LineFields::MAX) {
            fields.at[fields.count] = line.substr(0, tab);
        }
        if (++fields.count > LineFields::MAX || tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

bool ParseUint64(std::string_view text, uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    uint64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (parsed > (UINT64_MAX - digit) / 10) {
            return false;
        }
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

bool ParseTid(std::string_view text, int& tid)
{
    uint64_t value = 0;
    if (!ParseUint64(text, value) || value > INT_MAX) {
        return false;
    }
    tid = static_cast<int>(value);
    return true;
}

std::string FormatIdentity(const FileIdentity& identity)
{
    return std::to_string(static_cast<uint64_t>(identity.device)) + ":" +
           std::to_string(static_cast<uint64_t>(identity.inode));
}

// "<device>:<inode>", each in decimal and within its type.
bool ParseIdentity(std::string_view text, FileIdentity& identity)
{
    const size_t colon = text.find(':');
    uint64_t device = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos || !ParseUint64(text.substr(0, colon), device) ||
        !ParseUint64(text.substr(colon + 1), inode)) {
        return false;
    }
    identity.device = static_cast<dev_t>(device);
    identity.inode = static_cast<ino_t>(inode);
    return static_cast<uint64_t>(identity.device) == device && static_cast<uint64_t>(identity.inode) == inode;
}

const char* FormWord(ValueForm form)
{
    switch (form) {
    case ValueForm::CPU_LIST:
        return "list";
    case ValueForm::CPU_MASK:
        return "mask";
    case ValueForm::TEXT:
        break;
    }
    return "text";
}

bool ParseForm(std::string_view word, ValueForm& form)
{
    if (word == "text") {
        form = ValueForm::TEXT;
    } else if (word == "list") {
        form = ValueForm::CPU_LIST;
    } else if (word == "mask") {
        form = ValueForm::CPU_MASK;
    } else {
        return false;
    }
    return true;
}

std::string KeyOf(const RecordedChange& change)
{
    switch (change.kind) {
    case RecordedChange::THREAD:
        return "t " + std::to_string(change.task.tid);
    case RecordedChange::DIRECTORY:
        return "d " + change.path;
    case RecordedChange::FILE:
        break;
    }
    return "f " + change.path;
}

// The line that ends a key: "-", then the key's kind letter and its path or thread id.
std::string DropLine(const std::string& key)
{
    return "-\t" + key.substr(0, 1) + "\t" + Escape(key.substr(2)) + "\n";
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

bool ParseCpuList(const std::string& text, std::vector<bool>& cpus)
{
    std::istringstream in(text);
    std::string range;
    while (std::getline(in, range, ',')) {
        if (range.empty()) {
            continue;
        }
        const size_t dash = range.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        if (dash == std::string::npos) {
            if (!ParseUint64(range, first)) {
                return false;
            }
            last = first;
        } else if (!ParseUint64(range.substr(0, dash), first) || !ParseUint64(range.substr(dash + 1), last) ||
                   last < first) {
            return false;
        }
        if (last >= CPU_VALUE_LIMIT) {
            return false;
        }
        for (uint64_t cpu = first; cpu <= last; ++cpu) {
            cpus[cpu] = true;
        }
    }
    return true;
}

bool ParseCpuMask(const std::string& text, std::vector<bool>& cpus)
{
    // Hexadecimal words of 32 CPUs, most significant first, separated by commas, as the kernel parses a mask
    // (bitmap_parse): each word stands for its own 32 CPUs however many digits it has, so the daemon's "1,0" and
    // the kernel's "01,00000000" are the same mask. Empty words count for nothing.
    const size_t wordBits = 32;
    const size_t wordDigits = wordBits / 4;
    size_t word = 0;
    bool anyDigit = false;
    size_t end = text.size();
    while (end > 0) {
        const size_t comma = text.rfind(',', end - 1);
        const size_t start = comma == std::string::npos ? 0 : comma + 1;
        if (end > start) {
            if (end - start > wordDigits || (word + 1) * wordBits > CPU_VALUE_LIMIT) {
                return false;
            }
            size_t bit = word * wordBits;
            for (size_t at = end; at > start; --at, bit += 4) {
                const char c = text[at - 1];
                if (!isxdigit(static_cast<unsigned char>(c))) {
                    return false;
                }
                const int nibble = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
                for (size_t i = 0; i < 4; ++i) {
                    cpus[bit + i] = cpus[bit + i] || ((nibble >> i) & 1) != 0;
                }
            }
            anyDigit = true;
            ++word;
        }
        if (comma == std::string::npos) {
            break;
        }
        end = comma;
    }
    return anyDigit;
}

bool IsNumber(const std::string& text)
{
    unsigned value = 0;
    return StringToUint(text, value);
}

// The processes a cgroup directory lists.
bool ReadPids(int dirFd, std::vector<int>& pids)
{
    UniqueFd file;
    std::string text;
    if (OpenRegularFileAt(dirFd, PROCS_FILE, O_RDONLY | O_NOFOLLOW, file) != 0 ||
        !ReadUpTo(file.Get(), PROCS_LIMIT, text) || text.size() > PROCS_LIMIT) {
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned pid = 0;
        if (StringToUint(line, pid) && pid > 0 && pid <= INT_MAX) {
            pids.push_back(static_cast<int>(pid));
        }
    }
    return true;
}

bool RestoreFile(const RecordedChange& change, DirectoryWalk& walk)
{
    std::string name;
    const int dir = walk.OpenParent(change.path, name);
    if (dir < 0) {
        return false;
    }
    // The directory opened is the one checked, read and written in: a cgroup's by its identity, a thread's
    // (the only files of a task) by the start time read through it.
    FileIdentity found;
    if (change.dir && (!ReadFileIdentity(dir, found) || found != *change.dir)) {
        return false;
    }
    if (change.task.tid != 0 && !IsSameLiveTaskAt(dir, change.task.startTime)) {
        return false;
    }
    std::string now;
    if (!ReadKernelValue(dir, name, now) || !SameRecordedValue(change.form, now, change.written)) {
        return false;
    }
    return WriteKernelFile(dir, name, change.original) == KernelWrite::DONE;
}

std::vector<RecordedChange> InOrder(const ChangeRecord::LiveChanges& live)
{
    std::vector<std::pair<uint64_t, const RecordedChange*>> byOrder;
    for (const auto& entry : live) {
        byOrder.emplace_back(entry.second.first, &entry.second.second);
    }
    std::sort(byOrder.begin(), byOrder.end());
    std::vector<RecordedChange> changes;
    for (const auto& entry : byOrder) {
        changes.push_back(*entry.second);
    }
    return changes;
}

// The CPUs of the first of `files` (EffectiveCpusFiles: a cgroup's effective CPU list, then those above it) whose
// list is not empty, read only from a cgroup file system. The kernel climbs further, while a cpuset's effective CPUs
// hold no online CPU (guarantee_online_cpus): a list here that names only CPUs gone offline is taken as it stands.
bool ReadEffectiveCpus(const std::vector<std::string>& files, std::vector<bool>& cpus)
{
    for (const std::string& file : files) {
        UniqueFd parent;
        std::string name;
        struct statfs info {
        };
        std::string list;
        if (!OpenParentWithoutLinks(file, parent, name) || fstatfs(parent.Get(), &info) != 0 ||
            (info.f_type != CGROUP_SUPER_MAGIC && info.f_type != CGROUP2_SUPER_MAGIC) ||
            !ReadKernelValue(parent.Get(), name, list) || !ParseCpuValue(ValueForm::CPU_LIST, list, cpus)) {
            return false;
        }
        if (std::find(cpus.begin(), cpus.end(), true) != cpus.end()) {
            return true;
        }
    }
    return false;
}

// The CPUs the cpuset of a task allows it (cpuset_cpus_allowed, which bounds every sched_setaffinity of it), read
// once a repair needs them: the cpuset /proc names for the task, under the hierarchy's mount.
class CpusetBounds
{
public:
    // Of the task whose /proc directory is `taskDir`; false when they cannot be read.
    bool CpusOf(int taskDir, std::vector<bool>& cpus)
    {
        UniqueFd file;
        std::string text;
        if (OpenRegularFileAt(taskDir, "cpuset", O_RDONLY, file) != 0 || !ReadUpTo(file.Get(), PATH_MAX, text) ||
            text.size() > PATH_MAX || text.size() < 2 || text.front() != '/' || text.back() != '\n') {
            return false;
        }
        text.pop_back();
        if (!mounts) {
            mounts = CpusetMounts();
        }
        return ReadEffectiveCpus(EffectiveCpusFiles(*mounts, text), cpus);
    }

private:
    std::optional<std::vector<CpusetMount>> mounts;
};

// Whether a thread that holds `now` holds what the kernel made of a bind to `recorded`: the recorded CPUs, or
// those of them its cpuset allows (__sched_setaffinity keeps only those). Where the cpuset cannot be read, only
// the recorded CPUs themselves count.
bool HoldsBinding(int taskDir, const std::string& recorded, const cpu_set_t& now, CpusetBounds& bounds)
{
    std::vector<bool> made;
    std::vector<bool> held;
    if (!ParseCpuValue(ValueForm::CPU_LIST, recorded, made) ||
        !ParseCpuValue(ValueForm::CPU_LIST, CpuSetToList(now), held)) {
        return false;
    }
    if (held == made) {
        return true;
    }
    std::vector<bool> allowed;
    if (!bounds.CpusOf(taskDir, allowed)) {
        return false;
    }
    for (size_t cpu = 0; cpu < made.size(); ++cpu) {
        made[cpu] = made[cpu] && allowed[cpu];
    }
    return held == made;
}

bool ReleaseThread(const RecordedChange& change, CpusetBounds& bounds)
{
    // Most threads of a dead daemon's record have ended by the start after it: a signal 0 tells so without a
    // look up of a path under /proc.
    if (kill(change.task.tid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A thread id names the thread's own directory under /proc, as a process id does: the start time checked and
    // the cpuset read are that directory's.
    const UniqueFd task(open(("/proc/" + std::to_string(change.task.tid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (task.Get() < 0 || !IsSameLiveTaskAt(task.Get(), change.task.startTime)) {
        return false;
    }
    cpu_set_t now;
    CPU_ZERO(&now);
    if (sched_getaffinity(change.task.tid, sizeof(now), &now) != 0 ||
        !HoldsBinding(task.Get(), change.written, now, bounds)) {
        return false;
    }
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        CPU_SET(cpu, &all);
    }
    return sched_setaffinity(change.task.tid, sizeof(all), &all) == 0;
}

// A file made anew at `path`, for this process alone: what stands there (a record a crash left, a link,
// another file's hard link, a FIFO) is removed, never written through. -1 with errno when it cannot be made.
int CreateAnew(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A file of a name no other file has, beside `path`: nothing made beforehand can block it. Its name goes
// to `made`; -1 with errno when it cannot be made.
int CreateUnique(const std::string& path, std::string& made)
{
    std::string name = path + UNIQUE_SUFFIX;
    // O_EXCL, which mkostemp adds, never follows a link; the mode is 0600.
    const int fd = mkostemp(name.data(), O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        made = name;
    }
    return fd;
}

// Whether the file system of `fd` has a block free; true when it cannot be asked.
bool HasFreeBlock(int fd)
{
    struct statfs info {
    };
    return fstatfs(fd, &info) != 0 || info.f_bfree > 0;
}

// Whether the file `change` names is gone: its directory is no more, or is another than the one written (a
// cgroup made again, a thread's directory now of another thread or of none). A directory that cannot be
// looked at just now is taken as there.
bool IsGone(const RecordedChange& change)
{
    const UniqueFd dir(OpenDirectoryOf(change.path));
    if (dir.Get() < 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    FileIdentity found;
    if (change.dir) {
        return ReadFileIdentity(dir.Get(), found) && found != *change.dir;
    }
    return change.task.tid != 0 && !IsSameLiveTaskAt(dir.Get(), change.task.startTime);
}

// `change` with only its texts that hold a control byte: a refusal of the same file for the same offence.
RecordedChange Offence(RecordedChange change)
{
    for (std::string* text : {&change.original, &change.written}) {
        if (!HasControlByte(*text)) {
            text->clear();
        }
    }
    return change;
}

// The change of thread `thread` bound to `cpus`.
RecordedChange ThreadChange(const TaskIdentity& thread, const cpu_set_t& cpus)
{
    RecordedChange change;
    change.kind = RecordedChange::THREAD;
    change.form = ValueForm::CPU_LIST;
    change.written = CpuSetToList(cpus);
    change.task = thread;
    return change;
}

// Removes the regular files CreateUnique made beside `path` that a crash during a rewrite left: at most one
// stays behind a daemon, and none piles up over many.
void RemoveUniqueFiles(const std::string& path)
{
    const std::string dir = DirectoryOf(path);
    const std::string prefix = FileNameOf(path) + ".";
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) {
        return;
    }
    while (const dirent* entry = readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + UNIQUE_LETTERS || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        const std::string left = dir + "/" + std::string(name);
        struct stat info {
        };
        if (lstat(left.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            unlink(left.c_str());
        }
    }
}

// Moves every process of the cgroup directory `name` in `parent` into `parent` and removes the directory, as
// RemoveCgroupDirectory does.
bool RemoveCgroupDirectoryAt(int parent, const std::string& name)
{
    UniqueFd dir(openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        return false;
    }
    std::vector<int> moved;
    for (int pass = 0; pass < MAX_REMOVAL_PASSES; ++pass) {
        std::vector<int> pids;
        if (!ReadPids(dir.Get(), pids) || pids.empty()) {
            return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
        }
        // A process written out in the last pass and still listed is one the kernel does not move.
        for (int pid : pids) {
            if (std::find(moved.begin(), moved.end(), pid) != moved.end()) {
                return false;
            }
        }
        for (int pid : pids) {
            // A process that has exited since the list was read has nothing left to move.
            if (WriteKernelFile(parent, PROCS_FILE, std::to_string(pid)) != KernelWrite::DONE && errno != ESRCH) {
                return false;
            }
        }
        moved = pids;
    }
    return false;
}

} // namespace

ChangeRecord::ChangeRecord() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_COMMON)) {}

ChangeRecord& ChangeRecord::GetInstance()
{
    static ChangeRecord instance;
    return instance;
}

ChangeRecord::~ChangeRecord()
{
    if (fd >= 0) {
        close(fd);
    }
}

bool ChangeRecord::Open(const std::string& recordPath)
{
    // The process's start time, as another process reads it in /proc/<pid>/stat. Asked of its main
    // thread's own file: a user-mode emulator of another architecture passes that through, where it makes
    // up the stat of the process it runs.
    TaskStat self;
    if (!GetThreadStat(getpid(), getpid(), self)) {
        errno = ESRCH;
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    live.clear();
    order = 0;
    path = recordPath;
    ownerLine = "o\t" + std::to_string(getpid()) + "\t" + std::to_string(self.startTime) + "\n";
    due.clear();
    refusals.clear();
    retryAfterLines = 0;
    nextRefused = false;
    rewriteFailing = false;
    appendFailure = 0;
    lost = false;
    cutShort = false;
    RemoveUniqueFiles(path);
    // What stands at the path (a dead daemon's record, a FIFO, a link) is removed, not opened: the new
    // record is a file of its own.
    fd = CreateAnew(path);
    if (fd < 0) {
        return false;
    }
    if (!WriteAll(fd, ownerLine.data(), ownerLine.size())) {
        const int err = errno;
        close(fd);
        fd = -1;
        unlink(path.c_str());
        errno = err;
        return false;
    }
    linesWritten = 1;
    size = static_cast<off_t>(ownerLine.size());
    return true;
}

void ChangeRecord::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) {
        return;
    }
    close(fd);
    fd = -1;
    unlink(path.c_str());
    live.clear();
    due.clear();
    refusals.clear();
}

bool ChangeRecord::IsOpen() const
{
    std::lock_guard<std::mutex> guard(lock);
    return fd >= 0;
}

bool ChangeRecord::FileChanging(const std::string& filePath, ValueForm form, const std::string& original,
                                const std::string& written, const TaskIdentity& task,
                                const std::optional<FileIdentity>& dir)
{
    RecordedChange change;
    change.kind = RecordedChange::FILE;
    change.path = filePath;
    change.form = form;
    change.original = Trim(original);
    change.written = Trim(written);
    change.task = task;
    change.dir = dir;
    const std::string key = KeyOf(change);
    std::lock_guard<std::mutex> guard(lock);
    auto known = live.find(key);
    if (known != live.end() && known->second.second.task == task && known->second.second.dir == dir) {
        change.original = known->second.second.original;
    }
    return Keep(key, change);
}

void ChangeRecord::FileRestored(const std::string& filePath)
{
    std::lock_guard<std::mutex> guard(lock);
    Drop("f " + filePath);
}

bool ChangeRecord::ThreadBinding(const TaskIdentity& thread, const cpu_set_t& cpus)
{
    const RecordedChange change = ThreadChange(thread, cpus);
    std::lock_guard<std::mutex> guard(lock);
    return Keep(KeyOf(change), change);
}

void ChangeRecord::ThreadStillBound(const TaskIdentity& thread, const cpu_set_t& cpus)
{
    const RecordedChange change = ThreadChange(thread, cpus);
    const std::string key = KeyOf(change);
    std::lock_guard<std::mutex> guard(lock);
    auto known = live.find(key);
    if (fd < 0 || (known != live.end() && known->second.second == change)) {
        return;
    }
    // Kept whether or not its line goes through: the line the record ends on names the CPUs of the failed
    // bind, which a start after a crash would take for the thread's binding, and leave.
    if (known == live.end()) {
        live.emplace(key, std::make_pair(order++, change));
    } else {
        known->second.second = change;
    }
    if (Append(FormatRecordedChange(change))) {
        Wrote(key);
    } else {
        due.insert(key);
    }
}

void ChangeRecord::ThreadReleased(int tid)
{
    std::lock_guard<std::mutex> guard(lock);
    Drop("t " + std::to_string(tid));
}

bool ChangeRecord::DirectoryCreating(const std::string& dirPath)
{
    RecordedChange change;
    change.kind = RecordedChange::DIRECTORY;
    change.path = dirPath;
    std::lock_guard<std::mutex> guard(lock);
    return Keep(KeyOf(change), change);
}

void ChangeRecord::DirectoryRemoved(const std::string& dirPath)
{
    std::lock_guard<std::mutex> guard(lock);
    Drop("d " + dirPath);
}

std::vector<RecordedChange> ChangeRecord::Changes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return InOrder(live);
}

void ChangeRecord::KeepUp()
{
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) {
        return;
    }
    // Lines appended to a file the record's path does not lead to are lost to a start after a crash, which reads
    // that path: a record removed, renamed away (within its directory or out of it), or whose name another file
    // took.
    struct stat held {
    };
    struct stat named {
    };
    if (lost || (fstat(fd, &held) == 0 && !NamesHeldFile(AT_FDCWD, path, held, named))) {
        WriteAgain();
    }
    if (!lost && !due.empty()) {
        WriteDue();
        CompactWhenDue();
    }
    for (auto refusal = refusals.begin(); refusal != refusals.end();) {
        refusal = IsGone(refusal->second) ? refusals.erase(refusal) : std::next(refusal);
    }
}

bool ChangeRecord::Keep(const std::string& key, const RecordedChange& change)
{
    if (fd < 0) {
        return true;
    }
    // A line would only say again what the record holds: a policy that writes the same values every tune
    // period adds nothing, and does not refuse them on a full disk.
    auto known = live.find(key);
    if (known != live.end() && known->second.second == change) {
        refusals.erase(key);
        return true;
    }
    // What the record could not read back is not recorded, so not changed.
    if (HasControlByte(change.path) || HasControlByte(change.original) || HasControlByte(change.written)) {
        return Refuse(key, change);
    }
    if (!Append(FormatRecordedChange(change))) {
        return false;
    }
    refusals.erase(key);
    if (known == live.end()) {
        live.emplace(key, std::make_pair(order++, change));
    } else {
        known->second.second = change;
    }
    Wrote(key);
    return true;
}

bool ChangeRecord::Refuse(const std::string& key, const RecordedChange& change)
{
    // A policy tries the same change every tune period: said again, it would fill the log.
    RecordedChange offence = Offence(change);
    auto said = refusals.find(key);
    if (said != refusals.end() && said->second == offence) {
        errno = REFUSAL_SAID;
        return false;
    }
    log->logFunc(LOG_LEVEL_WARN, Printable(change.path) + " is not changed: the change record " + path +
                                     " cannot hold the control byte in its path or value.");
    refusals.insert_or_assign(key, std::move(offence));
    errno = EINVAL;
    return false;
}

void ChangeRecord::Drop(const std::string& key)
{
    if (fd < 0 || live.erase(key) == 0) {
        return;
    }
    due.erase(key);
    // A drop line that cannot be written leaves the change's line in the record, harmlessly: a start puts a
    // value back only where the machine still holds the value recorded as written, and an undone change
    // left the value found there (the same, when it was written over itself). The next compaction, which
    // writes what `live` holds, leaves the line out.
    if (Append(DropLine(key))) {
        Wrote(key);
    }
}

void ChangeRecord::Wrote(const std::string& key)
{
    due.erase(key);
    WriteDue();
    CompactWhenDue();
}

void ChangeRecord::WriteDue()
{
    for (auto key = due.begin(); key != due.end(); key = due.erase(key)) {
        const auto known = live.find(*key);
        if (known != live.end() && !Append(FormatRecordedChange(known->second.second))) {
            return;
        }
    }
}

bool ChangeRecord::Append(const std::string& line)
{
    if (lost) {
        errno = appendFailure;
        return false;
    }
    // Once the disk was full, a line is tried again only when it has a free block: a line short enough for
    // what is left of the last one would make some changes between others refused, and say each turn.
    if (appendFailure == ENOSPC && !HasFreeBlock(fd)) {
        errno = ENOSPC;
        return false;
    }
    // One write per line, so that a crash leaves at most the last line cut short, without its line end,
    // which the reader skips. A write a full disk cut short is cut off again at once: the next line must not
    // continue the part into a line of other values. A cut that failed is made before the next line.
    const bool written = (!cutShort || ftruncate(fd, size) == 0) && WriteAll(fd, line.data(), line.size());
    if (!written) {
        const int error = errno;
        cutShort = ftruncate(fd, size) != 0;
        LinesFailing(error);
        errno = error;
        return false;
    }
    cutShort = false;
    if (appendFailure != 0) {
        log->logFunc(LOG_LEVEL_INFO, "the change record " + path + " is written again.");
    }
    appendFailure = 0;
    size += static_cast<off_t>(line.size());
    ++linesWritten;
    return true;
}

void ChangeRecord::LinesFailing(int error)
{
    if (appendFailure == 0) {
        log->logFunc(LOG_LEVEL_WARN, "the change record " + path + " cannot be written: " + std::strerror(error) +
                                         "; changes it cannot hold are not made.");
    }
    appendFailure = error;
}

void ChangeRecord::CompactWhenDue()
{
    if (linesWritten > 2 * live.size() + COMPACT_SLACK && linesWritten >= retryAfterLines) {
        Compact();
    }
}

void ChangeRecord::Compact()
{
    std::string nextProblem;
    if (!Rewrite(WholeText(), nextProblem)) {
        if (!rewriteFailing) {
            log->logFunc(LOG_LEVEL_WARN, "the change record " + path + " cannot be compacted: " + std::strerror(errno) +
                                             "; it grows until a compaction succeeds.");
        }
        rewriteFailing = true;
        retryAfterLines = linesWritten + COMPACT_SLACK;
        return;
    }
    if (rewriteFailing) {
        log->logFunc(LOG_LEVEL_INFO, "the change record " + path + " is compacted again.");
    }
    rewriteFailing = false;
    retryAfterLines = 0;
    SayNextProblem(nextProblem);
}

void ChangeRecord::WriteAgain()
{
    if (!lost) {
        log->logFunc(LOG_LEVEL_WARN, "the change record " + path +
                                         " was removed, renamed away or replaced while tarvelin ran; it is written "
                                         "again from the changes in effect.");
    }
    std::string nextProblem;
    if (!Rewrite(WholeText(), nextProblem)) {
        LinesFailing(errno);
        lost = true;
        return;
    }
    if (appendFailure != 0) {
        log->logFunc(LOG_LEVEL_INFO, "the change record " + path + " is written again.");
    }
    appendFailure = 0;
    lost = false;
    SayNextProblem(nextProblem);
}

std::string ChangeRecord::WholeText() const
{
    std::string text = ownerLine;
    for (const RecordedChange& change : InOrder(live)) {
        text += FormatRecordedChange(change);
    }
    return text;
}

void ChangeRecord::SayNextProblem(const std::string& nextProblem)
{
    const std::string next = path + ".new";
    if (!nextProblem.empty() && !nextRefused) {
        log->logFunc(LOG_LEVEL_WARN, "the change record " + path + " cannot be compacted through " + next + ": " +
                                         nextProblem + "; a file of a unique name beside it serves until it can.");
    } else if (nextProblem.empty() && nextRefused) {
        log->logFunc(LOG_LEVEL_INFO, "the change record " + path + " is compacted through " + next + " again.");
    }
    nextRefused = !nextProblem.empty();
}

bool ChangeRecord::Rewrite(const std::string& text, std::string& nextProblem)
{
    std::string made = path + ".new";
    UniqueFd out(CreateAnew(made));
    if (out.Get() < 0) {
        nextProblem = std::strerror(errno);
        out.Reset(CreateUnique(path, made));
        if (out.Get() < 0) {
            return false;
        }
    }
    if (!WriteAll(out.Get(), text.data(), text.size()) || rename(made.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(made.c_str());
        errno = err;
        return false;
    }
    close(fd);
    fd = out.Release();
    linesWritten = live.size() + 1;
    size = static_cast<off_t>(text.size());
    cutShort = false;
    due.clear();
    return true;
}

std::string FormatRecordedChange(const RecordedChange& change)
{
    switch (change.kind) {
    case RecordedChange::THREAD:
        return "t\t" + std::to_string(change.task.tid) + "\t" + std::to_string(change.task.startTime) + "\t" +
               Escape(change.written) + "\n";
    case RecordedChange::DIRECTORY:
        return "d\t" + Escape(change.path) + "\n";
    case RecordedChange::FILE:
        break;
    }
    return std::string("f\t") + FormWord(change.form) + "\t" + std::to_string(change.task.tid) + "\t" +
           std::to_string(change.task.startTime) + "\t" + Escape(change.path) + "\t" + Escape(change.original) + "\t" +
           Escape(change.written) + (change.dir ? "\t" + FormatIdentity(*change.dir) : "") + "\n";
}

ParsedRecord ParseRecord(const std::string& text)
{
    ParsedRecord parsed;
    ChangeRecord::LiveChanges live;
    uint64_t order = 0;
    const std::string_view all(text);
    size_t start = 0;
    while (true) {
        const size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            break;
        }
        const LineFields line = SplitTabs(all.substr(start, end - start));
        start = end + 1;
        const std::string_view* fields = line.at;
        const bool plain =
            line.count <= LineFields::MAX &&
            std::none_of(fields, fields + line.count, [](std::string_view f) { return HasControlByte(f); });
        const std::string_view kind = plain ? fields[0] : std::string_view();
        if (kind == "-" && line.count == 3 && fields[1].size() == 1) {
            std::string key;
            if (Unescape(fields[2], key)) {
                live.erase(std::string(fields[1]) + " " + key);
            } else {
                ++parsed.skippedLines;
            }
            continue;
        }
        if (kind == "o" && line.count == 3) {
            TaskIdentity owner;
            if (ParseTid(fields[1], owner.tid) && owner.tid > 0 && ParseUint64(fields[2], owner.startTime)) {
                parsed.owner = owner;
            } else {
                ++parsed.skippedLines;
            }
            continue;
        }
        RecordedChange change;
        bool ok = false;
        if (kind == "f" && (line.count == 7 || line.count == 8)) {
            change.kind = RecordedChange::FILE;
            FileIdentity dir;
            ok = ParseForm(fields[1], change.form) && ParseTid(fields[2], change.task.tid) &&
                 ParseUint64(fields[3], change.task.startTime) && Unescape(fields[4], change.path) &&
                 !change.path.empty() && Unescape(fields[5], change.original) && Unescape(fields[6], change.written) &&
                 (line.count == 7 || ParseIdentity(fields[7], dir));
            if (line.count == 8) {
                change.dir = dir;
            }
        } else if (kind == "t" && line.count == 4) {
            change.kind = RecordedChange::THREAD;
            change.form = ValueForm::CPU_LIST;
            ok = ParseTid(fields[1], change.task.tid) && change.task.tid > 0 &&
                 ParseUint64(fields[2], change.task.startTime) && Unescape(fields[3], change.written);
        } else if (kind == "d" && line.count == 2) {
            change.kind = RecordedChange::DIRECTORY;
            ok = Unescape(fields[1], change.path) && !change.path.empty();
        }
        if (!ok) {
            ++parsed.skippedLines;
            continue;
        }
        std::string key = KeyOf(change);
        auto known = live.find(key);
        if (known == live.end()) {
            live.emplace(std::move(key), std::make_pair(order++, std::move(change)));
        } else {
            known->second.second = std::move(change);
        }
    }
    parsed.changes = InOrder(live);
    return parsed;
}

bool ParseCpuValue(ValueForm form, const std::string& text, std::vector<bool>& cpus)
{
    cpus.assign(CPU_VALUE_LIMIT, false);
    const std::string value = Trim(text);
    return form == ValueForm::CPU_MASK ? ParseCpuMask(value, cpus) : ParseCpuList(value, cpus);
}

bool SameRecordedValue(ValueForm form, const std::string& current, const std::string& recorded)
{
    if (form == ValueForm::TEXT) {
        return Trim(current) == Trim(recorded);
    }
    std::vector<bool> now;
    std::vector<bool> then;
    return ParseCpuValue(form, current, now) && ParseCpuValue(form, recorded, then) && now == then;
}

std::string CpuSetToList(const cpu_set_t& cpus)
{
    std::string list;
    int cpu = 0;
    while (cpu < CPU_SETSIZE) {
        if (!CPU_ISSET(cpu, &cpus)) {
            ++cpu;
            continue;
        }
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) {
            ++last;
        }
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last + 1;
    }
    return list;
}

bool IsDaemonWrittenPath(const RecordedChange& change)
{
    if (change.kind == RecordedChange::THREAD) {
        return true;
    }
    std::vector<std::string> parts;
    if (!SplitAbsolutePath(change.path, parts)) {
        return false;
    }
    auto under = [&parts](std::initializer_list<const char*> prefix) {
        return parts.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
    };
    const bool cpusetRoot = under({"sys", "fs", "cgroup", "cpuset"});
    if (change.kind == RecordedChange::DIRECTORY) {
        return cpusetRoot && parts.size() == 5 && parts[4].size() > 3 && parts[4].compare(0, 3, "qx_") == 0;
    }
    if (change.path == NB_PATH) {
        return true;
    }
    if (cpusetRoot) {
        return parts.size() > 5 && (parts.back() == "cpuset.cpus" || parts.back() == "cpuset.mems");
    }
    if (under({"proc", "irq"})) {
        // The kernel names an interrupt's directory by its number, without leading zeros.
        return parts.size() == 4 && IsNumber(parts[2]) && (parts[2] == "0" || parts[2][0] != '0') &&
               parts[3] == "smp_affinity_list";
    }
    if (under({"sys", "class", "net"})) {
        return parts.size() == 7 && parts[4] == "queues" && parts[5].compare(0, 3, "rx-") == 0 &&
               IsNumber(parts[5].substr(3)) && parts[6] == "rps_cpus";
    }
    // A thread's file is restored only for that thread: the change names it with its start time.
    return under({"proc"}) && parts.size() == 5 && IsNumber(parts[1]) && parts[2] == "task" && change.task.tid > 0 &&
           parts[3] == std::to_string(change.task.tid) && parts[4] == "preferred_cpuset";
}

StoppedRecord ReadStoppedRecord(const std::string& path)
{
    StoppedRecord stopped;
    // Neither a link nor a FIFO planted in the record's place is followed or waited on.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno != ENOENT) {
            stopped.found = true;
            stopped.problem =
                errno == ELOOP ? path + " is a symbolic link" : "cannot open " + path + ": " + std::strerror(errno);
        }
        return stopped;
    }
    stopped.found = true;
    struct stat info {
    };
    std::string text;
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        stopped.problem = path + " is not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > RECORD_SIZE_LIMIT) {
        stopped.problem = path + " is larger than " + std::to_string(RECORD_SIZE_LIMIT) + " bytes";
    } else if (!ReadUpTo(fd.Get(), RECORD_SIZE_LIMIT, text)) {
        stopped.problem = "cannot read " + path + ": " + std::strerror(errno);
    } else if (text.size() > RECORD_SIZE_LIMIT) {
        stopped.problem = path + " is larger than " + std::to_string(RECORD_SIZE_LIMIT) + " bytes";
    }
    if (!stopped.problem.empty()) {
        return stopped;
    }
    stopped.record = ParseRecord(text);
    std::vector<RecordedChange>& changes = stopped.record.changes;
    const auto foreign = std::remove_if(changes.begin(), changes.end(),
                                        [](const RecordedChange& change) { return !IsDaemonWrittenPath(change); });
    stopped.record.skippedLines += static_cast<size_t>(changes.end() - foreign);
    changes.erase(foreign, changes.end());
    return stopped;
}

std::map<RecordedChange::Kind, RepairCounts> RepairChanges(const std::vector<RecordedChange>& changes)
{
    std::map<RecordedChange::Kind, RepairCounts> counts;
    // Lines under the same directories, as a record's are, open each of them once.
    DirectoryWalk walk;
    CpusetBounds bounds;
    for (const RecordedChange& change : changes) {
        bool restored = false;
        std::string name;
        switch (change.kind) {
        case RecordedChange::FILE:
            restored = RestoreFile(change, walk);
            break;
        case RecordedChange::THREAD:
            restored = ReleaseThread(change, bounds);
            break;
        case RecordedChange::DIRECTORY: {
            const int parent = walk.OpenParent(change.path, name);
            restored = parent >= 0 && RemoveCgroupDirectoryAt(parent, name);
            break;
        }
        }
        RepairCounts& kind = counts[change.kind];
        ++(restored ? kind.restored : kind.leftAlone);
    }
    return counts;
}

bool RemoveCgroupDirectory(const std::string& path)
{
    UniqueFd parent;
    std::string name;
    return OpenParentWithoutLinks(path, parent, name) && RemoveCgroupDirectoryAt(parent.Get(), name);
}
