// The network pieces of a simulated machine, each only when a flag asks: a scratch, writable steering mask
// of the loopback queue, a /sys/class/net with interfaces the host lacks, a /proc/interrupts with its
// /proc/irq/N/ tree, and a stand-in `service` command. Tests then never change the host's network or IRQ
// settings or its services.
#pragma once

#include "tests/sim/machine.h"
#include "tests/sim/machine_mounts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::sim
{

struct NetOptions {
    // A scratch copy of the loopback queue's receive packet steering mask, served as sysfs serves it by the
    // simulated cgroup library (simcgroup.h) in the processes that have it.
    bool rps = false;
    // Interfaces added to a scratch /sys/class/net that keeps the host's.
    std::vector<std::string> interfaces;
    // The text of /proc/interrupts; /proc/irq/N/smp_affinity_list then exists for every interrupt N it lists,
    // holding every CPU of the machine, served as procfs serves it by the simulated cgroup library
    // (simproc_files.h) in the processes that have it.
    std::string interrupts;
    // Interrupts of that text whose affinity the kernel manages: a write to their list is refused.
    std::vector<unsigned long> managedIrqs;
    // The state the stand-in `service` command starts irqbalance in, "running" or "stopped"; empty for no
    // stand-in.
    std::string irqbalance;
};

inline constexpr const char* LOOPBACK_QUEUE_PATH = "/sys/class/net/lo/queues/rx-0";
inline constexpr const char* LOOPBACK_RPS_PATH = "/sys/class/net/lo/queues/rx-0/rps_cpus";
// Set by the launcher for the command with the scratch mask: the path it made the mask at, in a scratch directory
// that stands over the loopback queue's. A write replaces the mask with another file there, so the file at this
// path, not a file of a given inode, is the mask.
inline constexpr const char* RPS_MASK_ENV = "QX_SIM_RPS_MASK";
inline constexpr const char* IRQ_PATH = "/proc/irq";
// Set by the launcher for the command with the scratch interrupts: the directory it made /proc/irq from, whose
// files the library replaces as the kernel changes an affinity.
inline constexpr const char* IRQ_DIR_ENV = "QX_SIM_IRQ_DIR";
// Set with it: the interrupts the kernel manages, "N,N..." (empty for none).
inline constexpr const char* MANAGED_IRQS_ENV = "QX_SIM_MANAGED_IRQS";
inline constexpr const char* NET_CLASS_PATH = "/sys/class/net";
// The stand-in `service` command keeps its records in the directory this variable names: "calls", one line
// of arguments per call; "descriptors", one line per call of its arguments, a colon and the number of each
// descriptor it inherited, each after a blank, in the order of their names ("irqbalance stop: 0 1 2");
// "<service>.state", "running" or "stopped". A file "fail-stop" or "fail-start" there
// makes that request fail with status 1. The command comes first on PATH.
inline constexpr const char* SERVICE_DIR_ENV = "QX_SIM_SERVICE_DIR";

// The steering mask as the kernel keeps it, over `cpus` CPUs (nr_cpu_ids; all of them online and housekeeping
// CPUs, so a mask that parses is kept whole). ParseRpsMask takes a written text as store_rps_map does, with
// bitmap_parse: 0 with the mask in `words` (32 CPUs a word, the lowest first), or the errno the write answers:
// EINVAL for a character that is no hexadecimal digit, comma or white space, EOVERFLOW for a word of more than
// 8 digits, more words than `cpus` take, or a CPU at or past `cpus`. It reads up to the first newline; commas
// and white space separate words, and empty words count for nothing, so a text of separators alone is the
// empty mask. RpsMaskText shows the mask as show_rps_map does ("%*pb\n" over `cpus`): words most significant
// first, separated by commas, the first as wide as its CPUs need, the others 8 digits, then a newline.
int ParseRpsMask(const std::string& text, unsigned cpus, std::vector<uint32_t>& words);
std::string RpsMaskText(const std::vector<uint32_t>& words, unsigned cpus);

// Creates the scratch files of the asked pieces under `dir` and appends their binds, which go after the
// machine's own. Throws std::runtime_error (or std::system_error) when a file cannot be made.
// The stand-in command's directory, the scratch mask's path and the scratch interrupts' directory go into the
// launcher's environment, for the command to inherit. A managed interrupt the interrupts text does not list is
// std::runtime_error.
void PlanNet(const NetOptions& options, const Machine& machine, const std::string& dir, std::vector<BindMount>& mounts);

} // namespace qx::sim
