// Whether a file was opened, for tests that check a program never even opened what it must not touch: an
// open has whatever effect a device's driver gives it, and hands a FIFO's reader a writer.
#pragma once

#include "src/common/unique_fd.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

// Watches `path` for opens from its construction on. With IN_DONT_FOLLOW in `flags`, a link at `path` is watched
// itself rather than what it names.
class OpenWatch
{
public:
    explicit OpenWatch(const std::string& path, uint32_t flags = 0) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching = fd.Get() >= 0 && inotify_add_watch(fd.Get(), path.c_str(), IN_OPEN | flags) >= 0;
    }

    // False, with errno set, when the watch could not be set.
    bool Watching() const { return watching; }

    // Whether the path was opened since the watch began or this was last asked.
    bool Opened() const
    {
        alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
        bool opened = false;
        while (read(fd.Get(), events, sizeof(events)) > 0) {
            opened = true;
        }
        return opened;
    }

private:
    UniqueFd fd;
    bool watching = false;
};
