#pragma once

#include <cstddef>
#include <string>

// Commands of fixed text, run by /bin/sh -c as popen and system run them, but with SIGPIPE at its default action
// and unblocked. The daemon ignores SIGPIPE, and an ignored or blocked signal stays so across exec: a command
// whose reader went away would then write on, failing, where it ends at once as from a shell. A command inherits
// standard input, output and error only, whatever else the daemon holds open.

// Runs `command` and waits for it: its wait status, or -1 with errno set when it could not be started.
int RunShellCommand(const char* command);

// Runs `command` with its standard output into `output`, at most `limit` bytes of it, and waits for it: a command
// that has more to write ends (SIGPIPE) once the rest is left unread. False, with errno set, when it could not be
// started; a read that fails ends the output there.
bool ReadShellCommand(const char* command, size_t limit, std::string& output);
