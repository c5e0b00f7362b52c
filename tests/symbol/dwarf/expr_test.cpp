/*
 * Checks the DWARF expression evaluator with a small harness. Eval wraps raw operation bytes in a
 * little-endian, 32-bit-format info section with 8-byte addresses and passes it to evaluate_bytes.
 * ErrorOf turns a thrown exception into a tagged message, so expr_error can be told apart from
 * other failures. Table-driven tests compare each operation's final value and the kind of result
 * it reports, and a Target context logs the memory reads the evaluator asks for. The last test
 * evaluates expressions placed inside a real unit's bytes, so their byte order, address size and
 * bounds come from that unit.
 */
#include "symbol/dwarf/expr.h"

#include "symbol/dwarf/dwarf.h"
#include "tests/symbol/dwarf/dwarf_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace dwarf
{
namespace
{

using Bytes = std::vector<std::uint8_t>;
using type = expr_result::type;

// Builds DW_OP_litN as an offset from DW_OP_lit0. Only n from 0 to 31 gives a literal opcode; a
// larger n reaches the operations numbered after lit31.
std::uint8_t Lit(unsigned n)
{
    return static_cast<std::uint8_t>(DW_OP_lit0 + n);
}

// Evaluates the bytes as a whole expression of a little-endian unit with 8-byte addresses.
expr_result Eval(const Bytes& code, expr_context* ctx = nullptr, std::vector<std::uint64_t> args = {},
                 byte_order order = byte_order::lsb)
{
    // The whole vector is one section, so every operation and operand must fit in code.size(). An
    // operand that is cut short fails as a read past the section's end, as the truncated cases in
    // ErrorsAreReported show.
    auto sect =
        std::make_shared<section>(section_type::info, code.data(), code.size(), order, dwarf_format::dwarf32, 8);
    return evaluate_bytes(sect, ctx, args);
}

// Returns an empty string when evaluation succeeds, so a test that expects a message also fails
// when nothing is thrown. The expr_error handler comes first, so any expr_error gets its own tag,
// and every other std::exception gets "other: ".
std::string ErrorOf(const Bytes& code, expr_context* ctx = nullptr, std::vector<std::uint64_t> args = {})
{
    try {
        Eval(code, ctx, args);
    } catch (const expr_error& e) {
        return std::string("expr_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// Reinterprets a signed value as its two's-complement 64-bit pattern, which is how expected
// results are compared with the unsigned result value; for example, S(-1) is 0xffffffffffffffff.
std::uint64_t S(std::int64_t v)
{
    return static_cast<std::uint64_t>(v);
}

TEST(DwarfExpr, OperationsComputeTheirValues)
{
    // MIN is the pattern 0x8000000000000000, which const8u builds from seven zero bytes followed
    // by 0x80 in little-endian order.
    const std::uint64_t MIN = S(std::numeric_limits<std::int64_t>::min());
    // Each value is the expected top of the stack as a raw 64-bit pattern. skip and bra take a
    // signed 16-bit offset counted from the end of their operand, and bra pops the top and
    // branches only when it is nonzero. In the loop case, 0xfffa is -6, which jumps back from
    // offset 7 to the Lit(1) at offset 1; the loop stops once the duplicated count reaches 0.
    struct Case {
        const char* name;
        Bytes code;
        std::uint64_t value;
    };
    // Multi-byte operands are little-endian, and constu, consts and plus_uconst take LEB128. So
    // consts 0x80 0x7f is -128, 0x7b is -5, 0x79 is -7 and 0x7f is -1, and plus_uconst 0xff 0x01
    // adds 0x7f + (1 << 7) = 255. Signed division truncates (-7 / 2 = -3), MIN / -1 wraps back to
    // MIN, mod works on the unsigned patterns, shr is logical, and shift counts of 64 or more give
    // 0. pick 0 copies the top, and rot turns 1 2 3 into 3 1 2, leaving 2 on top.
    const Case cases[] = {
        {"lit31", {Lit(31)}, 31},
        {"addr", {DW_OP_addr, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0x1122334455667788},
        {"const1u", {DW_OP_const1u, 0xff}, 0xff},
        {"const1s", {DW_OP_const1s, 0xff}, S(-1)},
        {"const2u", {DW_OP_const2u, 0x34, 0x12}, 0x1234},
        {"const2s", {DW_OP_const2s, 0xfe, 0xff}, S(-2)},
        {"const4u", {DW_OP_const4u, 0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"const4s", {DW_OP_const4s, 0xfd, 0xff, 0xff, 0xff}, S(-3)},
        {"const8s", {DW_OP_const8s, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, S(-4)},
        {"constu", {DW_OP_constu, 0x80, 0x01}, 128},
        {"consts", {DW_OP_consts, 0x80, 0x7f}, S(-128)},
        {"dup plus", {Lit(3), DW_OP_dup, DW_OP_plus}, 6},
        {"drop", {Lit(3), Lit(4), DW_OP_drop}, 3},
        {"over", {Lit(3), Lit(4), DW_OP_over}, 3},
        {"pick 0", {Lit(3), Lit(4), DW_OP_pick, 0}, 4},
        {"pick 1", {Lit(3), Lit(4), DW_OP_pick, 1}, 3},
        {"swap", {Lit(3), Lit(4), DW_OP_swap}, 3},
        {"rot top", {Lit(1), Lit(2), Lit(3), DW_OP_rot}, 2},
        {"rot third", {Lit(1), Lit(2), Lit(3), DW_OP_rot, DW_OP_drop, DW_OP_drop}, 3},
        {"abs", {DW_OP_consts, 0x7b, DW_OP_abs}, 5},
        {"abs of min", {DW_OP_const8u, 0, 0, 0, 0, 0, 0, 0, 0x80, DW_OP_abs}, MIN},
        {"neg", {Lit(5), DW_OP_neg}, S(-5)},
        {"not", {Lit(0), DW_OP_not}, ~std::uint64_t{0}},
        {"and", {Lit(6), Lit(3), DW_OP_and}, 2},
        {"or", {Lit(6), Lit(3), DW_OP_or}, 7},
        {"xor", {Lit(6), Lit(3), DW_OP_xor}, 5},
        {"minus", {Lit(7), Lit(2), DW_OP_minus}, 5},
        {"minus wraps", {Lit(2), Lit(7), DW_OP_minus}, S(-5)},
        {"mul", {Lit(7), Lit(6), DW_OP_mul}, 42},
        {"div", {Lit(7), Lit(2), DW_OP_div}, 3},
        {"div signed", {DW_OP_consts, 0x79, Lit(2), DW_OP_div}, S(-3)},
        {"min div -1 wraps", {DW_OP_const8u, 0, 0, 0, 0, 0, 0, 0, 0x80, DW_OP_consts, 0x7f, DW_OP_div}, MIN},
        {"mod unsigned", {DW_OP_consts, 0x7f, Lit(10), DW_OP_mod}, ~std::uint64_t{0} % 10},
        {"plus_uconst", {Lit(1), DW_OP_plus_uconst, 0xff, 0x01}, 256},
        {"shl", {Lit(1), Lit(4), DW_OP_shl}, 16},
        {"shl 64", {Lit(1), DW_OP_const1u, 64, DW_OP_shl}, 0},
        {"shr logical", {DW_OP_consts, 0x7f, DW_OP_const1u, 60, DW_OP_shr}, 0xf},
        {"shr 200", {Lit(1), DW_OP_const1u, 200, DW_OP_shr}, 0},
        {"shra -8", {DW_OP_consts, 0x78, Lit(1), DW_OP_shra}, S(-4)},
        {"shra -1", {DW_OP_consts, 0x7f, Lit(1), DW_OP_shra}, 0},
        {"shra positive", {Lit(9), Lit(1), DW_OP_shra}, 4},
        {"shra 64", {DW_OP_consts, 0x78, DW_OP_const1u, 64, DW_OP_shra}, 0},
        {"lt", {Lit(1), Lit(2), DW_OP_lt}, 1},
        {"lt false", {Lit(2), Lit(1), DW_OP_lt}, 0},
        {"lt signed", {DW_OP_consts, 0x7f, Lit(0), DW_OP_lt}, 1},
        {"eq", {Lit(1), Lit(1), DW_OP_eq}, 1},
        {"eq false", {Lit(1), Lit(2), DW_OP_eq}, 0},
        {"ge", {Lit(2), Lit(2), DW_OP_ge}, 1},
        {"gt", {Lit(2), Lit(2), DW_OP_gt}, 0},
        {"le", {Lit(2), Lit(3), DW_OP_le}, 1},
        {"ne", {Lit(2), Lit(3), DW_OP_ne}, 1},
        {"skip", {Lit(1), DW_OP_skip, 1, 0, Lit(9)}, 1},
        {"skip to end", {Lit(1), DW_OP_skip, 0, 0}, 1},
        {"bra taken", {Lit(5), Lit(1), DW_OP_bra, 1, 0, Lit(9)}, 5},
        {"bra not taken", {Lit(5), Lit(0), DW_OP_bra, 1, 0, Lit(9)}, 9},
        // Counts down from 3 with a backward branch: 3 - 1 - 1 - 1.
        {"loop", {Lit(3), Lit(1), DW_OP_minus, DW_OP_dup, DW_OP_bra, 0xfa, 0xff}, 0},
        {"nop", {Lit(4), DW_OP_nop}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expr_result r;
        // An ASSERT failure returns from the whole test, so the cases after a throwing one are not
        // checked.
        ASSERT_NO_THROW(r = Eval(c.code)) << c.name;
        // None of these cases uses a register, stack_value or implicit_value operation, so each
        // reports the top of the stack as an address.
        EXPECT_EQ(r.location_type, type::address) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
    }
}

TEST(DwarfExpr, ResultKinds)
{
    // An empty expression is not an error: it gives the empty kind with value 0. By contrast, an
    // expression that runs but leaves nothing on the stack fails, as the DW_OP_nop case in
    // ErrorsAreReported shows.
    expr_result empty = Eval({});
    EXPECT_EQ(empty.location_type, type::empty);
    EXPECT_EQ(empty.value, 0u);

    // regN and regx name a register instead of computing a location, so the value is the register
    // number. regx 0x80 0x02 is ULEB128 for 2 << 7 = 256.
    expr_result reg = Eval({DW_OP_reg0 + 5});
    EXPECT_EQ(reg.location_type, type::reg);
    EXPECT_EQ(reg.value, 5u);
    EXPECT_EQ(Eval({DW_OP_regx, 0x80, 0x02}).value, 256u);

    // stack_value makes the top of the stack the value itself, reported as the literal kind,
    // rather than the place where the value lives.
    expr_result literal = Eval({Lit(4), DW_OP_stack_value});
    EXPECT_EQ(literal.location_type, type::literal);
    EXPECT_EQ(literal.value, 4u);

    // implicit_value takes a ULEB128 length followed by that many bytes; the result points at
    // those bytes, and implicit_len gives their count.
    Bytes code = {DW_OP_implicit_value, 3, 0xaa, 0xbb, 0xcc};
    expr_result implicit = Eval(code);
    EXPECT_EQ(implicit.location_type, type::implicit);
    ASSERT_EQ(implicit.implicit_len, 3u);
    EXPECT_EQ(memcmp(implicit.implicit, "\xaa\xbb\xcc", 3), 0);

    // The arguments form the initial stack, the first ending on top.
    expr_result base = Eval({DW_OP_plus_uconst, 8}, nullptr, {0x100});
    EXPECT_EQ(base.location_type, type::address);
    EXPECT_EQ(base.value, 0x108u);
    // minus subtracts the top from the entry below it. With args {2, 7}, 7 lies under 2, so the
    // result is 7 - 2 = 5.
    EXPECT_EQ(Eval({DW_OP_minus}, nullptr, {2, 7}).value, 5u);

    // With msb order the operand bytes 0x12 0x34 read as 0x1234, the reverse of the little-endian
    // reading.
    EXPECT_EQ(Eval({DW_OP_const2u, 0x12, 0x34}, nullptr, {}, byte_order::msb).value, 0x1234u);
    EXPECT_EQ(to_string(type::literal), "expr_result::type::literal");
    // A value outside the enumerators is printed as a cast of its number rather than rejected.
    EXPECT_EQ(to_string(static_cast<type>(5)), "(expr_result::type)5");
}

// A target with registers r_n = 0x1000 * n, memory whose byte at address a reads a & 0xff, and thread-local
// storage at 0x7000 + offset.
class Target : public expr_context
{
public:
    // Register n reads 0x1000 * n, so results built on a register show which register was used.
    std::uint64_t reg(unsigned regnum) override { return 0x1000u * regnum; }
    // Each read is logged with its address and size, so the test can check the size the evaluator
    // passes: plain deref passes the address size 8, deref_size passes its own operand.
    std::uint64_t deref_size(std::uint64_t address, unsigned size) override
    {
        calls.push_back("deref " + std::to_string(address) + " " + std::to_string(size));
        return address & 0xff;
    }
    // Returns address + asid, so the result shows which stack entries were taken as the address
    // and as the address-space id.
    std::uint64_t xderef_size(std::uint64_t address, std::uint64_t asid, unsigned size) override
    {
        calls.push_back("xderef " + std::to_string(address) + " " + std::to_string(asid) + " " + std::to_string(size));
        return address + asid;
    }
    std::uint64_t form_tls_address(std::uint64_t offset) override { return 0x7000 + offset; }

    // Holds the logged reads in call order; reg and form_tls_address are not logged.
    std::vector<std::string> calls;
};

TEST(DwarfExpr, TargetAccessGoesThroughTheContext)
{
    Target target;
    // breg3 takes the SLEB128 offset 0x7c, which is -4, so the result is 0x3000 - 4.
    EXPECT_EQ(Eval({DW_OP_breg0 + 3, 0x7c}, &target).value, 0x3000u - 4);
    // bregx takes a ULEB128 register number and then an SLEB128 offset: register 2 gives 0x2000,
    // plus 0x10.
    EXPECT_EQ(Eval({DW_OP_bregx, 2, 0x10}, &target).value, 0x2010u);
    // const2u 0x34 0x12 pushes 0x1234 (4660). deref reads 8 bytes there, and the target returns
    // the low byte 0x34.
    EXPECT_EQ(Eval({DW_OP_const2u, 0x34, 0x12, DW_OP_deref}, &target).value, 0x34u);
    EXPECT_EQ(Eval({DW_OP_const2u, 0x35, 0x12, DW_OP_deref_size, 2}, &target).value, 0x35u);
    // xderef takes the address from the top (20) and the address-space id from the entry below
    // (7), so the target returns 27 and logs "xderef 20 7 8".
    EXPECT_EQ(Eval({Lit(7), Lit(20), DW_OP_xderef}, &target).value, 27u);
    EXPECT_EQ(Eval({Lit(7), Lit(21), DW_OP_xderef_size, 4}, &target).value, 28u);
    // The TLS offset 8 is added to the target's base 0x7000.
    EXPECT_EQ(Eval({Lit(8), DW_OP_form_tls_address}, &target).value, 0x7008u);
    EXPECT_EQ(target.calls,
              (std::vector<std::string>{"deref 4660 8", "deref 4661 2", "xderef 20 7 8", "xderef 21 7 4"}));
}

TEST(DwarfExpr, ErrorsAreReported)
{
    Target target;
    const std::pair<Bytes, const char*> cases[] = {
        {{DW_OP_drop}, "expr_error: stack underflow evaluating DWARF expression"},
        {{Lit(1), DW_OP_pick, 1}, "expr_error: stack underflow evaluating DWARF expression"},
        {{Lit(1), DW_OP_rot}, "expr_error: stack underflow evaluating DWARF expression"},
        {{DW_OP_stack_value}, "expr_error: stack underflow evaluating DWARF expression"},
        {{DW_OP_nop}, "expr_error: final stack is empty; no result given"},
        {{DW_OP_breg0 + 3, 0}, "expr_error: DW_OP_breg* operations not supported"},
        {{DW_OP_bregx, 1, 0}, "expr_error: DW_OP_breg* operations not supported"},
        {{Lit(1), DW_OP_deref}, "expr_error: DW_OP_deref_size operations not supported"},
        {{Lit(1), Lit(1), DW_OP_xderef}, "expr_error: DW_OP_xderef_size operations not supported"},
        {{Lit(1), DW_OP_form_tls_address}, "expr_error: DW_OP_form_tls_address operations not supported"},
        {{Lit(1), DW_OP_deref_size, 9}, "expr_error: DW_OP_deref_size operand exceeds address size"},
        {{Lit(1), Lit(1), DW_OP_xderef_size, 9}, "expr_error: DW_OP_xderef_size operand exceeds address size"},
        {{DW_OP_fbreg, 0}, "other: DW_OP_fbreg not implemented"},
        {{DW_OP_push_object_address}, "other: DW_OP_push_object_address not implemented"},
        {{DW_OP_call_frame_cfa}, "other: DW_OP_call_frame_cfa not implemented"},
        {{DW_OP_piece, 4}, "other: DW_OP_piece not implemented"},
        {{DW_OP_call2, 0, 0}, "other: DW_OP_call2 not implemented"},
        {{0xe0}, "expr_error: unknown user op (DW_OP)0xe0"},
        {{0xf3}, "expr_error: unknown user op (DW_OP)0xf3"},
        {{0x01}, "expr_error: bad operation (DW_OP)0x1"},
        {{0xa0}, "expr_error: bad operation (DW_OP)0xa0"},
        {{DW_OP_const4u, 1, 2, 3}, "other: cannot read past end of DWARF section"},
        {{DW_OP_constu, 0x80}, "other: cannot read past end of DWARF section"},
        {{DW_OP_implicit_value, 4, 1, 2, 3}, "other: cannot read past end of DWARF section"},
        {{DW_OP_implicit_value, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         "other: cannot read past end of DWARF section"},
        {{DW_OP_skip, 0}, "other: cannot read past end of DWARF section"},
        // Faults a crafted expression could otherwise turn into a trap, an overread or a hang.
        {{Lit(7), Lit(0), DW_OP_div}, "expr_error: DW_OP_div by zero"},
        {{Lit(7), Lit(0), DW_OP_mod}, "expr_error: DW_OP_mod by zero"},
        {{Lit(1), DW_OP_skip, 2, 0}, "expr_error: DW_OP_skip target outside the expression"},
        {{Lit(1), DW_OP_skip, 0xfb, 0xff}, "expr_error: DW_OP_skip target outside the expression"},
        {{Lit(1), Lit(1), DW_OP_bra, 0x00, 0x80}, "expr_error: DW_OP_bra target outside the expression"},
        {{DW_OP_skip, 0xfd, 0xff}, "expr_error: DWARF expression exceeds 1048576 operations"},
    };
    for (const auto& [code, message] : cases) {
        // No context is passed, so breg, deref, xderef and form_tls_address fail as unsupported
        // instead of reaching the unused target. User-range opcodes (0xe0, 0xf3) and unassigned
        // ones (0x01, 0xa0) get different messages, and recognised operations the evaluator does
        // not handle throw a non-expr_error exception. In the skip cases, "skip 2 0" ends its
        // operand at 4 and would land at 6; 0xfffb would land at -1; and 0xfffd (-3) jumps back to
        // itself until the operation limit stops it. The opcode name labels any failing case.
        EXPECT_EQ(ErrorOf(code), message) << to_string(static_cast<DW_OP>(code[0]));
    }
}

// An expression inside a unit's bytes reads with the unit's byte order and address size, and only its own bytes.
TEST(DwarfExpr, ExpressionOfAUnit)
{
    for (bool big_endian : {false, true}) {
        // An address size of 4 makes DW_OP_addr read a 4-byte operand, where Eval's sections use
        // 8.
        testing::UnitHeader header;
        header.address_size = 4;
        header.big_endian = big_endian;
        testing::Bytes body(big_endian);
        body.u8(0); // a null entry stands for the unit's DIEs
        // Layout from start: addr and its operand take 5 bytes, plus_uconst 1 takes 2 (ending at
        // 7), and const2u 0x0102 takes 3 (ending at 10, the unit's last byte).
        body.u8(DW_OP_addr).u32(0x12345678).u8(DW_OP_plus_uconst).uleb(1).u8(DW_OP_const2u).u16(0x0102);
        auto source = std::make_shared<testing::MemoryLoader>();
        source->sections[section_type::info] = testing::unit_bytes(header, body);
        source->sections[section_type::abbrev] = {0};
        dwarf file(source);
        const compilation_unit& cu = file.compilation_units().at(0);
        // The expression starts after the header and the single null entry byte.
        std::uint64_t start = testing::header_size(header) + 1;

        // The 7-byte range stops just before const2u, so the result is 0x12345678 + 1 rather than
        // 0x0102.
        EXPECT_EQ(expr(&cu, start, 7).evaluate(nullptr).value, 0x12345679u);
        EXPECT_EQ(expr(&cu, start + 7, 3).evaluate(nullptr).value, 0x0102u);
        // A single argument becomes the whole initial stack, so plus_uconst 1 gives 0x101. With
        // two arguments the first, 0x200, is on top and gets the addition.
        EXPECT_EQ(expr(&cu, start + 5, 2).evaluate(nullptr, 0x100).value, 0x101u);
        EXPECT_EQ(expr(&cu, start + 5, 2).evaluate(nullptr, {0x200, 0x300}).value, 0x201u);
        // One byte short: the operand is cut off by the expression's own end, not read from the unit.
        testing::ExpectMessage([&] { expr(&cu, start, 4).evaluate(nullptr); }, "cannot read past end of DWARF section");
        // A length of 4 at start + 7 reaches one byte past the unit's end, so the range itself
        // must lie inside the unit.
        testing::ExpectMessage([&] { expr(&cu, start + 7, 4).evaluate(nullptr); },
                               "cannot read past end of DWARF section");
        // An offset at the top of the 64-bit range, where adding the length would overflow, is
        // also reported as a read past the end.
        testing::ExpectMessage([&] { expr(&cu, ~std::uint64_t{0}, 2).evaluate(nullptr); },
                               "cannot read past end of DWARF section");
    }
}

} // namespace
} // namespace dwarf
