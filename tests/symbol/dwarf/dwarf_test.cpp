#include "symbol/dwarf/dwarf.h"

#include <gtest/gtest.h>

#include "symbol/dwarf/accessors.h"
#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;

const char* const UNDERFLOW = "cannot read past end of DWARF section";

// An abbreviation table with one compile unit entry carrying a name and, optionally, a
// compilation directory.
Bytes cu_abbrevs(bool big_endian = false)
{
    Bytes a(big_endian);
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
    abbrev(a, 2, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_comp_dir, DW_FORM_string}});
    return a.u8(0);
}

Bytes named_cu(const std::string& name, bool big_endian = false)
{
    Bytes body(big_endian);
    return body.uleb(1).str(name);
}

std::shared_ptr<MemoryLoader> make_loader(std::vector<std::uint8_t> info, std::vector<std::uint8_t> abbrevs)
{
    auto l = std::make_shared<MemoryLoader>();
    l->sections[section_type::info] = std::move(info);
    l->sections[section_type::abbrev] = std::move(abbrevs);
    return l;
}

TEST(DwarfFile, RequiredSections)
{
    auto no_info = std::make_shared<MemoryLoader>();
    no_info->sections[section_type::abbrev] = {0};
    ExpectMessage([&] { dwarf d(no_info); }, "required .debug_info section missing");
    auto no_abbrev = std::make_shared<MemoryLoader>();
    no_abbrev->sections[section_type::info] = unit_bytes({}, named_cu("a.c"));
    ExpectMessage([&] { dwarf d(no_abbrev); }, "required .debug_abbrev section missing");
    auto empty_info = make_loader({0x01, 0x00}, cu_abbrevs().b);
    ExpectMessage([&] { dwarf d(empty_info); }, UNDERFLOW);
}

TEST(DwarfFile, UnitHeadersOfEveryVersionAndFormat)
{
    struct Case {
        UnitHeader header;
    };
    const UnitHeader headers[] = {
        {2, 4, 0, false, false, 1}, {3, 8, 0, false, false, 1}, {4, 8, 0, false, false, 1},
        {5, 8, 0, false, false, 1}, {4, 8, 0, true, false, 1},  {5, 4, 0, true, false, 1},
        {4, 8, 0, false, true, 1},  {5, 8, 0, false, true, 1},  {3, 4, 0, true, true, 1},
    };
    for (const UnitHeader& h : headers) {
        SCOPED_TRACE("version " + std::to_string(h.version) + (h.dwarf64 ? " 64-bit" : "") +
                     (h.big_endian ? " big-endian" : ""));
        std::vector<std::uint8_t> info = unit_bytes(h, named_cu("first.c", h.big_endian));
        std::uint64_t second = info.size();
        std::vector<std::uint8_t> more = unit_bytes(h, named_cu("second.c", h.big_endian));
        info.insert(info.end(), more.begin(), more.end());
        dwarf d(make_loader(info, cu_abbrevs(h.big_endian).b));
        const auto& units = d.compilation_units();
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].get_section_offset(), 0u);
        EXPECT_EQ(units[1].get_section_offset(), second);
        EXPECT_EQ(units[0].address_size(), h.address_size);
        EXPECT_EQ(units[1].data()->format, h.dwarf64 ? dwarf_format::dwarf64 : dwarf_format::dwarf32);
        EXPECT_EQ(d.get_section(section_type::info)->order, h.big_endian ? byte_order::msb : byte_order::lsb);
        EXPECT_EQ(d.get_section(section_type::abbrev)->order, h.big_endian ? byte_order::msb : byte_order::lsb);
        EXPECT_EQ(units[0].root().get_unit_offset(), header_size(h));
        EXPECT_EQ(units[0].name(), "first.c");
        EXPECT_EQ(units[1].name(), "second.c");
        EXPECT_EQ(units[1].root().get_section_offset(), second + header_size(h));
    }
}

TEST(DwarfFile, UnknownVersionsAndDamagedHeaders)
{
    for (unsigned version : {1u, 6u}) {
        UnitHeader h;
        h.version = version;
        ExpectMessage([&] { dwarf d(make_loader(unit_bytes(h, named_cu("a.c")), cu_abbrevs().b)); },
                      "unknown compilation unit version " + std::to_string(version));
    }
    // A second unit whose header is cut off by the section's end.
    std::vector<std::uint8_t> info = unit_bytes({}, named_cu("a.c"));
    info.insert(info.end(), {0x03, 0, 0, 0, 0x04, 0x00, 0x00});
    ExpectMessage([&] { dwarf d(make_loader(info, cu_abbrevs().b)); }, UNDERFLOW);
    // A reserved initial length.
    ExpectMessage(
        [] {
            dwarf d(make_loader({0xf5, 0xff, 0xff, 0xff, 0x04, 0x00}, cu_abbrevs().b));
        },
        "initial length has reserved value");
}

TEST(DwarfFile, UnitLongerThanItsSectionIsCutOffAtTheEnd)
{
    std::vector<std::uint8_t> info = unit_bytes({}, named_cu("unterminated"));
    info[0] += 0x40; // claims 64 bytes more than there are
    info.pop_back(); // and its name loses the NUL
    dwarf d(make_loader(info, cu_abbrevs().b));
    ASSERT_EQ(d.compilation_units().size(), 1u);
    EXPECT_EQ(d.compilation_units()[0].data()->size(), info.size());
    ExpectMessage([&] { d.compilation_units()[0].name(); }, "unterminated string");
}

TEST(DwarfFile, Dwarf5UnitTypesWithLongerHeaders)
{
    // A type unit carries a signature and a type offset, a skeleton unit an object id; either
    // way the root DIE comes after them.
    struct Case {
        std::uint8_t unit_type;
        unsigned extra;
    };
    for (Case c : {Case{2, 12}, Case{4, 8}, Case{5, 8}, Case{6, 12}, Case{3, 0}}) {
        UnitHeader h;
        h.version = 5;
        h.unit_type = c.unit_type;
        Bytes body;
        body.raw(std::vector<std::uint8_t>(c.extra, 0x55)).uleb(1).str("root");
        dwarf d(make_loader(unit_bytes(h, body), cu_abbrevs().b));
        EXPECT_EQ(d.compilation_units()[0].root().get_unit_offset(), header_size(h) + c.extra);
        EXPECT_EQ(d.compilation_units()[0].name(), "root");
    }
}

TEST(DwarfFile, CompDirEndsInSlash)
{
    const std::pair<const char*, const char*> cases[] = {{"/src", "/src/"}, {"/src/", "/src/"}, {"", ""}};
    for (const auto& c : cases) {
        Bytes body;
        body.uleb(2).str("a.c").str(c.first);
        dwarf d(make_loader(unit_bytes({}, body), cu_abbrevs().b));
        EXPECT_EQ(d.compilation_units()[0].comp_dir(), c.second);
    }
    dwarf d(make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b));
    EXPECT_EQ(d.compilation_units()[0].comp_dir(), "");
}

TEST(DwarfFile, OptionalSectionsAreLoadedOnceWhenPresent)
{
    auto l = make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b);
    l->sections[section_type::str] = {'x', 0};
    dwarf d(l);
    EXPECT_FALSE(d.has_section(section_type::line_str));
    EXPECT_FALSE(d.has_section(section_type::line_str));
    EXPECT_EQ(l->loads[section_type::line_str], 2);
    EXPECT_TRUE(d.has_section(section_type::str));
    EXPECT_EQ(d.get_section(section_type::str)->size(), 2u);
    EXPECT_EQ(l->loads[section_type::str], 1);
    ExpectMessage([&] { d.get_section(section_type::ranges); }, ".debug_ranges section missing");
    ExpectMessage([&] { d.get_section(section_type::line_str); }, ".debug_line_str section missing");
    ExpectMessage([&] { d.get_type_unit(1); }, ".debug_types section missing");
}

TEST(DwarfFile, AbbreviationTablesDenseOrSparse)
{
    struct Case {
        std::vector<std::uint64_t> codes;
    };
    // Codes 1 to 10 go to the indexed table, 1 and 100 to the map; a code whose tenfold
    // overflows 64 bits must not pass for dense (nor size a vector after it).
    const std::vector<std::uint64_t> tables[] = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 100}, {1, 0x199999999999999a}, {0xffffffffffffffff}};
    for (const auto& codes : tables) {
        Bytes a;
        for (std::uint64_t code : codes)
            abbrev(a, code, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
        a.u8(0);
        Bytes body;
        body.uleb(codes.back()).str("last");
        dwarf d(make_loader(unit_bytes({}, body), a.b));
        const compilation_unit& cu = d.compilation_units()[0];
        EXPECT_EQ(cu.name(), "last");
        for (std::uint64_t code : codes)
            EXPECT_EQ(cu.get_abbrev(code).code, code);
        ExpectMessage([&] { cu.get_abbrev(0); }, "unknown abbrev code 0x0");
        ExpectMessage([&] { cu.get_abbrev(11); }, "unknown abbrev code 0xb");
        ExpectMessage([&] { cu.get_abbrev(0x10000); }, "unknown abbrev code 0x10000");
    }
    // A repeated code replaces the earlier declaration.
    Bytes a;
    abbrev(a, 1, DW_TAG_base_type, false, {});
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
    a.u8(0);
    dwarf d(make_loader(unit_bytes({}, named_cu("a.c")), a.b));
    EXPECT_EQ(d.compilation_units()[0].root().tag, DW_TAG_compile_unit);
}

TEST(DwarfFile, TypeUnitsBySignature)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}});
    abbrev(a, 2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref_sig8}});
    abbrev(a, 3, DW_TAG_type_unit, true, {});
    abbrev(a, 4, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
    a.u8(0);
    Bytes cu_body;
    cu_body.uleb(1).str("a.c").uleb(2).str("v").u64(0x1122334455667788).uleb(0);
    // .debug_types: version 4, abbreviation offset, address size, signature, type offset.
    Bytes tu_body;
    tu_body.u16(4).u32(0).u8(8).u64(0x1122334455667788).u32(24).uleb(3).uleb(4).str("int").uleb(0);
    Bytes tu;
    tu.u32(tu_body.size()).raw(tu_body.b);
    auto l = make_loader(unit_bytes({}, cu_body), a.b);
    l->sections[section_type::types] = tu.b;
    dwarf d(l);
    const type_unit& t = d.get_type_unit(0x1122334455667788);
    EXPECT_EQ(t.get_type_signature(), 0x1122334455667788u);
    EXPECT_EQ(t.type().tag, DW_TAG_base_type);
    EXPECT_EQ(at_name(t.type()), "int");
    EXPECT_EQ(t.root().tag, DW_TAG_type_unit);

    die var = *d.compilation_units()[0].root().begin();
    die type = at_type(var);
    EXPECT_EQ(type, t.type());
    EXPECT_EQ(to_string(var[DW_AT_type]), "<.debug_types+0x18>");
    ExpectMessage([&] { d.get_type_unit(0xabc); }, "type signature 0xabc");

    tu.b[4] = 5;
    l->sections[section_type::types] = tu.b;
    dwarf bad(l);
    ExpectMessage([&] { bad.get_type_unit(1); }, "unknown type unit version 5");
}

TEST(DwarfFile, UnitsDoNotKeepTheirFileAlive)
{
    std::weak_ptr<MemoryLoader> watch;
    {
        auto l = make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b);
        watch = l;
        dwarf d(l);
        l.reset();
        compilation_unit copy = d.compilation_units()[0];
        EXPECT_EQ(copy.name(), "a.c");
        EXPECT_TRUE(copy.get_dwarf().valid());
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());

    auto l = make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b);
    auto file = std::make_unique<dwarf>(l);
    compilation_unit survivor = file->compilation_units()[0];
    file.reset();
    EXPECT_FALSE(survivor.get_dwarf().valid());
    EXPECT_TRUE(survivor.get_dwarf().compilation_units().empty());
    ExpectMessage([&] { survivor.root(); }, "DWARF file object no longer exists");
}

} // namespace
} // namespace dwarf
