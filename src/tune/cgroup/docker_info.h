#pragma once

#include "src/common/logger.h"
#include "src/tune/cgroup/process_controller.h"
#include "src/tune/kernel_file.h"
#include "src/tune/tune_numa_info.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The CPUs of a list in the kernel's format ("0-3,8,10-11"; an empty text is no CPU, a final comma is
// allowed), in list order: a range whose first number is the larger adds nothing. False for any other text,
// for a CPU number not below `cpuLimit` and for a list of more than `cpuLimit` entries, so that no text makes
// the list larger than the machine.
bool ParseCpuList(const std::string& text, int cpuLimit, std::vector<int>& cpus);

// A container's cpuset cgroup, relative to CPUSET_ROOT, and its directory.
std::string DockerCgroup(const std::string& id);
std::string DockerCgroupDir(const std::string& id);

// A container the policy has seen: the process groups of the current tune period that run in it, and
// where it stands. The record lives as long as the container's cpuset cgroup; `assigned`, `userLimited`
// and `cgroupIdx` carry over from one tune period to the next while that cgroup stays the same directory.
struct DockerInfo {
    void AddProcessGroup(const ProcessGroup& group);
    // Forgets the period's groups, CPUs, load, memory and whether the cgroup was being set up.
    void Reset();
    // Takes the CPUs of the container's cpuset as read in this tune period. A list smaller than the
    // machine before the policy ever placed the container means a user limited it; a list of exactly one
    // node's worth of CPUs, all on that node, puts the container on that node.
    void UpdateCpus(const std::vector<int>& newCpus, const TuneNumaInfo& info);
    // Reads the CPUs of the container's cpuset (`id` set) and takes them as UpdateCpus does. A file that
    // cannot be read or holds no list of the machine's CPUs is logged as a warning and changes nothing. A
    // cpuset with no CPUs or no nodes yet is one its maker is still setting up: it is `settingUp` for the
    // period, and nothing is taken from it.
    void ReadCpuset(const TuneNumaInfo& info, const Log& log);
    // The container's cpuset cgroup is gone: the container has ended.
    bool IsGone() const;
    // Looks up the container's cpuset cgroup directory (`id` set). One other than at the last look was made
    // since: the container was started again between two looks, perhaps with other limits, and where the
    // policy put the old one, whether it placed it and whether a user limited it do not hold for the new
    // one. Those are forgotten, and the result is true. A directory that cannot be looked up changes
    // nothing.
    bool CheckRecreated();

    std::vector<ProcessGroup> processGroups;
    std::vector<int> cpus;
    std::string id;
    double load = 0;
    uint64_t memory = 0;
    bool assigned = false;
    bool userLimited = false;
    // The node (unit index of its node cgroup) the container is on; -1 while on none.
    int cgroupIdx = -1;
    // At this period's look the cgroup was made but its lists not yet set (no process can enter it before
    // they are): the period neither places the container nor writes its lists, which its maker is writing.
    bool settingUp = false;
    // The container's cgroup directory at the last look, none before the first: the one the period's writes
    // go into.
    std::optional<FileIdentity> cgroupDir;
};
