#include "unique_fd.h"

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

int OpenRegularFile(const std::string& path, UniqueFd& fd)
{
    fd.Reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
