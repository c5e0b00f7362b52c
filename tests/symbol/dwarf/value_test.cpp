/*
 * Checks how attribute values are classified by attribute and form, and how each value type is
 * read from a single DIE. The DIE is built from raw bytes in a loader the tests can fill. OneDie
 * writes an abbreviation table and a unit holding one compile-unit DIE, but it opens the file only
 * on the first call to root(). Tests therefore add string or range sections first and then read.
 * The tests cover constants, flags, blocks, expressions, strings from both string sections,
 * section offsets in 64-bit units, range lists, references within and across units, and truncated
 * data.
 */
#include "symbol/dwarf/value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "symbol/dwarf/accessors.h"
#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;
using T = value::type;

TEST(DwarfValue, FormClasses)
{
    struct Case {
        DW_AT name;
        DW_FORM form;
        T type;
    };
    // The same form can map to different types: block1 on DW_AT_location is exprloc but block4 on
    // DW_AT_const_value is block, and data4 on DW_AT_stmt_list is line. An unknown attribute, the
    // base attributes and DW_FORM_indirect give invalid rather than an error.
    const Case cases[] = {
        {DW_AT_low_pc, DW_FORM_addr, T::address},
        {DW_AT_low_pc, DW_FORM_addrx2, T::address},
        {DW_AT_location, DW_FORM_block1, T::exprloc},
        {DW_AT_byte_stride, DW_FORM_block, T::exprloc},
        {DW_AT_const_value, DW_FORM_block4, T::block},
        {DW_AT_const_value, DW_FORM_exprloc, T::exprloc},
        {DW_AT_high_pc, DW_FORM_data2, T::uconstant},
        {DW_AT_high_pc, DW_FORM_data8, T::uconstant},
        {DW_AT_const_value, DW_FORM_data16, T::uconstant},
        {DW_AT_stmt_list, DW_FORM_data4, T::line},
        {DW_AT_frame_base, DW_FORM_data8, T::loclist},
        {DW_AT_ranges, DW_FORM_data4, T::rangelist},
        {DW_AT_start_scope, DW_FORM_sec_offset, T::rangelist},
        {DW_AT_macro_info, DW_FORM_sec_offset, T::mac},
        {DW_AT_ranges, DW_FORM_sec_offset, T::rangelist},
        {static_cast<DW_AT>(0x2137), DW_FORM_sec_offset, T::invalid},
        // Units of current compilers declare these bases; they must not make the unit unreadable.
        {DW_AT_str_offsets_base, DW_FORM_sec_offset, T::invalid},
        {DW_AT_addr_base, DW_FORM_sec_offset, T::invalid},
        {DW_AT_rnglists_base, DW_FORM_sec_offset, T::invalid},
        {DW_AT_loclists_base, DW_FORM_sec_offset, T::invalid},
        {DW_AT_macros, DW_FORM_sec_offset, T::mac},
        {DW_AT_location, DW_FORM_loclistx, T::loclist},
        {DW_AT_ranges, DW_FORM_rnglistx, T::rangelist},
        {DW_AT_external, DW_FORM_flag_present, T::flag},
        {DW_AT_decl_file, DW_FORM_implicit_const, T::sconstant},
        {DW_AT_name, DW_FORM_line_strp, T::string},
        {DW_AT_name, DW_FORM_strx3, T::string},
        {DW_AT_type, DW_FORM_ref_sig8, T::reference},
        {DW_AT_type, DW_FORM_ref_sup8, T::reference},
        {DW_AT_type, DW_FORM_indirect, T::invalid},
    };
    // On failure, the attribute and form names are streamed after the assertion so the failing
    // case can be found.
    for (const Case& c : cases)
        EXPECT_EQ(attribute_value_type(c.name, c.form), c.type) << to_string(c.name) << " " << to_string(c.form);
    // A known attribute that cannot take a section offset throws here, while the unknown attribute
    // 0x2137 above quietly gives invalid.
    ExpectMessage([] { attribute_value_type(DW_AT_decl_line, DW_FORM_sec_offset); },
                  "DW_FORM_sec_offset not expected for attribute DW_AT_decl_line");
    ExpectMessage([] { attribute_value_type(DW_AT_name, static_cast<DW_FORM>(2)); },
                  "unknown attribute form (DW_FORM)0x2");
    ExpectMessage([] { attribute_value_type(DW_AT_name, static_cast<DW_FORM>(0x2d)); },
                  "unknown attribute form (DW_FORM)0x2d");
}

// One compile unit DIE per test, with the attributes and value bytes given, in a file that
// may have string and range sections.
struct OneDie {
    std::shared_ptr<MemoryLoader> loader = std::make_shared<MemoryLoader>();
    // Left empty until root() is first called.
    std::unique_ptr<dwarf> file;

    // Writes abbreviation 1 as a childless compile unit with the given attributes, then a 0 to end
    // the table. The body is that abbreviation code followed by the raw value bytes, wrapped in a
    // unit header built from h.
    OneDie(std::initializer_list<AttrForm> attrs, const Bytes& values, UnitHeader h = {})
    {
        Bytes a(h.big_endian);
        abbrev(a, 1, DW_TAG_compile_unit, false, attrs);
        a.u8(0);
        Bytes body(h.big_endian);
        body.uleb(1).raw(values.b);
        loader->sections[section_type::info] = unit_bytes(h, body);
        loader->sections[section_type::abbrev] = a.b;
    }
    const die& root()
    {
        // Opening the file lazily means sections set after construction, such as string or range
        // data, are seen.
        if (!file)
            file = std::make_unique<dwarf>(loader);
        return file->compilation_units()[0].root();
    }
};

TEST(DwarfValue, ConstantsFlagsAddressesAndBlocks)
{
    Bytes v;
    // The constants 0xffff, 0x80, 0xfffffffe and 0x8000000000000000 read back signed as -1, -128,
    // -2 and INT64_MIN. Each is sign-extended from its form's width, while the unsigned readings
    // keep the raw bits.
    v.u16(0xffff).u8(0x80).u32(0xfffffffe).u64(0x8000000000000000).uleb(624485).sleb(-129);
    // The address uses the default 8-byte address size. The flag bytes 0 and 7 read as false and
    // true, so any nonzero byte is true, and flag_present takes no bytes. The block1 has length 3
    // and bytes 1,0,ff. The exprloc has length 2 and holds lit5 then stack_value.
    v.u64(0x401000).u8(0).u8(7).raw({3, 1, 0, 0xff}).uleb(2).raw({DW_OP_lit0 + 5, DW_OP_stack_value});
    OneDie one({{DW_AT_byte_size, DW_FORM_data2},
                {DW_AT_bit_size, DW_FORM_data1},
                {DW_AT_count, DW_FORM_data4},
                {DW_AT_upper_bound, DW_FORM_data8},
                {DW_AT_lower_bound, DW_FORM_udata},
                {DW_AT_const_value, DW_FORM_sdata},
                {DW_AT_low_pc, DW_FORM_addr},
                {DW_AT_external, DW_FORM_flag},
                {DW_AT_declaration, DW_FORM_flag},
                {DW_AT_prototyped, DW_FORM_flag_present},
                {DW_AT_discr_value, DW_FORM_block1},
                {DW_AT_location, DW_FORM_exprloc}},
               v);
    const die& d = one.root();
    EXPECT_EQ(d[DW_AT_byte_size].as_uconstant(), 65535u);
    EXPECT_EQ(d[DW_AT_byte_size].as_sconstant(), -1);
    EXPECT_EQ(d[DW_AT_bit_size].as_sconstant(), -128);
    EXPECT_EQ(d[DW_AT_count].as_sconstant(), -2);
    EXPECT_EQ(d[DW_AT_count].as_uconstant(), 0xfffffffeu);
    EXPECT_EQ(d[DW_AT_upper_bound].as_sconstant(), INT64_MIN);
    EXPECT_EQ(d[DW_AT_lower_bound].as_uconstant(), 624485u);
    EXPECT_EQ(d[DW_AT_const_value].as_sconstant(), -129);
    EXPECT_EQ(d[DW_AT_low_pc].as_address(), 0x401000u);
    EXPECT_FALSE(d[DW_AT_external].as_flag());
    EXPECT_TRUE(d[DW_AT_declaration].as_flag());
    EXPECT_TRUE(d[DW_AT_prototyped].as_flag());
    std::size_t size = 0;
    // as_block returns a pointer to the first byte after the length prefix and stores the length
    // in size.
    const auto* block = static_cast<const std::uint8_t*>(d[DW_AT_discr_value].as_block(&size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2], 0xff);
    EXPECT_EQ(to_string(d[DW_AT_discr_value]), "3 byte block: 1 0 ff");
    EXPECT_EQ(to_string(d[DW_AT_location]), "<exprloc>");
    d[DW_AT_location].as_block(&size);
    EXPECT_EQ(size, 2u);
    // stack_value makes the result a literal value 5 rather than a memory location. This
    // expression needs no evaluation context, so nullptr is passed.
    expr_result literal = d[DW_AT_location].as_exprloc().evaluate(nullptr);
    EXPECT_EQ(literal.location_type, expr_result::type::literal);
    EXPECT_EQ(literal.value, 5u);

    EXPECT_EQ(to_string(d[DW_AT_byte_size]), "65535");
    EXPECT_EQ(to_string(d[DW_AT_const_value]), "-129");
    EXPECT_EQ(to_string(d[DW_AT_low_pc]), "0x401000");
    EXPECT_EQ(to_string(d[DW_AT_declaration]), "true");
    // A default-constructed value has type invalid.
    EXPECT_EQ(to_string(value()), "<invalid value type>");
}

TEST(DwarfValue, FormsAnAccessorCannotReadAreRefused)
{
    Bytes v;
    // addrx1 and strx1 each take one index byte, and data8 takes eight.
    v.u8(1).u8(2).u64(0);
    // The indexed forms classify as address and string, but the accessors below refuse them. Each
    // uconstant is likewise refused by every accessor of another kind.
    OneDie one({{DW_AT_low_pc, DW_FORM_addrx1}, {DW_AT_name, DW_FORM_strx1}, {DW_AT_high_pc, DW_FORM_data8}}, v);
    const die& d = one.root();
    ExpectMessage([&] { d[DW_AT_low_pc].as_address(); }, "cannot read value::type::address as address");
    ExpectMessage([&] { d[DW_AT_name].as_cstr(); }, "cannot read DW_FORM_strx1 value::type::string as string");
    ExpectMessage([&] { d[DW_AT_high_pc].as_flag(); }, "cannot read value::type::uconstant as flag");
    ExpectMessage([&] { d[DW_AT_high_pc].as_address(); }, "cannot read value::type::uconstant as address");
    ExpectMessage([&] { d[DW_AT_high_pc].as_reference(); }, "cannot read value::type::uconstant as reference");
    std::size_t size;
    ExpectMessage([&] { d[DW_AT_high_pc].as_block(&size); }, "cannot read value::type::uconstant as block");
    ExpectMessage([&] { d[DW_AT_high_pc].as_exprloc(); }, "cannot read value::type::uconstant as exprloc");
    ExpectMessage([&] { d[DW_AT_low_pc].as_sconstant(); }, "cannot read value::type::address as sconstant");
    ExpectMessage([&] { d[DW_AT_low_pc].as_sec_offset(); }, "cannot read value::type::address as sec_offset");
    ExpectMessage([&] { value().as_uconstant(); }, "cannot read value::type::invalid as uconstant");
    // The empty value that die::resolve gives for a missing attribute is safe to ask.
    EXPECT_FALSE(value().is_valid_rangelist());
    EXPECT_EQ(value().get_section_offset(), 0u);
    ExpectMessage([&] { value().as_reference(); }, "cannot read value::type::invalid as reference");
    // The string error names the form too, and for an empty value that form is 0.
    ExpectMessage([&] { value().as_cstr(); }, "cannot read (DW_FORM)0x0 value::type::invalid as string");
}

TEST(DwarfValue, StringsFromEachSection)
{
    Bytes v;
    // "inline" is stored in the DIE. The strp offsets are 2, giving "c", and 6, at the end of the
    // 6-byte .debug_str. The line_strp offset 1 gives "/src", and 40 lies past the section.
    v.str("inline").u32(2).u32(1).u32(6).u32(40);
    OneDie one({{DW_AT_name, DW_FORM_string},
                {DW_AT_producer, DW_FORM_strp},
                {DW_AT_comp_dir, DW_FORM_line_strp},
                {DW_AT_description, DW_FORM_strp},
                {DW_AT_linkage_name, DW_FORM_strp}},
               v);
    one.loader->sections[section_type::str] = {'a', 'b', 'c', 0, 'x', 'y'};
    one.loader->sections[section_type::line_str] = {0, '/', 's', 'r', 'c', 0};
    const die& d = one.root();
    EXPECT_EQ(at_name(d), "inline");
    EXPECT_EQ(at_producer(d), "c");
    std::size_t size = 0;
    EXPECT_STREQ(d[DW_AT_comp_dir].as_cstr(&size), "/src");
    // The size returned by as_cstr excludes the terminating NUL.
    EXPECT_EQ(size, 4u);
    // A string without its NUL, or an offset past the section, never reads beyond the section.
    ExpectMessage([&] { at_description(d); }, "unterminated string");
    ExpectMessage([&] { at_linkage_name(d); }, "unterminated string");

    // No string sections are added, so each lookup reports which section it needed.
    OneDie missing({{DW_AT_name, DW_FORM_line_strp}, {DW_AT_producer, DW_FORM_strp}}, Bytes().u32(0).u32(0));
    ExpectMessage([&] { at_name(missing.root()); }, ".debug_line_str section missing");
    ExpectMessage([&] { at_producer(missing.root()); }, ".debug_str section missing");
}

TEST(DwarfValue, SectionOffsetsFollowTheUnitFormat)
{
    UnitHeader h;
    h.dwarf64 = true;
    Bytes v;
    // In a 64-bit unit, strp and sec_offset read 8 bytes each, while data4 stays 4 bytes. Offset 3
    // in "abcd" gives "d".
    v.u64(3).u64(0x10).u32(0x20);
    OneDie one({{DW_AT_producer, DW_FORM_strp}, {DW_AT_stmt_list, DW_FORM_sec_offset}, {DW_AT_ranges, DW_FORM_data4}},
               v, h);
    one.loader->sections[section_type::str] = {'a', 'b', 'c', 'd', 0};
    const die& d = one.root();
    EXPECT_EQ(at_producer(d), "d");
    EXPECT_EQ(d[DW_AT_stmt_list].as_sec_offset(), 0x10u);
    EXPECT_EQ(to_string(d[DW_AT_stmt_list]), "<line 0x10>");
    EXPECT_EQ(to_string(d[DW_AT_ranges]), "<rangelist 0x20>");
    // The value still prints its offset, but no .debug_ranges section exists, so it is not a valid
    // rangelist and reading it throws.
    EXPECT_FALSE(d[DW_AT_ranges].is_valid_rangelist());
    ExpectMessage([&] { d[DW_AT_ranges].as_rangelist(); }, ".debug_ranges section missing");
}

TEST(DwarfValue, RangeListsStartAtTheUnitLowPc)
{
    UnitHeader h;
    h.address_size = 4;
    Bytes v;
    // low_pc 0x1000 is read with the 4-byte address size, followed by range offset 8.
    v.u32(0x1000).u32(8);
    OneDie one({{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_ranges, DW_FORM_sec_offset}}, v, h);
    Bytes r;
    // The 0,0 pair at offset 0 would be an empty list, so reading from offset 8 shows the offset
    // is honoured. There, 0x10,0x20 plus the unit's low_pc becomes 0x1010..0x1020.
    r.u32(0).u32(0).u32(0x10).u32(0x20).u32(0).u32(0);
    one.loader->sections[section_type::ranges] = r.b;
    const die& d = one.root();
    EXPECT_TRUE(d[DW_AT_ranges].is_valid_rangelist());
    auto it = at_ranges(d).begin();
    EXPECT_EQ(*it, (std::pair<std::uint64_t, std::uint64_t>{0x1010, 0x1020}));
    EXPECT_TRUE(++it == at_ranges(d).end());
}

TEST(DwarfValue, Dwarf5RangeOffsetsAreNotReadAsDebugRanges)
{
    // In a file mixing versions .debug_ranges exists, but a version 5 unit's offset points into
    // .debug_rnglists: reading it from .debug_ranges would give wrong ranges without a word.
    UnitHeader h;
    h.version = 5;
    // Offset 0 would find a valid-looking 0x10,0x20 pair in .debug_ranges if version 5 were not
    // checked.
    OneDie one({{DW_AT_ranges, DW_FORM_sec_offset}}, Bytes().u32(0), h);
    one.loader->sections[section_type::ranges] = Bytes().u64(0x10).u64(0x20).u64(0).u64(0).b;
    const die& d = one.root();
    EXPECT_FALSE(d[DW_AT_ranges].is_valid_rangelist());
    ExpectMessage([&] { at_ranges(d); }, "range lists of DWARF 5 units are not supported");
}

TEST(DwarfValue, ReferencesWithinAndAcrossUnits)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}});
    abbrev(a, 2, DW_TAG_variable, false, {{DW_AT_type, DW_FORM_ref_addr}, {DW_AT_specification, DW_FORM_ref2}});
    abbrev(a, 3, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
    a.u8(0);
    std::uint64_t hdr = header_size({});
    Bytes second_body;
    second_body.uleb(1).str("two").uleb(3).str("int").uleb(0);
    Bytes first_body;
    first_body.uleb(1).str("one").uleb(2);
    // The first unit is 4 + 7 + 5 + 5 + 1 bytes long; "int" lies after the second unit's header
    // and its root.
    std::uint64_t first_size = hdr + first_body.size() + 4 + 2 + 1;
    // The ref_addr is a section offset: the second unit's start, plus its header, plus its 5-byte
    // root (code and "two"), which lands on "int". The ref2 value hdr is relative to the unit and
    // points at the first unit's root, just after its header.
    first_body.u32(first_size + hdr + 5).u16(hdr).uleb(0);
    std::vector<std::uint8_t> info = unit_bytes({}, first_body);
    // Confirms the size arithmetic above before its offsets are relied on.
    ASSERT_EQ(info.size(), first_size);
    std::vector<std::uint8_t> second = unit_bytes({}, second_body);
    info.insert(info.end(), second.begin(), second.end());
    auto l = std::make_shared<MemoryLoader>();
    l->sections[section_type::info] = info;
    l->sections[section_type::abbrev] = a.b;
    dwarf d(l);
    const auto& units = d.compilation_units();
    ASSERT_EQ(units.size(), 2u);
    // The first child of the first unit's root is the variable DIE.
    die var = *units[0].root().begin();
    die type = at_type(var);
    EXPECT_EQ(&type.get_unit(), &units[1]);
    EXPECT_EQ(at_name(type), "int");
    // A reference prints as its section offset in hex inside angle brackets.
    EXPECT_EQ(to_string(var[DW_AT_type]), "<0x" + to_hex(first_size + hdr + 5) + ">");
    EXPECT_EQ(at_specification(var), units[0].root());
}

TEST(DwarfValue, Version2ReferencesAcrossUnitsAreAddressSized)
{
    for (unsigned version : {2u, 3u}) {
        UnitHeader h;
        h.version = version;
        Bytes a;
        abbrev(a, 1, DW_TAG_compile_unit, false,
               {{DW_AT_type, DW_FORM_ref_addr}, {DW_AT_name, DW_FORM_string}, {DW_AT_producer, DW_FORM_string}});
        a.u8(0);
        // In version 2 the ref_addr width is the address size, 8 here, and in version 3 it is the
        // offset size, 4. The name starts after the header, the 1-byte code and that width.
        std::uint64_t name_at = header_size(h) + 1 + (version == 2 ? 8 : 4);
        Bytes body;
        // The ref_addr points at the header's end, which is the root DIE itself. That is why
        // at_type(root) returns root.
        body.uleb(1).fixed(header_size(h), version == 2 ? 8 : 4).str("n").str("p");
        auto l = std::make_shared<MemoryLoader>();
        l->sections[section_type::info] = unit_bytes(h, body);
        l->sections[section_type::abbrev] = a.b;
        dwarf d(l);
        const die& root = d.compilation_units()[0].root();
        // The name's offset matches name_at only if exactly the version's ref_addr width was
        // consumed.
        EXPECT_EQ(root[DW_AT_name].get_section_offset(), name_at);
        EXPECT_EQ(at_name(root), "n");
        EXPECT_EQ(at_producer(root), "p");
        EXPECT_EQ(at_type(root), root);
    }
}

TEST(DwarfValue, TruncatedValuesFail)
{
    const char* underflow = "cannot read past end of DWARF section";
    // Each value, or the DIE it points at, lies past the end of the unit.
    OneDie block({{DW_AT_const_value, DW_FORM_block2}}, Bytes().u16(2).u8(1));
    ExpectMessage([&] { block.root(); }, underflow);
    // A ref4 of 0x1000 lies beyond this small unit, and a ref_addr of 0xffffff lies beyond the
    // section. Both fail only when the reference is followed.
    OneDie ref({{DW_AT_type, DW_FORM_ref4}}, Bytes().u32(0x1000));
    ExpectMessage([&] { at_type(ref.root()); }, underflow);
    OneDie ref_addr({{DW_AT_type, DW_FORM_ref_addr}}, Bytes().u32(0xffffff));
    ExpectMessage([&] { at_type(ref_addr.root()); }, underflow);
}

} // namespace
} // namespace dwarf
