// The DWARF target's input: the sections a file's debugging information reads, packed into one
// byte string so that a mutation can move bytes between them.
//
// Layout: one little-endian 32-bit length per section of SPLIT_SECTIONS, in that order, then the
// sections' bytes one after another. A length reaching past the input takes what is left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "symbol/dwarf/dwarf.h"

namespace fuzzing
{

constexpr std::array<dwarf::section_type, 7> SPLIT_SECTIONS = {
    dwarf::section_type::info,     dwarf::section_type::abbrev, dwarf::section_type::line, dwarf::section_type::str,
    dwarf::section_type::line_str, dwarf::section_type::ranges, dwarf::section_type::types};

using SectionMap = std::map<dwarf::section_type, std::vector<std::uint8_t>>;

// Each section gets its own allocation of exactly its size, so that AddressSanitizer sees a read
// one byte past any of them.
SectionMap SplitSections(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> JoinSections(const SectionMap& sections);

// Serves sections from memory; an empty or missing section is absent.
class SplitLoader : public dwarf::loader
{
public:
    explicit SplitLoader(SectionMap sections) : sections(std::move(sections)) {}

    const void* load(dwarf::section_type type, std::size_t* size_out) override;

private:
    SectionMap sections;
};

} // namespace fuzzing
