#pragma once

#include <cstddef>
#include <memory>
#include <sys/types.h>

namespace elf
{

// The source of a file's bytes.
class loader
{
public:
    virtual ~loader() = default;
    // `size` bytes of the file at `offset`, valid as long as the loader lives. Throws std::range_error
    // "offset exceeds file size" when any of them lies beyond the file.
    virtual const void* load(off_t offset, size_t size) = 0;
};

// The whole file mapped read-only.
class mmap_loader : public loader
{
public:
    mmap_loader(void* mapping, size_t fileSize);
    ~mmap_loader() override;
    mmap_loader(const mmap_loader&) = delete;
    mmap_loader& operator=(const mmap_loader&) = delete;

    const void* load(off_t offset, size_t size) override;

private:
    void* mapping;
    size_t fileSize;
};

// Maps the file behind `fd` and closes `fd` on success; on failure (std::system_error) `fd` stays open and
// remains the caller's.
std::shared_ptr<loader> create_mmap_loader(int fd);

} // namespace elf
