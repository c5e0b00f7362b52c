#include "src/tune/cgroup/overwritten_files.h"

#include "src/common/procfs_util.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace
{

bool IsSameTask(const TaskIdentity& a, const TaskIdentity& b)
{
    return a.tid == b.tid && a.startTime == b.startTime;
}

// A path that names nothing now: a removed cgroup, a missing file.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

bool OverwrittenFiles::OpenCgroupFile(const std::string& path, Place& place, FileIdentity& dir)
{
    place.dir.Reset(open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    place.name = path.substr(path.find_last_of('/') + 1);
    return place.dir.Get() >= 0 && ReadFileIdentity(place.dir.Get(), dir);
}

OverwrittenFiles::Found OverwrittenFiles::Look(const std::string& path, const Overwrite& entry, Place& place)
{
    if (entry.task.tid != 0) {
        place.name = path;
        return IsSameLiveTask(entry.task.tid, entry.task.startTime) ? Found::SAME : Found::GONE;
    }
    FileIdentity dir;
    if (!OpenCgroupFile(path, place, dir)) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    if (dir != entry.dir) {
        return Found::GONE;
    }
    if (faccessat(place.dir.Get(), place.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    return Found::SAME;
}

bool OverwrittenFiles::WriteCgroupFile(const std::string& path, const std::string& list, const FileIdentity& seenDir)
{
    Place place;
    FileIdentity dir;
    if (!OpenCgroupFile(path, place, dir)) {
        return false;
    }
    if (dir != seenDir) {
        errno = ESTALE;
        return false;
    }
    return Write(path, place, list, {}, dir);
}

bool OverwrittenFiles::WriteThreadFile(const std::string& path, const std::string& list, const TaskIdentity& task)
{
    Place place;
    place.name = path;
    return Write(path, place, list, task, {});
}

bool OverwrittenFiles::Write(const std::string& path, const Place& place, const std::string& list,
                             const TaskIdentity& task, const FileIdentity& dir)
{
    auto file = files.find(path);
    if (file == files.end() || !IsSameTask(file->second.task, task) || file->second.dir != dir) {
        Overwrite found;
        if (!ReadKernelValue(place.DirFd(), place.name, found.original)) {
            return false;
        }
        found.task = task;
        found.dir = dir;
        if (file != files.end()) {
            // The record keeps a path's first original while the path stays recorded: the other file's
            // value goes first, so that a start after a crash puts back this file's own.
            ChangeRecord::GetInstance().FileRestored(path);
        }
        file = files.insert_or_assign(path, found).first;
    }
    // A cgroup's file is recorded with its directory, so that a start after a crash never puts the value
    // back into a cgroup made again under the name.
    ChangeRecord::GetInstance().FileChanging(path, ValueForm::CPU_LIST, file->second.original, list, task,
                                             task.tid == 0 ? std::optional<FileIdentity>(dir) : std::nullopt);
    file->second.written = list;
    return WriteKernelFile(place.DirFd(), place.name, list) == KernelWrite::DONE;
}

void OverwrittenFiles::Restore()
{
    for (const auto& file : files) {
        const Overwrite& entry = file.second;
        Place place;
        std::string now;
        if (Look(file.first, entry, place) == Found::SAME && ReadKernelValue(place.DirFd(), place.name, now) &&
            SameRecordedValue(ValueForm::CPU_LIST, now, entry.written)) {
            WriteKernelFile(place.DirFd(), place.name, entry.original);
        }
        ChangeRecord::GetInstance().FileRestored(file.first);
    }
    files.clear();
}

OverwrittenFiles::Files::iterator OverwrittenFiles::ForgetIfGone(Files::iterator file)
{
    Place place;
    if (Look(file->first, file->second, place) != Found::GONE) {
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
