// The procfs files of a simulated machine that the daemon writes, served inside the process as the kernel serves
// them, through the simulated cgroup library's interposed opens and writes (simcgroup.h, which hands each call
// here first; part of the simpmu objects). It acts only on the files the sim-machine launcher named for it; every
// other call goes on unchanged. A file is told by what the call reaches (device and inode, or the path of the
// descriptor under /proc/irq), so every path to it counts.
//
// /proc/sys/kernel/numa_balancing (NUMA_BALANCING_ENV in machine_files.h), as proc_sys serves the sysctl in Linux
// 6.1 (proc_sys_call_handler, sysctl_numa_balancing, __do_proc_dointvec with proc_dointvec_minmax's range 0 to 4):
//  - an open never empties it: proc_sys_setattr changes no size, so the open's truncation changes nothing;
//  - a write of nothing returns 0 and changes nothing; a write at a position other than 0 is taken whole and
//    changes nothing (sysctl_writes_strict, on by default);
//  - otherwise the first number of the text (after white space; decimal, 0x hexadecimal or 0 octal; a sign
//    allowed) followed by the end, a blank, a tab or a newline is the new value, and the write returns the bytes up
//    to the first byte after the white space that follows it; what comes after is left untaken. A text without a
//    number (a newline alone, white space, a word), a number followed by anything else, a number of 21 characters
//    or more, or one outside 0 to 4 is EINVAL, and nothing changes. Only the first page less one byte of a write
//    is looked at;
//  - the value changes in one step: its text is always one digit and a newline, and a write changes the digit in
//    place (the launcher binds the file itself over the host's, so a file renamed into its place would never be
//    seen there). A reader finds the old value or the new one, never an empty one.
// Reads are the plain file's: "<value>\n" from position 0.
//
// /proc/irq/<N>/smp_affinity_list of the launcher's interrupts (IRQ_DIR_ENV and MANAGED_IRQS_ENV in
// machine_net.h), as procfs serves the kernel's file (write_irq_affinity, proc_notify_change):
//  - an open never empties it: proc_notify_change changes no size;
//  - a write to the list of an interrupt the kernel manages fails with EIO, whatever it holds, and nothing changes
//    (irq_can_set_affinity_usr refuses it before the text is looked at);
//  - a write to another interrupt's list takes a list in the kernel's format (simcgroup::ParseKernelList): one that
//    does not parse, or names no CPU (also a write of nothing or a newline alone), is EINVAL, one with a CPU beyond
//    the machine's CPUs ERANGE, and nothing changes; otherwise it replaces the list whole, in one step (a new file
//    renamed over it), in the kernel's form ("0-3\n"). The kernel parses more forms of a list ("0-7:2/4"), which
//    the simulation refuses: stricter, as the daemon writes one CPU number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace simproc
{

// Each hook answers whether it handled the call; `result` (and errno) then hold its outcome. `dirFd` is the
// directory a relative `path` names an entry of, AT_FDCWD for a path of its own.
bool HookOpen(int dirFd, const char* path, int flags, mode_t mode, int& result);
bool HookWrite(int fd, const void* buf, size_t count, ssize_t& result);

// What the kernel makes of a write of `text` to numa_balancing at file position `position`, on a machine whose
// pages hold `pageSize` bytes.
struct SysctlWrite {
    // 0, or the errno the write fails with; nothing changes then.
    int error = 0;
    // The bytes the write returns, by which the file position moves.
    size_t taken = 0;
    // Whether the write sets `value`.
    bool sets = false;
    int value = 0;
};
SysctlWrite NumaBalancingWrite(const std::string& text, off_t position, size_t pageSize);

} // namespace simproc
