#pragma once

#include <atomic>

namespace elf
{

// Parse guards: a crash or abort while a damaged file is parsed ends the process with a message pointing
// at the file instead of a bare core dump. Each prints its two lines on standard output and exits with 1.
void sigabrt_handler(int);
void sigsegv_handler(int);

// Set once install_parse_guards has run.
extern std::atomic<bool> g_parse_guards_installed;
void install_parse_guards_first_time();

// Installs both guards process-wide, the first time only; they are never restored. In builds made
// without parse guards (sanitizer and fuzzing builds keep their own crash reports) this does nothing.
// Readers call it before every number they decode, so all but the first call cost one load.
inline void install_parse_guards()
{
    if (!g_parse_guards_installed.load(std::memory_order_acquire))
        install_parse_guards_first_time();
}

} // namespace elf
