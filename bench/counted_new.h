// Counts every allocation of the benchmark program that includes this header (in one source file
// only): its operator new, plain and over-aligned, calls CountAllocation(), which the program defines,
// and then allocates as the standard one does.
#pragma once

#include <cstdlib>
#include <new>

void CountAllocation();

void* operator new(std::size_t size)
{
    CountAllocation();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Records aligned to cache lines are allocated here.
void* operator new(std::size_t size, std::align_val_t alignment)
{
    CountAllocation();
    void* memory = nullptr;
    if (posix_memalign(&memory, static_cast<std::size_t>(alignment), size == 0 ? 1 : size) == 0) {
        return memory;
    }
    throw std::bad_alloc();
}

// GCC takes a free inside operator delete for a mismatch: here it is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
#pragma GCC diagnostic pop
