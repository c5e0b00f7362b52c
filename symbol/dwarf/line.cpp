/*
 * Decodes a unit's line-number program from .debug_line into rows of source positions. read parses
 * a header of version 2 to 5 into a shared impl: the opcode parameters, the directory and file
 * lists and the offset where the opcodes begin. The template run then executes the line state
 * machine over a reader of raw bytes. An iterator calls it to decode one row per increment,
 * resuming from its saved position with its own registers, while for_each_row hands every row to a
 * callback from a private state. Running the program to its end marks the file list final, which
 * get_file relies on when asked for an index past the list.
 */
#include "symbol/dwarf/line.h"

#include <algorithm>
#include <cstring>

#include "symbol/dwarf/dwarf.h"
#include "symbol/elf/sig_handler.h"

namespace dwarf
{

// Shared by the table and its iterators, so every iterator refers to the same header and file
// list.
struct line_table::impl {
    // The table's own bytes, from its initial length field to its end; the offsets below count
    // into it.
    std::shared_ptr<::dwarf::section> section;
    // Offset of the first opcode, just past the header.
    std::uint64_t program_start = 0;
    std::uint8_t minimum_instruction_length = 0;
    std::uint8_t maximum_operations_per_instruction = 0;
    bool default_is_stmt = false;
    std::int8_t line_base = 0;
    std::uint8_t line_range = 0;
    std::uint8_t opcode_base = 0;
    // Indexed by opcode, with opcode_base entries; entry 0 stays 0.
    std::vector<std::uint8_t> standard_opcode_lengths;
    directory_format dir_format;
    file_format file_fmt;
    directory_list directories;
    file_list files;
    // Set once the program has been run to its end; after that get_file does not run it again.
    bool file_list_final = false;
    // ceil(2^24 / line_range): the quotient of a special opcode's 8-bit value by line_range is its product
    // with this shifted right by 24, exactly, without a division per row.
    std::uint64_t line_range_inverse = 0;
};

namespace
{

// Operand counts of the standard opcodes DW_LNS_copy (1) to DW_LNS_set_isa (12); index 0 is unused.
constexpr std::uint8_t KNOWN_OPCODE_LENGTHS[] = {0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

// The forms a path may use in a version 5 entry format.
bool IsStringForm(DW_FORM form)
{
    switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_strx:
    case DW_FORM_strp_sup:
    case DW_FORM_line_strp:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx4:
        return true;
    default:
        return false;
    }
}

// Whether a form may encode a content type. Content types outside the standard's accept any form,
// since read skips them by their form.
bool FormFits(DW_LNCT type, DW_FORM form)
{
    switch (type) {
    case DW_LNCT_path:
        return IsStringForm(form);
    case DW_LNCT_directory_index:
        return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_udata;
    case DW_LNCT_timestamp:
        return form == DW_FORM_data4 || form == DW_FORM_data8 || form == DW_FORM_block || form == DW_FORM_udata;
    case DW_LNCT_size:
        return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 || form == DW_FORM_data8 ||
               form == DW_FORM_udata;
    case DW_LNCT_MD5:
        return form == DW_FORM_data16;
    default:
        return true;
    }
}

format_entry ReadFormatEntry(cursor& cur)
{
    auto type = static_cast<DW_LNCT>(cur.uleb128());
    auto form = static_cast<DW_FORM>(cur.uleb128());
    return {type, form};
}

// Ensures a trailing slash so a name can be appended directly: "src" becomes "src/", "" becomes
// "/", and "src/" is kept.
std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// Copies the string the cursor yields for `form`, using the length it reports.
std::string ReadString(dwarf_cursor& cur, DW_FORM form)
{
    std::size_t length = 0;
    const char* text = cur.cstr(form, &length);
    return std::string(text, length);
}

// Reads a version 5 directory or file count; zero is refused.
std::uint64_t ReadCount(cursor& cur)
{
    std::uint64_t count = cur.uleb128();
    if (count == 0) {
        throw format_error("unexpected path count 0");
    }
    // An entry format may consist of forms that take no bytes at all; a count that more bytes than remain
    // cannot hold would otherwise make the reader add entries without end.
    std::uint64_t size = cur.get_section()->size();
    // Bytes left from the cursor to the table's end; with 10 left, a count above 10 is rejected.
    std::uint64_t left = cur.get_section_offset() < size ? size - cur.get_section_offset() : 0;
    if (count > left) {
        throw format_error("path count " + std::to_string(count) + " exceeds line number table");
    }
    return count;
}

} // namespace

// The bytes and the position live in locals of the decoding loop, so that they stay in registers
// while the loop writes the state machine's registers. The reads are the cursor's, with its checks and
// errors.
struct line_table::reader {
    const std::uint8_t* data;
    std::uint64_t size;
    // Offset into data; the iterator saves it between calls.
    std::uint64_t pos;
    byte_order order;
    unsigned address_size;

    bool end() const { return pos >= size; }
    std::uint8_t u8()
    {
        if (pos >= size)
            throw_underflow();
        return data[pos++];
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(decode_unsigned(data, size, pos, 2, order)); }
    std::uint64_t uleb128()
    {
        ::elf::install_parse_guards();
        return decode_uleb128(data, size, pos);
    }
    std::int64_t sleb128() { return decode_sleb128(data, size, pos); }
    // Only these four address sizes are decoded; any other throws std::runtime_error rather than
    // format_error.
    std::uint64_t address()
    {
        switch (address_size) {
        case 1:
        case 2:
        case 4:
        case 8:
            return decode_unsigned(data, size, pos, address_size, order);
        default:
            throw std::runtime_error("address size " + std::to_string(address_size) + " not supported");
        }
    }
    // Moves past a NUL-terminated string without copying it; pos ends one past the NUL.
    void skip_string()
    {
        const void* nul = pos < size ? std::memchr(data + pos, 0, size - pos) : nullptr;
        if (nul == nullptr)
            throw format_error("unterminated string");
        pos = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - data) + 1;
    }
};

// A version 5 directory entry must be exactly one path in a string form; read takes that form from
// entries[0].
void directory_format::init(cursor& cur)
{
    unsigned count = cur.fixed<std::uint8_t>();
    if (count != 1) {
        throw format_error("unexpected directory format entry count " + std::to_string(count));
    }
    format_entry e = ReadFormatEntry(cur);
    if (e.content_type != DW_LNCT_path) {
        throw format_error("unexpected directory format entry type " + to_string(e.content_type));
    }
    if (!IsStringForm(e.form)) {
        throw format_error("unexpected directory format entry form " + to_string(e.form));
    }
    entries.assign(1, e);
}

// Entries keep their declared order, since read decodes each file entry's fields in this order.
void file_format::init(cursor& cur)
{
    unsigned count = cur.fixed<std::uint8_t>();
    if (count == 0) {
        throw format_error("unexpected file format entry count 0");
    }
    entries.clear();
    for (unsigned i = 0; i < count; ++i) {
        format_entry e = ReadFormatEntry(cur);
        if (!FormFits(e.content_type, e.form)) {
            throw format_error("unexpected file format entry type " + to_string(e.content_type) + " form " +
                               to_string(e.form));
        }
        entries.push_back(e);
    }
}

// Directories of versions 2 to 4: entry 0 is the compilation directory, then each name up to an
// empty one, relative names resolved against it. With comp_dir "/w", "inc" becomes "/w/inc/" and
// "/usr/include" becomes "/usr/include/".
void directory_list::init(dwarf_cursor& cur, const std::string& comp_dir)
{
    if (comp_dir.empty()) {
        throw format_error("empty directory");
    }
    std::string base = WithSlash(comp_dir);
    push_back({base});
    for (std::string path = ReadString(cur, DW_FORM_string); !path.empty(); path = ReadString(cur, DW_FORM_string)) {
        push_back({WithSlash(path[0] == '/' ? path : base + path)});
    }
}

// Entry 0 is the unit's own file, so the header's first listed file gets index 1. Entries are read
// up to a 0 byte, and a relative path is joined with its directory: directory "/w/inc/" and "a.h"
// give "/w/inc/a.h", while an index past the directory list falls back to the compilation
// directory.
void file_list::init(dwarf_cursor& cur, const std::string& comp_dir, const std::string& name,
                     const directory_list& dirs)
{
    if (name.empty()) {
        throw format_error("empty file");
    }
    std::string base = WithSlash(comp_dir);
    file unit_file;
    unit_file.path = name[0] == '/' ? name : base + name;
    push_back(unit_file);
    while (*cur.peek(1) != 0) {
        file f;
        f.path = ReadString(cur, DW_FORM_string);
        f.directory_index = cur.uleb128();
        f.mtime = cur.uleb128();
        f.length = cur.uleb128();
        if (f.path[0] != '/') {
            f.path = (f.directory_index < dirs.size() ? dirs[f.directory_index].path : base) + f.path;
        }
        push_back(f);
    }
    // Consumes the 0 byte that ended the list.
    cur += 1;
}

line_table::line_table(const compilation_unit& cu, const std::shared_ptr<section>& debug_line, std::uint64_t offset)
    : m(std::make_shared<impl>())
{
    // Only tables before version 5 build their paths from the unit's name and directory, so a version 5 table
    // stays readable when the unit names itself in a form the reader cannot follow.
    read(
        &cu.get_dwarf(), cu.address_size(),
        [&cu] {
            return unit_paths{cu.comp_dir(), cu.name()};
        },
        debug_line, offset);
}

// The references are captured only for read, which runs within this constructor.
line_table::line_table(const dwarf* owner, unsigned address_size, const std::string& comp_dir, const std::string& name,
                       const std::shared_ptr<section>& debug_line, std::uint64_t offset)
    : m(std::make_shared<impl>())
{
    read(
        owner, address_size,
        [&] {
            return unit_paths{comp_dir, name};
        },
        debug_line, offset);
}

void line_table::read(const dwarf* owner, unsigned address_size, const std::function<unit_paths()>& paths,
                      const std::shared_ptr<section>& debug_line, std::uint64_t offset)
{
    ::elf::install_parse_guards();
    cursor outer(debug_line, offset);
    m->section = outer.subsection();
    // From here on, offsets count from the start of the table's own section.
    dwarf_cursor cur(owner, m->section);

    cur.skip_initial_length();
    unsigned version = cur.fixed<std::uint16_t>();
    if (version < 2 || version > 5) {
        throw format_error("unknown line number table version " + std::to_string(version));
    }
    if (version == 5) {
        // Version 5 states its own address size; older tables take the unit's.
        m->section->address_size = cur.fixed<std::uint8_t>();
        cur.fixed<std::uint8_t>(); // segment selector size, not used
    } else {
        m->section->address_size = address_size;
    }
    // header_length counts from the byte after itself: at offset 10 with header_length 30, the
    // program starts at 40. A sum that wraps or lands past the table is rejected.
    std::uint64_t header_length = cur.offset();
    m->program_start = cur.get_section_offset() + header_length;
    if (m->program_start < header_length || m->program_start > m->section->size()) {
        throw format_error("header_length exceeds line number table");
    }

    m->minimum_instruction_length = cur.fixed<std::uint8_t>();
    // Before version 4 the field is absent and one operation per instruction is implied.
    m->maximum_operations_per_instruction = version >= 4 ? cur.fixed<std::uint8_t>() : 1;
    if (m->maximum_operations_per_instruction == 0) {
        throw format_error("maximum_operations_per_instruction cannot be 0 in line number table");
    }
    m->default_is_stmt = cur.fixed<std::uint8_t>() != 0;
    m->line_base = cur.fixed<std::int8_t>();
    m->line_range = cur.fixed<std::uint8_t>();
    if (m->line_range == 0) {
        throw format_error("line_range cannot be 0 in line number table");
    }
    m->line_range_inverse = ((std::uint64_t(1) << 24) + m->line_range - 1) / m->line_range;
    m->opcode_base = cur.fixed<std::uint8_t>();
    if (m->opcode_base == 0) {
        throw format_error("opcode_base cannot be 0 in line number table");
    }

    // Only opcodes 1 to opcode_base - 1 have a length in the header, so an opcode_base of 10 reads
    // 9 lengths.
    m->standard_opcode_lengths.assign(m->opcode_base, 0);
    for (unsigned i = 1; i < m->opcode_base; ++i) {
        std::uint8_t length = cur.fixed<std::uint8_t>();
        // Opcodes beyond the standard's are the producer's own: their operand counts cannot be checked.
        if (i < std::size(KNOWN_OPCODE_LENGTHS) && length != KNOWN_OPCODE_LENGTHS[i]) {
            throw format_error("expected " + std::to_string(KNOWN_OPCODE_LENGTHS[i]) +
                               " arguments for line number opcode " + std::to_string(i) + ", got " +
                               std::to_string(length));
        }
        m->standard_opcode_lengths[i] = length;
    }

    // Older tables resolve their paths against the unit's directory and name; version 5 tables
    // keep directory and file paths exactly as stored.
    if (version < 5) {
        unit_paths unit = paths();
        m->directories.init(cur, unit.comp_dir);
        m->files.init(cur, unit.comp_dir, unit.name, m->directories);
        return;
    }

    m->dir_format.init(cur);
    ::elf::install_parse_guards();
    // Every directory is read with the single form the format declared.
    DW_FORM dir_form = m->dir_format.entries[0].form;
    for (std::uint64_t count = ReadCount(cur); count > 0; --count) {
        m->directories.push_back({ReadString(cur, dir_form)});
    }
    m->file_fmt.init(cur);
    ::elf::install_parse_guards();
    for (std::uint64_t count = ReadCount(cur); count > 0; --count) {
        file f;
        // Fields follow the declared format in order; an unhandled content type is skipped by its
        // form so the later fields stay aligned.
        for (const format_entry& e : m->file_fmt.entries) {
            switch (e.content_type) {
            case DW_LNCT_path:
                f.path = ReadString(cur, e.form);
                break;
            case DW_LNCT_directory_index:
                f.directory_index = cur.fixed<std::uint64_t>(e.form);
                break;
            case DW_LNCT_timestamp:
                f.mtime = cur.fixed<std::uint64_t>(e.form);
                break;
            case DW_LNCT_size:
                f.length = cur.fixed<std::uint64_t>(e.form);
                break;
            case DW_LNCT_MD5:
                // The digest pointer refers to the 16 bytes inside the table, which skip_form then
                // passes.
                f.md5 = cur.peek(16);
                cur.skip_form(e.form);
                break;
            default:
                cur.skip_form(e.form);
                break;
            }
        }
        m->files.push_back(f);
    }
}

line_table::iterator line_table::begin() const
{
    // Without an impl, both begin and end sit at position 0 and start finished.
    return iterator(this, m ? m->program_start : 0);
}

line_table::iterator line_table::end() const
{
    return iterator(this, m ? m->section->size() : 0);
}

// Scans consecutive row pairs and returns the row at or below addr whose successor lies above it;
// a row with end_sequence is never returned. With rows at 0x10 and 0x18, 0x14 gives the 0x10 row,
// and an address past every row gives end().
line_table::iterator line_table::find_address(std::uint64_t addr) const
{
    iterator last = end();
    iterator prev = begin();
    if (prev == last) {
        return last;
    }
    for (iterator it = std::next(prev); it != last; prev = it, ++it) {
        if (!prev->end_sequence && prev->address <= addr && addr < it->address) {
            return prev;
        }
    }
    return last;
}

const file* line_table::get_file(std::uint64_t index) const
{
    // Running the whole program once proves the file list complete (and the program readable).
    if (m && index >= m->files.size() && !m->file_list_final) {
        for_each_row([](const entry&) {});
        m->file_list_final = true;
    }
    std::size_t count = m ? m->files.size() : 0;
    // A table without an impl has a count of 0, so every index throws.
    if (index >= count) {
        throw std::out_of_range("file name index " + std::to_string(index) + " exceeds file table size of " +
                                std::to_string(count));
    }
    return &m->files[index];
}

// Clears every register, then takes is_stmt from the header's default, the state each sequence
// starts in.
void line_table::entry::reset(bool stmt)
{
    *this = entry();
    is_stmt = stmt;
}

std::string line_table::entry::get_description() const
{
    std::string text = file != nullptr ? file->path : "";
    if (line != 0) {
        text += ":" + std::to_string(line);
        if (column != 0) {
            text += ":" + std::to_string(column);
        }
    }
    return text;
}

// Decodes the first row at once, so a new iterator already holds one; with no impl it starts
// finished.
line_table::iterator::iterator(const line_table* owner, std::uint64_t pos) : table(owner->m), pos(pos)
{
    if (table) {
        registers.reset(table->default_is_stmt);
        ++*this;
    } else {
        done = true;
    }
}

// Executes opcodes from in.pos, writing rows into slot(). A row goes to on_row only when the next
// opcode is about to be read or the bytes end, so when the iterator's callback returns false the
// row stays in its slot and in.pos is just past the opcode that made it. Returns true when a row
// was handed over and false when no bytes remained; it throws when opcodes were read but none
// produced a row after them.
template <typename Slot, typename OnRow>
bool line_table::run(impl& t, reader& in, entry& registers, bool& stepped, Slot slot, OnRow on_row)
{
    // One function for the whole loop, so that the position and the table's values stay in registers.
    const std::uint8_t opcode_base = t.opcode_base;
    const std::uint64_t min_inst = t.minimum_instruction_length;
    const std::uint64_t max_ops = t.maximum_operations_per_instruction;
    // With max_ops 3, op_index 2 and advance 4, the 6 operations move the address by 2
    // instructions and leave op_index 0.
    auto advance_operations = [&](std::uint64_t advance) {
        // With one operation per instruction (all but VLIW targets) the operation index stays 0.
        if (max_ops == 1) {
            registers.address += min_inst * advance;
            return;
        }
        std::uint64_t ops = registers.op_index + advance;
        registers.address += min_inst * (ops / max_ops);
        registers.op_index = static_cast<std::uint32_t>(ops % max_ops);
    };
    bool emitted = false;
    // Copies the registers as a row, then clears the flags that hold for one row only.
    auto emit = [&] {
        slot() = registers;
        registers.discriminator = 0;
        registers.basic_block = false;
        registers.prologue_end = false;
        registers.epilogue_begin = false;
        emitted = true;
    };
    // Resolves the row's file and hands the row over; false when the caller wants no more rows.
    auto hand_over = [&] {
        entry& row = slot();
        if (row.file_index >= t.files.size()) {
            throw format_error("bad file index " + std::to_string(row.file_index) + " in line table");
        }
        row.file = &t.files[row.file_index];
        return on_row();
    };
    // Records whether any opcode was read in this call.
    stepped = false;
    while (!in.end()) {
        if (emitted) {
            if (!hand_over()) {
                return true;
            }
            emitted = false;
        }
        stepped = true;
        std::uint8_t opcode = in.u8();
        if (opcode >= opcode_base) {
            unsigned adjusted = opcode - opcode_base;
            // With opcode_base 13, line_base -5 and line_range 14, opcode 75 gives adjusted 62,
            // advance 4 and remainder 6, so the line grows by 1 and the address by 4 instructions.
            auto advance = static_cast<unsigned>((adjusted * t.line_range_inverse) >> 24);
            unsigned remainder = adjusted - advance * t.line_range;
            // Unsigned arithmetic: a crafted table may wrap the line register, never overflow a signed one.
            registers.line += static_cast<std::uint32_t>(t.line_base + static_cast<int>(remainder));
            advance_operations(advance);
            emit();
            continue;
        }
        switch (opcode) {
        case 0: {
            // An extended opcode: a ULEB128 length, then the sub-opcode and its operands within
            // that length.
            std::uint64_t length = in.uleb128();
            // min keeps the limit from wrapping when the length is huge.
            std::uint64_t limit = in.pos + std::min(length, in.size);
            auto sub = static_cast<DW_LNE>(in.u8());
            switch (sub) {
            case DW_LNE_end_sequence:
                registers.end_sequence = true;
                emit();
                // The emitted row keeps end_sequence; only the registers start over for the next
                // sequence.
                registers.reset(t.default_is_stmt);
                break;
            case DW_LNE_set_address:
                registers.address = in.address();
                registers.op_index = 0;
                break;
            case DW_LNE_define_file:
                // The file definition is read past but not added to the file list.
                in.skip_string();
                in.uleb128();
                in.uleb128();
                in.uleb128();
                break;
            case DW_LNE_set_discriminator:
                registers.discriminator = static_cast<std::uint32_t>(in.uleb128());
                break;
            default:
                if (sub >= DW_LNE_lo_user) {
                    throw std::runtime_error("vendor line number opcode " + to_string(sub) + " not implemented");
                }
                throw format_error("unknown line number opcode " + to_string(sub));
            }
            if (in.pos > limit) {
                throw format_error("extended line number opcode exceeded its size");
            }
            break;
        }
        case DW_LNS_copy:
            emit();
            break;
        case DW_LNS_advance_pc:
            advance_operations(in.uleb128());
            break;
        case DW_LNS_advance_line:
            registers.line += static_cast<std::uint32_t>(in.sleb128());
            break;
        case DW_LNS_set_file:
            // Clamping keeps an oversize index out of range, so it fails at hand-over instead of
            // wrapping onto a valid file.
            registers.file_index = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.uleb128(), UINT32_MAX));
            break;
        case DW_LNS_set_column:
            registers.column = static_cast<std::uint32_t>(in.uleb128());
            break;
        case DW_LNS_negate_stmt:
            registers.is_stmt = !registers.is_stmt;
            break;
        case DW_LNS_set_basic_block:
            registers.basic_block = true;
            break;
        case DW_LNS_const_add_pc:
            // The advance of special opcode 255: with opcode_base 13 and line_range 14, (255 - 13)
            // / 14 = 17.
            advance_operations((255u - opcode_base) / t.line_range);
            break;
        case DW_LNS_fixed_advance_pc:
            // The 16-bit operand is added as is, not scaled by minimum_instruction_length.
            registers.address += in.u16();
            registers.op_index = 0;
            break;
        case DW_LNS_set_prologue_end:
            registers.prologue_end = true;
            break;
        case DW_LNS_set_epilogue_begin:
            registers.epilogue_begin = true;
            break;
        case DW_LNS_set_isa:
            registers.isa = static_cast<std::uint32_t>(in.uleb128());
            break;
        default:
            throw format_error("unknown line number opcode " + to_string(static_cast<DW_LNS>(opcode)));
        }
    }
    // Opcodes were read but none after them produced a row, so the program ends without closing
    // its last row.
    if (stepped && !emitted) {
        throw format_error("unexpected end of line table");
    }
    if (stepped) {
        // Every opcode has run, so no later row can name a file beyond the list.
        t.file_list_final = true;
    }
    if (emitted) {
        hand_over();
    }
    // True when the last row was handed over; the next call then finds no bytes and returns false.
    return emitted;
}

// Rebuilds a reader at the saved position and continues with the iterator's own registers, which
// persist between calls. The row lands in current, and the callback returning false stops after
// one row; past the last row the iterator becomes done.
line_table::iterator& line_table::iterator::operator++()
{
    impl& t = *table;
    const section& bytes = *t.section;
    reader in{bytes.begin, bytes.size(), pos, bytes.order, bytes.address_size};
    bool stepped = false;
    auto slot = [this]() -> entry& { return current; };
    if (!run(t, in, registers, stepped, slot, [] { return false; })) {
        done = true;
    }
    // Clamped so that the saved position never passes the table's end.
    pos = std::min(in.pos, in.size);
    return *this;
}

// Runs the whole program with its own registers and row, apart from any iterator, passing each row
// to visit.
void line_table::for_each_row(const std::function<void(const entry&)>& visit) const
{
    if (!m) {
        return;
    }
    const section& bytes = *m->section;
    reader in{bytes.begin, bytes.size(), m->program_start, bytes.order, bytes.address_size};
    entry registers;
    registers.reset(m->default_is_stmt);
    entry row;
    bool stepped = false;
    auto slot = [&]() -> entry& { return row; };
    run(*m, in, registers, stepped, slot, [&] {
        visit(row);
        return true;
    });
}

} // namespace dwarf
