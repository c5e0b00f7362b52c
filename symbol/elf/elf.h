#pragma once

#include "symbol/elf/data.h"
#include "symbol/elf/mmap_loader.h"
#include "symbol/elf/shared_weak_pimpl.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace elf
{

class section;
class segment;
class strtab;
class symtab;

// An ELF file of either class and byte order, its headers presented in the canonical records. Sections,
// segments and tables made from it hold weak-only handles: the caller keeps this object alive while it
// uses anything taken from it.
class elf
{
public:
    elf() = default;
    // Reads and checks the file header and both header tables; contents are loaded on first use.
    explicit elf(const std::shared_ptr<loader>& source);

    bool valid() const { return static_cast<bool>(m); }
    const Ehdr& get_hdr() const;
    elfclass get_class() const { return static_cast<elfclass>(get_hdr().e_ident[4]); }
    elfdata get_data() const { return static_cast<elfdata>(get_hdr().e_ident[5]); }
    std::shared_ptr<loader> get_loader() const;

    const std::vector<section>& sections() const;
    const std::vector<segment>& segments() const;
    // An index past the table, or a name no section has, gives the empty section (or segment).
    const section& get_section(unsigned index) const;
    const section& get_section(const std::string& name) const;
    const segment& get_segment(unsigned index) const;

    // `size` bytes at `offset` of the file, checked against its end.
    const void* load(std::uint64_t offset, std::uint64_t size) const;

private:
    struct impl;
    impl& get_impl() const;

    symfile::SharedWeakPImpl<impl> m;
};

class section
{
public:
    // The empty section: no header, no name, no contents.
    section() = default;
    // `hdr` points at a raw section header of the file's class and byte order.
    section(const elf& file, const void* hdr);

    bool valid() const { return static_cast<bool>(m); }
    const Shdr& get_hdr() const;
    // Null for a NOBITS section; format_error for a compressed one, whose bytes are not the plain contents.
    const void* data() const;
    std::size_t size() const;
    const char* get_name(std::size_t* len_out) const;
    std::string get_name() const;
    strtab as_strtab() const;
    symtab as_symtab() const;

private:
    struct impl;
    std::shared_ptr<impl> m;
};

class segment
{
public:
    segment() = default;
    segment(const elf& file, const void* hdr);

    bool valid() const { return static_cast<bool>(m); }
    const Phdr& get_hdr() const;
    const void* data() const;
    std::size_t file_size() const;
    std::size_t mem_size() const;

private:
    struct impl;
    std::shared_ptr<impl> m;
};

class strtab
{
public:
    strtab() = default;
    strtab(const elf& file, const void* data, std::size_t size);

    // The NUL-terminated string at `offset`; its length without the NUL goes to `len_out` when given.
    const char* get(std::uint64_t offset, std::size_t* len_out) const;
    std::string get(std::uint64_t offset) const;

private:
    struct impl;
    std::shared_ptr<impl> m;
};

class sym
{
public:
    // `data` points at a raw symbol record of the file's class and byte order.
    sym(const elf& file, const void* data, const strtab& strings);

    const char* get_name(std::size_t* len_out) const;
    std::string get_name() const;
    const Sym& record() const { return canonical; }

private:
    strtab strings;
    Sym canonical;
};

class symtab
{
public:
    class iterator;

    symtab() = default;
    symtab(const elf& file, const void* data, std::size_t size, const strtab& strings);

    iterator begin() const;
    // Past the last whole record: a trailing partial record is not a symbol.
    iterator end() const;

private:
    struct impl;
    std::shared_ptr<impl> m;
};

class symtab::iterator
{
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = sym;
    using difference_type = std::ptrdiff_t;
    using pointer = const sym*;
    using reference = sym;

    iterator(const symtab& table, const char* pos);

    sym operator*() const { return sym(file, pos, strings); }
    iterator& operator++()
    {
        pos += stride;
        return *this;
    }
    iterator operator++(int)
    {
        iterator previous = *this;
        pos += stride;
        return previous;
    }
    bool operator==(const iterator& other) const { return pos == other.pos; }
    bool operator!=(const iterator& other) const { return pos != other.pos; }

private:
    elf file;
    strtab strings;
    const char* pos;
    std::size_t stride;
};

} // namespace elf
