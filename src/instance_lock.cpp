#include "src/instance_lock.h"

#include "src/common/regular_file.h"
#include "src/common/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

const mode_t LOCK_DIR_MODE = 0755;
const mode_t LOCK_FILE_MODE = 0644;
// A holder that ends between a failed try and the question who holds the lock leaves it free: try again.
const int TAKE_ATTEMPTS = 3;

struct flock WholeFile(short type)
{
    struct flock lock {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Another user who may write in the lock's directory could put a link or a file of theirs in its place.
bool PrepareDirectory(const std::string& dir, std::string& reason)
{
    const bool created = mkdir(dir.c_str(), LOCK_DIR_MODE) == 0;
    if (!created && errno != EEXIST) {
        reason = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkdir takes the umask off the mode: a directory made here gets exactly its mode whatever the umask,
    // written by its owner alone and read by anyone who asks who holds the lock.
    if (created && chmod(dir.c_str(), LOCK_DIR_MODE) != 0) {
        reason = "cannot set the mode of " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {
    };
    if (lstat(dir.c_str(), &info) != 0) {
        reason = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = dir + " is not a directory that only this user may write";
        return false;
    }
    return true;
}

// The pid of a process whose lock on the file keeps a write lock on the whole of it out; 0 for none.
bool AskHolder(int fd, pid_t& holder)
{
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) != 0) {
        return false;
    }
    holder = lock.l_type == F_UNLCK ? 0 : lock.l_pid;
    return true;
}

bool IsRegularFile(int fd)
{
    struct stat info {
    };
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Why the opened lock file is not one to write the pid into; empty when it is. A second link makes the
// file another path's too, one the daemon would empty at its exit. Another user's file, or one others may
// write, is theirs to lock first, so that no daemon could start, or to fill with a pid of their choosing.
// The name is looked at again after the open: a name linked to another file and removed again around the
// open would leave the descriptor on that file.
std::string LockFileProblem(int dir, const std::string& name, int fd, const std::string& path)
{
    struct stat info {
    };
    if (fstat(fd, &info) != 0) {
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return path + " is not a regular file";
    }
    if (info.st_nlink > 1) {
        return path + " has " + std::to_string(info.st_nlink) + " links: another path names the same file";
    }
    const std::string removeIt = ": remove it, then start tarvelin again.";
    if (info.st_uid != geteuid()) {
        return path + " is a file of user " + std::to_string(info.st_uid) + removeIt;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return path + " may be written by its group or others (mode " + mode + ")" + removeIt;
    }
    struct stat named {
    };
    if (!NamesHeldFile(dir, name, info, named) || named.st_nlink != 1 || !IsOpenedNameInPlace(dir, name, fd)) {
        return path + " named another file while tarvelin opened it" + removeIt;
    }
    return "";
}

} // namespace

InstanceLock::Result InstanceLock::Take(const std::string& path, pid_t& holder, std::string& reason)
{
    holder = 0;
    if (!PrepareDirectory(DirectoryOf(path), reason)) {
        return Result::FAILED;
    }
    // Opened by its name in the directory held, and looked at again there once open: whether that name still
    // leads to the file is told by that directory's own path. O_NONBLOCK: a FIFO in the file's place does not
    // stall the open.
    const UniqueFd dir(OpenDirectoryOf(path));
    const std::string name = FileNameOf(path);
    UniqueFd fd(dir.Get() < 0 ? -1
                              : openat(dir.Get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                                       LOCK_FILE_MODE));
    if (fd.Get() < 0) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return Result::FAILED;
    }
    reason = LockFileProblem(dir.Get(), name, fd.Get(), path);
    if (!reason.empty()) {
        return Result::FAILED;
    }
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
        struct flock lock = WholeFile(F_WRLCK);
        if (fcntl(fd.Get(), F_SETLK, &lock) == 0) {
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd.Get(), 0) != 0 || !WriteAll(fd.Get(), pid.data(), pid.size())) {
                reason = "cannot write " + path + ": " + std::strerror(errno);
                return Result::FAILED;
            }
            file.Reset(fd.Release());
            return Result::TAKEN;
        }
        if (errno != EACCES && errno != EAGAIN) {
            reason = "cannot lock " + path + ": " + std::strerror(errno);
            return Result::FAILED;
        }
        if (!AskHolder(fd.Get(), holder)) {
            reason = "cannot ask who locks " + path + ": " + std::strerror(errno);
            return Result::FAILED;
        }
        if (holder != 0) {
            return Result::HELD;
        }
    }
    return Result::HELD;
}

bool InstanceLock::Release()
{
    if (file.Get() < 0) {
        return true;
    }
    // While the lock is held: nobody reads the pid of a process that no longer holds it.
    const bool emptied = ftruncate(file.Get(), 0) == 0;
    file.Reset();
    return emptied;
}

pid_t InstanceLockHolder(const std::string& path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    pid_t holder = 0;
    if (!IsRegularFile(fd.Get())) {
        errno = EINVAL;
        return -1;
    }
    return AskHolder(fd.Get(), holder) ? holder : -1;
}
