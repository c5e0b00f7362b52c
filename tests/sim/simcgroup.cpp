#include "tests/sim/simcgroup.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simpmu_kernel.h"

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

// The most the library reads of a file of the tree: the list of every pid the kernel allows (2^22 pids of 7
// digits and a newline) takes 32 MiB.
constexpr size_t MAX_FILE_BYTES = 64 << 20;

// One lock for every change of the tree: two threads moving pids must not lose one of the moves.
std::mutex g_treeLock;
// The tree's lock file as this process opened it, and the process that did (a forked child opens its own); under
// g_treeLock.
UniqueFd g_lockFile;
pid_t g_lockFileOwner = 0;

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
// unlocked, a move beside another process's could lose a pid.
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
    }
    while (error == 0 && flock(g_lockFile.Get(), LOCK_EX) != 0) {
        error = errno == EINTR ? 0 : errno;
    }
    if (error != 0) {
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

// The directories of the cgroups this process removed, kept open (see HookRmdir); under g_treeLock.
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

const std::string& PreferredDir()
{
    static const std::string dir = [] {
        const char* value = std::getenv(qx::sim::PREFERRED_CPUSET_ENV);
        return std::string(value != nullptr ? value : "");
    }();
    return dir;
}

bool InTree(const std::string& path)
{
    return (path == ROOT || path.compare(0, ROOT.size() + 1, ROOT + "/") == 0) &&
           path.find("/..") == std::string::npos && path.find("/./") == std::string::npos;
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
// FIFO, a device) stays where it is, and holds no value.
bool ReplaceTreeFile(const std::string& path, const std::string& text)
{
    struct stat info {
    };
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return false;
    }
    return qx::sim::ReplaceFileText(path, text);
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

// The mode a file of a removed cgroup is given before it goes: a descriptor still open on it writes to no cgroup,
// even once another cgroup is made under the removed one's name. A file whose value was replaced keeps its mode,
// and a write through a descriptor of it goes to the file now at its name, as to a kernel file whose value changed.
constexpr mode_t REMOVED_FILE_MODE = 0;

// Whether `fd` is open on a file of a removed cgroup (or one replaced since it was opened, its cgroup removed since).
bool IsOfRemovedCgroup(int fd)
{
    struct stat info {
    };
    return fstat(fd, &info) == 0 && info.st_nlink == 0 && (info.st_mode & 07777) == REMOVED_FILE_MODE;
}

// The path of the file `fd` is open on when it is a regular file where the library serves files (the tree's file
// system, the preferred CPU sets' directory): the path it was opened by, also once a replacement took its name
// (the kernel then adds " (deleted)" to it), since a kernel file keeps its name while its value changes.
bool ServedFileOf(int fd, std::string& path)
{
    static const auto deviceOf = [](const std::string& dir) {
        struct stat info {
        };
        return !dir.empty() && stat(dir.c_str(), &info) == 0 ? info.st_dev : static_cast<dev_t>(-1);
    };
    static const dev_t treeDevice = ServesTree() ? deviceOf(ROOT) : static_cast<dev_t>(-1);
    static const dev_t preferredDevice = deviceOf(PreferredDir());
    struct stat info {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_dev != treeDevice && info.st_dev != preferredDevice)) {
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
    for (const auto& child : qx::sim::DirEntries(dir, true)) {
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
    for (const auto& from : ListingCgroups(number)) {
        RemoveFromList(from, number);
    }
    std::string listed;
    if (ReadTreeFile(dir + "/cgroup.procs", listed)) {
        ReplaceTreeFile(dir + "/cgroup.procs",
                        listed + (listed.empty() || listed.back() == '\n' ? "" : "\n") + number + "\n");
    }
    g_listingOf[number] = dir;
    return static_cast<ssize_t>(count);
}

ssize_t SetList(const std::string& dir, const std::string& name, const std::string& text, size_t count)
{
    std::vector<unsigned> values;
    if (dir == ROOT) {
        return Fail(EACCES);
    }
    std::vector<unsigned> allowed;
    std::string parentList;
    if (!ParseKernelList(text, values) || !ReadTreeFile(Parent(dir) + "/" + name, parentList) ||
        !ParseKernelList(parentList, allowed) ||
        !std::includes(allowed.begin(), allowed.end(), values.begin(), values.end())) {
        return Fail(EINVAL);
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
    if (!ServesTree() && PreferredDir().empty()) {
        return false;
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
    (void)mode;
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
    if (!ServesTree() && PreferredDir().empty()) {
        return false;
    }
    // Every write of a process served the tree or the preferred CPU sets pays for the look at its descriptor,
    // not only those the library answers: all of it is the simulation's time.
    simpmu::SimulatedCall timed;
    std::string path;
    if (!ServedFileOf(fd, path)) {
        return false;
    }
    const std::string text(static_cast<const char*>(buf), count);
    if (IsPreferredFile(path)) {
        // The kernel takes each write as the thread's whole new set.
        result = qx::sim::ReplaceFileText(path, text) ? static_cast<ssize_t>(count) : -1;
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
    // Straight to the kernel, as ReplaceTreeFile.
    result = static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
    if (result == 0) {
        for (const auto& file : qx::sim::NewCgroupFiles()) {
            ReplaceTreeFile(std::string(path) + "/" + file.first, file.second);
        }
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
    if (!qx::sim::DirEntries(dir, true).empty() || !ReadTreeFile(dir + "/cgroup.procs", procs) ||
        !Trimmed(procs).empty()) {
        result = Fail(EBUSY);
    } else {
        for (const auto& file : qx::sim::DirEntries(dir, false)) {
            const std::string path = dir + "/" + file;
            fchmodat(AT_FDCWD, path.c_str(), REMOVED_FILE_MODE, AT_SYMLINK_NOFOLLOW);
            unlink(path.c_str());
        }
        // The kernel numbers every cgroup directory it makes anew, where a file system gives a freed inode
        // number to the next directory made. Held open, the removed directory keeps its number, so that a
        // cgroup removed and made again under its name is another directory here too.
        const int removed = Real().openat(dirFd, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        result = static_cast<int>(syscall(SYS_unlinkat, dirFd, path, AT_REMOVEDIR)); // as ReplaceTreeFile
        const int error = errno;
        if (result == 0 && removed >= 0) {
            g_removedDirs.push_back(removed);
        } else if (removed >= 0) {
            close(removed);
        }
        errno = error;
    }
    return true;
}

} // namespace simcgroup
