/*
 * Tests the DWARF reader twice over: on tiny sections built byte by byte, and on real shared
 * objects checked against llvm-dwarfdump. The small tests use Bytes, abbrev and unit_bytes to
 * build .debug_info and .debug_abbrev, feed them to a dwarf object through a MemoryLoader, and
 * check unit offsets, headers, names, section lookup, abbreviation tables, type units, lifetimes
 * and exact error messages. The peer tests parse the tool's text into a PeerDump and walk every
 * DIE in preorder with compare_die, comparing tags, names, addresses, references, signatures,
 * ranges and DIE order. A last test damages real sections at random and only demands that every
 * failure arrives as an exception.
 */
#include "symbol/dwarf/dwarf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

#include "symbol/dwarf/accessors.h"
#include "symbol/dwarf/line.h"
#include "tests/std_regex.h"
#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using namespace testing;

// Message several tests expect whenever a read runs past the end of a section.
const char* const UNDERFLOW = "cannot read past end of DWARF section";

// An abbreviation table with one compile unit entry carrying a name and, optionally, a
// compilation directory.
Bytes cu_abbrevs(bool big_endian = false)
{
    Bytes a(big_endian);
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
    abbrev(a, 2, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_comp_dir, DW_FORM_string}});
    // The closing 0 ends the table. Bodies choose between the name-only form (code 1) and the
    // name-plus-comp_dir form (code 2) by their first uleb.
    return a.u8(0);
}

Bytes named_cu(const std::string& name, bool big_endian = false)
{
    Bytes body(big_endian);
    // Root DIE using abbreviation 1; it declares no children, so no terminating 0 follows.
    return body.uleb(1).str(name);
}

// Provides only the two sections every dwarf object requires; tests add optional sections to
// l->sections afterwards.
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
    // Two bytes cannot hold even a 4-byte initial length, so reading the first unit must
    // underflow.
    auto empty_info = make_loader({0x01, 0x00}, cu_abbrevs().b);
    ExpectMessage([&] { dwarf d(empty_info); }, UNDERFLOW);
}

TEST(DwarfFile, UnitHeadersOfEveryVersionAndFormat)
{
    struct Case {
        UnitHeader header;
    };
    // Covers versions 2 to 5, both 32- and 64-bit formats, both byte orders, and 4- and 8-byte
    // addresses.
    const UnitHeader headers[] = {
        {2, 4, 0, false, false, 1}, {3, 8, 0, false, false, 1}, {4, 8, 0, false, false, 1},
        {5, 8, 0, false, false, 1}, {4, 8, 0, true, false, 1},  {5, 4, 0, true, false, 1},
        {4, 8, 0, false, true, 1},  {5, 8, 0, false, true, 1},  {3, 4, 0, true, true, 1},
    };
    for (const UnitHeader& h : headers) {
        SCOPED_TRACE("version " + std::to_string(h.version) + (h.dwarf64 ? " 64-bit" : "") +
                     (h.big_endian ? " big-endian" : ""));
        std::vector<std::uint8_t> info = unit_bytes(h, named_cu("first.c", h.big_endian));
        // The second unit starts right where the first one ends, so the first unit's size is the
        // second unit's expected section offset.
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
        // Both sections are expected to take the byte order found in the unit headers, including
        // .debug_abbrev, which has no header of its own.
        EXPECT_EQ(d.get_section(section_type::info)->order, h.big_endian ? byte_order::msb : byte_order::lsb);
        EXPECT_EQ(d.get_section(section_type::abbrev)->order, h.big_endian ? byte_order::msb : byte_order::lsb);
        // The root DIE follows the header directly; for example, the 32-bit version 4 case expects
        // unit offset 11.
        EXPECT_EQ(units[0].root().get_unit_offset(), header_size(h));
        EXPECT_EQ(units[0].name(), "first.c");
        EXPECT_EQ(units[1].name(), "second.c");
        EXPECT_EQ(units[1].root().get_section_offset(), second + header_size(h));
    }
}

TEST(DwarfFile, UnknownVersionsAndDamagedHeaders)
{
    // Versions just below and just above the range accepted in the previous test must both be
    // rejected by number.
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
    // Adding 0x40 to the low byte of the little-endian length grows the claim by 64 without
    // carrying. The reader is expected to clamp the unit to the section's real size rather than
    // fail.
    info[0] += 0x40; // claims 64 bytes more than there are
    info.pop_back(); // and its name loses the NUL
    dwarf d(make_loader(info, cu_abbrevs().b));
    ASSERT_EQ(d.compilation_units().size(), 1u);
    EXPECT_EQ(d.compilation_units()[0].data()->size(), info.size());
    // With the NUL gone, reading the name reaches the clamped end of the unit, which must give its
    // own error rather than an underflow.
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
    // Unit types 2 and 6 carry an 8-byte signature and a 4-byte type offset (12 bytes), types 4
    // and 5 an 8-byte id, and type 3 nothing extra. Filler 0x55 bytes take the place of these
    // fields.
    for (Case c : {Case{2, 12}, Case{4, 8}, Case{5, 8}, Case{6, 12}, Case{3, 0}}) {
        UnitHeader h;
        h.version = 5;
        h.unit_type = c.unit_type;
        Bytes body;
        body.raw(std::vector<std::uint8_t>(c.extra, 0x55)).uleb(1).str("root");
        dwarf d(make_loader(unit_bytes(h, body), cu_abbrevs().b));
        // For example, unit type 2 expects 12 + 12 = 24: a 32-bit version 5 header is 12 bytes,
        // followed by 12 extra bytes.
        EXPECT_EQ(d.compilation_units()[0].root().get_unit_offset(), header_size(h) + c.extra);
        EXPECT_EQ(d.compilation_units()[0].name(), "root");
    }
}

TEST(DwarfFile, CompDirEndsInSlash)
{
    // A missing trailing slash is expected to be added, an existing one kept, and an empty
    // directory left empty.
    const std::pair<const char*, const char*> cases[] = {{"/src", "/src/"}, {"/src/", "/src/"}, {"", ""}};
    for (const auto& c : cases) {
        Bytes body;
        body.uleb(2).str("a.c").str(c.first);
        dwarf d(make_loader(unit_bytes({}, body), cu_abbrevs().b));
        EXPECT_EQ(d.compilation_units()[0].comp_dir(), c.second);
    }
    // A unit with no DW_AT_comp_dir at all is expected to report an empty string.
    dwarf d(make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b));
    EXPECT_EQ(d.compilation_units()[0].comp_dir(), "");
}

TEST(DwarfFile, LineTableNeedsStatementListNameAndSection)
{
    Bytes a;
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_stmt_list, DW_FORM_sec_offset}});
    abbrev(a, 2, DW_TAG_compile_unit, false, {{DW_AT_stmt_list, DW_FORM_sec_offset}, {DW_AT_name, DW_FORM_string}});
    a.u8(0);
    // A unit with stmt_list but no name gets no valid table, even though a .debug_line section is
    // present.
    Bytes no_name;
    no_name.uleb(1).u32(0);
    auto l = make_loader(unit_bytes({}, no_name), a.b);
    l->sections[section_type::line] = Bytes().u32(0).b;
    dwarf d(l);
    EXPECT_FALSE(d.compilation_units()[0].get_line_table().valid());

    Bytes named;
    named.uleb(2).u32(0).str("a.c");
    // A named unit whose file has no .debug_line section is also expected to get no valid table.
    dwarf without_section(make_loader(unit_bytes({}, named), a.b));
    EXPECT_FALSE(without_section.compilation_units()[0].get_line_table().valid());
}

TEST(DwarfFile, OptionalSectionsAreLoadedOnceWhenPresent)
{
    auto l = make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b);
    l->sections[section_type::str] = {'x', 0};
    dwarf d(l);
    // Two queries for the absent section produce two loads, so a miss is not remembered. The
    // present .debug_str is loaded only once.
    EXPECT_FALSE(d.has_section(section_type::line_str));
    EXPECT_FALSE(d.has_section(section_type::line_str));
    EXPECT_EQ(l->loads[section_type::line_str], 2);
    EXPECT_TRUE(d.has_section(section_type::str));
    EXPECT_EQ(d.get_section(section_type::str)->size(), 2u);
    EXPECT_EQ(l->loads[section_type::str], 1);
    ExpectMessage([&] { d.get_section(section_type::ranges); }, ".debug_ranges section missing");
    ExpectMessage([&] { d.get_section(section_type::line_str); }, ".debug_line_str section missing");
    ExpectMessage([&] { d.get_type_unit(1); }, ".debug_types section missing");
    // 40 is not a named section_type, so the expected message prints the cast form.
    ExpectMessage([&] { d.get_section(static_cast<section_type>(40)); }, "(section_type)40 section missing");
}

TEST(DwarfFile, SectionNamesBothWays)
{
    const std::pair<section_type, const char*> rows[] = {
        {section_type::abbrev, ".debug_abbrev"},     {section_type::aranges, ".debug_aranges"},
        {section_type::frame, ".debug_frame"},       {section_type::info, ".debug_info"},
        {section_type::line, ".debug_line"},         {section_type::loc, ".debug_loc"},
        {section_type::macinfo, ".debug_macinfo"},   {section_type::pubnames, ".debug_pubnames"},
        {section_type::pubtypes, ".debug_pubtypes"}, {section_type::ranges, ".debug_ranges"},
        {section_type::str, ".debug_str"},           {section_type::types, ".debug_types"},
        {section_type::line_str, ".debug_line_str"},
    };
    for (const auto& row : rows) {
        ASSERT_NE(elf::section_type_to_name(row.first), nullptr) << row.second;
        EXPECT_STREQ(elf::section_type_to_name(row.first), row.second);
        // 99 is only a sentinel, used to see whether the lookup writes its output.
        auto found = static_cast<section_type>(99);
        EXPECT_TRUE(elf::section_name_to_type(row.second, &found)) << row.second;
        EXPECT_EQ(found, row.first) << row.second;
    }
    // 13 lies past the last named section_type, so it is expected to have no name.
    EXPECT_EQ(elf::section_type_to_name(static_cast<section_type>(13)), nullptr);
    // Names that are near misses or empty must be rejected, and the output must be left untouched.
    for (const char* unknown : {".debug_rnglists", ".debug_info.dwo", ".debug_inf", "debug_info", ""}) {
        auto untouched = static_cast<section_type>(99);
        EXPECT_FALSE(elf::section_name_to_type(unknown, &untouched)) << unknown;
        EXPECT_EQ(untouched, static_cast<section_type>(99)) << unknown;
    }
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
        // The root uses the last code, so the highest code in each table must resolve.
        body.uleb(codes.back()).str("last");
        dwarf d(make_loader(unit_bytes({}, body), a.b));
        const compilation_unit& cu = d.compilation_units()[0];
        EXPECT_EQ(cu.name(), "last");
        for (std::uint64_t code : codes)
            EXPECT_EQ(cu.get_abbrev(code).code, code);
        // Code 0 and codes absent from every table must all fail with the code printed in hex.
        ExpectMessage([&] { cu.get_abbrev(0); }, "unknown abbrev code 0x0");
        ExpectMessage([&] { cu.get_abbrev(11); }, "unknown abbrev code 0xb");
        ExpectMessage([&] { cu.get_abbrev(0x10000); }, "unknown abbrev code 0x10000");
    }
    // A repeated code replaces the earlier declaration.
    Bytes a;
    // Both declarations use code 1. The root can only be a compile unit with a name if the later
    // declaration replaced the earlier one.
    abbrev(a, 1, DW_TAG_base_type, false, {});
    abbrev(a, 1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
    a.u8(0);
    dwarf d(make_loader(unit_bytes({}, named_cu("a.c")), a.b));
    EXPECT_EQ(d.compilation_units()[0].root().tag, DW_TAG_compile_unit);

    // A damaged declaration fails the whole table, even when no DIE uses it: dense tables too build their
    // entries only when a DIE asks for them.
    for (bool dense : {true, false}) {
        Bytes damaged;
        abbrev(damaged, 1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}});
        // Code 2 keeps the codes contiguous and code 200 makes them sparse. No DIE ever uses this
        // declaration, yet its form 0x2d must still be rejected.
        damaged.uleb(dense ? 2 : 200).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(0x2d).uleb(0).uleb(0);
        damaged.u8(0);
        dwarf broken(make_loader(unit_bytes({}, named_cu("a.c")), damaged.b));
        ExpectMessage([&] { broken.compilation_units()[0].root(); }, "unknown attribute form (DW_FORM)0x2d");
    }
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
    // The type offset of 24 counts from the unit's start: 4 length + 2 version + 4 abbreviation
    // offset + 1 address size + 8 signature + 4 offset = 23 bytes. The type-unit root DIE occupies
    // byte 23, so the base type DIE begins at 24.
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
    // The ref_sig8 value is expected to resolve to the type DIE at .debug_types offset 24, which
    // is 0x18.
    EXPECT_EQ(to_string(var[DW_AT_type]), "<.debug_types+0x18>");
    ExpectMessage([&] { d.get_type_unit(0xabc); }, "type signature 0xabc");

    // Byte 4 is the low byte of the version, just after the 4-byte length. Setting it to 5 turns
    // the version 4 type unit into an unsupported one.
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
        // The dwarf object alone must keep the loader alive once the local pointer is dropped.
        l.reset();
        compilation_unit copy = d.compilation_units()[0];
        EXPECT_EQ(copy.name(), "a.c");
        EXPECT_TRUE(copy.get_dwarf().valid());
        EXPECT_FALSE(watch.expired());
    }
    // With the dwarf object and the unit copy gone, nothing may still hold the loader.
    EXPECT_TRUE(watch.expired());

    auto l = make_loader(unit_bytes({}, named_cu("a.c")), cu_abbrevs().b);
    auto file = std::make_unique<dwarf>(l);
    compilation_unit survivor = file->compilation_units()[0];
    file.reset();
    // A unit copy that outlives its file must report an invalid file with no units and must throw
    // on use rather than read freed data.
    EXPECT_FALSE(survivor.get_dwarf().valid());
    EXPECT_TRUE(survivor.get_dwarf().compilation_units().empty());
    ExpectMessage([&] { survivor.root(); }, "DWARF file object no longer exists");
}

// What llvm-dwarfdump shows of a file's .debug_info and .debug_types, keyed by section and offset.
struct PeerDie {
    // The tag as printed; attrs maps each attribute name to the text after its opening
    // parenthesis; ranges comes from bracketed lines that follow the DIE.
    std::string tag;
    std::map<std::string, std::string> attrs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

struct PeerUnit {
    // Offset, version and address size of a .debug_info unit, kept in print order so they can be
    // matched against the reader's units one by one.
    std::uint64_t offset;
    unsigned version;
    unsigned address_size;
};

struct PeerDump {
    std::vector<PeerUnit> units;
    // Section offsets of .debug_info DIEs in the order the tool prints them, excluding NULL
    // entries.
    std::vector<std::uint64_t> info_order;
    // Keyed by whether the DIE lies in .debug_types and by its section offset, because offsets in
    // the two sections can coincide.
    std::map<std::pair<bool, std::uint64_t>, PeerDie> dies;
    // Type signature to the section offset of the unit's type DIE.
    std::map<std::uint64_t, std::uint64_t> type_dies;
};

std::uint64_t hex(const std::string& s)
{
    // std::stoull throws when the text does not start with a hex digit, which fails the test
    // instead of giving a wrong number.
    return std::stoull(s, nullptr, 16);
}

// Returns false when the pipe cannot be opened or the command exits with a nonzero status; the
// caller then skips the test.
bool read_peer(const std::string& path, PeerDump& out)
{
    FILE* pipe = popen(("llvm-dwarfdump --debug-info --debug-types " + path + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char buf[4096];
    // The whole output is collected first, so the pipe can be closed and its exit status checked
    // before any parsing.
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe))
        text.append(buf, n);
    if (pclose(pipe) != 0)
        return false;
    static const std::regex unit_re(
        R"(^0x([0-9a-f]+): (Compile|Type) Unit: .*version = 0x([0-9a-f]+),.* addr_size = 0x([0-9a-f]+)(.*))");
    static const std::regex type_re(R"(type_signature = 0x([0-9a-f]+), type_offset = 0x([0-9a-f]+))");
    static const std::regex die_re(R"(^0x([0-9a-f]+):\s+(\S+))");
    static const std::regex attr_re(R"(^\s+(DW_AT_\w+)\s+\((.*)$)");
    static const std::regex range_re(R"(^\s+\[0x([0-9a-f]+), 0x([0-9a-f]+)\))");
    std::istringstream lines(text);
    std::string line;
    bool types = false;
    PeerDie* current = nullptr;
    std::smatch m;
    while (std::getline(lines, line)) {
        // From this header onward, units and DIEs belong to .debug_types.
        if (line == ".debug_types contents:")
            types = true;
        // Unit lines also begin with "0x...:" and would match die_re, so this test must come
        // first.
        if (std::regex_search(line, m, unit_re)) {
            std::uint64_t offset = hex(m[1]);
            if (!types)
                out.units.push_back({offset, unsigned(hex(m[3])), unsigned(hex(m[4]))});
            // The tail is copied into a named string because m is reused for the next search, and
            // a match cannot refer into a temporary string.
            std::string rest = m[5];
            if (types && std::regex_search(rest, m, type_re))
                out.type_dies[hex(m[1])] = offset + hex(m[2]);
            // Cleared so that lines following a unit header are never attached to the previous
            // DIE.
            current = nullptr;
        } else if (std::regex_search(line, m, die_re)) {
            current = nullptr;
            // NULL entries end sibling lists and are not DIEs, so they are not recorded.
            if (m[2] == "NULL")
                continue;
            std::uint64_t offset = hex(m[1]);
            current = &out.dies[{types, offset}];
            current->tag = m[2];
            if (!types)
                out.info_order.push_back(offset);
        } else if (current && std::regex_search(line, m, attr_re)) {
            current->attrs[m[1]] = m[2];
        } else if (current && std::regex_search(line, m, range_re)) {
            current->ranges.emplace_back(hex(m[1]), hex(m[2]));
        }
    }
    return true;
}

// The quoted text or the first hexadecimal number of a value as llvm-dwarfdump prints it.
std::string quoted(const std::string& printed)
{
    std::size_t open = printed.find('"');
    std::size_t close = printed.rfind('"');
    // For example, `"a.c")` gives a.c; text with no quote, or only one, comes back whole.
    return open == std::string::npos || close == open ? printed : printed.substr(open + 1, close - open - 1);
}

std::uint64_t first_hex(const std::string& printed)
{
    // stoull stops at the first non-hex character, so for example "0x0000002a "int")" gives 42.
    return hex(printed.substr(printed.find("0x") + 2));
}

struct Compared {
    // Counts per branch of compare_die, so that each fixture's minimums prove the branch really
    // ran.
    unsigned dies = 0, names = 0, pcs = 0, references = 0, signatures = 0, ranges = 0;
};

void compare_die(const die& d, const PeerDump& peer, Compared& count, std::vector<std::uint64_t>& order)
{
    // DIEs of .debug_types are keyed separately and kept out of the order list.
    bool in_types = d.get_unit().data()->type == section_type::types;
    if (!in_types)
        order.push_back(d.get_section_offset());
    auto found = peer.dies.find({in_types, d.get_section_offset()});
    ASSERT_NE(found, peer.dies.end()) << "DIE at 0x" << to_hex(d.get_section_offset());
    const PeerDie& p = found->second;
    std::string tag = to_string(d.tag);
    // Tags the reader cannot name come out in parenthesized numeric form and are not compared.
    if (tag[0] != '(') {
        EXPECT_EQ(tag, p.tag) << "DIE at 0x" << to_hex(d.get_section_offset());
    }
    ++count.dies;
    for (const auto& attr : d.attributes()) {
        auto printed = p.attrs.find(to_string(attr.first));
        // Attributes the peer did not print are skipped rather than failed.
        if (printed == p.attrs.end())
            continue;
        const value& v = attr.second;
        DW_FORM form = v.get_form();
        SCOPED_TRACE(to_string(attr.first) + " of the DIE at 0x" + to_hex(d.get_section_offset()));
        // Only names stored inline or through a string section are compared; names in other forms
        // are skipped.
        if (attr.first == DW_AT_name && (form == DW_FORM_string || form == DW_FORM_strp || form == DW_FORM_line_strp)) {
            EXPECT_EQ(v.as_string(), quoted(printed->second));
            ++count.names;
        } else if ((attr.first == DW_AT_low_pc && form == DW_FORM_addr) ||
                   (attr.first == DW_AT_high_pc && d[DW_AT_low_pc].get_form() == DW_FORM_addr)) {
            EXPECT_EQ(attr.first == DW_AT_low_pc ? at_low_pc(d) : at_high_pc(d), first_hex(printed->second));
            ++count.pcs;
        } else if (form == DW_FORM_ref_sig8) {
            std::uint64_t signature = first_hex(printed->second);
            ASSERT_TRUE(peer.type_dies.count(signature));
            EXPECT_EQ(v.as_reference().get_section_offset(), peer.type_dies.at(signature));
            ++count.signatures;
        } else if (v.get_type() == value::type::reference) {
            EXPECT_EQ(v.as_reference().get_section_offset(), first_hex(printed->second));
            ++count.references;
        } else if (attr.first == DW_AT_ranges && v.is_valid_rangelist()) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ours;
            // The reader's range pairs must equal the peer's bracketed list both in content and in
            // order.
            for (auto it = die_pc_range(d).begin(); it != die_pc_range(d).end(); ++it)
                ours.push_back(*it);
            EXPECT_EQ(ours, p.ranges);
            ++count.ranges;
        }
    }
    // Children are visited recursively in preorder, the same order in which the peer prints DIEs,
    // so the order lists can be compared afterwards.
    for (auto it = d.begin(); it != d.end(); ++it)
        compare_die(*it, peer, count, order);
}

struct Fixture {
    // The fixture file name together with a minimum count for each compared kind; a zero means
    // that fixture is not required to exercise that kind.
    const char* file;
    unsigned min_names;
    unsigned min_pcs;
    unsigned min_references;
    unsigned min_signatures;
    unsigned min_ranges;
};

class DwarfAgainstPeer : public ::testing::TestWithParam<Fixture>
{
};

TEST_P(DwarfAgainstPeer, UnitsDiesAndAttributesMatchLlvmDwarfdump)
{
    const Fixture& f = GetParam();
    std::string path = std::string(DWARF_FIXTURE_DIR) + "/" + f.file;
    PeerDump peer;
    // A failing or missing llvm-dwarfdump skips the test rather than failing it.
    if (!read_peer(path, peer))
        GTEST_SKIP() << "llvm-dwarfdump is not installed";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    ::elf::elf ef(::elf::create_mmap_loader(fd));
    dwarf d(std::make_shared<elf::elf_loader<::elf::elf>>(ef));

    const auto& units = d.compilation_units();
    ASSERT_EQ(units.size(), peer.units.size());
    Compared count;
    std::vector<std::uint64_t> order;
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].get_section_offset(), peer.units[i].offset);
        EXPECT_EQ(units[i].version(), peer.units[i].version);
        EXPECT_EQ(units[i].address_size(), peer.units[i].address_size);
        compare_die(units[i].root(), peer, count, order);
        // Units whose name this reader can read get their line table, decoded once.
        const die& root = units[i].root();
        // Units whose name uses DW_FORM_strx1 are left out of the line table check.
        if (root.has(DW_AT_stmt_list) && root[DW_AT_name].get_form() != DW_FORM_strx1) {
            const line_table& lines = units[i].get_line_table();
            EXPECT_TRUE(lines.valid());
            EXPECT_TRUE(lines.begin() != lines.end());
            // The same address on a second call shows the table is decoded once and then kept.
            EXPECT_EQ(&lines, &units[i].get_line_table());
        }
    }
    // The DIE order across all units must match the peer's print order exactly.
    EXPECT_EQ(order, peer.info_order);
    for (const auto& type_die : peer.type_dies)
        EXPECT_EQ(d.get_type_unit(type_die.first).type().get_section_offset(), type_die.second);
    EXPECT_GE(count.names, f.min_names);
    EXPECT_GE(count.pcs, f.min_pcs);
    EXPECT_GE(count.references, f.min_references);
    EXPECT_GE(count.signatures, f.min_signatures);
    EXPECT_GE(count.ranges, f.min_ranges);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DwarfAgainstPeer,
    ::testing::Values(Fixture{"gcc-dwarf2.so", 10, 4, 10, 0, 0}, Fixture{"gcc-dwarf3.so", 10, 4, 10, 0, 1},
                      Fixture{"gcc-dwarf4.so", 10, 4, 10, 0, 1}, Fixture{"gcc-dwarf5.so", 10, 4, 10, 0, 0},
                      Fixture{"gcc-dwarf64.so", 10, 4, 10, 0, 0}, Fixture{"gcc-types.so", 10, 4, 10, 1, 1},
                      Fixture{"clang-dwarf4.so", 10, 4, 10, 0, 1}, Fixture{"clang-dwarf5.so", 0, 0, 10, 0, 0},
                      Fixture{"be64.so", 10, 4, 10, 0, 0}, Fixture{"mixed.so", 10, 4, 10, 0, 1}),
    [](const ::testing::TestParamInfo<Fixture>& info) {
        // Test names come from file names with every non-alphanumeric character turned into '_',
        // so gcc-dwarf2.so becomes gcc_dwarf2_so.
        std::string name = info.param.file;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Reads everything the reader offers of one DIE and its subtree; errors are expected, anything
// else (a crash, a sanitizer report, a hang) is a fault.
void read_everything(const die& d, unsigned& values)
{
    // Each attribute gets its own try block, so one unreadable value does not stop the remaining
    // attributes or children; values counts successful reads.
    for (const auto& attr : d.attributes()) {
        try {
            to_string(attr.second);
            ++values;
            if (attr.second.get_type() == value::type::rangelist && attr.second.is_valid_rangelist())
                for (auto it = at_ranges(d).begin(); it != at_ranges(d).end(); ++it)
                    ++values;
        } catch (const std::exception&) {
        }
    }
    for (auto it = d.begin(); it != d.end(); ++it)
        read_everything(*it, values);
}

TEST(DwarfFile, DamagedCopiesOfARealFileFailCleanly)
{
    std::string path = std::string(DWARF_FIXTURE_DIR) + "/gcc-types.so";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    ::elf::elf ef(::elf::create_mmap_loader(fd));
    elf::elf_loader<::elf::elf> source(ef);
    std::map<section_type, std::vector<std::uint8_t>> original;
    // Copies of six sections of the fixture are kept, and every round starts again from these
    // undamaged copies.
    for (section_type type : {section_type::info, section_type::abbrev, section_type::str, section_type::ranges,
                              section_type::types, section_type::line}) {
        std::size_t size = 0;
        const auto* data = static_cast<const std::uint8_t*>(source.load(type, &size));
        ASSERT_NE(data, nullptr) << to_string(type);
        original[type].assign(data, data + size);
    }
    // A fixed seed makes every run damage the same bytes, so any failure can be reproduced.
    std::mt19937 random(20261214);
    unsigned values = 0;
    unsigned failures = 0;
    for (int round = 0; round < 300; ++round) {
        auto l = std::make_shared<MemoryLoader>();
        l->sections = original;
        // A few bytes changed, and now and then a section cut short.
        section_type damaged[] = {section_type::info, section_type::abbrev, section_type::types, section_type::str,
                                  section_type::ranges};
        // Four random bytes are overwritten, each in one of the five listed sections.
        for (int i = 0; i < 4; ++i) {
            auto& bytes = l->sections[damaged[random() % 5]];
            bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        }
        // Every fifth round also truncates .debug_info, .debug_abbrev or .debug_types to a random
        // shorter length.
        if (round % 5 == 0) {
            auto& bytes = l->sections[damaged[random() % 3]];
            bytes.resize(random() % bytes.size());
        }
        // Failures while constructing the dwarf object and failures while reading a unit are both
        // counted, in separate try blocks.
        try {
            dwarf d(l);
            for (const compilation_unit& cu : d.compilation_units()) {
                try {
                    read_everything(cu.root(), values);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        } catch (const std::exception&) {
            ++failures;
        }
    }
    // Enough values read and enough failures together show that the damage was actually reached,
    // not skipped.
    EXPECT_GT(values, 1000u);
    EXPECT_GT(failures, 10u);
}

} // namespace
} // namespace dwarf
