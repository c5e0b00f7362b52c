#pragma once

#include <cstdlib>
#include <string>

// A scratch directory of the test's own, removed with all it holds when the object goes.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/qx_test.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};
