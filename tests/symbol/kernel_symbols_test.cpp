/*
 * Tests the parsing of kallsyms lines and lookups in the resulting list. ParseKallsymsLine must
 * accept "address type name" with an optional module tag and reject incomplete or oversized lines.
 * ReadKallsyms drops broken lines and zero addresses and sorts stably by address. FindKernelSymbol
 * returns the symbol covering an address.
 */
#include "symbol/kernel_symbols.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace SORVANT_SYM;

TEST(KernelSymbols, ParsesLinesWholeAndRejectsBrokenOnes)
{
    const std::string longName(300, 'n');
    struct Case {
        std::string line;
        bool parsed;
        std::uint64_t address;
        std::string name;
    };
    // A 17-digit address overflows 64 bits and must fail. A zero address parses here and is
    // dropped only by ReadKallsyms. The tab-separated module tag is not part of the name.
    const Case cases[] = {
        {"ffffffff81000000 T _stext", true, 0xffffffff81000000, "_stext"},
        {"ffffffffc0a01000 t nf_hook\t[nf_tables]", true, 0xffffffffc0a01000, "nf_hook"},
        {"ffff800008010000 T " + longName, true, 0xffff800008010000, longName},
        {"0000000000000000 T hidden", true, 0, "hidden"},
        {"ffffffff81000000 T", false, 0, ""},
        {"ffffffff81000000", false, 0, ""},
        {"xyz T name", false, 0, ""},
        {"1ffffffff81000000 T too_wide", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        KernelSymbol symbol;
        ASSERT_EQ(ParseKallsymsLine(c.line, symbol), c.parsed) << c.line;
        if (c.parsed) {
            EXPECT_EQ(symbol.address, c.address);
            EXPECT_EQ(symbol.name, c.name);
        }
    }
}

TEST(KernelSymbols, SkipsHiddenAddressesAndSortsStably)
{
    std::istringstream in("ffff000000003000 T c\n"
                          "0000000000000000 T hidden\n"
                          "ffff000000001000 T a1\n"
                          "broken\n"
                          "ffff000000001000 T a2\n"
                          "ffff000000002000 t b [mod]\n");
    std::vector<KernelSymbol> symbols = ReadKallsyms(in);
    std::vector<std::string> names;
    for (const KernelSymbol& symbol : symbols) {
        names.push_back(symbol.name);
    }
    // a1 and a2 share an address and keep their input order.
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b", "c"}));

    EXPECT_EQ(FindKernelSymbol(symbols, 0xffff000000000fff), nullptr);
    // Lookup returns the last symbol at or below the address, so the later duplicate a2 wins. An
    // address below the first symbol, or an empty list, gives null.
    EXPECT_EQ(FindKernelSymbol(symbols, 0xffff000000001000)->name, "a2");
    EXPECT_EQ(FindKernelSymbol(symbols, 0xffff000000002fff)->name, "b");
    EXPECT_EQ(FindKernelSymbol(symbols, ~0ULL)->name, "c");
    EXPECT_EQ(FindKernelSymbol({}, ~0ULL), nullptr);
}
