/*
 * Tests the parsing of objdump listings into a StackAsm chain, where each function node is
 * followed by its line nodes with address, instruction text and source position, and
 * SymResolverAsmCode's error codes and messages from Perrorno and Perror. Listings are parsed from
 * strings through fmemopen; live runs on the fixture library are checked against objdump's own
 * addresses, and are checked to leave no child process. One test gives a file name full of shell
 * characters and checks that none of them is acted on.
 */
#include "symbol/asm_code.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pmu/pcerr.h"
#include "symbol/symbol_utils.h"
#include "tests/std_regex.h"
#include "tests/symbol/command_output.h"

using SORVANT_SYM::ReadAsmCodeFromPipe;

namespace
{

// The fixture directory comes from the build, as the macro RESOLVER_FIXTURE_DIR.
const std::string FIXTURE_DIR = RESOLVER_FIXTURE_DIR;

// One StackAsm node copied into plain values, so that the chain can be freed before the checks.
struct Node {
    std::string function; // empty for a line node
    unsigned long start = 0;
    unsigned long offset = 0;
    unsigned long address = 0;
    std::string text;
    std::string file;
    int line = 0;
};

// The listing as plain values; frees it.
std::vector<Node> Nodes(StackAsm* head)
{
    // Along the walk it checks that a function node carries no asmLine, and that a line node has a
    // zero start and file offset.
    std::vector<Node> out;
    for (StackAsm* n = head; n != nullptr; n = n->next) {
        Node node;
        if (n->functionName != nullptr) {
            node.function = n->functionName;
            node.start = n->functionStart;
            node.offset = n->fileOffset;
            EXPECT_EQ(n->asmLine, nullptr);
        } else {
            EXPECT_EQ(n->functionStart, 0u);
            EXPECT_EQ(n->fileOffset, 0u);
            node.address = n->asmLine->address;
            node.text = n->asmLine->text;
            node.file = n->asmLine->sourceFile;
            node.line = n->asmLine->sourceLine;
        }
        out.push_back(node);
    }
    // The whole chain is freed here; head must not be used after Nodes returns.
    FreeAsmStack(head);
    return out;
}

std::vector<Node> Parse(const std::string& text)
{
    // The stream reads the string's own bytes, so text has to live until the listing has been
    // read.
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    return Nodes(ReadAsmCodeFromPipe(in));
}

void ExpectLastError(int code, const std::string& message)
{
    // The error code and the message must both match.
    EXPECT_EQ(Perrorno(), code);
    EXPECT_EQ(std::string(Perror()), message);
}

TEST(AsmCodeTest, AArch64ListingGivesFunctionThenItsLinesWithTheirSourcePosition)
{
    // Worked listing: the nop at 0x8f0 comes before any function header and gives no node,
    // "main():" gives none, "/src/main:5" sets the position of the next two instructions, the
    // discriminator note is dropped from the position, and the nop at address 0 gives no node; six
    // nodes come out in all.
    std::vector<Node> nodes = Parse("\n"
                                    "/tmp/x.so:     file format elf64-littleaarch64\n"
                                    " 8f0:\td503201f \tnop\n"
                                    "Disassembly of section .text:\n"
                                    "\n"
                                    "0000000000000926 <main> (File Offset: 0x526):\n"
                                    "main():\n"
                                    "/src/main:5\n"
                                    " 926:\ta9bf7bfd \tstp\tx29, x30, [sp, #-16]!\n"
                                    " 92a:\t910003fd \tmov\tx29, sp\n"
                                    "/src/other.c:12 (discriminator 3)\n"
                                    "   0:\td503201f \tnop\n"
                                    " 92e:\td65f03c0 \tret\n"
                                    "0000000000000930 <helper> (File Offset: 0x530):\n"
                                    " 930:\td65f03c0 \tret");
    ASSERT_EQ(nodes.size(), 6u);
    EXPECT_EQ(nodes[0].function, "<main>");
    EXPECT_EQ(nodes[0].start, 0x926u);
    EXPECT_EQ(nodes[0].offset, 0x526u);
    struct Expected {
        unsigned long address;
        const char* text;
        const char* file;
        int line;
    } lines[] = {{0x926, "stp\tx29, x30, [sp, #-16]!", "/src/main", 5},
                 {0x92a, "mov\tx29, sp", "/src/main", 5},
                 {0x92e, "ret", "/src/other.c", 12}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(nodes[1 + i].function.empty());
        EXPECT_EQ(nodes[1 + i].address, lines[i].address);
        EXPECT_EQ(nodes[1 + i].text, lines[i].text);
        EXPECT_EQ(nodes[1 + i].file, lines[i].file);
        EXPECT_EQ(nodes[1 + i].line, lines[i].line);
    }
    EXPECT_EQ(nodes[4].function, "<helper>");
    EXPECT_EQ(nodes[5].address, 0x930u);
    EXPECT_EQ(nodes[5].text, "ret");
}

TEST(AsmCodeTest, OutputWithoutFunctionHeaderIsAnEmptyListing)
{
    // Output with no function header, such as an error message followed by instructions, yields no
    // nodes.
    EXPECT_TRUE(Parse("").empty());
    EXPECT_TRUE(Parse("objdump: 'x': No such file\n 926:\ta9bf7bfd \tstp\tx29, x30\n").empty());
}

TEST(AsmCodeTest, BeforeAnyPositionLinesAreUnknownAtLineZero)
{
    std::vector<Node> nodes = Parse("0000000000001050 <f> (File Offset: 0x1050):\n"
                                    "    1055:\t55                   \tpush   %rbp\n");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].address, 0x1055u);
    // The encoding "55" also ends the address: the text still starts at the mnemonic.
    EXPECT_EQ(nodes[1].text, "push   %rbp");
    EXPECT_EQ(nodes[1].file, "unknown");
    EXPECT_EQ(nodes[1].line, 0);
}

TEST(AsmCodeTest, LongNamesAreCutAtTheBufferAndNeverSplitALine)
{
    std::string name(3000, 'N');
    std::string path = "/" + std::string(2000, 'd') + "/f.cpp";
    // The name is 3000 characters and the path over 2000, far longer than the 1024 bytes the
    // parser keeps of each.
    std::vector<Node> nodes = Parse("0000000000000926 <" + name + "> (File Offset: 0x526):\n" + path + ":7\n" +
                                    " 926:\t94000000 \tbl\t0 <_Z" + name + ">\n" + " 92a:\td65f03c0 \tret\n");
    ASSERT_EQ(nodes.size(), 3u);
    // The function keeps "<" and 1023 more characters, 1024 in all.
    EXPECT_EQ(nodes[0].function, "<" + name.substr(0, 1023));
    EXPECT_EQ(nodes[0].offset, 0x526u);
    EXPECT_EQ(nodes[1].text, ("bl\t0 <_Z" + name).substr(0, 1024));
    EXPECT_EQ(nodes[1].file, path.substr(0, 1024));
    EXPECT_EQ(nodes[1].line, 7);
    // The instruction after the long line still gets its own node, so the cut-off remainder did
    // not become one.
    EXPECT_EQ(nodes[2].address, 0x92au);
}

TEST(AsmCodeTest, EmptyRangeIsRefusedWithoutStartingObjdump)
{
    // An end equal to the start and one below it are both refused before objdump runs, with code
    // 114.
    for (unsigned long start : {0x1000ul, 0x1001ul}) {
        EXPECT_EQ(SymResolverAsmCode("/bin/true", start, 0x1000), nullptr);
        ExpectLastError(114, "symres the end address must be greater than the start address");
    }
}

TEST(AsmCodeTest, ObjdumpThatCannotStartGivesCode112)
{
    std::string path = getenv("PATH");
    // With PATH pointing at no directory, objdump cannot be found; PATH is put back before any
    // check, so a failing check does not leave it changed.
    setenv("PATH", "/nonexistent-dir", 1);
    StackAsm* listing = SymResolverAsmCode("/bin/true", 0x1000, 0x2000);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(listing, nullptr);
    // The message ends with the text of the system error.
    ExpectLastError(112, "symres fails to obtain the assembly instructionNo such file or directory");
}

TEST(AsmCodeTest, ObjdumpFailureIsAnEmptyListingWithSuccess)
{
    // objdump starts but fails on the missing file: there is no listing, yet the last error is 0
    // and "success".
    EXPECT_EQ(SymResolverAsmCode((FIXTURE_DIR + "/no-such-file.so").c_str(), 0x1000, 0x2000), nullptr);
    ExpectLastError(0, "success");
}

// Instruction addresses of objdump's own plain listing.
std::set<unsigned long> ObjdumpAddresses(const std::string& path, unsigned long start, unsigned long end)
{
    std::ostringstream command;
    command << std::hex << "objdump -d --start-address=0x" << start << " --stop-address=0x" << end << " '" << path
            << "'";
    std::set<unsigned long> out;
    // Takes the hexadecimal address before ":\t" on the lines of instructions.
    std::regex instruction(R"(^\s+([0-9a-f]+):\t)");
    std::istringstream in(CommandOutput(command.str()));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, instruction)) {
            out.insert(std::stoul(m[1], nullptr, 16));
        }
    }
    return out;
}

void ExpectMiddleListing(const std::string& path, const std::string& original)
{
    // NmSymbol gives a start and a size here; adding the start turns the second value into the
    // end, and a start of 0 means the symbol was not found.
    auto range = NmSymbol(original, "_ZN5qxlib6MiddleEPFvPmiES0_i");
    range.second += range.first;
    ASSERT_NE(range.first, 0u);
    // path is what is listed, while original gives the symbol and objdump's own listing, so a copy
    // under another name can be checked against the original file.
    std::vector<Node> nodes = Nodes(SymResolverAsmCode(path.c_str(), range.first, range.second));
    ExpectLastError(0, "success");
    ASSERT_GE(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].function, "<_ZN5qxlib6MiddleEPFvPmiES0_i>");
    EXPECT_EQ(nodes[0].start, range.first);
    std::set<unsigned long> addresses;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        EXPECT_TRUE(nodes[i].function.empty());
        addresses.insert(nodes[i].address);
        EXPECT_EQ(std::filesystem::path(nodes[i].file).filename(), "fixture_lib.cpp");
        EXPECT_GT(nodes[i].line, 0);
        EXPECT_FALSE(nodes[i].text.empty());
    }
    // Every instruction objdump lists in the range, and no other, is in the parsed listing.
    EXPECT_EQ(addresses, ObjdumpAddresses(original, range.first, range.second));
    // The disassembler has been waited for: no child is left, not even a zombie.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(AsmCodeTest, LiveListingMatchesObjdumpsInstructions)
{
    ExpectMiddleListing(FIXTURE_DIR + "/libqxfix.so", FIXTURE_DIR + "/libqxfix.so");
}

TEST(AsmCodeTest, ShellCharactersInThePathAreAFileName)
{
    std::string dir = FIXTURE_DIR + "/shell dir";
    std::filesystem::create_directories(dir);
    // Quotes, backquotes, $(), ';', '&', '|' and '>' would run or redirect commands if a shell
    // read the name, and the leading '-' would read as an option.
    std::string name = "-x; touch pwned1 `touch pwned2` $(touch pwned3) 'q\" & | > y.so";
    std::filesystem::copy_file(FIXTURE_DIR + "/libqxfix.so", dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    std::string cwd = std::filesystem::current_path();
    // The test runs inside the directory so that the relative name is the one passed.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Relative, so that it also starts with "-" as an option would.
    ExpectMiddleListing(name, FIXTURE_DIR + "/libqxfix.so");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // No marker exists, so none of the commands in the name was run.
    for (const char* marker : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + marker)) << marker;
    }
}

} // namespace
