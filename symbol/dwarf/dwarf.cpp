/*
 * Opens DWARF data through a loader and splits .debug_info into compilation units at construction;
 * on first request it splits .debug_types into type units keyed by signature. dwarf and unit
 * objects share implementation objects, and units kept in the file's tables hold a weak handle
 * back to the file. Each unit's header is parsed when the unit is built, while its abbreviations,
 * root DIE and line table are read on first use and cached in its impl. Sections other than info
 * and abbrev are loaded on demand and cached by type. Mappings between section types and ELF
 * section names, and an ELF-backed loader, close the file.
 */
#include "symbol/dwarf/dwarf.h"

#include <cstring>
#include <map>
#include <unordered_map>

#include "symbol/dwarf/accessors.h"
#include "symbol/dwarf/line.h"

namespace dwarf
{

struct dwarf::impl {
    std::shared_ptr<loader> source;
    std::shared_ptr<section> info_section;
    std::shared_ptr<section> abbrev_section;
    std::vector<compilation_unit> compilation_units;
    // An unordered_map keeps element addresses across rehashing, so the self pointers taken into
    // it stay valid as more units are inserted.
    std::unordered_map<std::uint64_t, type_unit> type_units;
    // Set only after the whole section has been parsed; a throw partway leaves it false, and the
    // next call clears the map and starts over.
    bool type_units_read = false;
    // Optional sections, filled in by has_section; a section the loader lacks is never stored.
    std::map<section_type, std::shared_ptr<section>> sections;
};

// Shared by every copy of one unit, so caches filled through one copy serve them all.
struct unit::impl {
    dwarf file;
    std::uint64_t offset = 0;
    unsigned version = 0;
    std::shared_ptr<section> unit_section;
    std::uint64_t debug_abbrev_offset = 0;
    // Counted from the start of the unit's bytes, like every DIE offset.
    std::uint64_t root_die_offset = 0;
    std::uint64_t type_signature = 0;
    std::uint64_t type_offset = 0;
    die root;
    die type;
    line_table lines;
    bool abbrevs_read = false;
    // A dense table, indexed by code: each declared code's entry, built from where its declaration lies
    // in .debug_abbrev on first use (null until then); NO_DECLARATION for codes not declared. An entry
    // stays where it was built, as DIEs point at it.
    static constexpr std::uint64_t NO_DECLARATION = UINT64_MAX;
    // Exactly one lookup scheme is in use after force_abbrevs: this dense table together with
    // abbrev_offsets when the table is non-empty, otherwise abbrev_index.
    std::vector<std::unique_ptr<abbrev_entry>> abbrev_table;
    std::vector<std::uint64_t> abbrev_offsets;
    std::unordered_map<std::uint64_t, abbrev_entry> abbrev_index;
    // The copy of the unit kept in the file's tables, once there is one.
    const unit* self = nullptr;

    void force_abbrevs();
    // The DIE in `slot`, read at `off` the first time.
    const die& cached_die(die& slot, std::uint64_t off, const unit* owner);
};

namespace
{

// DWARF 5 unit types whose headers carry more fields after the abbreviation offset.
constexpr std::uint8_t DW_UT_type = 0x02;
constexpr std::uint8_t DW_UT_skeleton = 0x04;
constexpr std::uint8_t DW_UT_split_compile = 0x05;
constexpr std::uint8_t DW_UT_split_type = 0x06;

// Example: version 4 stored as bytes 04 00 reads as 4 in LSB order, and its swap 1024 is not
// smaller, giving lsb. Stored as 00 04, it reads as 1024 and its swap 4 is smaller, giving msb.
byte_order detect_byte_order(const void* data, std::size_t size)
{
    cursor probe(std::make_shared<section>(section_type::info, data, size));
    // An initial length of 0xffffffff, the same in either byte order, marks the 64-bit format,
    // whose real 8-byte length is skipped here.
    if (probe.fixed<std::uint32_t>() == 0xffffffff)
        probe.fixed<std::uint64_t>();
    // Versions are small numbers: read in the wrong order, one looks larger than with its bytes
    // swapped.
    std::uint16_t version = probe.fixed<std::uint16_t>();
    std::uint16_t swapped = static_cast<std::uint16_t>((version << 8) | (version >> 8));
    return swapped < version ? byte_order::msb : byte_order::lsb;
}

} // namespace

// .debug_info and .debug_abbrev are required, and every section takes the byte order detected from
// the first unit header.
dwarf::dwarf(const std::shared_ptr<loader>& l)
{
    auto im = std::make_shared<impl>();
    im->source = l;
    std::size_t size = 0;
    const void* data = l->load(section_type::info, &size);
    if (!data)
        throw format_error("required .debug_info section missing");
    byte_order order = detect_byte_order(data, size);
    im->info_section = std::make_shared<section>(section_type::info, data, size, order);
    data = l->load(section_type::abbrev, &size);
    if (!data)
        throw format_error("required .debug_abbrev section missing");
    im->abbrev_section = std::make_shared<section>(section_type::abbrev, data, size, order);

    // m has to be set before the units are built, since each unit copies a weak handle made from
    // it.
    m = symfile::SharedWeakPImpl<impl>(im);
    dwarf weak_copy;
    weak_copy.m = m.make_weak();
    cursor units(im->info_section);
    // Each unit's constructor parses its header; subsection is called here only to step the cursor
    // to the next unit.
    while (!units.end()) {
        im->compilation_units.emplace_back(weak_copy, units.get_section_offset());
        units.subsection();
    }
    // emplace_back may reallocate and move earlier units, so self pointers are set only once the
    // vector is complete.
    for (compilation_unit& cu : im->compilation_units)
        cu.m->self = &cu;
}

dwarf::impl& dwarf::get_impl() const
{
    impl* p = m.get();
    // A null pointer means the object holds only a weak handle whose file has gone away.
    if (!p)
        throw std::logic_error("DWARF file object no longer exists");
    return *p;
}

const std::vector<compilation_unit>& dwarf::compilation_units() const
{
    // Returns an empty list instead of throwing once the file is gone.
    static const std::vector<compilation_unit> none;
    impl* p = m.get();
    return p ? p->compilation_units : none;
}

bool dwarf::has_section(section_type type) const
{
    impl& im = get_impl();
    // Both were required by the constructor, so they always exist.
    if (type == section_type::info || type == section_type::abbrev)
        return true;
    if (im.sections.count(type))
        return true;
    std::size_t size = 0;
    const void* data = im.source->load(type, &size);
    if (!data)
        return false;
    // A loaded section takes the byte order of .debug_info; a missing one is not cached, so every
    // call asks the loader again.
    im.sections[type] = std::make_shared<section>(type, data, size, im.info_section->order);
    return true;
}

std::shared_ptr<section> dwarf::get_section(section_type type) const
{
    impl& im = get_impl();
    if (type == section_type::info)
        return im.info_section;
    if (type == section_type::abbrev)
        return im.abbrev_section;
    if (!has_section(type)) {
        const char* name = elf::section_type_to_name(type);
        // The message uses the ELF section name, or to_string of the type when no ELF name exists.
        throw format_error((name ? std::string(name) : to_string(type)) + " section missing");
    }
    return im.sections[type];
}

// The first call parses every unit of .debug_types and throws format_error if that section is
// missing.
const type_unit& dwarf::get_type_unit(std::uint64_t type_signature) const
{
    impl& im = get_impl();
    if (!im.type_units_read) {
        im.type_units.clear();
        std::shared_ptr<section> types = get_section(section_type::types);
        // The table is kept inside the file, so its units hold the weak-only handle.
        dwarf weak_copy;
        weak_copy.m = m.make_weak();
        cursor c(types);
        while (!c.end()) {
            type_unit tu(weak_copy, c.get_section_offset());
            // When two units share a signature, the later one replaces the earlier.
            auto it = im.type_units.insert_or_assign(tu.get_type_signature(), tu).first;
            // The map holds a copy of tu that shares its impl, so the impl's self pointer now
            // names the stored copy.
            it->second.m->self = &it->second;
            c.subsection();
        }
        im.type_units_read = true;
    }
    auto it = im.type_units.find(type_signature);
    if (it == im.type_units.end())
        throw std::out_of_range("type signature 0x" + to_hex(type_signature));
    return it->second;
}

unit::~unit() = default;

const dwarf& unit::get_dwarf() const
{
    return m->file;
}

std::uint64_t unit::get_section_offset() const
{
    return m->offset;
}

unsigned unit::version() const
{
    return m->version;
}

const std::shared_ptr<section>& unit::data() const
{
    return m->unit_section;
}

const unit* unit::canonical() const
{
    // die equality compares owner pointers, so DIEs read through any copy of a unit use the
    // table's copy to compare equal.
    return m->self ? m->self : this;
}

// Example of the dense/sparse choice: codes 1 to 10 declared once give highest 10 and n 10; 10 <=
// 20 and 100 < 150, so an 11-slot table is used. Codes 1 and 3 give highest 3 and n 2; 3 <= 4, but
// 30 < 30 fails, so the map is used. Codes 1 and 1000 fail the first test.
void unit::impl::force_abbrevs()
{
    if (abbrevs_read)
        return;
    abbrev_table.clear();
    abbrev_index.clear();
    abbrev_offsets.clear();
    // Every declaration is read once here, so that a damaged one fails the table as a whole; dense
    // tables keep where each declaration lies and build its entry when a DIE first uses it (a unit read
    // for its root DIE alone uses one).
    std::shared_ptr<section> abbrevs = file.get_section(section_type::abbrev);
    cursor c(abbrevs, debug_abbrev_offset);
    struct declaration {
        std::uint64_t code;
        std::uint64_t offset;
    };
    std::vector<declaration> declarations;
    std::uint64_t highest = 0;
    for (;;) {
        std::uint64_t offset = c.get_section_offset();
        // A code of 0 ends this unit's declarations.
        std::uint64_t code = abbrev_entry::skip(&c);
        if (code == 0)
            break;
        if (code > highest)
            highest = code;
        declarations.push_back({code, offset});
    }
    // A repeated code replaces the earlier entry. Dense tables are indexed directly; the first test
    // keeps the vector small for crafted codes (a dense table has fewer distinct codes than entries).
    if (highest <= 2 * declarations.size()) {
        // abbrev_offsets is sized highest + 1 so that a code indexes it directly. A repeated code
        // overwrites the earlier offset, and n counts only distinct codes.
        abbrev_offsets.assign(highest + 1, NO_DECLARATION);
        std::uint64_t n = 0;
        for (const declaration& d : declarations) {
            n += abbrev_offsets[d.code] == NO_DECLARATION ? 1 : 0;
            abbrev_offsets[d.code] = d.offset;
        }
        if (highest <= 2 * n && highest * 10 < n * 15) {
            abbrev_table.resize(highest + 1);
            abbrevs_read = true;
            return;
        }
        // Emptied so that sparse mode leaves no dense data behind.
        abbrev_offsets.clear();
    }
    // In sparse mode every entry is built up front and stored by code.
    for (const declaration& d : declarations) {
        cursor at(abbrevs, d.offset);
        abbrev_entry entry;
        entry.read(&at);
        abbrev_index.insert_or_assign(d.code, std::move(entry));
    }
    abbrevs_read = true;
}

const abbrev_entry& unit::get_abbrev(std::uint64_t code) const
{
    m->force_abbrevs();
    // In the dense case an entry is built on its first lookup and lives in its own allocation, so
    // references handed out earlier stay valid.
    if (!m->abbrev_table.empty()) {
        if (code < m->abbrev_table.size() && m->abbrev_offsets[code] != impl::NO_DECLARATION) {
            std::unique_ptr<abbrev_entry>& entry = m->abbrev_table[code];
            if (!entry) {
                auto built = std::make_unique<abbrev_entry>();
                cursor at(m->file.get_section(section_type::abbrev), m->abbrev_offsets[code]);
                built->read(&at);
                entry = std::move(built);
            }
            return *entry;
        }
    } else {
        auto it = m->abbrev_index.find(code);
        if (it != m->abbrev_index.end())
            return it->second;
    }
    // Thrown for a code that was never declared, including one beyond the dense table's size.
    throw format_error("unknown abbrev code 0x" + to_hex(code));
}

const die& unit::impl::cached_die(die& slot, std::uint64_t off, const unit* owner)
{
    // The DIE is read once into the slot, and later calls return the cached copy.
    if (!slot.valid()) {
        force_abbrevs();
        die d(owner);
        d.read(off);
        slot = d;
    }
    return slot;
}

const die& unit::root() const
{
    // Read with the canonical unit as owner, so the cached root compares equal to the same DIE
    // reached through any copy.
    return m->cached_die(m->root, m->root_die_offset, canonical());
}

// Headers of versions 2 to 4 hold length, version, abbreviation offset and address size. Version 5
// holds length, version, unit type, address size and abbreviation offset, followed by fields that
// depend on the unit type. Any other version throws format_error.
compilation_unit::compilation_unit(const dwarf& file, std::uint64_t offset)
{
    cursor in_file(file.get_section(section_type::info), offset);
    std::shared_ptr<section> unit_section = in_file.subsection();
    // The cursor spans the unit's own bytes, so root_die_offset counts from the unit's start, as
    // die::read expects.
    cursor c(unit_section);
    c.skip_initial_length();
    std::uint16_t version = c.fixed<std::uint16_t>();
    if (version < 2 || version > 5)
        throw format_error("unknown compilation unit version " + std::to_string(version));
    std::uint64_t abbrev_offset;
    unsigned address_size;
    if (version == 5) {
        std::uint8_t unit_type = c.fixed<std::uint8_t>();
        address_size = c.fixed<std::uint8_t>();
        abbrev_offset = c.offset();
        // Type units carry their signature and type offset, skeleton and split units their
        // object id; the root DIE follows them.
        if (unit_type == DW_UT_type || unit_type == DW_UT_split_type) {
            // An 8-byte type signature followed by a section-offset-sized type offset, both
            // skipped.
            c.fixed<std::uint64_t>();
            c.offset();
        } else if (unit_type == DW_UT_skeleton || unit_type == DW_UT_split_compile) {
            // An 8-byte unit id, skipped.
            c.fixed<std::uint64_t>();
        }
    } else {
        abbrev_offset = c.offset();
        address_size = c.fixed<std::uint8_t>();
    }
    // Stored on the unit's section so that address reads within this unit use this width.
    unit_section->address_size = address_size;
    m = std::make_shared<impl>();
    m->file = file;
    m->offset = offset;
    m->version = version;
    m->unit_section = unit_section;
    m->debug_abbrev_offset = abbrev_offset;
    // The root DIE begins right after the header.
    m->root_die_offset = c.get_section_offset();
}

unsigned compilation_unit::address_size() const
{
    return m->unit_section->address_size;
}

std::string compilation_unit::name() const
{
    return at_name(root());
}

std::string compilation_unit::comp_dir() const
{
    const die& r = root();
    if (!r.has(DW_AT_comp_dir))
        return "";
    std::string dir = at_comp_dir(r);
    // A trailing '/' lets a relative file name be appended directly; an absent attribute yields an
    // empty string.
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

const line_table& compilation_unit::get_line_table() const
{
    // A valid table is decoded only once and then returned from the cache.
    if (m->lines.valid())
        return m->lines;
    const die& r = root();
    // Without a statement list or a name, an empty table is returned.
    if (!r.has(DW_AT_stmt_list) || !r.has(DW_AT_name))
        return m->lines;
    std::shared_ptr<section> debug_line;
    try {
        debug_line = m->file.get_section(section_type::line);
    } catch (const format_error&) {
        return m->lines;
    }
    // A failed decode leaves the table empty, so that the next call tries again.
    m->lines = line_table(*this, debug_line, r[DW_AT_stmt_list].as_sec_offset());
    return m->lines;
}

// Accepts only the version 4 .debug_types layout: length, version, abbreviation offset, address
// size, 8-byte signature and type offset.
type_unit::type_unit(const dwarf& file, std::uint64_t offset)
{
    if (!file.has_section(section_type::types))
        throw format_error(std::string(".debug_types") + " section missing");
    cursor in_file(file.get_section(section_type::types), offset);
    std::shared_ptr<section> unit_section = in_file.subsection();
    cursor c(unit_section);
    c.skip_initial_length();
    std::uint16_t version = c.fixed<std::uint16_t>();
    if (version != 4)
        throw format_error("unknown type unit version " + std::to_string(version));
    m = std::make_shared<impl>();
    m->debug_abbrev_offset = c.offset();
    unit_section->address_size = c.fixed<std::uint8_t>();
    m->type_signature = c.fixed<std::uint64_t>();
    m->type_offset = c.offset();
    m->version = version;
    m->file = file;
    m->offset = offset;
    m->unit_section = unit_section;
    m->root_die_offset = c.get_section_offset();
}

std::uint64_t type_unit::get_type_signature() const
{
    return m->type_signature;
}

const die& type_unit::type() const
{
    // type_offset counts from the unit's start, so this is the DIE the signature names.
    return m->cached_die(m->type, m->type_offset, canonical());
}

namespace elf
{

const char* section_type_to_name(section_type type)
{
#define QX_SECTION_NAME_CASE(name, code, elf_name)                                                                     \
    case section_type::name:                                                                                           \
        return elf_name;
    // QX_DWARF_SECTIONS expands to one case per section type; any type outside that list gets
    // nullptr.
    switch (type) {
        QX_DWARF_SECTIONS(QX_SECTION_NAME_CASE)
    }
    return nullptr;
}

bool section_name_to_type(const char* name, section_type* type)
{
#define QX_SECTION_NAME_MATCH(enumerator, code, elf_name)                                                              \
    if (std::strcmp(name, elf_name) == 0) {                                                                            \
        *type = section_type::enumerator;                                                                              \
        return true;                                                                                                   \
    }
    // Compares name against every known ELF name in turn and leaves *type untouched when none
    // matches.
    QX_DWARF_SECTIONS(QX_SECTION_NAME_MATCH)
    return false;
}

// Returns nullptr for a type without an ELF name, an absent section, or one without data;
// *size_out is written only on success.
const void* elf_loader<::elf::elf>::load(section_type section, std::size_t* size_out)
{
    const char* name = section_type_to_name(section);
    if (!name)
        return nullptr;
    const ::elf::section& sec = file.get_section(name);
    if (!sec.valid())
        return nullptr;
    const void* data = sec.data();
    if (!data)
        return nullptr;
    *size_out = sec.size();
    return data;
}

} // namespace elf

} // namespace dwarf
