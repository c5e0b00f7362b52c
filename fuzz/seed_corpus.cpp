// Writes the fuzz targets' seed corpora from compiled files: `seed_corpus OUT-DIR FILE...` fills
// OUT-DIR/elf (the files), OUT-DIR/dwarf (their debugging sections packed as in section_split.h),
// OUT-DIR/expr (their location expressions) and OUT-DIR/cursor (unit and line-table headers read
// as the reader reads them).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/section_split.h"
#include "symbol/dwarf/dwarf.h"
#include "symbol/elf/elf.h"

namespace
{

constexpr int MAX_EXPRESSIONS = 48;
constexpr std::size_t CURSOR_SEED_BYTES = 512;

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> Contents(const elf::section& sec)
{
    const auto* p = static_cast<const std::uint8_t*>(sec.valid() ? sec.data() : nullptr);
    return p ? std::vector<std::uint8_t>(p, p + sec.size()) : std::vector<std::uint8_t>{};
}

std::uint8_t Shape(const dwarf::section& sect)
{
    unsigned size_bits = sect.address_size == 4 ? 2 : sect.address_size == 2 ? 1 : sect.address_size == 1 ? 0 : 3;
    return static_cast<std::uint8_t>(size_bits | (sect.order == dwarf::byte_order::msb ? 4 : 0));
}

// The expression seeds: the exprloc values of the first units' DIEs, each behind its unit's shape byte.
void WriteExpressions(const dwarf::dwarf& file, const fs::path& dir, const std::string& stem)
{
    int written = 0;
    std::shared_ptr<dwarf::section> info = file.get_section(dwarf::section_type::info);
    std::vector<dwarf::die> pending;
    for (const dwarf::compilation_unit& cu : file.compilation_units())
        pending.push_back(cu.root());
    while (!pending.empty() && written < MAX_EXPRESSIONS) {
        dwarf::die d = pending.back();
        pending.pop_back();
        for (const auto& attr : d.attributes()) {
            if (attr.second.get_type() != dwarf::value::type::exprloc || written >= MAX_EXPRESSIONS)
                continue;
            dwarf::cursor c(info, attr.second.get_section_offset());
            std::uint64_t length = c.uleb128();
            const std::uint8_t* code = c.peek(length);
            std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(
                Shape(*d.get_unit().data()) | (d.get_unit().data()->format == dwarf::dwarf_format::dwarf64 ? 8 : 0))};
            seed.insert(seed.end(), code, code + length);
            Write(dir / (stem + "-" + std::to_string(written++)), seed);
        }
        for (const dwarf::die& child : d)
            pending.push_back(child);
    }
}

// The cursor seeds: a section's first bytes behind the reads that decode a unit or line-table header.
void WriteCursorSeed(const fs::path& path, const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& ops)
{
    if (bytes.empty())
        return;
    std::vector<std::uint8_t> seed{3, static_cast<std::uint8_t>(ops.size())};
    seed.insert(seed.end(), ops.begin(), ops.end());
    seed.insert(seed.end(), bytes.begin(), bytes.begin() + std::min(bytes.size(), CURSOR_SEED_BYTES));
    Write(path, seed);
}

void Seed(const fs::path& out, const std::string& path)
{
    std::string stem = fs::path(path).filename().string();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    std::shared_ptr<elf::loader> source;
    try {
        source = elf::create_mmap_loader(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    elf::elf file(source);

    std::ifstream in(path, std::ios::binary);
    Write(out / "elf" / stem, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));

    fuzzing::SectionMap sections;
    for (dwarf::section_type type : fuzzing::SPLIT_SECTIONS)
        sections[type] = Contents(file.get_section(dwarf::elf::section_type_to_name(type)));
    Write(out / "dwarf" / stem, fuzzing::JoinSections(sections));

    // skip_initial_length, version (u16), abbreviation offset, address size (u8), then a DIE's codes.
    WriteCursorSeed(out / "cursor" / (stem + "-info"), sections[dwarf::section_type::info], {9, 1, 7, 0, 5, 5, 11, 5});
    // Initial length, version, header length, then the line program's byte fields and a file name.
    WriteCursorSeed(out / "cursor" / (stem + "-line"), sections[dwarf::section_type::line],
                    {9, 1, 7, 0, 0, 0, 6, 0, 0, 11, 12, 5});
    WriteCursorSeed(out / "cursor" / (stem + "-abbrev"), sections[dwarf::section_type::abbrev],
                    {5, 5, 0, 5, 5, 5, 5, 5, 5});

    dwarf::dwarf debug(std::make_shared<dwarf::elf::elf_loader<elf::elf>>(file));
    WriteExpressions(debug, out / "expr", stem);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: seed_corpus OUT-DIR FILE...\n";
        return 2;
    }
    fs::path out = argv[1];
    for (const char* dir : {"elf", "dwarf", "expr", "cursor"})
        fs::create_directories(out / dir);
    for (int i = 2; i < argc; ++i) {
        try {
            Seed(out, argv[i]);
        } catch (const std::exception& e) {
            std::cerr << argv[i] << ": " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}
