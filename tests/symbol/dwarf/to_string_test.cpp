/*
 * Checks the text that to_string gives for each DWARF constant family and for section_type, and
 * the format of to_hex. A value with a standard name prints that name. Any other value prints its
 * enum type in parentheses followed by a number. Casting a raw number to an enum shows that the
 * lookup goes by numeric value.
 */
#include "symbol/dwarf/to_string.h"

#include <gtest/gtest.h>

namespace dwarf
{
namespace
{

TEST(DwarfToString, NamedValuesPrintTheirStandardName)
{
    EXPECT_EQ(to_string(DW_TAG_array_type), "DW_TAG_array_type");
    EXPECT_EQ(to_string(DW_TAG_compile_unit), "DW_TAG_compile_unit");
    EXPECT_EQ(to_string(DW_TAG_template_alias), "DW_TAG_template_alias");
    EXPECT_EQ(to_string(DW_CHILDREN_yes), "DW_CHILDREN_yes");
    // The raw code 0x03 prints DW_AT_name, so names are found by value and not by the spelling
    // used in the call.
    EXPECT_EQ(to_string(static_cast<DW_AT>(0x03)), "DW_AT_name");
    EXPECT_EQ(to_string(DW_AT_use_UTF8), "DW_AT_use_UTF8");
    EXPECT_EQ(to_string(DW_AT_linkage_name), "DW_AT_linkage_name");
    EXPECT_EQ(to_string(static_cast<DW_FORM>(0x21)), "DW_FORM_implicit_const");
    EXPECT_EQ(to_string(DW_FORM_line_strp), "DW_FORM_line_strp");
    EXPECT_EQ(to_string(DW_FORM_addrx4), "DW_FORM_addrx4");
    EXPECT_EQ(to_string(static_cast<DW_OP>(0x30)), "DW_OP_lit0");
    EXPECT_EQ(to_string(DW_OP_and), "DW_OP_and");
    EXPECT_EQ(to_string(DW_OP_stack_value), "DW_OP_stack_value");
    EXPECT_EQ(to_string(DW_ATE_UTF), "DW_ATE_UTF");
    EXPECT_EQ(to_string(DW_DS_trailing_separate), "DW_DS_trailing_separate");
    EXPECT_EQ(to_string(DW_END_default), "DW_END_default");
    EXPECT_EQ(to_string(DW_ACCESS_private), "DW_ACCESS_private");
    EXPECT_EQ(to_string(DW_VIS_qualified), "DW_VIS_qualified");
    EXPECT_EQ(to_string(DW_VIRTUALITY_pure_virtual), "DW_VIRTUALITY_pure_virtual");
    EXPECT_EQ(to_string(DW_LANG_C_plus_plus), "DW_LANG_C_plus_plus");
    EXPECT_EQ(to_string(DW_ID_case_insensitive), "DW_ID_case_insensitive");
    EXPECT_EQ(to_string(DW_CC_nocall), "DW_CC_nocall");
    EXPECT_EQ(to_string(DW_INL_declared_inlined), "DW_INL_declared_inlined");
    EXPECT_EQ(to_string(DW_ORD_col_major), "DW_ORD_col_major");
    EXPECT_EQ(to_string(DW_DSC_range), "DW_DSC_range");
    EXPECT_EQ(to_string(DW_LNS_set_isa), "DW_LNS_set_isa");
    EXPECT_EQ(to_string(DW_LNE_set_discriminator), "DW_LNE_set_discriminator");
    // DW_LNCT is checked by raw value 5, in the same way as the casts above.
    EXPECT_EQ(to_string(static_cast<DW_LNCT>(5)), "DW_LNCT_md5");
    EXPECT_EQ(to_string(section_type::info), "section_type::info");
    EXPECT_EQ(to_string(section_type::types), "section_type::types");
}

TEST(DwarfToString, UnnamedValuesPrintInHexadecimal)
{
    // Values with no name print as "(TYPE)0x" followed by lowercase hex from to_hex, with no
    // leading zeros.
    EXPECT_EQ(to_string(static_cast<DW_AT>(0x2137)), "(DW_AT)0x2137");
    EXPECT_EQ(to_string(static_cast<DW_OP>(0x31)), "(DW_OP)0x31");
    // Range markers such as DW_OP_hi_user and DW_TAG_lo_user have no name entry here, so they
    // print as hex like any unnamed code.
    EXPECT_EQ(to_string(DW_OP_hi_user), "(DW_OP)0xff");
    // Codes that fall between named form codes, or lie just past the last one, also print as hex.
    EXPECT_EQ(to_string(static_cast<DW_FORM>(0x02)), "(DW_FORM)0x2");
    EXPECT_EQ(to_string(static_cast<DW_FORM>(0x2d)), "(DW_FORM)0x2d");
    EXPECT_EQ(to_string(static_cast<DW_TAG>(0)), "(DW_TAG)0x0");
    EXPECT_EQ(to_string(static_cast<DW_TAG>(0x3e)), "(DW_TAG)0x3e");
    EXPECT_EQ(to_string(DW_TAG_lo_user), "(DW_TAG)0x4080");
    EXPECT_EQ(to_string(static_cast<DW_CHILDREN>(2)), "(DW_CHILDREN)0x2");
    EXPECT_EQ(to_string(static_cast<DW_LANG>(0x15)), "(DW_LANG)0x15");
    // The full 32-bit value keeps all eight hex digits, because no leading zeros are cut from a
    // nonzero value.
    EXPECT_EQ(to_string(static_cast<DW_LANG>(0xffffffff)), "(DW_LANG)0xffffffff");
    EXPECT_EQ(to_string(static_cast<DW_LNE>(0x80)), "(DW_LNE)0x80");
    EXPECT_EQ(to_string(static_cast<DW_LNCT>(0)), "(DW_LNCT)0x0");
    // Unnamed section_type values print in decimal, unlike the hex used for the DW_ families, and
    // line_str has no name entry.
    EXPECT_EQ(to_string(section_type::line_str), "(section_type)12");
    EXPECT_EQ(to_string(static_cast<section_type>(40)), "(section_type)40");
}

TEST(DwarfToString, HexHasNoPrefixAndNoLeadingZeros)
{
    // Zero prints as a single "0" rather than an empty string.
    EXPECT_EQ(to_hex(std::uint64_t{0}), "0");
    EXPECT_EQ(to_hex(std::uint64_t{0x2a}), "2a");
    EXPECT_EQ(to_hex(std::uint64_t{0xffffffffffffffff}), "ffffffffffffffff");
    // A signed 32-bit -1 prints as its 32-bit pattern, eight f's, and is not widened to 64 bits.
    EXPECT_EQ(to_hex(std::int32_t{-1}), "ffffffff");
}

} // namespace
} // namespace dwarf
