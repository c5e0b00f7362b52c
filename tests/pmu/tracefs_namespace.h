// Gives the test process its own mount namespace with tracefs mounted, so trace points are real
// without changing the host's mounts. Set up before any test thread exists.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

class TracefsNamespace : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        umount2(TRACING, MNT_DETACH);
        ready = mount("nodev", TRACING, "tracefs", 0, nullptr) == 0;
    }

    static bool Ready() { return ready; }

    // Hides every trace point by covering tracefs with an empty tmpfs; undone by Show().
    static bool Hide()
    {
        hidden = hidden || mount("none", TRACING, "tmpfs", 0, nullptr) == 0;
        return hidden;
    }
    static void Show()
    {
        if (hidden) {
            umount2(TRACING, MNT_DETACH);
            hidden = false;
        }
    }

private:
    static constexpr const char* TRACING = "/sys/kernel/tracing";
    static inline bool ready = false;
    static inline bool hidden = false;
};
