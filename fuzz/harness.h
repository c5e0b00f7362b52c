// What every fuzz target shares: a target machine for expressions, a sink that keeps reads from
// being optimised away, and a guard that swallows the errors the readers report for bad data.
#pragma once

#include <cstdint>
#include <exception>

#include "symbol/dwarf/expr.h"

namespace fuzzing
{

// Registers and memory answer with numbers made from their arguments, so that expressions run past
// their first register or memory operation.
class AnsweringContext : public dwarf::expr_context
{
public:
    std::uint64_t reg(unsigned regnum) override { return 0x1000 + regnum; }
    std::uint64_t deref_size(std::uint64_t address, unsigned size) override { return address * 3 + size; }
    std::uint64_t xderef_size(std::uint64_t address, std::uint64_t asid, unsigned size) override
    {
        return address ^ asid ^ size;
    }
    std::uint64_t form_tls_address(std::uint64_t offset) override { return offset + 0x7000; }
};

inline volatile std::uint64_t g_sink;

inline void Consume(std::uint64_t v)
{
    g_sink = g_sink + v;
}

// Runs `f`; an exception is the reader's answer to bad data and ends only this step. Anything else
// (a sanitizer report, a signal) is a crash for the fuzzer.
template <typename F> void Guarded(F&& f)
{
    try {
        f();
    } catch (const std::exception&) {
    }
}

} // namespace fuzzing
