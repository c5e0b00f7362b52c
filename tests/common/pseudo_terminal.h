// A pseudo-terminal standing for a console or a serial line that a log is written to: its slave's path is
// the device, its master reads what comes out, and flow control stops and resumes its output as an operator's
// XOFF and XON would. Raw, so lines come out as they were written.
#pragma once

#include "src/common/unique_fd.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[PATH_MAX];
        if (master.Get() < 0 || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0 ||
            ptsname_r(master.Get(), name, sizeof(name)) != 0 ||
            fcntl(master.Get(), F_SETFL, fcntl(master.Get(), F_GETFL) | O_NONBLOCK) != 0) {
            return;
        }
        path = name;
        slave.Reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        struct termios mode {
        };
        if (slave.Get() < 0 || tcgetattr(slave.Get(), &mode) != 0) {
            slave.Reset();
            return;
        }
        cfmakeraw(&mode);
        if (tcsetattr(slave.Get(), TCSANOW, &mode) != 0) {
            slave.Reset();
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Opened() const { return slave.Get() >= 0; }
    // The master's descriptor, as a program that drives the terminal holds it.
    int Master() const { return master.Get(); }
    // The device a writer opens: "/dev/pts/N", of the user who made it.
    const std::string& Path() const { return path; }
    // From now on the terminal takes nothing: a writer that waits waits until the output is resumed.
    bool StopOutput() const { return tcflow(slave.Get(), TCOOFF) == 0; }
    bool ResumeOutput() const { return tcflow(slave.Get(), TCOON) == 0; }
    // Everything that came out so far. Asked often enough while a writer writes, so that the terminal's
    // buffer never fills.
    const std::string& Output()
    {
        char chunk[4096];
        for (ssize_t got; (got = read(master.Get(), chunk, sizeof(chunk))) > 0;) {
            out.append(chunk, static_cast<size_t>(got));
        }
        return out;
    }

private:
    UniqueFd master;
    UniqueFd slave;
    std::string path;
    std::string out;
};
