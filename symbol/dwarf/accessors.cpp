/*
 * Defines the attribute accessors declared in accessors.h, plus those whose decoding depends on
 * the form an attribute was stored in. The list-generated accessors each look the attribute up
 * with die::operator[] and convert it with a single value method. at_high_pc,
 * at_data_member_location and _at_udynamic switch on value::get_type to handle each encoding they
 * accept. die_pc_range is built from at_ranges, at_low_pc and at_high_pc, and at_high_pc itself
 * calls at_low_pc when high_pc is an offset. Every dynamic accessor forwards to _at_udynamic,
 * which follows references recursively.
 */
#include "symbol/dwarf/accessors.h"

namespace dwarf
{

// Generates at_X returning the DIE that the reference attribute points to.
#define QX_DWARF_DEFINE_DIE_AT(name)                                                                                   \
    die at_##name(const die& d)                                                                                        \
    {                                                                                                                  \
        return d[DW_AT_##name].as_reference();                                                                         \
    }
#define QX_DWARF_DEFINE_STRING_AT(name)                                                                                \
    std::string at_##name(const die& d)                                                                                \
    {                                                                                                                  \
        return d[DW_AT_##name].as_string();                                                                            \
    }
#define QX_DWARF_DEFINE_ADDRESS_AT(name)                                                                               \
    std::uint64_t at_##name(const die& d)                                                                              \
    {                                                                                                                  \
        return d[DW_AT_##name].as_address();                                                                           \
    }
#define QX_DWARF_DEFINE_VALUE_AT(name)                                                                                 \
    value at_##name(const die& d)                                                                                      \
    {                                                                                                                  \
        return d[DW_AT_##name];                                                                                        \
    }
#define QX_DWARF_DEFINE_FLAG_AT(name)                                                                                  \
    bool at_##name(const die& d)                                                                                       \
    {                                                                                                                  \
        return d[DW_AT_##name].as_flag();                                                                              \
    }
// The raw unsigned constant is cast to the enum type without checking it against the named
// enumerators, so an unknown code comes back as an unnamed enum value.
#define QX_DWARF_DEFINE_ENUM_AT(name, result)                                                                          \
    result at_##name(const die& d)                                                                                     \
    {                                                                                                                  \
        return static_cast<result>(d[DW_AT_##name].as_uconstant());                                                    \
    }

// Each list macro calls its argument once per listed name, so these lines emit one definition per
// name, matching the declarations the header generates from the same lists.
QX_DWARF_DIE_ATTRIBUTES(QX_DWARF_DEFINE_DIE_AT)
QX_DWARF_STRING_ATTRIBUTES(QX_DWARF_DEFINE_STRING_AT)
QX_DWARF_ADDRESS_ATTRIBUTES(QX_DWARF_DEFINE_ADDRESS_AT)
QX_DWARF_VALUE_ATTRIBUTES(QX_DWARF_DEFINE_VALUE_AT)
QX_DWARF_FLAG_ATTRIBUTES(QX_DWARF_DEFINE_FLAG_AT)
QX_DWARF_ENUM_ATTRIBUTES(QX_DWARF_DEFINE_ENUM_AT)

rangelist at_ranges(const die& d)
{
    return d[DW_AT_ranges].as_rangelist();
}

// A constant high_pc is an offset from low_pc: low_pc 0x1000 with constant 0x20 gives 0x1020, the
// first address past the code. An address form is returned unchanged.
std::uint64_t at_high_pc(const die& d)
{
    value v = d[DW_AT_high_pc];
    switch (v.get_type()) {
    case value::type::address:
        return v.as_address();
    case value::type::constant:
    case value::type::uconstant:
        // Signed and unsigned constants are both read through as_uconstant; DW_AT_low_pc must then
        // be present or operator[] throws.
        return at_low_pc(d) + v.as_uconstant();
    default:
        throw format_error("DW_AT_high_pc has unexpected type " + to_string(v.get_type()));
    }
}

rangelist die_pc_range(const die& d)
{
    if (d.has(DW_AT_ranges))
        return at_ranges(d);
    std::uint64_t low = at_low_pc(d);
    // Without high_pc the range is one byte: low_pc 0x400 gives [0x400, 0x401). A DIE lacking both
    // ranges and low_pc throws from at_low_pc.
    std::uint64_t high = d.has(DW_AT_high_pc) ? at_high_pc(d) : low + 1;
    return rangelist{{low, high}};
}

expr_result at_data_member_location(const die& d, expr_context* ctx, std::uint64_t base, std::uint64_t)
{
    value v = d[DW_AT_data_member_location];
    switch (v.get_type()) {
    case value::type::constant:
    case value::type::uconstant: {
        expr_result result;
        result.location_type = expr_result::type::address;
        // A constant is a plain byte offset into the object: base 0x7000 with offset 8 gives the
        // address 0x7008.
        result.value = base + v.as_uconstant();
        return result;
    }
    case value::type::exprloc:
        return v.as_exprloc().evaluate(ctx, base);
    case value::type::loclist:
        throw std::runtime_error("not implemented");
    default:
        throw format_error("DW_AT_data_member_location has unexpected type " + to_string(v.get_type()));
    }
}

// Depth counts references followed so far; calls at depths 0 to 16 read a value, so at most 16
// hops succeed before the check throws.
std::uint64_t _at_udynamic(DW_AT attribute, const die& d, expr_context* ctx, int depth)
{
    // Reference chains are followed 16 deep; a longer one, or a cycle, is malformed.
    if (depth >= 17)
        throw format_error("reference depth exceeded for " + to_string(attribute));
    value v = d[attribute];
    switch (v.get_type()) {
    case value::type::constant:
    case value::type::uconstant:
        return v.as_uconstant();
    case value::type::exprloc:
        // Only the result's value field is returned; its location type is ignored.
        return v.as_exprloc().evaluate(ctx).value;
    case value::type::reference:
        // A reference means the referenced DIE supplies this same attribute, read from it one
        // level deeper.
        return _at_udynamic(attribute, v.as_reference(), ctx, depth + 1);
    default:
        throw format_error(to_string(attribute) + " has unexpected type " + to_string(v.get_type()));
    }
}

// Each dynamic accessor forwards to _at_udynamic with depth 0.
#define QX_DWARF_DEFINE_DYNAMIC_AT(name)                                                                               \
    std::uint64_t at_##name(const die& d, expr_context* ctx)                                                           \
    {                                                                                                                  \
        return _at_udynamic(DW_AT_##name, d, ctx);                                                                     \
    }
QX_DWARF_DYNAMIC_ATTRIBUTES(QX_DWARF_DEFINE_DYNAMIC_AT)

} // namespace dwarf
