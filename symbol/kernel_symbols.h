// The kernel's symbols as /proc/kallsyms lists them.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace SORVANT_SYM
{

struct KernelSymbol {
    std::uint64_t address = 0;
    std::string name;
};

// Address, type letter and name of one line; the module column that may follow is ignored. False for
// a line without these three fields.
bool ParseKallsymsLine(const std::string& line, KernelSymbol& symbol);
// Every symbol with a non-zero address (the kernel writes 0 for addresses it hides), sorted by
// address; symbols at one address keep the file's order.
std::vector<KernelSymbol> ReadKallsyms(std::istream& in);
// The symbol with the greatest address not above `addr` (the last of several at that address), or null.
const KernelSymbol* FindKernelSymbol(const std::vector<KernelSymbol>& symbols, std::uint64_t addr);

} // namespace SORVANT_SYM
