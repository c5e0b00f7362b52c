// DWARF constants and their printable names.
#pragma once

#include <cstdint>
#include <string>

namespace dwarf
{

// Each list names exactly the codes that print by name; vendor ranges and later additions are
// declared beside them and print in the hexadecimal form.
#define QX_DWARF_TAGS(X, p)                                                                                            \
    X(p, array_type, 0x01)                                                                                             \
    X(p, class_type, 0x02)                                                                                             \
    X(p, entry_point, 0x03)                                                                                            \
    X(p, enumeration_type, 0x04)                                                                                       \
    X(p, formal_parameter, 0x05)                                                                                       \
    X(p, imported_declaration, 0x08)                                                                                   \
    X(p, label, 0x0a)                                                                                                  \
    X(p, lexical_block, 0x0b)                                                                                          \
    X(p, member, 0x0d)                                                                                                 \
    X(p, pointer_type, 0x0f)                                                                                           \
    X(p, reference_type, 0x10)                                                                                         \
    X(p, compile_unit, 0x11)                                                                                           \
    X(p, string_type, 0x12)                                                                                            \
    X(p, structure_type, 0x13)                                                                                         \
    X(p, subroutine_type, 0x15)                                                                                        \
    X(p, typedef, 0x16)                                                                                                \
    X(p, union_type, 0x17)                                                                                             \
    X(p, unspecified_parameters, 0x18)                                                                                 \
    X(p, variant, 0x19)                                                                                                \
    X(p, common_block, 0x1a)                                                                                           \
    X(p, common_inclusion, 0x1b)                                                                                       \
    X(p, inheritance, 0x1c)                                                                                            \
    X(p, inlined_subroutine, 0x1d)                                                                                     \
    X(p, module, 0x1e)                                                                                                 \
    X(p, ptr_to_member_type, 0x1f)                                                                                     \
    X(p, set_type, 0x20)                                                                                               \
    X(p, subrange_type, 0x21)                                                                                          \
    X(p, with_stmt, 0x22)                                                                                              \
    X(p, access_declaration, 0x23)                                                                                     \
    X(p, base_type, 0x24)                                                                                              \
    X(p, catch_block, 0x25)                                                                                            \
    X(p, const_type, 0x26)                                                                                             \
    X(p, constant, 0x27)                                                                                               \
    X(p, enumerator, 0x28)                                                                                             \
    X(p, file_type, 0x29)                                                                                              \
    X(p, friend, 0x2a)                                                                                                 \
    X(p, namelist, 0x2b)                                                                                               \
    X(p, namelist_item, 0x2c)                                                                                          \
    X(p, packed_type, 0x2d)                                                                                            \
    X(p, subprogram, 0x2e)                                                                                             \
    X(p, template_type_parameter, 0x2f)                                                                                \
    X(p, template_value_parameter, 0x30)                                                                               \
    X(p, thrown_type, 0x31)                                                                                            \
    X(p, try_block, 0x32)                                                                                              \
    X(p, variant_part, 0x33)                                                                                           \
    X(p, variable, 0x34)                                                                                               \
    X(p, volatile_type, 0x35)                                                                                          \
    X(p, dwarf_procedure, 0x36)                                                                                        \
    X(p, restrict_type, 0x37)                                                                                          \
    X(p, interface_type, 0x38)                                                                                         \
    X(p, namespace, 0x39)                                                                                              \
    X(p, imported_module, 0x3a)                                                                                        \
    X(p, unspecified_type, 0x3b)                                                                                       \
    X(p, partial_unit, 0x3c)                                                                                           \
    X(p, imported_unit, 0x3d)                                                                                          \
    X(p, condition, 0x3f)                                                                                              \
    X(p, shared_type, 0x40)                                                                                            \
    X(p, type_unit, 0x41)                                                                                              \
    X(p, rvalue_reference_type, 0x42)                                                                                  \
    X(p, template_alias, 0x43)

// Each X(p, name, code) entry becomes both an enumerator p##name = code and a to_string case
// returning the prefix and name as text. Codes left out here, such as 0x04 or 0x0e, are not
// enumerators, and to_string gives "(DW_AT)0x4" or "(DW_AT)0xe" for them. Names that are C++
// keywords, like inline, friend, mutable and explicit, do no harm, because they only reach the
// compiler pasted onto the prefix or stringized. A code may appear only once per list, as repeats
// become repeated case labels.
#define QX_DWARF_ATS(X, p)                                                                                             \
    X(p, sibling, 0x01)                                                                                                \
    X(p, location, 0x02)                                                                                               \
    X(p, name, 0x03)                                                                                                   \
    X(p, ordering, 0x09)                                                                                               \
    X(p, byte_size, 0x0b)                                                                                              \
    X(p, bit_offset, 0x0c)                                                                                             \
    X(p, bit_size, 0x0d)                                                                                               \
    X(p, stmt_list, 0x10)                                                                                              \
    X(p, low_pc, 0x11)                                                                                                 \
    X(p, high_pc, 0x12)                                                                                                \
    X(p, language, 0x13)                                                                                               \
    X(p, discr, 0x15)                                                                                                  \
    X(p, discr_value, 0x16)                                                                                            \
    X(p, visibility, 0x17)                                                                                             \
    X(p, import, 0x18)                                                                                                 \
    X(p, string_length, 0x19)                                                                                          \
    X(p, common_reference, 0x1a)                                                                                       \
    X(p, comp_dir, 0x1b)                                                                                               \
    X(p, const_value, 0x1c)                                                                                            \
    X(p, containing_type, 0x1d)                                                                                        \
    X(p, default_value, 0x1e)                                                                                          \
    X(p, inline, 0x20)                                                                                                 \
    X(p, is_optional, 0x21)                                                                                            \
    X(p, lower_bound, 0x22)                                                                                            \
    X(p, producer, 0x25)                                                                                               \
    X(p, prototyped, 0x27)                                                                                             \
    X(p, return_addr, 0x2a)                                                                                            \
    X(p, start_scope, 0x2c)                                                                                            \
    X(p, bit_stride, 0x2e)                                                                                             \
    X(p, upper_bound, 0x2f)                                                                                            \
    X(p, abstract_origin, 0x31)                                                                                        \
    X(p, accessibility, 0x32)                                                                                          \
    X(p, address_class, 0x33)                                                                                          \
    X(p, artificial, 0x34)                                                                                             \
    X(p, base_types, 0x35)                                                                                             \
    X(p, calling_convention, 0x36)                                                                                     \
    X(p, count, 0x37)                                                                                                  \
    X(p, data_member_location, 0x38)                                                                                   \
    X(p, decl_column, 0x39)                                                                                            \
    X(p, decl_file, 0x3a)                                                                                              \
    X(p, decl_line, 0x3b)                                                                                              \
    X(p, declaration, 0x3c)                                                                                            \
    X(p, discr_list, 0x3d)                                                                                             \
    X(p, encoding, 0x3e)                                                                                               \
    X(p, external, 0x3f)                                                                                               \
    X(p, frame_base, 0x40)                                                                                             \
    X(p, friend, 0x41)                                                                                                 \
    X(p, identifier_case, 0x42)                                                                                        \
    X(p, macro_info, 0x43)                                                                                             \
    X(p, namelist_item, 0x44)                                                                                          \
    X(p, priority, 0x45)                                                                                               \
    X(p, segment, 0x46)                                                                                                \
    X(p, specification, 0x47)                                                                                          \
    X(p, static_link, 0x48)                                                                                            \
    X(p, type, 0x49)                                                                                                   \
    X(p, use_location, 0x4a)                                                                                           \
    X(p, variable_parameter, 0x4b)                                                                                     \
    X(p, virtuality, 0x4c)                                                                                             \
    X(p, vtable_elem_location, 0x4d)                                                                                   \
    X(p, allocated, 0x4e)                                                                                              \
    X(p, associated, 0x4f)                                                                                             \
    X(p, data_location, 0x50)                                                                                          \
    X(p, byte_stride, 0x51)                                                                                            \
    X(p, entry_pc, 0x52)                                                                                               \
    X(p, use_UTF8, 0x53)                                                                                               \
    X(p, extension, 0x54)                                                                                              \
    X(p, ranges, 0x55)                                                                                                 \
    X(p, trampoline, 0x56)                                                                                             \
    X(p, call_column, 0x57)                                                                                            \
    X(p, call_file, 0x58)                                                                                              \
    X(p, call_line, 0x59)                                                                                              \
    X(p, description, 0x5a)                                                                                            \
    X(p, binary_scale, 0x5b)                                                                                           \
    X(p, decimal_scale, 0x5c)                                                                                          \
    X(p, small, 0x5d)                                                                                                  \
    X(p, decimal_sign, 0x5e)                                                                                           \
    X(p, digit_count, 0x5f)                                                                                            \
    X(p, picture_string, 0x60)                                                                                         \
    X(p, mutable, 0x61)                                                                                                \
    X(p, threads_scaled, 0x62)                                                                                         \
    X(p, explicit, 0x63)                                                                                               \
    X(p, object_pointer, 0x64)                                                                                         \
    X(p, endianity, 0x65)                                                                                              \
    X(p, elemental, 0x66)                                                                                              \
    X(p, pure, 0x67)                                                                                                   \
    X(p, recursive, 0x68)                                                                                              \
    X(p, signature, 0x69)                                                                                              \
    X(p, main_subprogram, 0x6a)                                                                                        \
    X(p, data_bit_offset, 0x6b)                                                                                        \
    X(p, const_expr, 0x6c)                                                                                             \
    X(p, enum_class, 0x6d)                                                                                             \
    X(p, linkage_name, 0x6e)

// Form codes run without a gap from 0x01 to 0x2c apart from 0x02. A form read as 2 therefore
// prints "(DW_FORM)0x2", and any code above 0x2c prints in the same hexadecimal form. format_entry
// in line.h stores its forms as this type. DW_FORM declares no user range, so codes outside the
// list are held only by a cast, and its std::uint32_t underlying type lets any 32-bit code be held
// that way.
#define QX_DWARF_FORMS(X, p)                                                                                           \
    X(p, addr, 0x01)                                                                                                   \
    X(p, block2, 0x03)                                                                                                 \
    X(p, block4, 0x04)                                                                                                 \
    X(p, data2, 0x05)                                                                                                  \
    X(p, data4, 0x06)                                                                                                  \
    X(p, data8, 0x07)                                                                                                  \
    X(p, string, 0x08)                                                                                                 \
    X(p, block, 0x09)                                                                                                  \
    X(p, block1, 0x0a)                                                                                                 \
    X(p, data1, 0x0b)                                                                                                  \
    X(p, flag, 0x0c)                                                                                                   \
    X(p, sdata, 0x0d)                                                                                                  \
    X(p, strp, 0x0e)                                                                                                   \
    X(p, udata, 0x0f)                                                                                                  \
    X(p, ref_addr, 0x10)                                                                                               \
    X(p, ref1, 0x11)                                                                                                   \
    X(p, ref2, 0x12)                                                                                                   \
    X(p, ref4, 0x13)                                                                                                   \
    X(p, ref8, 0x14)                                                                                                   \
    X(p, ref_udata, 0x15)                                                                                              \
    X(p, indirect, 0x16)                                                                                               \
    X(p, sec_offset, 0x17)                                                                                             \
    X(p, exprloc, 0x18)                                                                                                \
    X(p, flag_present, 0x19)                                                                                           \
    X(p, strx, 0x1a)                                                                                                   \
    X(p, addrx, 0x1b)                                                                                                  \
    X(p, ref_sup4, 0x1c)                                                                                               \
    X(p, strp_sup, 0x1d)                                                                                               \
    X(p, data16, 0x1e)                                                                                                 \
    X(p, line_strp, 0x1f)                                                                                              \
    X(p, ref_sig8, 0x20)                                                                                               \
    X(p, implicit_const, 0x21)                                                                                         \
    X(p, loclistx, 0x22)                                                                                               \
    X(p, rnglistx, 0x23)                                                                                               \
    X(p, ref_sup8, 0x24)                                                                                               \
    X(p, strx1, 0x25)                                                                                                  \
    X(p, strx2, 0x26)                                                                                                  \
    X(p, strx3, 0x27)                                                                                                  \
    X(p, strx4, 0x28)                                                                                                  \
    X(p, addrx1, 0x29)                                                                                                 \
    X(p, addrx2, 0x2a)                                                                                                 \
    X(p, addrx3, 0x2b)                                                                                                 \
    X(p, addrx4, 0x2c)

// Of the lit, reg and breg runs, only lit0, lit31, reg0, reg31, breg0 and breg31 are listed, so
// the members between print in hexadecimal. DW_OP_lit0 + 5, which is 0x35, gives "(DW_OP)0x35",
// and DW_OP_reg0 + 3 gives "(DW_OP)0x53". Codes 0x01, 0x02, 0x04, 0x05 and 0x07 are also absent.
// Because DW_OP sits on std::uint8_t, an entry here with a code above 0xff would not compile.
#define QX_DWARF_OPS(X, p)                                                                                             \
    X(p, addr, 0x03)                                                                                                   \
    X(p, deref, 0x06)                                                                                                  \
    X(p, const1u, 0x08)                                                                                                \
    X(p, const1s, 0x09)                                                                                                \
    X(p, const2u, 0x0a)                                                                                                \
    X(p, const2s, 0x0b)                                                                                                \
    X(p, const4u, 0x0c)                                                                                                \
    X(p, const4s, 0x0d)                                                                                                \
    X(p, const8u, 0x0e)                                                                                                \
    X(p, const8s, 0x0f)                                                                                                \
    X(p, constu, 0x10)                                                                                                 \
    X(p, consts, 0x11)                                                                                                 \
    X(p, dup, 0x12)                                                                                                    \
    X(p, drop, 0x13)                                                                                                   \
    X(p, over, 0x14)                                                                                                   \
    X(p, pick, 0x15)                                                                                                   \
    X(p, swap, 0x16)                                                                                                   \
    X(p, rot, 0x17)                                                                                                    \
    X(p, xderef, 0x18)                                                                                                 \
    X(p, abs, 0x19)                                                                                                    \
    X(p, and, 0x1a)                                                                                                    \
    X(p, div, 0x1b)                                                                                                    \
    X(p, minus, 0x1c)                                                                                                  \
    X(p, mod, 0x1d)                                                                                                    \
    X(p, mul, 0x1e)                                                                                                    \
    X(p, neg, 0x1f)                                                                                                    \
    X(p, not, 0x20)                                                                                                    \
    X(p, or, 0x21)                                                                                                     \
    X(p, plus, 0x22)                                                                                                   \
    X(p, plus_uconst, 0x23)                                                                                            \
    X(p, shl, 0x24)                                                                                                    \
    X(p, shr, 0x25)                                                                                                    \
    X(p, shra, 0x26)                                                                                                   \
    X(p, xor, 0x27)                                                                                                    \
    X(p, bra, 0x28)                                                                                                    \
    X(p, eq, 0x29)                                                                                                     \
    X(p, ge, 0x2a)                                                                                                     \
    X(p, gt, 0x2b)                                                                                                     \
    X(p, le, 0x2c)                                                                                                     \
    X(p, lt, 0x2d)                                                                                                     \
    X(p, ne, 0x2e)                                                                                                     \
    X(p, skip, 0x2f)                                                                                                   \
    X(p, lit0, 0x30)                                                                                                   \
    X(p, lit31, 0x4f)                                                                                                  \
    X(p, reg0, 0x50)                                                                                                   \
    X(p, reg31, 0x6f)                                                                                                  \
    X(p, breg0, 0x70)                                                                                                  \
    X(p, breg31, 0x8f)                                                                                                 \
    X(p, regx, 0x90)                                                                                                   \
    X(p, fbreg, 0x91)                                                                                                  \
    X(p, bregx, 0x92)                                                                                                  \
    X(p, piece, 0x93)                                                                                                  \
    X(p, deref_size, 0x94)                                                                                             \
    X(p, xderef_size, 0x95)                                                                                            \
    X(p, nop, 0x96)                                                                                                    \
    X(p, push_object_address, 0x97)                                                                                    \
    X(p, call2, 0x98)                                                                                                  \
    X(p, call4, 0x99)                                                                                                  \
    X(p, call_ref, 0x9a)                                                                                               \
    X(p, form_tls_address, 0x9b)                                                                                       \
    X(p, call_frame_cfa, 0x9c)                                                                                         \
    X(p, bit_piece, 0x9d)                                                                                              \
    X(p, implicit_value, 0x9e)                                                                                         \
    X(p, stack_value, 0x9f)

// Encodings 0x01 to 0x10 form one unbroken run. DW_ATE_lo_user and DW_ATE_hi_user, declared beside
// the list, fall outside it and print as "(DW_ATE)0x80" and "(DW_ATE)0xff". The keywords float,
// signed and unsigned only ever appear pasted or stringized, so they are legal here.
#define QX_DWARF_ATES(X, p)                                                                                            \
    X(p, address, 0x01)                                                                                                \
    X(p, boolean, 0x02)                                                                                                \
    X(p, complex_float, 0x03)                                                                                          \
    X(p, float, 0x04)                                                                                                  \
    X(p, signed, 0x05)                                                                                                 \
    X(p, signed_char, 0x06)                                                                                            \
    X(p, unsigned, 0x07)                                                                                               \
    X(p, unsigned_char, 0x08)                                                                                          \
    X(p, imaginary_float, 0x09)                                                                                        \
    X(p, packed_decimal, 0x0a)                                                                                         \
    X(p, numeric_string, 0x0b)                                                                                         \
    X(p, edited, 0x0c)                                                                                                 \
    X(p, signed_fixed, 0x0d)                                                                                           \
    X(p, unsigned_fixed, 0x0e)                                                                                         \
    X(p, decimal_float, 0x0f)                                                                                          \
    X(p, UTF, 0x10)

// Language codes are written with four digits, but to_hex drops leading zeros, so an absent code
// prints short: 0x0015 gives "(DW_LANG)0x15" and DW_LANG_lo_user gives "(DW_LANG)0x8000". Names
// with capitals, such as C89 or C_plus_plus, are stringized unchanged, giving
// "DW_LANG_C_plus_plus".
#define QX_DWARF_LANGS(X, p)                                                                                           \
    X(p, C89, 0x0001)                                                                                                  \
    X(p, C, 0x0002)                                                                                                    \
    X(p, Ada83, 0x0003)                                                                                                \
    X(p, C_plus_plus, 0x0004)                                                                                          \
    X(p, Cobol74, 0x0005)                                                                                              \
    X(p, Cobol85, 0x0006)                                                                                              \
    X(p, Fortran77, 0x0007)                                                                                            \
    X(p, Fortran90, 0x0008)                                                                                            \
    X(p, Pascal83, 0x0009)                                                                                             \
    X(p, Modula2, 0x000a)                                                                                              \
    X(p, Java, 0x000b)                                                                                                 \
    X(p, C99, 0x000c)                                                                                                  \
    X(p, Ada95, 0x000d)                                                                                                \
    X(p, Fortran95, 0x000e)                                                                                            \
    X(p, PLI, 0x000f)                                                                                                  \
    X(p, ObjC, 0x0010)                                                                                                 \
    X(p, ObjC_plus_plus, 0x0011)                                                                                       \
    X(p, UPC, 0x0012)                                                                                                  \
    X(p, D, 0x0013)                                                                                                    \
    X(p, Python, 0x0014)

// Besides DW_OP, this is the only list whose enum sits on std::uint8_t, so every code here must
// fit in a byte. Code 0 is named, so a zero byte gives "DW_CHILDREN_no", and any byte above 1
// prints as "(DW_CHILDREN)0x2" and so on.
#define QX_DWARF_CHILDREN(X, p) X(p, no, 0) X(p, yes, 1)
// Codes start at 1, so a zero value prints "(DW_DS)0x0". Values 1 to 5 print by name, e.g.
// "DW_DS_trailing_separate" for 5. No user range is declared for this type.
#define QX_DWARF_DSS(X, p)                                                                                             \
    X(p, unsigned, 1)                                                                                                  \
    X(p, leading_overpunch, 2) X(p, trailing_overpunch, 3) X(p, leading_separate, 4) X(p, trailing_separate, 5)
// The keyword default is legal here because it only appears as part of DW_END_default, for code 0.
// The user range declared beside the list, 0x40 to 0xff, prints in hexadecimal, "(DW_END)0x40" at
// its low end.
#define QX_DWARF_ENDS(X, p) X(p, default, 0) X(p, big, 1) X(p, little, 2)
// Codes 1 to 3 only, so 0 prints "(DW_ACCESS)0x0". The keywords public, protected and private are
// legal macro arguments because they end up as DW_ACCESS_public and the like.
#define QX_DWARF_ACCESSES(X, p) X(p, public, 1) X(p, protected, 2) X(p, private, 3)
// Codes 1 to 3, with 0 and anything above 3 in the hexadecimal form, e.g. "(DW_VIS)0x4".
#define QX_DWARF_VISES(X, p) X(p, local, 1) X(p, exported, 2) X(p, qualified, 3)
// The list starts at 0, so every value from 0 to 2 prints by name, with virtual pasted into
// DW_VIRTUALITY_virtual. Value 3 prints "(DW_VIRTUALITY)0x3".
#define QX_DWARF_VIRTUALITIES(X, p) X(p, none, 0) X(p, virtual, 1) X(p, pure_virtual, 2)
// All four codes, 0 to 3, print by name. The enum has no user range, so values past 3 come only
// from casts and print as "(DW_ID)0x4" and upward.
#define QX_DWARF_IDS(X, p) X(p, case_sensitive, 0) X(p, up_case, 1) X(p, down_case, 2) X(p, case_insensitive, 3)
// Codes 1 to 3 print by name. The declared user range starts at 0x40, which prints as
// "(DW_CC)0x40", and 0 prints as "(DW_CC)0x0".
#define QX_DWARF_CCS(X, p) X(p, normal, 1) X(p, program, 2) X(p, nocall, 3)
// Codes 0 to 3. Names keep their underscores in the printed text, e.g. code 2 gives
// "DW_INL_declared_not_inlined".
#define QX_DWARF_INLS(X, p)                                                                                            \
    X(p, not_inlined, 0) X(p, inlined, 1) X(p, declared_not_inlined, 2) X(p, declared_inlined, 3)
// Two codes, 0 and 1. Values from 2 up print as "(DW_ORD)0x2" onward.
#define QX_DWARF_ORDS(X, p) X(p, row_major, 0) X(p, col_major, 1)
// Codes 0 and 1 only, printing "DW_DSC_label" and "DW_DSC_range". Any other value prints as
// "(DW_DSC)" plus hexadecimal.
#define QX_DWARF_DSCS(X, p) X(p, label, 0) X(p, range, 1)
// The standard opcodes of a line-number program, 1 to 12, written in decimal here. Opcode 0 and
// any opcode from 13 up print in hexadecimal, so 13 gives "(DW_LNS)0xd" and 0 gives "(DW_LNS)0x0".
#define QX_DWARF_LNSS(X, p)                                                                                            \
    X(p, copy, 1)                                                                                                      \
    X(p, advance_pc, 2)                                                                                                \
    X(p, advance_line, 3)                                                                                              \
    X(p, set_file, 4)                                                                                                  \
    X(p, set_column, 5)                                                                                                \
    X(p, negate_stmt, 6)                                                                                               \
    X(p, set_basic_block, 7)                                                                                           \
    X(p, const_add_pc, 8)                                                                                              \
    X(p, fixed_advance_pc, 9)                                                                                          \
    X(p, set_prologue_end, 10)                                                                                         \
    X(p, set_epilogue_begin, 11)                                                                                       \
    X(p, set_isa, 12)
// Extended opcodes 1 to 4 print by name. DW_LNE_lo_user and DW_LNE_hi_user, 0x80 and 0xff, print
// as "(DW_LNE)0x80" and "(DW_LNE)0xff", as does anything between.
#define QX_DWARF_LNES(X, p) X(p, end_sequence, 1) X(p, set_address, 2) X(p, define_file, 3) X(p, set_discriminator, 4)
// Content-type codes of version 5 entry formats; format_entry in line.h pairs one with a form. MD5
// is in capitals, so the enumerator is DW_LNCT_MD5. to_string(DW_LNCT) compares against that
// enumerator before its switch and returns "DW_LNCT_md5", so renaming MD5 here also renames the
// name that check uses.
#define QX_DWARF_LNCTS(X, p) X(p, path, 1) X(p, directory_index, 2) X(p, timestamp, 3) X(p, size, 4) X(p, MD5, 5)

// Every enumerator ends in a comma, so extra enumerators passed through __VA_ARGS__ follow the
// last list entry directly. A list with no extras leaves a trailing comma, which C++ accepts
// before the closing brace. For example, QX_DWARF_CHILDREN expands to DW_CHILDREN_no = 0,
// DW_CHILDREN_yes = 1,.
#define QX_DWARF_ENUMERATOR(prefix, name, code) prefix##name = code,
// Declares an unscoped enum with a fixed underlying type. Enumerators such as DW_TAG_variable
// therefore sit directly in namespace dwarf and convert implicitly to integers, which to_string
// relies on when it passes the value to unnamed as a std::uint64_t. With the type fixed, any value
// of the underlying width may be stored by cast, which is how codes outside the list reach the
// hexadecimal fallback. The prefix pasted here, type##_, is the same one to_string.cpp pastes, so
// enumerator names and printed text stay in step.
#define QX_DWARF_ENUM(type, width, list, ...) enum type : width { list(QX_DWARF_ENUMERATOR, type##_) __VA_ARGS__ };

// DW_TAG_lo_user and DW_TAG_hi_user are enumerators but not list entries, so to_string gives
// "(DW_TAG)0x4080" and "(DW_TAG)0xffff" for them. The listed codes skip 0x06, 0x07, 0x09, 0x0c,
// 0x0e, 0x14 and 0x3e, which print in that form too.
QX_DWARF_ENUM(DW_TAG, std::uint32_t, QX_DWARF_TAGS, DW_TAG_lo_user = 0x4080, DW_TAG_hi_user = 0xffff)
QX_DWARF_ENUM(DW_CHILDREN, std::uint8_t, QX_DWARF_CHILDREN)
// The section-offset attributes that later units carry beside the named ones print in hexadecimal.
QX_DWARF_ENUM(DW_AT, std::uint32_t, QX_DWARF_ATS, DW_AT_str_offsets_base = 0x72, DW_AT_addr_base = 0x73,
              DW_AT_rnglists_base = 0x74, DW_AT_macros = 0x79, DW_AT_loclists_base = 0x8c, DW_AT_lo_user = 0x2000,
              DW_AT_hi_user = 0x3fff)
QX_DWARF_ENUM(DW_FORM, std::uint32_t, QX_DWARF_FORMS)
// Of the literal, register and based-register runs only the ends are named; DW_OP_lit0 + n and the
// like give the members between.
QX_DWARF_ENUM(DW_OP, std::uint8_t, QX_DWARF_OPS, DW_OP_lo_user = 0xe0, DW_OP_hi_user = 0xff)
QX_DWARF_ENUM(DW_ATE, std::uint32_t, QX_DWARF_ATES, DW_ATE_lo_user = 0x80, DW_ATE_hi_user = 0xff)
QX_DWARF_ENUM(DW_DS, std::uint32_t, QX_DWARF_DSS)
QX_DWARF_ENUM(DW_END, std::uint32_t, QX_DWARF_ENDS, DW_END_lo_user = 0x40, DW_END_hi_user = 0xff)
QX_DWARF_ENUM(DW_ACCESS, std::uint32_t, QX_DWARF_ACCESSES)
QX_DWARF_ENUM(DW_VIS, std::uint32_t, QX_DWARF_VISES)
QX_DWARF_ENUM(DW_VIRTUALITY, std::uint32_t, QX_DWARF_VIRTUALITIES)
QX_DWARF_ENUM(DW_LANG, std::uint32_t, QX_DWARF_LANGS, DW_LANG_lo_user = 0x8000, DW_LANG_hi_user = 0xffff)
QX_DWARF_ENUM(DW_ID, std::uint32_t, QX_DWARF_IDS)
QX_DWARF_ENUM(DW_CC, std::uint32_t, QX_DWARF_CCS, DW_CC_lo_user = 0x40, DW_CC_hi_user = 0xff)
QX_DWARF_ENUM(DW_INL, std::uint32_t, QX_DWARF_INLS)
QX_DWARF_ENUM(DW_ORD, std::uint32_t, QX_DWARF_ORDS)
QX_DWARF_ENUM(DW_DSC, std::uint32_t, QX_DWARF_DSCS)
QX_DWARF_ENUM(DW_LNS, std::uint32_t, QX_DWARF_LNSS)
QX_DWARF_ENUM(DW_LNE, std::uint32_t, QX_DWARF_LNES, DW_LNE_lo_user = 0x80, DW_LNE_hi_user = 0xff)
QX_DWARF_ENUM(DW_LNCT, std::uint32_t, QX_DWARF_LNCTS, DW_LNCT_lo_user = 0x2000, DW_LNCT_hi_user = 0x3fff)

// The DWARF sections a file object can open; the names are those of the ELF sections.
#define QX_DWARF_SECTIONS(X)                                                                                           \
    X(abbrev, 0, ".debug_abbrev")                                                                                      \
    X(aranges, 1, ".debug_aranges")                                                                                    \
    X(frame, 2, ".debug_frame")                                                                                        \
    X(info, 3, ".debug_info")                                                                                          \
    X(line, 4, ".debug_line")                                                                                          \
    X(loc, 5, ".debug_loc")                                                                                            \
    X(macinfo, 6, ".debug_macinfo")                                                                                    \
    X(pubnames, 7, ".debug_pubnames")                                                                                  \
    X(pubtypes, 8, ".debug_pubtypes")                                                                                  \
    X(ranges, 9, ".debug_ranges")                                                                                      \
    X(str, 10, ".debug_str")                                                                                           \
    X(types, 11, ".debug_types")                                                                                       \
    X(line_str, 12, ".debug_line_str")

#define QX_DWARF_SECTION_ENUMERATOR(name, code, elf_name) name = code,
enum class section_type : std::uint32_t { QX_DWARF_SECTIONS(QX_DWARF_SECTION_ENUMERATOR) };

// Lowercase hexadecimal digits without prefix or leading zeros ("0" for zero); the signed variant
// formats the 32-bit pattern.
std::string to_hex(std::uint64_t v);
// For example, -16 gives the eight digits "fffffff0". The 64-bit overload given the same value
// sign-extended would print sixteen digits.
std::string to_hex(std::int32_t v);

// Code 0x11 gives "DW_TAG_compile_unit". Codes outside QX_DWARF_TAGS, the declared user range
// included, come back as "(DW_TAG)" followed by "0x" and the hexadecimal digits.
std::string to_string(DW_TAG v);
// Works on the byte value widened to 64 bits. 1 gives "DW_CHILDREN_yes", and since the enum is one
// byte wide, unnamed text never goes beyond "(DW_CHILDREN)0xff".
std::string to_string(DW_CHILDREN v);
// Names the attributes of QX_DWARF_ATS. The base attributes declared beside that list print by
// number, so DW_AT_addr_base gives "(DW_AT)0x73" and DW_AT_loclists_base gives "(DW_AT)0x8c".
std::string to_string(DW_AT v);
// 0x1f gives "DW_FORM_line_strp". With no declared user range, any code past 0x2c prints as
// "(DW_FORM)" plus hexadecimal, e.g. "(DW_FORM)0x2d".
std::string to_string(DW_FORM v);
// Every byte value has some text. Named codes give, for example, "DW_OP_plus_uconst" for 0x23, and
// the rest, the user range included, give text like "(DW_OP)0xe0".
std::string to_string(DW_OP v);
// 0x04 gives "DW_ATE_float" and 0x10 gives "DW_ATE_UTF", keeping the capitals of the list entry.
std::string to_string(DW_ATE v);
// Only 1 to 5 print by name, with "DW_DS_unsigned" for 1. Any other value gives "(DW_DS)" plus its
// hexadecimal digits.
std::string to_string(DW_DS v);
// 0 gives "DW_END_default". The user range, 0x40 to 0xff, gives hexadecimal text.
std::string to_string(DW_END v);
// 2 gives "DW_ACCESS_protected". Any value other than 1 to 3 gives the "(DW_ACCESS)0x" form.
std::string to_string(DW_ACCESS v);
// 3 gives "DW_VIS_qualified". 0 gives "(DW_VIS)0x0".
std::string to_string(DW_VIS v);
// 2 gives "DW_VIRTUALITY_pure_virtual". Values from 3 up give the hexadecimal form.
std::string to_string(DW_VIRTUALITY v);
// 0x0004 gives "DW_LANG_C_plus_plus" and 0x8000 gives "(DW_LANG)0x8000". Codes 0x0015 to 0x7fff
// are neither listed nor declared and also print in hexadecimal.
std::string to_string(DW_LANG v);
// 0 gives "DW_ID_case_sensitive", so zero is the one zero value among these small enums that still
// prints by name besides the DW_CHILDREN, DW_END, DW_VIRTUALITY, DW_INL, DW_ORD and DW_DSC codes.
std::string to_string(DW_ID v);
// 1 gives "DW_CC_normal". The user range declared from 0x40 gives "(DW_CC)0x40" upward.
std::string to_string(DW_CC v);
// 0 gives "DW_INL_not_inlined" and 3 gives "DW_INL_declared_inlined".
std::string to_string(DW_INL v);
// 1 gives "DW_ORD_col_major". Any value from 2 up gives "(DW_ORD)" plus hexadecimal.
std::string to_string(DW_ORD v);
// 0 gives "DW_DSC_label". Other values beyond 1 give the "(DW_DSC)0x" form.
std::string to_string(DW_DSC v);
// Opcode 2 gives "DW_LNS_advance_pc". Opcode 13, beyond the list, gives "(DW_LNS)0xd".
std::string to_string(DW_LNS v);
// 2 gives "DW_LNE_set_address" and 4 gives "DW_LNE_set_discriminator". The user range gives
// hexadecimal text such as "(DW_LNE)0x80".
std::string to_string(DW_LNE v);
// 1 gives "DW_LNCT_path". 5 is special-cased to "DW_LNCT_md5", in lowercase unlike the enumerator,
// and 0x2000 gives "(DW_LNCT)0x2000".
std::string to_string(DW_LNCT v);
// Names come from QX_DWARF_SECTIONS as "section_type::info" and so on, except line_str, which
// gives "(section_type)12". Numbers here are decimal, not hexadecimal.
std::string to_string(section_type v);

} // namespace dwarf
