#include "src/tune/cpuset_mount.h"

#include "src/common/regular_file.h"
#include "src/common/util.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

namespace
{

// A path field of /proc/self/mountinfo, in which the kernel writes a blank, a tab, a line end and a backslash as a
// backslash and three octal digits (seq_escape for the root, mangle_path for the mount point).
std::string UnescapeMountField(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && field.size() - i > 3 &&
                           std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (!octal) {
            out += field[i];
            continue;
        }
        out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
        i += 3;
    }
    return out;
}

std::vector<std::string_view> SplitAt(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        const size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

// Whether `path` ("" or "/a/b") names cgroups below a directory: each component a name, none "." or "..".
bool IsRelativeCgroupPath(std::string_view path)
{
    if (path.empty()) {
        return true;
    }
    if (path.front() != '/') {
        return false;
    }
    const std::vector<std::string_view> names = SplitAt(path.substr(1), '/');
    return std::none_of(names.begin(), names.end(),
                        [](std::string_view name) { return name.empty() || name == "." || name == ".."; });
}

// The directory through which `mount` shows the cgroup `cgroup`: the mount point itself for the mount's root, and
// below it the cgroup's path under that root. False when the cgroup lies outside what is mounted there.
bool CgroupDirectory(const CpusetMount& mount, const std::string& cgroup, std::string& dir)
{
    // Both name cgroups from this namespace's root: "/" is that root, and a cgroup above it begins with "/..", so
    // the root's path must be a whole leading part of the cgroup's, and the rest names cgroups below the root.
    const std::string_view root = mount.root == "/" ? "" : std::string_view(mount.root);
    if (cgroup.empty() || cgroup.front() != '/' || cgroup.compare(0, root.size(), root) != 0) {
        return false;
    }
    const std::string_view below = cgroup == "/" ? "" : std::string_view(cgroup).substr(root.size());
    if (!IsRelativeCgroupPath(below)) {
        return false;
    }
    dir = below.empty() ? mount.point : (mount.point == "/" ? "" : mount.point) + std::string(below);
    return true;
}

} // namespace

std::vector<CpusetMount> ParseCpusetMounts(const std::string& mountinfo)
{
    const std::vector<std::string_view> lines = SplitAt(mountinfo, '\n');
    std::vector<CpusetMount> legacy;
    std::vector<CpusetMount> unified;
    // The points of the mounts listed after the one at hand, which hide it where they are mounted at its point.
    std::set<std::string> later;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // "<id> <parent> <device> <root> <point> <options> [<optional fields>] - <type> <source> <super options>"
        const std::vector<std::string_view> fields = SplitAt(*line, ' ');
        const auto dash = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, fields.size()), fields.end(), "-");
        if (fields.end() - dash < 4) {
            continue;
        }
        CpusetMount mount{UnescapeMountField(fields[4]), UnescapeMountField(fields[3]), ""};
        const bool hidden = !later.insert(mount.point).second;
        if (hidden || mount.point.rfind('/', 0) != 0 || mount.root.rfind('/', 0) != 0) {
            continue;
        }
        if (dash[1] == "cgroup2") {
            mount.effectiveCpus = "cpuset.cpus.effective";
            unified.push_back(std::move(mount));
            continue;
        }
        const std::vector<std::string_view> options = SplitAt(dash[3], ',');
        if (dash[1] == "cgroup" && std::find(options.begin(), options.end(), "cpuset") != options.end()) {
            const bool noPrefix = std::find(options.begin(), options.end(), "noprefix") != options.end();
            mount.effectiveCpus = noPrefix ? "effective_cpus" : "cpuset.effective_cpus";
            legacy.push_back(std::move(mount));
        }
    }
    return legacy.empty() ? unified : legacy;
}

std::vector<CpusetMount> CpusetMounts()
{
    RegularFileStream mountinfo("/proc/self/mountinfo");
    return ParseCpusetMounts(std::string(std::istreambuf_iterator<char>(mountinfo), {}));
}

std::vector<std::string> EffectiveCpusFiles(const std::vector<CpusetMount>& mounts, const std::string& cgroup)
{
    std::vector<std::string> files;
    for (const CpusetMount& mount : mounts) {
        std::string dir;
        if (!CgroupDirectory(mount, cgroup, dir)) {
            continue;
        }
        // Up to the mount point, with which the directory begins: each step ends at a shorter path.
        while (true) {
            files.push_back((dir == "/" ? "" : dir) + "/" + mount.effectiveCpus);
            if (dir.size() <= mount.point.size()) {
                return files;
            }
            dir = DirectoryOf(dir);
        }
    }
    return files;
}
