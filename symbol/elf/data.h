#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace elf
{

// The data is malformed or uses something the reader does not support.
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

// A section is used as a table its type does not allow.
class section_type_mismatch : public std::logic_error
{
public:
    explicit section_type_mismatch(const std::string& what) : std::logic_error(what) {}
};

enum class elfclass : unsigned char {
    _32 = 1,
    _64 = 2,
};

enum class elfdata : unsigned char {
    lsb = 1,
    msb = 2,
};

namespace enums
{

enum class shn : std::uint16_t {
    undef = 0,
    loreserve = 0xff00,
    abs = 0xfff1,
    common = 0xfff2,
    xindex = 0xffff,
};

std::string to_string(shn value);

} // namespace enums

constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHT_DYNSYM = 11;
constexpr std::uint64_t SHF_COMPRESSED = 0x800;
constexpr unsigned char STT_FUNC = 2;

// The canonical records: the ELF64 layouts, every field in host byte order. A 32-bit file's records are
// widened into them.
struct Ehdr {
    unsigned char e_ident[16];
    std::uint16_t e_type;
    std::uint16_t e_machine;
    std::uint32_t e_version;
    std::uint64_t e_entry;
    std::uint64_t e_phoff;
    std::uint64_t e_shoff;
    std::uint32_t e_flags;
    std::uint16_t e_ehsize;
    std::uint16_t e_phentsize;
    std::uint16_t e_phnum;
    std::uint16_t e_shentsize;
    std::uint16_t e_shnum;
    std::uint16_t e_shstrndx;
};

struct Shdr {
    std::uint32_t sh_name;
    std::uint32_t sh_type;
    std::uint64_t sh_flags;
    std::uint64_t sh_addr;
    std::uint64_t sh_offset;
    std::uint64_t sh_size;
    std::uint32_t sh_link;
    std::uint32_t sh_info;
    std::uint64_t sh_addralign;
    std::uint64_t sh_entsize;
};

struct Phdr {
    std::uint32_t p_type;
    std::uint32_t p_flags;
    std::uint64_t p_offset;
    std::uint64_t p_vaddr;
    std::uint64_t p_paddr;
    std::uint64_t p_filesz;
    std::uint64_t p_memsz;
    std::uint64_t p_align;
};

struct Sym {
    std::uint32_t st_name;
    unsigned char st_info;
    unsigned char st_other;
    std::uint16_t st_shndx;
    std::uint64_t st_value;
    std::uint64_t st_size;

    unsigned char binding() const { return st_info >> 4; }
    unsigned char type() const { return st_info & 0xf; }
};

// Size in bytes of a record's raw layout in a file of the given class.
template <typename Rec> std::size_t raw_size(elfclass cls);

// Fills a canonical record from the raw bytes of a file of the given class and data order; the caller
// guarantees raw_size<Rec>(cls) readable bytes. Any other class or order leaves `out` unchanged.
template <typename Rec> void canon_hdr(Rec* out, const void* data, elfclass cls, elfdata order);

template <> std::size_t raw_size<Ehdr>(elfclass cls);
template <> std::size_t raw_size<Shdr>(elfclass cls);
template <> std::size_t raw_size<Phdr>(elfclass cls);
template <> std::size_t raw_size<Sym>(elfclass cls);
template <> void canon_hdr<Ehdr>(Ehdr* out, const void* data, elfclass cls, elfdata order);
template <> void canon_hdr<Shdr>(Shdr* out, const void* data, elfclass cls, elfdata order);
template <> void canon_hdr<Phdr>(Phdr* out, const void* data, elfclass cls, elfdata order);
template <> void canon_hdr<Sym>(Sym* out, const void* data, elfclass cls, elfdata order);

} // namespace elf
