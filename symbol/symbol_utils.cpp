#include "symbol/symbol_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace SORVANT_SYM
{

const char* const UNKNOWN = "UNKNOWN";
const char* const KERNEL = "[kernel]";

char* SymbolUtils::CopyText(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void SymbolUtils::StrCpy(char* dst, std::size_t len, const char* src)
{
    std::size_t n = strnlen(src, len);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::uint64_t SymbolUtils::SymStoul(const std::string& text)
{
    std::size_t pos = text.find_first_not_of(" \t");
    if (pos == std::string::npos) {
        return 0;
    }
    if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
        pos += 2;
    }
    std::uint64_t value = 0;
    for (; pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        if (value >> 60 != 0) {
            throw std::out_of_range("hexadecimal number beyond 64 bits: " + text);
        }
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos])));
        value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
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
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
    if (status != 0 || demangled == nullptr) {
        return std::string();
    }
    return std::string(demangled.get());
}

} // namespace SORVANT_SYM
