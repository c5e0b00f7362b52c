#pragma once

#include "src/common/unique_fd.h"

#include <sys/stat.h>

#include <istream>
#include <streambuf>
#include <string>

// The result of an open below for what opened but is not a regular file (a FIFO, a device, a directory). Every
// file the kernel serves under /proc, /sys and a cgroup hierarchy is a regular file, so anything else at such a
// path is none of the kernel's. Negative, so that no errno takes it: what the open itself refuses is the open's
// own errno, as for any other path. So ENXIO stays the kernel's answer for a device without its hardware, a
// socket, or a FIFO nobody reads opened for writing (the open does not wait for a reader): the open failed, and
// nothing was found to be of another kind.
const int OPEN_NOT_REGULAR = -1;

// Opens `name` in the directory `dirFd` (AT_FDCWD for a path of its own) into `fd`, with `flags` plus
// O_NONBLOCK, so that a FIFO or a device in its place cannot hold the open, and O_CLOEXEC; the descriptor is
// kept only when fstat on it says it is a regular file, so that the file checked is the file used. Returns 0,
// the errno of the failed open (or of the failed fstat), or OPEN_NOT_REGULAR; `fd` is empty on failure, and errno
// then holds that errno, or EINVAL for what is not a regular file. O_NONBLOCK stays set: reads and writes of a
// regular file do not look at it.
int OpenRegularFileAt(int dirFd, const char* name, int flags, UniqueFd& fd);

// Opens `path` read-only into `fd` as OpenRegularFileAt does.
int OpenRegularFile(const std::string& path, UniqueFd& fd);

// A text stream of a file that OpenRegularFile opened, read as std::ifstream reads (in blocks, as the stream
// asks): for the kernel's files under /proc and /sys, whose place a FIFO or a device must not take. A file that
// did not open reads as a failed stream.
class RegularFileStream : public std::istream
{
public:
    explicit RegularFileStream(const std::string& path);
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;

    bool IsOpen() const { return buffer.fd.Get() >= 0; }

private:
    struct Buffer : public std::streambuf {
        int_type underflow() override;

        UniqueFd fd;
        char block[8192];
    };

    Buffer buffer;
};

// Whether two results of stat name the same file: the same inode of the same device.
inline bool IsSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the directory `dir` (AT_FDCWD for a path of its own), looked at without following a link,
// names the file `held` (what fstat said of a descriptor the caller holds): a file opened or written through a
// name can have been moved away since, or that name taken by another file. False, with errno ENOENT (or what the
// look said) when nothing can be found there, and EEXIST when another file stands there; `named` receives what
// stands there.
bool NamesHeldFile(int dir, const std::string& name, const struct stat& held, struct stat& named);
