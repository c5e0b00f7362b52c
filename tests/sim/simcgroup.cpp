#include "tests/sim/simcgroup.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/simpmu_kernel.h"
#include "tests/sim/simproc_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace simcgroup
{

const RealCalls& Real()
{
    static const RealCalls calls = [] {
        RealCalls c{};
        c.open = reinterpret_cast<decltype(c.open)>(dlsym(RTLD_NEXT, "open"));
        c.openat = reinterpret_cast<decltype(c.openat)>(dlsym(RTLD_NEXT, "openat"));
        c.write = reinterpret_cast<decltype(c.write)>(dlsym(RTLD_NEXT, "write"));
        c.mkdir = reinterpret_cast<decltype(c.mkdir)>(dlsym(RTLD_NEXT, "mkdir"));
        c.rmdir = reinterpret_cast<decltype(c.rmdir)>(dlsym(RTLD_NEXT, "rmdir"));
        c.unlinkat = reinterpret_cast<decltype(c.unlinkat)>(dlsym(RTLD_NEXT, "unlinkat"));
        // The C library's own, not the next definition: a test program that links the library and has it
        // preloaded too would find the other copy, whose hook waits for the tree's lock this copy holds.
        void* libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
        c.sched_setaffinity = reinterpret_cast<decltype(c.sched_setaffinity)>(
            dlsym(libc != nullptr ? libc : RTLD_NEXT, "sched_setaffinity"));
        return c;
    }();
    return calls;
}

namespace
{

const std::string ROOT = qx::sim::CPUSET_MOUNT;
// Where a change is made ready before one rename puts it in place, and the names it is made under there. One call
// at a time uses them, the holder of the tree's lock, which puts in place or removes all it made there before it
// lets the lock go: whatever stands there when the lock is taken is a dead caller's (TidyStaging).
const std::string STAGING = ROOT + "/" + qx::sim::CPUSET_STAGING;
// A cgroup mkdir makes, with its files.
const std::string STAGED_CGROUP = STAGING + "/cgroup";
// A cgroup rmdir took out of the tree, while it is taken apart.
const std::string REMOVED_CGROUP = STAGING + "/removed";
// A file's new value, before it replaces the file.
const std::string STAGED_VALUE = STAGING + "/value";
// A move of a pid under way: a symbolic link whose text is "<pid> <the cgroup's directory>".
const std::string MOVE_RECORD = STAGING + "/move";

// The kernel's bitmap of memory nodes (1 << NODES_SHIFT): the largest a kernel can be built with, which a node list
// reaching it overflows (ERANGE).
constexpr unsigned MAX_NUMNODES = 1024;

// The most the library reads of a file of the tree: the list of every pid the kernel allows (2^22 pids of 7
// digits and a newline) takes 32 MiB.
constexpr size_t MAX_FILE_BYTES = 64 << 20;

// One lock for every change of the tree: two threads moving pids must not lose one of the moves.
std::mutex g_treeLock;
// Whether this thread is inside the library (it holds g_treeLock, or it serves a list read): the library's own
// reads of the tree's lists come back to its open hook, which leaves them to the kernel then.
thread_local bool t_inLibrary = false;

class InLibrary
{
public:
    InLibrary() : was(t_inLibrary) { t_inLibrary = true; }
    ~InLibrary() { t_inLibrary = was; }
    InLibrary(const InLibrary&) = delete;
    InLibrary& operator=(const InLibrary&) = delete;

private:
    bool was;
};
// The tree's lock file as this process opened it, and the process that did (a forked child opens its own); under
// g_treeLock.
UniqueFd g_lockFile;
pid_t g_lockFileOwner = 0;
// The staging directory, opened with the lock file; under g_treeLock.
UniqueFd g_staging;
// SetStepHook's; under g_treeLock.
void (*g_stepHook)(const char*) = nullptr;

void Step(const char* name)
{
    if (g_stepHook != nullptr) {
        g_stepHook(name);
    }
}

void TidyStaging();

const std::string& LockFile()
{
    static const std::string file = qx::sim::CpusetLockFile();
    return file;
}

// The tree's lock across processes as well: the daemon and a test move pids between the same lists, and a list
// is rewritten whole by a move, so a look or a move beside another process's would find a pid in two lists or
// in none. Held by an exclusive flock of the file the launcher made for it, which only root can open: the
// tree's directories are open to every user, as the kernel's are, and a lock there let any process hold every
// look and move of the daemon's until its watchdog ended it. Each process opens the file for itself: a lock of
// a descriptor a forked child shares would not keep the two apart. A lock that cannot be taken is said on
// standard error and fails the call that needed it (each of them can fail as the kernel's call does): run
// unlocked, a move beside another process's could lose a pid. Once taken, what a caller killed inside a change
// left is finished or removed before anything else (TidyStaging).
class TreeLock
{
public:
    TreeLock();
    ~TreeLock();
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

    // 0 while the lock is held, else the errno of the failure.
    int Error() const { return error; }

private:
    std::lock_guard<std::mutex> guard;
    InLibrary inside;
    int error = 0;
};

TreeLock::TreeLock() : guard(g_treeLock)
{
    if (g_lockFileOwner != getpid() || g_lockFile.Get() < 0 || g_staging.Get() < 0) {
        // A forked child's copy of its parent's descriptor goes: the parent's lock is not the child's.
        g_lockFile.Reset();
        g_staging.Reset();
        g_lockFileOwner = getpid();
        error = LockFile().empty() ? ENOLCK : OpenRegularFileAt(AT_FDCWD, LockFile().c_str(), O_RDONLY, g_lockFile);
        // Only the launcher's file is the lock: anything else in its place holds none.
        if (error == OPEN_NOT_REGULAR) {
            error = ENOLCK;
        }
    }
    std::string file = LockFile().empty() ? std::string(qx::sim::CPUSET_LOCK_ENV) + " is not set" : LockFile();
    // Without the staging directory no look can tell whether a dead caller left a change half made, nor can a
    // change be made in one step: the lock is not taken, and the call fails.
    if (error == 0 && g_staging.Get() < 0) {
        g_staging.Reset(Real().open(STAGING.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (g_staging.Get() < 0) {
            error = errno;
            file = STAGING;
        }
    }
    while (error == 0 && flock(g_lockFile.Get(), LOCK_EX) != 0) {
        error = errno == EINTR ? 0 : errno;
    }
    if (error == 0) {
        TidyStaging();
    } else {
        std::fprintf(stderr, "simcgroup: cannot lock the cpuset tree: %s: %s\n", file.c_str(), std::strerror(error));
    }
}

TreeLock::~TreeLock()
{
    if (error == 0) {
        flock(g_lockFile.Get(), LOCK_UN);
    }
}

// The directories of the cgroups this process removed, kept open (see TakeApartRemoved); under g_treeLock.
std::vector<int> g_removedDirs;
// The cgroup whose list named each pid when this process last looked (pid -> directory); under g_treeLock.
// Only a hint: other processes write the lists too, through this library (each with an index of its own) or
// without it (a test that writes a list whole), so a hint counts once the one list it names still names the
// pid. Otherwise the whole tree is read and the index made anew from it. The look at a listed pid so costs
// one list in the steady state, where reading every cgroup's list for each pid made a thousand containers
// a million reads a tune period; a pid listed nowhere still costs the whole tree, the only proof of that.
// An ended task needs nothing here: its look and its moves fail on the real /proc before the index is asked,
// and a removed cgroup had an empty list, so whatever hint still names it is found stale at its next use.
// A pid the whole tree showed in two lists gets no hint (see ListingCgroups).
std::unordered_map<std::string, std::string> g_listingOf;
// The lists read to find where pids are listed (ListsRead); under g_treeLock.
uint64_t g_listsRead = 0;
// The writes to cgroup.procs served (ProcsWrites); under g_treeLock.
uint64_t g_procsWrites = 0;

bool ServesTree()
{
    static const bool serves = [] {
        const char* mode = std::getenv(qx::sim::CPUSET_ENV);
        return mode != nullptr && std::string(mode) == "tree";
    }();
    return serves;
}

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

const std::string& PreferredDir()
{
    static const std::string dir = EnvironmentValue(qx::sim::PREFERRED_CPUSET_ENV);
    return dir;
}

// The loopback queue's steering mask the launcher serves (sim-machine --rps), named by the path it made it at:
// each write puts another file there, so the mask is told by what stands at that path now.
const std::string& RpsMaskFile()
{
    static const std::string file = EnvironmentValue(qx::sim::RPS_MASK_ENV);
    return file;
}

bool ServesFiles()
{
    return ServesTree() || !PreferredDir().empty() || !RpsMaskFile().empty();
}

// Whether `info` (a stat of what a descriptor or a path leads to) is of the mask as it stands now.
bool IsRpsMaskNow(const struct stat& info)
{
    struct stat mask {
    };
    return !RpsMaskFile().empty() && stat(RpsMaskFile().c_str(), &mask) == 0 && IsSameFile(info, mask);
}

// Opens the steering mask when `path` (in `dirFd`, followed as the open would) leads to it, and says whether it
// did. sysfs ignores the open's truncation (kernfs_iop_setattr changes no size): the value changes at a write only,
// so an open that a killed writer made never empties it. The mask is told by the file the path leads to, not by
// the path's text, which may pass through the kernel's link of the interface or an interface's directory. The
// look is the simulation's time, whichever file it finds.
bool OpenRpsMask(int dirFd, const char* path, int flags, mode_t mode, int& result)
{
    simpmu::SimulatedCall timed;
    struct stat info {
    };
    if (path == nullptr || fstatat(dirFd, path, &info, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
        !IsRpsMaskNow(info)) {
        return false;
    }
    result = Real().openat(dirFd, path, flags & ~O_TRUNC, mode);
    return true;
}

bool InTree(const std::string& path)
{
    return (path == ROOT || path.compare(0, ROOT.size() + 1, ROOT + "/") == 0) &&
           path.find("/..") == std::string::npos && path.find("/./") == std::string::npos;
}

// Whether a path of the tree passes through a name with a dot: the library's own (STAGING), never a cgroup.
bool PassesDotName(const std::string& path)
{
    return path.find("/.", ROOT.size()) != std::string::npos;
}

// The cgroups in the directory `dir`: its subdirectories but those with a dot name.
std::vector<std::string> ChildCgroups(const std::string& dir)
{
    std::vector<std::string> children = qx::sim::DirEntries(dir, true);
    children.erase(
        std::remove_if(children.begin(), children.end(), [](const std::string& name) { return name[0] == '.'; }),
        children.end());
    return children;
}

std::string Parent(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The text of the tree's file at `path`; false (and no text) for what is no regular file, cannot be read or is
// longer than MAX_FILE_BYTES. Opened without waiting, as the kernel's files are opened from outside: a FIFO or a
// device a test planted in the tree must not hold the library, and with it, for the tree's lock, every process
// that uses the tree.
bool ReadTreeFile(const std::string& path, std::string& text)
{
    UniqueFd fd;
    if (OpenRegularFile(path, fd) != 0 || !ReadUpTo(fd.Get(), MAX_FILE_BYTES, text) || text.size() > MAX_FILE_BYTES) {
        text.clear();
        return false;
    }
    return true;
}

// Replaces a file of the tree whole, as the kernel changes a value: a reader never finds it empty or half
// written (qx::sim::ReplaceFileText, which writes straight to the kernel: the library's own writes must not come
// back to it, nor reach another copy of it that the process holds, linked in and preloaded, whose hooks would
// wait for the tree's lock held here). Only a regular file is replaced: what a test planted in one's place (a
// FIFO, a device) stays where it is, and holds no value. The new file is written in the staging directory, not
// beside the file, so that a caller killed before the rename leaves nothing in a cgroup's directory.
bool ReplaceTreeFile(const std::string& path, const std::string& text)
{
    struct stat info {
    };
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (!qx::sim::ReplaceFileText(path, text, STAGED_VALUE, [] { Step("value written"); })) {
        return false;
    }
    Step("value in place");
    return true;
}

bool Exists(const std::string& path)
{
    struct stat info {
    };
    return stat(path.c_str(), &info) == 0;
}

// The path a call names: `path` itself when absolute, else the path of the directory `dirFd` is open on
// followed by `path`; false for a name relative to the working directory, which no served file is named by.
// The look-up of the directory's path is work only the simulation does (the kernel holds the directory
// itself): `lookUp` starts before it, so that the hook's time from there on is the simulation's, whether or not
// the hook then serves the call.
bool CalledPath(int dirFd, const char* path, std::string& called, std::optional<simpmu::SimulatedCall>& lookUp)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (path[0] == '/') {
        called = path;
        return true;
    }
    if (dirFd == AT_FDCWD) {
        return false;
    }
    lookUp.emplace();
    char dir[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), dir, sizeof(dir) - 1);
    if (length <= 0 || dir[0] != '/') {
        return false;
    }
    called.assign(dir, static_cast<size_t>(length));
    called += (called == "/" ? "" : "/") + std::string(path);
    return true;
}

// The path of the file `fd` is open on when it is a regular file where the library serves files (the tree's file
// system, the preferred CPU sets' directory, the steering mask's): the path it was opened by, also once a
// replacement took its name (the kernel then adds " (deleted)" to it), since a kernel file keeps its name while its
// value changes.
bool ServedFileOf(int fd, std::string& path)
{
    static const auto deviceOf = [](const std::string& dir) {
        struct stat info {
        };
        return !dir.empty() && stat(dir.c_str(), &info) == 0 ? info.st_dev : static_cast<dev_t>(-1);
    };
    static const dev_t treeDevice = ServesTree() ? deviceOf(ROOT) : static_cast<dev_t>(-1);
    static const dev_t preferredDevice = deviceOf(PreferredDir());
    static const dev_t rpsDevice = deviceOf(RpsMaskFile());
    struct stat info {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_dev != treeDevice && info.st_dev != preferredDevice && info.st_dev != rpsDevice)) {
        return false;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (length <= 0) {
        return false;
    }
    path.assign(link, static_cast<size_t>(length));
    const std::string replaced = " (deleted)";
    if (path.size() > replaced.size() && path.compare(path.size() - replaced.size(), replaced.size(), replaced) == 0) {
        path.resize(path.size() - replaced.size());
    }
    return true;
}

// Whether `fd`, open on a file of the tree, is of a removed cgroup; under the tree's lock. A file still linked is of
// a cgroup of the tree, since a removal renames and takes apart under the lock. One that is not was replaced since
// the open or removed: rmdir renames a cgroup into the staging directory before it takes it apart, and the kernel
// names an open file by the directory it was linked in last, under that directory's present name, a removed
// directory keeping the name it had at its removal (d_path). So a file of a removed cgroup is named under a dot
// name, also when its value was replaced since the open and when another cgroup was made under the removed one's
// name since, and a write through it goes to no cgroup, as the kernel's does. A file replaced since the open whose
// cgroup is still there is named in that cgroup's directory, and a write through it goes to the file now at its
// name, as to a kernel file whose value changed.
bool IsOfRemovedCgroup(int fd)
{
    struct stat info {
    };
    std::string path;
    return fstat(fd, &info) != 0 || (info.st_nlink == 0 && (!ServedFileOf(fd, path) || PassesDotName(path)));
}

bool ParseDecimal(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoul(text);
    return value <= max;
}

int Fail(int error)
{
    errno = error;
    return -1;
}

// A failure of the library's own work in the file system (its staging directory, a list it rewrites), which the
// kernel's call has no counterpart of: said on standard error with its cause, so that it is not lost, and answered
// with `answer`, an errno the kernel's call gives when it cannot make the change.
int FailInside(const char* what, const std::string& path, int error, int answer)
{
    std::fprintf(stderr, "simcgroup: cannot %s: %s: %s\n", what, path.c_str(), std::strerror(error));
    return Fail(answer);
}

// A number of a list; one too large for any bitmap is kept at a value past every bitmap.
bool ParseListNumber(const std::string& text, unsigned long long& value)
{
    constexpr unsigned long long PAST_EVERY_BITMAP = 1ULL << 40;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = 0;
    for (const char digit : text) {
        value = std::min(value * 10 + static_cast<unsigned long long>(digit - '0'), PAST_EVERY_BITMAP);
    }
    return true;
}

// A list in the kernel's format taken as bitmap_parselist takes it for a bitmap of `bits` bits, region by region
// from the left ("a" or "a-b", a final comma allowed): 0 with the values, ascending and each once; EINVAL at the
// first region that does not parse or runs backwards, ERANGE at the first that reaches `bits` or past it.
int ParseListWithin(const std::string& text, unsigned long long bits, std::vector<unsigned>& values)
{
    values.clear();
    std::string list = Trimmed(text);
    if (!list.empty() && list.back() == ',') {
        list.pop_back();
    }
    for (size_t at = 0; !list.empty();) {
        const size_t comma = list.find(',', at);
        const std::string region = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = region.find('-');
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (!ParseListNumber(region.substr(0, dash), first) ||
            !ParseListNumber(dash == std::string::npos ? region : region.substr(dash + 1), last) || last < first) {
            values.clear();
            return EINVAL;
        }
        if (last >= bits) {
            values.clear();
            return ERANGE;
        }
        for (unsigned long long value = first; value <= last; ++value) {
            values.push_back(static_cast<unsigned>(value));
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return 0;
}

// Whether the list of the cgroup `dir` names `pid`.
bool Lists(const std::string& dir, const std::string& pid)
{
    ++g_listsRead;
    std::string text;
    ReadTreeFile(dir + "/cgroup.procs", text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line == pid) {
            return true;
        }
    }
    return false;
}

// Adds every pid the cgroups at or below `dir` list to `index`, with the first cgroup (parents before their
// children) that lists it, to `listedTwice` every pid that two of them list, and to `listing` every cgroup that
// lists `pid`, parents before their children.
void IndexTree(const std::string& dir, const std::string& pid, std::unordered_map<std::string, std::string>& index,
               std::vector<std::string>& listedTwice, std::vector<std::string>& listing)
{
    ++g_listsRead;
    std::string text;
    ReadTreeFile(dir + "/cgroup.procs", text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto placed = index.emplace(line, dir);
        if (!placed.second && placed.first->second != dir) {
            listedTwice.push_back(line);
        }
        if (line == pid && (listing.empty() || listing.back() != dir)) {
            listing.push_back(dir);
        }
    }
    for (const auto& child : ChildCgroups(dir)) {
        IndexTree(dir + "/" + child, pid, index, listedTwice, listing);
    }
}

// The cgroups whose lists name `pid`, parents before their children; none when no list does. The one the hint
// names while it still lists the pid, else every one the whole tree holds: a test or a shell may have written
// the pid into a second list, which the kernel never allows. A pid found in two gets no hint, so that its next
// look or move reads the whole tree again rather than trust one of them. Under g_treeLock.
std::vector<std::string> ListingCgroups(const std::string& pid)
{
    const auto hint = g_listingOf.find(pid);
    if (hint != g_listingOf.end() && Lists(hint->second, pid)) {
        return {hint->second};
    }
    std::unordered_map<std::string, std::string> index;
    std::vector<std::string> listedTwice;
    std::vector<std::string> listing;
    IndexTree(ROOT, pid, index, listedTwice, listing);
    for (const auto& twice : listedTwice) {
        index.erase(twice);
    }
    g_listingOf.swap(index);
    return listing;
}

// Takes `pid` out of the list of the cgroup `dir`; a list that cannot be read stays as it is. False when the list
// could not be rewritten.
bool RemoveFromList(const std::string& dir, const std::string& pid)
{
    std::string text;
    if (!ReadTreeFile(dir + "/cgroup.procs", text)) {
        return true;
    }
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line != pid) {
            kept += line + "\n";
        }
    }
    return ReplaceTreeFile(dir + "/cgroup.procs", kept);
}

// Lists `pid` in the cgroup `dir` alone: out of every list that names it first (`from`, as ListingCgroups found
// them), then at the end of `dir`'s, so that no look finds it in two lists at any moment. False, with errno set,
// when a list could not be read or rewritten.
bool ListOnlyIn(const std::string& dir, const std::string& pid, const std::vector<std::string>& listing)
{
    for (const auto& from : listing) {
        if (!RemoveFromList(from, pid)) {
            return false;
        }
    }
    std::string listed;
    if (!ReadTreeFile(dir + "/cgroup.procs", listed)) {
        errno = EINVAL;
        return false;
    }
    if (!ReplaceTreeFile(dir + "/cgroup.procs",
                         listed + (listed.empty() || listed.back() == '\n' ? "" : "\n") + pid + "\n")) {
        return false;
    }
    g_listingOf[pid] = dir;
    return true;
}

bool ReadList(const std::string& dir, const std::string& name, std::vector<unsigned>& values);

// The machine's CPUs, all of them online: the kernel's nr_cpu_ids, and the CPUs of the root's cpuset.
unsigned MachineCpuCount()
{
    const qx::sim::Machine* machine = qx::sim::CurrentMachine();
    return machine != nullptr ? std::min(machine->CpuCount(), static_cast<unsigned>(CPU_SETSIZE)) : CPU_SETSIZE;
}

// The state letter of the task whose stat file is `stat`; 0 when it cannot be read.
char TaskState(const std::string& stat)
{
    std::string text;
    const size_t end = simpmu::ReadRealFile(stat, text) ? text.rfind(')') : std::string::npos;
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

// Whether the process `pid` has a task that has not exited. The kernel takes a task off its cgroup at its exit
// (cgroup_exit, in do_exit, before the task is a zombie): a version 1 list shows a process while one of its threads
// has not exited (pidlist_array_load walks no exited task), and a cgroup whose processes have all exited, reaped or
// not, is empty (css_set_populated counts no exited task).
bool HasLiveTask(const std::string& pid)
{
    unsigned long number = 0;
    if (!ParseDecimal(pid, INT_MAX, number) || number == 0) {
        return false;
    }
    const auto live = [](char state) { return state != 0 && state != 'Z' && state != 'X'; };
    const std::string proc = "/proc/" + pid;
    if (live(TaskState(proc + "/stat"))) {
        return true;
    }
    // A main thread that exited before the others is a zombie until they all have.
    const std::vector<std::string> tasks = qx::sim::DirEntries(proc + "/task", true);
    return std::any_of(tasks.begin(), tasks.end(), [&](const std::string& tid) {
        return tid != pid && live(TaskState(proc + "/task/" + tid + "/stat"));
    });
}

// The list of the cgroup `dir` as the kernel shows it: without the processes that have exited since they were
// written there. Under the tree's lock (`prune`) they are taken out of the file as they are found, so that a reader
// without the library sees them gone from then on too, and a pid the host gives out again is not found in a cgroup
// its new process never entered. False when the list cannot be read (no regular file).
bool LiveList(const std::string& dir, std::string& live, bool prune)
{
    std::string text;
    if (!ReadTreeFile(dir + "/cgroup.procs", text)) {
        return false;
    }
    live.clear();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (HasLiveTask(line)) {
            live += line + "\n";
        }
    }
    if (prune && live != text) {
        ReplaceTreeFile(dir + "/cgroup.procs", live);
    }
    return true;
}

// The CPUs a task of the cgroup `dir` may run on (cpuset_cpus_allowed, guarantee_online_cpus): its cgroup's CPUs
// that the machine has, or, when that leaves none, those of the nearest cgroup above it that leaves some; the
// machine's for the root (on a version 1 hierarchy a cgroup's effective CPUs are its list).
std::vector<unsigned> AllowedCpus(std::string dir)
{
    const unsigned online = MachineCpuCount();
    for (;; dir = Parent(dir)) {
        std::vector<unsigned> cpus;
        if (ReadList(dir, "cpuset.cpus", cpus)) {
            cpus.erase(std::remove_if(cpus.begin(), cpus.end(), [online](unsigned cpu) { return cpu >= online; }),
                       cpus.end());
            if (!cpus.empty()) {
                return cpus;
            }
        }
        if (dir == ROOT) {
            break;
        }
    }
    std::vector<unsigned> all(online);
    for (unsigned cpu = 0; cpu < online; ++cpu) {
        all[cpu] = cpu;
    }
    return all;
}

// Gives every thread of the process `pid` the CPUs `cpus`, as set_cpus_allowed_ptr gives a task of a cpuset the
// cpuset's (cpuset_attach_task, update_tasks_cpumask): with the real call, since the machine's CPUs are the host's.
// What the host refuses (a thread gone, CPUs it lacks) changes nothing and goes on, as the kernel goes on past its
// warning.
void SetProcessCpus(const std::string& pid, const std::vector<unsigned>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const unsigned cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    for (const auto& tid : qx::sim::DirEntries("/proc/" + pid + "/task", true)) {
        unsigned long number = 0;
        if (ParseDecimal(tid, INT_MAX, number)) {
            Real().sched_setaffinity(static_cast<pid_t>(number), sizeof(set), &set);
        }
    }
}

// Lists `pid` in the cgroup `dir` alone (ListOnlyIn) and gives its threads the cgroup's CPUs, as cpuset_attach gives
// every task of a moved thread group; `from` are the cgroups that listed it. A process listed nowhere is in the root,
// which shows every process no other cgroup holds: written into the root's list, it moves nowhere and keeps its
// CPUs. False, with errno set, when a list could not be changed.
bool FinishMove(const std::string& dir, const std::string& pid, const std::vector<std::string>& from)
{
    if (!ListOnlyIn(dir, pid, from)) {
        return false;
    }
    if (!from.empty() || dir != ROOT) {
        SetProcessCpus(pid, AllowedCpus(dir));
    }
    return true;
}

ssize_t MoveProcess(const std::string& dir, const std::string& text, size_t count)
{
    unsigned long pid = 0;
    if (!ParseDecimal(Trimmed(text), INT_MAX, pid) || pid == 0) {
        return Fail(EINVAL);
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return Fail(ESRCH);
    }
    // Nothing moves for a process whose tasks have all exited (cgroup_migrate_add_task skips an exiting task) nor
    // for one in this cgroup already (cgroup_migrate_prepare_dst drops a move into the css_set it comes from): the
    // write succeeds, no task's CPUs change, and the cgroup's lists are not looked at (cpuset_can_attach runs for a
    // task that moves only).
    const std::vector<std::string> from = ListingCgroups(std::to_string(pid));
    if (!HasLiveTask(std::to_string(pid)) || (from.size() == 1 && from.front() == dir)) {
        return static_cast<ssize_t>(count);
    }
    std::string cpus;
    std::string mems;
    if (dir != ROOT && (!ReadTreeFile(dir + "/cpuset.cpus", cpus) || Trimmed(cpus).empty() ||
                        !ReadTreeFile(dir + "/cpuset.mems", mems) || Trimmed(mems).empty())) {
        return Fail(ENOSPC);
    }
    const std::string number = std::to_string(pid);
    // A move changes two lists, which no one rename can. Recorded first, in one step, and the record removed last:
    // killed in between, the move is finished by the next holder of the lock (TidyStaging) before it looks, so
    // every look finds the pid where it was or where it went.
    if (symlink((number + " " + dir).c_str(), MOVE_RECORD.c_str()) != 0) {
        return FailInside("record the move", MOVE_RECORD, errno, ENOMEM);
    }
    Step("move recorded");
    const bool listed = FinishMove(dir, number, from);
    const int error = errno;
    syscall(SYS_unlinkat, AT_FDCWD, MOVE_RECORD.c_str(), 0);
    Step("move record removed");
    if (!listed) {
        return FailInside("move the process", dir + "/cgroup.procs", error, ENOMEM);
    }
    return static_cast<ssize_t>(count);
}

// Whether the staging directory holds anything: one read of it, the cost every lock taken pays. A reading it
// cannot make sense of counts as something, for TidyStaging to read the directory the plain way.
bool AnythingStaged()
{
    alignas(struct dirent64) char entries[1024];
    if (g_staging.Get() < 0 || lseek(g_staging.Get(), 0, SEEK_SET) != 0) {
        return false;
    }
    const ssize_t got = getdents64(g_staging.Get(), entries, sizeof(entries));
    for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        if (got - at < static_cast<ssize_t>(offsetof(struct dirent64, d_name)) || entry->d_reclen == 0 ||
            entry->d_reclen > got - at) {
            return true;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return true;
        }
        at += entry->d_reclen;
    }
    return false;
}

// Removes what stands at `path`, a directory with all in it, with the plain calls (as ReplaceTreeFile).
void RemoveStaged(const std::string& path)
{
    if (syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0) == 0) {
        Step("staged file removed");
        return;
    }
    if (errno != EISDIR) {
        return;
    }
    for (const bool dirs : {true, false}) {
        for (const auto& name : qx::sim::DirEntries(path, dirs)) {
            RemoveStaged(path + "/" + name);
        }
    }
    if (syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0) {
        Step("staged directory removed");
    }
}

// Takes apart the cgroup rmdir renamed away. The kernel numbers every cgroup directory it makes anew, where a file
// system gives a freed inode number to the next directory made: held open, the removed directory keeps its number,
// so that a cgroup removed and made again under its name is another directory here too.
// One that cannot be taken apart keeps its number anyway, standing there, and is tried again at the next lock taken:
// it is held only once gone, so that each try does not hold one more descriptor.
void TakeApartRemoved()
{
    UniqueFd held(Real().open(REMOVED_CGROUP.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    RemoveStaged(REMOVED_CGROUP);
    struct stat info {
    };
    if (held.Get() >= 0 && lstat(REMOVED_CGROUP.c_str(), &info) != 0 && errno == ENOENT) {
        g_removedDirs.push_back(held.Release());
    }
}

// Finishes or removes what a caller killed inside a change left in the staging directory, as the next holder of the
// lock takes it, before it looks at the tree. A call puts in place or removes all it staged before it lets the lock
// go, so whatever is staged then is a dead caller's: a move under way is finished, since it was recorded before any
// list changed; everything else (a cgroup being made, one being taken apart, a value not yet in place) was never in
// the tree or is out of it already, and goes. No look so finds a change half made.
void TidyStaging()
{
    if (!AnythingStaged()) {
        return;
    }
    bool moving = false;
    for (const bool dirs : {true, false}) {
        for (const auto& name : qx::sim::DirEntries(STAGING, dirs)) {
            const std::string path = STAGING + "/" + name;
            if (path == MOVE_RECORD) {
                moving = true;
            } else if (path == REMOVED_CGROUP) {
                TakeApartRemoved();
            } else {
                RemoveStaged(path);
            }
        }
    }
    if (!moving) {
        return;
    }
    // After the rest: the move's lists are replaced through STAGED_VALUE, which the dead caller may have left.
    char text[PATH_MAX];
    const ssize_t length = readlink(MOVE_RECORD.c_str(), text, sizeof(text) - 1);
    const std::string record(text, length > 0 ? static_cast<size_t>(length) : 0);
    const size_t space = record.find(' ');
    unsigned long pid = 0;
    if (space != std::string::npos && ParseDecimal(record.substr(0, space), INT_MAX, pid) &&
        InTree(record.substr(space + 1))) {
        const std::string pidText = record.substr(0, space);
        FinishMove(record.substr(space + 1), pidText, ListingCgroups(pidText));
    }
    RemoveStaged(MOVE_RECORD);
}

// The values of the list `name` of the cgroup `dir`; false when it cannot be read or does not parse.
bool ReadList(const std::string& dir, const std::string& name, std::vector<unsigned>& values)
{
    std::string text;
    return ReadTreeFile(dir + "/" + name, text) && ParseKernelList(text, values);
}

// Whether the cgroup `dir` or one below it lists a process that has not exited (cgroup_is_populated).
bool Populated(const std::string& dir)
{
    std::string procs;
    if (LiveList(dir, procs, true) && !procs.empty()) {
        return true;
    }
    const std::vector<std::string> children = ChildCgroups(dir);
    return std::any_of(children.begin(), children.end(),
                       [&dir](const std::string& child) { return Populated(dir + "/" + child); });
}

// The two lists of a cgroup, as is_cpuset_subset compares cpusets.
struct CpusetLists {
    std::vector<unsigned> cpus;
    std::vector<unsigned> mems;
};

// Whether the lists `inner` lie within `outer`, both of them: is_cpuset_subset. It also compares the exclusive
// flags, which no cgroup of the tree has (it holds no cpuset.cpu_exclusive or cpuset.mem_exclusive file): every
// cgroup's are unset, as a new cgroup's are, so that part always holds (and validate_change's refusal of siblings
// that overlap an exclusive cpuset never applies).
bool IsCpusetSubset(const CpusetLists& inner, const CpusetLists& outer)
{
    return std::includes(outer.cpus.begin(), outer.cpus.end(), inner.cpus.begin(), inner.cpus.end()) &&
           std::includes(outer.mems.begin(), outer.mems.end(), inner.mems.begin(), inner.mems.end());
}

// The lists of the cgroup `dir`; false when one cannot be read or does not parse.
bool ReadCpusetLists(const std::string& dir, CpusetLists& lists)
{
    return ReadList(dir, "cpuset.cpus", lists.cpus) && ReadList(dir, "cpuset.mems", lists.mems);
}

// A list as cpuset_write_resmask takes it, then update_cpumask or update_nodemask, then validate_change on a
// version 1 hierarchy, in the kernel's order:
//  - the root's lists are the machine's: EACCES;
//  - the list is parsed as bitmap_parselist parses it: EINVAL for a region that does not parse, ERANGE for a CPU at
//    or past the machine's count of CPUs (nr_cpu_ids) or a node at or past MAX_NUMNODES; then a
//    value the root lacks is EINVAL;
//  - an unchanged list is taken, before any check below, and changes nothing: no task's CPUs either;
//  - a child that the cgroup, with the new list, no longer holds, CPUs and nodes both (is_cpuset_subset), is
//    EBUSY; the cgroup, with the new list, not within its parent, CPUs and nodes both, is EACCES (so is a parent
//    whose lists cannot be read);
//  - the empty list for a cgroup whose list was not, with a process that has not exited in it or below it, is
//    ENOSPC.
// A new CPU list becomes the CPUs of every thread of the processes the cgroup lists (update_tasks_cpumask). A
// cgroup below keeps its tasks' CPUs: on a version 1 hierarchy its list lies within the new one (EBUSY above), so
// its effective CPUs stay as they were, and update_cpumasks_hier passes over it.
ssize_t SetList(const std::string& dir, const std::string& name, const std::string& text, size_t count)
{
    if (dir == ROOT) {
        return Fail(EACCES);
    }
    const bool cpuList = name == "cpuset.cpus";
    std::vector<unsigned> values;
    std::vector<unsigned> limit;
    const int parsed = ParseListWithin(text, cpuList ? MachineCpuCount() : MAX_NUMNODES, values);
    if (parsed != 0) {
        return Fail(parsed);
    }
    if (!ReadList(ROOT, name, limit) || !std::includes(limit.begin(), limit.end(), values.begin(), values.end())) {
        return Fail(EINVAL);
    }
    CpusetLists now;
    const bool read = ReadCpusetLists(dir, now);
    std::vector<unsigned>& changed = cpuList ? now.cpus : now.mems;
    if (read && changed == values) {
        return static_cast<ssize_t>(count);
    }
    CpusetLists trial = now;
    (cpuList ? trial.cpus : trial.mems) = values;
    for (const auto& child : ChildCgroups(dir)) {
        CpusetLists lists;
        if (ReadCpusetLists(dir + "/" + child, lists) && !IsCpusetSubset(lists, trial)) {
            return Fail(EBUSY);
        }
    }
    CpusetLists parent;
    if (!ReadCpusetLists(Parent(dir), parent) || !IsCpusetSubset(trial, parent)) {
        return Fail(EACCES);
    }
    if (values.empty() && read && !changed.empty() && Populated(dir)) {
        return Fail(ENOSPC);
    }
    const std::string path = dir + "/" + name;
    if (!ReplaceTreeFile(path, qx::sim::CpuListText(values) + "\n")) {
        return FailInside("write the value", path, errno, ENOMEM);
    }
    std::string procs;
    if (cpuList && LiveList(dir, procs, true)) {
        const std::vector<unsigned> cpus = AllowedCpus(dir);
        std::istringstream lines(procs);
        for (std::string pid; std::getline(lines, pid);) {
            SetProcessCpus(pid, cpus);
        }
    }
    return static_cast<ssize_t>(count);
}

ssize_t SetFlag(const std::string& path, const std::string& text, size_t count)
{
    const std::string value = Trimmed(text);
    if (value != "0" && value != "1") {
        return Fail(EINVAL);
    }
    if (!ReplaceTreeFile(path, value + "\n")) {
        return FailInside("write the value", path, errno, ENOMEM);
    }
    return static_cast<ssize_t>(count);
}

// "/proc/<pid>/task/<tid>/preferred_cpuset", with the thread's pid and tid.
bool IsPreferredPath(const std::string& path, std::string& pid, std::string& tid)
{
    const std::string proc = "/proc/";
    const std::string task = "/task/";
    const std::string file = "/preferred_cpuset";
    if (path.compare(0, proc.size(), proc) != 0 || path.size() <= file.size() ||
        path.compare(path.size() - file.size(), file.size(), file) != 0) {
        return false;
    }
    const std::string middle = path.substr(proc.size(), path.size() - proc.size() - file.size());
    const size_t at = middle.find(task);
    if (at == std::string::npos) {
        return false;
    }
    pid = middle.substr(0, at);
    tid = middle.substr(at + task.size());
    unsigned long number = 0;
    return ParseDecimal(pid, INT_MAX, number) && ParseDecimal(tid, INT_MAX, number);
}

// A file of the preferred CPU sets' directory: "<pid>.<tid>".
bool IsPreferredFile(const std::string& path)
{
    static const std::string dir = [] {
        char real[PATH_MAX];
        return !PreferredDir().empty() && realpath(PreferredDir().c_str(), real) != nullptr ? std::string(real)
                                                                                            : std::string();
    }();
    if (dir.empty() || path.compare(0, dir.size() + 1, dir + "/") != 0) {
        return false;
    }
    const std::string name = path.substr(dir.size() + 1);
    const size_t dot = name.find('.');
    unsigned long number = 0;
    return dot != std::string::npos && ParseDecimal(name.substr(0, dot), INT_MAX, number) &&
           ParseDecimal(name.substr(dot + 1), INT_MAX, number);
}

// "/proc/<pid>/cgroup", with the pid.
bool IsProcCgroupPath(const std::string& path, std::string& pid)
{
    const std::string proc = "/proc/";
    const std::string file = "/cgroup";
    if (path.size() <= proc.size() + file.size() || path.compare(0, proc.size(), proc) != 0 ||
        path.compare(path.size() - file.size(), file.size(), file) != 0) {
        return false;
    }
    pid = path.substr(proc.size(), path.size() - proc.size() - file.size());
    unsigned long number = 0;
    return ParseDecimal(pid, INT_MAX, number);
}

// Lines "<hierarchy id>:<controllers>:<cgroup>" with the cpuset hierarchy's naming `cgroup`: a host's
// cpuset line is changed, and a host without one (a version 2 host) gets one, after its own hierarchies.
std::string WithCpusetCgroup(const std::string& text, const std::string& cgroup)
{
    const std::string lines = text.empty() || text.back() == '\n' ? text : text + "\n";
    size_t at = 0;
    size_t length = 0;
    if (FindCpusetCgroup(lines, at, length)) {
        return lines.substr(0, at) + cgroup + lines.substr(at + length);
    }
    unsigned long lastId = 0;
    std::istringstream hierarchies(lines);
    for (std::string line; std::getline(hierarchies, line);) {
        unsigned long id = 0;
        if (ParseDecimal(line.substr(0, line.find(':')), INT_MAX, id)) {
            lastId = std::max(lastId, id);
        }
    }
    return lines + std::to_string(lastId + 1) + ":cpuset:" + cgroup + "\n";
}

// /proc/<pid>/cgroup as the kernel shows it for a cpuset hierarchy at the tree: the host's text with the
// cpuset line naming the cgroup of the tree that lists the pid ("/docker/<id>"), "/" for none.
int OpenProcCgroup(const std::string& path, const std::string& pid, int flags)
{
    std::string text;
    if (!simpmu::ReadRealFile(path, text)) {
        return -1;
    }
    std::string dir = ROOT;
    {
        TreeLock lock;
        if (lock.Error() != 0) {
            return Fail(lock.Error());
        }
        const std::vector<std::string> listing = ListingCgroups(pid);
        if (!listing.empty()) {
            dir = listing.front();
        }
    }
    return simpmu::ServedTextDescriptor(WithCpusetCgroup(text, dir == ROOT ? "/" : dir.substr(ROOT.size())), flags);
}

} // namespace

uint64_t ListsRead()
{
    std::lock_guard<std::mutex> lock(g_treeLock);
    return g_listsRead;
}

uint64_t ProcsWrites()
{
    std::lock_guard<std::mutex> lock(g_treeLock);
    return g_procsWrites;
}

bool FindCpusetCgroup(const std::string& text, size_t& at, size_t& length)
{
    for (size_t line = 0; line < text.size();) {
        const size_t end = std::min(text.find('\n', line), text.size());
        const size_t first = text.find(':', line);
        const size_t second = first < end ? text.find(':', first + 1) : std::string::npos;
        if (second < end) {
            std::istringstream controllers(text.substr(first + 1, second - first - 1));
            for (std::string controller; std::getline(controllers, controller, ',');) {
                if (controller == "cpuset") {
                    at = second + 1;
                    length = end - at;
                    return true;
                }
            }
        }
        line = end + 1;
    }
    return false;
}

bool ParseKernelList(const std::string& text, std::vector<unsigned>& values)
{
    // Far beyond any kernel's CPU count, so that a bad range cannot make a huge list.
    constexpr unsigned long long VALUES = 65536;
    return ParseListWithin(text, VALUES, values) == 0;
}

bool HookOpen(int dirFd, const char* path, int flags, mode_t mode, int& result)
{
    if (simproc::HookOpen(dirFd, path, flags, mode, result)) {
        return true;
    }
    if (!ServesFiles()) {
        return false;
    }
    if ((flags & O_TRUNC) != 0 && !RpsMaskFile().empty() && OpenRpsMask(dirFd, path, flags, mode, result)) {
        return true;
    }
    std::optional<simpmu::SimulatedCall> lookUp;
    std::string name;
    if (!CalledPath(dirFd, path, name, lookUp)) {
        return false;
    }
    std::string pid;
    std::string tid;
    if (!PreferredDir().empty() && IsPreferredPath(name, pid, tid)) {
        simpmu::SimulatedCall timed;
        if (!Exists("/proc/" + pid + "/task/" + tid)) {
            result = Fail(ENOENT);
        } else {
            // Made when missing; never emptied at the open, as a kernel file is not: the write replaces the set.
            result = Real().open((PreferredDir() + "/" + pid + "." + tid).c_str(),
                                 (flags & ~(O_EXCL | O_TRUNC)) | O_CREAT, 0644);
        }
        return true;
    }
    if (ServesTree() && (flags & O_ACCMODE) == O_RDONLY && IsProcCgroupPath(name, pid)) {
        simpmu::SimulatedCall timed;
        result = OpenProcCgroup(name, pid, flags);
        return true;
    }
    if (ServesTree() && (flags & (O_ACCMODE | O_PATH)) == O_RDONLY && !t_inLibrary && InTree(name) &&
        !PassesDotName(name) && name.compare(Parent(name).size(), std::string::npos, "/cgroup.procs") == 0) {
        // The list read as the kernel shows it, without the processes that have exited. Served from what the file
        // holds, which a change replaces whole: no lock is taken, so a test that holds the tree's lock reads too.
        // What a test planted there (a link, a FIFO) is opened as called.
        simpmu::SimulatedCall timed;
        const InLibrary inside;
        struct stat info {
        };
        std::string live;
        if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !LiveList(Parent(name), live, false)) {
            return false;
        }
        result = simpmu::ServedTextDescriptor(live, flags);
        return true;
    }
    if (!ServesTree() || !InTree(name) || (flags & O_ACCMODE) == O_RDONLY) {
        return false;
    }
    simpmu::SimulatedCall timed;
    if (!Exists(name)) {
        result = Fail((flags & O_CREAT) != 0 ? EACCES : ENOENT);
    } else {
        // As called: a symbolic link planted in the tree is followed or refused (O_NOFOLLOW) as the call asks.
        result = Real().openat(dirFd, path, flags & ~(O_TRUNC | O_CREAT | O_EXCL));
    }
    return true;
}

bool HookWrite(int fd, const void* buf, size_t count, ssize_t& result)
{
    if (simproc::HookWrite(fd, buf, count, result)) {
        return true;
    }
    if (!ServesFiles()) {
        return false;
    }
    // Every write of a process served the tree, the preferred CPU sets or the mask pays for the look at its
    // descriptor, not only those the library answers: all of it is the simulation's time.
    simpmu::SimulatedCall timed;
    std::string path;
    if (!ServedFileOf(fd, path)) {
        return false;
    }
    const std::string text(static_cast<const char*>(buf), count);
    const bool preferred = IsPreferredFile(path);
    struct stat info {
    };
    if (preferred || (!RpsMaskFile().empty() && stat(path.c_str(), &info) == 0 && IsRpsMaskNow(info))) {
        // The kernel takes each write as the thread's whole new set, or the queue's whole new mask. A write of
        // nothing is no value: sysfs answers it with 0 and changes nothing (sysfs_kf_write), and the preferred
        // set, which is no mainline file, is given no more than that. The mask is parsed and kept as
        // store_rps_map keeps it, and shown as show_rps_map shows it; a text it refuses changes nothing.
        if (count == 0) {
            result = 0;
        } else if (preferred) {
            result = qx::sim::ReplaceFileText(path, text) ? static_cast<ssize_t>(count) : -1;
        } else {
            std::vector<uint32_t> words;
            const int error = qx::sim::ParseRpsMask(text, MachineCpuCount(), words);
            if (error != 0) {
                result = Fail(error);
            } else {
                result = qx::sim::ReplaceFileText(RpsMaskFile(), qx::sim::RpsMaskText(words, MachineCpuCount()))
                             ? static_cast<ssize_t>(count)
                             : -1;
            }
        }
        return true;
    }
    if (!ServesTree() || !InTree(path)) {
        return false;
    }
    const std::string dir = Parent(path);
    const std::string name = path.substr(dir.size() + 1);
    const bool procs = name == "cgroup.procs";
    const bool list = name == "cpuset.cpus" || name == "cpuset.mems";
    const bool flag = name == "cpuset.memory_migrate" || name == "notify_on_release" || name == "cgroup.clone_children";
    if (!procs && !list && !flag) {
        return false;
    }
    TreeLock lock;
    if (lock.Error() != 0) {
        result = Fail(lock.Error());
    } else if (IsOfRemovedCgroup(fd) || !Exists(path)) {
        // Gone with its cgroup, as the kernel's files are; looked at under the lock, which a removal holds.
        result = Fail(ENODEV);
    } else if (count == 0) {
        // No value, which cgroup_file_write answers before the file's own handler sees it.
        result = 0;
    } else if (procs) {
        ++g_procsWrites;
        result = MoveProcess(dir, text, count);
    } else if (list) {
        result = SetList(dir, name, text, count);
    } else {
        result = SetFlag(path, text, count);
    }
    return true;
}

bool HookMkdir(const char* path, mode_t mode, int& result)
{
    if (!ServesTree() || path == nullptr || !InTree(path) || path == ROOT) {
        return false;
    }
    simpmu::SimulatedCall timed;
    TreeLock lock;
    if (lock.Error() != 0) {
        result = Fail(lock.Error());
        return true;
    }
    if (PassesDotName(path)) {
        result = Fail(EINVAL);
        return true;
    }
    // Made whole where no look finds it, then put in place in one step: a rename, which, as the kernel's mkdir,
    // never replaces what stands at its name (EEXIST), and fails as the kernel's mkdir does for a parent that is not
    // there (ENOENT) or is no directory (ENOTDIR). Straight to the kernel, as ReplaceTreeFile. A failure to make it
    // aside is the library's own (cgroup_mkdir's ENOMEM).
    if (syscall(SYS_mkdirat, AT_FDCWD, STAGED_CGROUP.c_str(), mode) != 0) {
        result = FailInside("make the cgroup", STAGED_CGROUP, errno, ENOMEM);
        return true;
    }
    Step("cgroup made aside");
    for (const auto& file : qx::sim::NewCgroupFiles()) {
        if (!ReplaceTreeFile(STAGED_CGROUP + "/" + file.first, file.second)) {
            const int error = errno;
            RemoveStaged(STAGED_CGROUP);
            result = FailInside("make the cgroup", STAGED_CGROUP + "/" + file.first, error, ENOMEM);
            return true;
        }
    }
    result = renameat2(AT_FDCWD, STAGED_CGROUP.c_str(), AT_FDCWD, path, RENAME_NOREPLACE);
    if (result == 0) {
        Step("cgroup put in place");
    } else {
        const int error = errno;
        RemoveStaged(STAGED_CGROUP);
        errno = error;
    }
    return true;
}

bool HookRmdir(int dirFd, const char* path, int& result)
{
    std::optional<simpmu::SimulatedCall> lookUp;
    std::string dir;
    if (!ServesTree() || !CalledPath(dirFd, path, dir, lookUp) || !InTree(dir) || dir == ROOT) {
        return false;
    }
    simpmu::SimulatedCall timed;
    TreeLock lock;
    if (lock.Error() != 0) {
        result = Fail(lock.Error());
        return true;
    }
    struct stat info {
    };
    if (fstatat(dirFd, path, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        // Nothing or no directory (a link planted in the tree): the real call tells which.
        return false;
    }
    // A list that cannot be read (a FIFO planted in its place) cannot show the cgroup empty: it stays, as a
    // cgroup with processes does.
    // A cgroup whose processes have all exited is empty (LiveList).
    std::string procs;
    if (!ChildCgroups(dir).empty() || !LiveList(dir, procs, true) || !procs.empty()) {
        result = Fail(EBUSY);
        return true;
    }
    // The one step: renamed out of the tree, the cgroup is gone for every look, and a descriptor of one of its files
    // writes to no cgroup (IsOfRemovedCgroup). What is left of it is taken apart at once, or by the next holder of
    // the lock when this caller dies first.
    // Checked to be there as a directory above, under the lock: a rename that fails is the library's own failure,
    // which the kernel's rmdir answers with EBUSY alone.
    if (renameat2(dirFd, path, AT_FDCWD, REMOVED_CGROUP.c_str(), RENAME_NOREPLACE) != 0) {
        result = FailInside("remove the cgroup", dir, errno, EBUSY);
        return true;
    }
    result = 0;
    Step("cgroup renamed away");
    TakeApartRemoved();
    return true;
}

bool HookSchedSetaffinity(pid_t pid, size_t size, const cpu_set_t* mask, int& result)
{
    if (!ServesTree() || mask == nullptr || pid < 0) {
        return false;
    }
    simpmu::SimulatedCall timed;
    // The process of the task: a thread's own pid names it in /proc too.
    std::string process = std::to_string(getpid());
    if (pid != 0) {
        std::string status;
        const std::string tgid = "\nTgid:\t";
        const bool read = simpmu::ReadRealFile("/proc/" + std::to_string(pid) + "/status", status);
        const size_t at = read ? status.find(tgid) : std::string::npos;
        if (at == std::string::npos) {
            // No such task: the kernel says so (ESRCH).
            return false;
        }
        process = status.substr(at + tgid.size(), status.find('\n', at + tgid.size()) - at - tgid.size());
    }
    // The caller's mask as get_user_cpu_mask copies it: as many bytes as the machine's CPUs take (cpumask_size),
    // or fewer when the caller passes fewer. Read through the kernel, which answers an address the caller cannot
    // read with EFAULT, as the kernel's copy does. A user-mode emulator lacks that call (ENOSYS): there the mask is
    // copied as it stands, since letting the call pass unconfined would be kinder than the kernel.
    cpu_set_t asked;
    CPU_ZERO(&asked);
    const size_t bytes = std::min(size, CPU_ALLOC_SIZE(MachineCpuCount()));
    iovec local{&asked, bytes};
    iovec remote{const_cast<cpu_set_t*>(mask), bytes};
    if (bytes > 0 && process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes)) {
        if (errno != ENOSYS) {
            return false;
        }
        std::memcpy(&asked, mask, bytes);
    }
    TreeLock lock;
    if (lock.Error() != 0) {
        result = Fail(lock.Error());
        return true;
    }
    // __sched_setaffinity: the CPUs asked for that the task's cpuset allows (cpuset_cpus_allowed); none of them is
    // EINVAL. Held under the lock, so that no move or new list of another caller comes between the look and the
    // change.
    const std::vector<std::string> listing = ListingCgroups(process);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    for (const unsigned cpu : AllowedCpus(listing.empty() ? ROOT : listing.front())) {
        if (CPU_ISSET(cpu, &asked)) {
            CPU_SET(cpu, &allowed);
        }
    }
    result = CPU_COUNT(&allowed) == 0 ? Fail(EINVAL) : Real().sched_setaffinity(pid, sizeof(allowed), &allowed);
    return true;
}

void SetStepHook(void (*hook)(const char* step))
{
    std::lock_guard<std::mutex> lock(g_treeLock);
    g_stepHook = hook;
}

} // namespace simcgroup
