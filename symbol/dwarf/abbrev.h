// Abbreviation declarations of .debug_abbrev.
#pragma once

#include <cstdint>
#include <vector>

#include "symbol/dwarf/cursor.h"
#include "symbol/dwarf/value.h"

namespace dwarf
{

// One attribute of an abbreviation.
struct attribute_spec {
    DW_AT name;
    DW_FORM form;
    value::type type;
    // The constant of a DW_FORM_implicit_const attribute, which lives here and not in the entries.
    std::int64_t implicit_const;

    attribute_spec(DW_AT name, DW_FORM form, std::int64_t implicit_const = 0);
};

// One abbreviation declaration.
struct abbrev_entry {
    std::uint64_t code = 0;
    DW_TAG tag = static_cast<DW_TAG>(0);
    bool children = false;
    std::vector<attribute_spec> attributes;

    // Reads the declaration at the cursor; false at the code 0 that ends a unit's table.
    bool read(cursor* cur);
    // Moves the cursor past the declaration there, reading and checking what `read` does (with the same
    // errors) without keeping it. Returns its code (0 at the end of a unit's table).
    static std::uint64_t skip(cursor* cur);
};

} // namespace dwarf
