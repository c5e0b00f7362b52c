// The cursor primitives. Input: a shape byte (bits 0-1: address size 1, 2, 4 or 8; bit 2: big-endian;
// bits 3-4: format unknown, 32-bit or 64-bit), a count n, n operation bytes, then the section's bytes.
// Each operation byte picks a read; a few take the next operation byte as their argument. A failed
// read does not stop the run, so reads after an error are exercised too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "symbol/dwarf/cursor.h"

namespace
{

volatile std::uint64_t g_sink;

void Consume(std::uint64_t v)
{
    g_sink = g_sink + v;
}

void Step(dwarf::cursor& cur, std::uint8_t op, std::uint8_t arg)
{
    switch (op % 18) {
    case 0:
        Consume(cur.fixed<std::uint8_t>());
        break;
    case 1:
        Consume(cur.fixed<std::uint16_t>());
        break;
    case 2:
        Consume(cur.fixed<std::uint32_t>());
        break;
    case 3:
        Consume(cur.fixed<std::uint64_t>());
        break;
    case 4:
        Consume(static_cast<std::uint64_t>(cur.fixed<std::int32_t>()));
        break;
    case 5:
        Consume(cur.uleb128());
        break;
    case 6:
        Consume(static_cast<std::uint64_t>(cur.sleb128()));
        break;
    case 7:
        Consume(cur.offset());
        break;
    case 8:
        Consume(cur.address());
        break;
    case 9:
        cur.skip_initial_length();
        break;
    case 10: {
        std::shared_ptr<dwarf::section> sub = cur.subsection();
        Consume(sub->size());
        if (sub->size())
            Consume(sub->begin[sub->size() - 1]);
        break;
    }
    case 11: {
        std::string s;
        cur.string(s);
        Consume(s.size());
        break;
    }
    case 12: {
        std::size_t n = 0;
        const char* s = cur.cstr(&n);
        Consume(n + (n ? static_cast<unsigned char>(s[n - 1]) : 0));
        break;
    }
    case 13:
        cur.skip_form(static_cast<dwarf::DW_FORM>(arg));
        break;
    case 14:
        Consume(cur.fixed<std::uint64_t>(static_cast<dwarf::DW_FORM>(arg)));
        break;
    case 15:
        Consume(cur.indirect_form());
        break;
    case 16: {
        const std::uint8_t* p = cur.peek(arg);
        if (arg)
            Consume(p[arg - 1]);
        break;
    }
    default:
        cur += arg;
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::uint8_t shape = data[0];
    std::size_t n_ops = data[1];
    if (size - 2 < n_ops)
        return 0;
    const std::uint8_t* ops = data + 2;
    std::vector<std::uint8_t> bytes(ops + n_ops, data + size);
    auto sect = std::make_shared<dwarf::section>(dwarf::section_type::info, bytes.data(), bytes.size(),
                                                 (shape & 4) ? dwarf::byte_order::msb : dwarf::byte_order::lsb,
                                                 static_cast<dwarf::dwarf_format>((shape >> 3) % 3), 1u << (shape & 3));
    dwarf::cursor cur(sect);
    for (std::size_t i = 0; i < n_ops; ++i) {
        try {
            Step(cur, ops[i], i + 1 < n_ops ? ops[i + 1] : 0);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
