/*
 * Decodes debugging information entries on demand from a unit's bytes and walks their trees. read
 * finds an entry's abbreviation by its code, records where each attribute's encoded value starts
 * without decoding it, and notes where the next entry begins. Attribute lookups later build values
 * from those recorded offsets. The iterator steps along a sibling chain, jumping by DW_AT_sibling
 * when present and otherwise skipping a subtree by counting nesting depth, and stops at a null
 * entry.
 */
#include "symbol/dwarf/die.h"

#include "symbol/dwarf/dwarf.h"

namespace dwarf
{

void die::read(std::uint64_t off)
{
    cursor cur(owner, off);
    offset = off;
    std::uint64_t code = cur.uleb128();
    // Code 0 is a null entry closing a sibling list; a null abbrev is what valid() and the
    // iterator's end test look for.
    if (code == 0) {
        abbrev = nullptr;
        next_offset = cur.get_section_offset();
        return;
    }
    abbrev = &owner->get_abbrev(code);
    tag = abbrev->tag;
    // Cleared because the iterator reuses one die object for successive entries.
    value_offsets.clear();
    value_offsets.reserve(abbrev->attributes.size());
    // Version 2 sized DW_FORM_ref_addr like an address; later versions like a section offset.
    bool address_sized_refs = owner->version() == 2;
    for (const attribute_spec& attr : abbrev->attributes) {
        // Recorded before skipping, so make_value can later decode this attribute starting exactly
        // here.
        value_offsets.push_back(cur.get_section_offset());
        if (attr.form == DW_FORM_ref_addr && address_sized_refs)
            cur.address();
        else
            cur.skip_form(attr.form);
    }
    next_offset = cur.get_section_offset();
}

std::uint64_t die::get_section_offset() const
{
    return owner ? owner->get_section_offset() + offset : offset;
}

bool die::has(DW_AT attr) const
{
    if (!abbrev)
        return false;
    for (const attribute_spec& a : abbrev->attributes)
        if (a.name == attr)
            return true;
    return false;
}

// Precondition: abbrev is non-null and index is below its attribute count.
value die::make_value(std::size_t index) const
{
    const attribute_spec& a = abbrev->attributes[index];
    return value(owner, a.name, a.form, a.type, value_offsets[index], a.implicit_const);
}

value die::operator[](DW_AT attr) const
{
    if (abbrev) {
        for (std::size_t i = 0; i < abbrev->attributes.size(); ++i)
            if (abbrev->attributes[i].name == attr)
                return make_value(i);
    }
    // Reached when the attribute is absent and also for a null or unread entry.
    throw std::out_of_range("DIE does not have attribute " + to_string(attr));
}

std::vector<std::pair<DW_AT, value>> die::attributes() const
{
    std::vector<std::pair<DW_AT, value>> out;
    if (!abbrev)
        return out;
    out.reserve(abbrev->attributes.size());
    for (std::size_t i = 0; i < abbrev->attributes.size(); ++i)
        out.emplace_back(abbrev->attributes[i].name, make_value(i));
    return out;
}

// Looks one step through DW_AT_abstract_origin and then that origin's DW_AT_specification, or,
// with no origin, one step through DW_AT_specification. For example, an inlined instance finds the
// name held by the declaration its abstract origin specifies. An empty value means none of them
// had the attribute.
value die::resolve(DW_AT attr) const
{
    if (has(attr))
        return (*this)[attr];
    if (has(DW_AT_abstract_origin)) {
        die origin = (*this)[DW_AT_abstract_origin].as_reference();
        if (origin.has(attr))
            return origin[attr];
        if (origin.has(DW_AT_specification)) {
            die spec = origin[DW_AT_specification].as_reference();
            if (spec.has(attr))
                return spec[attr];
        }
    } else if (has(DW_AT_specification)) {
        die spec = (*this)[DW_AT_specification].as_reference();
        if (spec.has(attr))
            return spec[attr];
    }
    return value();
}

die::iterator die::begin() const
{
    if (!abbrev || !abbrev->children)
        return end();
    return iterator(owner, next_offset);
}

die::iterator die::end() const
{
    return iterator();
}

die::iterator::iterator(const unit* u, std::uint64_t offset) : d(u)
{
    d.read(offset);
}

bool die::iterator::operator==(const iterator& other) const
{
    // Every iterator on a null or unread entry counts as end(), so the null entry closing a chain
    // equals end().
    if (!d.abbrev || !other.d.abbrev)
        return !d.abbrev && !other.d.abbrev;
    return d == other.d;
}

die::iterator& die::iterator::operator++()
{
    if (!d.abbrev)
        return *this;
    // A childless entry is followed directly by its next sibling.
    if (!d.abbrev->children) {
        d.read(d.next_offset);
        return *this;
    }
    if (d.has(DW_AT_sibling)) {
        die sibling = d[DW_AT_sibling].as_reference();
        // A sibling that does not lie further on would make a walk go round for ever.
        if (sibling.get_section_offset() <= d.get_section_offset())
            throw format_error("DW_AT_sibling of the DIE at 0x" + to_hex(d.get_section_offset()) +
                               " does not point forward");
        d = sibling;
        return *this;
    }
    // Step over the whole subtree, one entry at a time: every read moves forward, so a damaged
    // tree ends at the unit's end instead of recursing without bound.
    die child(d.owner);
    std::uint64_t next = d.next_offset;
    std::uint64_t depth = 1;
    // Example: an entry whose children are B (a leaf) and C (with one child D). B leaves depth at
    // 1, C raises it to 2, D leaves it at 2, and C's null entry drops it to 1. The list's closing
    // null then drops it to 0, and next lands on the entry's sibling.
    while (depth > 0) {
        child.read(next);
        next = child.next_offset;
        if (!child.abbrev)
            --depth;
        else if (child.abbrev->children)
            ++depth;
    }
    d.read(next);
    return *this;
}

} // namespace dwarf
