#include "src/tune/kernel_file.h"

#include "src/common/unique_fd.h"

#include <cerrno>
#include <fcntl.h>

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
