#include "src/tune/kernel_file.h"

#include "src/common/regular_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace
{

// More than any list, mask or switch of a machine of this kind reads as.
const size_t VALUE_LIMIT = 64 * 1024;
// What an empty value is written as (see WriteKernelFile).
const std::string EMPTY_VALUE = "\n";

bool IsOnSysfs(int fd)
{
    struct statfs info {
    };
    return fstatfs(fd, &info) == 0 && info.f_type == SYSFS_MAGIC;
}

// The directory `name` in `dirFd`, as OpenParentWithoutLinks opens each directory on its way.
int OpenDirectoryStep(int dirFd, const std::string& name)
{
    const int fd = openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR) || !IsOnSysfs(dirFd)) {
        return fd;
    }
    UniqueFd followed(openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (followed.Get() >= 0 && !IsOnSysfs(followed.Get())) {
        errno = ELOOP;
        return -1;
    }
    return followed.Release();
}

// OpenRegularFileAt, never through a link in the file's own place; false, with errno set, when it fails. What
// opened but is not a regular file is refused as a path that could lead elsewhere is (EINVAL), so that errno
// keeps what the open itself said apart (ENXIO for a FIFO nobody reads).
bool OpenKernelFile(int dirFd, const std::string& name, int flags, UniqueFd& file)
{
    return OpenRegularFileAt(dirFd, name.c_str(), flags | O_NOFOLLOW, file) == 0;
}

void SetIdentity(const struct stat& info, FileIdentity& identity)
{
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
}

} // namespace

KernelWrite WriteKernelFile(int dirFd, const std::string& name, const std::string& text)
{
    UniqueFd file;
    if (!OpenKernelFile(dirFd, name, O_WRONLY | O_TRUNC, file)) {
        return KernelWrite::OPEN_FAILED;
    }
    // cgroupfs and sysfs answer a write of nothing with 0 before the file's handler sees it (cgroup_file_write,
    // sysfs_kf_write), and kernfs ignores the open's truncation (kernfs_iop_setattr): an empty value written as
    // nothing would leave the old one in place. A newline alone is the empty value to the kernel's list and mask
    // parsers, which stop at it (bitmap_parselist, bitmap_parse), and cpuset's list write strips it first.
    const std::string& value = text.empty() ? EMPTY_VALUE : text;
    if (!WriteAll(file.Get(), value.data(), value.size())) {
        const int error = errno;
        file.Close();
        errno = error;
        return KernelWrite::REFUSED;
    }
    return file.Close() ? KernelWrite::DONE : KernelWrite::REFUSED;
}

KernelWrite WriteKernelFile(const std::string& path, const std::string& text)
{
    return WriteKernelFile(AT_FDCWD, path, text);
}

bool ReadKernelValue(int dirFd, const std::string& name, std::string& value)
{
    UniqueFd file;
    if (!OpenKernelFile(dirFd, name, O_RDONLY, file)) {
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

bool ReadKernelValue(const std::string& path, std::string& value)
{
    return ReadKernelValue(AT_FDCWD, path, value);
}

bool ReadFileIdentity(const std::string& path, FileIdentity& identity)
{
    struct stat info {
    };
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    SetIdentity(info, identity);
    return true;
}

bool ReadFileIdentity(int fd, FileIdentity& identity)
{
    struct stat info {
    };
    if (fstat(fd, &info) != 0) {
        return false;
    }
    SetIdentity(info, identity);
    return true;
}

bool SplitAbsolutePath(const std::string& path, std::vector<std::string>& parts)
{
    parts.clear();
    if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 1;
    while (true) {
        const size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        parts.push_back(std::move(part));
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

bool OpenParentWithoutLinks(const std::string& path, UniqueFd& dir, std::string& name)
{
    DirectoryWalk walk;
    dir.Reset(walk.OpenParent(path, name) >= 0 ? walk.TakeParent() : -1);
    return dir.Get() >= 0;
}

int DirectoryWalk::OpenParent(const std::string& path, std::string& name)
{
    std::vector<std::string> parts;
    if (!SplitAbsolutePath(path, parts)) {
        errno = EINVAL;
        return -1;
    }
    name = parts.back();
    parts.pop_back();
    if (dirs.empty() || dirs.front().Get() < 0) {
        names.clear();
        dirs.clear();
        dirs.emplace_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // The directories this path shares with the last walk stay open; the rest are opened anew. A step that
    // fails keeps those before it for the next walk.
    size_t kept = 0;
    while (kept < parts.size() && kept < names.size() && parts[kept] == names[kept]) {
        ++kept;
    }
    names.resize(kept);
    while (dirs.size() > kept + 1) {
        dirs.pop_back();
    }
    while (dirs.back().Get() >= 0 && names.size() < parts.size()) {
        const int next = OpenDirectoryStep(dirs.back().Get(), parts[names.size()]);
        if (next < 0) {
            return -1;
        }
        names.push_back(parts[names.size()]);
        dirs.emplace_back(next);
    }
    return dirs.back().Get();
}

int DirectoryWalk::TakeParent()
{
    const int fd = dirs.empty() ? -1 : dirs.back().Release();
    names.clear();
    dirs.clear();
    return fd;
}
