/*
 * Tests the DWARF line-number table reader in two ways. LineProgram writes a table header and
 * program byte by byte for versions 2 to 5, either offset size and either byte order. Table keeps
 * those bytes alive beside the line_table parsed from them, and Rows reads every row both by
 * iteration and by for_each_row, requiring both to agree on the rows and on any error. Hand-built
 * tables check the state-machine registers, special opcodes, file paths, empty tables and
 * malformed input. LineFixture then parses the line tables of prebuilt shared objects and compares
 * rows, file paths and address lookups with llvm-dwarfdump's output for the same files.
 */
#include "symbol/dwarf/line.h"

#include "symbol/dwarf/die.h"
#include "symbol/dwarf/dwarf.h"
#include "symbol/elf/elf.h"

#include "tests/symbol/command_output.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace dwarf
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// One line-number table written field by field; a test changes the fields it is about.
struct LineProgram {
    // Build writes the address size and segment selector size only when version is 5, and max_ops
    // only from version 4 on.
    unsigned version = 4;
    // Makes unit_length and header_length 8 bytes wide, with unit_length preceded by the
    // 0xffffffff escape.
    bool dwarf64 = false;
    byte_order order = byte_order::lsb;
    // Each address advance is scaled by min_inst, except fixed_advance_pc: StateMachineRegisters
    // goes from 0x1044 to 0x1054 with an operand of 0x10 while min_inst is 4.
    std::uint8_t min_inst = 1;
    std::uint8_t max_ops = 1;
    std::uint8_t default_is_stmt = 1;
    // A special opcode adds line_base + (opcode - opcode_base) % line_range to the line and
    // min_inst * ((opcode - opcode_base) / line_range) to the address. With these defaults, opcode
    // 19 adds 1 line and 0 bytes.
    std::int8_t line_base = -5;
    std::uint8_t line_range = 14;
    std::uint8_t opcode_base = 13;
    Bytes opcode_lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}; // opcodes 1 to 12
    // Each file pairs a name with a directory index. In versions 2 to 4, index 0 means the unit's
    // own directory.
    std::vector<std::string> dirs = {"inc"};
    std::vector<std::pair<std::string, unsigned>> files = {{"a.c", 0}, {"data", 1}, {"/abs/b.h", 1}};
    std::optional<Bytes> v5_lists; // replaces the version 5 formats and lists when set
    Bytes program;
    // These override the computed sizes, so a test can declare lengths that disagree with the
    // bytes actually written.
    std::optional<std::uint64_t> header_length;
    std::optional<std::uint64_t> unit_length;

    // Writes the low width bytes of v in the table's byte order; for example, width 2 and 0x1234
    // give 34 12 for lsb and 12 34 for msb.
    void Put(Bytes& out, int width, std::uint64_t v) const
    {
        for (int i = 0; i < width; ++i) {
            int shift = order == byte_order::msb ? (width - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }

    // Writes s as a NUL-terminated string.
    static void Str(Bytes& out, const std::string& s)
    {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }

    // Before version 5, the directories and files are NUL-terminated strings, each list ended by
    // an empty string. Each file name is followed by its directory index and a zero modification
    // time and length, each written as one ULEB128 byte, so dir must stay below 128.
    Bytes Lists() const
    {
        Bytes out;
        if (version < 5) {
            for (const auto& d : dirs) {
                Str(out, d);
            }
            out.push_back(0);
            for (const auto& [name, dir] : files) {
                Str(out, name);
                out.insert(out.end(), {static_cast<std::uint8_t>(dir), 0, 0});
            }
            out.push_back(0);
            return out;
        }
        if (v5_lists) {
            return *v5_lists;
        }
        // Version 5 uses format lists. There is one directory field, a string path, with "/comp"
        // as directory 0 ahead of dirs. Then come two file fields: a string path and a ULEB128
        // directory index. All counts are single bytes.
        out.insert(out.end(), {1, DW_LNCT_path, DW_FORM_string, static_cast<std::uint8_t>(dirs.size() + 1)});
        Str(out, "/comp");
        for (const auto& d : dirs) {
            Str(out, d);
        }
        out.insert(out.end(), {2, DW_LNCT_path, DW_FORM_string, DW_LNCT_directory_index, DW_FORM_udata,
                               static_cast<std::uint8_t>(files.size())});
        for (const auto& [name, dir] : files) {
            Str(out, name);
            out.push_back(static_cast<std::uint8_t>(dir));
        }
        return out;
    }

    // Byte layout: unit_length (after the 64-bit escape when dwarf64 is set), version, the version
    // 5 address and segment selector sizes, header_length, the header fields, the lists, and
    // finally the program.
    Bytes Build() const
    {
        int offsetSize = dwarf64 ? 8 : 4;
        Bytes header;
        header.push_back(min_inst);
        if (version >= 4) {
            header.push_back(max_ops);
        }
        // line_base is stored as its signed byte pattern, so -5 becomes 0xfb.
        header.insert(header.end(), {default_is_stmt, static_cast<std::uint8_t>(line_base), line_range, opcode_base});
        // Writes one operand count for each opcode below opcode_base, using 0 for any opcode
        // beyond the given list.
        for (unsigned i = 1; i < opcode_base; ++i) {
            header.push_back(i <= opcode_lengths.size() ? opcode_lengths[i - 1] : 0);
        }
        Bytes lists = Lists();
        header.insert(header.end(), lists.begin(), lists.end());

        Bytes body;
        Put(body, 2, version);
        if (version == 5) {
            body.insert(body.end(), {8, 0});
        }
        // header_length counts the bytes from after itself up to the program, which is exactly
        // header; unit_length counts everything after itself, which is body.
        Put(body, offsetSize, header_length.value_or(header.size()));
        body.insert(body.end(), header.begin(), header.end());
        body.insert(body.end(), program.begin(), program.end());

        Bytes out;
        if (dwarf64) {
            Put(out, 4, 0xffffffff);
        }
        Put(out, offsetSize, unit_length.value_or(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// The program of the standard example: rows (0x1000, 2), (0x1004, 2) and the end of the sequence at 0x1004.
Bytes ExampleProgram(byte_order order)
{
    // An extended opcode: a 0 byte, the ULEB128 length 9 (the opcode plus 8 address bytes), then
    // set_address. The address is written in the table's own order.
    Bytes p = {0, 9, DW_LNE_set_address};
    for (int i = 0; i < 8; ++i) {
        int shift = order == byte_order::msb ? (7 - i) * 8 : i * 8;
        p.push_back(static_cast<std::uint8_t>(std::uint64_t{0x1000} >> shift));
    }
    p.push_back(13 + 6); // special: line + 1, address + 0
    // advance_pc 4 moves 4 bytes because min_inst is 1, and copy adds the second row. "0 1
    // end_sequence" is an extended opcode of length 1.
    p.insert(p.end(), {DW_LNS_advance_pc, 4, DW_LNS_copy, 0, 1, DW_LNE_end_sequence});
    return p;
}

// Keeps the bytes alive beside the table made from them.
struct Table {
    // bytes is declared before sect, so it is filled before sect is made over its storage.
    Bytes bytes;
    std::shared_ptr<section> sect;
    line_table table;

    // comp_dir and name stand for the unit's directory and name: versions 2 to 4 use them as file
    // 0 and as the base of relative paths. The table is read from the start of the section.
    explicit Table(const LineProgram& p, const std::string& comp_dir = "/src/", const std::string& name = "main.c")
        : bytes(p.Build()), sect(std::make_shared<section>(section_type::line, bytes.data(), bytes.size(), p.order))
    {
        table = line_table(nullptr, 8, comp_dir, name, sect, 0);
    }
};

// format_error is caught first, so malformed-table errors are tagged apart from other failures
// such as reads past the section. Returns an empty string when nothing is thrown.
std::string ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const format_error& e) {
        return std::string("format_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// The rows as an iteration gives them, up to its error, which is thrown on. The walk over all rows
// (for_each_row) must give the same rows and end with the same error.
std::vector<std::string> Rows(const line_table& table)
{
    // Each row's text is the hex address, the entry's description, and then the stmt and end
    // flags.
    auto text = [](const line_table::entry& e) {
        std::ostringstream row;
        row << std::hex << e.address << std::dec << " " << e.get_description() << (e.is_stmt ? " stmt" : "")
            << (e.end_sequence ? " end" : "");
        return row.str();
    };
    std::vector<std::string> iterated;
    // The iteration's exception is kept, so for_each_row still runs and is compared before the
    // exception is rethrown.
    std::exception_ptr iterationError;
    try {
        for (const line_table::entry& e : table) {
            iterated.push_back(text(e));
        }
    } catch (...) {
        iterationError = std::current_exception();
    }
    std::vector<std::string> walked;
    std::string walkError =
        ErrorOf([&] { table.for_each_row([&](const line_table::entry& e) { walked.push_back(text(e)); }); });
    EXPECT_EQ(walked, iterated);
    // Both sides go through ErrorOf, so they must throw with the same tag and message, or both not
    // throw.
    EXPECT_EQ(walkError, ErrorOf([&] {
                  if (iterationError) {
                      std::rethrow_exception(iterationError);
                  }
              }));
    // Rethrowing passes the iteration's error on to callers such as the malformed-table test.
    if (iterationError) {
        std::rethrow_exception(iterationError);
    }
    return iterated;
}

TEST(DwarfLine, ExampleProgramInEveryVersionFormatAndOrder)
{
    for (unsigned version : {2u, 3u, 4u, 5u}) {
        for (bool dwarf64 : {false, true}) {
            for (byte_order order : {byte_order::lsb, byte_order::msb}) {
                SCOPED_TRACE(std::to_string(version) + (dwarf64 ? " 64" : " 32") +
                             (order == byte_order::msb ? " msb" : " lsb"));
                LineProgram p;
                p.version = version;
                p.dwarf64 = dwarf64;
                p.order = order;
                p.program = ExampleProgram(order);
                Table t(p);
                // Version 5 counts files from 0: file register 1 is the header's second file.
                std::string path = version == 5 ? "data" : "/src/a.c";
                EXPECT_EQ(Rows(t.table),
                          (std::vector<std::string>{"1000 " + path + ":2 stmt", "1004 " + path + ":2 stmt",
                                                    "1004 " + path + ":2 stmt end"}));
                // find_address returns the row whose range holds the address: 0x1002 falls in the
                // first row's range [0x1000, 0x1004). 0x1004 is where the sequence ends and 0xfff
                // lies before it, so neither is found.
                EXPECT_EQ(t.table.find_address(0x1000)->address, 0x1000u);
                EXPECT_EQ(t.table.find_address(0x1002)->line, 2u);
                EXPECT_EQ(t.table.find_address(0x1002)->address, 0x1000u);
                EXPECT_EQ(t.table.find_address(0x1004), t.table.end());
                EXPECT_EQ(t.table.find_address(0xfff), t.table.end());
            }
        }
    }
}

TEST(DwarfLine, StateMachineRegisters)
{
    LineProgram p;
    // With min_inst 4, every operation advance moves the address by 4 bytes.
    p.min_inst = 4;
    // set_file 2 selects data, whose directory inc lies under /src/. The advance_line operand 41
    // is positive in SLEB128 because bit 6 is clear. fixed_advance_pc adds 0x10 unscaled (0x1044
    // to 0x1054), and the special opcode's 8 bytes then reach 0x105c.
    p.program = {0,
                 9,
                 DW_LNE_set_address,
                 0,
                 0x10,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 DW_LNS_set_file,
                 2,
                 DW_LNS_set_column,
                 7,
                 DW_LNS_advance_line,
                 0x7f, // line 1 - 1 = 0
                 DW_LNS_negate_stmt,
                 DW_LNS_copy,         // 0x1000 line 0 not stmt
                 DW_LNS_const_add_pc, // (255-13)/14 = 17 ops = 68 bytes
                 DW_LNS_advance_line,
                 41,
                 0,
                 2,
                 DW_LNE_set_discriminator,
                 3,
                 DW_LNS_copy, // 0x1044 line 41
                 DW_LNS_fixed_advance_pc,
                 0x10,
                 0x00,
                 DW_LNS_set_column,
                 0,
                 13 + 14 * 2 + 5, // +2 ops (8 bytes), line +0
                 DW_LNS_negate_stmt,
                 0,
                 1,
                 DW_LNE_end_sequence};
    Table t(p);
    EXPECT_EQ(Rows(t.table), (std::vector<std::string>{"1000 /src/inc/data", "1044 /src/inc/data:41:7",
                                                       "105c /src/inc/data:41", "105c /src/inc/data:41 stmt end"}));
    // The discriminator is 3 only on the row right after set_discriminator; the next row, made by
    // a special opcode, has 0 again.
    auto it = t.table.begin();
    ++it;
    EXPECT_EQ(it->discriminator, 3u);
    ++it;
    EXPECT_EQ(it->discriminator, 0u);
}

// Every special opcode, with line ranges from 1 to 255: each advances the address and the line by its
// quotient and remainder by the line range.
TEST(DwarfLine, SpecialOpcodesForEveryLineRange)
{
    for (unsigned range : {1u, 7u, 14u, 200u, 255u}) {
        SCOPED_TRACE(range);
        LineProgram p;
        // With range 1 the whole advance goes to the address, and every opcode subtracts 5 from
        // the line, which wraps below 0 as an unsigned 32-bit value in both the reader and the
        // expectation. With range 255, no opcode advances the address.
        p.line_range = static_cast<std::uint8_t>(range);
        p.min_inst = 2;
        std::vector<std::string> expected;
        std::uint64_t address = 0;
        std::uint32_t line = 1;
        for (unsigned opcode = p.opcode_base; opcode < 256; ++opcode) {
            p.program.push_back(static_cast<std::uint8_t>(opcode));
            unsigned adjusted = opcode - p.opcode_base;
            // Worked example for range 14, min_inst 2 and opcode 255: adjusted is 242, so the
            // address grows by 2 * 17 = 34 and the line by -5 + 4 = -1.
            address += p.min_inst * (adjusted / range);
            line += static_cast<std::uint32_t>(p.line_base + static_cast<int>(adjusted % range));
            std::ostringstream row;
            // A line of 0 is printed without a line part, matching the entry's description.
            row << std::hex << address << std::dec << " /src/a.c" << (line != 0 ? ":" + std::to_string(line) : "")
                << " stmt";
            expected.push_back(row.str());
        }
        p.program.insert(p.program.end(), {0, 1, DW_LNE_end_sequence});
        // The row that ends the sequence keeps the registers the last special opcode left.
        expected.push_back(expected.back() + " end");
        Table t(p);
        EXPECT_EQ(Rows(t.table), expected);
    }
}

TEST(DwarfLine, PathsOfVersionsTwoToFour)
{
    LineProgram p;
    p.dirs = {"inc", "/usr/include"};
    p.files = {{"data", 1}, {"/abs/x.c", 1}, {"y.c", 0}, {"z.c", 9}, {"stdio.h", 2}};
    // File 0 is the unit itself, built from comp_dir and name with a / added because /src has
    // none. A relative name joins its directory, and a relative directory joins comp_dir. Index 0
    // and an index past the list (z.c with 9) both fall back to comp_dir, while an absolute name
    // or directory is used as it is.
    Table t(p, "/src", "main.c");
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 6; ++i) {
        paths.push_back(t.table.get_file(i)->path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/src/main.c", "/src/inc/data", "/abs/x.c", "/src/y.c", "/src/z.c",
                                               "/usr/include/stdio.h"}));
    // An absolute unit name is used without comp_dir.
    EXPECT_EQ(Table(p, "/src/", "/abs/main.c").table.get_file(0)->path, "/abs/main.c");
    // The table holds six entries, file 0 plus the five names, so index 6 is past the end.
    EXPECT_EQ(ErrorOf([&] { t.table.get_file(6); }), "other: file name index 6 exceeds file table size of 6");
}

TEST(DwarfLine, PathsOfVersionFiveAreKeptAsStored)
{
    LineProgram p;
    // In these lists, the directory part has one string-path field and one directory, "/c". The
    // file part has three fields; the middle one has the type ULEB128 0x81 0x40 (0x2001) and the
    // form data2, which covers the bytes 0xaa 0xbb and 0xcc 0xdd. Both files are in directory 0.
    p.version = 5;
    // A vendor content type between the path and the directory index is stepped over by its form.
    p.v5_lists = Bytes{1,
                       DW_LNCT_path,
                       DW_FORM_string,
                       1,
                       '/',
                       'c',
                       0,
                       3,
                       DW_LNCT_path,
                       DW_FORM_string,
                       0x81,
                       0x40,
                       DW_FORM_data2,
                       DW_LNCT_directory_index,
                       DW_FORM_udata,
                       2,
                       'a',
                       '.',
                       'c',
                       0,
                       0xaa,
                       0xbb,
                       0,
                       'i',
                       '/',
                       'b',
                       '.',
                       'h',
                       0,
                       0xcc,
                       0xdd,
                       0};
    p.program = {DW_LNS_copy, 0, 1, DW_LNE_end_sequence};
    Table t(p);
    // Version 5 files count from 0 and keep their stored names without joining a directory, so
    // file 1 is i/b.h even though directory 0 is /c.
    EXPECT_EQ(t.table.get_file(0)->path, "a.c");
    EXPECT_EQ(t.table.get_file(1)->path, "i/b.h");
    EXPECT_EQ(t.table.get_file(1)->directory_index, 0u);
    // The file register starts at 1, so both rows name i/b.h; they are at address 0 because the
    // program sets no address.
    EXPECT_EQ(Rows(t.table), (std::vector<std::string>{"0 i/b.h:1 stmt", "0 i/b.h:1 stmt end"}));
}

TEST(DwarfLine, MalformedTablesRaiseTheirErrors)
{
    // Each case starts from the default valid table ending in end_sequence and changes one thing.
    // comp_dir defaults to /src/, so only the "no comp dir" case reaches the empty-directory
    // check.
    struct Case {
        const char* name;
        std::function<void(LineProgram&)> change;
        const char* error;
        const char* comp_dir = "/src/";
    };
    const Bytes end = {0, 1, DW_LNE_end_sequence};
    // In "opcode length", standard opcode 2 (advance_pc) is declared with 2 operands instead of 1.
    // In "v5 endless entries", the single file field uses flag_present, which takes no bytes, and
    // the count of eight 0xff bytes and a 0x7f is 2^63 - 1, so the count itself must be checked
    // against the table's size. In "vendor standard opcode", opcode_base 14 makes 13 a standard
    // opcode that Build gives 0 operands.
    const Case cases[] = {
        {"version 1", [](LineProgram& p) { p.version = 1; }, "format_error: unknown line number table version 1"},
        {"version 6", [](LineProgram& p) { p.version = 6; }, "format_error: unknown line number table version 6"},
        {"max ops 0", [](LineProgram& p) { p.max_ops = 0; },
         "format_error: maximum_operations_per_instruction cannot be 0 in line number table"},
        {"line range 0", [](LineProgram& p) { p.line_range = 0; },
         "format_error: line_range cannot be 0 in line number table"},
        {"opcode base 0", [](LineProgram& p) { p.opcode_base = 0; },
         "format_error: opcode_base cannot be 0 in line number table"},
        {"opcode length", [](LineProgram& p) { p.opcode_lengths[1] = 2; },
         "format_error: expected 1 arguments for line number opcode 2, got 2"},
        {"no comp dir", [](LineProgram&) {}, "format_error: empty directory", ""},
        {"v5 two dir formats",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{2, DW_LNCT_path, DW_FORM_string, DW_LNCT_size, DW_FORM_udata};
         },
         "format_error: unexpected directory format entry count 2"},
        {"v5 dir strx3",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_path, DW_FORM_strx3};
         },
         "format_error: unexpected directory format entry form DW_FORM_strx3"},
        {"v5 dir type",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_size, DW_FORM_udata};
         },
         "format_error: unexpected directory format entry type DW_LNCT_size"},
        {"v5 no dirs",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_path, DW_FORM_string, 0};
         },
         "format_error: unexpected path count 0"},
        {"v5 no files",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_path, DW_FORM_string, 1, '/', 0, 1, DW_LNCT_path, DW_FORM_string, 0};
         },
         "format_error: unexpected path count 0"},
        {"v5 endless entries",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists =
                 Bytes{1,    DW_LNCT_path, DW_FORM_string, 1,    '/',  0,    1,    0x81, 0x40, DW_FORM_flag_present,
                       0xff, 0xff,         0xff,           0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
         },
         "format_error: path count 9223372036854775807 exceeds line number table"},
        {"v5 no file format",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_path, DW_FORM_string, 1, '/', 0, 0};
         },
         "format_error: unexpected file format entry count 0"},
        {"v5 md5 form",
         [](LineProgram& p) {
             p.version = 5;
             p.v5_lists = Bytes{1, DW_LNCT_path, DW_FORM_string, 1, '/', 0, 1, DW_LNCT_MD5, DW_FORM_data8};
         },
         "format_error: unexpected file format entry type DW_LNCT_md5 form DW_FORM_data8"},
        {"header length past end", [](LineProgram& p) { p.header_length = 0xffffffff; },
         "format_error: header_length exceeds line number table"},
        {"unit cut short",
         [](LineProgram& p) {
             // A unit_length of 12 covers the version, the 4-byte header_length and only 6 header
             // bytes, so reading the header runs past the unit's end.
             p.unit_length = 12;
             p.header_length = 4;
         },
         "other: cannot read past end of DWARF section"},
        {"no row at end",
         [](LineProgram& p) {
             // The program stops without an end_sequence, so its last state never becomes a row.
             p.program = {DW_LNS_advance_pc, 4};
         },
         "format_error: unexpected end of line table"},
        {"bad file index",
         [&](LineProgram& p) {
             // The default table has files 1 to 3, so index 7 is out of range.
             p.program = {DW_LNS_set_file, 7, DW_LNS_copy};
         },
         "format_error: bad file index 7 in line table"},
        {"vendor standard opcode",
         [](LineProgram& p) {
             p.opcode_base = 14;
             p.program = {13};
         },
         "format_error: unknown line number opcode (DW_LNS)0xd"},
        {"vendor extended opcode",
         [](LineProgram& p) {
             // 0x80 lies in the vendor extended-opcode range, while 5 in the next case is not
             // assigned, so the two get different errors.
             p.program = {0, 1, 0x80};
         },
         "other: vendor line number opcode (DW_LNE)0x80 not implemented"},
        {"unknown extended opcode",
         [](LineProgram& p) {
             p.program = {0, 1, 5};
         },
         "format_error: unknown line number opcode (DW_LNE)0x5"},
        {"extended opcode overruns",
         [](LineProgram& p) {
             // Length 1 covers only the opcode byte, so set_discriminator's operand lies outside
             // it.
             p.program = {0, 1, DW_LNE_set_discriminator, 3};
         },
         "format_error: extended line number opcode exceeded its size"},
        {"truncated operand",
         [](LineProgram& p) {
             // Length 9 promises an 8-byte address, but only two bytes follow.
             p.program = {0, 9, DW_LNE_set_address, 1, 2};
         },
         "other: cannot read past end of DWARF section"},
    };
    // Both construction and the full row walk run inside ErrorOf, so an error from either the
    // header or the program is caught.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineProgram p;
        p.program = end;
        c.change(p);
        EXPECT_EQ(ErrorOf([&] {
                      Table t(p, c.comp_dir);
                      Rows(t.table);
                  }),
                  c.error);
    }
}

TEST(DwarfLine, EmptyTables)
{
    // A default-constructed table has no section and gives no rows or lookups.
    line_table none;
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_EQ(none.find_address(0), none.end());

    // The default LineProgram has an empty program, so the header parses but no rows follow.
    LineProgram p;
    Table t(p);
    EXPECT_EQ(t.table.begin(), t.table.end());
    EXPECT_EQ(t.table.find_address(0), t.table.end());
}

// ---- Comparison with llvm-dwarfdump on binaries compiled at build time ----

// One line table as llvm-dwarfdump prints it.
struct DumpedTable {
    unsigned version = 0;
    // Keyed by the index printed in brackets, since older versions start their listed directories
    // at 1.
    std::map<unsigned, std::string> include_dirs;
    std::vector<std::pair<std::string, unsigned>> files; // name and directory index, in index order
    std::vector<std::string> rows;                       // "address line column file [stmt] [end]"
};

// Returns the text between the first and the last double quote on the line.
std::string Quoted(const std::string& line)
{
    size_t open = line.find('"');
    return line.substr(open + 1, line.rfind('"') - open - 1);
}

std::string RowText(std::uint64_t address, unsigned line, unsigned column, unsigned file, bool stmt, bool end)
{
    std::ostringstream row;
    row << std::hex << address << std::dec << " " << line << " " << column << " " << file << (stmt ? " stmt" : "")
        << (end ? " end" : "");
    return row.str();
}

// Parses llvm-dwarfdump --debug-line output into one DumpedTable per table offset. Lines before
// the first debug_line[...] header are skipped, and each later line is recognised by its first
// word.
std::map<std::uint64_t, DumpedTable> Dump(const std::string& path)
{
    std::map<std::uint64_t, DumpedTable> tables;
    DumpedTable* table = nullptr;
    std::istringstream in(CommandOutput("llvm-dwarfdump --debug-line " + path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.rfind("debug_line[", 0) == 0) {
            // "debug_line[" is 11 characters long; stoull in base 16 accepts the 0x prefix and
            // stops at the closing bracket.
            table = &tables[std::stoull(first.substr(11), nullptr, 16)];
        } else if (table == nullptr) {
            continue;
        } else if (first == "version:") {
            fields >> table->version;
        } else if (first.rfind("include_directories[", 0) == 0) {
            unsigned index = std::stoul(line.substr(line.find('[') + 1));
            table->include_dirs[index] = Quoted(line);
        } else if (first == "name:") {
            // A dir_index line follows its name line, so it fills in the file pushed last.
            table->files.push_back({Quoted(line), 0});
        } else if (first == "dir_index:") {
            fields >> table->files.back().second;
        } else if (first.rfind("0x", 0) == 0) {
            // A row line holds the address, line, column, file, isa and discriminator, followed by
            // flag words. isa and discriminator are read only to get past them to the flags.
            unsigned lineNo, column, file, isa, discriminator;
            fields >> lineNo >> column >> file >> isa >> discriminator;
            std::string flags((std::istreambuf_iterator<char>(fields)), std::istreambuf_iterator<char>());
            table->rows.push_back(RowText(std::stoull(first, nullptr, 16), lineNo, column, file,
                                          flags.find("is_stmt") != std::string::npos,
                                          flags.find("end_sequence") != std::string::npos));
        }
    }
    return tables;
}

class LineFixture : public ::testing::TestWithParam<const char*>
{
protected:
    // Pairs each compilation unit with its dumped table through DW_AT_stmt_list. The counts must
    // be equal and each unit offset must match exactly one table, so every dumped table is checked
    // against a parsed unit. A fatal assertion here keeps the test body from running.
    void SetUp() override
    {
        path = GetParam();
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        file = ::elf::elf(::elf::create_mmap_loader(fd));
        dw = dwarf(std::make_shared<elf::elf_loader<::elf::elf>>(file));
        dumped = Dump(path);
        ASSERT_FALSE(dumped.empty());
        ASSERT_EQ(dw.compilation_units().size(), dumped.size());
        for (const compilation_unit& cu : dw.compilation_units()) {
            std::uint64_t offset = cu.root()[DW_AT_stmt_list].as_sec_offset();
            ASSERT_EQ(dumped.count(offset), 1u);
            units[offset] = &cu;
        }
    }

    // Builds a table from the unit, whose directory and name the path checks depend on, and the
    // line section at the given offset.
    line_table Table(std::uint64_t offset) const
    {
        return line_table(*units.at(offset), dw.get_section(section_type::line), offset);
    }

    std::string path;
    ::elf::elf file;
    dwarf dw;
    std::map<std::uint64_t, DumpedTable> dumped;
    // Pointers into dw's unit list, valid as long as dw is not replaced.
    std::map<std::uint64_t, const compilation_unit*> units;
};

TEST_P(LineFixture, RowsAndPathsMatchLlvmDwarfdump)
{
    for (const auto& [offset, expected] : dumped) {
        SCOPED_TRACE(offset);
        line_table table = Table(offset);
        std::vector<std::string> rows;
        // Rows are compared in the same text form, so the reader's file_index must equal the file
        // number llvm-dwarfdump prints.
        for (const line_table::entry& e : table) {
            rows.push_back(RowText(e.address, e.line, e.column, e.file_index, e.is_stmt, e.end_sequence));
        }
        EXPECT_EQ(rows, expected.rows);
        std::vector<std::string> walked;
        table.for_each_row([&](const line_table::entry& e) {
            walked.push_back(RowText(e.address, e.line, e.column, e.file_index, e.is_stmt, e.end_sequence));
        });
        EXPECT_EQ(walked, expected.rows);

        // Version 5 keeps the paths as stored and counts files from 0; older versions count from 1 (0 is the
        // unit itself) and make every path absolute under the unit's directory.
        if (expected.version == 5) {
            for (unsigned i = 0; i < expected.files.size(); ++i) {
                EXPECT_EQ(table.get_file(i)->path, expected.files[i].first) << i;
            }
            continue;
        }
        // llvm-dwarfdump lists an older version's files from 1, so the i-th dumped name is file i
        // + 1.
        const compilation_unit& cu = *units.at(offset);
        std::string name = cu.name();
        EXPECT_EQ(table.get_file(0)->path, name[0] == '/' ? name : cu.comp_dir() + name);
        for (unsigned i = 0; i < expected.files.size(); ++i) {
            const auto& [name, dir] = expected.files[i];
            // include is the directory with a trailing /, empty for index 0. A relative include
            // goes under comp_dir, so x.c in directory inc gives comp_dir + "inc/x.c".
            std::string include = dir == 0 ? "" : expected.include_dirs.at(dir) + "/";
            std::string want = name[0] == '/' ? name : (include[0] == '/' ? include : cu.comp_dir() + include) + name;
            EXPECT_EQ(table.get_file(i + 1)->path, want) << i;
        }
    }
}

// The row that covers an address, found directly in llvm-dwarfdump's rows.
std::string Covering(const std::vector<std::string>& rows, std::uint64_t addr)
{
    // Row i covers the range from its own address up to the next row's address, unless it ends a
    // sequence. The last row covers nothing, and the first match in row order wins.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        std::uint64_t start = std::stoull(rows[i], nullptr, 16);
        std::uint64_t next = std::stoull(rows[i + 1], nullptr, 16);
        if (rows[i].find(" end") == std::string::npos && start <= addr && addr < next) {
            return rows[i];
        }
    }
    return "none";
}

TEST_P(LineFixture, FindAddressAgreesWithTheRows)
{
    for (const auto& [offset, expected] : dumped) {
        line_table table = Table(offset);
        std::vector<std::uint64_t> probes;
        for (const std::string& row : expected.rows) {
            std::uint64_t address = std::stoull(row, nullptr, 16);
            // Row starts, one byte into a row, sequence ends, and just before a row.
            probes.insert(probes.end(), {address, address + 1, address - 1});
        }
        ASSERT_FALSE(probes.empty());
        for (std::uint64_t addr : probes) {
            auto found = table.find_address(addr);
            std::string actual = found == table.end() ? "none"
                                                      : RowText(found->address, found->line, found->column,
                                                                found->file_index, found->is_stmt, found->end_sequence);
            // For a row at address 0, the address - 1 probe wraps to the largest address, which
            // both sides must report as uncovered.
            EXPECT_EQ(actual, Covering(expected.rows, addr)) << std::hex << addr;
        }
    }
}

// Each parameter is a fixture path. The name generator drops the extension and the directories,
// adds the prefix line_ when the path contains /line_fixtures/, and replaces every other
// non-alphanumeric character with _, since gtest names may hold only letters, digits and
// underscores. The prefix keeps the two mixed.so entries apart when only one path contains that
// directory.
INSTANTIATE_TEST_SUITE_P(Fixtures, LineFixture,
                         ::testing::Values(LINE_FIXTURE_DIR "/gcc2.so", LINE_FIXTURE_DIR "/gcc3.so",
                                           LINE_FIXTURE_DIR "/gcc4.so", LINE_FIXTURE_DIR "/gcc5.so",
                                           LINE_FIXTURE_DIR "/gcc5_64.so", LINE_FIXTURE_DIR "/clang4.so",
                                           LINE_FIXTURE_DIR "/clang5.so", LINE_FIXTURE_DIR "/be4.so",
                                           LINE_FIXTURE_DIR "/be5.so", LINE_FIXTURE_DIR "/mixed.so",
                                           DWARF_FIXTURE_DIR "/gcc-dwarf2.so", DWARF_FIXTURE_DIR "/gcc-dwarf3.so",
                                           DWARF_FIXTURE_DIR "/gcc-dwarf4.so", DWARF_FIXTURE_DIR "/gcc-dwarf5.so",
                                           DWARF_FIXTURE_DIR "/gcc-dwarf64.so", DWARF_FIXTURE_DIR "/gcc-types.so",
                                           DWARF_FIXTURE_DIR "/clang-dwarf4.so", DWARF_FIXTURE_DIR "/clang-dwarf5.so",
                                           DWARF_FIXTURE_DIR "/be64.so", DWARF_FIXTURE_DIR "/mixed.so"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.rfind('.'));
                             name = std::string(name.find("/line_fixtures/") != std::string::npos ? "line_" : "") +
                                    name.substr(name.rfind('/') + 1);
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

} // namespace
} // namespace dwarf
