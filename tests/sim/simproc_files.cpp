#include "tests/sim/simproc_files.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/machine.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/simcgroup.h"
#include "tests/sim/simpmu_kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

namespace simproc
{

namespace
{

// proc_get_long's buffer: a number with its sign takes at most one byte less.
constexpr size_t NUMBER_BUFFER = 22;

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The machine's numa_balancing, as the launcher made it: it is never replaced, so its identity holds for the run.
struct ServedFile {
    bool served = false;
    struct stat identity {
    };
};

const ServedFile& NumaBalancing()
{
    static const ServedFile file = [] {
        ServedFile made;
        const std::string path = EnvironmentValue(qx::sim::NUMA_BALANCING_ENV);
        made.served = !path.empty() && stat(path.c_str(), &made.identity) == 0;
        return made;
    }();
    return file;
}

// The launcher's interrupts: the directory it made /proc/irq from, the numbers it holds and the managed ones.
struct Interrupts {
    std::string dir;
    dev_t device = 0;
    std::set<unsigned long> numbers;
    std::set<unsigned long> managed;
};

// An interrupt number as the kernel names its directory: decimal, without leading zeros.
bool ParseIrq(const std::string& text, unsigned long& irq)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    irq = std::stoul(text);
    return true;
}

const Interrupts& ServedInterrupts()
{
    static const Interrupts interrupts = [] {
        Interrupts made;
        const std::string dir = EnvironmentValue(qx::sim::IRQ_DIR_ENV);
        struct stat info {
        };
        if (dir.empty() || stat(dir.c_str(), &info) != 0) {
            return made;
        }
        made.dir = dir;
        made.device = info.st_dev;
        unsigned long irq = 0;
        for (const auto& name : qx::sim::DirEntries(dir, true)) {
            if (ParseIrq(name, irq)) {
                made.numbers.insert(irq);
            }
        }
        std::istringstream managed(EnvironmentValue(qx::sim::MANAGED_IRQS_ENV));
        for (std::string name; std::getline(managed, name, ',');) {
            if (ParseIrq(name, irq)) {
                made.managed.insert(irq);
            }
        }
        return made;
    }();
    return interrupts;
}

std::string AffinityFile(unsigned long irq)
{
    return ServedInterrupts().dir + "/" + std::to_string(irq) + "/smp_affinity_list";
}

bool ServesAny()
{
    return NumaBalancing().served || !ServedInterrupts().dir.empty();
}

// Whether `info` (a stat of what an open reaches) is of a served interrupt's list as it stands now.
bool IsAffinityNow(const struct stat& info)
{
    const Interrupts& interrupts = ServedInterrupts();
    if (interrupts.dir.empty() || info.st_dev != interrupts.device) {
        return false;
    }
    return std::any_of(interrupts.numbers.begin(), interrupts.numbers.end(), [&info](unsigned long irq) {
        struct stat now {
        };
        return stat(AffinityFile(irq).c_str(), &now) == 0 && IsSameFile(info, now);
    });
}

// The served interrupt whose list `fd` (of `info`) is open on: named by the path it was opened by under /proc/irq,
// also once a write replaced the file (the kernel then adds " (deleted)" to the path), since a kernel file keeps
// its name while its value changes. Looked at for every write to the file system the interrupts' copy is on (the
// daemon's log is there too), so without taking memory: a write may come from a signal handler.
bool AffinityOf(int fd, const struct stat& info, unsigned long& irq)
{
    const Interrupts& interrupts = ServedInterrupts();
    if (interrupts.dir.empty() || info.st_dev != interrupts.device) {
        return false;
    }
    char link[32];
    char path[PATH_MAX];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t read = readlink(link, path, sizeof(path) - 1);
    if (read <= 0) {
        return false;
    }
    size_t length = static_cast<size_t>(read);
    const char replaced[] = " (deleted)";
    if (length > sizeof(replaced) - 1 &&
        std::memcmp(path + length - (sizeof(replaced) - 1), replaced, sizeof(replaced) - 1) == 0) {
        length -= sizeof(replaced) - 1;
    }
    // "<IRQ_PATH>/<number>/smp_affinity_list"
    const size_t prefixLength = std::strlen(qx::sim::IRQ_PATH) + 1;
    const char file[] = "/smp_affinity_list";
    const size_t fileLength = sizeof(file) - 1;
    if (length <= prefixLength + fileLength || std::memcmp(path, qx::sim::IRQ_PATH, prefixLength - 1) != 0 ||
        path[prefixLength - 1] != '/' || std::memcmp(path + length - fileLength, file, fileLength) != 0) {
        return false;
    }
    const size_t digits = length - prefixLength - fileLength;
    if (digits > 10 || (digits > 1 && path[prefixLength] == '0')) {
        return false;
    }
    irq = 0;
    for (size_t i = prefixLength; i < prefixLength + digits; ++i) {
        if (path[i] < '0' || path[i] > '9') {
            return false;
        }
        irq = irq * 10 + static_cast<unsigned long>(path[i] - '0');
    }
    return interrupts.numbers.count(irq) != 0;
}

ssize_t Fail(int error)
{
    errno = error;
    return -1;
}

// Puts `value` in place through a descriptor of its own on the file `fd` is open on, which holds the same rights
// (a read-only mount stays so) and writes at position 0 whatever `fd`'s flags (O_APPEND). The text is one digit and
// a newline, as the launcher made it: the digit changes in place, in one step. A file someone wrote otherwise, past
// the library, is cut back to the two bytes after.
bool SetNumaBalancing(int fd, int value)
{
    UniqueFd own(static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC)));
    const std::string text = std::to_string(value) + "\n";
    struct stat info {
    };
    if (own.Get() < 0 ||
        syscall(SYS_pwrite64, own.Get(), text.data(), text.size(), 0) != static_cast<long>(text.size()) ||
        fstat(own.Get(), &info) != 0) {
        return false;
    }
    return info.st_size == static_cast<off_t>(text.size()) ||
           ftruncate(own.Get(), static_cast<off_t>(text.size())) == 0;
}

ssize_t WriteNumaBalancing(int fd, const std::string& text)
{
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    const SysctlWrite write = NumaBalancingWrite(text, position, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    if (write.error != 0) {
        return Fail(write.error);
    }
    if ((write.sets && !SetNumaBalancing(fd, write.value)) ||
        (write.taken > 0 && lseek(fd, static_cast<off_t>(write.taken), SEEK_CUR) < 0)) {
        return -1;
    }
    return static_cast<ssize_t>(write.taken);
}

// The machine's CPU count: the kernel's CPU ids, which bound a list.
unsigned MachineCpus()
{
    static const unsigned cpus = [] {
        const qx::sim::Machine* machine = qx::sim::CurrentMachine();
        return machine != nullptr ? machine->CpuCount() : 0;
    }();
    return cpus;
}

// write_irq_affinity: a managed interrupt refuses every write before its text is looked at; another takes a list
// (cpumask_parselist_user) that holds a CPU (an empty one is handed to irq_select_affinity_usr, which refuses it
// without CONFIG_AUTO_IRQ_AFFINITY) and no CPU beyond the CPU ids, and shows it in its own form.
ssize_t WriteAffinity(unsigned long irq, const std::string& text)
{
    if (ServedInterrupts().managed.count(irq) != 0) {
        return Fail(EIO);
    }
    std::vector<unsigned> cpus;
    if (!simcgroup::ParseKernelList(text, cpus) || cpus.empty()) {
        return Fail(EINVAL);
    }
    if (cpus.back() >= MachineCpus()) {
        return Fail(ERANGE);
    }
    const std::string value = qx::sim::CpuListText(cpus) + "\n";
    return qx::sim::ReplaceFileText(AffinityFile(irq), value) ? static_cast<ssize_t>(text.size()) : -1;
}

// The kernel's isspace: the C locale's white space and the no-break space of Latin-1.
bool IsKernelSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

bool IsDigitOf(char c, unsigned base, unsigned& digit)
{
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower >= '0' && lower <= '9') {
        digit = static_cast<unsigned>(lower - '0');
    } else if (lower >= 'a' && lower <= 'f') {
        digit = static_cast<unsigned>(lower - 'a' + 10);
    } else {
        return false;
    }
    return digit < base;
}

// proc_get_long on `number` (at most NUMBER_BUFFER - 1 bytes of the text, which has `left` bytes from there on):
// the value, its sign and the bytes it takes; false where the kernel's answer is EINVAL.
bool ProcGetLong(const std::string& number, size_t left, unsigned long long& value, bool& negative, size_t& length)
{
    const auto at = [&number](size_t i) { return i < number.size() ? number[i] : '\0'; };
    size_t p = 0;
    negative = at(0) == '-' && left > 1;
    p += negative ? 1 : 0;
    unsigned digit = 0;
    if (!IsDigitOf(at(p), 10, digit)) {
        return false;
    }
    // strtoul_lenient with base 0: "0x" and a hexadecimal digit start base 16, another "0" base 8.
    unsigned base = 10;
    if (at(p) == '0') {
        const bool hex = (at(p + 1) == 'x' || at(p + 1) == 'X') && IsDigitOf(at(p + 2), 16, digit);
        base = hex ? 16 : 8;
        p += hex ? 2 : 0;
    }
    value = 0;
    for (; IsDigitOf(at(p), base, digit); ++p) {
        if (value > (ULLONG_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    length = p;
    if (length == NUMBER_BUFFER - 1) {
        return false;
    }
    return length >= left || at(length) == ' ' || at(length) == '\t' || at(length) == '\n';
}

} // namespace

SysctlWrite NumaBalancingWrite(const std::string& text, off_t position, size_t pageSize)
{
    SysctlWrite write;
    if (text.empty()) {
        return write;
    }
    if (position != 0) {
        write.taken = text.size();
        return write;
    }
    size_t left = std::min(text.size(), pageSize - 1);
    size_t at = 0;
    const auto skipSpaces = [&] {
        while (left > 0 && IsKernelSpace(static_cast<unsigned char>(text[at]))) {
            ++at;
            --left;
        }
    };
    skipSpaces();
    unsigned long long number = 0;
    bool negative = false;
    size_t length = 0;
    if (left == 0 || !ProcGetLong(text.substr(at, std::min(left, NUMBER_BUFFER - 1)), left, number, negative, length)) {
        write.error = EINVAL;
        return write;
    }
    at += length;
    left -= length;
    if (number > (negative ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX)) {
        write.error = EINVAL;
        return write;
    }
    const long long value = negative ? -static_cast<long long>(number) : static_cast<long long>(number);
    if (value < 0 || value > qx::sim::NUMA_BALANCING_MAX) {
        write.error = EINVAL;
        return write;
    }
    skipSpaces();
    write.taken = text.size() - left;
    write.sets = true;
    write.value = static_cast<int>(value);
    return write;
}

bool HookOpen(int dirFd, const char* path, int flags, mode_t mode, int& result)
{
    if ((flags & O_TRUNC) == 0 || path == nullptr || !ServesAny()) {
        return false;
    }
    simpmu::SimulatedCall timed;
    struct stat info {
    };
    if (fstatat(dirFd, path, &info, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
        !S_ISREG(info.st_mode) ||
        !((NumaBalancing().served && IsSameFile(info, NumaBalancing().identity)) || IsAffinityNow(info))) {
        return false;
    }
    result = simcgroup::Real().openat(dirFd, path, flags & ~O_TRUNC, mode);
    return true;
}

bool HookWrite(int fd, const void* buf, size_t count, ssize_t& result)
{
    if (!ServesAny()) {
        return false;
    }
    // Every write of a process served these files pays for the look at its descriptor: the simulation's time.
    simpmu::SimulatedCall timed;
    struct stat info {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    unsigned long irq = 0;
    const bool numaBalancing = NumaBalancing().served && IsSameFile(info, NumaBalancing().identity);
    if (!numaBalancing && !AffinityOf(fd, info, irq)) {
        return false;
    }
    // The value is written through a descriptor of the library's own: one the caller cannot write is refused here.
    const int flags = fcntl(fd, F_GETFL);
    const std::string text = count > 0 ? std::string(static_cast<const char*>(buf), count) : std::string();
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        result = Fail(EBADF);
    } else {
        result = numaBalancing ? WriteNumaBalancing(fd, text) : WriteAffinity(irq, text);
    }
    return true;
}

} // namespace simproc
