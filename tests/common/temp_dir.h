#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

// A scratch directory of its own under $TMPDIR (or /tmp), removed with all it holds when the object goes. The
// removal follows no link and enters no other file system: a link a test planted, or a simulated machine's tree
// still mounted below, is never walked through. Throws std::system_error when the directory cannot be made.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "qx_test.") : path(Make(prefix)) {}
    ~TempDir() { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string path;

private:
    static std::string Make(const std::string& prefix)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/" + prefix + "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        }
        return pattern;
    }

    // What cannot be removed (a mount point) stays, and the walk goes on with the rest.
    static int RemoveEntry(const char* entry, const struct stat*, int, struct FTW*)
    {
        std::remove(entry);
        return 0;
    }
};
