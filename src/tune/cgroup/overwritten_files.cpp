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

OverwrittenFiles::Found OverwrittenFiles::Look(const std::string& path, const Overwrite& entry)
{
    if (entry.task.tid != 0) {
        return IsSameLiveTask(entry.task.tid, entry.task.startTime) ? Found::SAME : Found::GONE;
    }
    FileIdentity dir;
    if (!ReadFileIdentity(DirectoryOf(path), dir)) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    if (dir != entry.dir) {
        return Found::GONE;
    }
    if (access(path.c_str(), F_OK) != 0) {
        return IsGoneError(errno) ? Found::GONE : Found::UNKNOWN;
    }
    return Found::SAME;
}

bool OverwrittenFiles::WriteCgroupFile(const std::string& path, const std::string& list, const FileIdentity& seenDir)
{
    FileIdentity dir;
    if (!ReadFileIdentity(DirectoryOf(path), dir)) {
        return false;
    }
    if (dir != seenDir) {
        errno = ESTALE;
        return false;
    }
    return Write(path, list, {}, dir);
}

bool OverwrittenFiles::WriteThreadFile(const std::string& path, const std::string& list, const TaskIdentity& task)
{
    return Write(path, list, task, {});
}

bool OverwrittenFiles::Write(const std::string& path, const std::string& list, const TaskIdentity& task,
                             const FileIdentity& dir)
{
    auto file = files.find(path);
    if (file == files.end() || !IsSameTask(file->second.task, task) || file->second.dir != dir) {
        Overwrite found;
        if (!ReadKernelValue(path, found.original)) {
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
    ChangeRecord::GetInstance().FileChanging(path, ValueForm::CPU_LIST, file->second.original, list, task);
    file->second.written = list;
    return WriteKernelFile(path, list) == KernelWrite::DONE;
}

void OverwrittenFiles::Restore()
{
    for (const auto& file : files) {
        const Overwrite& entry = file.second;
        std::string now;
        if (Look(file.first, entry) == Found::SAME && ReadKernelValue(file.first, now) &&
            SameRecordedValue(ValueForm::CPU_LIST, now, entry.written)) {
            WriteKernelFile(file.first, entry.original);
        }
        ChangeRecord::GetInstance().FileRestored(file.first);
    }
    files.clear();
}

OverwrittenFiles::Files::iterator OverwrittenFiles::ForgetIfGone(Files::iterator file)
{
    if (Look(file->first, file->second) != Found::GONE) {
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
