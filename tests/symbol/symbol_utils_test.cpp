/*
 * Checks two symbol helpers: CppNamedDemangle should demangle only mangled C++ names and give an
 * empty string otherwise, and FreeSymbol and FreeStackAsm should free texts made by CopyText but
 * skip the shared KERNEL and UNKNOWN texts.
 */
#include "symbol/symbol_utils.h"

#include <gtest/gtest.h>

using namespace SORVANT_SYM;

TEST(SymbolUtils, DemanglesOnlyMangledNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN5qxfix5OuterEi", "qxfix::Outer(int)"},
        {"_Z3fooPKc", "foo(char const*)"},
        // Valid mangled type names, but C symbols: they stay as they are.
        {"f", ""},
        {"i", ""},
        {"Pc", ""},
        {"main", ""},
        {"_Zbroken!", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Streaming the input names the failing case in the test's output.
        EXPECT_EQ(CppNamedDemangle(c.first), c.second) << c.first;
    }
}

TEST(SymbolUtils, FreeRoutinesReleaseOwnTextsAndSkipSharedOnes)
{
    // Any text freed twice, freed while shared, or left behind fails the sanitizer build.
    Symbol* shared = new Symbol{};
    // Every text here is a shared constant, so FreeSymbol must free none of them.
    shared->modulePath = const_cast<char*>(KERNEL);
    shared->demangledName = const_cast<char*>(UNKNOWN);
    shared->rawName = const_cast<char*>(UNKNOWN);
    shared->sourceFile = const_cast<char*>(KERNEL);
    SymbolUtils::FreeSymbol(shared);

    Symbol* own = new Symbol{};
    own->modulePath = SymbolUtils::CopyText("/bin/x");
    own->demangledName = SymbolUtils::CopyText("f()");
    own->rawName = SymbolUtils::CopyText("_Z1fv");
    SymbolUtils::FreeSymbol(own);
    SymbolUtils::FreeSymbol(nullptr);

    StackAsm* line = new StackAsm{};
    line->asmLine = new AsmLine{};
    line->asmLine->text = SymbolUtils::CopyText("nop");
    line->asmLine->sourceFile = SymbolUtils::CopyText("/src/x.c");
    StackAsm* function = new StackAsm{};
    function->functionName = SymbolUtils::CopyText("f");
    // The line entry hangs off the function entry, so freeing the head should release the whole
    // chain.
    function->next = line;
    SymbolUtils::FreeStackAsm(function);
    SUCCEED();
}
