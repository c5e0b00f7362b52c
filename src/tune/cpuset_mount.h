#pragma once

#include <string>
#include <vector>

// Where this process sees the cpuset hierarchy mounted: the mount point, the cgroup of the hierarchy mounted there
// (named as /proc/<tid>/cpuset names cgroups, from this process's cgroup namespace: "/" for its own root, "/.." and
// further up for one above it), and the name of a cgroup's file that lists the CPUs its tasks may run on.
struct CpusetMount {
    std::string point;
    std::string root;
    std::string effectiveCpus;
};

// The mounts of the cpuset hierarchy that the text of /proc/self/mountinfo shows and that no later mount hides
// (one at the same point: the kernel lists the mount on top after the one below it), the last mounted first: of
// version 1 where the cpuset controller is mounted so (its files named "cpuset.*", or without the prefix under
// "noprefix"), else of version 2, whose files say nothing where the controller is not on it. A line whose mount
// point or root is not an absolute path is none of the kernel's and is passed over.
std::vector<CpusetMount> ParseCpusetMounts(const std::string& mountinfo);
// Of this process's /proc/self/mountinfo; none when it cannot be read.
std::vector<CpusetMount> CpusetMounts();

// The files that list the effective CPUs of the cgroup `cgroup` (as /proc/<tid>/cpuset names it) and of each cgroup
// above it up to the root of the mount, nearest first, through the first of `mounts` under whose root it lies. None
// when the cgroup lies under no mount's root (a cgroup above this namespace's root, named "/.." and further up, lies
// only under a mount of a root as high), or when its name is no path of a cgroup the kernel writes.
std::vector<std::string> EffectiveCpusFiles(const std::vector<CpusetMount>& mounts, const std::string& cgroup);
