// The parser of objdump's disassembly listings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "symbol/asm_code.h"
#include "symbol/symbol_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Empty input returns before opening a stream.
    if (size == 0)
        return 0;
    // fmemopen takes a writable buffer, so the input is copied first.
    std::vector<char> text(data, data + size);
    FILE* in = fmemopen(text.data(), text.size(), "r");
    if (in == nullptr)
        return 0;
    StackAsm* listing = SORVANT_SYM::ReadAsmCodeFromPipe(in);
    // The listing is a singly linked list ending in null.
    for (StackAsm* n = listing; n != nullptr; n = n->next) {
        // Lines without a function name skip that read.
        if (n->functionName)
            fuzzing::Consume(std::strlen(n->functionName) + n->functionStart + n->fileOffset);
        if (n->asmLine)
            fuzzing::Consume(std::strlen(n->asmLine->text) + std::strlen(n->asmLine->sourceFile) + n->asmLine->address +
                             static_cast<std::uint64_t>(n->asmLine->sourceLine));
    }
    // Releases the whole list once every node has been read.
    SORVANT_SYM::SymbolUtils::FreeStackAsm(listing);
    return 0;
}
