/*
 * Maps a whole file read-only and hands out byte ranges of it as pointers into that mapping, which
 * the loader unmaps when it is destroyed, so every pointer it returned dies with it.
 */
#include "symbol/elf/mmap_loader.h"

#include <cerrno>
#include <stdexcept>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace elf
{

mmap_loader::mmap_loader(void* mapping, size_t fileSize) : mapping(mapping), fileSize(fileSize) {}

mmap_loader::~mmap_loader()
{
    munmap(mapping, fileSize);
}

const void* mmap_loader::load(off_t offset, size_t size)
{
    // Compared without forming offset + size, which could wrap.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > fileSize || size > fileSize - static_cast<size_t>(offset)) {
        throw std::range_error("offset exceeds file size");
    }
    return static_cast<const char*>(mapping) + offset;
}

std::shared_ptr<loader> create_mmap_loader(int fd)
{
    // Seeking to the end yields the length and leaves the descriptor positioned there; an empty
    // file then fails at mmap, which rejects a zero length.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end == static_cast<off_t>(-1)) {
        throw std::system_error(errno, std::system_category(), "finding file length");
    }
    size_t length = static_cast<size_t>(end);
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        throw std::system_error(errno, std::system_category(), "mmap'ing file");
    }
    std::shared_ptr<loader> result;
    // If the loader cannot be built, the mapping is released before rethrowing so nothing is left
    // mapped.
    try {
        result = std::make_shared<mmap_loader>(mapping, length);
    } catch (...) {
        munmap(mapping, length);
        throw;
    }
    // A mapping stays valid after its descriptor is closed.
    close(fd);
    return result;
}

} // namespace elf
