// The /proc/kallsyms parser and the search over what it reads.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/harness.h"
#include "symbol/kernel_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<SORVANT_SYM::KernelSymbol> symbols = SORVANT_SYM::ReadKallsyms(in);
    for (const auto& s : symbols) {
        // Searches at each symbol's address and at its two neighbours; for address 0, `address -
        // 1` wraps to the top of the range.
        for (std::uint64_t addr : {s.address, s.address - 1, s.address + 1}) {
            const SORVANT_SYM::KernelSymbol* found = SORVANT_SYM::FindKernelSymbol(symbols, addr);
            // A failed search adds 0.
            fuzzing::Consume(found ? found->address + found->name.size() : 0);
        }
    }
    return 0;
}
