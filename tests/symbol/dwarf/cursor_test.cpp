/*
 * Tests cursor, the bounds-checked reader over a DWARF section. It covers fixed-width reads in
 * either byte order, LEB128 decoding, initial-length subsections for 32- and 64-bit units, offsets
 * and addresses sized by format and address size, strings, and stepping over or reading attribute
 * values by form. Sect pairs a byte table with a section that views it, and at() makes a cursor at
 * an offset. Many cases check both the value returned and how far the cursor moved, using
 * get_section_offset(). Reads that would leave the section are expected to fail with the shared
 * underflow message.
 */
#include "symbol/dwarf/cursor.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/symbol/dwarf/dwarf_bytes.h"

namespace dwarf
{
namespace
{

using Bytes = std::vector<std::uint8_t>;
using testing::ExpectMessage;

// Sections view their bytes; the test keeps each byte table alive beside its section.
struct Sect {
    // Declared before sect so that it is filled first: sect is made from bytes.data() in the
    // member initializer list, which runs in declaration order.
    Bytes bytes;
    std::shared_ptr<section> sect;

    explicit Sect(Bytes b, byte_order order = byte_order::lsb, dwarf_format format = dwarf_format::dwarf32,
                  unsigned address_size = 8)
        : bytes(std::move(b)),
          sect(std::make_shared<section>(section_type::info, bytes.data(), bytes.size(), order, format, address_size))
    {
    }
    // Each call gives a new cursor, so reads through one never move another.
    cursor at(std::uint64_t offset = 0) const { return cursor(sect, offset); }
};

// Shared message for any read that would leave the section's bytes.
const char* const UNDERFLOW = "cannot read past end of DWARF section";

TEST(DwarfCursor, FixedReadsFollowTheSectionByteOrder)
{
    Sect le({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    Sect be({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, byte_order::msb);
    EXPECT_EQ(le.at().fixed<std::uint16_t>(), 0x201);
    EXPECT_EQ(be.at().fixed<std::uint16_t>(), 0x102);
    EXPECT_EQ(le.at().fixed<std::uint32_t>(), 0x04030201u);
    EXPECT_EQ(be.at().fixed<std::uint32_t>(), 0x01020304u);
    EXPECT_EQ(le.at().fixed<std::uint64_t>(), 0x0807060504030201u);
    EXPECT_EQ(be.at().fixed<std::uint64_t>(), 0x0102030405060708u);

    cursor c = le.at();
    c.fixed<std::uint8_t>();
    c.fixed<std::uint32_t>();
    // One byte plus four bytes were consumed, so the cursor stands at offset 5.
    EXPECT_EQ(c.get_section_offset(), 5u);

    // Signed reads sign-extend: 0xfe alone is -2, and so are 0xfffe, 0xfffffffe and the 64-bit
    // pattern, read least-significant byte first.
    Sect neg({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(neg.at().fixed<std::int8_t>(), -2);
    EXPECT_EQ(neg.at().fixed<std::int16_t>(), -2);
    EXPECT_EQ(neg.at().fixed<std::int32_t>(), -2);
    EXPECT_EQ(neg.at().fixed<std::int64_t>(), -2);
}

TEST(DwarfCursor, ReadsPastTheEndFail)
{
    // A cursor over no section at all (an empty value's) fails every read the same way.
    for (cursor none : {cursor(), cursor(static_cast<const unit*>(nullptr), 4)}) {
        // A cursor with no section counts as at its end, even one given a nonzero offset.
        EXPECT_TRUE(none.end());
        ExpectMessage([&] { none.offset(); }, UNDERFLOW);
        ExpectMessage([&] { none.address(); }, UNDERFLOW);
        ExpectMessage([&] { none.skip_form(DW_FORM_addr); }, UNDERFLOW);
        ExpectMessage([&] { none.subsection(); }, UNDERFLOW);
        ExpectMessage([&] { none.fixed<std::uint64_t>(DW_FORM_block1); }, UNDERFLOW);
    }

    Sect empty({});
    cursor c = empty.at();
    EXPECT_TRUE(c.end());
    ExpectMessage([&] { c.fixed<std::uint8_t>(); }, UNDERFLOW);
    ExpectMessage([&] { c.uleb128(); }, UNDERFLOW);
    ExpectMessage([&] { c.sleb128(); }, UNDERFLOW);

    Sect three({1, 2, 3});
    // Four bytes are needed at offset 0 but only three exist.
    ExpectMessage([&] { three.at().fixed<std::uint32_t>(); }, UNDERFLOW);
    // Offset 2 leaves one byte, short of the two a uint16 needs.
    ExpectMessage([&] { three.at(2).fixed<std::uint16_t>(); }, UNDERFLOW);
    // Offset 4 lies past the three-byte section, not just at its end.
    ExpectMessage([&] { three.at(4).fixed<std::uint8_t>(); }, UNDERFLOW);
    // Offsets far beyond the section, or moves that would wrap, never reach other memory.
    ExpectMessage([&] { three.at(~std::uint64_t{0}).fixed<std::uint8_t>(); }, UNDERFLOW);
    cursor far = three.at(1);
    // Adding nearly 2^64 to offset 1 would wrap round to 0 if it were plain addition; the cursor
    // must report its end instead.
    far += ~std::uint64_t{0};
    EXPECT_TRUE(far.end());
    ExpectMessage([&] { far.fixed<std::uint8_t>(); }, UNDERFLOW);
    // A read inside the bounds still works after those failures.
    EXPECT_EQ(three.at(2).fixed<std::uint8_t>(), 3);
}

TEST(DwarfCursor, Leb128)
{
    struct Case {
        Bytes bytes;
        std::uint64_t u;
        std::int64_t s;
    };
    // Each case gives the unsigned and signed readings of the same bytes. For example, 0x80, 0x7f
    // is 0 + (0x7f << 7) = 0x3f80 unsigned; since bit 6 of the last group is set, the signed
    // reading is 0x3f80 - 0x4000 = -128.
    const Case cases[] = {
        {{0x00}, 0, 0},
        {{0x02}, 2, 2},
        {{0x7f}, 127, -1},
        {{0x80, 0x01}, 128, 128},
        {{0x80, 0x7f}, 0x3f80, -128},
        {{0xe5, 0x8e, 0x26}, 624485, 624485},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 0xffffffffffffffff, -1},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f},
         0x8000000000000000,
         static_cast<std::int64_t>(0x8000000000000000)},
        // Groups beyond 64 bits are dropped, yet every byte of the number is consumed.
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xfe, 0x7f}, 1, 1},
    };
    for (const Case& c : cases) {
        Sect s(c.bytes);
        cursor u = s.at();
        EXPECT_EQ(u.uleb128(), c.u);
        // Both decoders must end just past the last byte, whose high bit is clear.
        EXPECT_EQ(u.get_section_offset(), c.bytes.size());
        cursor v = s.at();
        EXPECT_EQ(v.sleb128(), c.s);
        EXPECT_EQ(v.get_section_offset(), c.bytes.size());
    }
    // Both bytes have the continuation bit set and no byte ends the number, so the read runs off
    // the section.
    Sect cut({0x80, 0x80});
    ExpectMessage([&] { cut.at().uleb128(); }, UNDERFLOW);
    ExpectMessage([&] { cut.at().sleb128(); }, UNDERFLOW);
}

TEST(DwarfCursor, SubsectionReadsTheInitialLength)
{
    // 32-bit unit of 6 bytes after its length, then a second unit.
    Sect s({0x06, 0, 0, 0, 0x04, 0x00, 1, 2, 3, 4, 0x00, 0, 0, 0});
    cursor c = s.at();
    auto unit = c.subsection();
    // A subsection's size includes its own length field.
    EXPECT_EQ(unit->size(), 10u);
    EXPECT_EQ(unit->begin, s.bytes.data());
    EXPECT_EQ(unit->format, dwarf_format::dwarf32);
    EXPECT_EQ(unit->type, section_type::info);
    // The address size is not known until a unit header is parsed, so the subsection starts with
    // 0.
    EXPECT_EQ(unit->address_size, 0u);
    EXPECT_EQ(c.get_section_offset(), 10u);
    // A zero length still yields a unit made only of its length field.
    auto empty_unit = c.subsection();
    EXPECT_EQ(empty_unit->size(), 4u);
    EXPECT_TRUE(c.end());

    cursor in_unit(unit);
    // Skipping the 4-byte length leaves the cursor at the 0x0004 that follows it.
    in_unit.skip_initial_length();
    EXPECT_EQ(in_unit.fixed<std::uint16_t>(), 4);

    // 0xffffffff marks a 64-bit length, here 2 in big-endian order, so the unit is 4 + 8 + 2 = 14
    // bytes.
    Sect be64({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x05}, byte_order::msb);
    cursor c64 = be64.at();
    auto unit64 = c64.subsection();
    EXPECT_EQ(unit64->format, dwarf_format::dwarf64);
    EXPECT_EQ(unit64->order, byte_order::msb);
    EXPECT_EQ(unit64->size(), 14u);
    cursor in64(unit64);
    in64.skip_initial_length();
    // The 12-byte initial length is skipped, leaving the big-endian 0x0005.
    EXPECT_EQ(in64.fixed<std::uint16_t>(), 5);
}

TEST(DwarfCursor, SubsectionErrors)
{
    // 0xfffffff0 and 0xfffffffe both fall in the reserved range below the 64-bit escape.
    ExpectMessage([] { Sect({0xf0, 0xff, 0xff, 0xff, 0, 0}).at().subsection(); }, "initial length has reserved value");
    ExpectMessage([] { Sect({0xfe, 0xff, 0xff, 0xff}).at().subsection(); }, "initial length has reserved value");
    // After the escape only 7 of the 8 length bytes are present.
    ExpectMessage([] { Sect({0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7}).at().subsection(); }, UNDERFLOW);
    // Three bytes cannot hold a 4-byte length.
    ExpectMessage([] { Sect({0x01, 0, 0}).at().subsection(); }, UNDERFLOW);
}

TEST(DwarfCursor, UnitClaimingMoreThanItsSectionIsCutOff)
{
    // Claims 0x40 bytes after its length, but only 7 bytes exist, so the subsection is clipped to
    // the section.
    Sect s({0x40, 0, 0, 0, 0x04, 0x00, 0xaa});
    cursor c = s.at();
    auto unit = c.subsection();
    EXPECT_EQ(unit->size(), 7u);
    EXPECT_TRUE(c.end());
    // The last byte of the clipped unit can be read; one more read must fail.
    cursor in(unit, 6);
    EXPECT_EQ(in.fixed<std::uint8_t>(), 0xaa);
    ExpectMessage([&] { in.fixed<std::uint8_t>(); }, UNDERFLOW);

    // A 64-bit length near the top of the range cannot wrap the end around.
    Sect huge({0xff, 0xff, 0xff, 0xff, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x09});
    cursor h = huge.at();
    // The length 0xfffffffffffffffc plus the 12-byte length field would wrap to 8; instead the
    // unit is clipped to the 13 real bytes.
    EXPECT_EQ(h.subsection()->size(), 13u);
    EXPECT_TRUE(h.end());
}

TEST(DwarfCursor, OffsetsAndAddressesFollowFormatAndAddressSize)
{
    Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // An offset is 4 bytes in 32-bit format and 8 in 64-bit format.
    EXPECT_EQ(Sect(bytes, byte_order::lsb, dwarf_format::dwarf32).at().offset(), 0x04030201u);
    EXPECT_EQ(Sect(bytes, byte_order::lsb, dwarf_format::dwarf64).at().offset(), 0x0807060504030201u);
    ExpectMessage([&] { Sect(bytes, byte_order::lsb, dwarf_format::unknown).at().offset(); },
                  "cannot read offset with unknown format");
    ExpectMessage([&] { Sect(bytes, byte_order::lsb, dwarf_format::unknown).at().skip_initial_length(); },
                  "cannot skip initial length with unknown format");

    // Each address size reads that many bytes, least significant first, and moves the cursor by
    // the same count.
    const std::pair<unsigned, std::uint64_t> sizes[] = {
        {1, 0x01}, {2, 0x0201}, {4, 0x04030201}, {8, 0x0807060504030201}};
    for (const auto& size : sizes) {
        Sect s(bytes, byte_order::lsb, dwarf_format::dwarf32, size.first);
        cursor c = s.at();
        EXPECT_EQ(c.address(), size.second);
        EXPECT_EQ(c.get_section_offset(), size.first);
    }
    // Only address sizes 1, 2, 4 and 8 are read; 3 and 0 fail.
    ExpectMessage([&] { Sect(bytes, byte_order::lsb, dwarf_format::dwarf32, 3).at().address(); },
                  "address size 3 not supported");
    ExpectMessage([&] { Sect(bytes, byte_order::lsb, dwarf_format::dwarf32, 0).at().address(); },
                  "address size 0 not supported");
}

TEST(DwarfCursor, Strings)
{
    Sect s({'a', 'b', 0, 0, 'x', 'y'});
    cursor c = s.at();
    std::size_t length = 99;
    // Returns a pointer into the section and sets the length without the terminating NUL; the
    // cursor moves past the NUL to offset 3.
    const char* ab = c.cstr(&length);
    EXPECT_STREQ(ab, "ab");
    EXPECT_EQ(length, 2u);
    std::string out = "stale";
    // The NUL at offset 3 is an empty string, which replaces the old contents of out and moves the
    // cursor to 4.
    c.string(out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(c.get_section_offset(), 4u);
    // "xy" has no NUL before the section ends, so this read reports an unterminated string, not an
    // underflow.
    ExpectMessage([&] { c.cstr(); }, "unterminated string");
    // A string read at or beyond the end fails the same way.
    ExpectMessage([&] { s.at(6).cstr(); }, "unterminated string");
    ExpectMessage([&] { s.at(60).string(out); }, "unterminated string");
}

TEST(DwarfCursor, SkipFormMovesPastOneValue)
{
    struct Case {
        DW_FORM form;
        Bytes bytes;
        std::uint64_t moved;
    };
    // Each case gives the bytes one value of that form takes. For example, exprloc's ULEB length
    // 0x81, 0x00 decodes to 1, so it moves 2 + 1 = 3. An indirect form reads a form code first and
    // then skips a value of that form, even a second indirect.
    const Case cases[] = {
        {DW_FORM_addr, Bytes(8), 8},
        {DW_FORM_data1, {0}, 1},
        {DW_FORM_flag, {1}, 1},
        {DW_FORM_ref2, {0, 0}, 2},
        {DW_FORM_strx3, {0, 0, 0}, 3},
        {DW_FORM_addrx3, {0, 0, 0}, 3},
        {DW_FORM_data4, Bytes(4), 4},
        {DW_FORM_ref_sup4, Bytes(4), 4},
        {DW_FORM_ref_sig8, Bytes(8), 8},
        {DW_FORM_data16, Bytes(16), 16},
        {DW_FORM_strp, Bytes(4), 4},
        {DW_FORM_line_strp, Bytes(4), 4},
        {DW_FORM_sec_offset, Bytes(4), 4},
        {DW_FORM_block1, {2, 9, 9}, 3},
        {DW_FORM_block2, {1, 0, 9}, 3},
        {DW_FORM_block4, {1, 0, 0, 0, 9}, 5},
        {DW_FORM_exprloc, {0x81, 0x00, 9}, 3},
        {DW_FORM_block, {0}, 1},
        {DW_FORM_udata, {0x80, 0x80, 0x01}, 3},
        {DW_FORM_sdata, {0x7f}, 1},
        {DW_FORM_rnglistx, {0x81, 0x01}, 2},
        {DW_FORM_string, {'h', 'i', 0}, 3},
        {DW_FORM_flag_present, {}, 0},
        {DW_FORM_implicit_const, {}, 0},
        {DW_FORM_indirect, {DW_FORM_data4, 1, 2, 3, 4}, 5},
        {DW_FORM_indirect, {DW_FORM_indirect, DW_FORM_data1, 7}, 3},
    };
    for (const Case& c : cases) {
        Sect s(c.bytes);
        cursor cur = s.at();
        cur.skip_form(c.form);
        EXPECT_EQ(cur.get_section_offset(), c.moved) << to_string(c.form);
    }
    // DW_FORM_ref_addr is offset-sized: 8 bytes in 64-bit format.
    Sect s64(Bytes(8), byte_order::lsb, dwarf_format::dwarf64);
    cursor c64 = s64.at();
    c64.skip_form(DW_FORM_ref_addr);
    EXPECT_EQ(c64.get_section_offset(), 8u);
}

TEST(DwarfCursor, SkipFormErrors)
{
    // Offset-sized forms such as strp need a known format.
    ExpectMessage([] { Sect(Bytes(8), byte_order::lsb, dwarf_format::unknown).at().skip_form(DW_FORM_strp); },
                  "cannot read form with unknown format");
    // 0x2d, 0x02 and 0 are codes that skip_form does not handle.
    ExpectMessage([] { Sect(Bytes(8)).at().skip_form(static_cast<DW_FORM>(0x2d)); }, "unknown form (DW_FORM)0x2d");
    ExpectMessage([] { Sect(Bytes(8)).at().skip_form(static_cast<DW_FORM>(0x02)); }, "unknown form (DW_FORM)0x2");
    ExpectMessage([] { Sect(Bytes(8)).at().skip_form(static_cast<DW_FORM>(0)); }, "unknown form (DW_FORM)0x0");
    // Values that would run past the section's end.
    const std::pair<DW_FORM, Bytes> truncated[] = {
        {DW_FORM_data8, Bytes(7)},
        {DW_FORM_block1, {5, 1}},
        {DW_FORM_block4, {0xff, 0xff, 0xff, 0xff}},
        {DW_FORM_exprloc, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {DW_FORM_udata, {0x80, 0x80}},
        {DW_FORM_block2, {1}},
        {DW_FORM_indirect, {DW_FORM_indirect}},
    };
    // Each length or value runs past the section. block4 and exprloc give lengths near the top of
    // the range, which must not wrap the end.
    for (const auto& t : truncated)
        ExpectMessage([&] { Sect(t.second).at().skip_form(t.first); }, UNDERFLOW);
    ExpectMessage([] { Sect({'n', 'o'}).at().skip_form(DW_FORM_string); }, "unterminated string");
}

TEST(DwarfCursor, FixedFormReadsValuesAsNumbers)
{
    struct Case {
        DW_FORM form;
        Bytes bytes;
        std::uint64_t value;
        std::uint64_t moved;
    };
    // fixed<uint64_t>(form) reads one value as a number and moves past it. sdata -1 becomes all
    // ones. Indirect yields the ULEB form code it reads, moving one byte. Block forms read their
    // length and then up to 8 bytes least significant first, yet move past the whole block: length
    // 9 gives 0x0807060504030201 and moves 10.
    const Case cases[] = {
        {DW_FORM_addr, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 8},
        {DW_FORM_data1, {0xfe}, 0xfe, 1},
        {DW_FORM_strx2, {1, 2}, 0x201, 2},
        {DW_FORM_data4, {1, 2, 3, 4}, 0x04030201, 4},
        {DW_FORM_ref_sig8, {1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001, 8},
        {DW_FORM_line_strp, {0x10, 0, 0, 0}, 0x10, 4},
        {DW_FORM_udata, {0x80, 0x01}, 128, 2},
        {DW_FORM_indirect, {0x0b}, 0x0b, 1},
        {DW_FORM_sdata, {0x7f}, 0xffffffffffffffff, 1},
        {DW_FORM_block1, {0x02, 0x34, 0x12}, 0x1234, 3},
        {DW_FORM_block2, {0x00, 0x00, 0xaa}, 0, 2},
        {DW_FORM_block1, {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x0807060504030201, 10},
    };
    for (const Case& c : cases) {
        Sect s(c.bytes);
        cursor cur = s.at();
        EXPECT_EQ(cur.fixed<std::uint64_t>(c.form), c.value) << to_string(c.form);
        EXPECT_EQ(cur.get_section_offset(), c.moved) << to_string(c.form);
    }
    // Forms with no numeric reading here, and the code 0x02, fail with a message naming the form.
    for (DW_FORM form : {DW_FORM_string, DW_FORM_block, DW_FORM_exprloc, DW_FORM_flag_present, DW_FORM_data16,
                         DW_FORM_rnglistx, DW_FORM_strx3, DW_FORM_addrx3, static_cast<DW_FORM>(0x02)})
        ExpectMessage([&] { Sect(Bytes(8)).at().fixed<std::uint64_t>(form); },
                      "not implemented for " + to_string(form));
    // The block claims 5 bytes but only 2 follow.
    ExpectMessage([] { Sect({0x05, 1, 2}).at().fixed<std::uint64_t>(DW_FORM_block1); }, UNDERFLOW);
    // Even a zero-length block1 fails when the section ends right after its length byte.
    ExpectMessage([] { Sect({0x00}).at().fixed<std::uint64_t>(DW_FORM_block1); }, UNDERFLOW);
}

} // namespace
} // namespace dwarf
