#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Asks the processor for the cache line at `address`. The empty statement keeps the compiler from
// dropping the prefetch, which it does with one whose address it had to load first.
inline void PrefetchLine(const void* address)
{
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
}

// A hash index from 64-bit keys to 32-bit values whose storage outlives Clear: the records of a tune
// cycle are found through it on every sample, and forgotten at the cycle's end, so forgetting every
// entry costs nothing and frees nothing. A table filled and cleared over and over allocates only while it
// grows past its largest size. Open addressing with linear probing, at most half full; a key's home slot
// is the top bits of its product with a large odd constant, which spreads keys that differ only in
// their high bits (page addresses) as well as those that differ in the low ones.
class FlatIndex
{
public:
    // The value stored under `key`; when there is none, `value` is stored and `inserted` set.
    uint32_t Insert(uint64_t key, uint32_t value, bool& inserted)
    {
        if ((count + 1) * 2 > slots.size()) {
            Grow();
        }
        for (size_t i = Home(key);; i = (i + 1) & (slots.size() - 1)) {
            Slot& slot = slots[i];
            if (slot.generation != generation) {
                slot = Slot{key, value, generation};
                ++count;
                inserted = true;
                return value;
            }
            if (slot.key == key) {
                inserted = false;
                return slot.value;
            }
        }
    }

    // The value stored under `key`, or null.
    const uint32_t* Find(uint64_t key) const
    {
        if (slots.empty()) {
            return nullptr;
        }
        for (size_t i = Home(key);; i = (i + 1) & (slots.size() - 1)) {
            const Slot& slot = slots[i];
            if (slot.generation != generation) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.value;
            }
        }
    }

    // Asks the processor for the slot where the search for `key` starts.
    void Prefetch(uint64_t key) const
    {
        if (!slots.empty()) {
            PrefetchLine(&slots[Home(key)]);
        }
    }

    // Forgets every entry; the storage stays.
    void Clear();
    size_t Size() const { return count; }

private:
    // A slot is in use only when it carries the current generation.
    struct Slot {
        uint64_t key = 0;
        uint32_t value = 0;
        uint32_t generation = 0;
    };

    size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift); }
    // Twice the slots, the entries in their new homes.
    void Grow();

    std::vector<Slot> slots;
    size_t count = 0;
    uint32_t generation = 1;
    // 64 less the bits of the slot count.
    unsigned shift = 64;
};
