// The common attributes of a DIE, read by name and decoded as the standard gives them.
#pragma once

#include <cstdint>
#include <string>

#include "symbol/dwarf/die.h"
#include "symbol/dwarf/expr.h"
#include "symbol/dwarf/rangelist.h"
#include "symbol/dwarf/value.h"

namespace dwarf
{

// Each fetches one attribute with die::operator[] (std::out_of_range when the DIE lacks it) and
// decodes it with one value accessor (value_type_mismatch for a form it cannot read).
#define QX_DWARF_DIE_ATTRIBUTES(X)                                                                                     \
    X(sibling)                                                                                                         \
    X(discr)                                                                                                           \
    X(import)                                                                                                          \
    X(common_reference)                                                                                                \
    X(containing_type)                                                                                                 \
    X(abstract_origin)                                                                                                 \
    X(friend)                                                                                                          \
    X(namelist_item)                                                                                                   \
    X(priority)                                                                                                        \
    X(specification)                                                                                                   \
    X(type)                                                                                                            \
    X(extension)                                                                                                       \
    X(small)                                                                                                           \
    X(object_pointer)                                                                                                  \
    X(signature)
// Each name becomes at_name returning std::string through value::as_string, so at_name(d) reads
// DW_AT_name.
#define QX_DWARF_STRING_ATTRIBUTES(X) X(name) X(comp_dir) X(producer) X(description) X(picture_string) X(linkage_name)
// Read with as_address and returned as std::uint64_t. DW_AT_high_pc is not listed here: at_high_pc
// below also accepts its offset forms.
#define QX_DWARF_ADDRESS_ATTRIBUTES(X) X(low_pc) X(entry_pc)
// Returned as the raw value, because these attributes may be stored as constants, blocks or
// strings; the caller picks the value accessor that fits the form.
#define QX_DWARF_VALUE_ATTRIBUTES(X) X(discr_value) X(const_value)
// Each becomes at_name returning bool through value::as_flag.
#define QX_DWARF_FLAG_ATTRIBUTES(X)                                                                                    \
    X(is_optional)                                                                                                     \
    X(prototyped)                                                                                                      \
    X(artificial)                                                                                                      \
    X(declaration)                                                                                                     \
    X(external)                                                                                                        \
    X(variable_parameter)                                                                                              \
    X(use_UTF8)                                                                                                        \
    X(mutable)                                                                                                         \
    X(threads_scaled)                                                                                                  \
    X(explicit)                                                                                                        \
    X(elemental)                                                                                                       \
    X(pure)                                                                                                            \
    X(recursive)                                                                                                       \
    X(main_subprogram)                                                                                                 \
    X(const_expr)                                                                                                      \
    X(enum_class)
// Entries here carry two arguments, the attribute and the enum type its constant is cast to, so
// this list's X takes two parameters, unlike the other lists.
#define QX_DWARF_ENUM_ATTRIBUTES(X)                                                                                    \
    X(ordering, DW_ORD)                                                                                                \
    X(language, DW_LANG)                                                                                               \
    X(visibility, DW_VIS)                                                                                              \
    X(inline, DW_INL)                                                                                                  \
    X(accessibility, DW_ACCESS)                                                                                        \
    X(calling_convention, DW_CC)                                                                                       \
    X(encoding, DW_ATE)                                                                                                \
    X(identifier_case, DW_ID)                                                                                          \
    X(virtuality, DW_VIRTUALITY)                                                                                       \
    X(endianity, DW_END)

// The generic declarator takes the attribute and its return type; the one-argument wrappers below
// fix the type for each list, and the enum list uses this one directly because it supplies the
// type itself.
#define QX_DWARF_DECLARE_AT(name, result) result at_##name(const die& d);
#define QX_DWARF_DECLARE_DIE_AT(name) QX_DWARF_DECLARE_AT(name, die)
#define QX_DWARF_DECLARE_STRING_AT(name) QX_DWARF_DECLARE_AT(name, std::string)
#define QX_DWARF_DECLARE_ADDRESS_AT(name) QX_DWARF_DECLARE_AT(name, std::uint64_t)
#define QX_DWARF_DECLARE_VALUE_AT(name) QX_DWARF_DECLARE_AT(name, value)
#define QX_DWARF_DECLARE_FLAG_AT(name) QX_DWARF_DECLARE_AT(name, bool)

// Same lists as the definitions in accessors.cpp, so adding a name to a list adds both its
// declaration and its definition with matching return types.
QX_DWARF_DIE_ATTRIBUTES(QX_DWARF_DECLARE_DIE_AT)
QX_DWARF_STRING_ATTRIBUTES(QX_DWARF_DECLARE_STRING_AT)
QX_DWARF_ADDRESS_ATTRIBUTES(QX_DWARF_DECLARE_ADDRESS_AT)
QX_DWARF_VALUE_ATTRIBUTES(QX_DWARF_DECLARE_VALUE_AT)
QX_DWARF_FLAG_ATTRIBUTES(QX_DWARF_DECLARE_FLAG_AT)
QX_DWARF_ENUM_ATTRIBUTES(QX_DWARF_DECLARE_AT)
rangelist at_ranges(const die& d);

// DW_AT_high_pc as an address, whether it is stored as one or as an offset from DW_AT_low_pc.
std::uint64_t at_high_pc(const die& d);
// The address ranges of a DIE with code: DW_AT_ranges, else [low_pc, high_pc) (one byte at
// low_pc without high_pc).
rangelist die_pc_range(const die& d);

// DW_AT_data_member_location from the object's address `base`: a constant offset or an
// expression evaluated with `base` on the stack. `pc` is not used.
expr_result at_data_member_location(const die& d, expr_context* ctx, std::uint64_t base, std::uint64_t pc);

// A size or bound given as a constant, an expression, or a reference to a DIE that gives it
// (followed at most 16 deep).
std::uint64_t _at_udynamic(DW_AT attribute, const die& d, expr_context* ctx, int depth = 0);

// Attributes whose value may only be known at run time, all read through _at_udynamic. Results are
// unsigned even when a constant form stores a signed value, because constants are read with
// as_uconstant.
#define QX_DWARF_DYNAMIC_ATTRIBUTES(X)                                                                                 \
    X(byte_size)                                                                                                       \
    X(bit_offset)                                                                                                      \
    X(bit_size)                                                                                                        \
    X(lower_bound)                                                                                                     \
    X(bit_stride)                                                                                                      \
    X(upper_bound)                                                                                                     \
    X(count)                                                                                                           \
    X(allocated)                                                                                                       \
    X(associated)                                                                                                      \
    X(byte_stride)
// Unlike the static accessors these take ctx, which _at_udynamic passes to expression evaluation
// when the attribute is stored as an expression.
#define QX_DWARF_DECLARE_DYNAMIC_AT(name) std::uint64_t at_##name(const die& d, expr_context* ctx);
QX_DWARF_DYNAMIC_ATTRIBUTES(QX_DWARF_DECLARE_DYNAMIC_AT)

} // namespace dwarf
