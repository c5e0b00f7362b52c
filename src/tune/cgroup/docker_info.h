#pragma once

#include "src/common/logger.h"
#include "src/tune/cgroup/overwritten_files.h"
#include "src/tune/cgroup/process_controller.h"
#include "src/tune/kernel_file.h"
#include "src/tune/tune_numa_info.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The CPUs of a list in the kernel's format ("0-3,8,10-11"; an empty text is no CPU, a final comma is
// allowed), in list order: a range whose first number is the larger adds nothing. False for any other text,
// for a CPU number not below `cpuLimit` and for a list of more than `cpuLimit` entries, so that no text makes
// the list larger than the machine.
bool ParseCpuList(const std::string& text, int cpuLimit, std::vector<int>& cpus);

// A container's cpuset cgroup, relative to CPUSET_ROOT, and its directory.
std::string DockerCgroup(const std::string& id);
std::string DockerCgroupDir(const std::string& id);

// A container's cpuset lists as read at a tune period's look (empty when not read), and the unit index of the node it
// was to be on (-1 for none): what a failure to modify the container is said for.
struct ListsAndPlace {
    std::string cpus;
    std::string mems;
    int cgroupIdx = -1;

    bool operator==(const ListsAndPlace& other) const
    {
        return cpus == other.cpus && mems == other.mems && cgroupIdx == other.cgroupIdx;
    }
    bool operator!=(const ListsAndPlace& other) const { return !(*this == other); }
};

// A container the policy has seen: the process groups of the current tune period that run in it, and
// where it stands. The record lives as long as the container's cpuset cgroup; `assigned`, `userLimited`
// and `cgroupIdx` carry over from one tune period to the next while that cgroup stays the same directory.
struct DockerInfo {
    void AddProcessGroup(const ProcessGroup& group);
    // Forgets the period's groups, CPUs, lists, load, memory and whether the cgroup was being set up.
    void Reset();
    // Takes the CPUs of the container's cpuset as read in this tune period. A list smaller than the
    // machine before the policy ever placed the container means a user limited it; a list of exactly one
    // node's worth of CPUs, all on that node, puts the container on that node.
    void UpdateCpus(const std::vector<int>& newCpus, const TuneNumaInfo& info);
    // Reads the lists of the container's cpuset (`id` set) and takes the CPUs as UpdateCpus does. A file that
    // cannot be read or holds no list of the machine's CPUs is logged as a warning and changes nothing; the
    // warning is said once, and again only once the list read is another or was read well in between. A cpuset
    // with no CPUs or no nodes yet is one its maker is still setting up: it is `settingUp` for the period, and
    // nothing is taken from it.
    void ReadCpuset(const TuneNumaInfo& info, const Log& log);
    // Whether a failure to modify the container, as it stands now, is to be said: it is not when the same lists
    // and place failed the last time, which was said then. A container never placed, or whose writes fail for as
    // long as it stays, so gets one line, not one every tune period. `outcome` is what the write came to; a
    // refusal the change record said already is not said here either, and one the record says afresh is.
    bool IsModifyFailureToSay(const WriteOutcome& outcome);
    // The container's lists were written: a failure after it is said again.
    void ModifySucceeded() { modifyFailureSaid.reset(); }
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
    // The lists of its cpuset as read at this period's look.
    std::string cpusText;
    std::string memsText;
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

private:
    // Says the warning `text` about the container's cpuset.cpus, which read `word`, unless it was said for that.
    void SayCpusetProblem(const Log& log, const std::string& text, const std::string& word);

    // The warning said about the list last read and the list it read, until a list is read well.
    std::optional<std::pair<std::string, std::string>> cpusetProblemSaid;
    // What the last failure to modify the container that was said, or that the change record said, failed for.
    std::optional<ListsAndPlace> modifyFailureSaid;
};
