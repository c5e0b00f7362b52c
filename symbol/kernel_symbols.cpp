/*
 * Parses kallsyms text into symbols sorted by address and finds the one at or below an address by
 * searching that order.
 */
#include "symbol/kernel_symbols.h"

#include <algorithm>
#include <sstream>

#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{

bool ParseKallsymsLine(const std::string& line, KernelSymbol& symbol)
{
    std::istringstream in(line);
    std::string address;
    std::string type;
    std::string name;
    // At most sixteen hex digits keep the value within 64 bits, so stoull cannot overflow; a type
    // field longer than one character rejects the line.
    if (!(in >> address >> type >> name) || type.size() != 1 || address.size() > 16 ||
        address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    symbol.address = std::stoull(address, nullptr, 16);
    symbol.name = std::move(name);
    return true;
}

std::vector<KernelSymbol> ReadKallsyms(std::istream& in)
{
    std::vector<KernelSymbol> symbols;
    std::string line;
    while (std::getline(in, line)) {
        KernelSymbol symbol;
        if (ParseKallsymsLine(line, symbol) && symbol.address != 0) {
            symbols.push_back(std::move(symbol));
        }
    }
    // Stable, so symbols sharing an address keep file order and the lookup gets the last one
    // listed.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const KernelSymbol& a, const KernelSymbol& b) { return a.address < b.address; });
    return symbols;
}

const KernelSymbol* FindKernelSymbol(const std::vector<KernelSymbol>& symbols, std::uint64_t addr)
{
    std::size_t index = LastAtOrBelow(symbols, addr, [](const KernelSymbol& s) { return s.address; });
    // An index equal to the size means no symbol lies at or below addr, as when every address is
    // above it.
    return index == symbols.size() ? nullptr : &symbols[index];
}

} // namespace SORVANT_SYM
