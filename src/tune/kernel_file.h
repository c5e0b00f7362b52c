#pragma once

#include "src/common/unique_fd.h"

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

enum class KernelWrite {
    DONE,
    // The file could not be opened for writing: nothing was written.
    OPEN_FAILED,
    // The kernel refused the value, took only part of it, or reported an error when the file was closed.
    REFUSED,
};

// Writes `text` as the whole new value of a kernel file (sysfs, procfs, a cgroup's): `name` in the directory
// `dirFd` (AT_FDCWD for a path of its own). The file is opened for writing with truncation, never created,
// never through a symbolic link in its own place, and never waited on; it is written only when it is a
// regular file, as every kernel file is (OpenRegularFileAt: a FIFO or a device there is OPEN_FAILED, and
// nothing is written to it; errno is EINVAL, or the open's own errno where the open itself refuses it, as ENXIO
// for a named FIFO nobody reads). The kernel judges a value when it is written and may report an error only when the
// file is closed, so the write is DONE only when every byte went in and the close succeeded; errno tells the
// reason otherwise. An empty text is written as one newline: cgroupfs, sysfs and a sysctl under /proc/sys take a
// write of nothing as no value at all (it returns 0 and the file keeps its value). What a newline alone is, is each
// file's to say: cpuset's lists strip it and read the empty list; the bitmap parsers of the lists and masks under
// sysfs and /proc/irq stop at it and read the empty mask, which an interrupt's affinity refuses (EINVAL, no CPU
// online in it); an integer sysctl such as numa_balancing refuses it (EINVAL, from __do_proc_dointvec). A value
// refused is REFUSED.
KernelWrite WriteKernelFile(int dirFd, const std::string& name, const std::string& text);
KernelWrite WriteKernelFile(const std::string& path, const std::string& text);

// The value of a kernel file (`name` in `dirFd`, as above, never read through a link in its own place, and
// only when it is a regular file): its first line without the blanks around it. Read with the plain system
// calls, since some per-task files exist only for them; false, with errno set, when the file cannot be opened
// or read, is not a regular file (EINVAL), or its value is longer than any value these files hold.
bool ReadKernelValue(int dirFd, const std::string& name, std::string& value);
bool ReadKernelValue(const std::string& path, std::string& value);

// Which file or directory a path names: its device and inode number. The kernel numbers each cgroup
// directory it makes anew, so a cgroup removed and made again under the same name reads as another one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what `path` names now, or of what the descriptor `fd` is open on; false, with errno set,
// when it cannot be looked up.
bool ReadFileIdentity(const std::string& path, FileIdentity& identity);
bool ReadFileIdentity(int fd, FileIdentity& identity);

// The components of an absolute path that names no "." or "..", has no empty component and holds no NUL
// (which would end it early where the kernel reads it): a path that could lead elsewhere than the
// directories it seems to name is refused.
bool SplitAbsolutePath(const std::string& path, std::vector<std::string>& parts);

// Opens (O_PATH) the directory that holds what the absolute `path` names, and gives the last component in
// `name`, for a file to be opened relative to it. No symbolic link on the way is followed: one is ELOOP (or
// ENOTDIR). Only the kernel makes links in sysfs (an interface under /sys/class/net is a link into
// /sys/devices), so a link in a directory of sysfs is followed when it leads to a directory of sysfs again.
// False, with errno set, when the path is refused or a directory cannot be opened.
bool OpenParentWithoutLinks(const std::string& path, UniqueFd& dir, std::string& name);

// Walks absolute paths to the directory that holds what each names, as OpenParentWithoutLinks does, keeping the
// directories of the last walk open: a path that begins with the same directories opens only the rest. A start
// repairing a record of many lines under the same directories (a cgroup's, a process's) so opens each of them
// once, not once per line.
class DirectoryWalk
{
public:
    // The directory that holds what `path` names, open until the next walk, and the path's last component in
    // `name`; -1, with errno set, when OpenParentWithoutLinks would fail.
    int OpenParent(const std::string& path, std::string& name);
    // Hands the directory of the last walk over to the caller; the walk forgets it.
    int TakeParent();

private:
    // The components walked last, and the directories opened for them: dirs[i] is the directory that the
    // first i components name ("/" for none).
    std::vector<std::string> names;
    std::deque<UniqueFd> dirs;
};
