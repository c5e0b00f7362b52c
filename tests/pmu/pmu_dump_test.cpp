/*
 * Tests PmuDumpData, which writes PmuData records as text to a path and appends on later calls;
 * with dumpDwf set it also adds each frame's source file and line. SetUp reserves a unique name
 * with mkstemp and then deletes the file, so the library must create it itself. Text reads the
 * whole file back for exact string comparison, and Dump passes the fixture's path to PmuDumpData.
 * The file also checks the error code and message for a path that cannot be opened or is null, and
 * the argument checks of PmuGetField and PmuGetFieldExp.
 */
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "pmu/pcerr.h"
#include "pmu/pmu.h"

namespace
{

class PmuDumpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkstemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/qx-dump-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // Only the unique name is kept, because the empty-dump test relies on PmuDumpData creating
        // a file that did not exist before.
        close(fd);
        path = pattern;
        std::remove(path.c_str());
    }

    void TearDown() override { std::remove(path.c_str()); }

    std::string Text()
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The API takes a non-const char*, so &path[0] passes the string's own buffer, and the size is
    // narrowed to the unsigned count it expects.
    int Dump(std::vector<PmuData>& data, int dumpDwf)
    {
        return PmuDumpData(data.data(), static_cast<unsigned>(data.size()), &path[0], dumpDwf);
    }

    std::string path;
};

// Symbol holds plain char pointers, so the const_casts only borrow the arguments, and each string
// must outlive the Symbol; the literals used here do.
Symbol MakeSymbol(uint64_t address, const char* name, uint64_t offset, const char* module, const char* file,
                  uint32_t line)
{
    Symbol symbol{};
    symbol.address = address;
    symbol.demangledName = const_cast<char*>(name);
    symbol.offsetInSymbol = offset;
    symbol.modulePath = const_cast<char*>(module);
    symbol.sourceFile = const_cast<char*>(file);
    symbol.sourceLine = line;
    return symbol;
}

} // namespace

TEST_F(PmuDumpTest, EveryKindOfRecordIsWrittenInItsExactForm)
{
    Symbol leaf = MakeSymbol(0x4006a0, "work(int)", 0x1c, "/usr/bin/app", "app.cpp", 42);
    Symbol caller = MakeSymbol(0x400800, "main", 0x8, "/usr/bin/app", "main.cpp", 7);
    Symbol libc = MakeSymbol(0x7f00aa001234, "__libc_start_main", 0xf3, "/lib/libc.so.6", nullptr, 0);
    // The frames are chained through next, and the zero initialisation leaves frames[3].next null
    // to end the chain; the expected text has no line for frames[1], whose symbol is null.
    Stack frames[4] = {};
    frames[0].symbol = &leaf;
    frames[0].next = &frames[1];
    frames[1].symbol = nullptr; // an unresolved frame is left out
    frames[1].next = &frames[2];
    frames[2].symbol = &caller;
    frames[2].next = &frames[3];
    frames[3].symbol = &libc;
    // A single frame with no next is printed on the record's own line, whereas a chain gets a
    // header line, one line per frame and a blank line.
    Stack single{&leaf, nullptr, nullptr};
    // The expected text prints these three values in hex as second, first, third: ffff00001234abcd
    // 80001000 20a.
    PmuDataExt spe{0x80001000, 0xffff00001234abcd, 0x20a};
    char rawBytes[8] = {};
    TraceRawData raw{rawBytes};

    // The vector value-initialises its elements, so unset pointers are null and numbers zero; that
    // is why data[3] prints NULL as its event and 0 as period and count.
    std::vector<PmuData> data(6);
    data[0].comm = "app";
    data[0].pid = 100;
    data[0].tid = 101;
    data[0].cpu = 3;
    data[0].eventName = "cycles";
    data[0].count = 123456;
    data[1] = data[0];
    data[1].period = 4000;
    data[1].count = 0;
    data[1].stack = frames;
    data[2] = data[1];
    data[2].stack = &single;
    data[3].comm = "app";
    data[3].pid = 100;
    data[3].tid = 102;
    data[3].cpu = 0;
    data[3].speExt = &spe;
    // A record with no comm prints NULL, and cpu is printed unsigned, so -1 appears as 4294967295
    // while pid and tid stay -1.
    data[4].pid = -1;
    data[4].tid = -1;
    data[4].cpu = static_cast<unsigned>(-1);
    data[5] = data[0];
    data[5].eventName = "net:netif_rx";
    data[5].period = 1;
    data[5].count = 0;
    // The raw-data pointer adds nothing to the text, so this record is printed like a plain
    // counting record.
    data[5].rawData = &raw;

    ASSERT_EQ(Dump(data, 0), 0);
    EXPECT_EQ(Perrorno(), 0);
    // Each record line is comm pid tid cpu period eventName count followed by a trailing space,
    // for example app 100 101 3 0 cycles 123456.
    EXPECT_EQ(Text(), "app 100 101 3 0 cycles 123456 \n"
                      "app 100 101 3 4000 cycles 0 \n"
                      "4006a0 work(int) 0x1c /usr/bin/app \n"
                      "400800 main 0x8 /usr/bin/app \n"
                      "7f00aa001234 __libc_start_main 0xf3 /lib/libc.so.6 \n"
                      "\n"
                      "app 100 101 3 4000 cycles 0 4006a0 work(int) 0x1c /usr/bin/app \n"
                      "\n"
                      "app 100 102 0 0 NULL 0 ffff00001234abcd 80001000 20a \n"
                      "NULL -1 -1 4294967295 0 NULL 0 \n"
                      "app 100 101 3 1 net:netif_rx 0 \n");

    // A second dump appends, here with the source lines of the frames.
    std::vector<PmuData> again{data[2], data[1]};
    // Confirming that the first dump ends exactly with its last record lets substr(first.size())
    // isolate what the second call appended.
    const std::string first = Text();
    const std::string last = "app 100 101 3 1 net:netif_rx 0 \n";
    ASSERT_EQ(first.find(last), first.size() - last.size());
    ASSERT_EQ(Dump(again, 1), 0);
    // With dumpDwf 1, file:line follows the module path, and a frame with a null source file
    // prints NULL:0.
    EXPECT_EQ(Text().substr(first.size()), "app 100 101 3 4000 cycles 0 4006a0 work(int) 0x1c /usr/bin/app app.cpp:42\n"
                                           "\n"
                                           "app 100 101 3 4000 cycles 0 \n"
                                           "4006a0 work(int) 0x1c /usr/bin/app app.cpp:42\n"
                                           "400800 main 0x8 /usr/bin/app main.cpp:7\n"
                                           "7f00aa001234 __libc_start_main 0xf3 /lib/libc.so.6 NULL:0\n"
                                           "\n");
}

TEST_F(PmuDumpTest, AnEmptyDumpCreatesTheFileAndAnUnopenableOneFails)
{
    std::vector<PmuData> none;
    // Zero records still create the file, which SetUp had removed, leaving it empty.
    ASSERT_EQ(Dump(none, 0), 0);
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    char missing[] = "/nonexistent-dir/dump.txt";
    // A missing directory makes the open fail, so the call returns -1, and the message names the
    // path.
    EXPECT_EQ(PmuDumpData(none.data(), 0, missing, 0), -1);
    EXPECT_EQ(Perrorno(), 1031);
    EXPECT_STREQ(Perror(), "cannot access: /nonexistent-dir/dump.txt");
    // A null path gets a message without a path in it but the same code, 1031.
    EXPECT_EQ(PmuDumpData(none.data(), 0, nullptr, 0), -1);
    EXPECT_EQ(Perrorno(), 1031);
    EXPECT_STREQ(Perror(), "cannot access file path");
}

// PmuGetField returns the error code itself, while PmuGetFieldExp returns nullptr and leaves the
// code in Perrorno; both must set the same message.
TEST(PmuFieldAccess, MissingArgumentsAreRejectedBeforeAnyLookup)
{
    char value[8];
    char rawBytes[8] = {};
    TraceRawData raw{rawBytes};
    struct Case {
        TraceRawData* rawData;
        const char* fieldName;
        const char* message;
    };
    // Argument checks run in order, so a null rawData is reported before the field name; the last
    // case passes valid arguments, but its zeroed bytes carry no event, so the lookup fails with
    // the same code.
    const Case cases[] = {
        {nullptr, "len", "rawData cannot be nullptr."},
        {&raw, nullptr, "fieldName cannot be nullptr."},
        {&raw, "", "fieldName cannot be empty."},
        {&raw, "len", "The args data maybe have changed, can't find the event name which it is associated with."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PmuGetField(c.rawData, c.fieldName, value, sizeof(value)), 1033) << c.message;
        EXPECT_STREQ(Perror(), c.message);
        EXPECT_EQ(PmuGetFieldExp(c.rawData, c.fieldName), nullptr) << c.message;
        EXPECT_EQ(Perrorno(), 1033);
        EXPECT_STREQ(Perror(), c.message);
    }
}
