// The DWARF view of one file: its sections, compilation units and type units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "symbol/dwarf/abbrev.h"
#include "symbol/dwarf/cursor.h"
#include "symbol/dwarf/die.h"
#include "symbol/dwarf/to_string.h"
#include "symbol/elf/elf.h"
#include "symbol/elf/shared_weak_pimpl.h"

namespace dwarf
{

// Where a file object takes its section bytes from. The bytes stay valid as long as the loader.
class loader
{
public:
    virtual ~loader() = default;
    // The section's bytes with their size through `size_out`; null when the file has none.
    virtual const void* load(section_type section, std::size_t* size_out) = 0;
};

class compilation_unit;
class type_unit;
class line_table;

class dwarf
{
public:
    // An empty handle: no units, no sections.
    dwarf() = default;
    // Reads the unit headers of .debug_info; everything else is read on demand.
    explicit dwarf(const std::shared_ptr<loader>& l);

    bool valid() const { return static_cast<bool>(m); }
    const std::vector<compilation_unit>& compilation_units() const;
    const type_unit& get_type_unit(std::uint64_t type_signature) const;
    std::shared_ptr<section> get_section(section_type type) const;
    bool has_section(section_type type) const;

    struct impl;

private:
    impl& get_impl() const;

    symfile::SharedWeakPImpl<impl> m;
};

class unit
{
public:
    virtual ~unit() = 0;

    // The file, through a weak-only handle: a unit never keeps its file alive.
    const dwarf& get_dwarf() const;
    std::uint64_t get_section_offset() const;
    // The DWARF version of the unit's header.
    unsigned version() const;
    // The unit's bytes, from its initial length field on.
    const std::shared_ptr<section>& data() const;
    const abbrev_entry& get_abbrev(std::uint64_t code) const;
    const die& root() const;

    struct impl;

protected:
    unit() = default;
    // The unit that DIEs refer to: the file's own copy when there is one, so that DIEs stay
    // valid whichever copy of the unit made them.
    const unit* canonical() const;

    std::shared_ptr<impl> m;

private:
    friend class dwarf;
};

class compilation_unit : public unit
{
public:
    compilation_unit(const dwarf& file, std::uint64_t offset);

    unsigned address_size() const;
    std::string name() const;
    // The compilation directory ending in "/", or "" when the unit names none.
    std::string comp_dir() const;
    // The unit's line-number table, decoded on first use; the empty table when the unit has none.
    const line_table& get_line_table() const;
};

class type_unit : public unit
{
public:
    type_unit(const dwarf& file, std::uint64_t offset);

    std::uint64_t get_type_signature() const;
    const die& type() const;
};

namespace elf
{

const char* section_type_to_name(section_type type);
bool section_name_to_type(const char* name, section_type* type);

template <typename Elf> class elf_loader;

// Takes the DWARF sections of an ELF file; a NOBITS section counts as absent.
template <> class elf_loader<::elf::elf> : public loader
{
public:
    explicit elf_loader(const ::elf::elf& file) : file(file) {}

    const void* load(section_type section, std::size_t* size_out) override;

private:
    ::elf::elf file;
};

} // namespace elf

} // namespace dwarf
