/*
 * Turns raw ELF headers and symbols of either class and either byte order into the canonical
 * structs declared in the header. RawReader walks one record field by field, widening words to 64
 * bits in 32-bit files and swapping bytes when the file's order differs from the host's. Each
 * canon_hdr specialization reads its fields in the order of the file's layout. raw_size gives that
 * layout's byte length, so callers can check entry sizes and step through tables.
 */
#include "symbol/elf/data.h"

#include <cstring>

namespace elf
{
namespace
{

// The host order is fixed at compile time from the compiler's predefined macros; any host that is
// not big-endian counts as little-endian.
constexpr elfdata HOST_ORDER = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? elfdata::msb : elfdata::lsb;

// Reads the fields of one raw record in sequence, swapping them when the file's order is not the host's.
class RawReader
{
public:
    RawReader(const void* data, elfclass cls, elfdata order)
        : pos(static_cast<const unsigned char*>(data)), wide(cls == elfclass::_64), swap(order != HOST_ORDER)
    {
    }

    std::uint8_t u8() { return *pos++; }
    std::uint16_t u16() { return Take<std::uint16_t>(); }
    std::uint32_t u32() { return Take<std::uint32_t>(); }
    std::uint64_t u64() { return Take<std::uint64_t>(); }
    // An address, offset or size: 8 bytes in a 64-bit file, 4 in a 32-bit one.
    std::uint64_t word() { return wide ? u64() : u32(); }
    void bytes(unsigned char* out, std::size_t n)
    {
        memcpy(out, pos, n);
        pos += n;
    }

private:
    // memcpy reads fields at any alignment without undefined behaviour, and the swap is applied to
    // the copied value. The reader does no bounds checking, so the caller must supply the whole
    // record.
    template <typename T> T Take()
    {
        T value;
        memcpy(&value, pos, sizeof(T));
        pos += sizeof(T);
        if (!swap) {
            return value;
        }
        if constexpr (sizeof(T) == 2) {
            return __builtin_bswap16(value);
        } else if constexpr (sizeof(T) == 4) {
            return __builtin_bswap32(value);
        } else {
            return __builtin_bswap64(value);
        }
    }

    const unsigned char* pos;
    bool wide;
    bool swap;
};

// Only the two defined classes and the two defined orders pass; canon_hdr returns early on
// anything else, leaving the output record as it was.
bool Known(elfclass cls, elfdata order)
{
    return (cls == elfclass::_32 || cls == elfclass::_64) && (order == elfdata::lsb || order == elfdata::msb);
}

} // namespace

namespace enums
{

std::string to_string(shn value)
{
    switch (value) {
    case shn::undef:
        return "undef";
    case shn::abs:
        return "abs";
    case shn::common:
        return "common";
    default:
        // Values with no name here, including loreserve and xindex, print as decimal numbers.
        return std::to_string(static_cast<std::uint16_t>(value));
    }
}

} // namespace enums

template <> std::size_t raw_size<Ehdr>(elfclass cls)
{
    // Example: a 32-bit file header is 52 bytes, because three of its fields are 4-byte words
    // instead of 8-byte ones.
    return cls == elfclass::_64 ? 64 : 52;
}
template <> std::size_t raw_size<Shdr>(elfclass cls)
{
    return cls == elfclass::_64 ? 64 : 40;
}
template <> std::size_t raw_size<Phdr>(elfclass cls)
{
    return cls == elfclass::_64 ? 56 : 32;
}
template <> std::size_t raw_size<Sym>(elfclass cls)
{
    return cls == elfclass::_64 ? 24 : 16;
}

template <> void canon_hdr<Ehdr>(Ehdr* out, const void* data, elfclass cls, elfdata order)
{
    if (!Known(cls, order)) {
        return;
    }
    RawReader in(data, cls, order);
    // e_ident is a byte array, so it is copied without swapping; the fields after it are read in
    // file order.
    in.bytes(out->e_ident, sizeof(out->e_ident));
    out->e_type = in.u16();
    out->e_machine = in.u16();
    out->e_version = in.u32();
    out->e_entry = in.word();
    out->e_phoff = in.word();
    out->e_shoff = in.word();
    out->e_flags = in.u32();
    out->e_ehsize = in.u16();
    out->e_phentsize = in.u16();
    out->e_phnum = in.u16();
    out->e_shentsize = in.u16();
    out->e_shnum = in.u16();
    out->e_shstrndx = in.u16();
}

template <> void canon_hdr<Shdr>(Shdr* out, const void* data, elfclass cls, elfdata order)
{
    if (!Known(cls, order)) {
        return;
    }
    RawReader in(data, cls, order);
    out->sh_name = in.u32();
    out->sh_type = in.u32();
    out->sh_flags = in.word();
    out->sh_addr = in.word();
    out->sh_offset = in.word();
    out->sh_size = in.word();
    out->sh_link = in.u32();
    out->sh_info = in.u32();
    out->sh_addralign = in.word();
    out->sh_entsize = in.word();
}

template <> void canon_hdr<Phdr>(Phdr* out, const void* data, elfclass cls, elfdata order)
{
    if (!Known(cls, order)) {
        return;
    }
    RawReader in(data, cls, order);
    out->p_type = in.u32();
    // The two classes place p_flags differently: right after p_type in a 64-bit header, but after
    // p_memsz in a 32-bit one. The read order must therefore follow the class.
    if (cls == elfclass::_64) {
        out->p_flags = in.u32();
    }
    out->p_offset = in.word();
    out->p_vaddr = in.word();
    out->p_paddr = in.word();
    out->p_filesz = in.word();
    out->p_memsz = in.word();
    if (cls == elfclass::_32) {
        out->p_flags = in.u32();
    }
    out->p_align = in.word();
}

template <> void canon_hdr<Sym>(Sym* out, const void* data, elfclass cls, elfdata order)
{
    if (!Known(cls, order)) {
        return;
    }
    RawReader in(data, cls, order);
    out->st_name = in.u32();
    // A 32-bit symbol stores its value and size before info, other and shndx, while a 64-bit
    // symbol stores them after.
    if (cls == elfclass::_32) {
        out->st_value = in.u32();
        out->st_size = in.u32();
    }
    out->st_info = in.u8();
    out->st_other = in.u8();
    out->st_shndx = in.u16();
    if (cls == elfclass::_64) {
        out->st_value = in.u64();
        out->st_size = in.u64();
    }
}

} // namespace elf
