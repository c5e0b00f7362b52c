// The line-number tables of .debug_line, DWARF versions 2 to 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "symbol/dwarf/cursor.h"

namespace dwarf
{

class compilation_unit;
class dwarf;

// One (content type, form) pair of a version 5 directory or file entry format.
struct format_entry {
    DW_LNCT content_type;
    DW_FORM form;
};

class format
{
public:
    virtual ~format() = default;
    // Reads the format description at the cursor and checks it.
    virtual void init(cursor& cur) = 0;

    std::vector<format_entry> entries;
};

class directory_format : public format
{
public:
    void init(cursor& cur) override;
};

class file_format : public format
{
public:
    void init(cursor& cur) override;
};

struct directory {
    std::string path;
};

struct file {
    std::string path;
    std::uint64_t directory_index = 0;
    std::uint64_t mtime = 0;
    std::uint64_t length = 0;
    const std::uint8_t* md5 = nullptr; // the 16 bytes inside the section, when the entry has them
};

class directory_list : public std::vector<directory>
{
public:
    // Versions 2 to 4: directory 0 is `comp_dir`, then the header's include directories, each ending in "/"
    // and made absolute under `comp_dir`.
    void init(dwarf_cursor& cur, const std::string& comp_dir);
};

class file_list : public std::vector<file>
{
public:
    // Versions 2 to 4: file 0 is the unit's `name`, then the header's files, made absolute under their
    // directory (or `comp_dir` when the index names none).
    void init(dwarf_cursor& cur, const std::string& comp_dir, const std::string& name, const directory_list& dirs);
};

class line_table
{
public:
    struct entry {
        std::uint64_t address = 0;
        std::uint32_t op_index = 0;
        const ::dwarf::file* file = nullptr;
        std::uint32_t file_index = 1;
        std::uint32_t line = 1;
        std::uint32_t column = 0;
        bool is_stmt = false;
        bool basic_block = false;
        bool end_sequence = false;
        bool prologue_end = false;
        bool epilogue_begin = false;
        std::uint32_t isa = 0;
        std::uint32_t discriminator = 0;

        void reset(bool is_stmt);
        // "path:line:column", leaving out a line or column of 0.
        std::string get_description() const;
    };

    class iterator;

    // The empty table.
    line_table() = default;
    // Decodes the header of the unit's table at `offset` of .debug_line.
    line_table(const compilation_unit& cu, const std::shared_ptr<section>& debug_line, std::uint64_t offset);
    // The same from the unit's values: its file, address size, compilation directory ("" or ending in "/")
    // and name.
    line_table(const dwarf* owner, unsigned address_size, const std::string& comp_dir, const std::string& name,
               const std::shared_ptr<section>& debug_line, std::uint64_t offset);

    bool valid() const { return static_cast<bool>(m); }
    iterator begin() const;
    iterator end() const;
    // The row whose address range [its address, the next row's address) holds `addr`, or end().
    iterator find_address(std::uint64_t addr) const;
    const ::dwarf::file* get_file(std::uint64_t index) const;
    // Gives every row to `visit`, in table order: the rows and errors of an iteration from begin() to
    // end() (an error after the rows before it), at a fraction of the cost per row.
    void for_each_row(const std::function<void(const entry&)>& visit) const;

private:
    struct impl;
    struct reader;

    // Executes opcodes at the reader's position until `on_row` returns false, or the program ends;
    // `stepped` tells whether any opcode ran. Each row emitted goes to the entry `slot()` gives, where
    // its file is resolved before `on_row` is called. True when it stopped at a row.
    template <typename Slot, typename OnRow>
    static bool run(impl& t, reader& in, entry& registers, bool& stepped, Slot slot, OnRow on_row);
    struct unit_paths {
        std::string comp_dir;
        std::string name;
    };

    void read(const dwarf* owner, unsigned address_size, const std::function<unit_paths()>& paths,
              const std::shared_ptr<section>& debug_line, std::uint64_t offset);

    std::shared_ptr<impl> m;
};

class line_table::iterator
{
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const entry*;
    using reference = const entry&;

    iterator(const line_table* table, std::uint64_t pos);

    const entry& operator*() const { return current; }
    const entry* operator->() const { return &current; }
    iterator& operator++();
    iterator operator++(int)
    {
        iterator previous = *this;
        ++*this;
        return previous;
    }
    // Equal at the same position of the same table. The row emitted by the program's last opcode stands at the
    // end position too, but still holds that row, so it differs from end().
    bool operator==(const iterator& other) const
    {
        return table == other.table && pos == other.pos && done == other.done;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

private:
    std::shared_ptr<line_table::impl> table;
    entry current;
    entry registers;
    // Offset of the next opcode.
    std::uint64_t pos;
    bool done = false;
};

} // namespace dwarf
