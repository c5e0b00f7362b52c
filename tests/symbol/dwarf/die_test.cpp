/*
 * Tests abbreviation parsing and DIE trees. abbrev_entry is tested on raw abbreviation sections,
 * both by reading full declarations and by skipping them. The other tests build units with
 * make_loader, open them with dwarf, and walk them: root(), child iteration through die::iterator,
 * attribute lookup, resolve() through origin and specification references, and the in-place
 * storage of small_vector. Unit offsets such as those in reference attributes are counted from the
 * unit start, so tests add header_size({}) to body positions when they compute them.
 */
#include "symbol/dwarf/die.h"

#include <gtest/gtest.h>

#include "symbol/dwarf/accessors.h"
#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;

// Wraps body in a unit header built from h and stores the abbreviation bytes unchanged.
std::shared_ptr<MemoryLoader> make_loader(const Bytes& abbrevs, const Bytes& body, UnitHeader h = {})
{
    auto l = std::make_shared<MemoryLoader>();
    l->sections[section_type::info] = unit_bytes(h, body);
    l->sections[section_type::abbrev] = abbrevs.b;
    return l;
}

// Calls at_name on each child, so every child of parent must have a name.
std::vector<std::string> child_names(const die& parent)
{
    std::vector<std::string> names;
    for (die::iterator it = parent.begin(); it != parent.end(); ++it)
        names.push_back(at_name(*it));
    return names;
}

TEST(DwarfAbbrev, ReadsDeclarations)
{
    Bytes a;
    // Declares a strp name, an implicit constant -3 and an indirect type.
    abbrev(a, 7, DW_TAG_variable, false,
           {{DW_AT_name, DW_FORM_strp}, {DW_AT_decl_file, DW_FORM_implicit_const, -3}, {DW_AT_type, DW_FORM_indirect}});
    // Code 9 is written by hand with a children byte of 2, no attributes, and then the table's
    // terminating 0.
    a.u8(0x09).uleb(DW_TAG_subprogram).u8(2).uleb(0).uleb(0).u8(0);
    auto sect = std::make_shared<section>(section_type::abbrev, a.b.data(), a.size());
    cursor c(sect);
    abbrev_entry e;
    ASSERT_TRUE(e.read(&c));
    EXPECT_EQ(e.code, 7u);
    EXPECT_EQ(e.tag, DW_TAG_variable);
    EXPECT_FALSE(e.children);
    ASSERT_EQ(e.attributes.size(), 3u);
    // strp values are classed as strings.
    EXPECT_EQ(e.attributes[0].type, value::type::string);
    EXPECT_EQ(e.attributes[1].type, value::type::sconstant);
    EXPECT_EQ(e.attributes[1].implicit_const, -3);
    // Indirect attributes are kept so that the attributes after them are found in the entry.
    EXPECT_EQ(e.attributes[2].form, DW_FORM_indirect);
    // The real form of an indirect attribute is only known from the entry, so its type stays
    // invalid.
    EXPECT_EQ(e.attributes[2].type, value::type::invalid);
    // Reusing e resets its attributes; code 9 leaves none.
    ASSERT_TRUE(e.read(&c));
    EXPECT_EQ(e.code, 9u);
    EXPECT_FALSE(e.children) << "a children byte of 2 means none";
    EXPECT_TRUE(e.attributes.empty());
    std::uint64_t end = c.get_section_offset();
    // The zero code ends the table, and read reports this with false.
    EXPECT_FALSE(e.read(&c));

    // Skipping reads the same declarations.
    cursor skipping(sect);
    // skip returns each code and ends at the same offset as read did.
    EXPECT_EQ(abbrev_entry::skip(&skipping), 7u);
    EXPECT_EQ(abbrev_entry::skip(&skipping), 9u);
    EXPECT_EQ(skipping.get_section_offset(), end);
    // At the terminating zero skip returns 0.
    EXPECT_EQ(abbrev_entry::skip(&skipping), 0u);

    Bytes empty;
    empty.u8(0);
    auto none = std::make_shared<section>(section_type::abbrev, empty.b.data(), empty.size());
    cursor at_end(none);
    // A table that is only its terminator yields no entry.
    EXPECT_FALSE(e.read(&at_end));
}

TEST(DwarfAbbrev, Errors)
{
    struct Case {
        Bytes bytes;
        const char* message;
    };
    Bytes cut;
    // A name/form pair with no 0, 0 terminator after it.
    cut.uleb(1).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string);
    Bytes bad_form;
    // 0x2d is not an attribute form that the reader handles.
    bad_form.uleb(1).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(0x2d).uleb(0).uleb(0);
    Bytes bad_sec_offset;
    // decl_line is not an attribute that a section offset may describe.
    bad_sec_offset.uleb(1).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_decl_line).uleb(DW_FORM_sec_offset).uleb(0).uleb(0);
    const Case cases[] = {
        {cut, "cannot read past end of DWARF section"},
        {bad_form, "unknown attribute form (DW_FORM)0x2d"},
        {bad_sec_offset, "DW_FORM_sec_offset not expected for attribute DW_AT_decl_line"},
    };
    for (const Case& c : cases) {
        auto sect = std::make_shared<section>(section_type::abbrev, c.bytes.b.data(), c.bytes.size());
        cursor cur(sect);
        abbrev_entry e;
        // read and skip must report the same messages for the same bytes.
        ExpectMessage([&] { e.read(&cur); }, c.message);
        cursor skipping(sect);
        ExpectMessage([&] { abbrev_entry::skip(&skipping); }, c.message);
    }
}

TEST(DwarfAbbrev, SkipFailsAPairThatFailedOrDiffersFromOneThatPassed)
{
    // The same form passes with one attribute and fails with another; a pair that failed fails again.
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_stmt_list, DW_FORM_sec_offset}});
    abbrev(a, 2, DW_TAG_variable, false, {{DW_AT_decl_line, DW_FORM_sec_offset}});
    auto sect = std::make_shared<section>(section_type::abbrev, a.b.data(), a.size());
    // The second round reads the same pairs again, so any outcome remembered for a pair must give
    // the same result as the first check.
    for (int round = 0; round < 2; ++round) {
        cursor c(sect);
        EXPECT_EQ(abbrev_entry::skip(&c), 1u);
        // The same sec_offset form passed with stmt_list just before.
        ExpectMessage([&] { abbrev_entry::skip(&c); }, "DW_FORM_sec_offset not expected for attribute DW_AT_decl_line");
    }
}

// A unit: root with children a (with grandchildren, no sibling attribute), b (with a sibling
// attribute), c; then an unknown abbreviation code.
struct Tree {
    Bytes a;
    Bytes body;
    std::uint64_t c_offset = 0;

    explicit Tree(bool backwards_sibling = false)
    {
        abbrev(a, 1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}});
        abbrev(a, 2, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}});
        // Code 3 has no children, so c and the leaf variables end their subtrees at once.
        abbrev(a, 3, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}});
        abbrev(a, 4, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_sibling, DW_FORM_ref4}});
        a.u8(0);
        // Unit offsets include the unit header that unit_bytes puts before body.
        std::uint64_t base = header_size({});
        body.uleb(1).str("cu");
        body.uleb(2).str("a");
        body.uleb(3).str("a1");
        // a2 has child a2x and ends its child list; the next 0 ends a's children.
        body.uleb(2).str("a2").uleb(3).str("a2x").uleb(0);
        body.uleb(0);
        // b's children are skipped through its sibling attribute, which points at c.
        body.uleb(4).str("b");
        // Remembers where b's 4-byte sibling reference goes, so it can be written once c's offset
        // is known.
        std::size_t patch = body.b.size();
        body.u32(0).uleb(3).str("b1").uleb(0);
        // c starts right after b's subtree: b1 and the 0 that ends b's children.
        c_offset = base + body.size();
        Bytes ref;
        // Backwards points the sibling at the unit's root offset instead of at c.
        ref.u32(backwards_sibling ? base : c_offset);
        std::copy(ref.b.begin(), ref.b.end(), body.b.begin() + patch);
        // The last 0 ends the root's children.
        body.uleb(3).str("c").uleb(0);
    }
};

TEST(DwarfDie, WalksChildrenAndSiblings)
{
    Tree t;
    dwarf d(make_loader(t.a, t.body));
    const die& root = d.compilation_units()[0].root();
    EXPECT_EQ(root.tag, DW_TAG_compile_unit);
    // Grandchildren such as a1 and a2x never appear among the root's children.
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"a", "b", "c"}));
    die a = *root.begin();
    EXPECT_EQ(child_names(a), (std::vector<std::string>{"a1", "a2"}));
    die c = *++ ++root.begin();
    // The unit is the first in the section, so its unit offset and section offset are equal.
    EXPECT_EQ(c.get_unit_offset(), t.c_offset);
    EXPECT_EQ(c.get_section_offset(), t.c_offset);
    EXPECT_EQ(&c.get_unit(), &d.compilation_units()[0]);
    // A childless abbreviation gives an empty range of children.
    EXPECT_TRUE(c.begin() == c.end());
}

TEST(DwarfDie, SiblingMustLieFurtherOn)
{
    Tree t(true);
    dwarf d(make_loader(t.a, t.body));
    die::iterator it = d.compilation_units()[0].root().begin();
    ++it;
    // Advancing from b follows its sibling reference; a target at or before b is rejected, and the
    // message gives b's offset.
    ExpectMessage([&] { ++it; }, "DW_AT_sibling of the DIE at 0x21 does not point forward");
}

TEST(DwarfDie, DamagedTreesEndInErrors)
{
    // Children that never end run into the unit's end.
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, true, {});
    abbrev(a, 2, DW_TAG_lexical_block, true, {});
    a.u8(0);
    Bytes body;
    // Root, then three nested lexical blocks that each open a child list and never close it.
    body.uleb(1).uleb(2).uleb(2).uleb(2);
    dwarf d(make_loader(a, body));
    die::iterator it = d.compilation_units()[0].root().begin();
    // Moving past the first child means skipping its subtree, which runs off the unit.
    ExpectMessage([&] { ++it; }, "cannot read past end of DWARF section");

    Bytes unknown;
    // Code 9 is not declared in the table.
    unknown.uleb(1).uleb(9).uleb(0);
    dwarf u(make_loader(a, unknown));
    // begin() already reads the first child, so it fails there.
    ExpectMessage([&] { u.compilation_units()[0].root().begin(); }, "unknown abbrev code 0x9");

    // An attribute value that runs past the unit.
    Bytes b;
    abbrev(b, 1, DW_TAG_compile_unit, false, {{DW_AT_producer, DW_FORM_block1}});
    b.u8(0);
    Bytes long_block;
    // block1 claims 200 bytes but only one follows.
    long_block.uleb(1).u8(200).u8(1);
    dwarf lb(make_loader(b, long_block));
    // root() already reads the root's attributes, so the error comes from root() itself.
    ExpectMessage([&] { lb.compilation_units()[0].root(); }, "cannot read past end of DWARF section");
}

TEST(DwarfDie, Attributes)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, true,
           {{DW_AT_name, DW_FORM_string},
            {DW_AT_producer, DW_FORM_string},
            {DW_AT_language, DW_FORM_data2},
            {DW_AT_decl_file, DW_FORM_implicit_const, 3},
            {DW_AT_low_pc, DW_FORM_addr},
            {DW_AT_high_pc, DW_FORM_data4},
            {DW_AT_external, DW_FORM_flag_present},
            {DW_AT_decl_line, DW_FORM_indirect},
            {DW_AT_comp_dir, DW_FORM_string}});
    a.u8(0);
    Bytes body;
    // Bytes for every attribute except decl_file and external, which take none in the entry.
    body.uleb(1).str("n").str("p").u16(DW_LANG_C99).u64(0x1000).u32(0x20);
    // The indirect decl_line writes its form code (udata) first and then 300 as a ULEB, before
    // comp_dir.
    body.uleb(DW_FORM_udata).uleb(300).str("/d").uleb(0);
    dwarf d(make_loader(a, body));
    const die& root = d.compilation_units()[0].root();
    auto attrs = root.attributes();
    ASSERT_EQ(attrs.size(), 9u);
    EXPECT_EQ(attrs[3].first, DW_AT_decl_file);
    EXPECT_EQ(attrs[3].second.as_sconstant(), 3);
    // An indirect attribute reports the form read from the entry, not DW_FORM_indirect.
    EXPECT_EQ(attrs[7].second.get_form(), DW_FORM_udata);
    EXPECT_EQ(attrs[7].second.as_uconstant(), 300u);
    EXPECT_EQ(at_comp_dir(root), "/d") << "the indirect value was stepped over";
    EXPECT_EQ(at_language(root), DW_LANG_C99);
    // data4 high pc is a length added to low pc: 0x1000 + 0x20.
    EXPECT_EQ(at_high_pc(root), 0x1020u);
    EXPECT_TRUE(root.has(DW_AT_external));
    EXPECT_FALSE(root.has(DW_AT_type));
    ExpectMessage([&] { root[DW_AT_type]; }, "DIE does not have attribute DW_AT_type");
    // resolve returns an invalid value for a missing attribute, where operator[] throws.
    EXPECT_EQ(root.resolve(DW_AT_type).get_type(), value::type::invalid);

    // The first child is the 0 that ends the root's list, read as a null entry.
    die null_entry = *root.begin();
    EXPECT_FALSE(null_entry.valid());
    EXPECT_FALSE(null_entry.has(DW_AT_name));
    EXPECT_TRUE(null_entry.attributes().empty());
    EXPECT_TRUE(null_entry.begin() == null_entry.end());
}

TEST(DwarfDie, ResolveFollowsOriginAndSpecification)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, true, {});
    abbrev(a, 2, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_decl_line, DW_FORM_data1}});
    abbrev(a, 3, DW_TAG_subprogram, false, {{DW_AT_specification, DW_FORM_ref1}, {DW_AT_inline, DW_FORM_data1}});
    abbrev(a, 4, DW_TAG_inlined_subroutine, false, {{DW_AT_abstract_origin, DW_FORM_ref1}});
    abbrev(a, 5, DW_TAG_subprogram, false, {{DW_AT_specification, DW_FORM_ref_udata}});
    a.u8(0);
    std::uint64_t base = header_size({});
    Bytes body;
    body.uleb(1);
    std::uint64_t decl = base + body.size();
    body.uleb(2).str("f").u8(12);
    std::uint64_t abstract = base + body.size();
    // ref1 holds the unit offset in one byte, so decl must stay below 256.
    body.uleb(3).u8(decl).u8(DW_INL_inlined);
    std::uint64_t inlined = base + body.size();
    body.uleb(4).u8(abstract);
    std::uint64_t definition = base + body.size();
    // The definition refers to the declaration through a ULEB offset; the 0 ends the root's
    // children.
    body.uleb(5).uleb(decl).uleb(0);
    dwarf d(make_loader(a, body));
    const unit& cu = d.compilation_units()[0];
    // A die made on the unit reads one entry at a unit offset, without walking the tree.
    die in(&cu);
    in.read(inlined);
    // The name takes two hops: inlined to abstract through the origin, then abstract to decl
    // through its specification.
    EXPECT_EQ(in.resolve(DW_AT_name).as_string(), "f");
    // The inline value is found one hop away, on the abstract entry.
    EXPECT_EQ(in.resolve(DW_AT_inline).as_uconstant(), DW_INL_inlined);
    die def(&cu);
    def.read(definition);
    EXPECT_EQ(def.resolve(DW_AT_decl_line).as_uconstant(), 12u);
    // No entry on the path has a low pc, so the result is invalid.
    EXPECT_EQ(def.resolve(DW_AT_low_pc).get_type(), value::type::invalid);
}

TEST(DwarfDie, SevenAttributesLeaveTheInPlaceRoom)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, false,
           {{DW_AT_name, DW_FORM_data1},
            {DW_AT_producer, DW_FORM_data1},
            {DW_AT_language, DW_FORM_data1},
            {DW_AT_decl_file, DW_FORM_data1},
            {DW_AT_decl_line, DW_FORM_data1},
            {DW_AT_decl_column, DW_FORM_data1},
            {DW_AT_comp_dir, DW_FORM_data1}});
    a.u8(0);
    Bytes body;
    // Seven one-byte values 10 to 16, in the declaration's order.
    body.uleb(1).raw({10, 11, 12, 13, 14, 15, 16});
    dwarf d(make_loader(a, body));
    die root = d.compilation_units()[0].root();
    auto attrs = root.attributes();
    ASSERT_EQ(attrs.size(), 7u);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(attrs[i].second.as_uconstant(), 10 + i);
    die copy = root;
    // A copied die still reads its last attribute.
    EXPECT_EQ(copy[DW_AT_comp_dir].as_uconstant(), 16u);

    small_vector<std::uint64_t, 2> v;
    for (std::uint64_t i = 0; i < 5; ++i)
        v.push_back(i);
    small_vector<std::uint64_t, 2> moved(std::move(v));
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(moved[4], 4u);
    // Moving a vector that spilled out of place keeps it out of place.
    EXPECT_FALSE(moved.is_in_place());
    small_vector<std::uint64_t, 2> small;
    small.push_back(9);
    small_vector<std::uint64_t, 2> small_copy(small);
    // A copy of a vector that fits its room stays in place.
    EXPECT_TRUE(small_copy.is_in_place());
    EXPECT_EQ(small_copy[0], 9u);
}

} // namespace
} // namespace dwarf
