#include "symbol/dwarf/abbrev.h"

#include <iterator>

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
    // Read into a buffer first, so that the list is allocated once, at its size (longer lists grow).
    struct Pending {
        DW_AT name;
        DW_FORM form;
        std::int64_t implicit_const;
    };
    Pending pending[32];
    std::size_t count = 0;
    for (;;) {
        auto name = static_cast<DW_AT>(cur->uleb128());
        auto form = static_cast<DW_FORM>(cur->uleb128());
        if (name == 0 && form == 0)
            break;
        // Indirect attributes are kept: the entry names their real form, and skipping them
        // keeps the offsets of the attributes after them right.
        std::int64_t implicit_const = form == DW_FORM_implicit_const ? cur->sleb128() : 0;
        if (count == std::size(pending)) {
            attributes.reserve(2 * count);
            for (const Pending& p : pending)
                attributes.emplace_back(p.name, p.form, p.implicit_const);
        }
        if (count < std::size(pending))
            pending[count] = {name, form, implicit_const};
        else
            attributes.emplace_back(name, form, implicit_const);
        ++count;
    }
    if (count <= std::size(pending)) {
        attributes.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            attributes.emplace_back(pending[i].name, pending[i].form, pending[i].implicit_const);
    }
    return true;
}

} // namespace dwarf
