// Address range lists in the .debug_ranges format, or built in memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "symbol/dwarf/cursor.h"

namespace dwarf
{

class rangelist
{
public:
    class iterator;

    // The list at `off` of `sec`; an address size of 0 takes the section's own.
    rangelist(const std::shared_ptr<section>& sec, std::uint64_t off, unsigned unit_addr_size,
              std::uint64_t unit_low_pc);
    // The given (low, high) pairs, in order.
    rangelist(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges);

    iterator begin() const;
    iterator end() const;
    bool contains(std::uint64_t addr) const;

private:
    std::shared_ptr<section> sec;
    std::uint64_t base = 0;
};

class rangelist::iterator
{
public:
    iterator() = default;
    iterator(const std::shared_ptr<section>& sec, std::uint64_t base) : sec(sec), base(base) {}

    std::pair<std::uint64_t, std::uint64_t> operator*() const { return {low, high}; }
    iterator& operator++();
    bool operator==(const iterator& other) const { return sec == other.sec && pos == other.pos; }
    bool operator!=(const iterator& other) const { return !(*this == other); }

private:
    std::shared_ptr<section> sec;
    std::uint64_t base = 0;
    std::uint64_t pos = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

} // namespace dwarf
