// The function symbols and load segments of one recorded ELF file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "symbol/elf/elf.h"

namespace SORVANT_SYM
{

class MyElf
{
public:
    // Reads the function symbols of every symbol table (the first one seen at an address wins) and the
    // load segments; throws the ELF reader's errors for a damaged file.
    explicit MyElf(const elf::elf& file);

    // An executable linked at fixed addresses (ELF type EXEC): its addresses need no translation.
    bool IsExecFile() const;
    // The function that covers `addr`: the greatest start not above it, whose start plus size is not
    // below it. Empty when there is none; else `indexOut`, when given, gets the symbol's number for
    // DemangledName.
    std::optional<elf::sym> FindSymbol(std::uint64_t addr, std::size_t* indexOut = nullptr) const;
    // CppNamedDemangle of `name`, the name of the function symbol FindSymbol numbered `index`: worked out
    // once per symbol, as every address in a function asks for it again, and kept as long as the file.
    const std::string& DemangledName(std::size_t index, const std::string& name) const;
    // The link-time address of the byte at `fileOffset`, through the load segment whose file range
    // holds it; the offset itself when no segment does.
    std::uint64_t FileOffsetToAddress(std::uint64_t fileOffset) const;
    // File offset at which the kernel maps the first executable load segment: its offset rounded down
    // to the page size. 0 when the file has no such segment.
    std::uint64_t ExecMappingOffset(std::uint64_t pageSize) const;

    elf::elf elfFile;

private:
    // A function symbol's start, and where its raw record lies: its number in one of `tables`. The symbol
    // itself is made again for the lookups that find it. Small, as a program has a hundred thousand of
    // them, and a program's start pays for each page they fill.
    struct FuncSymbol {
        std::uint64_t start;
        std::uint32_t index;
        std::uint32_t table;
    };
    // A symbol table's records, in the file's mapping, and its string table.
    struct SymbolTable {
        const char* records;
        elf::strtab strings;
    };
    struct LoadSegment {
        std::uint64_t offset;
        std::uint64_t fileSize;
        std::uint64_t vaddr;
        bool executable;
    };

    // Sorted by start, one symbol per start: the table the sort leaves, searched where it lies.
    std::vector<FuncSymbol> funcSymbols;
    std::vector<SymbolTable> tables;
    // The size of a symbol record of the file's class.
    std::size_t stride;
    std::vector<LoadSegment> loads;
    // The demangled names of the symbols as found, beside `funcSymbols` in chunks of DEMANGLED_CHUNK,
    // each made when one of its names is first asked for: a lookup or two after a program's start touch
    // a page or two, not one for every symbol. Lookups of several threads share the file.
    static constexpr std::size_t DEMANGLED_CHUNK = 512;
    using DemangledChunk = std::unique_ptr<const std::string>[];
    mutable std::mutex demangledMutex;
    mutable std::vector<std::unique_ptr<DemangledChunk>> demangled;
};

} // namespace SORVANT_SYM
