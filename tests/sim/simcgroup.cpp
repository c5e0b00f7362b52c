#include "tests/sim/simcgroup.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/simpmu_kernel.h"
#include "tests/sim/simproc_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The most the library reads of a file of the tree: the list of every pid the kernel allows (2^22 pids of 7
// digits and a newline) takes 32 MiB.
constexpr size_t MAX_FILE_BYTES = 64 << 20;

// One lock for every change of the tree: two threads moving pids must not lose one of the moves.
std::mutex g_treeLock;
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
    int error = 0;
};

TreeLock::TreeLock() : guard(g_treeLock)
{
    if (g_lockFileOwner != getpid() || g_lockFile.Get() < 0) {
        // A forked child's copy of its parent's descriptor goes: the parent's lock is not the child's.
        g_lockFile.Reset();
        g_lockFileOwner = getpid();
        error = LockFile().empty() ? ENOLCK : OpenRegularFileAt(AT_FDCWD, LockFile().c_str(), O_RDONLY, g_lockFile);
        // Only the launcher's file is the lock: anything else in its place holds none.
        if (error == OPEN_NOT_REGULAR) {
            error = ENOLCK;
        }
        g_staging.Reset(Real().open(STAGING.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    while (error == 0 && flock(g_lockFile.Get(), LOCK_EX) != 0) {
        error = errno == EINTR ? 0 : errno;
    }
    if (error == 0) {
        TidyStaging();
    } else {
        const std::string file =
            LockFile().empty() ? std::string(qx::sim::CPUSET_LOCK_ENV) + " is not set" : LockFile();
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

// Takes `pid` out of the list of the cgroup `dir`; a list that cannot be read stays as it is.
void RemoveFromList(const std::string& dir, const std::string& pid)
{
    std::string text;
    if (!ReadTreeFile(dir + "/cgroup.procs", text)) {
        return;
    }
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line != pid) {
            kept += line + "\n";
        }
    }
    ReplaceTreeFile(dir + "/cgroup.procs", kept);
}

// Lists `pid` in the cgroup `dir` alone: out of every list that names it first, then at the end of `dir`'s, so that
// no look finds it in two lists at any moment.
void ListOnlyIn(const std::string& dir, const std::string& pid)
{
    for (const auto& from : ListingCgroups(pid)) {
        RemoveFromList(from, pid);
    }
    std::string listed;
    if (ReadTreeFile(dir + "/cgroup.procs", listed)) {
        ReplaceTreeFile(dir + "/cgroup.procs",
                        listed + (listed.empty() || listed.back() == '\n' ? "" : "\n") + pid + "\n");
    }
    g_listingOf[pid] = dir;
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
        return -1;
    }
    Step("move recorded");
    ListOnlyIn(dir, number);
    syscall(SYS_unlinkat, AT_FDCWD, MOVE_RECORD.c_str(), 0);
    Step("move record removed");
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
void TakeApartRemoved()
{
    const int held = Real().open(REMOVED_CGROUP.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0) {
        g_removedDirs.push_back(held);
    }
    RemoveStaged(REMOVED_CGROUP);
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
        ListOnlyIn(record.substr(space + 1), record.substr(0, space));
    }
    RemoveStaged(MOVE_RECORD);
}

// The values of the list `name` of the cgroup `dir`; false when it cannot be read or does not parse.
bool ReadList(const std::string& dir, const std::string& name, std::vector<unsigned>& values)
{
    std::string text;
    return ReadTreeFile(dir + "/" + name, text) && ParseKernelList(text, values);
}

// Whether the cgroup `dir` or one below it lists a process.
bool Populated(const std::string& dir)
{
    std::string procs;
    if (ReadTreeFile(dir + "/cgroup.procs", procs) && !Trimmed(procs).empty()) {
        return true;
    }
    const std::vector<std::string> children = ChildCgroups(dir);
    return std::any_of(children.begin(), children.end(),
                       [&dir](const std::string& child) { return Populated(dir + "/" + child); });
}

// A list as cpuset's update_cpumask and update_nodemask take it, then validate_change on a version 1 hierarchy: a
// value the machine lacks is EINVAL; one the parent's list lacks EACCES; a list that a child's no longer lies within
// EBUSY; the empty list for a cgroup whose list was not, with a process in it or below it, ENOSPC.
ssize_t SetList(const std::string& dir, const std::string& name, const std::string& text, size_t count)
{
    if (dir == ROOT) {
        return Fail(EACCES);
    }
    std::vector<unsigned> values;
    std::vector<unsigned> limit;
    if (!ParseKernelList(text, values) || !ReadList(ROOT, name, limit) ||
        !std::includes(limit.begin(), limit.end(), values.begin(), values.end())) {
        return Fail(EINVAL);
    }
    for (const auto& child : ChildCgroups(dir)) {
        if (ReadList(dir + "/" + child, name, limit) &&
            !std::includes(values.begin(), values.end(), limit.begin(), limit.end())) {
            return Fail(EBUSY);
        }
    }
    if (!ReadList(Parent(dir), name, limit) ||
        !std::includes(limit.begin(), limit.end(), values.begin(), values.end())) {
        return Fail(EACCES);
    }
    if (values.empty() && ReadList(dir, name, limit) && !limit.empty() && Populated(dir)) {
        return Fail(ENOSPC);
    }
    ReplaceTreeFile(dir + "/" + name, qx::sim::CpuListText(values) + "\n");
    return static_cast<ssize_t>(count);
}

ssize_t SetFlag(const std::string& path, const std::string& text, size_t count)
{
    const std::string value = Trimmed(text);
    if (value != "0" && value != "1") {
        return Fail(EINVAL);
    }
    ReplaceTreeFile(path, value + "\n");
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
    std::istringstream lines(text);
    std::string served;
    bool found = false;
    unsigned long lastId = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) {
            served += line + "\n";
            continue;
        }
        unsigned long id = 0;
        if (ParseDecimal(line.substr(0, first), INT_MAX, id)) {
            lastId = std::max(lastId, id);
        }
        std::istringstream controllers(line.substr(first + 1, second - first - 1));
        for (std::string controller; !found && std::getline(controllers, controller, ',');) {
            if (controller == "cpuset") {
                line = line.substr(0, second + 1) + cgroup;
                found = true;
            }
        }
        served += line + "\n";
    }
    if (!found) {
        served += std::to_string(lastId + 1) + ":cpuset:" + cgroup + "\n";
    }
    return served;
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

bool ParseKernelList(const std::string& text, std::vector<unsigned>& values)
{
    // The kernel takes a final comma, which the machine's own list format does not have.
    std::string list = Trimmed(text);
    if (!list.empty() && list.back() == ',') {
        list.pop_back();
    }
    try {
        values = qx::sim::ParseCpuList(list);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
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
        // set, which is no mainline file, is given no more than that.
        const std::string& file = preferred ? path : RpsMaskFile();
        if (count == 0) {
            result = 0;
        } else {
            result = qx::sim::ReplaceFileText(file, text) ? static_cast<ssize_t>(count) : -1;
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
    // never replaces what stands at its name (EEXIST). Straight to the kernel, as ReplaceTreeFile.
    result = static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, STAGED_CGROUP.c_str(), mode));
    if (result != 0) {
        return true;
    }
    Step("cgroup made aside");
    bool whole = true;
    for (const auto& file : qx::sim::NewCgroupFiles()) {
        whole = whole && ReplaceTreeFile(STAGED_CGROUP + "/" + file.first, file.second);
    }
    result = whole ? renameat2(AT_FDCWD, STAGED_CGROUP.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) : -1;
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
    std::string procs;
    if (!ChildCgroups(dir).empty() || !ReadTreeFile(dir + "/cgroup.procs", procs) || !Trimmed(procs).empty()) {
        result = Fail(EBUSY);
        return true;
    }
    // The one step: renamed out of the tree, the cgroup is gone for every look, and a descriptor of one of its files
    // writes to no cgroup (IsOfRemovedCgroup). What is left of it is taken apart at once, or by the next holder of
    // the lock when this caller dies first.
    result = renameat2(dirFd, path, AT_FDCWD, REMOVED_CGROUP.c_str(), RENAME_NOREPLACE);
    if (result == 0) {
        Step("cgroup renamed away");
        TakeApartRemoved();
    }
    return true;
}

void SetStepHook(void (*hook)(const char* step))
{
    std::lock_guard<std::mutex> lock(g_treeLock);
    g_stepHook = hook;
}

} // namespace simcgroup
