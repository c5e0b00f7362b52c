#pragma once

#include "src/tune/kernel_file.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct Log;

// How a recorded file's value is compared: the kernel reads a CPU list or mask back in its own form
// ("0-3" for "0,1,2,3", "0f" for "f"), so those are compared as CPU sets.
enum class ValueForm { TEXT, CPU_LIST, CPU_MASK };

// The task a per-task file belongs to: the file names a task id, which the kernel may give again to a
// new task with another start time.
struct TaskIdentity {
    int tid = 0;
    uint64_t startTime = 0;

    bool operator==(const TaskIdentity& other) const { return tid == other.tid && startTime == other.startTime; }
    bool operator!=(const TaskIdentity& other) const { return !(*this == other); }
};

// One change the daemon made and has not undone.
struct RecordedChange {
    enum Kind { FILE, THREAD, DIRECTORY };
    Kind kind = FILE;
    // FILE, DIRECTORY: the path; THREAD: unused.
    std::string path;
    ValueForm form = ValueForm::TEXT;
    // FILE: the value as found before the first change, and the value last written.
    std::string original;
    std::string written;
    // FILE of a task, THREAD: the task; THREAD: the CPU list it was bound to in `written`.
    TaskIdentity task;
    // FILE: the directory that held the file when it was written, where that tells the file apart from
    // one made again under its name (a container's cgroup); unset in records older than it.
    std::optional<FileIdentity> dir;

    bool operator==(const RecordedChange& other) const
    {
        return kind == other.kind && path == other.path && form == other.form && original == other.original &&
               written == other.written && task == other.task && dir == other.dir;
    }
};

// What errno holds after a change was refused for a control byte when the record has said so already, for the same
// path, the same task or directory and the same offending text: the caller's own report of the failure is not
// repeated either, since the refusal would come again every tune period. Negative, so that no errno takes it: a
// kernel call that fails with any errno at all is a failure to report.
const int REFUSAL_SAID = -1;

// The daemon's record of every change it makes to the machine, kept in a file so that a start after a crash puts back
// what a dead daemon left. Each change is recorded before it is made, and dropped once undone; a change whose making
// failed stays harmless, since it is put back only where the machine still holds the value the daemon set. A change the
// record cannot hold is not made: the recording call fails when its line does not reach the file whole (a full disk:
// one warning, no line tried again until the disk has a free block, and one line once lines reach it again), and when a
// path or value holds a control byte, which a line cannot carry (one warning for a path, said again only once the
// value there is another, the file gone and back, or a change of it recorded in between). Until Open, and after
// Close, nothing is kept and every change may be made (the tuning plug-in's engine changes the same things but keeps
// no record).
//
// The file is one line per event, appended; a key's last line wins and "drop" lines end a key. A change the
// record holds already as it stands (its key with the same values) is no event and needs no line, so a tune
// period that changes nothing appends nothing and makes no call on the file, and such a change may be made on
// a full disk too. A line cut short by a crash has no newline and is ignored, and one a full disk cut short
// is cut off at once. The first line names the daemon that keeps the record (its pid and start time), so
// that no other start takes a live daemon's record for a dead one's.
//
// Once its lines pass twice the changes in effect plus a slack, the record is rewritten whole into a new
// file beside it, "<path>.new", which a rename then puts in its place: a crash leaves the old record or the
// new one, never a part. Whatever stands at "<path>.new" (a directory, say), the rewrite goes on through a
// file of a unique name ("<path>.XXXXXX"), which nothing made beforehand can block; a start removes one that
// a crash left. The same rewrite makes the record again when its file was removed, or moved away from its path,
// while the daemon runs.
class ChangeRecord
{
public:
    // Key ("f <path>", "t <tid>", "d <path>") -> the order first recorded and the change.
    using LiveChanges = std::map<std::string, std::pair<uint64_t, RecordedChange>>;

    static ChangeRecord& GetInstance();

    // Starts an empty record at `path` (replacing any file there, and removing the unique-named files a
    // crash during a rewrite left beside it), owned by this process. False with errno when it cannot.
    bool Open(const std::string& path);
    // Removes the record: everything recorded was undone.
    void Close();
    bool IsOpen() const;

    // The calls before a change return whether it may be made: false, with errno set, when the record is open
    // and does not hold it, and then the change is not made.
    //
    // Before writing `path`: what it holds now and what is about to be written, and the identity of the
    // directory that holds it where a file made again under the path must not be taken for it. The first
    // original of a path is kept while the path stays recorded for the same task and directory.
    bool FileChanging(const std::string& path, ValueForm form, const std::string& original, const std::string& written,
                      const TaskIdentity& task = {}, const std::optional<FileIdentity>& dir = std::nullopt);
    void FileRestored(const std::string& path);
    // Before binding a thread to `cpus`, and after giving it back every CPU.
    bool ThreadBinding(const TaskIdentity& thread, const cpu_set_t& cpus);
    // After a bind recorded with ThreadBinding failed, the thread still bound to `cpus` as before: that is what
    // stays recorded, also when its line cannot be written now (it is written after the next line that can be,
    // or at KeepUp), so that the record never ends on CPUs the thread never had.
    void ThreadStillBound(const TaskIdentity& thread, const cpu_set_t& cpus);
    void ThreadReleased(int tid);
    // Before creating (or adopting) a cgroup directory, and after removing it.
    bool DirectoryCreating(const std::string& path);
    void DirectoryRemoved(const std::string& path);

    // What is recorded now, in the order first recorded.
    std::vector<RecordedChange> Changes() const;

    // Once a tune period: a record whose file its path no longer names (removed, renamed away, or its name taken
    // by another file) is written again whole from the changes in effect, with one warning; while that fails (its
    // directory is gone too), no change is made, as on a full disk, and it is tried again at the next call. The
    // lines still due are written, and the refusals said of files that are gone since are forgotten.
    void KeepUp();

private:
    ChangeRecord();
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;
    ~ChangeRecord();

    // Keeps `change` under `key` once its line is in the file; false with errno when it is not. A change
    // kept under `key` as it stands needs no line, and is kept.
    bool Keep(const std::string& key, const RecordedChange& change);
    // Refuses `change`, whose texts hold a control byte: false with errno EINVAL once said, REFUSAL_SAID after.
    bool Refuse(const std::string& key, const RecordedChange& change);
    void Drop(const std::string& key);
    // After a line of `key` reached the file: the lines still due follow it, and a compaction when one is due.
    void Wrote(const std::string& key);
    // Writes the lines of the changes kept whose lines are not in the file yet, until one cannot be.
    void WriteDue();
    // Appends a whole line, or nothing; false with errno when the line is not in the file.
    bool Append(const std::string& line);
    // Lines do not reach the file, for `error`: said once, until one does again.
    void LinesFailing(int error);
    void CompactWhenDue();
    void Compact();
    // Makes the record's file again after it was removed.
    void WriteAgain();
    // The record's whole text: its first line and every change in effect.
    std::string WholeText() const;
    // The whole record written into a new file that then replaces the record; false with errno when it
    // could not be. `nextProblem` says why "<path>.new" could not be used (empty when it was).
    bool Rewrite(const std::string& text, std::string& nextProblem);
    // Says whether "<path>.new" served a rewrite that succeeded, when that changed.
    void SayNextProblem(const std::string& nextProblem);

    const Log* log;
    mutable std::mutex lock;
    std::string path;
    // The record's first line, naming this process.
    std::string ownerLine;
    int fd = -1;
    uint64_t order = 0;
    // The changes whose lines are in the file and that are not undone, and, among them, those kept in memory
    // whose lines are still to be written (the file's last line of the key says something else).
    LiveChanges live;
    std::set<std::string> due;
    // The changes refused for a control byte and said, by key, with only their texts that hold one: a
    // refusal that matches is not said again. Those of files gone are forgotten at KeepUp.
    std::map<std::string, RecordedChange> refusals;
    // The whole lines in the file, and its length after the last of them.
    size_t linesWritten = 0;
    off_t size = 0;
    // A write a full disk cut short whose part could not be cut off yet.
    bool cutShort = false;
    // After a rewrite failed, the next one waits for this many lines: a full disk does not make every
    // change rebuild the whole record.
    size_t retryAfterLines = 0;
    // Said once, until the rewrite works again: "<path>.new" could not be used, and no rewrite worked.
    bool nextRefused = false;
    bool rewriteFailing = false;
    // The errno of the line that last failed to reach the file, said once; 0 once a line reaches it again.
    int appendFailure = 0;
    // The file was removed and could not be made again: no line is written until KeepUp makes it.
    bool lost = false;
};

// The line of the record file that keeps `change`, whose texts hold no control byte.
std::string FormatRecordedChange(const RecordedChange& change);

// What a record file's text holds: the daemon that kept it (tid 0 when no line names one), the changes
// still recorded at its end in the order first recorded, and the count of whole lines that are not in the
// record's format (a last line cut short by a crash is no such line: the change it began was never made).
// A file line has seven fields, or eight with the identity of the file's directory ("<device>:<inode>"); a
// backslash in a field is written doubled. A line holding a control byte (a NUL among them) in any field,
// or a backslash not doubled, is not in the format: no value the daemon records holds one, and a NUL would
// end a path early where the kernel reads it.
struct ParsedRecord {
    TaskIdentity owner;
    std::vector<RecordedChange> changes;
    size_t skippedLines = 0;
};
ParsedRecord ParseRecord(const std::string& text);

// Whether `change` names a path of the kinds the daemon itself writes: the NUMA balancing switch, a
// receive steering mask under /sys/class/net, an interrupt's CPU list under /proc/irq, a CPU or node list of a
// cpuset cgroup, a thread's preferred CPU set (of the change's own task, whose id the path names), and for a
// directory a "qx_" cgroup at the cpuset root. A record naming anything else is not the daemon's to act on.
bool IsDaemonWrittenPath(const RecordedChange& change);

// The largest record a start reads, which also bounds the time the start spends on it. The daemon's own
// record holds a line per change in effect and is rewritten whole once its lines pass twice their count
// plus 256: at most some 70 bytes per thread bound, 180 with a preferred CPU set written too, so reaching
// the bound takes over 20,000 threads bound at once.
const size_t RECORD_SIZE_LIMIT = 4 * 1024 * 1024;

// A dead daemon's record, read without following a link, without waiting on a FIFO, and within
// RECORD_SIZE_LIMIT. `found` is false when there is no file; `problem` says why a file there cannot be
// used at all (empty when it was read). Changes that name a path the daemon never writes are counted
// among the skipped lines and left out.
struct StoppedRecord {
    bool found = false;
    std::string problem;
    ParsedRecord record;
};
StoppedRecord ReadStoppedRecord(const std::string& path);

// CPU set of a CPU list ("0-3,8,") or a kernel mask ("ff,0000000f"); false when the text is neither.
bool ParseCpuValue(ValueForm form, const std::string& text, std::vector<bool>& cpus);
// True when `current` and `recorded` name the same value in `form`.
bool SameRecordedValue(ValueForm form, const std::string& current, const std::string& recorded);
std::string CpuSetToList(const cpu_set_t& cpus);

// What RepairChanges did with each kind: put back, and left as someone else changed it.
struct RepairCounts {
    unsigned restored = 0;
    unsigned leftAlone = 0;
};

// Puts back what a dead daemon's changes hold, where the machine still holds the value that daemon set: a
// file gets its original value, a thread (still the same thread) every CPU again while it holds what the kernel
// made of the recorded CPUs, and a cgroup directory is emptied into its parent and removed. The kernel binds a
// thread only to the CPUs its cpuset allows, so a thread holds the recorded CPUs, or those of them that the
// effective CPU list of its cpuset cgroup (as /proc/<tid>/cpuset names it, under the hierarchy's mount) holds
// now; where that list cannot be read, only the recorded CPUs count. A file or directory is reached
// exactly as its path names it, through no symbolic link (OpenParentWithoutLinks), and a file whose
// directory is not the one recorded is left alone. The result is per kind, in RecordedChange::Kind order.
std::map<RecordedChange::Kind, RepairCounts> RepairChanges(const std::vector<RecordedChange>& changes);

// Moves every process of a cpuset cgroup directory into its parent and removes the directory, reached
// through no symbolic link. A process that exits meanwhile is no failure; false when the directory cannot be
// opened so, when the kernel does not let a process go, when processes keep bringing new ones, or when the
// directory stays.
bool RemoveCgroupDirectory(const std::string& dir);
