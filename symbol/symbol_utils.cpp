/*
 * Copies texts into heap strings for the C records and frees those records. The free routines
 * leave the two shared constants alone. CppNamedDemangle demangles C++ names with the C++ ABI
 * demangler.
 */
#include "symbol/symbol_utils.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace SORVANT_SYM
{

// FreeText compares by address, so a record must hold these very pointers, not copies of the
// texts, for them to be spared.
const char* const UNKNOWN = "UNKNOWN";
const char* const KERNEL = "[kernel]";

char* SymbolUtils::CopyText(const std::string& text)
{
    // The extra byte takes the terminating NUL that c_str supplies, which the memcpy copies along;
    // new throws bad_alloc when no memory is left.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

namespace
{

void FreeText(char* text)
{
    if (text != nullptr && text != UNKNOWN && text != KERNEL) {
        delete[] text;
    }
}

} // namespace

void SymbolUtils::FreeSymbol(Symbol* symbol)
{
    if (symbol == nullptr) {
        return;
    }
    FreeText(symbol->demangledName);
    FreeText(symbol->rawName);
    FreeText(symbol->sourceFile);
    FreeText(symbol->modulePath);
    delete symbol;
}

void SymbolUtils::FreeStackAsm(StackAsm* head)
{
    while (head != nullptr) {
        // Read before the node is deleted, as the node's memory is gone after the delete below.
        StackAsm* next = head->next;
        if (head->asmLine != nullptr) {
            FreeText(head->asmLine->text);
            FreeText(head->asmLine->sourceFile);
            delete head->asmLine;
        }
        FreeText(head->functionName);
        delete head;
        head = next;
    }
}

std::string CppNamedDemangle(const std::string& name)
{
    // Plain C names can look like mangled types to the demangler ("f" would become "float").
    if (name.compare(0, 2, "_Z") != 0) {
        return std::string();
    }
    int status = 0;
    // The demangler allocates its result with malloc, so the unique_ptr releases it with std::free
    // on every return path.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
    // A nonzero status marks an invalid name, invalid arguments or failed allocation; each gives
    // the empty result.
    if (status != 0 || demangled == nullptr) {
        return std::string();
    }
    return std::string(demangled.get());
}

} // namespace SORVANT_SYM
