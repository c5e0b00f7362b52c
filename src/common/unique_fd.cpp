#include "src/common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UniqueFd::~UniqueFd()
{
    Reset();
}

void UniqueFd::Reset(int newFd)
{
    if (fd >= 0) {
        close(fd);
    }
    fd = newFd;
}

int UniqueFd::Release()
{
    int owned = fd;
    fd = -1;
    return owned;
}

bool UniqueFd::Close()
{
    int result = close(fd);
    fd = -1;
    return result == 0;
}

bool WriteAll(int fd, const void* data, size_t size, size_t* written)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (written != nullptr) {
        *written = 0;
    }
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
        if (written != nullptr) {
            *written += static_cast<size_t>(done);
        }
    }
    return true;
}

bool ReadUpTo(int fd, size_t limit, std::string& text)
{
    text.clear();
    char buffer[4096];
    while (text.size() <= limit) {
        const ssize_t got = read(fd, buffer, std::min(sizeof(buffer), limit + 1 - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

namespace
{

// OpenRegularFileAt into `fd`: 0, the errno of the failed open, or OPEN_NOT_REGULAR.
int OpenRegular(int dirFd, const char* name, int flags, UniqueFd& fd)
{
    fd.Reset(openat(dirFd, name, flags | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        return errno;
    }
    struct stat status {
    };
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fd.Reset();
        return OPEN_NOT_REGULAR;
    }
    return 0;
}

} // namespace

int OpenRegularFileAt(int dirFd, const char* name, int flags)
{
    UniqueFd fd;
    const int result = OpenRegular(dirFd, name, flags, fd);
    if (result != 0) {
        errno = result == OPEN_NOT_REGULAR ? NOT_REGULAR_FILE : result;
        return -1;
    }
    return fd.Release();
}

RegularFileStream::RegularFileStream(const std::string& path) : std::istream(&buffer)
{
    buffer.fd.Reset(OpenRegularFileAt(AT_FDCWD, path.c_str(), O_RDONLY));
    if (!IsOpen()) {
        setstate(std::ios::failbit);
    }
}

RegularFileStream::Buffer::int_type RegularFileStream::Buffer::underflow()
{
    ssize_t got = 0;
    do {
        got = ::read(fd.Get(), block, sizeof(block));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return traits_type::eof();
    }
    setg(block, block, block + got);
    return traits_type::to_int_type(block[0]);
}

int OpenRegularFile(const std::string& path, UniqueFd& fd)
{
    return OpenRegular(AT_FDCWD, path.c_str(), O_RDONLY, fd);
}
