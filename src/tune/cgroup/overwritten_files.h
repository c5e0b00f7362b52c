#pragma once

#include "src/tune/change_record.h"

#include <map>
#include <string>

// The files outside its own cgroups that the cgroup policy overwrites with CPU or node lists (a
// container's cpuset, a thread's preferred CPU set), each with the value found before the first write:
// kept here for the policy's own exit, and in the daemon's change record for a start after a crash.
// What is put back is only what still holds the policy's value: a file someone else has written since
// keeps their value.
class OverwrittenFiles
{
public:
    // Writes a CPU or node list to `path` as WriteToFile does, after keeping the value the file holds.
    // `task` is the thread a per-thread file belongs to. A file that cannot be read is not written:
    // false, with the errno of the read.
    bool Write(const std::string& path, const std::string& list, const TaskIdentity& task = {});
    // Writes every kept value back where the file still holds the list last written (and, for a
    // thread's file, the thread is the one written to), and forgets them all.
    void Restore();
    // Forgets the files that are gone, with nothing left to put back: those of threads that ended and
    // of containers whose cgroup was removed.
    void ForgetGone();

private:
    struct Overwrite {
        std::string original;
        std::string written;
        TaskIdentity task;
    };

    std::map<std::string, Overwrite> files;
};
