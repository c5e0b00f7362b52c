/*
 * Owns one descriptor and closes it on Reset and on destruction unless Release handed it out. It
 * also offers loops that write or read a whole span, retrying calls that a signal interrupted.
 */
#include "src/common/unique_fd.h"

#include <algorithm>
#include <cerrno>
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
    // Dropped even when close fails.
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
                // A write of zero bytes would loop forever, so it fails as EIO.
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
        // Reads up to limit + 1 bytes so a longer text shows by its size: with limit 10 it stops
        // at 11.
        const ssize_t got = read(fd, buffer, std::min(sizeof(buffer), limit + 1 - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // True at end of file, false when the read failed.
            return got == 0;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}
