#include "src/tune/cgroup/overwritten_files.h"

#include "src/common/procfs_util.h"
#include "src/common/util.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace
{

// A path that names nothing now: a removed cgroup, a missing file.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

bool OverwrittenFiles::OpenThreadDir(int pid, int tid, ThreadDir& dir)
{
    dir.path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    dir.fd.Reset(open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TaskStat stat;
    if (dir.fd.Get() < 0 || !GetTaskStatAt(dir.fd.Get(), stat)) {
        return false;
    }
    dir.task = {tid, stat.startTime};
    return true;
}

bool OverwrittenFiles::OpenCgroupDir(const std::string& path, const FileIdentity& seenDir, CgroupDir& dir)
{
    dir.path = path;
    dir.fd.Reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd.Get() < 0 || !ReadFileIdentity(dir.fd.Get(), dir.identity)) {
        return false;
    }
    if (dir.identity != seenDir) {
        errno = ESTALE;
        return false;
    }
    return true;
}

OverwrittenFiles::Found OverwrittenFiles::Look(const std::string& path, const Overwrite& entry, UniqueFd& dir,
                                               Place& place)
{
    place.name = FileNameOf(path);
    if (entry.task.tid != 0) {
        // The thread's directory, and the start time read through it: the file found is the thread's own.
        dir.Reset(open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.Get() < 0 || !IsSameLiveTaskAt(dir.Get(), entry.task.startTime)) {
            return Found::GONE;
        }
        place.dirFd = dir.Get();
        return Found::SAME;
    }
    FileIdentity identity;
    dir.Reset(open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || !ReadFileIdentity(dir.Get(), identity)) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    if (identity != entry.dir) {
        return Found::GONE;
    }
    place.dirFd = dir.Get();
    if (faccessat(place.dirFd, place.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    return Found::SAME;
}

bool OverwrittenFiles::WriteCgroupFile(const CgroupDir& dir, const std::string& name, const std::string& list)
{
    return Write(dir.path + "/" + name, {dir.fd.Get(), name}, list, {}, dir.identity);
}

bool OverwrittenFiles::WriteThreadFile(const ThreadDir& dir, const std::string& name, const std::string& list)
{
    return Write(dir.path + "/" + name, {dir.fd.Get(), name}, list, dir.task, {});
}

bool OverwrittenFiles::Write(const std::string& path, const Place& place, const std::string& list,
                             const TaskIdentity& task, const FileIdentity& dir)
{
    ChangeRecord& record = ChangeRecord::GetInstance();
    auto file = files.find(path);
    const bool known = file != files.end() && file->second.task == task && file->second.dir == dir;
    Overwrite entry = known ? file->second : Overwrite{};
    if (!known) {
        if (!ReadKernelValue(place.dirFd, place.name, entry.original)) {
            return false;
        }
        entry.task = task;
        entry.dir = dir;
        if (file != files.end()) {
            // The record keeps a path's first original while the path stays recorded: the other file's
            // value goes first, so that a start after a crash puts back this file's own.
            record.FileRestored(path);
            files.erase(file);
        }
    }
    // A cgroup's file is recorded with its directory, so that a start after a crash never puts the value
    // back into a cgroup made again under the name. A write the record cannot hold is not made, since no
    // start after a crash could undo it.
    if (!record.FileChanging(path, ValueForm::CPU_LIST, entry.original, list, task,
                             task.tid == 0 ? std::optional<FileIdentity>(dir) : std::nullopt)) {
        return false;
    }
    entry.written = list;
    files.insert_or_assign(path, std::move(entry));
    return WriteKernelFile(place.dirFd, place.name, list) == KernelWrite::DONE;
}

void OverwrittenFiles::Restore()
{
    for (const auto& file : files) {
        const Overwrite& entry = file.second;
        UniqueFd dir;
        Place place;
        std::string now;
        if (Look(file.first, entry, dir, place) == Found::SAME && ReadKernelValue(place.dirFd, place.name, now) &&
            SameRecordedValue(ValueForm::CPU_LIST, now, entry.written)) {
            WriteKernelFile(place.dirFd, place.name, entry.original);
        }
        ChangeRecord::GetInstance().FileRestored(file.first);
    }
    files.clear();
}

OverwrittenFiles::Files::iterator OverwrittenFiles::ForgetIfGone(Files::iterator file)
{
    UniqueFd dir;
    Place place;
    if (Look(file->first, file->second, dir, place) != Found::GONE) {
        return std::next(file);
    }
    ChangeRecord::GetInstance().FileRestored(file->first);
    return files.erase(file);
}

void OverwrittenFiles::ForgetGone()
{
    for (auto file = files.begin(); file != files.end();) {
        file = ForgetIfGone(file);
    }
}

void OverwrittenFiles::ForgetGone(const std::string& path)
{
    const auto file = files.find(path);
    if (file != files.end()) {
        ForgetIfGone(file);
    }
}
