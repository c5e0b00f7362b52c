#pragma once

#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"

#include <map>
#include <string>

// The files outside its own cgroups that the cgroup policy overwrites with CPU or node lists (a
// container's cpuset, a thread's preferred CPU set), each with the value found before the first write:
// kept here for the policy's own exit, and in the daemon's change record for a start after a crash.
// What is put back is only what still holds the policy's value: a file someone else has written since
// keeps their value.
//
// A file belongs to what it was first written for: a thread's file to that thread, any other file (a
// cgroup's) to the directory it is in. A thread id given to a new thread, or a cgroup removed and made
// again under its name (a container stopped and started again, perhaps with other limits), names another
// file with a value of its own, which is the one kept from its first write on.
class OverwrittenFiles
{
public:
    // Writes a CPU or node list to `path` as WriteToFile does, after keeping the value the file holds.
    // `task` is the thread a per-thread file belongs to. A file that cannot be read is not written:
    // false, with the errno of the read.
    bool Write(const std::string& path, const std::string& list, const TaskIdentity& task = {});
    // Writes every kept value back where the file is still the one written to and still holds the list
    // last written, and forgets them all.
    void Restore();
    // Forgets the files that are gone, here and in the change record, with nothing left to put back: those
    // of threads that ended and of cgroups that were removed (or made again).
    void ForgetGone();
    // The same for the file kept for `path` alone, if any.
    void ForgetGone(const std::string& path);

private:
    struct Overwrite {
        std::string original;
        std::string written;
        TaskIdentity task;
        // The directory of a file of no thread.
        FileIdentity dir;
    };

    using Files = std::map<std::string, Overwrite>;

    // Whether `path` still names the file that `entry` was kept for.
    static bool IsSameFile(const std::string& path, const Overwrite& entry);
    // Forgets a file that is gone; the file after it.
    Files::iterator ForgetIfGone(Files::iterator file);

    Files files;
};
