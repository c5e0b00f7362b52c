// Disassembly listings of a module file: the system's objdump run over an address range, its text
// parsed into StackAsm and AsmLine records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "symbol/symbol_resolve.h"

namespace SORVANT_SYM
{

// Text fields of a listing hold at most this many characters, in buffers one byte larger.
constexpr std::size_t ASM_TEXT_MAX = 1024;

// Parses objdump's "-Fld" output read from `pipe` and closes it. The listing is a chain of function
// nodes, each followed by the line nodes of its instructions; null when the text held no function header.
// The caller frees it with SymbolUtils::FreeStackAsm.
StackAsm* ReadAsmCodeFromPipe(FILE* pipe);

// Runs "objdump -Fld --start-address=START --stop-address=END -- PATH" without a shell and parses its
// standard output into `*listing`. Returns 0, or the errno of a disassembler that could not be started.
// objdump's own failures only show on its standard error and give an empty listing.
int RunObjdump(const std::string& path, std::uint64_t start, std::uint64_t end, StackAsm** listing);

} // namespace SORVANT_SYM
