#include "symbol/my_elf.h"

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

} // namespace

MyElf::MyElf(const elf::elf& file) : elfFile(file)
{
    for (const elf::section& section : elfFile.sections()) {
        std::uint32_t type = section.get_hdr().sh_type;
        if (type != SHT_SYMTAB && type != SHT_DYNSYM) {
            continue;
        }
        for (const elf::sym& symbol : section.as_symtab()) {
            if (symbol.record().type() == STT_FUNC) {
                Emplace(symbol.record().st_value, symbol);
            }
        }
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

void MyElf::Emplace(std::uint64_t addr, const elf::sym& symbol)
{
    funcSymbols.emplace(addr, symbol);
}

const elf::sym* MyElf::FindSymbol(std::uint64_t addr) const
{
    auto after = funcSymbols.upper_bound(addr);
    if (after == funcSymbols.begin()) {
        return nullptr;
    }
    const elf::sym& symbol = std::prev(after)->second;
    const elf::Sym& record = symbol.record();
    // The end counts as covered; a size that wraps past the top covers everything above the start.
    std::uint64_t end = record.st_value + record.st_size;
    if (end >= record.st_value && end < addr) {
        return nullptr;
    }
    return &symbol;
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
