/*
 * Implements cursor's reads over a DWARF section: offsets sized by the unit's 32- or 64-bit
 * format, addresses sized by its address size, initial lengths that carve a unit out as its own
 * section, NUL-terminated strings, and skipping a value of any attribute form without decoding it.
 * The position grows through saturating additions, and values that end past the section are
 * reported through underflow() as std::underflow_error. dwarf_cursor extends string reads to forms
 * whose text lies in .debug_str or .debug_line_str by opening a second cursor on that section at
 * the offset read here.
 */
#include "symbol/dwarf/cursor.h"

#include <cstring>
#include <limits>

#include "symbol/dwarf/dwarf.h"

namespace dwarf
{

namespace
{

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Caps at U64_MAX instead of wrapping: a huge length from malformed data leaves pos beyond the
// section end, where the next check fails, instead of wrapping to a small in-range offset. pos
// 0x10 plus 2^64-1 gives U64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > U64_MAX - a ? U64_MAX : a + b;
}

// Size of the forms whose values take a fixed number of bytes whatever the unit; 0 for the others.
unsigned fixed_form_size(DW_FORM form)
{
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        return 1;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        return 2;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        return 3;
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_ref_sup4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
        return 4;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
        return 8;
    case DW_FORM_data16:
        return 16;
    default:
        return 0;
    }
}

} // namespace

cursor::cursor(const unit* u, std::uint64_t offset) : pos(offset)
{
    // Without a unit (an empty value) the cursor is empty and every read fails.
    if (!u)
        return;
    // Fails with logic_error when the owning DWARF file object has gone, before the cursor takes a
    // pointer to data that file holds.
    if (!u->get_dwarf().valid())
        throw std::logic_error("DWARF file object no longer exists");
    sect = u->data();
}

cursor& cursor::operator+=(std::uint64_t n)
{
    pos = saturating_add(pos, n);
    return *this;
}

void throw_underflow()
{
    throw std::underflow_error("cannot read past end of DWARF section");
}

// Every bounds failure reported in this file through underflow() carries the same
// std::underflow_error message.
void cursor::underflow() const
{
    throw_underflow();
}

// Returns 4 or 8; the caller's message becomes the logic_error text for an unknown format, so the
// error names the operation that needed the size.
unsigned cursor::offset_size(const char* unknown_message) const
{
    if (!sect)
        underflow();
    switch (sect->format) {
    case dwarf_format::dwarf32:
        return 4;
    case dwarf_format::dwarf64:
        return 8;
    case dwarf_format::unknown:
        break;
    }
    throw std::logic_error(unknown_message);
}

std::uint64_t cursor::offset()
{
    return read_unsigned(offset_size("cannot read offset with unknown format"));
}

std::uint64_t cursor::address()
{
    if (!sect)
        underflow();
    // Only power-of-two sizes up to 8 are read; any other, such as 3, throws runtime_error.
    switch (sect->address_size) {
    case 1:
    case 2:
    case 4:
    case 8:
        return read_unsigned(sect->address_size);
    default:
        throw std::runtime_error("address size " + std::to_string(sect->address_size) + " not supported");
    }
}

void cursor::skip_initial_length()
{
    // The 64-bit form is the escape word 0xffffffff followed by the 8-byte length.
    *this += offset_size("cannot skip initial length with unknown format") == 4 ? 4 : 12;
}

// A 32-bit length 0x100 read at start 0x40 makes pos-start 4, so total is 0x104: the new section
// covers [0x40, 0x144), length field included, and pos moves to 0x144. In 64-bit form pos-start is
// 12.
std::shared_ptr<section> cursor::subsection()
{
    std::uint64_t start = pos;
    std::uint64_t length = read_unsigned(4);
    dwarf_format format = dwarf_format::dwarf32;
    if (length == 0xffffffff) {
        length = read_unsigned(8);
        format = dwarf_format::dwarf64;
    } else if (length >= 0xfffffff0) {
        throw format_error("initial length has reserved value");
    }
    // A unit that claims more bytes than its section holds is cut off at the section's end: its
    // reads then fail at that end instead of running into whatever follows the section.
    std::uint64_t total = saturating_add(length, pos - start);
    if (total > sect->size() - start)
        total = sect->size() - start;
    pos = start + total;
    // The new section begins at the length field, so offsets within it count from the unit's first
    // byte; it keeps the parent's type and byte order.
    return std::make_shared<section>(sect->type, sect->begin + start, total, sect->order, format);
}

// Returns a pointer into the section's bytes, not a copy; size_out gets the length without the
// NUL, and pos moves past the NUL.
const char* cursor::cstr(std::size_t* size_out)
{
    if (end())
        throw format_error("unterminated string");
    const char* start = reinterpret_cast<const char*>(sect->begin + pos);
    // The search is bounded by remaining(), so a string whose NUL would lie past the section end
    // is rejected.
    const void* nul = std::memchr(start, 0, remaining());
    if (!nul)
        throw format_error("unterminated string");
    std::size_t length = static_cast<const char*>(nul) - start;
    if (size_out)
        *size_out = length;
    pos += length + 1;
    return start;
}

void cursor::string(std::string& out)
{
    std::size_t length;
    const char* s = cstr(&length);
    out.assign(s, length);
}

// Tries fixed-size forms first, then length-prefixed blocks (prefix read, payload skipped), then
// the forms whose size depends on the unit or on the data.
void cursor::skip_form(DW_FORM form)
{
    ::elf::install_parse_guards();
    if (!sect)
        underflow();
    if (unsigned size = fixed_form_size(form)) {
        *this += size;
        // The addition itself never checks bounds, so each path verifies the new position
        // afterwards.
        return check_within();
    }
    std::uint64_t length = 0;
    if (block_length(form, length)) {
        *this += length;
        return check_within();
    }
    switch (form) {
    case DW_FORM_addr:
        *this += sect->address_size;
        break;
    case DW_FORM_strp:
    case DW_FORM_ref_addr:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_line_strp:
        *this += offset_size("cannot read form with unknown format");
        break;
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
        // LEB128 bytes with the high bit set continue the number: 0x80 0x01 skips two bytes.
        // peek(1) fails at the section end.
        while (*peek(1) & 0x80)
            ++pos;
        ++pos;
        break;
    case DW_FORM_string:
        cstr();
        break;
    case DW_FORM_flag_present:
    // These forms have no bytes in the entry: flag_present is true by being present, and
    // implicit_const keeps its value in the abbreviation.
    case DW_FORM_implicit_const:
        break;
    case DW_FORM_indirect:
        // The real form is stored as a ULEB128 before the value; skipping then continues as that
        // form.
        skip_form(static_cast<DW_FORM>(indirect_form()));
        break;
    default:
        throw format_error("unknown form " + to_string(form));
    }
    check_within();
}

void cursor::check_within() const
{
    // A value that runs past the section's end is as malformed as a read past it.
    if (!sect || pos > sect->size())
        underflow();
}

// Chained indirect codes are followed until a real form appears: indirect, indirect, data4 yields
// data4.
std::uint64_t cursor::indirect_form()
{
    std::uint64_t form;
    do
        form = uleb128();
    while (form == DW_FORM_indirect);
    return form;
}

// Reads the length prefix and returns true for block forms; for any other form it returns false
// and leaves the cursor where it was.
bool cursor::block_length(DW_FORM form, std::uint64_t& length)
{
    switch (form) {
    case DW_FORM_block1:
        length = read_unsigned(1);
        return true;
    case DW_FORM_block2:
        length = read_unsigned(2);
        return true;
    case DW_FORM_block4:
        length = read_unsigned(4);
        return true;
    case DW_FORM_block:
    case DW_FORM_exprloc:
        length = uleb128();
        return true;
    default:
        return false;
    }
}

std::uint64_t cursor::fixed_form(DW_FORM form)
{
    unsigned size = fixed_form_size(form);
    if (size == 1 || size == 2 || size == 4 || size == 8)
        return read_unsigned(size);
    switch (form) {
    case DW_FORM_addr:
        return address();
    case DW_FORM_strp:
    case DW_FORM_ref_addr:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_line_strp:
        return offset();
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    // For DW_FORM_indirect this returns the ULEB128 form code, not the value that follows it.
    case DW_FORM_indirect:
        return uleb128();
    case DW_FORM_sdata:
    case DW_FORM_implicit_const:
        // The signed value is reinterpreted as unsigned: -1 becomes 0xffffffffffffffff.
        return static_cast<std::uint64_t>(sleb128());
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4: {
        // At most the first 8 bytes of the block are copied into v, so their order in v follows
        // the host's byte order; the cursor still moves past the whole block.
        std::uint64_t length = read_unsigned(form == DW_FORM_block1 ? 1 : form == DW_FORM_block2 ? 2 : 4);
        const std::uint8_t* data = peek(length);
        std::uint64_t v = 0;
        std::memcpy(&v, data, length < sizeof v ? length : sizeof v);
        pos += length;
        return v;
    }
    default:
        throw format_error("not implemented for " + to_string(form));
    }
}

// An inline string is read from this cursor; strp and line_strp read an offset sized by the unit's
// format and read the string at that offset in the named section.
const char* dwarf_cursor::cstr(DW_FORM form, std::size_t* size_out)
{
    section_type strings;
    switch (form) {
    case DW_FORM_string:
        return cursor::cstr(size_out);
    case DW_FORM_strp:
        strings = section_type::str;
        break;
    case DW_FORM_line_strp:
        strings = section_type::line_str;
        break;
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx4:
    case DW_FORM_strp_sup:
        throw value_type_mismatch("not implemented for form " + to_string(form));
    default:
        throw value_type_mismatch("cannot read " + to_string(form) + " as string");
    }
    std::uint64_t off = offset();
    // The string must end inside its section: an offset at or past the end, or a string
    // without its NUL, is "unterminated string".
    return cursor(file->get_section(strings), off).cstr(size_out);
}

} // namespace dwarf
