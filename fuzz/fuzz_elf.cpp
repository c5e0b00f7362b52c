// The ELF reader over a file held in memory: headers, sections, segments, string and symbol tables,
// then the DWARF reader over the sections it finds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/dwarf_walk.h"
#include "fuzz/harness.h"
#include "symbol/dwarf/dwarf.h"
#include "symbol/elf/elf.h"

namespace
{

// Cap on the entries read from each symbol table.
constexpr int MAX_SYMBOLS = 4096;

using fuzzing::Consume;
using fuzzing::Guarded;

// The file in an allocation of exactly its size, so that a read past its end is caught.
class MemoryLoader : public elf::loader
{
public:
    // Copies the input, so the loader owns its bytes for as long as the ELF reader holds it.
    MemoryLoader(const std::uint8_t* data, std::size_t size) : bytes(data, data + size) {}

    const void* load(off_t offset, size_t size) override
    {
        // Tests `size` against the bytes left after `offset`, not `offset + size` against the
        // total, so a huge size cannot overflow. With 100 bytes, offset 90 and size 20 give 20 >
        // 10 and throw, while offset 100 with size 0 passes.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size() ||
            size > bytes.size() - static_cast<size_t>(offset))
            throw std::range_error("offset exceeds file size");
        return bytes.data() + offset;
    }

private:
    std::vector<std::uint8_t> bytes;
};

void WalkSymbols(const elf::symtab& table)
{
    int n = 0;
    // Stops at table end or at MAX_SYMBOLS entries, whichever comes first.
    for (auto it = table.begin(); it != table.end() && n < MAX_SYMBOLS; ++it, ++n) {
        elf::sym s = *it;
        Consume(s.record().st_value + s.record().type());
        // A name that fails to resolve ends only this symbol's step.
        Guarded([&] { Consume(s.get_name().size()); });
    }
}

void WalkSection(const elf::section& sec)
{
    Consume(sec.get_hdr().sh_type);
    Guarded([&] { Consume(sec.get_name().size()); });
    Guarded([&] {
        const auto* bytes = static_cast<const std::uint8_t*>(sec.data());
        // A section with no data pointer or no size is skipped before indexing.
        if (bytes && sec.size())
            Consume(bytes[0] + bytes[sec.size() - 1]);
    });
    Guarded([&] {
        // Every section is read as a string table whatever its type, at offset 0 and at its
        // midpoint.
        elf::strtab strings = sec.as_strtab();
        Consume(strings.get(0).size() + strings.get(sec.size() / 2).size());
    });
    // Every section is also read as a symbol table.
    Guarded([&] { WalkSymbols(sec.as_symtab()); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        // A header the reader rejects throws here, and the outer catch ends the run.
        elf::elf file(std::make_shared<MemoryLoader>(data, size));
        Consume(file.get_hdr().e_type);
        Guarded([&] {
            for (const elf::section& sec : file.sections())
                Guarded([&] { WalkSection(sec); });
        });
        Guarded([&] {
            for (const elf::segment& seg : file.segments()) {
                Consume(seg.get_hdr().p_type + seg.file_size() + seg.mem_size());
                Guarded([&] { Consume(reinterpret_cast<std::uintptr_t>(seg.data()) != 0); });
            }
        });
        // Looks up one section by name and one by index.
        Guarded([&] { Consume(file.get_section(".symtab").valid() + file.get_section(0xfffe).valid()); });
        Guarded([&] {
            // Runs the DWARF reader over the sections this ELF file provides.
            dwarf::dwarf debug(std::make_shared<dwarf::elf::elf_loader<elf::elf>>(file));
            fuzzing::WalkDwarf(debug);
        });
    } catch (const std::exception&) {
    }
    return 0;
}
