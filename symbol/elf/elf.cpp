/*
 * Parses an ELF file through a loader. The elf constructor checks the identification bytes,
 * converts the file header, and reads the program and section header tables into segment and
 * section objects held in one shared impl. Sections and segments keep a weak handle to the file
 * and load their contents on first use. strtab and symtab are views over a section's bytes, and a
 * symtab iterator walks symbols with the table's string table. Lookups that miss return an empty
 * section or segment, whose header reads as all zero.
 */
#include "symbol/elf/elf.h"

#include "symbol/elf/sig_handler.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace elf
{

struct elf::impl {
    // The loader that every load call goes through.
    std::shared_ptr<loader> source;
    Ehdr header{};
    std::vector<section> sections;
    std::vector<segment> segments;
    // Returned by lookups that miss. Having no impl, these report a zeroed header, no data and an
    // empty name.
    section emptySection;
    segment emptySegment;
};

namespace
{

const elf& FileOf(const elf& file)
{
    // A handle whose valid() is false fails here with a logic_error before any of its members are
    // used.
    if (!file.valid()) {
        throw std::logic_error("ELF file object no longer exists");
    }
    return file;
}

// What a section and a segment share: the weak file handle, the canonical header and the contents, loaded
// on first use.
template <typename Hdr> struct Piece {
    elf file;
    Hdr header{};
    const void* data = nullptr;
    bool dataLoaded = false;

    void Init(const elf& owner, const void* rawHeader)
    {
        file = owner;
        // FileOf checks the owner before its class and data order are used to decode the raw
        // header.
        canon_hdr(&header, rawHeader, FileOf(owner).get_class(), owner.get_data());
    }

    const void* Contents(std::uint64_t offset, std::uint64_t size)
    {
        // The first call loads the contents; later calls return the cached pointer whatever their
        // arguments, and every caller passes the same header fields.
        if (!dataLoaded) {
            data = FileOf(file).load(offset, size);
            dataLoaded = true;
        }
        return data;
    }
};

} // namespace

struct section::impl : Piece<Shdr> {
    // Set on the first get_name call, pointing into the section name string table; nameLength
    // excludes the terminator.
    const char* name = nullptr;
    std::size_t nameLength = 0;
};

struct segment::impl : Piece<Phdr> {
};

struct strtab::impl {
    elf file;
    // begin and end bound the table's bytes; both are null when the section has no data.
    const char* begin = nullptr;
    const char* end = nullptr;
};

struct symtab::impl {
    elf file;
    const char* begin = nullptr;
    const char* end = nullptr;
    strtab strings;
};

namespace
{

// Reads `count` raw records of `entrySize` bytes each at `offset` and appends their canonical forms. The
// entry size may exceed the record (later versions append fields) but never fall short of it: records would
// overlap and the last would reach past the table.
template <typename Rec, typename Item>
void ReadTable(const elf& file, const elf& weakFile, std::uint64_t offset, unsigned entrySize, unsigned count,
               std::vector<Item>& out, const char* what)
{
    // An absent table returns before its entry size is checked or anything is loaded, so a file
    // without program or section headers may leave those header fields zero.
    if (count == 0) {
        return;
    }
    // Example: a 64-bit section header is 64 bytes, so an e_shentsize of 40 is rejected. Sizes of
    // 64 or more are accepted, and the extra bytes of each entry are skipped.
    if (entrySize < raw_size<Rec>(file.get_class())) {
        throw format_error(std::string("bad ") + what + " header entry size");
    }
    // Widening before multiplying keeps entrySize * count from overflowing unsigned. One load
    // covers the whole table.
    const char* table = static_cast<const char*>(file.load(offset, std::uint64_t{entrySize} * count));
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // Each item receives the weak handle, while loading goes through file, the strong handle
        // of the object under construction.
        out.emplace_back(weakFile, table + std::size_t{i} * entrySize);
    }
}

} // namespace

elf::elf(const std::shared_ptr<loader>& source)
{
    auto object = std::make_shared<impl>();
    object->source = source;
    // m must be set before the first load, because load goes through get_impl.
    m = symfile::SharedWeakPImpl<impl>(object);

    // Only the first seven identification bytes are loaded at first, because the class and data
    // order must be known before the full header's size is.
    const auto* ident = static_cast<const unsigned char*>(load(0, 7));
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') {
        throw format_error("bad ELF magic number");
    }
    if (ident[6] != 1) {
        throw format_error("unknown ELF version");
    }
    auto cls = static_cast<elfclass>(ident[4]);
    if (cls != elfclass::_32 && cls != elfclass::_64) {
        throw format_error("bad ELF class");
    }
    auto order = static_cast<elfdata>(ident[5]);
    if (order != elfdata::lsb && order != elfdata::msb) {
        throw format_error("bad ELF data order");
    }

    Ehdr& header = object->header;
    canon_hdr(&header, load(0, raw_size<Ehdr>(cls)), cls, order);
    if (header.e_version != 1) {
        throw format_error("bad section ELF version");
    }
    // When sections exist, the name string table index must name one of them; section::get_name
    // looks sections up by this index.
    if (header.e_shnum != 0 && header.e_shstrndx >= header.e_shnum) {
        throw format_error("bad section name string table index");
    }

    // Sections and segments get a weak handle: impl owns them, so a strong handle inside them
    // would keep impl alive through a cycle.
    elf weakFile;
    weakFile.m = m.make_weak();
    ReadTable<Phdr>(*this, weakFile, header.e_phoff, header.e_phentsize, header.e_phnum, object->segments, "program");
    ReadTable<Shdr>(*this, weakFile, header.e_shoff, header.e_shentsize, header.e_shnum, object->sections, "section");
}

elf::impl& elf::get_impl() const
{
    impl* object = m.get();
    // Null when the handle holds no object.
    if (object == nullptr) {
        throw std::logic_error("ELF file object no longer exists");
    }
    return *object;
}

const Ehdr& elf::get_hdr() const
{
    return get_impl().header;
}

std::shared_ptr<loader> elf::get_loader() const
{
    return get_impl().source;
}

const std::vector<section>& elf::sections() const
{
    return get_impl().sections;
}

const std::vector<segment>& elf::segments() const
{
    return get_impl().segments;
}

const section& elf::get_section(unsigned index) const
{
    const impl& object = get_impl();
    // An index past the table yields the empty section rather than throwing; as_strtab and
    // as_symtab then reject it by its type.
    return index < object.sections.size() ? object.sections[index] : object.emptySection;
}

const section& elf::get_section(const std::string& name) const
{
    const impl& object = get_impl();
    // A linear scan compares length first, then bytes, and returns the first section with that
    // name; each candidate's name is resolved and cached along the way.
    for (const section& candidate : object.sections) {
        std::size_t length = 0;
        const char* candidateName = candidate.get_name(&length);
        if (length == name.size() && memcmp(candidateName, name.data(), length) == 0) {
            return candidate;
        }
    }
    return object.emptySection;
}

const segment& elf::get_segment(unsigned index) const
{
    const impl& object = get_impl();
    return index < object.segments.size() ? object.segments[index] : object.emptySegment;
}

const void* elf::load(std::uint64_t offset, std::uint64_t size) const
{
    // Offsets beyond off_t and sizes beyond size_t are refused before the casts, which would
    // otherwise wrap.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        throw std::range_error("offset exceeds file size");
    }
    return get_impl().source->load(static_cast<off_t>(offset), static_cast<std::size_t>(size));
}

section::section(const elf& file, const void* hdr) : m(std::make_shared<impl>())
{
    m->Init(file, hdr);
}

const Shdr& section::get_hdr() const
{
    static const Shdr NO_HEADER{};
    return m ? m->header : NO_HEADER;
}

const void* section::data() const
{
    // SHT_NOBITS sections occupy no bytes in the file, so there are no contents to load.
    if (!m || m->header.sh_type == SHT_NOBITS) {
        return nullptr;
    }
    // Compressed contents are refused rather than handed out raw.
    if ((m->header.sh_flags & SHF_COMPRESSED) != 0) {
        throw format_error("compressed sections are not supported");
    }
    return m->Contents(m->header.sh_offset, m->header.sh_size);
}

std::size_t section::size() const
{
    return static_cast<std::size_t>(get_hdr().sh_size);
}

const char* section::get_name(std::size_t* len_out) const
{
    if (!m) {
        if (len_out != nullptr) {
            *len_out = 0;
        }
        return "";
    }
    // The name is resolved on the first call through the string table that e_shstrndx names, then
    // cached with its length.
    if (m->name == nullptr) {
        const elf& file = FileOf(m->file);
        strtab names = file.get_section(file.get_hdr().e_shstrndx).as_strtab();
        m->name = names.get(m->header.sh_name, &m->nameLength);
    }
    if (len_out != nullptr) {
        *len_out = m->nameLength;
    }
    return m->name;
}

std::string section::get_name() const
{
    std::size_t length = 0;
    const char* name = get_name(&length);
    return std::string(name, length);
}

strtab section::as_strtab() const
{
    install_parse_guards();
    // The empty section stands for a missing or out-of-range link: it is no string table either.
    if (get_hdr().sh_type != SHT_STRTAB) {
        throw section_type_mismatch("cannot use section as strtab");
    }
    // m is non-null here, because only a section with an impl can have type SHT_STRTAB.
    return strtab(m->file, data(), size());
}

symtab section::as_symtab() const
{
    std::uint32_t type = get_hdr().sh_type;
    if (type != SHT_SYMTAB && type != SHT_DYNSYM) {
        throw section_type_mismatch("cannot use section as symtab");
    }
    // The type check above also proves that m is non-null. sh_link names the string table that
    // holds the symbols' names.
    const elf& file = FileOf(m->file);
    return symtab(file, data(), size(), file.get_section(m->header.sh_link).as_strtab());
}

segment::segment(const elf& file, const void* hdr) : m(std::make_shared<impl>())
{
    m->Init(file, hdr);
}

const Phdr& segment::get_hdr() const
{
    static const Phdr NO_HEADER{};
    return m ? m->header : NO_HEADER;
}

const void* segment::data() const
{
    if (!m) {
        return nullptr;
    }
    // Only p_filesz bytes are loaded, since that is the part of the segment present in the file.
    return m->Contents(m->header.p_offset, m->header.p_filesz);
}

std::size_t segment::file_size() const
{
    return static_cast<std::size_t>(get_hdr().p_filesz);
}

std::size_t segment::mem_size() const
{
    return static_cast<std::size_t>(get_hdr().p_memsz);
}

strtab::strtab(const elf& file, const void* data, std::size_t size) : m(std::make_shared<impl>())
{
    m->file = file;
    m->begin = static_cast<const char*>(data);
    // A null data pointer gives a null end, so the table's size is 0 and every get throws.
    m->end = m->begin == nullptr ? nullptr : m->begin + size;
}

const char* strtab::get(std::uint64_t offset, std::size_t* len_out) const
{
    std::size_t size = m ? static_cast<std::size_t>(m->end - m->begin) : 0;
    // The offset is compared before any pointer is formed from it.
    if (offset >= size) {
        throw std::range_error("string offset " + std::to_string(offset) + " exceeds section size");
    }
    const char* start = m->begin + offset;
    // The search stops at end, so a string that runs off the table is an error rather than a read
    // past it; the reported length excludes the terminator.
    const void* nul = memchr(start, '\0', static_cast<std::size_t>(m->end - start));
    if (nul == nullptr) {
        throw format_error("unterminated string");
    }
    if (len_out != nullptr) {
        *len_out = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    }
    return start;
}

std::string strtab::get(std::uint64_t offset) const
{
    std::size_t length = 0;
    const char* text = get(offset, &length);
    return std::string(text, length);
}

sym::sym(const elf& file, const void* data, const strtab& strings) : strings(strings), canonical{}
{
    // Each symbol is decoded into canonical form once, when it is constructed.
    canon_hdr(&canonical, data, FileOf(file).get_class(), file.get_data());
}

const char* sym::get_name(std::size_t* len_out) const
{
    return strings.get(canonical.st_name, len_out);
}

std::string sym::get_name() const
{
    return strings.get(canonical.st_name);
}

symtab::symtab(const elf& file, const void* data, std::size_t size, const strtab& strings) : m(std::make_shared<impl>())
{
    m->file = file;
    m->strings = strings;
    m->begin = static_cast<const char*>(data);
    std::size_t stride = raw_size<Sym>(FileOf(file).get_class());
    // Trailing bytes short of a whole symbol are dropped. Example: 50 bytes of 24-byte symbols put
    // end at 48, giving two symbols.
    m->end = m->begin == nullptr ? nullptr : m->begin + size / stride * stride;
}

symtab::iterator symtab::begin() const
{
    return iterator(*this, m ? m->begin : nullptr);
}

symtab::iterator symtab::end() const
{
    return iterator(*this, m ? m->end : nullptr);
}

// For an empty table the stride stays 0, and begin and end are both null, so iteration ends at
// once.
symtab::iterator::iterator(const symtab& table, const char* pos) : pos(pos), stride(0)
{
    if (table.m) {
        file = table.m->file;
        strings = table.m->strings;
        stride = raw_size<Sym>(FileOf(file).get_class());
    }
}

} // namespace elf
