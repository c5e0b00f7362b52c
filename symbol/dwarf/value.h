// One attribute value of a DIE, decoded on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "symbol/dwarf/cursor.h"
#include "symbol/dwarf/expr.h"
#include "symbol/dwarf/rangelist.h"

namespace dwarf
{

class die;
class unit;

class value
{
public:
    enum class type : std::uint32_t {
        invalid,
        address,
        block,
        constant,
        uconstant,
        sconstant,
        exprloc,
        flag,
        line,
        loclist,
        mac,
        rangelist,
        reference,
        string
    };

    // The empty value.
    value() = default;
    // `implicit_const` is the constant an abbreviation declares for DW_FORM_implicit_const, which
    // has no bytes in the entry.
    value(const unit* owner, DW_AT name, DW_FORM form, type kind, std::uint64_t offset,
          std::int64_t implicit_const = 0);

    type get_type() const { return kind; }
    DW_FORM get_form() const { return form; }
    const unit* get_unit() const { return owner; }
    std::uint64_t get_section_offset() const;

    bool is_valid_rangelist() const;

    std::uint64_t as_address() const;
    const void* as_block(std::size_t* size) const;
    std::uint64_t as_uconstant() const;
    std::int64_t as_sconstant() const;
    expr as_exprloc() const;
    bool as_flag() const;
    std::uint64_t as_sec_offset() const;
    rangelist as_rangelist() const;
    die as_reference() const;
    const char* as_cstr(std::size_t* size_out = nullptr) const;
    void as_string(std::string& out) const;
    std::string as_string() const;

private:
    void resolve_indirect(DW_AT name);
    // Where the bytes of a block form begin in the unit, after checking that all `length` of
    // them lie inside it.
    std::uint64_t block_start(std::uint64_t* length, const char* as_what) const;
    [[noreturn]] void mismatch(const char* as_what) const;

    const unit* owner = nullptr;
    DW_FORM form = static_cast<DW_FORM>(0);
    type kind = type::invalid;
    std::uint64_t offset = 0;
    std::int64_t implicit_const = 0;
};

// The kind of value an attribute holds, from its name and form.
value::type attribute_value_type(DW_AT name, DW_FORM form);

std::string to_string(value::type v);
std::string to_string(const value& v);

} // namespace dwarf
