#include "symbol/my_elf.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "symbol/elf/mmap_loader.h"

using namespace SORVANT_SYM;

namespace
{

constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_DYNSYM = 11;
constexpr unsigned char STT_FUNC = 2;

elf::elf OpenElf(const std::string& path)
{
    return elf::elf(elf::create_mmap_loader(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// Every function symbol of every symbol table, in the file's order.
std::vector<elf::sym> FunctionSymbols(const elf::elf& file)
{
    std::vector<elf::sym> symbols;
    for (const elf::section& section : file.sections()) {
        std::uint32_t type = section.get_hdr().sh_type;
        if (type == SHT_SYMTAB || type == SHT_DYNSYM) {
            for (const elf::sym& symbol : section.as_symtab()) {
                if (symbol.record().type() == STT_FUNC) {
                    symbols.push_back(symbol);
                }
            }
        }
    }
    return symbols;
}

// The function of `addr` found the plain way: of the symbols with the greatest start not above it, the
// first in file order, when its start plus its size is not below the address.
const elf::sym* PlainFind(const std::vector<elf::sym>& symbols, std::uint64_t addr)
{
    const elf::sym* best = nullptr;
    for (const elf::sym& symbol : symbols) {
        std::uint64_t start = symbol.record().st_value;
        if (start <= addr && (best == nullptr || start > best->record().st_value)) {
            best = &symbol;
        }
    }
    if (best == nullptr || best->record().st_value + best->record().st_size < addr) {
        return nullptr;
    }
    return best;
}

std::string Describe(const elf::sym* symbol)
{
    if (symbol == nullptr) {
        return "none";
    }
    return symbol->get_name() + " at " + std::to_string(symbol->record().st_value) + " size " +
           std::to_string(symbol->record().st_size);
}

} // namespace

// The multi-unit program built four ways, one of them with functions merged by the linker, so that
// several symbols share one address.
TEST(MyElf, FindsTheSymbolOfEveryAddressAsThePlainSearch)
{
    for (const char* name : {"scale-gcc-dwarf4", "scale-gcc-dwarf5", "scale-clang-dwarf4", "scale-clang-dwarf5"}) {
        SCOPED_TRACE(name);
        elf::elf file = OpenElf(std::string(RESOLVER_FIXTURE_DIR) + "/" + name);
        MyElf elf(file);
        std::vector<elf::sym> symbols = FunctionSymbols(file);
        ASSERT_GT(symbols.size(), 50u);
        std::vector<std::uint64_t> addrs;
        std::uint64_t top = 0;
        for (const elf::sym& symbol : symbols) {
            std::uint64_t start = symbol.record().st_value;
            std::uint64_t end = start + symbol.record().st_size;
            addrs.insert(addrs.end(), {start - 1, start, start + 1, end - 1, end, end + 1});
            top = std::max(top, end);
        }
        std::mt19937_64 random(7);
        std::uniform_int_distribution<std::uint64_t> anywhere(0, top + 0x100);
        for (int i = 0; i < 5000; ++i) {
            addrs.push_back(anywhere(random));
        }
        int mismatches = 0;
        for (std::uint64_t addr : addrs) {
            std::optional<elf::sym> symbol = elf.FindSymbol(addr);
            std::string found = Describe(symbol ? &*symbol : nullptr);
            std::string expected = Describe(PlainFind(symbols, addr));
            if (found != expected && ++mismatches <= 10) {
                ADD_FAILURE() << "0x" << std::hex << addr << ": " << found << ", the plain search gives " << expected;
            }
        }
    }
}
