// The expression evaluator. The first byte picks the unit's shape (bits 0-1: address size 1, 2, 4
// or 8; bit 2: big-endian; bit 3: 64-bit format; bits 4-5: how many arguments start on the stack);
// the rest is the expression.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "fuzz/harness.h"
#include "symbol/dwarf/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::uint8_t shape = data[0];
    std::vector<std::uint8_t> code(data + 1, data + size);
    auto sect = std::make_shared<dwarf::section>(
        dwarf::section_type::info, code.data(), code.size(),
        (shape & 4) ? dwarf::byte_order::msb : dwarf::byte_order::lsb,
        (shape & 8) ? dwarf::dwarf_format::dwarf64 : dwarf::dwarf_format::dwarf32, 1u << (shape & 3));
    std::vector<std::uint64_t> arguments;
    for (unsigned i = 0; i < ((shape >> 4) & 3u); ++i)
        arguments.push_back(0x2000 + i);
    fuzzing::AnsweringContext ctx;
    for (dwarf::expr_context* c :
         {static_cast<dwarf::expr_context*>(&ctx), static_cast<dwarf::expr_context*>(nullptr)}) {
        try {
            dwarf::expr_result r = dwarf::evaluate_bytes(sect, c, arguments);
            fuzzing::Consume(r.value + r.implicit_len);
            if (r.implicit && r.implicit_len)
                fuzzing::Consume(r.implicit[r.implicit_len - 1]);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
