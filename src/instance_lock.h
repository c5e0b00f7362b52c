#pragma once

#include "src/common/unique_fd.h"

#include <sys/types.h>

#include <string>

// The daemon's single-instance lock: a POSIX record lock over the whole of a file that names the holder's
// pid, held for the daemon's life. The kernel drops the lock when its holder ends, however it ends, so a
// file left by a killed daemon blocks no one; and the kernel, asked with F_GETLK, tells which process holds
// it, which a stale pid in the file cannot mislead.
//
// A process drops its record locks on a file when it closes any descriptor of that file: the holder opens
// the lock file nowhere else.
class InstanceLock
{
public:
    enum class Result {
        TAKEN,
        // Another process holds the lock.
        HELD,
        // The lock file could not be used; the reason says why.
        FAILED,
    };

    // Takes the lock at `path`, creating its directory (which must be a directory of this process's user
    // that no one else may write) and the file when missing, and writes this process's pid into the file.
    // HELD gives the holder's pid in `holder` (0 when it ended meanwhile); FAILED the reason in `reason`,
    // also for a file that is not a regular one, that has a second link, that is another user's or that
    // others may write, or that the path no longer names once it is open. The file is written only once
    // the lock is held.
    Result Take(const std::string& path, pid_t& holder, std::string& reason);
    // Empties the file and drops the lock; false when the file could not be emptied (the lock is dropped
    // all the same).
    bool Release();
    bool IsHeld() const { return file.Get() >= 0; }

private:
    UniqueFd file;
};

// The pid of the process holding the lock at `path`, as this process's PID namespace sees it; 0 when no
// process holds it or there is no lock file, and -1 with errno set when the file cannot be asked.
pid_t InstanceLockHolder(const std::string& path);
