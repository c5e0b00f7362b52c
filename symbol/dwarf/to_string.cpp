/*
 * Turns numeric DWARF codes into text. to_hex prints lowercase hexadecimal through snprintf, and
 * unnamed builds the fallback text from it. The two macros turn each list of to_string.h into a
 * to_string overload with one switch case per listed code, so a code prints by name exactly when
 * it is listed. DW_LNCT, section_type and value::type are written out by hand: the first
 * special-cases one code, and the other two print unknown values in decimal.
 */
#include "symbol/dwarf/to_string.h"

#include "symbol/dwarf/value.h"

#include <cinttypes>
#include <cstdio>

namespace dwarf
{

std::string to_hex(std::uint64_t v)
{
    // 17 bytes hold the 16 digits of the largest 64-bit value plus the terminating NUL.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

std::string to_hex(std::int32_t v)
{
    // Going through uint32_t keeps the 32-bit pattern, so -1 gives "ffffffff" rather than sixteen
    // f's.
    return to_hex(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)));
}

namespace
{

std::string unnamed(const char* enumeration, std::uint64_t v)
{
    // Gives text such as "(DW_TAG)0x4080" for a code that no case names.
    return std::string("(") + enumeration + ")0x" + to_hex(v);
}

} // namespace

// Stringizes prefix and name as two adjacent literals, so DW_TAG_ and array_type return
// "DW_TAG_array_type".
#define QX_DWARF_NAME_CASE(prefix, name, code)                                                                         \
    case code:                                                                                                         \
        return #prefix #name;

// A code listed twice in one list would produce duplicate case labels and fail to compile.
#define QX_DWARF_TO_STRING(type, list)                                                                                 \
    std::string to_string(type v)                                                                                      \
    {                                                                                                                  \
        switch (static_cast<std::uint64_t>(v)) {                                                                       \
            list(QX_DWARF_NAME_CASE, type##_)                                                                          \
        }                                                                                                              \
        return unnamed(#type, v);                                                                                      \
    }

// Each line defines the to_string overload for one enum from the list macro of the same family in
// to_string.h.
QX_DWARF_TO_STRING(DW_TAG, QX_DWARF_TAGS)
QX_DWARF_TO_STRING(DW_CHILDREN, QX_DWARF_CHILDREN)
QX_DWARF_TO_STRING(DW_AT, QX_DWARF_ATS)
QX_DWARF_TO_STRING(DW_FORM, QX_DWARF_FORMS)
QX_DWARF_TO_STRING(DW_OP, QX_DWARF_OPS)
QX_DWARF_TO_STRING(DW_ATE, QX_DWARF_ATES)
QX_DWARF_TO_STRING(DW_DS, QX_DWARF_DSS)
QX_DWARF_TO_STRING(DW_END, QX_DWARF_ENDS)
QX_DWARF_TO_STRING(DW_ACCESS, QX_DWARF_ACCESSES)
QX_DWARF_TO_STRING(DW_VIS, QX_DWARF_VISES)
QX_DWARF_TO_STRING(DW_VIRTUALITY, QX_DWARF_VIRTUALITIES)
QX_DWARF_TO_STRING(DW_LANG, QX_DWARF_LANGS)
QX_DWARF_TO_STRING(DW_ID, QX_DWARF_IDS)
QX_DWARF_TO_STRING(DW_CC, QX_DWARF_CCS)
QX_DWARF_TO_STRING(DW_INL, QX_DWARF_INLS)
QX_DWARF_TO_STRING(DW_ORD, QX_DWARF_ORDS)
QX_DWARF_TO_STRING(DW_DSC, QX_DWARF_DSCS)
QX_DWARF_TO_STRING(DW_LNS, QX_DWARF_LNSS)
QX_DWARF_TO_STRING(DW_LNE, QX_DWARF_LNES)

std::string to_string(DW_LNCT v)
{
    // The standard spells the last code in capitals, its printed name does not.
    if (v == DW_LNCT_MD5)
        return "DW_LNCT_md5";
    switch (static_cast<std::uint64_t>(v)) {
        QX_DWARF_LNCTS(QX_DWARF_NAME_CASE, DW_LNCT_)
    }
    return unnamed("DW_LNCT", v);
}

std::string to_string(section_type v)
{
    // .debug_line_str came with a later DWARF version and prints by number like an unknown type.
    if (v == section_type::line_str)
        return "(section_type)" + std::to_string(static_cast<std::uint32_t>(v));
#define QX_SECTION_CASE(name, code, elf_name)                                                                          \
    case section_type::name:                                                                                           \
        return "section_type::" #name;
    switch (v) {
        QX_DWARF_SECTIONS(QX_SECTION_CASE)
    }
    // Unknown sections print in decimal, not hexadecimal: a cast 13 gives "(section_type)13".
    return "(section_type)" + std::to_string(static_cast<std::uint32_t>(v));
}

std::string to_string(value::type v)
{
#define QX_VALUE_TYPE_CASE(name)                                                                                       \
    case value::type::name:                                                                                            \
        return "value::type::" #name;
    switch (v) {
        QX_VALUE_TYPE_CASE(invalid)
        QX_VALUE_TYPE_CASE(address)
        QX_VALUE_TYPE_CASE(block)
        QX_VALUE_TYPE_CASE(constant)
        QX_VALUE_TYPE_CASE(uconstant)
        QX_VALUE_TYPE_CASE(sconstant)
        QX_VALUE_TYPE_CASE(exprloc)
        QX_VALUE_TYPE_CASE(flag)
        QX_VALUE_TYPE_CASE(line)
        QX_VALUE_TYPE_CASE(loclist)
        QX_VALUE_TYPE_CASE(mac)
        QX_VALUE_TYPE_CASE(rangelist)
        QX_VALUE_TYPE_CASE(reference)
        QX_VALUE_TYPE_CASE(string)
    }
    // Also decimal, unlike the DW_ fallbacks.
    return "(value::type)" + std::to_string(static_cast<std::uint32_t>(v));
}

} // namespace dwarf
