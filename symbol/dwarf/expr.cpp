/*
 * Runs a DWARF expression's bytes on a stack machine of unsigned 64-bit entries and reports where
 * the described object is. evaluate_bytes and expr::evaluate build a Machine over a section
 * holding just the expression, with the caller's arguments as its initial stack. Run steps one
 * operation at a time until the cursor reaches the end, and Step may mark the result as a
 * register, a literal or inline bytes instead of an address. Registers, memory and thread-local
 * storage come only through an expr_context, whose default members throw, so an expression that
 * needs the target fails unless the caller supplies a context that overrides them.
 */
#include "symbol/dwarf/expr.h"

#include <limits>

#include "symbol/dwarf/dwarf.h"

namespace dwarf
{
namespace
{

// Operands and stack entries are unsigned; operations that the standard defines as signed reinterpret them.
std::int64_t Signed(std::uint64_t v)
{
    // On two's complement targets 0xffffffffffffffff reads as -1, and the opposite cast turns it
    // back.
    return static_cast<std::int64_t>(v);
}

// One evaluation: the expression's bytes, a cursor over them, the caller's context and the stack.
// It is built and run once, and Run leaves the cursor at the end.
class Machine
{
public:
    // The arguments are pushed in reverse so the first one ends on top: {a, b} gives the stack b,
    // a, with a at the back.
    Machine(const std::shared_ptr<section>& code, expr_context& ctx, const std::vector<std::uint64_t>& arguments)
        : code(code), cur(code), ctx(ctx), stack(arguments.rbegin(), arguments.rend())
    {
    }

    // An empty expression yields the default result, of type empty with value 0. Otherwise the
    // result starts as an address, and a register, literal or implicit operation may retype it;
    // only an address takes the final top of stack as its value, so the other kinds keep what
    // their operation stored.
    expr_result Run()
    {
        expr_result result;
        if (code->size() == 0) {
            return result;
        }
        result.location_type = expr_result::type::address;
        // Each pass executes one operation; the count caps backward jumps that would otherwise
        // repeat forever.
        for (std::uint64_t executed = 0; !cur.end(); ++executed) {
            if (executed == MAX_EXPR_OPERATIONS) {
                throw expr_error("DWARF expression exceeds " + std::to_string(MAX_EXPR_OPERATIONS) + " operations");
            }
            Step(result);
        }
        if (result.location_type == expr_result::type::address) {
            if (stack.empty()) {
                throw expr_error("final stack is empty; no result given");
            }
            result.value = stack.back();
        }
        return result;
    }

private:
    // Every read of the stack checks its depth first, so a malformed expression throws instead of
    // indexing below the bottom.
    void Need(std::size_t entries) const
    {
        if (stack.size() < entries) {
            throw expr_error("stack underflow evaluating DWARF expression");
        }
    }

    std::uint64_t Pop()
    {
        Need(1);
        std::uint64_t top = stack.back();
        stack.pop_back();
        return top;
    }

    std::uint64_t& Top()
    {
        Need(1);
        return stack.back();
    }

    void Push(std::uint64_t v) { stack.push_back(v); }

    // Continues at `offset` bytes from the current position; the target must lie within the expression
    // (its end included, which ends the evaluation).
    void Jump(DW_OP op, std::int16_t offset)
    {
        // The offset counts from the byte after the 2-byte operand, so a DW_OP_skip of -3 lands
        // back on the skip itself. A target exactly at the expression's size is allowed and ends
        // the loop in Run.
        std::int64_t target = static_cast<std::int64_t>(cur.get_section_offset()) + offset;
        if (target < 0 || static_cast<std::uint64_t>(target) > code->size()) {
            throw expr_error(to_string(op) + " target outside the expression");
        }
        cur = cursor(code, static_cast<std::uint64_t>(target));
    }

    // Sizes above the unit's address size are rejected before the context is asked to read memory
    // of that width.
    unsigned SizeOperand(DW_OP op)
    {
        unsigned size = cur.fixed<std::uint8_t>();
        if (size > code->address_size) {
            throw expr_error(to_string(op) + " operand exceeds address size");
        }
        return size;
    }

    // Pops the top and replaces the new top with f(second, top).
    template <typename F> void Binary(F f)
    {
        // Checking for two entries first leaves the stack unchanged when the operation underflows.
        Need(2);
        std::uint64_t top = Pop();
        stack.back() = f(stack.back(), top);
    }

    static std::uint64_t ShiftRightArithmetic(std::uint64_t value, std::uint64_t count)
    {
        if (count >= 64) {
            return 0;
        }
        // The magnitude is shifted and the sign kept.
        if (Signed(value) < 0) {
            return 0 - ((0 - value) >> count);
        }
        return value >> count;
    }

    // Reads one opcode and its operands and moves the cursor past them. The literal, register and
    // base-register families are tested as ranges before the switch because each covers 32
    // consecutive codes whose position in the range is the operand: DW_OP_lit5 pushes 5.
    void Step(expr_result& result)
    {
        auto op = static_cast<DW_OP>(cur.fixed<std::uint8_t>());
        if (op >= DW_OP_lit0 && op <= DW_OP_lit31) {
            Push(op - DW_OP_lit0);
            return;
        }
        if (op >= DW_OP_reg0 && op <= DW_OP_reg31) {
            // A register location names the register rather than its contents; evaluation goes on,
            // and Run does not take the stack for this result.
            result.location_type = expr_result::type::reg;
            result.value = op - DW_OP_reg0;
            return;
        }
        if (op >= DW_OP_breg0 && op <= DW_OP_breg31) {
            std::int64_t offset = cur.sleb128();
            // The signed offset is added as unsigned, which wraps like signed addition: a register
            // holding 0x1000 with offset -8 gives 0xff8.
            Push(ctx.reg(op - DW_OP_breg0) + static_cast<std::uint64_t>(offset));
            return;
        }
        switch (op) {
        case DW_OP_addr:
            Push(cur.address());
            break;
        case DW_OP_const1u:
            Push(cur.fixed<std::uint8_t>());
            break;
        case DW_OP_const1s:
            // Signed constants are sign-extended to 64 bits before being stored as unsigned
            // entries.
            Push(static_cast<std::uint64_t>(std::int64_t{cur.fixed<std::int8_t>()}));
            break;
        case DW_OP_const2u:
            Push(cur.fixed<std::uint16_t>());
            break;
        case DW_OP_const2s:
            Push(static_cast<std::uint64_t>(std::int64_t{cur.fixed<std::int16_t>()}));
            break;
        case DW_OP_const4u:
            Push(cur.fixed<std::uint32_t>());
            break;
        case DW_OP_const4s:
            Push(static_cast<std::uint64_t>(std::int64_t{cur.fixed<std::int32_t>()}));
            break;
        case DW_OP_const8u:
        case DW_OP_const8s:
            Push(cur.fixed<std::uint64_t>());
            break;
        case DW_OP_constu:
            Push(cur.uleb128());
            break;
        case DW_OP_consts:
            Push(static_cast<std::uint64_t>(cur.sleb128()));
            break;
        case DW_OP_bregx: {
            auto regnum = static_cast<unsigned>(cur.uleb128());
            std::int64_t offset = cur.sleb128();
            Push(ctx.reg(regnum) + static_cast<std::uint64_t>(offset));
            break;
        }
        case DW_OP_fbreg:
            throw std::runtime_error("DW_OP_fbreg not implemented");
        case DW_OP_dup:
            Push(Top());
            break;
        case DW_OP_drop:
            Pop();
            break;
        case DW_OP_over:
            Need(2);
            // Copies the second entry onto the top.
            Push(stack[stack.size() - 2]);
            break;
        case DW_OP_pick: {
            // The index counts down from the top, so index 0 duplicates the top and index 1 acts
            // as DW_OP_over.
            unsigned index = cur.fixed<std::uint8_t>();
            Need(std::size_t{index} + 1);
            Push(stack[stack.size() - 1 - index]);
            break;
        }
        case DW_OP_swap:
            Need(2);
            std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
            break;
        case DW_OP_rot: {
            // Rotates the top three entries: the top moves to third place and the two below it
            // move up by one.
            Need(3);
            std::size_t n = stack.size();
            std::uint64_t top = stack[n - 1];
            stack[n - 1] = stack[n - 2];
            stack[n - 2] = stack[n - 3];
            stack[n - 3] = top;
            break;
        }
        case DW_OP_deref:
            // Replaces the address on top with the value the context reads there, at the unit's
            // address size.
            Top() = ctx.deref_size(Top(), code->address_size);
            break;
        case DW_OP_deref_size: {
            unsigned size = SizeOperand(op);
            Top() = ctx.deref_size(Top(), size);
            break;
        }
        case DW_OP_xderef:
            // The top holds the address and the entry below it the address space identifier; both
            // are replaced by the value read.
            Binary([&](std::uint64_t asid, std::uint64_t address) {
                return ctx.xderef_size(address, asid, code->address_size);
            });
            break;
        case DW_OP_xderef_size: {
            unsigned size = SizeOperand(op);
            Binary([&](std::uint64_t asid, std::uint64_t address) { return ctx.xderef_size(address, asid, size); });
            break;
        }
        case DW_OP_push_object_address:
            throw std::runtime_error("DW_OP_push_object_address not implemented");
        case DW_OP_form_tls_address:
            Top() = ctx.form_tls_address(Top());
            break;
        case DW_OP_call_frame_cfa:
            throw std::runtime_error("DW_OP_call_frame_cfa not implemented");
        case DW_OP_abs:
            // abs and neg use wrapping unsigned negation, so the most negative value stays as it
            // is instead of overflowing.
            if (Signed(Top()) < 0) {
                Top() = 0 - Top();
            }
            break;
        case DW_OP_neg:
            Top() = 0 - Top();
            break;
        case DW_OP_not:
            Top() = ~Top();
            break;
        case DW_OP_and:
            Binary([](std::uint64_t a, std::uint64_t b) { return a & b; });
            break;
        case DW_OP_or:
            Binary([](std::uint64_t a, std::uint64_t b) { return a | b; });
            break;
        case DW_OP_xor:
            Binary([](std::uint64_t a, std::uint64_t b) { return a ^ b; });
            break;
        case DW_OP_plus:
            Binary([](std::uint64_t a, std::uint64_t b) { return a + b; });
            break;
        case DW_OP_minus:
            Binary([](std::uint64_t a, std::uint64_t b) { return a - b; });
            break;
        case DW_OP_mul:
            Binary([](std::uint64_t a, std::uint64_t b) { return a * b; });
            break;
        case DW_OP_div:
            Binary([](std::uint64_t a, std::uint64_t b) {
                if (b == 0) {
                    throw expr_error("DW_OP_div by zero");
                }
                // The one quotient that does not fit wraps around instead of trapping.
                if (Signed(a) == std::numeric_limits<std::int64_t>::min() && Signed(b) == -1) {
                    return a;
                }
                return static_cast<std::uint64_t>(Signed(a) / Signed(b));
            });
            break;
        case DW_OP_mod:
            Binary([](std::uint64_t a, std::uint64_t b) {
                if (b == 0) {
                    throw expr_error("DW_OP_mod by zero");
                }
                // The remainder is taken on the entries as unsigned values.
                return a % b;
            });
            break;
        case DW_OP_plus_uconst:
            Top() += cur.uleb128();
            break;
        case DW_OP_shl:
            // Shift counts of 64 or more give 0, since a C++ shift that wide is undefined.
            Binary([](std::uint64_t a, std::uint64_t b) { return b >= 64 ? 0 : a << b; });
            break;
        case DW_OP_shr:
            Binary([](std::uint64_t a, std::uint64_t b) { return b >= 64 ? 0 : a >> b; });
            break;
        case DW_OP_shra:
            Binary(ShiftRightArithmetic);
            break;
        case DW_OP_eq:
            // Comparisons push 1 or 0 and treat both entries as signed, so -1 < 0 holds.
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) == Signed(b)}; });
            break;
        case DW_OP_ge:
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) >= Signed(b)}; });
            break;
        case DW_OP_gt:
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) > Signed(b)}; });
            break;
        case DW_OP_le:
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) <= Signed(b)}; });
            break;
        case DW_OP_lt:
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) < Signed(b)}; });
            break;
        case DW_OP_ne:
            Binary([](std::uint64_t a, std::uint64_t b) { return std::uint64_t{Signed(a) != Signed(b)}; });
            break;
        case DW_OP_skip:
            Jump(op, cur.fixed<std::int16_t>());
            break;
        case DW_OP_bra: {
            // The offset is read before the condition is popped, so the cursor is past it whether
            // or not the branch is taken.
            std::int16_t offset = cur.fixed<std::int16_t>();
            if (Pop() != 0) {
                Jump(op, offset);
            }
            break;
        }
        case DW_OP_call2:
        case DW_OP_call4:
        case DW_OP_call_ref:
        case DW_OP_piece:
        case DW_OP_bit_piece:
            throw std::runtime_error(to_string(op) + " not implemented");
        case DW_OP_regx:
            result.location_type = expr_result::type::reg;
            // regx carries the register number as a ULEB128 operand instead of in the opcode.
            result.value = cur.uleb128();
            break;
        case DW_OP_implicit_value: {
            std::uint64_t length = cur.uleb128();
            result.location_type = expr_result::type::implicit;
            // The pointer refers to the bytes of `code` right after the length; a zero length
            // leaves it null. The cursor then skips those bytes.
            result.implicit = length == 0 ? nullptr : cur.peek(length);
            result.implicit_len = length;
            cur += length;
            break;
        }
        case DW_OP_stack_value:
            result.location_type = expr_result::type::literal;
            // The value is taken now; Run keeps it at the end because the type is no longer
            // address.
            result.value = Top();
            break;
        case DW_OP_nop:
            break;
        default:
            // Codes from DW_OP_lo_user up are vendor extensions and get their own message, apart
            // from codes that are simply invalid.
            if (op >= DW_OP_lo_user) {
                throw expr_error("unknown user op " + to_string(op));
            }
            throw expr_error("bad operation " + to_string(op));
        }
    }

    // The expression's own bytes; the cursor, jump bounds and address-size checks all use it.
    std::shared_ptr<section> code;
    cursor cur;
    // Only a reference: the context must outlive Run.
    expr_context& ctx;
    std::vector<std::uint64_t> stack; // the top is the back
};

} // namespace

// A value outside the enumeration falls back to its number, as in "(expr_result::type)7".
std::string to_string(expr_result::type v)
{
    switch (v) {
    case expr_result::type::address:
        return "expr_result::type::address";
    case expr_result::type::reg:
        return "expr_result::type::reg";
    case expr_result::type::literal:
        return "expr_result::type::literal";
    case expr_result::type::implicit:
        return "expr_result::type::implicit";
    case expr_result::type::empty:
        return "expr_result::type::empty";
    }
    return "(expr_result::type)" + std::to_string(static_cast<std::uint32_t>(v));
}

// The base implementation refuses; a subclass that knows the target's registers overrides it.
std::uint64_t expr_context::reg(unsigned)
{
    throw expr_error("DW_OP_breg* operations not supported");
}

std::uint64_t expr_context::deref_size(std::uint64_t, unsigned)
{
    throw expr_error("DW_OP_deref_size operations not supported");
}

std::uint64_t expr_context::xderef_size(std::uint64_t, std::uint64_t, unsigned)
{
    throw expr_error("DW_OP_xderef_size operations not supported");
}

std::uint64_t expr_context::form_tls_address(std::uint64_t)
{
    throw expr_error("DW_OP_form_tls_address operations not supported");
}

expr_result evaluate_bytes(const std::shared_ptr<section>& code, expr_context* ctx,
                           const std::vector<std::uint64_t>& arguments)
{
    // The refusing context lives on this frame and the machine only borrows it, which holds
    // because Run returns before the frame ends.
    expr_context refuseAll;
    return Machine(code, ctx != nullptr ? *ctx : refuseAll, arguments).Run();
}

expr_result expr::evaluate(expr_context* ctx, const std::vector<std::uint64_t>& arguments) const
{
    // Offsets are relative to the unit's bytes, which start at its initial length field.
    const std::shared_ptr<section>& data = owner->data();
    // The expression gets a section of exactly its bytes, so that running off its end is an underflow and
    // never a read of the unit's next bytes, or of what follows the unit.
    if (offset > data->size() || length > data->size() - offset) {
        // The test is arranged so that offset + length cannot overflow; the error raised is the
        // cursor's own underflow.
        cursor(data, data->size()).underflow();
    }
    auto code = std::make_shared<section>(data->type, data->begin + offset, length, data->order, data->format,
                                          data->address_size);
    return evaluate_bytes(code, ctx, arguments);
}

} // namespace dwarf
