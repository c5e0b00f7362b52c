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
    std::size_t stride = elf::raw_size<elf::Sym>(elfClass);
    struct Found {
        std::uint64_t start;
        FuncSymbol symbol;
    };
    // Room for every symbol at once: growing the list on the way would copy it again and again.
    std::size_t records = 0;
    for (const elf::section& section : elfFile.sections()) {
        std::uint32_t type = section.get_hdr().sh_type;
        records += type == SHT_SYMTAB || type == SHT_DYNSYM ? section.size() / stride : 0;
    }
    std::vector<Found> found;
    found.reserve(records);
    for (const elf::section& section : elfFile.sections()) {
        const elf::Shdr& header = section.get_hdr();
        if (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) {
            continue;
        }
        // The checks of a symbol table; its records are read directly below, as making a symbol of each
        // costs many times more.
        section.as_symtab();
        auto tableIndex = static_cast<std::uint32_t>(strings.size());
        strings.push_back(elfFile.get_section(header.sh_link).as_strtab());
        // The table's whole records, one stride apart from the start of its section's contents.
        const char* records = static_cast<const char*>(section.data());
        std::size_t count = records != nullptr ? section.size() / stride : 0;
        for (std::size_t i = 0; i < count; ++i) {
            elf::Sym record{};
            elf::canon_hdr(&record, records + i * stride, elfClass, elfData);
            if (record.type() == STT_FUNC) {
                found.push_back({record.st_value, {records + i * stride, tableIndex}});
            }
        }
    }
    // Sorted once, in a stable order: of several symbols at one address, the first one seen stays.
    StableSortByKey(found, [](const Found& symbol) { return symbol.start; });
    found.erase(
        std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start == b.start; }),
        found.end());
    funcStarts.reserve(found.size());
    funcSymbols.reserve(found.size());
    for (const Found& symbol : found) {
        funcStarts.push_back(symbol.start);
        funcSymbols.push_back(symbol.symbol);
    }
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

std::optional<elf::sym> MyElf::FindSymbol(std::uint64_t addr) const
{
    std::size_t index = LastAtOrBelow(funcStarts, addr, [](std::uint64_t start) { return start; });
    if (index == funcStarts.size()) {
        return std::nullopt;
    }
    elf::sym symbol(elfFile, funcSymbols[index].record, strings[funcSymbols[index].table]);
    const elf::Sym& record = symbol.record();
    // The end counts as covered; a size that wraps past the top covers everything above the start.
    std::uint64_t end = record.st_value + record.st_size;
    if (end >= record.st_value && end < addr) {
        return std::nullopt;
    }
    return symbol;
}

std::string MyElf::DemangledName(std::uint64_t start, const std::string& name) const
{
    std::size_t index = LastAtOrBelow(funcStarts, start, [](std::uint64_t s) { return s; });
    if (index == funcStarts.size() || funcStarts[index] != start) {
        return CppNamedDemangle(name);
    }
    std::lock_guard<std::mutex> lock(demangledMutex);
    if (demangled.empty()) {
        demangled.resize(funcStarts.size());
    }
    std::unique_ptr<const std::string>& slot = demangled[index];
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
