#include "src/tune/kernel_file.h"

#include "src/common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{

// More than any list, mask or switch of a machine of this kind reads as.
const size_t VALUE_LIMIT = 64 * 1024;

} // namespace

KernelWrite WriteKernelFile(const std::string& path, const std::string& text)
{
    UniqueFd file(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.Get() < 0) {
        return KernelWrite::OPEN_FAILED;
    }
    if (!WriteAll(file.Get(), text.data(), text.size())) {
        const int error = errno;
        file.Close();
        errno = error;
        return KernelWrite::REFUSED;
    }
    return file.Close() ? KernelWrite::DONE : KernelWrite::REFUSED;
}

bool ReadKernelValue(const std::string& path, std::string& value)
{
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        return false;
    }
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        const ssize_t got = read(file.Get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > VALUE_LIMIT) {
            errno = EFBIG;
            return false;
        }
    }
    text = text.substr(0, text.find('\n'));
    const size_t first = text.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    return true;
}

bool ReadFileIdentity(const std::string& path, FileIdentity& identity)
{
    struct stat info {
    };
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return true;
}
