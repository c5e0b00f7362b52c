#include "symbol/dwarf/abbrev.h"

namespace dwarf
{
namespace
{

// Reads the declaration at the cursor: its code, and unless that is the 0 that ends a unit's table, its
// tag and children flag into `entry` (when given) and each attribute to `attribute`. Returns the code.
template <typename Attribute> std::uint64_t read_declaration(cursor* cur, abbrev_entry* entry, Attribute attribute)
{
    std::uint64_t code = cur->uleb128();
    if (code == 0)
        return 0;
    auto tag = static_cast<DW_TAG>(cur->uleb128());
    bool children = cur->fixed<std::uint8_t>() == DW_CHILDREN_yes;
    if (entry) {
        entry->tag = tag;
        entry->children = children;
    }
    for (;;) {
        auto name = static_cast<DW_AT>(cur->uleb128());
        auto form = static_cast<DW_FORM>(cur->uleb128());
        if (name == 0 && form == 0)
            break;
        attribute(name, form, form == DW_FORM_implicit_const ? cur->sleb128() : 0);
    }
    return code;
}

// Checks the pair as making an attribute_spec of it does, with the same error. A program's units repeat
// a few dozen pairs in thousands of declarations, and the check depends on the pair alone: each thread
// remembers the pairs that passed, so that reading a unit's whole table for its root DIE costs little
// more than decoding its numbers.
void check_attribute(DW_AT name, DW_FORM form)
{
    constexpr std::size_t SLOTS = 256;
    // 0 is the pair that ends a declaration's attributes, never checked: it marks an empty slot.
    thread_local std::uint64_t passed[SLOTS] = {};
    std::uint64_t key = (static_cast<std::uint64_t>(name) << 32) | static_cast<std::uint32_t>(form);
    std::uint64_t& slot = passed[(key ^ (key >> 29)) % SLOTS];
    if (slot == key)
        return;
    attribute_value_type(name, form);
    slot = key;
}

} // namespace

attribute_spec::attribute_spec(DW_AT name, DW_FORM form, std::int64_t implicit_const)
    : name(name), form(form), type(attribute_value_type(name, form)), implicit_const(implicit_const)
{
}

bool abbrev_entry::read(cursor* cur)
{
    attributes.clear();
    // Indirect attributes are kept: the entry names their real form, and skipping them keeps the
    // offsets of the attributes after them right.
    code = read_declaration(cur, this, [this](DW_AT name, DW_FORM form, std::int64_t implicit_const) {
        attributes.emplace_back(name, form, implicit_const);
    });
    attributes.shrink_to_fit();
    return code != 0;
}

std::uint64_t abbrev_entry::skip(cursor* cur)
{
    return read_declaration(cur, nullptr, [](DW_AT name, DW_FORM form, std::int64_t) { check_attribute(name, form); });
}

} // namespace dwarf
