#pragma once

#include <sys/types.h>

#include <string>

enum class KernelWrite {
    DONE,
    // The file could not be opened for writing: nothing was written.
    OPEN_FAILED,
    // The kernel refused the value, took only part of it, or reported an error when the file was closed.
    REFUSED,
};

// Writes `text` as the whole new value of a kernel file (sysfs, procfs): the file is opened for writing with
// truncation and never created. The kernel judges a value when it is written and may report an error only
// when the file is closed, so the write is DONE only when every byte went in and the close succeeded; errno
// tells the reason otherwise.
KernelWrite WriteKernelFile(const std::string& path, const std::string& text);

// The value of a kernel file: its first line without the blanks around it. Read with the plain system
// calls, since some per-task files exist only for them; false, with errno set, when the file cannot be
// opened or read, or its value is longer than any value these files hold.
bool ReadKernelValue(const std::string& path, std::string& value);

// Which file or directory a path names: its device and inode number. The kernel numbers each cgroup
// directory it makes anew, so a cgroup removed and made again under the same name reads as another one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what `path` names now; false, with errno set, when it cannot be looked up.
bool ReadFileIdentity(const std::string& path, FileIdentity& identity);
