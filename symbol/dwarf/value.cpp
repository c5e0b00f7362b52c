/*
 * Decodes DWARF attribute values lazily. attribute_value_type classifies an attribute from its
 * name and form. A value keeps only its unit, form, kind and offset into that unit's data, and
 * each as_ accessor reads the bytes with a fresh cursor when it is called. Most accessors accept
 * only the forms they can read and reject any other through mismatch, which throws
 * value_type_mismatch. DW_FORM_indirect is resolved once, in the constructor, so the accessors
 * dispatch on the real form; to_string renders a value by calling the accessor that matches its
 * kind.
 */
#include "symbol/dwarf/value.h"

#include "symbol/dwarf/accessors.h"
#include "symbol/dwarf/die.h"
#include "symbol/dwarf/dwarf.h"

namespace dwarf
{

namespace
{

// The attributes whose section offsets become location lists (see section_offset_type) and whose
// blocks become expressions (see is_expression_attribute).
bool is_location_attribute(DW_AT name)
{
    switch (name) {
    case DW_AT_location:
    case DW_AT_string_length:
    case DW_AT_return_addr:
    case DW_AT_data_member_location:
    case DW_AT_frame_base:
    case DW_AT_segment:
    case DW_AT_static_link:
    case DW_AT_use_location:
    case DW_AT_vtable_elem_location:
        return true;
    default:
        return false;
    }
}

// Attributes whose blocks hold expressions: the location attributes and the dynamic sizes and
// bounds.
bool is_expression_attribute(DW_AT name)
{
    switch (name) {
    case DW_AT_byte_size:
    case DW_AT_bit_offset:
    case DW_AT_bit_size:
    case DW_AT_lower_bound:
    case DW_AT_bit_stride:
    case DW_AT_upper_bound:
    case DW_AT_count:
    case DW_AT_allocated:
    case DW_AT_associated:
    case DW_AT_data_location:
    case DW_AT_byte_stride:
        return true;
    default:
        // Every location attribute is also an expression attribute, so a block form of, say,
        // DW_AT_frame_base is classified as exprloc.
        return is_location_attribute(name);
    }
}

// The kind of a section offset, by the attribute that holds it; invalid when the attribute
// names no section of ours.
value::type section_offset_type(DW_AT name)
{
    // Example: DW_AT_stmt_list yields line, DW_AT_frame_base yields loclist and DW_AT_byte_size
    // yields invalid. The callers turn invalid into a plain constant or, for DW_FORM_sec_offset,
    // into an error.
    if (name == DW_AT_stmt_list)
        return value::type::line;
    if (is_location_attribute(name))
        return value::type::loclist;
    if (name == DW_AT_start_scope || name == DW_AT_ranges)
        return value::type::rangelist;
    if (name == DW_AT_macro_info || name == DW_AT_macros)
        return value::type::mac;
    return value::type::invalid;
}

// The bases of the index tables that later units point into; this reader does not follow them,
// but every unit built by a current compiler declares them, so they must not make it unreadable.
bool is_table_base_attribute(DW_AT name)
{
    return name == DW_AT_str_offsets_base || name == DW_AT_addr_base || name == DW_AT_rnglists_base ||
           name == DW_AT_loclists_base;
}

} // namespace

// The form decides first. The name only refines the block forms and data4/data8, which are
// classified as expressions or section offsets when the attribute calls for one.
value::type attribute_value_type(DW_AT name, DW_FORM form)
{
    switch (form) {
    case DW_FORM_addr:
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
        return value::type::address;
    case DW_FORM_block:
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4:
        // Example: a DW_FORM_block1 DW_AT_location becomes exprloc, while the same form on an
        // attribute outside both sets stays a raw block.
        return is_expression_attribute(name) ? value::type::exprloc : value::type::block;
    case DW_FORM_exprloc:
        return value::type::exprloc;
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_udata:
    case DW_FORM_data16:
        return value::type::uconstant;
    case DW_FORM_data4:
    case DW_FORM_data8: {
        value::type t = section_offset_type(name);
        // Example: DW_AT_stmt_list in data4 becomes line, and DW_AT_byte_size in data8 falls back
        // to uconstant.
        return t == value::type::invalid ? value::type::uconstant : t;
    }
    case DW_FORM_sec_offset: {
        value::type t = section_offset_type(name);
        // Table-base and vendor-range attributes pass with the invalid kind instead of throwing,
        // so a unit that carries them stays readable.
        if (t != value::type::invalid || is_table_base_attribute(name) ||
            (name >= DW_AT_lo_user && name <= DW_AT_hi_user))
            return t;
        throw format_error("DW_FORM_sec_offset not expected for attribute " + to_string(name));
    }
    case DW_FORM_loclistx:
        return value::type::loclist;
    case DW_FORM_rnglistx:
        return value::type::rangelist;
    case DW_FORM_flag:
    case DW_FORM_flag_present:
        return value::type::flag;
    case DW_FORM_sdata:
    case DW_FORM_implicit_const:
        return value::type::sconstant;
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_strp_sup:
        return value::type::string;
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup4:
    case DW_FORM_ref_sup8:
        return value::type::reference;
    // An indirect form names its real form inside the entry itself; the value constructor reads
    // that form and classifies the value again.
    case DW_FORM_indirect:
        return value::type::invalid;
    }
    // Reached only for a form code that none of the cases above names.
    throw format_error("unknown attribute form " + to_string(form));
}

value::value(const unit* owner, DW_AT name, DW_FORM form, type kind, std::uint64_t offset, std::int64_t implicit_const)
    : owner(owner), form(form), kind(kind), offset(offset), implicit_const(implicit_const)
{
    // Resolving here keeps form, kind and offset consistent for every accessor, since they all
    // dispatch on form.
    if (form == DW_FORM_indirect)
        resolve_indirect(name);
}

// Reads the form code stored at offset, reclassifies the value with it, and takes the cursor's
// position after that code as the new offset, where the data of the real form begins.
void value::resolve_indirect(DW_AT name)
{
    cursor c(owner, offset);
    form = static_cast<DW_FORM>(c.indirect_form());
    kind = attribute_value_type(name, form);
    offset = c.get_section_offset();
}

void value::mismatch(const char* as_what) const
{
    throw value_type_mismatch("cannot read " + to_string(kind) + " as " + as_what);
}

std::uint64_t value::get_section_offset() const
{
    // The offset is relative to the unit's data, so adding the unit's section offset makes it
    // section-wide. An empty value has no unit and reports 0.
    return owner ? owner->get_section_offset() + offset : 0;
}

bool value::is_valid_rangelist() const
{
    // Matches as_rangelist, which reads only .debug_ranges and rejects units of version 5 and
    // later. An empty value gives false.
    return owner && owner->version() < 5 && owner->get_dwarf().has_section(section_type::ranges);
}

std::uint64_t value::as_address() const
{
    if (form != DW_FORM_addr)
        mismatch("address");
    return cursor(owner, offset).address();
}

std::uint64_t value::block_start(std::uint64_t* length, const char* as_what) const
{
    cursor c(owner, offset);
    // block_length reads the length prefix the form prescribes. It returns false for a form it has
    // no prefix for, and that becomes a mismatch naming the caller's target kind.
    if (!c.block_length(form, *length))
        mismatch(as_what);
    // The prefix has already been consumed, so the position returned is the first content byte.
    // peek checks that all length bytes lie inside the unit.
    c.peek(*length);
    return c.get_section_offset();
}

const void* value::as_block(std::size_t* size) const
{
    std::uint64_t length = 0;
    std::uint64_t start = block_start(&length, "block");
    *size = static_cast<std::size_t>(length);
    // start is an offset into the unit's data, so adding it to data()->begin gives a pointer to
    // the block's first byte.
    return owner->data()->begin + start;
}

expr value::as_exprloc() const
{
    std::uint64_t length = 0;
    std::uint64_t start = block_start(&length, "exprloc");
    // The expression covers exactly the block's contents, without its length prefix.
    return expr(owner, start, length);
}

std::uint64_t value::as_uconstant() const
{
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_udata:
        // fixed with a form argument reads the value in whatever width or encoding that form
        // names.
        return cursor(owner, offset).fixed<std::uint64_t>(form);
    case DW_FORM_implicit_const:
        // The abbreviation's constant is stored signed, so a declared -1 reads here as
        // 0xffffffffffffffff.
        return static_cast<std::uint64_t>(implicit_const);
    default:
        mismatch("uconstant");
    }
}

std::int64_t value::as_sconstant() const
{
    cursor c(owner, offset);
    switch (form) {
    // Each fixed-size form is read at its own signed width, so the value is sign-extended: a data1
    // byte 0xff gives -1, not 255.
    case DW_FORM_data1:
        return c.fixed<std::int8_t>();
    case DW_FORM_data2:
        return c.fixed<std::int16_t>();
    case DW_FORM_data4:
        return c.fixed<std::int32_t>();
    case DW_FORM_data8:
        return c.fixed<std::int64_t>();
    case DW_FORM_sdata:
        return c.sleb128();
    case DW_FORM_implicit_const:
        return implicit_const;
    default:
        mismatch("sconstant");
    }
}

bool value::as_flag() const
{
    switch (form) {
    case DW_FORM_flag:
        return cursor(owner, offset).fixed<std::uint8_t>() != 0;
    case DW_FORM_flag_present:
        // DW_FORM_flag_present occupies no bytes in the entry; its presence alone means true.
        return true;
    default:
        mismatch("flag");
    }
}

std::uint64_t value::as_sec_offset() const
{
    switch (form) {
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_sec_offset:
        // data4 and data8 are accepted because attribute_value_type classifies them as section
        // offsets for attributes such as DW_AT_stmt_list.
        return cursor(owner, offset).fixed<std::uint64_t>(form);
    default:
        mismatch("sec_offset");
    }
}

rangelist value::as_rangelist() const
{
    std::uint64_t off = as_sec_offset();
    // From version 5 on the offset points into .debug_rnglists, whose format differs: reading
    // it as .debug_ranges (present beside it in files that mix versions) would give wrong ranges.
    if (owner->version() >= 5)
        throw format_error("range lists of DWARF " + std::to_string(owner->version()) + " units are not supported");
    const die& root = owner->root();
    // Range entries are relative to a base address, taken from the unit root's DW_AT_low_pc, or 0
    // when the root has none.
    std::uint64_t base = root.has(DW_AT_low_pc) ? at_low_pc(root) : 0;
    return rangelist(owner->get_dwarf().get_section(section_type::ranges), off, owner->data()->address_size, base);
}

die value::as_reference() const
{
    cursor c(owner, offset);
    std::uint64_t off;
    switch (form) {
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
        // These forms are offsets from the start of this value's unit, so the DIE is read inside
        // owner after the switch.
        off = c.fixed<std::uint64_t>(form);
        break;
    case DW_FORM_ref_addr: {
        // Version 2 stored these as addresses, later versions as section offsets.
        std::uint64_t target = owner->version() == 2 ? c.address() : c.offset();
        const unit* found = nullptr;
        // Scans the units in stored order and keeps the last one starting at or before target, so
        // the break relies on compilation_units being sorted by offset. Example: with units at
        // 0x0, 0x100 and 0x250, target 0x180 picks the unit at 0x100 and reads the DIE at its
        // offset 0x80.
        for (const compilation_unit& cu : owner->get_dwarf().compilation_units()) {
            if (cu.get_section_offset() > target)
                break;
            found = &cu;
        }
        if (!found)
            throw format_error("reference 0x" + to_hex(target) + " lies before every unit");
        die d(found);
        d.read(target - found->get_section_offset());
        return d;
    }
    case DW_FORM_ref_sig8: {
        // The 8-byte signature names a type unit rather than an offset. An out_of_range from the
        // lookup, meaning the signature is unknown, is turned into a format_error.
        std::uint64_t signature = c.fixed<std::uint64_t>();
        try {
            return owner->get_dwarf().get_type_unit(signature).type();
        } catch (const std::out_of_range&) {
            throw format_error("unknown type signature 0x" + to_hex(signature));
        }
    }
    default:
        mismatch("reference");
    }
    // Reached only by the unit-relative forms; every other case returns or throws earlier.
    die d(owner);
    d.read(off);
    return d;
}

const char* value::as_cstr(std::size_t* size_out) const
{
    switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_line_strp:
        // dwarf_cursor is given the whole dwarf object so that strp and line_strp can reach their
        // string sections, while DW_FORM_string is read inline.
        return dwarf_cursor(&owner->get_dwarf(), owner->data(), offset).cstr(form, size_out);
    default:
        throw value_type_mismatch("cannot read " + to_string(form) + " " + to_string(kind) + " as string");
    }
}

void value::as_string(std::string& out) const
{
    std::size_t size = 0;
    const char* s = as_cstr(&size);
    // Assigning with the reported size takes the length from the reader rather than searching for
    // a terminator.
    out.assign(s, size);
}

std::string value::as_string() const
{
    std::string out;
    as_string(out);
    return out;
}

std::string to_string(const value& v)
{
    switch (v.get_type()) {
    case value::type::invalid:
        return "<invalid value type>";
    case value::type::address:
        return "0x" + to_hex(v.as_address());
    case value::type::block: {
        std::size_t size = 0;
        // The block is printed as its decimal size, followed by each byte in hex.
        const auto* bytes = static_cast<const std::uint8_t*>(v.as_block(&size));
        std::string text = std::to_string(size) + " byte block:";
        for (std::size_t i = 0; i < size; ++i)
            text += " " + to_hex(std::uint64_t{bytes[i]});
        return text;
    }
    case value::type::constant:
        return "0x" + to_hex(v.as_uconstant());
    case value::type::uconstant:
        return std::to_string(v.as_uconstant());
    case value::type::sconstant:
        return std::to_string(v.as_sconstant());
    case value::type::exprloc:
        return "<exprloc>";
    case value::type::flag:
        return v.as_flag() ? "true" : "false";
    case value::type::line:
        return "<line 0x" + to_hex(v.as_sec_offset()) + ">";
    case value::type::loclist:
        return "<loclist 0x" + to_hex(v.as_sec_offset()) + ">";
    case value::type::mac:
        return "<mac 0x" + to_hex(v.as_sec_offset()) + ">";
    case value::type::rangelist:
        return "<rangelist 0x" + to_hex(v.as_sec_offset()) + ">";
    case value::type::reference: {
        die d = v.as_reference();
        std::string where = "0x" + to_hex(d.get_section_offset());
        // A reference into a type unit in .debug_types is labelled with that section, because its
        // offset is not a .debug_info offset.
        if (d.get_unit().data()->type == section_type::types)
            return "<.debug_types+" + where + ">";
        return "<" + where + ">";
    }
    case value::type::string:
        return v.as_string();
    }
    // Reached only for a kind value outside the enumerators handled above.
    return "<unexpected value type " + to_string(v.get_type()) + ">";
}

} // namespace dwarf
