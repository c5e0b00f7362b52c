// Where a thread's cpuset is read: the cpuset mounts of /proc/self/mountinfo lines written as the kernel writes them,
// and the effective CPU files of a cgroup, named as /proc/<tid>/cpuset names it, up to the mount's root.
#include "src/tune/cpuset_mount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The host's hierarchy of version 1, as a namespace of its own root sees it too; the tmpfs it lies in.
const std::string CGROUP_TMPFS = "52 51 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
const std::string V1 = "55 52 0:31 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime - cgroup cgroup rw,cpuset\n";
// A container's mount of its own cgroup, without a cgroup namespace.
const std::string CONTAINER =
    "1290 1288 0:31 /docker/abc /sys/fs/cgroup/cpuset ro,nosuid,nodev,noexec,relatime master:15 - cgroup cgroup "
    "rw,cpuset\n";
// The host's hierarchy seen from a cgroup namespace one level below its root.
const std::string ABOVE = "56 52 0:31 /.. /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
const std::string NOPREFIX = "40 23 0:40 / /dev/cpuset rw,relatime - cgroup cpuset "
                             "rw,cpuset,noprefix,release_agent=/sbin/cpuset_release_agent\n";
const std::string V2 = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
                       "rw,nsdelegate,memory_recursiveprot\n";
const std::string V2_BESIDE = "62 52 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const std::string CPU_ONLY = "53 52 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
const std::string BLANK_POINT = "41 23 0:41 / /mnt/cpu\\040sets rw,relatime - cgroup cgroup rw,cpuset\n";
const std::string BLANK_ROOT = "42 23 0:31 /my\\040box /mnt/box rw,relatime - cgroup cgroup rw,cpuset\n";
const std::string AT_SLASH = "43 1 0:42 / / rw,relatime - cgroup2 cgroup2 rw\n";
const std::string SECOND = "44 23 0:31 /docker /mnt/c rw,relatime - cgroup cgroup rw,cpuset\n";
const std::string COVERING = "45 55 0:50 / /sys/fs/cgroup/cpuset rw,relatime - tmpfs tmpfs rw\n";

const std::string CPUSET = "/sys/fs/cgroup/cpuset";
const std::string V1_FILE = "/cpuset.effective_cpus";
const std::string V2_FILE = "/cpuset.cpus.effective";

} // namespace

// Each cgroup's files from the mount that shows it, nearest first, down to the mount's own root and never past it;
// none for a cgroup that no mount shows.
TEST(CpusetMount, EachCgroupIsReadThroughTheMountThatShowsItUpToItsRoot)
{
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string cgroup;
        std::vector<std::string> files;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"the namespace's root", CGROUP_TMPFS + V1, "/", {CPUSET + V1_FILE}},
        {"a cgroup below the namespace's root",
         CGROUP_TMPFS + V1,
         "/docker/abc",
         {CPUSET + "/docker/abc" + V1_FILE, CPUSET + "/docker" + V1_FILE, CPUSET + V1_FILE}},
        {"the root of a container's mount", CONTAINER, "/docker/abc", {CPUSET + V1_FILE}},
        {"below the root of a container's mount",
         CONTAINER,
         "/docker/abc/x",
         {CPUSET + "/x" + V1_FILE, CPUSET + V1_FILE}},
        {"a sibling of a container's root", CONTAINER, "/docker/other", none},
        {"a sibling whose name begins with the root's", CONTAINER, "/docker/abcd", none},
        {"above a container's root", CONTAINER, "/docker", none},
        {"the hierarchy's root from a container", CONTAINER, "/", none},
        {"above the namespace's root", CGROUP_TMPFS + V1, "/../host", none},
        {"above the namespace's root, through a mount of a root as high",
         ABOVE,
         "/../host/x",
         {CPUSET + "/host/x" + V1_FILE, CPUSET + "/host" + V1_FILE, CPUSET + V1_FILE}},
        {"the namespace's root, whose name a mount of a root above does not show", ABOVE, "/", none},
        {"noprefix", NOPREFIX, "/x", {"/dev/cpuset/x/effective_cpus", "/dev/cpuset/effective_cpus"}},
        {"version 2",
         V2,
         "/system.slice/a.service",
         {"/sys/fs/cgroup/system.slice/a.service" + V2_FILE, "/sys/fs/cgroup/system.slice" + V2_FILE,
          "/sys/fs/cgroup" + V2_FILE}},
        {"the root of version 2", V2, "/", {"/sys/fs/cgroup" + V2_FILE}},
        {"version 1 where version 2 is mounted beside it",
         CGROUP_TMPFS + CPU_ONLY + V1 + V2_BESIDE,
         "/x",
         {CPUSET + "/x" + V1_FILE, CPUSET + V1_FILE}},
        {"a blank in the mount point", BLANK_POINT, "/a", {"/mnt/cpu sets/a" + V1_FILE, "/mnt/cpu sets" + V1_FILE}},
        {"a blank in the mount's root", BLANK_ROOT, "/my box/x", {"/mnt/box/x" + V1_FILE, "/mnt/box" + V1_FILE}},
        {"mounted at /, its root", AT_SLASH, "/", {V2_FILE}},
        {"mounted at /, below its root", AT_SLASH, "/a/b", {"/a/b" + V2_FILE, "/a" + V2_FILE, V2_FILE}},
        {"the mount last made first", V1 + SECOND, "/docker/x", {"/mnt/c/x" + V1_FILE, "/mnt/c" + V1_FILE}},
        {"an earlier mount where the last does not show the cgroup",
         V1 + SECOND,
         "/other",
         {CPUSET + "/other" + V1_FILE, CPUSET + V1_FILE}},
        {"a mount hidden by one made on its point", ABOVE + V1, "/../host", none},
        {"the mount made on the point of another", ABOVE + V1, "/x", {CPUSET + "/x" + V1_FILE, CPUSET + V1_FILE}},
        {"a mount hidden by another file system", V1 + COVERING, "/", none},
        {"no cpuset controller", CGROUP_TMPFS + CPU_ONLY, "/", none},
        {"a mount point that is no absolute path", "41 23 0:41 / cpuset rw - cgroup cgroup rw,cpuset\n", "/", none},
        {"a line cut short", "55 52 0:31 / /sys/fs/cgroup/cpuset rw - cgroup\n", "/", none},
        {"an empty name", V1, "/a//b", none},
        {"a name ending in a slash", V1, "/a/", none},
        {"a dot", V1, "/a/./b", none},
        {"a relative name", V1, "a", none},
        {"nothing", V1, "", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EffectiveCpusFiles(ParseCpusetMounts(c.mountinfo), c.cgroup), c.files);
    }
}
