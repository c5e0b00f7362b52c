/*
 * Opens files and keeps a descriptor only when fstat on that same descriptor shows a regular file.
 * It also checks whether a name still refers to a held file, by device and inode, and serves an
 * opened descriptor as an input stream read in blocks.
 */
#include "src/common/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenRegularFileAt(int dirFd, const char* name, int flags, UniqueFd& fd)
{
    fd.Reset(openat(dirFd, name, flags | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        return errno;
    }
    struct stat status {
    };
    if (fstat(fd.Get(), &status) != 0) {
        // Saved before Reset, because the close inside Reset could change errno.
        const int error = errno;
        fd.Reset();
        errno = error;
        return error;
    }
    if (!S_ISREG(status.st_mode)) {
        fd.Reset();
        errno = EINVAL;
        return OPEN_NOT_REGULAR;
    }
    return 0;
}

int OpenRegularFile(const std::string& path, UniqueFd& fd)
{
    return OpenRegularFileAt(AT_FDCWD, path.c_str(), O_RDONLY, fd);
}

bool NamesHeldFile(int dir, const std::string& name, const struct stat& held, struct stat& named)
{
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (IsSameFile(named, held)) {
        return true;
    }
    errno = EEXIST;
    return false;
}

RegularFileStream::RegularFileStream(const std::string& path) : std::istream(&buffer)
{
    // A failed open leaves the descriptor empty and the stream failed, so IsOpen is false and
    // reads give nothing.
    if (OpenRegularFile(path, buffer.fd) != 0) {
        setstate(std::ios::failbit);
    }
}

RegularFileStream::Buffer::int_type RegularFileStream::Buffer::underflow()
{
    ssize_t got = 0;
    do {
        got = ::read(fd.Get(), block, sizeof(block));
    } while (got < 0 && errno == EINTR);
    // End of file and a failing read both end the stream.
    if (got <= 0) {
        return traits_type::eof();
    }
    setg(block, block, block + got);
    return traits_type::to_int_type(block[0]);
}
