// The resolver as a command-line symbolizer, for the comparison with addr2line, llvm-symbolizer and
// eu-addr2line (bench/symbolize_peers): `qx_symbolize FILE ADDRESS-FILE` prints, for each hexadecimal
// address of ADDRESS-FILE (one a line, as the file's symbol table states addresses), the function
// name and "file:line" on two lines. Standard error gets the microseconds until the first answer and
// until the last.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "symbol/symbol_resolve.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qx_symbolize FILE ADDRESS-FILE\n");
        return 2;
    }
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> addresses;
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
        addresses.push_back(std::stoull(line, nullptr, 16));
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    long long firstUs = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Symbol* symbol = SymResolverMapCodeAddr(argv[1], addresses[i]);
        if (symbol == nullptr) {
            std::printf("??\n??:0\n");
        } else {
            std::printf("%s\n%s:%" PRIu32 "\n", symbol->demangledName,
                        symbol->sourceFile != nullptr ? symbol->sourceFile : "??", symbol->sourceLine);
            FreeSymbolPtr(symbol);
        }
        if (i == 0) {
            firstUs =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
        }
    }
    std::fflush(stdout);
    long long totalUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
    std::fprintf(stderr, "first %lld us, all %lld us\n", firstUs, totalUs);
    SymResolverDestroy();
    return 0;
}
