/*
 * Signal handlers that print a two-line report and exit, plus a one-time installer whose static
 * local runs the installation once even under concurrent first calls, then publishes the flag the
 * inline fast path reads.
 */
#include "symbol/elf/sig_handler.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace elf
{
namespace
{

// Only async-signal-safe calls from here on: the handler may run inside a corrupted heap.
void WriteAll(const char* text)
{
    // write may accept fewer bytes than asked, so the loop resumes after what was written; an
    // error or zero-byte write just ends the output.
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t written = write(STDOUT_FILENO, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

[[noreturn]] void ReportAndExit(const char* firstLine)
{
    WriteAll(firstLine);
    WriteAll("Please double check if the ELF file has been maliciously modified.\n");
    // _exit skips atexit handlers and stdio flushing, neither of which is async-signal-safe.
    _exit(1);
}

#if QX_PARSE_GUARDS
void Install(int signo, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}
#endif

} // namespace

void sigabrt_handler(int)
{
    ReportAndExit("Error : Receive the signal SIGABRT!\n");
}

void sigsegv_handler(int)
{
    ReportAndExit("Error : Receive the signal SIGSEGV!\n");
}

std::atomic<bool> g_parse_guards_installed{false};

void install_parse_guards_first_time()
{
#if QX_PARSE_GUARDS
    static const bool installed = [] {
        Install(SIGABRT, sigabrt_handler);
        Install(SIGSEGV, sigsegv_handler);
        return true;
    }();
    (void)installed;
#endif
    // Stored with release after installing, so a reader whose acquire load sees true also sees the
    // handlers in place.
    g_parse_guards_installed.store(true, std::memory_order_release);
}

} // namespace elf
