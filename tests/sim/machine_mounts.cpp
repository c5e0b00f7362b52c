#include "tests/sim/machine_mounts.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <unistd.h>

namespace qx::sim
{

namespace
{

// Directories whose host content is too live to copy by entries (/proc/<pid> appears and goes).
const std::set<std::string> NEVER_MERGED{"", "proc", "sys"};

enum class Kind { MISSING, DIR, LINK, OTHER };

Kind KindOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return Kind::MISSING;
    }
    if (S_ISDIR(st.st_mode)) {
        return Kind::DIR;
    }
    return S_ISLNK(st.st_mode) ? Kind::LINK : Kind::OTHER;
}

std::string Join(const std::string& root, const std::string& rel)
{
    if (rel.empty() || root.empty()) {
        return root.empty() ? rel : root;
    }
    return root.back() == '/' ? root + rel : root + "/" + rel;
}

std::vector<std::string> Entries(const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
    if (!handle) {
        throw std::system_error(errno, std::generic_category(), "cannot list " + dir);
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

bool OwnedByPrefix(const std::string& name, const std::string& prefix)
{
    return !prefix.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

void Check(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

// The copy stands where the host's directory stood: programs that look at who may write there (the daemon
// checks every directory on the way to its files) see the host's owner and mode, not the temporary tree's. A
// launcher without the right to give a file away cannot enter a namespace either, and keeps its own.
void TakeOwnerAndMode(const std::string& mine, const std::string& theirs)
{
    struct stat st;
    Check(stat(theirs.c_str(), &st) == 0, "cannot read " + theirs);
    if (chown(mine.c_str(), st.st_uid, st.st_gid) != 0) {
        Check(errno == EPERM, "cannot give " + mine + " the owner of " + theirs);
        return;
    }
    Check(chmod(mine.c_str(), st.st_mode & 07777) == 0, "cannot give " + mine + " the mode of " + theirs);
}

class Planner
{
public:
    Planner(const std::string& treeRoot, const TreeLayout& layout, const std::string& hostRoot)
        : tree(treeRoot), host(hostRoot), layout(layout)
    {
    }

    std::vector<BindMount> Plan()
    {
        Place("");
        passThrough.insert(passThrough.end(), overHost.begin(), overHost.end());
        return passThrough;
    }

private:
    bool Whole(const std::string& rel) const { return layout.wholeDirs.count(rel) != 0; }

    // rel is a directory of both the tree and the host that is not replaced whole.
    void Place(const std::string& rel)
    {
        bool needsMerge = layout.ownedPrefixes.count(rel) != 0 || layout.copiedDirs.count(rel) != 0;
        std::vector<std::string> children = Entries(Join(tree, rel));
        for (const auto& name : children) {
            Kind mine = KindOf(Join(tree, Join(rel, name)));
            Kind theirs = KindOf(Join(host, Join(rel, name)));
            if (theirs == Kind::MISSING || theirs == Kind::LINK || (mine == Kind::DIR) != (theirs == Kind::DIR)) {
                needsMerge = true;
            }
        }
        if (needsMerge) {
            if (NEVER_MERGED.count(rel) != 0) {
                throw std::runtime_error("the host has no place for the machine's entries under /" + rel);
            }
            Merge(rel);
            overHost.push_back({Join(tree, rel), Join(host, rel)});
            return;
        }
        for (const auto& name : children) {
            const std::string child = Join(rel, name);
            if (KindOf(Join(tree, child)) == Kind::DIR && !Whole(child)) {
                Place(child);
            } else {
                overHost.push_back({Join(tree, child), Join(host, child)});
            }
        }
    }

    // The tree's rel will cover the host's: every host entry it does not hold is bound into it.
    void Merge(const std::string& rel)
    {
        auto prefix = layout.ownedPrefixes.find(rel);
        for (const auto& name : Entries(Join(host, rel))) {
            const std::string child = Join(rel, name);
            const std::string mine = Join(tree, child);
            const std::string theirs = Join(host, child);
            Kind mineKind = KindOf(mine);
            Kind theirKind = KindOf(theirs);
            if (mineKind != Kind::MISSING) {
                if (mineKind == Kind::DIR && theirKind == Kind::DIR && !Whole(child)) {
                    Merge(child);
                }
                continue;
            }
            if (prefix != layout.ownedPrefixes.end() && OwnedByPrefix(name, prefix->second)) {
                continue;
            }
            if (theirKind == Kind::LINK) {
                std::string target(4096, '\0');
                ssize_t n = readlink(theirs.c_str(), target.data(), target.size());
                Check(n >= 0 && static_cast<std::size_t>(n) < target.size(), "cannot read link " + theirs);
                target.resize(static_cast<std::size_t>(n));
                Check(symlink(target.c_str(), mine.c_str()) == 0, "cannot link " + mine);
                continue;
            }
            if (theirKind == Kind::DIR) {
                Check(mkdir(mine.c_str(), 0755) == 0, "cannot create " + mine);
            } else if (theirKind == Kind::OTHER) {
                int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                Check(fd >= 0, "cannot create " + mine);
                close(fd);
            } else {
                continue; // gone since it was listed
            }
            passThrough.push_back({theirs, mine, true});
        }
        TakeOwnerAndMode(Join(tree, rel), Join(host, rel));
    }

    std::string tree;
    std::string host;
    const TreeLayout& layout;
    std::vector<BindMount> passThrough;
    std::vector<BindMount> overHost;
};

// The kernel refuses (EBUSY) a second mount of the same single-instance filesystem on the place where
// it is already mounted, as it is on the host once perf or a tracer has mounted it: keep that mount.
void MountSpecialFs(const char* type, const char* target, decltype(statfs::f_type) magic)
{
    struct statfs info {
    };
    if (statfs(target, &info) == 0 && info.f_type == magic) {
        return;
    }
    Check(mount(type, target, type, 0, nullptr) == 0, std::string("cannot mount ") + type);
}

} // namespace

std::vector<BindMount> PlanMounts(const std::string& treeRoot, const TreeLayout& layout, const std::string& hostRoot)
{
    return Planner(treeRoot, layout, hostRoot).Plan();
}

bool EnterMachine(const std::vector<BindMount>& mounts, bool tracefs, bool debugfs)
{
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno == EPERM) {
            return false;
        }
        Check(false, "cannot create a mount namespace");
    }
    // Without this, mounts below would propagate back to the host's namespace.
    Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "cannot make mounts private");
    for (const auto& bind : mounts) {
        if (mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
            continue;
        }
        const int error = errno;
        // A host entry that passes through and that the host removed since the plan (another program's scratch
        // directory in /run, say) is gone inside the machine too: its place in the tree goes with it. Any other
        // target may be the host's own file (the tree's /etc/tarvelin.yaml binds over the host's), which a mount
        // namespace does not protect: it is never removed.
        struct stat info {
        };
        if (bind.intoTree && error == ENOENT && lstat(bind.source.c_str(), &info) != 0 && errno == ENOENT &&
            remove(bind.target.c_str()) == 0) {
            continue;
        }
        throw std::system_error(error, std::generic_category(), "cannot bind " + bind.source + " on " + bind.target);
    }
    if (tracefs) {
        MountSpecialFs("tracefs", "/sys/kernel/tracing", TRACEFS_MAGIC);
    }
    if (debugfs) {
        MountSpecialFs("debugfs", "/sys/kernel/debug", DEBUGFS_MAGIC);
    }
    return true;
}

} // namespace qx::sim
