// Evaluation of DWARF location and value expressions on a stack machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "symbol/dwarf/cursor.h"

namespace dwarf
{

struct expr_result {
    enum class type : std::uint32_t {
        address = 0,  // the value is the object's address
        reg = 1,      // the value is a register number
        literal = 2,  // the value is the object's value
        implicit = 3, // the object's bytes are given inline
        empty = 4,    // no location
    };

    type location_type = type::empty;
    std::uint64_t value = 0;
    const std::uint8_t* implicit = nullptr;
    std::uint64_t implicit_len = 0;
};

std::string to_string(expr_result::type v);

// The debugged target's registers, memory and thread-local storage. The default implementation refuses
// each of them with an expr_error.
class expr_context
{
public:
    virtual ~expr_context() = default;
    virtual std::uint64_t reg(unsigned regnum);
    virtual std::uint64_t deref_size(std::uint64_t address, unsigned size);
    virtual std::uint64_t xderef_size(std::uint64_t address, std::uint64_t asid, unsigned size);
    virtual std::uint64_t form_tls_address(std::uint64_t offset);
};

// An evaluation executes at most this many operations, so that a crafted backward branch cannot loop forever.
constexpr std::uint64_t MAX_EXPR_OPERATIONS = 1u << 20;

// Evaluates the expression that fills `code` (its byte order, format and address size are the unit's).
// `arguments` form the initial stack, the first element ending on top; a null `ctx` refuses all target
// access as the default context does.
expr_result evaluate_bytes(const std::shared_ptr<section>& code, expr_context* ctx,
                           const std::vector<std::uint64_t>& arguments);

class unit;

// An expression of `length` bytes at `offset` of a unit's bytes (offsets count from the unit's initial length
// field). The unit must outlive the evaluation.
class expr
{
public:
    expr(const unit* owner, std::uint64_t offset, std::uint64_t length) : owner(owner), offset(offset), length(length)
    {
    }

    expr_result evaluate(expr_context* ctx) const { return evaluate(ctx, std::vector<std::uint64_t>{}); }
    expr_result evaluate(expr_context* ctx, std::uint64_t argument) const
    {
        return evaluate(ctx, std::vector<std::uint64_t>{argument});
    }
    // Throws the cursor's underflow error when the expression reaches past the unit's end.
    expr_result evaluate(expr_context* ctx, const std::vector<std::uint64_t>& arguments) const;

private:
    const unit* owner;
    std::uint64_t offset;
    std::uint64_t length;
};

} // namespace dwarf
