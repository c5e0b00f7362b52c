/*
 * Reads one DWARF file as deeply as a fuzz run allows. WalkDwarf walks each compilation unit's
 * name, DIE tree and line table, then the type units found in the types section. WalkDie visits
 * every attribute value of each DIE through WalkValue and then recurses into its children. One
 * AnsweringContext answers register and memory operations for every expression, and one DIE budget
 * is shared by all units. Each read sits in its own Guarded call, so an exception ends only that
 * read.
 */
#include "fuzz/dwarf_walk.h"

#include "fuzz/harness.h"

#include <cstdint>
#include <string>

#include "symbol/dwarf/accessors.h"
#include "symbol/dwarf/line.h"

namespace fuzzing
{
namespace
{

// Per-walk caps; MAX_DIES is one budget for the whole file, not for each unit.
constexpr int MAX_UNITS = 64;
constexpr int MAX_DEPTH = 48;
constexpr int MAX_DIES = 4096;
constexpr int MAX_RANGES = 256;
constexpr int MAX_ROWS = 8192;
constexpr int MAX_FILES = 64;

// Reads at most MAX_RANGES entries, then runs one containment query over the whole list.
void WalkRanges(const dwarf::rangelist& ranges)
{
    int n = 0;
    for (auto it = ranges.begin(); it != ranges.end() && n < MAX_RANGES; ++it, ++n)
        Consume((*it).first ^ (*it).second);
    Consume(ranges.contains(0x1000));
}

void WalkValue(const dwarf::value& v, AnsweringContext& ctx)
{
    using type = dwarf::value::type;
    switch (v.get_type()) {
    case type::address:
        Consume(v.as_address());
        break;
    case type::block: {
        std::size_t size = 0;
        // as_block reports the length through `size`.
        const auto* bytes = static_cast<const std::uint8_t*>(v.as_block(&size));
        // An empty block is skipped so that `size - 1` never wraps to the largest index.
        if (size)
            Consume(bytes[0] + bytes[size - 1]);
        break;
    }
    case type::constant:
    case type::uconstant:
    case type::sconstant:
        // Both readings are tried for each constant kind, each in its own guard, so that if one
        // throws the other still runs.
        Guarded([&] { Consume(v.as_uconstant()); });
        Guarded([&] { Consume(static_cast<std::uint64_t>(v.as_sconstant())); });
        break;
    case type::exprloc: {
        // Evaluating against ctx lets register and dereference operations get answers, so
        // evaluation goes on past them.
        dwarf::expr_result r = v.as_exprloc().evaluate(&ctx, 0x2000);
        Consume(r.value + r.implicit_len);
        // The last byte is read only when the implicit pointer is set and the length is nonzero.
        if (r.implicit && r.implicit_len)
            Consume(r.implicit[r.implicit_len - 1]);
        break;
    }
    case type::flag:
        Consume(v.as_flag());
        break;
    case type::line:
    case type::loclist:
    case type::mac:
        Consume(v.as_sec_offset());
        break;
    case type::rangelist:
        WalkRanges(v.as_rangelist());
        break;
    case type::reference: {
        dwarf::die target = v.as_reference();
        Consume(static_cast<std::uint64_t>(target.tag) + target.attributes().size());
        break;
    }
    case type::string:
        Consume(v.as_string().size());
        break;
    case type::invalid:
        break;
    }
    // Runs for every kind, including invalid.
    Consume(dwarf::to_string(v).size());
}

void WalkDie(const dwarf::die& d, AnsweringContext& ctx, int depth, int& budget)
{
    // Depth is tested first, so a call that is too deep returns without using up budget. Otherwise
    // each call takes one unit: with budget 1 it drops to 0 and the call goes on, and the next
    // call drops it to -1 and returns.
    if (depth > MAX_DEPTH || --budget < 0)
        return;
    // The outer guard covers decoding the attribute list itself, and the inner guard covers each
    // value, so one bad value does not end the rest.
    Guarded([&] {
        for (const auto& attr : d.attributes())
            Guarded([&] { WalkValue(attr.second, ctx); });
    });
    Guarded([&] { Consume(d.resolve(dwarf::DW_AT_name).as_string().size()); });
    Guarded([&] { WalkRanges(dwarf::die_pc_range(d)); });
    Guarded([&] { Consume(dwarf::at_byte_size(d, &ctx)); });
    Guarded([&] { Consume(dwarf::at_upper_bound(d, &ctx)); });
    Guarded([&] { Consume(dwarf::at_data_member_location(d, &ctx, 0x3000, 0).value); });
    Guarded([&] {
        for (const dwarf::die& child : d) {
            // Recursive calls lower the shared budget, so once it is spent the remaining siblings
            // are skipped rather than each entering and returning.
            if (budget < 0)
                break;
            WalkDie(child, ctx, depth + 1, budget);
        }
    });
}

void WalkLines(const dwarf::compilation_unit& cu)
{
    const dwarf::line_table& lines = cu.get_line_table();
    // An invalid table is not read.
    if (!lines.valid())
        return;
    // Holds the address of the last row read, or 0 if none was read, and is then looked up again.
    std::uint64_t last = 0;
    Guarded([&] {
        int n = 0;
        for (auto it = lines.begin(); it != lines.end() && n < MAX_ROWS; ++it, ++n) {
            last = it->address;
            Consume(it->line + it->column + it->get_description().size());
        }
    });
    Guarded([&] {
        auto it = lines.find_address(last);
        if (it != lines.end())
            Consume(it->line);
    });
    // Each file index gets its own guard, so a failing index does not end the loop.
    for (std::uint64_t i = 0; i < MAX_FILES; ++i)
        Guarded([&] { Consume(lines.get_file(i)->path.size()); });
}

} // namespace

void WalkDwarf(const dwarf::dwarf& file)
{
    AnsweringContext ctx;
    int budget = MAX_DIES;
    Guarded([&] {
        int n = 0;
        for (const dwarf::compilation_unit& cu : file.compilation_units()) {
            // Incremented before the test, so exactly MAX_UNITS units are read.
            if (++n > MAX_UNITS)
                break;
            Guarded([&] { Consume(cu.name().size() + cu.comp_dir().size()); });
            Guarded([&] { WalkDie(cu.root(), ctx, 0, budget); });
            Guarded([&] { WalkLines(cu); });
        }
    });
    Guarded([&] {
        std::shared_ptr<dwarf::section> types = file.get_section(dwarf::section_type::types);
        // Walks the types section one unit at a time; subsection() steps the cursor over each
        // unit, and MAX_UNITS bounds the loop in any case.
        dwarf::cursor c(types);
        for (int n = 0; !c.end() && n < MAX_UNITS; ++n) {
            dwarf::type_unit tu(file, c.get_section_offset());
            Guarded([&] { Consume(tu.get_type_signature()); });
            Guarded([&] { WalkDie(tu.type(), ctx, 0, budget); });
            Guarded([&] { WalkDie(tu.root(), ctx, 0, budget); });
            c.subsection();
        }
    });
    // A lookup by one fixed signature, run once whatever the input holds.
    Guarded([&] { Consume(file.get_type_unit(0x0123456789abcdefULL).get_section_offset()); });
}

} // namespace fuzzing
