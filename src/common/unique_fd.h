#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

// Owns one file descriptor and closes it exactly once.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Closes the descriptor held, if any, and takes `newFd`.
    void Reset(int newFd = -1);
    int Get() const { return fd; }
    // Hands the descriptor over; the caller closes it.
    int Release();
    // Closes now, so that the result of the close (a delayed write error) can be checked.
    bool Close();

private:
    int fd = -1;
};

// Writes all `size` bytes to `fd`, going on after interruptions and partial writes. False, with errno
// set, when a write fails or writes nothing; `written` (when given) then says how many bytes got there
// before, so a caller knows whether it left a part of its text behind.
bool WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);

// Reads `fd` from its offset to its end into `text`, but no more than `limit` + 1 bytes, so that a longer
// file shows as one over the limit. False, with errno set, when a read fails.
bool ReadUpTo(int fd, size_t limit, std::string& text);

// The errno of OpenRegularFileAt for what opened but is not a regular file (a FIFO, a device, a socket, a
// directory). Every file the kernel serves under /proc, /sys and a cgroup hierarchy is a regular file, so
// anything else at such a path is none of the kernel's. ENXIO is what the kernel itself answers when a FIFO
// without a reader is opened for writing without waiting: a FIFO is refused alike, whether or not someone
// reads it.
const int NOT_REGULAR_FILE = ENXIO;

// Opens `name` in the directory `dirFd` (AT_FDCWD for a path of its own) with `flags` plus O_NONBLOCK, so
// that a FIFO or a device in its place cannot hold the open, and O_CLOEXEC; the descriptor is kept only when
// fstat on it says it is a regular file, so that the file checked is the file used. Returns the descriptor,
// or -1 with errno set (NOT_REGULAR_FILE for anything but a regular file). O_NONBLOCK stays set: reads and
// writes of a regular file do not look at it.
int OpenRegularFileAt(int dirFd, const char* name, int flags);

// A text stream of a file that OpenRegularFileAt opened for reading, read as std::ifstream reads (in
// blocks, as the stream asks): for the kernel's files under /proc and /sys, whose place a FIFO or a device
// must not take. A file that did not open reads as a failed stream.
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

// OpenRegularFile's result for a path that opened but is not a regular file.
const int OPEN_NOT_REGULAR = -1;

// Opens `path` read-only and keeps it in `fd` only when it is a regular file, as OpenRegularFileAt does.
// Returns 0, the errno of the failed open, or OPEN_NOT_REGULAR; `fd` is empty on failure.
int OpenRegularFile(const std::string& path, UniqueFd& fd);

// Whether two results of stat name the same file: the same inode of the same device.
inline bool IsSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
