// The kernel files of a simulated machine: their texts, in the kernel's own formats, and the tree that holds
// them under a root directory that mirrors the absolute paths they replace.
#pragma once

#include "tests/sim/machine.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qx::sim
{

// A CPU list as sysfs prints it: ascending ranges joined by commas, "0-3,6"; empty for no CPU.
std::string CpuListText(const std::vector<unsigned>& cpus);
// The CPUs of a list in that format, ascending and each once (a trailing newline is allowed); throws
// std::invalid_argument for a text that is not one.
std::vector<unsigned> ParseCpuList(const std::string& text);
// A bitmap of width bits as sysfs prints masks: 32-bit hexadecimal groups joined by commas, highest first,
// the highest group only as wide as its bits need ("ff" for 8 bits, "1,00000000" for 33 bits with bit 32).
std::string CpuMaskText(const std::vector<unsigned>& cpus, unsigned width);
std::string CpuinfoText(const Machine& machine);
std::string NodeMeminfoText(unsigned node, std::uint64_t totalKb, std::uint64_t freeKb);

// How the tree must be placed over the host: directories that replace the host's whole, directories whose
// host entries named by a prefix and a number (cpu0, node3) are the tree's alone, and directories that always
// cover the host's with a copy holding its entries. Paths relative to the root.
struct TreeLayout {
    std::set<std::string> wholeDirs;
    std::map<std::string, std::string> ownedPrefixes;
    std::set<std::string> copiedDirs;
};

// The machine's NUMA balancing switch, relative to the tree's root.
inline constexpr const char* NUMA_BALANCING_FILE = "proc/sys/kernel/numa_balancing";
// Set by the launcher for the command: the path of that file in the tree, which the simulated cgroup library
// serves as proc_sys serves the sysctl (simproc_files.h). The launcher binds the file itself over the host's.
inline constexpr const char* NUMA_BALANCING_ENV = "QX_SIM_NUMA_BALANCING";

// Writes the machine's files under root (which must exist). hostEventSources is the host's list of perf event
// source links (name to link text), kept beside the simulated PMUs.
TreeLayout WriteMachineTree(const Machine& machine, const std::string& root,
                            const std::map<std::string, std::string>& hostEventSources);

// The whole text of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text);
// The whole text of a file; empty when it cannot be read.
std::string FileText(const std::string& path);

// Replaces the whole text of the file at `path` in one step, as the kernel replaces the value of one of its
// files: the text goes into a new file beside it (a name of the calling thread's own, starting with a dot), which
// a rename then puts in the file's place, so that a reader sees the old text or the new one, never an empty or a
// partial one. The new file takes the mode of the one it replaces (0644 for a file made anew). Made with plain
// system calls, which no interposer of the simulated machine takes, so that the simulated cgroup library replaces
// the tree's files with it too. False, with errno set, when it cannot: nothing is replaced then.
bool ReplaceFileText(const std::string& path, const std::string& text);
// The same with the new file made at `staged`, which must not exist, rather than beside the file: a place on the
// file's own file system (a rename does not cross file systems) where whoever cleans up after a writer killed
// before the rename finds it. `written`, when given, is called once the new file is written, before the rename.
bool ReplaceFileText(const std::string& path, const std::string& text, const std::string& staged,
                     void (*written)() = nullptr);

// The links of a directory of symbolic links, name to link text; empty when the directory cannot be read.
std::map<std::string, std::string> ReadLinks(const std::string& dir);

} // namespace qx::sim
