// Hand-made DWARF sections for the reader's tests: a byte writer for either byte order and a
// loader that serves sections from memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "symbol/dwarf/dwarf.h"

namespace dwarf
{
namespace testing
{

// Growable byte buffer in which every writer appends and returns *this so that calls chain.
// big_endian affects only the fixed-width writers, because LEB128 encoding has no byte order.
struct Bytes {
    std::vector<std::uint8_t> b;
    bool big_endian = false;

    explicit Bytes(bool big_endian = false) : big_endian(big_endian) {}

    // Writes the low n bytes of v and silently drops any higher bytes. For example, v=0x1234 with
    // n=2 gives 34 12 in little-endian order; in big-endian order the shifts are 8 and then 0,
    // giving 12 34.
    Bytes& fixed(std::uint64_t v, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            unsigned shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
            b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }
    Bytes& u8(std::uint64_t v) { return fixed(v, 1); }
    Bytes& u16(std::uint64_t v) { return fixed(v, 2); }
    Bytes& u32(std::uint64_t v) { return fixed(v, 4); }
    Bytes& u64(std::uint64_t v) { return fixed(v, 8); }
    // Unsigned LEB128 writes 7 bits per byte, lowest first, and sets the high bit while bits
    // remain. For example, 300 becomes 0xac 0x02. The do-while makes 0 still write one byte.
    Bytes& uleb(std::uint64_t v)
    {
        do {
            std::uint8_t byte = v & 0x7f;
            v >>= 7;
            b.push_back(static_cast<std::uint8_t>(byte | (v ? 0x80 : 0)));
        } while (v);
        return *this;
    }
    // Signed LEB128 stops once the remaining value is pure sign and bit 6 of the last byte agrees
    // with that sign. For example, -1 gives 0x7f, while 64 needs 0xc0 0x00, because 0x40 alone
    // would read back as negative.
    Bytes& sleb(std::int64_t v)
    {
        for (;;) {
            std::uint8_t byte = v & 0x7f;
            v >>= 7;
            bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
            b.push_back(static_cast<std::uint8_t>(byte | (done ? 0 : 0x80)));
            if (done)
                return *this;
        }
    }
    // NUL-terminated, which is the layout DW_FORM_string expects.
    Bytes& str(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    std::uint64_t size() const { return b.size(); }
};

// One attribute specification of an abbreviation; implicit_const is written only when form is
// DW_FORM_implicit_const.
struct AttrForm {
    DW_AT name;
    DW_FORM form;
    std::int64_t implicit_const = 0;
};

// One abbreviation declaration (without the table's terminating 0).
inline Bytes& abbrev(Bytes& out, std::uint64_t code, DW_TAG tag, bool children, std::initializer_list<AttrForm> attrs)
{
    // The children flag is a single byte, 1 or 0; each declaration ends with the 0,0 attribute
    // pair, while the table's closing 0 is left to the caller.
    out.uleb(code).uleb(tag).u8(children ? 1 : 0);
    for (const AttrForm& a : attrs) {
        out.uleb(a.name).uleb(a.form);
        if (a.form == DW_FORM_implicit_const)
            out.sleb(a.implicit_const);
    }
    return out.uleb(0).uleb(0);
}

// Defaults describe a 32-bit, little-endian, version 4 unit with 8-byte addresses; unit_type is
// written only for version 5 and above.
struct UnitHeader {
    unsigned version = 4;
    unsigned address_size = 8;
    std::uint64_t abbrev_offset = 0;
    bool dwarf64 = false;
    bool big_endian = false;
    std::uint8_t unit_type = 1;
};

// A whole unit: initial length, header and the DIE bytes `body`.
inline std::vector<std::uint8_t> unit_bytes(const UnitHeader& h, const Bytes& body)
{
    // Everything after the initial length is built first, because that length must count exactly
    // these bytes.
    Bytes rest(h.big_endian);
    unsigned off = h.dwarf64 ? 8 : 4;
    rest.u16(h.version);
    // Version 5 puts unit type and address size before the abbreviation offset; earlier versions
    // put the offset first.
    if (h.version >= 5)
        rest.u8(h.unit_type).u8(h.address_size).fixed(h.abbrev_offset, off);
    else
        rest.fixed(h.abbrev_offset, off).u8(h.address_size);
    rest.raw(body.b);
    Bytes out(h.big_endian);
    // The 64-bit format marks itself with 0xffffffff and then gives an 8-byte length.
    if (h.dwarf64)
        out.u32(0xffffffff).u64(rest.size());
    else
        out.u32(rest.size());
    return out.raw(rest.b).b;
}

// Header size of a unit, where its first DIE begins.
inline std::uint64_t header_size(const UnitHeader& h)
{
    // For example, 32-bit version 4 gives 4+2+1+0+4 = 11, and 64-bit version 5 gives 12+2+1+1+8 =
    // 24. Extra type-unit or skeleton fields are not counted.
    return (h.dwarf64 ? 12 : 4) + 2 + 1 + (h.version >= 5 ? 1 : 0) + (h.dwarf64 ? 8 : 4);
}

// Serves sections from the map. loads counts every request, hits and misses alike, so tests can
// check how often the reader asks. The returned pointer stays valid only while that map entry is
// left unchanged.
class MemoryLoader : public loader
{
public:
    std::map<section_type, std::vector<std::uint8_t>> sections;
    std::map<section_type, int> loads;

    const void* load(section_type type, std::size_t* size_out) override
    {
        ++loads[type];
        auto it = sections.find(type);
        if (it == sections.end())
            return nullptr;
        *size_out = it->second.size();
        return it->second.data();
    }
};

// Passes only if f throws a std::exception whose what() equals message exactly; exceptions of
// other types propagate out of the test.
template <typename F> void ExpectMessage(F&& f, const std::string& message)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), message);
    }
}

} // namespace testing
} // namespace dwarf
