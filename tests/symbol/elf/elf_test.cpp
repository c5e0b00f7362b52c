/*
 * Tests the elf reader on images built in memory and on prebuilt fixture binaries. Image writes a
 * small ELF file field by field in any class and byte order. Open passes those bytes through a
 * memfd into the mmap loader, and the elf object built on that loader is then queried for its
 * header, segments, sections and symbols. The crafted cases damage one Image field at a time and
 * check, for every layout, the exact exception text raised either while constructing or in a later
 * call. The fixture tests parse readelf's wide output for each binary and compare it row by row
 * with what the reader reports.
 */
#include "symbol/elf/elf.h"

#include "tests/symbol/command_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

using elf::elfclass;
using elf::elfdata;

// A small ELF image written field by field in a chosen class and byte order, with overrides that damage it.
// Layout: header, one program header, .shstrtab, .strtab, .symtab, .text bytes, then the section headers
// [0] null, [1] .shstrtab, [2] .strtab, [3] .symtab, [4] .bss (NOBITS), [5] .text.
struct Image {
    elfclass cls = elfclass::_64;
    elfdata order = elfdata::lsb;
    unsigned char magic3 = 'F';
    unsigned char identVersion = 1;
    // When set, these replace only the class and order bytes in ident, while the body is still
    // written using cls and order, so an invalid byte can be planted without disturbing the rest
    // of the layout.
    std::optional<unsigned char> rawClass, rawOrder;
    std::uint32_t version = 1;
    // Unset overrides fall back to the offsets and counts that Build computes. Set ones are
    // written as given, which lets a case point a table past the end of the file.
    std::optional<std::uint64_t> phoff, shoff, symtabOffset;
    std::optional<std::uint16_t> phentsize, shentsize, shnum, shstrndx;
    std::optional<std::uint32_t> symtabLink, textName;
    std::uint64_t symtabExtra = 0; // bytes of a partial record after the whole ones
    std::uint64_t textFlags = 6;
    // Drops the last byte of SHSTRTAB, which is the terminator of ".text", so that name runs off
    // the end of the table.
    bool shstrtabUnterminated = false;
    // Applied after everything, including the section table, has been written.
    std::optional<size_t> truncateTo;

    // Names start at offsets 1, 11, 19, 27 and 32. sizeof counts the implicit final terminator,
    // which gives 38 bytes, so offset 38 is the first one past the table.
    static constexpr const char SHSTRTAB[] = "\0.shstrtab\0.strtab\0.symtab\0.bss\0.text";
    // "main" starts at offset 1 and "helper" at offset 6, matching the name fields of the symbol
    // records below.
    static constexpr const char STRTAB[] = "\0main\0helper";

    std::vector<unsigned char> Build() const
    {
        bool wide = cls == elfclass::_64;
        // Per-class sizes of the file header, program header, section header and symbol entry.
        size_t ehsize = wide ? 64 : 52, phsize = wide ? 56 : 32, shsize = wide ? 64 : 40, symsize = wide ? 24 : 16;
        std::vector<unsigned char> out;
        auto put = [&](int width, std::uint64_t value) {
            for (int i = 0; i < width; ++i) {
                int shift = order == elfdata::msb ? (width - 1 - i) * 8 : i * 8;
                out.push_back(static_cast<unsigned char>(value >> shift));
            }
        };
        auto word = [&](std::uint64_t value) { put(wide ? 8 : 4, value); };

        // Worked for 64-bit with no extra bytes: .shstrtab at 120 (38 bytes), .strtab at 158 (13
        // bytes), .symtab at 171 (72 bytes), .text at 243 (16 bytes), the section table at 259,
        // and a total of 643.
        size_t shstrOff = ehsize + phsize;
        size_t shstrLen = sizeof(SHSTRTAB) - (shstrtabUnterminated ? 1 : 0);
        size_t strOff = shstrOff + shstrLen;
        size_t symOff = strOff + sizeof(STRTAB);
        size_t symLen = 3 * symsize + symtabExtra;
        size_t textOff = symOff + symLen;
        size_t shOff = textOff + 16;
        // The size before any truncation. The load segment's file size uses it, so the segment
        // covers the whole untruncated image.
        size_t total = shOff + 6 * shsize;

        const unsigned char ident[16] = {0x7f,
                                         'E',
                                         'L',
                                         magic3,
                                         rawClass.value_or(static_cast<unsigned char>(cls)),
                                         rawOrder.value_or(static_cast<unsigned char>(order)),
                                         identVersion};
        // Ident bytes after the version stay zero, because the aggregate initialiser leaves them
        // zero.
        out.assign(std::begin(ident), std::end(ident));
        put(2, 3);    // ET_DYN
        put(2, 0xb7); // EM_AARCH64
        put(4, version);
        word(0x401000);
        word(phoff.value_or(ehsize));
        word(shoff.value_or(shOff));
        put(4, 0x5);
        put(2, ehsize);
        put(2, phentsize.value_or(phsize));
        put(2, 1);
        put(2, shentsize.value_or(shsize));
        put(2, shnum.value_or(6));
        put(2, shstrndx.value_or(1));

        put(4, 1); // PT_LOAD
        // 64-bit program headers carry p_flags as the second word; 32-bit ones carry it after the
        // two size words.
        if (wide) {
            put(4, 5);
        }
        word(0);
        word(0x400000);
        word(0x400000);
        word(total);
        // Memory size exceeds file size by 0x100, which the test reads back through mem_size.
        word(total + 0x100);
        if (!wide) {
            put(4, 5);
        }
        word(0x1000);

        out.insert(out.end(), SHSTRTAB, SHSTRTAB + shstrLen);
        out.insert(out.end(), STRTAB, STRTAB + sizeof(STRTAB));
        auto symbol = [&](std::uint32_t name, unsigned char info, std::uint16_t shndx, std::uint64_t value,
                          std::uint64_t size) {
            put(4, name);
            if (!wide) {
                put(4, value);
                put(4, size);
            }
            put(1, info);
            put(1, 0);
            put(2, shndx);
            if (wide) {
                put(8, value);
                put(8, size);
            }
        };
        // Symbol 0 is an all-zero entry.
        symbol(0, 0, 0, 0, 0);
        symbol(1, 0x12, 5, 0x401000, 0x20); // main: GLOBAL FUNC
        symbol(6, 0x02, 5, 0x401020, 0x10); // helper: LOCAL FUNC
        // These partial-record bytes sit between the symbols and .text. symLen includes them, so
        // the .symtab size is not a multiple of the entry size.
        out.resize(out.size() + symtabExtra, 0xee);
        out.resize(out.size() + 16, 0x90);

        auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t flags, std::uint64_t addr,
                           std::uint64_t offset, std::uint64_t size, std::uint32_t link, std::uint32_t info,
                           std::uint64_t entsize) {
            put(4, name);
            put(4, type);
            word(flags);
            word(addr);
            word(offset);
            word(size);
            put(4, link);
            put(4, info);
            // Every section is written with alignment 1.
            word(1);
            word(entsize);
        };
        section(0, 0, 0, 0, 0, 0, 0, 0, 0);
        section(1, 3, 0, 0, shstrOff, shstrLen, 0, 0, 0);
        section(11, 3, 0, 0, strOff, sizeof(STRTAB), 0, 0, 0);
        // The link defaults to index 2, the .strtab, which is where the symbol names are looked
        // up.
        section(19, 2, 0, 0, symtabOffset.value_or(symOff), symLen, symtabLink.value_or(2), 2, symsize);
        // The offset 0xffffffff lies beyond any image Build makes, which the test accepts only
        // because a NOBITS section has no file bytes to load.
        section(27, 8, 3, 0x402000, 0xffffffff, 0x100, 0, 0, 0);
        section(textName.value_or(32), 1, textFlags, 0x401000, textOff, 16, 0, 0, 0);
        // Applied last, so truncation can also cut into the section table.
        if (truncateTo) {
            out.resize(*truncateTo);
        }
        return out;
    }
};

// Writes the bytes into an anonymous memory file and hands its descriptor to the mmap loader,
// which closes it on success.
std::shared_ptr<elf::loader> LoaderOf(const std::vector<unsigned char>& bytes)
{
    int fd = memfd_create("elf-test", 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return elf::create_mmap_loader(fd);
}

elf::elf Open(const Image& image)
{
    // Build runs on every call, so damage applied to the Image beforehand appears in the bytes.
    return elf::elf(LoaderOf(image.Build()));
}

// Every hand-made and crafted case runs in all four combinations of class and byte order.
const std::pair<elfclass, elfdata> LAYOUTS[] = {
    {elfclass::_64, elfdata::lsb},
    {elfclass::_64, elfdata::msb},
    {elfclass::_32, elfdata::lsb},
    {elfclass::_32, elfdata::msb},
};

std::string LayoutName(elfclass cls, elfdata order)
{
    return std::string(cls == elfclass::_64 ? "64" : "32") + (order == elfdata::lsb ? "-lsb" : "-msb");
}

TEST(Elf, ReadsHandMadeFileOfEveryClassAndOrder)
{
    for (auto [cls, order] : LAYOUTS) {
        SCOPED_TRACE(LayoutName(cls, order));
        Image image;
        image.cls = cls;
        image.order = order;
        // Five stray bytes after the three symbols check that a partial record is ignored rather
        // than read as a fourth symbol.
        image.symtabExtra = 5;
        elf::elf file = Open(image);

        const elf::Ehdr& hdr = file.get_hdr();
        EXPECT_EQ(file.get_class(), cls);
        EXPECT_EQ(file.get_data(), order);
        EXPECT_EQ(hdr.e_type, 3);
        EXPECT_EQ(hdr.e_machine, 0xb7);
        EXPECT_EQ(hdr.e_entry, 0x401000u);
        EXPECT_EQ(hdr.e_flags, 5u);
        EXPECT_EQ(hdr.e_shnum, 6);

        ASSERT_EQ(file.segments().size(), 1u);
        const elf::segment& load = file.get_segment(0);
        EXPECT_EQ(load.get_hdr().p_flags, 5u);
        EXPECT_EQ(load.get_hdr().p_vaddr, 0x400000u);
        EXPECT_EQ(load.mem_size(), load.file_size() + 0x100);
        // The segment starts at file offset 0, so its data begins with the ELF magic.
        EXPECT_EQ(memcmp(load.data(),
                         "\x7f"
                         "ELF",
                         4),
                  0);
        // Index 1 is past the single program header, so an invalid segment comes back instead of
        // an exception.
        EXPECT_FALSE(file.get_segment(1).valid());

        std::vector<std::string> names;
        for (const elf::section& s : file.sections()) {
            names.push_back(s.get_name());
        }
        // Section 0 is the null section, whose name is empty.
        EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".strtab", ".symtab", ".bss", ".text"}));

        const elf::section& bss = file.get_section(".bss");
        EXPECT_EQ(bss.data(), nullptr); // its offset lies beyond the file, but NOBITS has nothing to load
        EXPECT_EQ(bss.size(), 0x100u);
        EXPECT_EQ(memcmp(file.get_section(".text").data(), "\x90\x90\x90\x90", 4), 0);
        EXPECT_FALSE(file.get_section(".data").valid());
        // Only indexes 0 to 5 exist, so 6 yields an invalid section.
        EXPECT_FALSE(file.get_section(6).valid());

        // The trailing partial record is not a symbol.
        std::vector<std::string> symbols;
        for (const elf::sym& s : file.get_section(".symtab").as_symtab()) {
            const elf::Sym& r = s.record();
            std::ostringstream row;
            // std::hex stays in effect for the rest of the row, and binding and type print back to
            // back, so main shows "12" (binding 1, type 2).
            row << s.get_name() << " " << std::hex << r.st_value << " " << r.st_size << " " << int(r.binding())
                << int(r.type()) << " " << r.st_shndx;
            symbols.push_back(row.str());
        }
        EXPECT_EQ(symbols, (std::vector<std::string>{" 0 0 00 0", "main 401000 20 12 5", "helper 401020 10 02 5"}));
    }
}

TEST(Elf, FileWithoutSectionsIsAccepted)
{
    Image image;
    // With no sections, the wild shoff and shstrndx must not be checked during construction.
    image.shnum = 0;
    image.shstrndx = 77;
    image.shoff = 0xffffffffffff0000;
    elf::elf file = Open(image);
    EXPECT_TRUE(file.sections().empty());
    EXPECT_FALSE(file.get_section(".text").valid());
    EXPECT_FALSE(file.get_section(0).valid());
}

TEST(Elf, PiecesDoNotKeepTheFileAlive)
{
    std::weak_ptr<elf::loader> source;
    elf::section text;
    {
        elf::elf file = Open(Image());
        source = file.get_loader();
        text = file.get_section(".text");
        ASSERT_NE(text.data(), nullptr);
    }
    // The elf and its loader have gone out of scope. The expired weak pointer shows the section
    // copy held no strong reference to the loader, yet the copy still reports itself valid.
    EXPECT_TRUE(source.expired());
    EXPECT_TRUE(text.valid());
}

// damage edits the Image (null leaves it intact), use runs on the successfully constructed file
// (null tests construction only), and error is the expected ErrorOf text.
struct CraftedCase {
    const char* name;
    std::function<void(Image&)> damage;
    std::function<void(const elf::elf&)> use; // after a successful construction
    const char* error;
};

// The error an action raises, as "<kind>: <message>", or "" when it raises none.
std::string ErrorOf(const std::function<void()>& action)
{
    // The specific kinds are tried first, so "other" covers only exceptions that match none of
    // them.
    try {
        action();
    } catch (const std::range_error& e) {
        return std::string("range_error: ") + e.what();
    } catch (const elf::format_error& e) {
        return std::string("format_error: ") + e.what();
    } catch (const elf::section_type_mismatch& e) {
        return std::string("section_type_mismatch: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

TEST(Elf, CraftedFilesRaiseTheirErrors)
{
    // Added to any nonzero table offset this wraps past 2^64, so the loader must detect overflow
    // rather than only compare offset plus size.
    const std::uint64_t HUGE_OFFSET = 0xfffffffffffffff0;
    // Six bytes are too few for the ident, and 40 bytes cut into the file header. A shstrndx of 6
    // equals shnum. "cut section table" builds once to learn the full size and drops one byte.
    // textName 38 is the first offset past the 38-byte .shstrtab. With the terminator removed,
    // ".text" at 32 runs to the table end. A shstrndx of 0 names the null section, which is not a
    // string table.
    const CraftedCase cases[] = {
        {"six bytes", [](Image& i) { i.truncateTo = 6; }, nullptr, "range_error: offset exceeds file size"},
        {"bad magic", [](Image& i) { i.magic3 = 'X'; }, nullptr, "format_error: bad ELF magic number"},
        {"ident version", [](Image& i) { i.identVersion = 2; }, nullptr, "format_error: unknown ELF version"},
        {"class 3", [](Image& i) { i.rawClass = 3; }, nullptr, "format_error: bad ELF class"},
        {"order 0", [](Image& i) { i.rawOrder = 0; }, nullptr, "format_error: bad ELF data order"},
        {"cut header", [](Image& i) { i.truncateTo = 40; }, nullptr, "range_error: offset exceeds file size"},
        {"e_version", [](Image& i) { i.version = 0; }, nullptr, "format_error: bad section ELF version"},
        {"shstrndx", [](Image& i) { i.shstrndx = 6; }, nullptr, "format_error: bad section name string table index"},
        {"shentsize", [](Image& i) { i.shentsize = 12; }, nullptr, "format_error: bad section header entry size"},
        {"phentsize", [](Image& i) { i.phentsize = 8; }, nullptr, "format_error: bad program header entry size"},
        {"cut section table", [](Image& i) { i.truncateTo = i.Build().size() - 1; }, nullptr,
         "range_error: offset exceeds file size"},
        {"section table wraps", [&](Image& i) { i.shoff = HUGE_OFFSET; }, nullptr,
         "range_error: offset exceeds file size"},
        {"program table wraps", [&](Image& i) { i.phoff = HUGE_OFFSET; }, nullptr,
         "range_error: offset exceeds file size"},
        {"symtab beyond file", [&](Image& i) { i.symtabOffset = HUGE_OFFSET; },
         [](const elf::elf& f) { f.get_section(3).as_symtab(); }, "range_error: offset exceeds file size"},
        {"symtab link out of range", [](Image& i) { i.symtabLink = 40; },
         [](const elf::elf& f) { f.get_section(3).as_symtab(); },
         "section_type_mismatch: cannot use section as strtab"},
        {"symtab link to itself", [](Image& i) { i.symtabLink = 3; },
         [](const elf::elf& f) { f.get_section(3).as_symtab(); },
         "section_type_mismatch: cannot use section as strtab"},
        {"strtab as symtab", nullptr, [](const elf::elf& f) { f.get_section(2).as_symtab(); },
         "section_type_mismatch: cannot use section as symtab"},
        {"name past table", [](Image& i) { i.textName = 38; }, [](const elf::elf& f) { f.get_section(5).get_name(); },
         "range_error: string offset 38 exceeds section size"},
        {"name far past table", [](Image& i) { i.textName = 0xffffffff; },
         [](const elf::elf& f) { f.get_section(".text"); },
         "range_error: string offset 4294967295 exceeds section size"},
        {"unterminated name", [](Image& i) { i.shstrtabUnterminated = true; },
         [](const elf::elf& f) { f.get_section(5).get_name(); }, "format_error: unterminated string"},
        {"no name table", [](Image& i) { i.shstrndx = 0; }, [](const elf::elf& f) { f.get_section(".text"); },
         "section_type_mismatch: cannot use section as strtab"},
        {"compressed", [](Image& i) { i.textFlags = 0x800; }, [](const elf::elf& f) { f.get_section(5).data(); },
         "format_error: compressed sections are not supported"},
    };
    for (auto [cls, order] : LAYOUTS) {
        for (const CraftedCase& c : cases) {
            SCOPED_TRACE(LayoutName(cls, order) + " " + c.name);
            Image image;
            image.cls = cls;
            image.order = order;
            if (c.damage) {
                c.damage(image);
            }
            // Construction happens inside run, so ErrorOf catches errors from both Open and use.
            auto run = [&] {
                elf::elf file = Open(image);
                if (c.use) {
                    c.use(file);
                }
            };
            EXPECT_EQ(ErrorOf(run), c.error);
        }
    }
}

TEST(Elf, StringTableBounds)
{
    const char bytes[] = "abc\0de";
    // The table spans six bytes: "abc", a NUL, then "de". The literal's own final NUL is excluded,
    // so "de" has no terminator inside the table.
    elf::strtab table(elf::elf(), bytes, sizeof(bytes) - 1);
    size_t length = 0;
    EXPECT_STREQ(table.get(0, &length), "abc");
    EXPECT_EQ(length, 3u);
    // Offset 3 is the NUL itself, giving an empty string. Offset 4 starts "de", which reaches the
    // end without a NUL. Offset 6 equals the size and is out of range.
    EXPECT_EQ(table.get(3), "");
    EXPECT_EQ(ErrorOf([&] { table.get(4); }), "format_error: unterminated string");
    EXPECT_EQ(ErrorOf([&] { table.get(6); }), "range_error: string offset 6 exceeds section size");
    // A default table has size 0, so even offset 0 is out of range.
    EXPECT_EQ(ErrorOf([] { elf::strtab().get(0); }), "range_error: string offset 0 exceeds section size");
}

// ---- Comparison with readelf on binaries compiled at build time ----

std::vector<std::string> Tokens(const std::string& line)
{
    // Extraction skips runs of whitespace, so leading or repeated spaces produce no empty tokens.
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;) {
        tokens.push_back(token);
    }
    return tokens;
}

bool IsHex(const std::string& text, size_t minLength)
{
    // Accepts only lowercase hex digits, as readelf prints them, with at least minLength
    // characters; a 0x prefix fails.
    return text.size() >= minLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t Hex(const std::string& text)
{
    // Base-16 stoull also accepts a leading 0x and stops at the first non-hex character, such as a
    // trailing comma.
    return std::stoull(text, nullptr, 16);
}

std::string SegmentFlags(std::uint32_t flags)
{
    // Bits 4, 2 and 1 map to R, W and E in readelf's order, so 5 gives "RE".
    return std::string((flags & 4) ? "R" : "") + ((flags & 2) ? "W" : "") + ((flags & 1) ? "E" : "");
}

class ReadelfFixture : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        // ELF_FIXTURE_DIR comes from the build. Probing with fopen turns a missing fixture into an
        // assertion failure that names the path.
        path = std::string(ELF_FIXTURE_DIR) + "/" + GetParam();
        FILE* probe = fopen(path.c_str(), "rb");
        ASSERT_NE(probe, nullptr) << path;
        fclose(probe);
        file = elf::elf(elf::create_mmap_loader(open(path.c_str(), O_RDONLY)));
    }

    std::string path;
    elf::elf file;
};

TEST_P(ReadelfFixture, HeaderMatches)
{
    std::map<std::string, std::string> fields;
    // Each "Key: value" line becomes a map entry keyed by the text before the first colon, with
    // leading spaces trimmed.
    std::istringstream in(CommandOutput("readelf -hW " + path));
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        size_t start = line.find_first_not_of(' ');
        size_t value = line.find_first_not_of(' ', colon + 1);
        // Lines with no colon, or with nothing after it, are skipped.
        if (colon != std::string::npos && value != std::string::npos) {
            fields[line.substr(start, colon - start)] = line.substr(value);
        }
    }
    const elf::Ehdr& h = file.get_hdr();
    EXPECT_EQ(fields["Class"], file.get_class() == elfclass::_64 ? "ELF64" : "ELF32");
    EXPECT_NE(fields["Data"].find(file.get_data() == elfdata::lsb ? "little endian" : "big endian"), std::string::npos);
    EXPECT_EQ(Hex(fields["Entry point address"]), h.e_entry);
    // stoull reads the leading number and ignores the "(bytes into file)" text after it.
    EXPECT_EQ(std::stoull(fields["Start of program headers"]), h.e_phoff);
    EXPECT_EQ(std::stoull(fields["Start of section headers"]), h.e_shoff);
    EXPECT_EQ(Hex(Tokens(fields["Flags"])[0]), h.e_flags);
    EXPECT_EQ(std::stoul(fields["Size of this header"]), h.e_ehsize);
    EXPECT_EQ(std::stoul(fields["Size of program headers"]), h.e_phentsize);
    EXPECT_EQ(std::stoul(fields["Number of program headers"]), h.e_phnum);
    EXPECT_EQ(std::stoul(fields["Size of section headers"]), h.e_shentsize);
    EXPECT_EQ(std::stoul(fields["Number of section headers"]), h.e_shnum);
    EXPECT_EQ(std::stoul(fields["Section header string table index"]), h.e_shstrndx);
}

TEST_P(ReadelfFixture, SectionsMatch)
{
    std::vector<std::string> expected, actual;
    std::istringstream in(CommandOutput("readelf -SW " + path));
    for (std::string line; std::getline(in, line);) {
        size_t close = line.find(']');
        // Only rows of the form "  [ n] ..." describe sections; the "[Nr]" heading row also starts
        // that way and is skipped.
        if (line.find("  [") != 0 || close == std::string::npos || line.find("[Nr]") != std::string::npos) {
            continue;
        }
        auto tokens = Tokens(line.substr(close + 1));
        // The type is the token before the address, offset, size and entry-size columns.
        size_t type = 0;
        // The null section has no name, so its type is token 0, while a named section's type is
        // token 1. The four numeric columns are recognised by their minimum hex widths of 8, 6, 6
        // and 2.
        while (type + 4 < tokens.size() && !(IsHex(tokens[type + 1], 8) && IsHex(tokens[type + 2], 6) &&
                                             IsHex(tokens[type + 3], 6) && IsHex(tokens[type + 4], 2))) {
            ++type;
        }
        // The flags column can be empty, so link, info and alignment are taken as the last three
        // tokens. With empty flags, alignment sits at type + 7, which must exist.
        ASSERT_LT(type + 7, tokens.size()) << line;
        std::ostringstream row;
        // The hex columns are rewritten in decimal so they match the reader's values, which the
        // stream prints in decimal.
        row << (type == 1 ? tokens[0] : "") << " " << Hex(tokens[type + 1]) << " " << Hex(tokens[type + 2]) << " "
            << Hex(tokens[type + 3]) << " " << Hex(tokens[type + 4]) << " " << tokens[tokens.size() - 3] << " "
            << tokens[tokens.size() - 2] << " " << tokens[tokens.size() - 1] << " "
            << (tokens[type] == "NOBITS" ? "nobits" : "");
        expected.push_back(row.str());
    }
    for (const elf::section& s : file.sections()) {
        const elf::Shdr& h = s.get_hdr();
        std::ostringstream row;
        row << s.get_name() << " " << h.sh_addr << " " << h.sh_offset << " " << h.sh_size << " " << h.sh_entsize << " "
            << h.sh_link << " " << h.sh_info << " " << h.sh_addralign << " "
            << (h.sh_type == elf::SHT_NOBITS && s.data() == nullptr ? "nobits" : "");
        actual.push_back(row.str());
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(actual, expected);
}

TEST_P(ReadelfFixture, SegmentsMatch)
{
    std::vector<std::string> expected, actual;
    std::istringstream in(CommandOutput("readelf -lW " + path));
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Program Headers:") == 0) {
            inTable = true;
            continue;
        }
        auto tokens = Tokens(line);
        if (!inTable || tokens.empty()) {
            // Before the heading inTable stays false; the first blank line after the heading ends
            // the table.
            inTable = inTable && !tokens.empty();
            continue;
        }
        // Program header rows have at least eight tokens and a 0x offset in token 1; the column
        // heading and other lines fail this test.
        if (tokens.size() < 8 || tokens[1].find("0x") != 0) {
            continue;
        }
        std::string flags;
        // Flags lie between MemSiz and Align and can span several tokens, such as "R" and "E", so
        // they are joined.
        for (size_t i = 6; i + 1 < tokens.size(); ++i) {
            flags += tokens[i];
        }
        std::ostringstream row;
        row << Hex(tokens[1]) << " " << Hex(tokens[2]) << " " << Hex(tokens[3]) << " " << Hex(tokens[4]) << " "
            << Hex(tokens[5]) << " " << flags << " " << Hex(tokens.back());
        expected.push_back(row.str());
    }
    for (const elf::segment& s : file.segments()) {
        const elf::Phdr& h = s.get_hdr();
        std::ostringstream row;
        row << h.p_offset << " " << h.p_vaddr << " " << h.p_paddr << " " << s.file_size() << " " << s.mem_size() << " "
            << SegmentFlags(h.p_flags) << " " << h.p_align;
        actual.push_back(row.str());
    }
    EXPECT_EQ(actual, expected);
}

TEST_P(ReadelfFixture, FunctionSymbolsMatch)
{
    std::map<std::string, std::vector<std::string>> expected, actual;
    std::istringstream in(CommandOutput("readelf -sW " + path));
    std::string table;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Symbol table '") == 0) {
            // 14 is the length of "Symbol table '", and the table name ends at the next quote.
            table = line.substr(14, line.find('\'', 14) - 14);
            continue;
        }
        auto tokens = Tokens(line);
        // The columns are Num:, Value, Size, Type, Bind, Vis, Ndx and Name; only FUNC rows that
        // include a name token are compared.
        if (tokens.size() < 8 || tokens[3] != "FUNC") {
            continue;
        }
        // UND and ABS become 0 and 65521 (0xfff1), the raw st_shndx values the reader returns.
        std::string ndx = tokens[6] == "UND" ? "0" : tokens[6] == "ABS" ? "65521" : tokens[6];
        std::string bind = tokens[4] == "LOCAL" ? "0" : tokens[4] == "GLOBAL" ? "1" : tokens[4] == "WEAK" ? "2" : "?";
        // readelf prints large sizes in hex with a 0x prefix and small ones in decimal.
        std::uint64_t size = tokens[2].find("0x") == 0 ? Hex(tokens[2]) : std::stoull(tokens[2]);
        // readelf appends the symbol version to dynamic symbols; .symtab names may hold '@' themselves.
        std::string name = table == ".dynsym" ? tokens[7].substr(0, tokens[7].find('@')) : tokens[7];
        expected[table].push_back(name + " " + std::to_string(Hex(tokens[1])) + " " + std::to_string(size) + " " +
                                  bind + " " + ndx);
    }
    // Only SYMTAB and DYNSYM sections are read, grouped by section name to match readelf's
    // per-table grouping.
    for (const elf::section& s : file.sections()) {
        std::uint32_t type = s.get_hdr().sh_type;
        if (type != elf::SHT_SYMTAB && type != elf::SHT_DYNSYM) {
            continue;
        }
        for (const elf::sym& symbol : s.as_symtab()) {
            const elf::Sym& r = symbol.record();
            if (r.type() == elf::STT_FUNC) {
                actual[s.get_name()].push_back(symbol.get_name() + " " + std::to_string(r.st_value) + " " +
                                               std::to_string(r.st_size) + " " + std::to_string(r.binding()) + " " +
                                               std::to_string(r.st_shndx));
            }
        }
    }
    EXPECT_EQ(actual, expected);
    // The "stripped" fixture must lack .symtab; every other fixture must have one containing at
    // least one function symbol.
    bool stripped = std::string(GetParam()) == "stripped";
    EXPECT_EQ(file.get_section(".symtab").valid(), !stripped);
    if (!stripped) {
        EXPECT_NE(expected[".symtab"].size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadelfFixture,
                         ::testing::Values("pie", "nopie", "shared.so", "stripped", "elf32", "be64.so", "be32.so"),
                         [](const auto& info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so everything from the first dot is dropped, turning "shared.so"
                             // into "shared".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
