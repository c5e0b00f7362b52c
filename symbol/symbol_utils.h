// Helpers shared by the resolver's parts: the shared texts, text copies for the C records, freeing
// them, the demangler, and the "greatest start not above an address" search over sorted lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "symbol/symbol_resolve.h"

namespace SORVANT_SYM
{

// Placed into records by pointer and never freed: every free routine compares against them first.
extern const char* const UNKNOWN;
extern const char* const KERNEL;

// Addresses above this one belong to the kernel.
constexpr std::uint64_t KERNEL_ADDRESS_START = 0xffff000000000000ULL;

inline bool IsKernelAddress(std::uint64_t addr)
{
    return addr > KERNEL_ADDRESS_START;
}

class SymbolUtils
{
public:
    // A copy on the heap, NUL-terminated, for a C record; released with delete[].
    static char* CopyText(const std::string& text);
    // Frees the record and those of its texts that are not the shared constants.
    static void FreeSymbol(Symbol* symbol);
    // Frees a listing node by node, with its lines.
    static void FreeStackAsm(StackAsm* head);
};

// The demangled form of a mangled C++ name; empty when `name` is not one or the demangler rejects it.
std::string CppNamedDemangle(const std::string& name);

// Runs `action`, ending it quietly when the ELF or DWARF reader finds the file damaged; running out
// of memory is not such an error and goes on to the caller.
template <typename Action> void IgnoreReaderErrors(Action action)
{
    try {
        action();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

// Index of the last element whose key is not above `addr` in a list sorted by key (equal keys keep
// their order, so the last of them wins), or `size` when there is none.
template <typename List, typename Key> std::size_t LastAtOrBelow(const List& list, std::uint64_t addr, Key key)
{
    auto after = std::upper_bound(list.begin(), list.end(), addr,
                                  [&key](std::uint64_t value, const auto& item) { return value < key(item); });
    if (after == list.begin()) {
        return list.size();
    }
    return static_cast<std::size_t>(after - list.begin()) - 1;
}

} // namespace SORVANT_SYM
