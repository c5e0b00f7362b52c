// Listing a directory, shared by the launcher's and the simulated cgroup library's cgroup code.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace qx::sim
{

// The names in a directory (without "." and ".."): its subdirectories when `dirs`, else everything else.
// Empty when it cannot be read.
inline std::vector<std::string> DirEntries(const std::string& dir, bool dirs)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
    while (handle != nullptr) {
        const dirent* entry = readdir(handle.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && (entry->d_type == DT_DIR) == dirs) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace qx::sim
