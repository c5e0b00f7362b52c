/*
 * Tests the typed attribute accessors by building tiny units in memory and checking each
 * accessor's value or error message. File writes one compile-unit abbreviation (code 1, with
 * children) plus one childless subprogram abbreviation per attribute list. It wraps the given
 * child entries under that root in the info section, and children() parses the loader's sections
 * into DIEs. Each test encodes child bytes in the same order and forms as its abbreviation lists,
 * so dies[i] is built from abbreviation code i + 2.
 */
#include "symbol/dwarf/accessors.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A unit whose root is a compile unit with children built from the abbreviations 2.. given.
struct File {
    // Sections stay editable after construction, so a test can add more of them, such as ranges,
    // before its first children() call.
    std::shared_ptr<MemoryLoader> loader = std::make_shared<MemoryLoader>();
    // Left empty until children() first runs, so the parser only sees the sections present at that
    // moment.
    std::unique_ptr<dwarf> d;

    File(const std::vector<std::vector<AttrForm>>& kinds, const Bytes& children)
    {
        Bytes a;
        // Code 1 is the root: a compile unit with children and no attributes.
        abbrev(a, 1, DW_TAG_compile_unit, true, {});
        std::uint64_t code = 2;
        for (const auto& attrs : kinds) {
            // Each further code is a subprogram whose children byte is 0, so the entries under the
            // root are flat siblings.
            a.uleb(code++).uleb(DW_TAG_subprogram).u8(0);
            for (const AttrForm& attr : attrs) {
                a.uleb(attr.name).uleb(attr.form);
                // Implicit constants live in the abbreviation as an SLEB128 and take no bytes in
                // the entry itself.
                if (attr.form == DW_FORM_implicit_const)
                    a.sleb(attr.implicit_const);
            }
            // The 0, 0 pair ends this declaration's attribute list.
            a.uleb(0).uleb(0);
        }
        // A zero code ends the abbreviation table.
        a.u8(0);
        Bytes body;
        // Root entry code 1, the caller's children, then a 0 that ends the root's child list.
        body.uleb(1).raw(children.b).uleb(0);
        loader->sections[section_type::info] = unit_bytes({}, body);
        loader->sections[section_type::abbrev] = a.b;
    }
    std::vector<die> children()
    {
        // Parsing happens once; later calls reuse the same dwarf, so sections added after the
        // first call are not seen.
        if (!d)
            d = std::make_unique<dwarf>(loader);
        std::vector<die> out;
        for (auto it = d->compilation_units()[0].root().begin(); it != d->compilation_units()[0].root().end(); ++it)
            out.push_back(*it);
        return out;
    }
};

Ranges all(const rangelist& list)
{
    Ranges out;
    for (auto it = list.begin(); it != list.end(); ++it)
        out.push_back(*it);
    return out;
}

TEST(DwarfAccessors, HighPcAndPcRanges)
{
    Bytes c;
    // Entry for code 2: low pc 0x1000 and a data4 high pc of 0x20, which is read as a length, so
    // the end is 0x1000 + 0x20 = 0x1020.
    c.uleb(2).u64(0x1000).u32(0x20);
    // Code 3 gives the high pc as an address, so 0x1020 is taken as it stands.
    c.uleb(3).u64(0x1000).u64(0x1020);
    c.uleb(4).u64(0x1000).sleb(0x20);
    // Code 5 has only a low pc; its range is the single byte 0x400 to 0x401.
    c.uleb(5).u64(0x400);
    // Code 6 has a ranges offset of 0 between its low and high pc; the range list wins over both.
    c.uleb(6).u64(0x2000).u32(0).u64(0x3000);
    c.uleb(7).u64(0x1000);
    File f({{{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}},
            {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_addr}},
            {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_sdata}},
            {{DW_AT_low_pc, DW_FORM_addr}},
            {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_ranges, DW_FORM_sec_offset}, {DW_AT_high_pc, DW_FORM_addr}},
            {{DW_AT_entry_pc, DW_FORM_addr}}},
           c);
    Bytes r;
    // One range list entry of 64-bit begin and end, 0x10 to 0x18, then a 0, 0 pair that ends the
    // list.
    r.u64(0x10).u64(0x18).u64(0).u64(0);
    f.loader->sections[section_type::ranges] = r.b;
    std::vector<die> dies = f.children();
    ASSERT_EQ(dies.size(), 6u);
    EXPECT_EQ(at_high_pc(dies[0]), 0x1020u);
    EXPECT_EQ(at_high_pc(dies[1]), 0x1020u);
    // A signed constant high pc is neither an address nor a length, so it is rejected.
    ExpectMessage([&] { at_high_pc(dies[2]); }, "DW_AT_high_pc has unexpected type value::type::sconstant");
    EXPECT_EQ(all(die_pc_range(dies[0])), (Ranges{{0x1000, 0x1020}}));
    EXPECT_EQ(all(die_pc_range(dies[3])), (Ranges{{0x400, 0x401}}));
    // The unit has no low pc: list entries are taken as they stand, low and high pc ignored.
    EXPECT_EQ(all(die_pc_range(dies[4])), (Ranges{{0x10, 0x18}}));
    EXPECT_EQ(at_entry_pc(dies[5]), 0x1000u);
    // An entry pc alone does not give a pc range.
    ExpectMessage([&] { die_pc_range(dies[5]); }, "DIE does not have attribute DW_AT_low_pc");
    ExpectMessage([&] { at_high_pc(dies[3]); }, "DIE does not have attribute DW_AT_high_pc");
}

TEST(DwarfAccessors, TypedAttributes)
{
    Bytes c;
    // Bytes only for the five attributes that carry data; flag_present and both implicit constants
    // add nothing to the entry.
    c.uleb(2).str("f").str("_Z1fv").u8(DW_INL_declared_inlined).u8(DW_ACCESS_private).u8(DW_VIRTUALITY_virtual);
    File f({{{DW_AT_name, DW_FORM_string},
             {DW_AT_linkage_name, DW_FORM_string},
             {DW_AT_inline, DW_FORM_data1},
             {DW_AT_accessibility, DW_FORM_data1},
             {DW_AT_virtuality, DW_FORM_data1},
             {DW_AT_external, DW_FORM_flag_present},
             {DW_AT_decl_file, DW_FORM_implicit_const, 5},
             {DW_AT_const_value, DW_FORM_implicit_const, -7}}},
           c);
    die d = f.children().at(0);
    EXPECT_EQ(at_name(d), "f");
    EXPECT_EQ(at_linkage_name(d), "_Z1fv");
    EXPECT_EQ(at_inline(d), DW_INL_declared_inlined);
    EXPECT_EQ(at_accessibility(d), DW_ACCESS_private);
    EXPECT_EQ(at_virtuality(d), DW_VIRTUALITY_virtual);
    EXPECT_TRUE(at_external(d));
    // The implicit constant 5 comes from the abbreviation, not from the entry.
    EXPECT_EQ(d[DW_AT_decl_file].as_uconstant(), 5u);
    EXPECT_EQ(at_const_value(d).as_sconstant(), -7);
    EXPECT_EQ(to_string(at_const_value(d)), "-7");
    ExpectMessage([&] { at_producer(d); }, "DIE does not have attribute DW_AT_producer");
    ExpectMessage([&] { at_type(d); }, "DIE does not have attribute DW_AT_type");
    ExpectMessage([&] { at_language(d); }, "DIE does not have attribute DW_AT_language");
    ExpectMessage([&] { at_declaration(d); }, "DIE does not have attribute DW_AT_declaration");
}

TEST(DwarfAccessors, DataMemberLocation)
{
    Bytes c;
    c.uleb(2).u8(8);
    // The exprloc length 2 covers DW_OP_plus_uconst and its operand 16.
    c.uleb(3).uleb(2).u8(DW_OP_plus_uconst).u8(16);
    c.uleb(4).u32(0x40);
    c.uleb(5).sleb(-4);
    File f({{{DW_AT_data_member_location, DW_FORM_data1}},
            {{DW_AT_data_member_location, DW_FORM_exprloc}},
            {{DW_AT_data_member_location, DW_FORM_sec_offset}},
            {{DW_AT_data_member_location, DW_FORM_sdata}}},
           c);
    std::vector<die> dies = f.children();
    // A constant member location is added to the base address 0x1000: 0x1000 + 8 = 0x1008.
    expr_result constant = at_data_member_location(dies[0], nullptr, 0x1000, 0);
    EXPECT_EQ(constant.location_type, expr_result::type::address);
    EXPECT_EQ(constant.value, 0x1008u);
    // The base 0x1000 is pushed before the expression runs, so plus_uconst 16 gives 0x1010.
    expr_result computed = at_data_member_location(dies[1], nullptr, 0x1000, 0);
    EXPECT_EQ(computed.location_type, expr_result::type::address);
    EXPECT_EQ(computed.value, 0x1010u);
    // A section offset here would name a location list, which this accessor rejects.
    ExpectMessage([&] { at_data_member_location(dies[2], nullptr, 0, 0); }, "not implemented");
    ExpectMessage([&] { at_data_member_location(dies[3], nullptr, 0, 0); },
                  "DW_AT_data_member_location has unexpected type value::type::sconstant");
}

TEST(DwarfAccessors, DynamicSizesFollowReferencesSixteenDeep)
{
    // Child 0 holds its size as a constant, child 1 as an expression, child 2 as a signed
    // constant; children 3 to 20 each refer to the next, the last to child 0.
    std::uint64_t hdr = header_size({});
    Bytes c;
    c.uleb(2).u16(24);
    // Expression of three operations: literals 6 and 7, then multiply, giving 42.
    c.uleb(3).uleb(3).u8(DW_OP_lit0 + 6).u8(DW_OP_lit0 + 7).u8(DW_OP_mul);
    c.uleb(4).sleb(-1);
    // Child 0 starts one byte after the header, after the root's code. The first three children
    // take 3 + 5 + 2 = 10 bytes, so this is child 3's unit offset.
    std::uint64_t first_ref = hdr + 1 + c.size();
    const unsigned chain = 18;
    for (unsigned i = 0; i < chain; ++i)
        c.uleb(5).u32(i + 1 < chain ? first_ref + 5 * (i + 1) : hdr + 1);
    File f({{{DW_AT_byte_size, DW_FORM_data2}},
            {{DW_AT_byte_size, DW_FORM_exprloc}},
            {{DW_AT_byte_size, DW_FORM_sdata}},
            {{DW_AT_byte_size, DW_FORM_ref4}}},
           c);
    std::vector<die> dies = f.children();
    ASSERT_EQ(dies.size(), 3 + chain);
    EXPECT_EQ(at_byte_size(dies[0], nullptr), 24u);
    EXPECT_EQ(at_byte_size(dies[1], nullptr), 42u);
    ExpectMessage([&] { at_byte_size(dies[2], nullptr); },
                  "DW_AT_byte_size has unexpected type value::type::sconstant");
    // dies[3 + k] reaches the constant through chain - k references.
    EXPECT_EQ(at_byte_size(dies[3 + chain - 16], nullptr), 24u);
    ExpectMessage([&] { at_byte_size(dies[3 + chain - 17], nullptr); }, "reference depth exceeded for DW_AT_byte_size");
    ExpectMessage([&] { at_count(dies[0], nullptr); }, "DIE does not have attribute DW_AT_count");
}

} // namespace
} // namespace dwarf
