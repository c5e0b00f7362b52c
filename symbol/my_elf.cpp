#include "symbol/my_elf.h"

#include <algorithm>

#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{
namespace
{

constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_DYNSYM = 11;
constexpr unsigned char STT_FUNC = 2;
constexpr std::uint16_t ET_EXEC = 2;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PF_X = 1;

// Sorts by a 64-bit key, keeping the order of items with equal keys: a radix sort, as a program's symbol
// table is large and in no order that helps a comparison sort. Digits in which every key agrees (the
// high ones, for a program's addresses) cost one count.
template <typename T, typename Key> void StableSortByKey(std::vector<T>& items, Key key)
{
    constexpr unsigned DIGIT_BITS = 11;
    constexpr std::size_t RADIX = std::size_t(1) << DIGIT_BITS;
    std::vector<T> sorted(items.size());
    std::vector<std::size_t> offsets(RADIX);
    for (unsigned shift = 0; shift < 64; shift += DIGIT_BITS) {
        std::fill(offsets.begin(), offsets.end(), 0);
        for (const T& item : items) {
            ++offsets[(key(item) >> shift) & (RADIX - 1)];
        }
        if (std::find(offsets.begin(), offsets.end(), items.size()) != offsets.end()) {
            continue;
        }
        std::size_t sum = 0;
        for (std::size_t& offset : offsets) {
            std::size_t count = offset;
            offset = sum;
            sum += count;
        }
        for (const T& item : items) {
            sorted[offsets[(key(item) >> shift) & (RADIX - 1)]++] = item;
        }
        items.swap(sorted);
    }
}

} // namespace

MyElf::MyElf(const elf::elf& file) : elfFile(file)
{
    elf::elfclass elfClass = elfFile.get_class();
    elf::elfdata elfData = elfFile.get_data();
    stride = elf::raw_size<elf::Sym>(elfClass);
    // Room for every symbol at once: growing the list on the way would copy it again and again.
    std::size_t recordCount = 0;
    for (const elf::section& section : elfFile.sections()) {
        std::uint32_t type = section.get_hdr().sh_type;
        recordCount += type == SHT_SYMTAB || type == SHT_DYNSYM ? section.size() / stride : 0;
    }
    funcSymbols.reserve(recordCount);
    for (const elf::section& section : elfFile.sections()) {
        const elf::Shdr& header = section.get_hdr();
        if (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) {
            continue;
        }
        // The checks of a symbol table; its records are read directly below, as making a symbol of each
        // costs many times more.
        section.as_symtab();
        auto tableIndex = static_cast<std::uint32_t>(tables.size());
        // The table's whole records, one stride apart from the start of its section's contents.
        const char* records = static_cast<const char*>(section.data());
        tables.push_back({records, elfFile.get_section(header.sh_link).as_strtab()});
        std::size_t count = records != nullptr ? std::min<std::size_t>(section.size() / stride, UINT32_MAX) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            elf::Sym record{};
            elf::canon_hdr(&record, records + i * stride, elfClass, elfData);
            if (record.type() == STT_FUNC) {
                funcSymbols.push_back({record.st_value, static_cast<std::uint32_t>(i), tableIndex});
            }
        }
    }
    // Sorted once, in a stable order: of several symbols at one address, the first one seen stays.
    StableSortByKey(funcSymbols, [](const FuncSymbol& symbol) { return symbol.start; });
    funcSymbols.erase(std::unique(funcSymbols.begin(), funcSymbols.end(),
                                  [](const FuncSymbol& a, const FuncSymbol& b) { return a.start == b.start; }),
                      funcSymbols.end());
    for (const elf::segment& segment : elfFile.segments()) {
        const elf::Phdr& header = segment.get_hdr();
        if (header.p_type == PT_LOAD) {
            loads.push_back({header.p_offset, header.p_filesz, header.p_vaddr, (header.p_flags & PF_X) != 0});
        }
    }
}

bool MyElf::IsExecFile() const
{
    return elfFile.get_hdr().e_type == ET_EXEC;
}

std::optional<elf::sym> MyElf::FindSymbol(std::uint64_t addr, std::size_t* indexOut) const
{
    std::size_t index = LastAtOrBelow(funcSymbols, addr, [](const FuncSymbol& symbol) { return symbol.start; });
    if (index == funcSymbols.size()) {
        return std::nullopt;
    }
    const FuncSymbol& found = funcSymbols[index];
    const SymbolTable& table = tables[found.table];
    elf::sym symbol(elfFile, table.records + found.index * stride, table.strings);
    const elf::Sym& record = symbol.record();
    // The end counts as covered; a size that wraps past the top covers everything above the start.
    std::uint64_t end = record.st_value + record.st_size;
    if (end >= record.st_value && end < addr) {
        return std::nullopt;
    }
    if (indexOut != nullptr) {
        *indexOut = index;
    }
    return symbol;
}

const std::string& MyElf::DemangledName(std::size_t index, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(demangledMutex);
    if (demangled.empty()) {
        demangled.resize((funcSymbols.size() + DEMANGLED_CHUNK - 1) / DEMANGLED_CHUNK);
    }
    std::unique_ptr<DemangledChunk>& chunk = demangled[index / DEMANGLED_CHUNK];
    if (chunk == nullptr) {
        chunk = std::make_unique<DemangledChunk>(DEMANGLED_CHUNK);
    }
    std::unique_ptr<const std::string>& slot = chunk[index % DEMANGLED_CHUNK];
    if (slot == nullptr) {
        slot = std::make_unique<const std::string>(CppNamedDemangle(name));
    }
    return *slot;
}

std::uint64_t MyElf::FileOffsetToAddress(std::uint64_t fileOffset) const
{
    for (const LoadSegment& load : loads) {
        if (fileOffset >= load.offset && fileOffset - load.offset < load.fileSize) {
            return fileOffset - load.offset + load.vaddr;
        }
    }
    return fileOffset;
}

std::uint64_t MyElf::ExecMappingOffset(std::uint64_t pageSize) const
{
    for (const LoadSegment& load : loads) {
        if (load.executable) {
            return pageSize == 0 ? load.offset : load.offset - load.offset % pageSize;
        }
    }
    return 0;
}

} // namespace SORVANT_SYM
