// Bounds-checked reading of DWARF section bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "symbol/dwarf/to_string.h"
#include "symbol/elf/sig_handler.h"

namespace dwarf
{

class dwarf;
class unit;

// The data is malformed or uses something the reader does not support.
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

// A value is read in a way its form does not allow.
class value_type_mismatch : public std::logic_error
{
public:
    explicit value_type_mismatch(const std::string& what) : std::logic_error(what) {}
};

// A location expression cannot be evaluated.
class expr_error : public std::runtime_error
{
public:
    explicit expr_error(const std::string& what) : std::runtime_error(what) {}
};

enum class dwarf_format : std::uint32_t { unknown = 0, dwarf32 = 1, dwarf64 = 2 };
enum class byte_order : std::uint32_t { lsb = 0, msb = 1 };

// The bytes of one DWARF section, or of one unit cut out of it. The bytes belong to whoever
// loaded the file; a section only views them.
struct section {
    section_type type;
    const std::uint8_t* begin;
    const std::uint8_t* end;
    dwarf_format format;
    byte_order order;
    unsigned address_size;

    section(section_type type, const void* data, std::uint64_t length, byte_order order = byte_order::lsb,
            dwarf_format format = dwarf_format::unknown, unsigned address_size = 0)
        : type(type), begin(static_cast<const std::uint8_t*>(data)), end(begin + length), format(format), order(order),
          address_size(address_size)
    {
    }

    std::uint64_t size() const { return static_cast<std::uint64_t>(end - begin); }
};

// A read position inside a section. The position is kept as an offset, so that moving past the
// end (by a skip or +=) never forms a pointer outside the bytes; the next read then fails.
class cursor
{
public:
    cursor() = default;
    explicit cursor(const std::shared_ptr<section>& sect, std::uint64_t offset = 0) : sect(sect), pos(offset) {}
    // Over the unit's own bytes, which begin at its initial length field; empty without a unit.
    cursor(const unit* u, std::uint64_t offset);

    const std::shared_ptr<section>& get_section() const { return sect; }
    std::uint64_t get_section_offset() const { return pos; }
    bool end() const { return !sect || pos >= sect->size(); }
    cursor& operator+=(std::uint64_t n);

    // Unsigned T reads T's width in the section's byte order; signed T reads the same bytes and
    // sign-extends.
    template <typename T> T fixed()
    {
        static_assert(std::is_integral<T>::value &&
                          (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                      "fixed reads 1, 2, 4 or 8 byte integers");
        return static_cast<T>(read_unsigned(sizeof(T)));
    }

    // One value encoded in `form`, as a number (the entry formats of line tables).
    template <typename T> T fixed(DW_FORM form)
    {
        static_assert(std::is_same<T, std::uint64_t>::value, "forms are read as unsigned 64-bit numbers");
        return fixed_form(form);
    }

    std::uint64_t uleb128();
    std::int64_t sleb128();
    std::uint64_t offset();
    std::uint64_t address();
    void skip_initial_length();
    std::shared_ptr<section> subsection();
    void string(std::string& out);
    const char* cstr(std::size_t* size_out = nullptr);
    void skip_form(DW_FORM form);
    [[noreturn]] void underflow() const;

    // Reads form codes until one is not DW_FORM_indirect and returns that one.
    std::uint64_t indirect_form();

    // Reads the length field of a block form (DW_FORM_block1/2/4, DW_FORM_block, DW_FORM_exprloc) into
    // `length`; false, reading nothing, for any other form.
    bool block_length(DW_FORM form, std::uint64_t& length);

    // Points at the next byte after checking that `n` bytes remain; the cursor does not move.
    const std::uint8_t* peek(std::uint64_t n) const;

protected:
    std::uint64_t read_unsigned(unsigned n);
    void check_within() const;
    unsigned offset_size(const char* unknown_message) const;
    std::uint64_t fixed_form(DW_FORM form);
    std::uint64_t remaining() const { return end() ? 0 : sect->size() - pos; }

    std::shared_ptr<section> sect;
    std::uint64_t pos = 0;
};

// A cursor that can follow the string forms into the file's string sections.
class dwarf_cursor : public cursor
{
public:
    dwarf_cursor(const dwarf* file, const std::shared_ptr<section>& sect, std::uint64_t offset = 0)
        : cursor(sect, offset), file(file)
    {
    }

    // The string an attribute of a string form designates; the cursor moves past the encoded value.
    const char* cstr(DW_FORM form, std::size_t* size_out = nullptr);
    using cursor::cstr;

private:
    const dwarf* file;
};

// Number decoders over raw bytes, shared by the cursor and the line-number program's inner loop: they
// read `data` from `pos` on, never at or past `size`, and move `pos` past what they read. Reading past
// `size` throws the cursor's underflow error. Defined here, as they run for every number of a line
// program or a DIE.

[[noreturn]] void throw_underflow();

inline std::uint64_t decode_unsigned(const std::uint8_t* data, std::uint64_t size, std::uint64_t& pos, unsigned n,
                                     byte_order order)
{
    if (pos >= size || n > size - pos)
        throw_underflow();
    const std::uint8_t* p = data + pos;
    std::uint64_t v = 0;
    if (order == byte_order::lsb) {
        for (unsigned i = n; i-- > 0;)
            v = (v << 8) | p[i];
    } else {
        for (unsigned i = 0; i < n; ++i)
            v = (v << 8) | p[i];
    }
    pos += n;
    return v;
}

inline std::uint64_t decode_uleb128(const std::uint8_t* data, std::uint64_t size, std::uint64_t& pos)
{
    // Most numbers of DWARF data (codes, attribute names and forms, line advances) take one byte.
    if (pos < size && data[pos] < 0x80)
        return data[pos++];
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        if (pos >= size)
            throw_underflow();
        std::uint8_t byte = data[pos++];
        // Groups beyond the 64th bit carry nothing a 64-bit number can hold.
        if (shift < 64)
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return result;
        shift += 7;
    }
}

inline std::int64_t decode_sleb128(const std::uint8_t* data, std::uint64_t size, std::uint64_t& pos)
{
    std::uint64_t result = 0;
    unsigned shift = 0;
    std::uint8_t byte;
    do {
        if (pos >= size)
            throw_underflow();
        byte = data[pos++];
        if (shift < 64)
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40))
        result |= ~std::uint64_t(0) << shift;
    return static_cast<std::int64_t>(result);
}

inline const std::uint8_t* cursor::peek(std::uint64_t n) const
{
    if (end() || n > remaining())
        underflow();
    return sect->begin + pos;
}

inline std::uint64_t cursor::read_unsigned(unsigned n)
{
    if (!sect)
        underflow();
    return decode_unsigned(sect->begin, sect->size(), pos, n, sect->order);
}

inline std::uint64_t cursor::uleb128()
{
    ::elf::install_parse_guards();
    if (!sect)
        underflow();
    return decode_uleb128(sect->begin, sect->size(), pos);
}

inline std::int64_t cursor::sleb128()
{
    if (!sect)
        underflow();
    return decode_sleb128(sect->begin, sect->size(), pos);
}

} // namespace dwarf
