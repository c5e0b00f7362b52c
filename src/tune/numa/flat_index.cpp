#include "src/tune/numa/flat_index.h"

namespace
{

const size_t FIRST_SLOTS = 64;
const unsigned FIRST_SHIFT = 58;

} // namespace

void FlatIndex::Clear()
{
    count = 0;
    if (++generation != 0) {
        return;
    }
    // After 2^32 clears the generations start again: no slot may look as if it were in use.
    for (Slot& slot : slots) {
        slot.generation = 0;
    }
    generation = 1;
}

void FlatIndex::Grow()
{
    std::vector<Slot> old(slots.empty() ? FIRST_SLOTS : slots.size() * 2);
    old.swap(slots);
    shift = old.empty() ? FIRST_SHIFT : shift - 1;
    const uint32_t live = generation;
    count = 0;
    for (const Slot& slot : old) {
        if (slot.generation == live) {
            bool inserted = false;
            Insert(slot.key, slot.value, inserted);
        }
    }
}
