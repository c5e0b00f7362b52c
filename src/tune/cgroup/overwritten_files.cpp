#include "src/tune/cgroup/overwritten_files.h"

#include "src/common/procfs_util.h"
#include "src/tune/kernel_file.h"

#include <unistd.h>

#include <cerrno>

namespace
{

bool IsSameTask(const TaskIdentity& a, const TaskIdentity& b)
{
    return a.tid == b.tid && a.startTime == b.startTime;
}

} // namespace

bool OverwrittenFiles::Write(const std::string& path, const std::string& list, const TaskIdentity& task)
{
    auto file = files.find(path);
    // A thread id given again to a new thread names another thread's file, with a value of its own.
    if (file == files.end() || !IsSameTask(file->second.task, task)) {
        Overwrite found;
        if (!ReadKernelValue(path, found.original)) {
            return false;
        }
        found.task = task;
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
        const bool ours = (entry.task.tid == 0 || IsSameLiveTask(entry.task.tid, entry.task.startTime)) &&
                          ReadKernelValue(file.first, now) &&
                          SameRecordedValue(ValueForm::CPU_LIST, now, entry.written);
        if (ours) {
            WriteKernelFile(file.first, entry.original);
        }
        ChangeRecord::GetInstance().FileRestored(file.first);
    }
    files.clear();
}

void OverwrittenFiles::ForgetGone()
{
    for (auto file = files.begin(); file != files.end();) {
        const TaskIdentity& task = file->second.task;
        const bool gone = task.tid != 0 ? !IsSameLiveTask(task.tid, task.startTime)
                                        : access(file->first.c_str(), F_OK) != 0 && errno == ENOENT;
        if (gone) {
            ChangeRecord::GetInstance().FileRestored(file->first);
            file = files.erase(file);
        } else {
            ++file;
        }
    }
}
