#include "symbol/dwarf/abbrev.h"

namespace dwarf
{

attribute_spec::attribute_spec(DW_AT name, DW_FORM form, std::int64_t implicit_const)
    : name(name), form(form), type(attribute_value_type(name, form)), implicit_const(implicit_const)
{
}

bool abbrev_entry::read(cursor* cur)
{
    attributes.clear();
    code = cur->uleb128();
    if (code == 0)
        return false;
    tag = static_cast<DW_TAG>(cur->uleb128());
    children = cur->fixed<std::uint8_t>() == DW_CHILDREN_yes;
    for (;;) {
        auto name = static_cast<DW_AT>(cur->uleb128());
        auto form = static_cast<DW_FORM>(cur->uleb128());
        if (name == 0 && form == 0)
            break;
        // Indirect attributes are kept: the entry names their real form, and skipping them
        // keeps the offsets of the attributes after them right.
        attributes.emplace_back(name, form, form == DW_FORM_implicit_const ? cur->sleb128() : 0);
    }
    attributes.shrink_to_fit();
    return true;
}

} // namespace dwarf
