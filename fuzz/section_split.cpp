/*
 * Converts between one packed input and the DWARF sections. SplitSections reads seven
 * little-endian lengths and cuts the bytes after them, JoinSections writes the same layout back
 * from a map, and SplitLoader serves the sections that were cut.
 */
#include "fuzz/section_split.h"

#include <algorithm>

namespace fuzzing
{

SectionMap SplitSections(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t HEADER = SPLIT_SECTIONS.size() * 4;
    SectionMap out;
    // Input shorter than the 28-byte header yields no sections.
    if (size < HEADER)
        return out;
    std::size_t pos = HEADER;
    for (std::size_t i = 0; i < SPLIT_SECTIONS.size(); ++i) {
        const std::uint8_t* len = data + 4 * i;
        std::uint64_t want = std::uint64_t(len[0]) | std::uint64_t(len[1]) << 8 | std::uint64_t(len[2]) << 16 |
                             std::uint64_t(len[3]) << 24;
        // Clamps to what is left: with 40 bytes, a first length of 100 takes 12 bytes and every
        // later section gets 0.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - pos));
        // Zero-length sections are not added to the map.
        if (take)
            out[SPLIT_SECTIONS[i]].assign(data + pos, data + pos + take);
        pos += take;
    }
    return out;
}

std::vector<std::uint8_t> JoinSections(const SectionMap& sections)
{
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> body;
    for (dwarf::section_type type : SPLIT_SECTIONS) {
        auto it = sections.find(type);
        // A missing section writes length 0, and larger sizes keep only their low 32 bits.
        std::uint32_t len = it == sections.end() ? 0 : static_cast<std::uint32_t>(it->second.size());
        for (int shift = 0; shift < 32; shift += 8)
            header.push_back(static_cast<std::uint8_t>(len >> shift));
        if (len)
            body.insert(body.end(), it->second.begin(), it->second.end());
    }
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

const void* SplitLoader::load(dwarf::section_type type, std::size_t* size_out)
{
    auto it = sections.find(type);
    // Returns null without touching size_out.
    if (it == sections.end() || it->second.empty())
        return nullptr;
    *size_out = it->second.size();
    return it->second.data();
}

} // namespace fuzzing
