// Debugging information entries of a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "symbol/dwarf/abbrev.h"
#include "symbol/dwarf/value.h"

namespace dwarf
{

// A vector whose first N elements live inside the object, so that the common small case does
// not allocate. Holds trivially copyable elements only.
template <typename T, std::size_t N> class small_vector
{
    static_assert(std::is_trivially_copyable<T>::value, "small_vector moves its elements bytewise");

public:
    small_vector() = default;
    small_vector(const small_vector& other) { *this = other; }
    small_vector(small_vector&& other) noexcept { *this = std::move(other); }
    ~small_vector() = default;

    small_vector& operator=(const small_vector& other)
    {
        if (this != &other) {
            clear();
            reserve(other.count);
            std::memcpy(data(), other.data(), other.count * sizeof(T));
            count = other.count;
        }
        return *this;
    }

    small_vector& operator=(small_vector&& other) noexcept
    {
        if (this != &other) {
            heap = std::move(other.heap);
            capacity = other.capacity;
            count = other.count;
            if (!heap)
                std::memcpy(in_place, other.in_place, count * sizeof(T));
            other.capacity = N;
            other.count = 0;
        }
        return *this;
    }

    void reserve(std::size_t n)
    {
        if (n <= capacity)
            return;
        std::size_t grown = capacity ? capacity : 1;
        while (grown < n)
            grown *= 2;
        std::unique_ptr<T[]> block(new T[grown]);
        std::memcpy(block.get(), data(), count * sizeof(T));
        heap = std::move(block);
        capacity = grown;
    }

    void push_back(const T& v)
    {
        reserve(count + 1);
        data()[count++] = v;
    }

    void clear() { count = 0; }
    std::size_t size() const { return count; }
    T* data() { return heap ? heap.get() : in_place; }
    const T* data() const { return heap ? heap.get() : in_place; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    // Whether the elements still live inside the object.
    bool is_in_place() const { return !heap; }

private:
    T in_place[N];
    std::unique_ptr<T[]> heap;
    std::size_t capacity = N;
    std::size_t count = 0;
};

class die
{
public:
    class iterator;

    // An unread DIE of unit `u`.
    explicit die(const unit* u = nullptr) : owner(u) {}

    // Reads the DIE at `offset`, relative to the start of its unit's bytes.
    void read(std::uint64_t offset);

    const unit& get_unit() const { return *owner; }
    std::uint64_t get_section_offset() const;
    std::uint64_t get_unit_offset() const { return offset; }
    // Null for a null entry and for a DIE not read yet.
    const abbrev_entry* get_abbrev() const { return abbrev; }
    bool valid() const { return abbrev != nullptr; }

    bool has(DW_AT attr) const;
    value operator[](DW_AT attr) const;
    std::vector<std::pair<DW_AT, value>> attributes() const;
    // The attribute, also looked for through DW_AT_abstract_origin and DW_AT_specification.
    value resolve(DW_AT attr) const;

    // The children.
    iterator begin() const;
    iterator end() const;

    bool operator==(const die& other) const { return owner == other.owner && offset == other.offset; }
    std::size_t hash_value() const { return reinterpret_cast<std::uintptr_t>(owner) ^ offset; }
    bool operator!=(const die& other) const { return !(*this == other); }

    DW_TAG tag = static_cast<DW_TAG>(0);

private:
    value make_value(std::size_t index) const;

    const unit* owner;
    const abbrev_entry* abbrev = nullptr;
    std::uint64_t offset = 0;
    small_vector<std::uint64_t, 6> value_offsets;
    std::uint64_t next_offset = 0;
};

// Walks a chain of siblings; at the end once a null entry is reached.
class die::iterator
{
public:
    iterator() = default;
    iterator(const unit* u, std::uint64_t offset);

    const die& operator*() const { return d; }
    const die* operator->() const { return &d; }
    iterator& operator++();
    bool operator==(const iterator& other) const;
    bool operator!=(const iterator& other) const { return !(*this == other); }

private:
    die d;
};

} // namespace dwarf

namespace std
{
template <> struct hash<dwarf::die> {
    std::size_t operator()(const dwarf::die& d) const { return d.hash_value(); }
};
} // namespace std
