/*
 * Tests reading trace-point fields out of sample records: ParseFormatLine on tracefs format lines,
 * ParserRawFormatData copying a SAMPLE record's raw area into PmuData, and ParsePointer and
 * GetSampleRawField reading named fields from that copy. TracefsNamespace supplies a mounted
 * tracefs, which needs root, so RawFieldTest skips without it. SampleRecord and NetifRxRaw build
 * the record bytes, Attach runs the parser on them, and TearDown frees each raw copy and the
 * cached field map.
 */
#include "pmu/trace_pointer_parser.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "pmu/pcerr.h"
#include "tests/pmu/tracefs_namespace.h"

using namespace SORVANT_PMU;
using namespace SORVANT_PMU::PointerPasser;

namespace
{

// Registered once for the whole test program, so the tracefs mount is shared by every test.
const auto* g_tracefs = ::testing::AddGlobalTestEnvironment(new TracefsNamespace);

// A SAMPLE record as the sampler reads it: header and fixed fields up to the call-chain count, `nr`
// call-chain addresses, then the raw area's byte count and the raw bytes.
std::vector<char> SampleRecord(const std::vector<char>& raw, uint64_t nr = 2)
{
    // The call-chain count sits at offset 64, its addresses from 72, the 32-bit raw count after
    // them and the raw bytes next; with nr 2 the count is at 88 and the raw bytes start at 92.
    std::vector<char> record(72 + 8 * nr + 4 + raw.size(), 0);
    std::memcpy(record.data() + 64, &nr, sizeof(nr));
    uint32_t count = static_cast<uint32_t>(raw.size());
    std::memcpy(record.data() + 72 + 8 * nr, &count, sizeof(count));
    // Nothing is copied for an empty raw area; the count stays zero.
    if (!raw.empty()) {
        std::memcpy(record.data() + 76 + 8 * nr, raw.data(), raw.size());
    }
    return record;
}

// Raw bytes laid out as net:netif_rx's format describes them: len at 16, the __data_loc word of
// name at 20 and the device name text behind it.
std::vector<char> NetifRxRaw(uint32_t len, const char* device, uint16_t textOffset = 24)
{
    // 24 bytes of fixed fields, then the device name with its NUL.
    std::vector<char> raw(24 + std::strlen(device) + 1, 0);
    std::memcpy(raw.data() + 16, &len, sizeof(len));
    // The __data_loc word holds the text offset in its low 16 bits and the length with NUL in its
    // high 16; "eth0" at 24 gives 24 | 5 << 16.
    uint32_t loc = textOffset | static_cast<uint32_t>(std::strlen(device) + 1) << 16;
    std::memcpy(raw.data() + 20, &loc, sizeof(loc));
    std::memcpy(raw.data() + 24, device, std::strlen(device) + 1);
    return raw;
}

class RawFieldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TracefsNamespace::Ready()) {
            GTEST_SKIP() << "needs root to mount tracefs";
        }
    }
    void TearDown() override
    {
        // Each attached copy is released through FreePointerData first, then the rawData holder
        // itself.
        for (PmuData& record : records) {
            if (record.rawData != nullptr) {
                FreePointerData(record.rawData->rawBytes);
                std::free(record.rawData);
            }
        }
        // Cached field descriptions are dropped as well, and the format files are shown again in
        // case a test hid them.
        FreeRawFieldMap();
        TracefsNamespace::Show();
    }

    char* Attach(const std::vector<char>& raw, const std::string& event = "net:netif_rx")
    {
        std::vector<char> record = SampleRecord(raw);
        records.emplace_back();
        ParserRawFormatData(&records.back(), record.data(), record.size(), event);
        // nullptr when the parser attached no raw data to the record.
        return records.back().rawData == nullptr ? nullptr : records.back().rawData->rawBytes;
    }

    std::vector<PmuData> records = std::vector<PmuData>();
};

} // namespace

TEST(FormatLines, FieldLinesGiveOffsetSizeSignAndName)
{
    struct Case {
        const char* line;
        const char* name;
        const char* declaration;
        uint32_t offset, size, isSigned;
    };
    const Case cases[] = {
        {"\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;", "common_flags",
         "unsigned char common_flags", 2, 1, 0},
        {"\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;", "common_pid", "int common_pid", 4, 4, 1},
        {"\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;", "prev_comm", "char prev_comm[16]", 8, 16, 0},
        {"\tfield:__data_loc char[] name;\toffset:20;\tsize:4;\tsigned:0;", "name", "__data_loc char[] name", 20, 4, 0},
    };
    for (const Case& c : cases) {
        Field field;
        ASSERT_TRUE(ParseFormatLine(c.line, field)) << c.line;
        EXPECT_EQ(field.fieldName, c.name);
        EXPECT_EQ(field.fieldStr, c.declaration);
        EXPECT_EQ(field.offset, c.offset);
        EXPECT_EQ(field.size, c.size);
        EXPECT_EQ(field.isSigned, c.isSigned);
    }
    // A line that is not a field, a declaration without its semicolon or without offset and size,
    // and a print line that merely contains "field:" are all rejected.
    Field field;
    EXPECT_FALSE(ParseFormatLine("name: netif_rx", field));
    EXPECT_FALSE(ParseFormatLine("\tfield:int x", field));
    EXPECT_FALSE(ParseFormatLine("\tfield:int x;", field));
    EXPECT_FALSE(ParseFormatLine("print fmt: \"len=%u; field:\", REC->len", field));
}

TEST_F(RawFieldTest, FieldsOfARealTracePointAreCopiedByName)
{
    char* raw = Attach(NetifRxRaw(1500, "eth0"));
    ASSERT_NE(raw, nullptr);

    uint32_t len = 0;
    // len is read at offset 16 as 1500, and a successful query leaves no error code.
    EXPECT_EQ(ParsePointer(raw, "len", &len, sizeof(len)), 0);
    EXPECT_EQ(len, 1500u);
    EXPECT_EQ(Perrorno(), 0);

    char name[16] = {};
    // The name goes through the __data_loc word, so the text is copied from offset 24.
    EXPECT_EQ(ParsePointer(raw, "name", name, sizeof(name)), 0);
    EXPECT_STREQ(name, "eth0");

    SampleRawField* field = GetSampleRawField(raw, "len");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field->fieldName, "len");
    EXPECT_STREQ(field->fieldStr, "unsigned int len");
    EXPECT_EQ(field->offset, 16u);
    EXPECT_EQ(field->size, 4u);
    EXPECT_EQ(field->isSigned, 0u);
    EXPECT_EQ(GetSampleRawField(raw, "len"), field) << "each description is built once";
}

TEST_F(RawFieldTest, QueriesThatCannotBeAnsweredSayWhy)
{
    char* raw = Attach(NetifRxRaw(1500, "eth0"));
    ASSERT_NE(raw, nullptr);
    uint16_t small = 0;
    uint32_t value = 0;
    char four[4];
    struct Case {
        char* buffer;
        const char* field;
        void* value;
        unsigned size;
        const char* message;
    };
    // "len" is 4 bytes and cannot fit 2; "eth0" needs 5 bytes with its NUL and cannot fit 4.
    const Case cases[] = {
        {raw, "len", &small, sizeof(small), "value requires 4 bytes of memory, the value needs larger memory."},
        {raw, "name", four, sizeof(four), "__dta_loc data requires 4 bytes of memory, the value needs larger memory."},
        {raw, "nosuch", &value, sizeof(value), "invalid fieldName, can't find it in format data."},
        {raw, "", &value, sizeof(value), "fieldName cannot be empty."},
        {nullptr, "len", &value, sizeof(value), "data cannot be nullptr."},
        {raw, "len", nullptr, sizeof(value), "value cannot be nullptr."},
        {raw, "len", &value, 0, "vSize cannot be zero."},
    };
    for (const Case& c : cases) {
        // Resets the error store so each message checked comes from this query.
        pcerr::New(0);
        EXPECT_EQ(ParsePointer(c.buffer, c.field, c.value, c.size), 1033) << c.message;
        EXPECT_EQ(Perrorno(), 1033);
        EXPECT_STREQ(Perror(), c.message);
    }
    EXPECT_EQ(GetSampleRawField(raw, "nosuch"), nullptr);
    EXPECT_STREQ(Perror(), "invalid fieldName, can't find it in format data.");
}

TEST_F(RawFieldTest, ReleasedDataIsNoLongerKnown)
{
    char* raw = Attach(NetifRxRaw(1, "lo"));
    ASSERT_NE(raw, nullptr);
    // 27 bytes is the whole raw area: 24 fixed bytes plus "lo" and its NUL.
    std::vector<char> copy(raw, raw + 27);
    FreePointerData(raw);
    // Cleared so TearDown does not free the data a second time.
    records.back().rawData->rawBytes = nullptr;
    uint32_t value = 0;
    // Once released, even a byte-identical copy is not associated with any event.
    EXPECT_EQ(ParsePointer(copy.data(), "len", &value, sizeof(value)), 1033);
    EXPECT_STREQ(Perror(), "The args data maybe have changed, can't find the event name which it is associated with.");
}

// A sample's raw area too short for its format, or a text offset beyond it, fails instead of
// reading past the copy.
TEST_F(RawFieldTest, FieldsBeyondTheRawDataAreNotRead)
{
    // A 12-byte raw area ends before len at offset 16.
    std::vector<char> shortRaw(12, 0);
    char* truncated = Attach(shortRaw);
    ASSERT_NE(truncated, nullptr);
    uint32_t len = 0;
    EXPECT_EQ(ParsePointer(truncated, "len", &len, sizeof(len)), 1033);
    EXPECT_STREQ(Perror(), "field data lies outside the raw sample.");

    char name[64];
    // The name's text offset of 400 lies past the 29-byte raw area.
    char* farText = Attach(NetifRxRaw(1, "eth0", 400));
    ASSERT_NE(farText, nullptr);
    EXPECT_EQ(ParsePointer(farText, "name", name, sizeof(name)), 1033);
    EXPECT_STREQ(Perror(), "field data lies outside the raw sample.");

    std::vector<char> unterminated = NetifRxRaw(1, "eth0");
    // Overwriting the final NUL leaves the name unterminated inside the area, which also fails.
    unterminated.back() = 'x';
    char* open = Attach(unterminated);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(ParsePointer(open, "name", name, sizeof(name)), 1033);
}

TEST_F(RawFieldTest, OnlyWellFormedTracePointSamplesCarryRawData)
{
    // A non-trace-point event, an unknown trace point and an empty raw area each get no raw data.
    EXPECT_EQ(Attach(NetifRxRaw(1, "lo"), "cycles"), nullptr);
    EXPECT_EQ(Attach(NetifRxRaw(1, "lo"), "net:no_such_event"), nullptr);
    EXPECT_EQ(Attach({}), nullptr);

    std::vector<char> record = SampleRecord(NetifRxRaw(1, "lo"));
    // A call-chain count this large would put the raw area far past the record.
    uint64_t hugeNr = 1ull << 60;
    std::memcpy(record.data() + 64, &hugeNr, sizeof(hugeNr));
    PmuData data{};
    ParserRawFormatData(&data, record.data(), record.size(), "net:netif_rx");
    EXPECT_EQ(data.rawData, nullptr);

    record = SampleRecord(NetifRxRaw(1, "lo"));
    // Cutting one byte makes the raw count run past the record's end.
    ParserRawFormatData(&data, record.data(), record.size() - 1, "net:netif_rx");
    EXPECT_EQ(data.rawData, nullptr) << "the raw area's count runs past the record";
}

// The format is read with the first sample; later samples do without the format file.
TEST_F(RawFieldTest, FormatIsParsedOncePerTracePoint)
{
    std::vector<char> raw(64, 0);
    const char comm[] = "qx-prev";
    // prev_comm lies at offset 8 in sched_switch's raw layout.
    std::memcpy(raw.data() + 8, comm, sizeof(comm));
    ASSERT_NE(Attach(raw, "sched:sched_switch"), nullptr);
    // With the format files hidden, the second sample can only be read through the format cached
    // from the first.
    ASSERT_TRUE(TracefsNamespace::Hide());
    char* second = Attach(raw, "sched:sched_switch");
    ASSERT_NE(second, nullptr);
    char prev[16] = {};
    EXPECT_EQ(ParsePointer(second, "prev_comm", prev, sizeof(prev)), 0);
    EXPECT_STREQ(prev, "qx-prev");
    SampleRawField* field = GetSampleRawField(second, "prev_comm");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field->fieldStr, "char prev_comm[16]");
    EXPECT_EQ(field->size, 16u);
}
