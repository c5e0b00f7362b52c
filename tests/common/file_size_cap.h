// Caps the size of every file this process writes, as a full disk would.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

// A write past the cap fails (EFBIG, with SIGXFSZ ignored), one that crosses it is cut short.
class FileSizeCap
{
public:
    FileSizeCap() : oldHandler(signal(SIGXFSZ, SIG_IGN)) { getrlimit(RLIMIT_FSIZE, &old); }
    ~FileSizeCap()
    {
        Lift();
        signal(SIGXFSZ, oldHandler);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

    void Set(rlim_t bytes)
    {
        rlimit cap = old;
        cap.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
    }
    void Lift() { setrlimit(RLIMIT_FSIZE, &old); }

private:
    rlimit old{};
    sighandler_t oldHandler;
};
