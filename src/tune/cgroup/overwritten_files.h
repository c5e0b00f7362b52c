#pragma once

#include "src/tune/change_record.h"
#include "src/tune/kernel_file.h"

#include <fcntl.h>

#include <map>
#include <string>

// What became of a write of a file outside the policy's cgroups, as a value: errno is changed by the calls made after a
// failure, and a failure of no call leaves it as an earlier call set it (a refusal said for another file, say).
struct WriteOutcome {
    enum Kind {
        DONE,
        // Refused by the change record, which has said so already for this file and value (REFUSAL_SAID).
        RECORD_REFUSAL_SAID,
        FAILED,
    };
    Kind kind = DONE;
    // FAILED: the errno of the failure.
    int error = 0;

    // The outcome of a call that failed with `error`, its errno.
    static WriteOutcome Failure(int error)
    {
        return error == ::REFUSAL_SAID ? WriteOutcome{RECORD_REFUSAL_SAID, 0} : WriteOutcome{FAILED, error};
    }

    bool operator==(const WriteOutcome& other) const { return kind == other.kind && error == other.error; }
};

// The files outside its own cgroups that the cgroup policy overwrites with CPU or node lists (a
// container's cpuset, a thread's preferred CPU set), each with the value found before the first write:
// kept here for the policy's own exit, and in the daemon's change record for a start after a crash.
// What is put back is only what still holds the policy's value: a file someone else has written since
// keeps their value.
//
// A file belongs to what it was first written for: a thread's file to that thread, a cgroup's file to
// the directory it is in. A thread id given to a new thread, or a cgroup removed and made again under its
// name (a container stopped and started again, perhaps with other limits), names another file with a
// value of its own, which is the one kept from its first write on.
class OverwrittenFiles
{
public:
    // A cgroup's directory, opened once for the writes of its files: the files read, recorded and written are
    // those of the directory whose identity was compared.
    struct CgroupDir {
        std::string path;
        UniqueFd fd;
        FileIdentity identity;
    };
    // Opens the directory of a cgroup at `path` while it is still `seenDir`: the one the caller looked at when
    // it decided what to write. A directory made again since is another cgroup, which is not written (false,
    // errno ESTALE); false with errno also when it cannot be opened.
    static bool OpenCgroupDir(const std::string& path, const FileIdentity& seenDir, CgroupDir& dir);
    // A thread's directory under /proc, opened once for the reads and the write of its file: the file written
    // is that of the thread whose start time was read through the directory, whatever thread takes its id
    // after it ends (the directory of an ended thread serves no file).
    struct ThreadDir {
        std::string path;
        UniqueFd fd;
        TaskIdentity task;
    };
    // Opens /proc/<pid>/task/<tid> through no link and reads the thread's start time through it; false, with
    // errno set (ENOENT when there is no such thread), when it cannot.
    static bool OpenThreadDir(int pid, int tid, ThreadDir& dir);
    // Writes a CPU or node list to the file `name` of a cgroup's directory as WriteToFile does, after keeping
    // the value the file holds and recording the write. A file that cannot be read is not written: false,
    // with the errno of the read; nor is one whose write the change record cannot hold: false, with the
    // record's errno.
    bool WriteCgroupFile(const CgroupDir& dir, const std::string& name, const std::string& list);
    // The same for the file `name` of a thread.
    bool WriteThreadFile(const ThreadDir& dir, const std::string& name, const std::string& list);
    // Writes every kept value back where the file is still the one written to and still holds the list
    // last written, and forgets them all.
    void Restore();
    // Forgets the files that are gone, here and in the change record, with nothing left to put back: those
    // of threads that ended and of cgroups that were removed (or made again). A file that cannot be looked
    // up just now is kept.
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

    // What a look finds of the file an entry was kept for.
    enum class Found {
        SAME,
        // The thread ended, the directory was removed or made again, the file is missing.
        GONE,
        // The look failed for another reason (it may succeed later): neither written nor forgotten.
        UNKNOWN,
    };
    // Where a file is read and written: by its name in its directory's descriptor.
    struct Place {
        int dirFd = AT_FDCWD;
        std::string name;
    };
    // Looks at the file kept for `path`; `place` (and `dir`, which holds its descriptor) says where it is.
    static Found Look(const std::string& path, const Overwrite& entry, UniqueFd& dir, Place& place);
    // Keeps what the file holds as the original of a new entry for `task` and `dir`, unless the entry kept for
    // `path` is of the same thread and directory; records the write of `list`, writes it. The entry is kept
    // once the record holds the write.
    bool Write(const std::string& path, const Place& place, const std::string& list, const TaskIdentity& task,
               const FileIdentity& dir);
    // Forgets a file that is gone; the file after it.
    Files::iterator ForgetIfGone(Files::iterator file);

    Files files;
};
