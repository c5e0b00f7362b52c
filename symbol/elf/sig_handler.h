#pragma once

namespace elf
{

// Parse guards: a crash or abort while a damaged file is parsed ends the process with a message pointing
// at the file instead of a bare core dump. Each prints its two lines on standard output and exits with 1.
void sigabrt_handler(int);
void sigsegv_handler(int);

// Installs both guards process-wide, the first time only; they are never restored. In builds made
// without parse guards (sanitizer and fuzzing builds keep their own crash reports) this does nothing.
void install_parse_guards();

} // namespace elf
