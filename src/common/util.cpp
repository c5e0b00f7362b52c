#include "src/common/util.h"

#include "src/common/regular_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <sstream>
#include <vector>

bool IsDirectoryExists(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadStrFromFile(const std::string& path, std::string& out)
{
    RegularFileStream in(path);
    if (!in.IsOpen()) {
        return false;
    }
    std::string word;
    if (in >> word) {
        out = word;
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path)
{
    return path.substr(path.find_last_of('/') + 1);
}

int OpenDirectoryOf(const std::string& path)
{
    return open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace
{

// The kernel's own bound on the links one lookup follows.
const int MAX_LINKS_ON_THE_WAY = 40;

bool GroupOrOthersMayWrite(const struct stat& info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A directory on the way whose entries others than root may replace, whatever the entry: its owner is
// another user, or its group or others may write it and it is not sticky.
bool OthersMayReplaceEntries(const struct stat& info)
{
    return info.st_uid != 0 || (GroupOrOthersMayWrite(info) && (info.st_mode & S_ISVTX) == 0);
}

// Puts the names of `path` in front of `names`, in their order; empty names and "." are left out.
void PutNamesInFront(const std::string& path, std::deque<std::string>& names)
{
    std::vector<std::string> found;
    std::istringstream parts(path);
    std::string name;
    while (std::getline(parts, name, '/')) {
        if (!name.empty() && name != ".") {
            found.push_back(name);
        }
    }
    names.insert(names.begin(), found.begin(), found.end());
}

} // namespace

bool ReadLink(const std::string& path, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t size = readlink(path.c_str(), buffer, sizeof(buffer));
    if (size <= 0 || static_cast<size_t>(size) >= sizeof(buffer)) {
        return false;
    }
    target.assign(buffer, static_cast<size_t>(size));
    return true;
}

bool IsOpenedNameInPlace(int dir, const std::string& name, int fd)
{
    // An unlink takes a file's link off before it takes the name away, both under the directory's lock; a
    // rename of the name onto itself, which changes nothing, waits for that lock, so a removal begun before
    // the caller's fstat has taken the name away once it returns. That lock is the kernel's own, on the
    // directory's inode: it orders the changes made on this machine's local file systems, not those another
    // client of a network file system makes.
    renameat(dir, name.c_str(), dir, name.c_str());
    // The kernel names an open file by the path it was opened through, with " (deleted)" added once that
    // name is gone; a name moved elsewhere, even to the same name in another directory, reads as its new
    // path. The directory's own path is read with it: a directory moved away with its file still holds it.
    std::string held;
    std::string opened;
    if (!ReadLink("/proc/self/fd/" + std::to_string(dir), held) ||
        !ReadLink("/proc/self/fd/" + std::to_string(fd), opened)) {
        return false;
    }
    return opened == (held == "/" ? "" : held) + "/" + name;
}

std::string FirstPlaceOthersMayWrite(const std::string& dir)
{
    std::deque<std::string> names;
    PutNamesInFront(dir, names);
    if (dir.empty() || dir[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            return "";
        }
        PutNamesInFront(cwd, names);
    }
    struct stat root {
    };
    if (lstat("/", &root) != 0) {
        return "";
    }
    if (OthersMayReplaceEntries(root)) {
        return "/";
    }
    // The way so far, every name on it a directory looked at ("" for "/"), and what the last one is.
    std::string at;
    struct stat atInfo = root;
    const auto place = [&at] { return at.empty() ? std::string("/") : at; };
    struct stat info {
    };
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == "..") {
            at.erase(std::min(at.rfind('/'), at.size()));
            if (lstat(place().c_str(), &atInfo) != 0) {
                return "";
            }
            continue;
        }
        const std::string next = at + "/" + name;
        if (lstat(next.c_str(), &info) != 0) {
            return "";
        }
        // A sticky directory others may write keeps them from replacing root's entries, not their own.
        if (GroupOrOthersMayWrite(atInfo) && info.st_uid != 0) {
            return place();
        }
        if (S_ISLNK(info.st_mode)) {
            if (info.st_uid != 0) {
                return next;
            }
            std::string target;
            if (++links > MAX_LINKS_ON_THE_WAY || !ReadLink(next, target)) {
                return "";
            }
            if (target[0] == '/') {
                at.clear();
                atInfo = root;
            }
            PutNamesInFront(target, names);
            continue;
        }
        if (OthersMayReplaceEntries(info)) {
            return next;
        }
        at = next;
        atInfo = info;
    }
    // Where the file is yet to be made, even a sticky bit does not keep others from putting a link first.
    return GroupOrOthersMayWrite(atInfo) ? place() : "";
}

bool StringToUint(const std::string& text, unsigned& value)
{
    static const std::string UINT_MAX_TEXT = "4294967295";
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (text.size() > 1 && text[0] == '0') {
        return false;
    }
    if (text.size() > UINT_MAX_TEXT.size() || (text.size() == UINT_MAX_TEXT.size() && text > UINT_MAX_TEXT)) {
        return false;
    }
    value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool IsValidPort(unsigned port)
{
    return port >= 1 && port <= 65535;
}

namespace
{

const unsigned IPV4_SEGMENT_MAX = 255;
const int IPV4_DOTS = 3;
const size_t IPV6_GROUP_LEN = 4;
const size_t IPV6_GROUPS = 8;
const size_t IPV6_GROUPS_BEFORE_IPV4 = 6;

bool IsIpv4Segment(const std::string& seg)
{
    unsigned v = 0;
    return !seg.empty() && StringToUint(seg, v) && v <= IPV4_SEGMENT_MAX;
}

enum class Ipv4Pass { VALID, INVALID, NOT_IPV4 };

// Dotted IPv4 pass: when the text ends inside the pass its verdict is final; a stray character
// or a bad segment at a dot hands the text over to the IPv6 test.
Ipv4Pass CheckIpv4(const std::string& text)
{
    std::string seg;
    int dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            seg += c;
        } else if (c == '.') {
            if (!IsIpv4Segment(seg) || dots >= IPV4_DOTS) {
                return Ipv4Pass::NOT_IPV4;
            }
            ++dots;
            seg.clear();
        } else {
            return Ipv4Pass::NOT_IPV4;
        }
    }
    return (dots == IPV4_DOTS && IsIpv4Segment(seg)) ? Ipv4Pass::VALID : Ipv4Pass::INVALID;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the colon-separated groups of an IPv6 text (without a dotted tail); `maxGroups` is the
// number of groups the text must hold without "::" and may hold at most with it.
bool CheckIpv6Groups(const std::string& text, size_t maxGroups)
{
    bool compressed = false;
    size_t groups = 0;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':') {
            if (!IsHex(text[i])) {
                return false;
            }
            cur += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
        }
        if (!cur.empty()) {
            if (cur.size() > IPV6_GROUP_LEN) {
                return false;
            }
            ++groups;
            cur.clear();
        }
    }
    if (!cur.empty()) {
        if (cur.size() > IPV6_GROUP_LEN) {
            return false;
        }
        ++groups;
    }
    return compressed ? groups <= maxGroups : groups == maxGroups;
}

} // namespace

bool IsValidIpAddress(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    Ipv4Pass v4 = CheckIpv4(text);
    if (v4 != Ipv4Pass::NOT_IPV4) {
        return v4 == Ipv4Pass::VALID;
    }
    if (text.find(':') == std::string::npos) {
        return false;
    }
    size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return CheckIpv6Groups(text, IPV6_GROUPS);
    }
    // A dotted IPv4 tail follows the last ':' before the first '.'.
    size_t colon = text.rfind(':', dot);
    if (colon == std::string::npos) {
        return false;
    }
    return CheckIpv4(text.substr(colon + 1)) == Ipv4Pass::VALID &&
           CheckIpv6Groups(text.substr(0, colon + 1), IPV6_GROUPS_BEFORE_IPV4);
}

float Kb2Mb(float kb)
{
    const float KB_PER_MB = 1024.0F;
    return kb / KB_PER_MB;
}

std::string FloatToStr(double value, int precision)
{
    std::ostringstream os;
    os << std::fixed << std::setprecision(precision < 0 ? 0 : precision) << value;
    return os.str();
}

int GetNetIntfNode(const std::string& name)
{
    // The name becomes a path component; the kernel allows neither '/' nor "." or ".." in one.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return -1;
    }
    RegularFileStream in("/sys/class/net/" + name + "/device/numa_node");
    int node = -1;
    if (!in.IsOpen() || !(in >> node)) {
        return -1;
    }
    return node;
}

long GetPageSizeKb()
{
    static const long PAGE_SIZE_KB = [] {
        const long MIN_PAGE_KB = 4;
        const long BYTES_PER_KB = 1024;
        long kb = sysconf(_SC_PAGESIZE) / BYTES_PER_KB;
        return kb < MIN_PAGE_KB ? MIN_PAGE_KB : kb;
    }();
    return PAGE_SIZE_KB;
}

bool SetResourceLimit(unsigned n)
{
    struct rlimit cur {
    };
    if (getrlimit(RLIMIT_NOFILE, &cur) != 0) {
        return false;
    }
    if (cur.rlim_cur >= n) {
        return true;
    }
    // Raising the soft limit must never take away headroom the hard limit already grants.
    struct rlimit want {
    };
    want.rlim_cur = n;
    want.rlim_max = cur.rlim_max > n ? cur.rlim_max : n;
    return prlimit(0, RLIMIT_NOFILE, &want, nullptr) == 0;
}
