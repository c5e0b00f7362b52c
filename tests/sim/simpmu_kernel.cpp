/*
 * Simulates the kernel's perf event interface, plus a few process files, for calls that interposed
 * library functions hand to it. Each Kernel* entry point takes the shared lock and asks a Kernel
 * method whether the descriptor or event is simulated. A false return means the caller should pass
 * the call to the real function, reached through Real(). Simulated events get real descriptor
 * numbers from a socket pair, keep their rings in shared memfd mappings, and stay in events_ until
 * both the descriptor and every mapping are gone. Faults queued with AddFault are taken before any
 * other check, so they apply to host events as well as simulated ones.
 */
#include "tests/sim/simpmu_kernel.h"

#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

namespace simpmu
{

const RealCalls& Real()
{
    // Resolved once with RTLD_NEXT, so these are the definitions after this library in lookup
    // order; the interposed functions can reach them without calling back into themselves.
    static const RealCalls calls = [] {
        RealCalls c{};
        c.syscall = reinterpret_cast<decltype(c.syscall)>(dlsym(RTLD_NEXT, "syscall"));
        c.open = reinterpret_cast<decltype(c.open)>(dlsym(RTLD_NEXT, "open"));
        c.openat = reinterpret_cast<decltype(c.openat)>(dlsym(RTLD_NEXT, "openat"));
        c.fopen = reinterpret_cast<decltype(c.fopen)>(dlsym(RTLD_NEXT, "fopen"));
        c.ioctl = reinterpret_cast<decltype(c.ioctl)>(dlsym(RTLD_NEXT, "ioctl"));
        c.read = reinterpret_cast<decltype(c.read)>(dlsym(RTLD_NEXT, "read"));
        c.mmap = reinterpret_cast<decltype(c.mmap)>(dlsym(RTLD_NEXT, "mmap"));
        c.munmap = reinterpret_cast<decltype(c.munmap)>(dlsym(RTLD_NEXT, "munmap"));
        c.close = reinterpret_cast<decltype(c.close)>(dlsym(RTLD_NEXT, "close"));
        return c;
    }();
    return calls;
}

// Uses the resolved open and read directly, so the file is read from disk even while reads are
// interposed. Returns true only when the loop ended at end of file (n == 0); a failing read leaves
// text holding what came before it, and returns false with that read's errno.
bool ReadRealFile(const std::string& path, std::string& text)
{
    const int fd = Real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[8192];
    ssize_t n = 0;
    while ((n = Real().read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    // close may change errno, so the failing read's errno is saved and restored around it.
    const int err = errno;
    Real().close(fd);
    errno = err;
    return n == 0;
}

namespace
{

size_t PageSize()
{
    // Cached on first call; every ring length and offset check in this file uses this value.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

bool IsPowerOfTwo(uint64_t v)
{
    // Zero is rejected explicitly, because 0 & (0 - 1) is also 0.
    return v != 0 && (v & (v - 1)) == 0;
}
// Each unset optional in the match is a wildcard, so an empty EventMatch matches every event.
bool Matches(const EventMatch& m, uint32_t type, uint64_t config, int cpu, int pid)
{
    return (!m.type || *m.type == type) && (!m.config || *m.config == config) && (!m.cpu || *m.cpu == cpu) &&
           (!m.pid || *m.pid == pid);
}

std::string Describe(uint32_t type, uint64_t config, int cpu, int pid)
{
    std::ostringstream out;
    out << "type " << type << " config 0x" << std::hex << config << std::dec << " cpu " << cpu << " pid " << pid;
    return out.str();
}

// Used on cleanup paths, so the errno a caller is about to report is not replaced by close's own
// result.
int CloseQuietly(int fd)
{
    const int saved = errno;
    const int rc = Real().close(fd);
    errno = saved;
    return rc;
}

// Resets the ring to its default so later checks on base == nullptr and memfd >= 0 see it as
// absent; calling it twice is harmless.
void DestroyRing(Ring& ring)
{
    if (ring.base != nullptr) {
        Real().munmap(ring.base, ring.size);
    }
    if (ring.memfd >= 0) {
        CloseQuietly(ring.memfd);
    }
    ring = Ring{};
}

// 0 or an errno.
int CreateRing(Ring& ring, size_t len, bool overwrite)
{
    // The memfd backs the ring; each mapping the reader makes is a further mapping of this same
    // file, so all of them share one set of pages.
    const int fd = memfd_create("simpmu-ring", MFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
        const int err = errno;
        CloseQuietly(fd);
        return err;
    }
    void* base = Real().mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        CloseQuietly(fd);
        return err;
    }
    // A new ring starts with head 0. overwrite selects how HasRoom treats the reader's tail.
    ring = Ring{fd, static_cast<uint8_t*>(base), len, 0, overwrite};
    return 0;
}

// Copies `n` bytes into a power-of-two circular area at `position`, wrapping at its end.
void CopyIn(uint8_t* area, uint64_t areaSize, uint64_t position, const uint8_t* bytes, size_t n)
{
    if (n == 0) {
        return;
    }
    // areaSize must be a power of two for this mask. Example: areaSize 8, position 14, n 4 gives
    // at 6 and first 2, so two bytes land at offsets 6 and 7 and two at 0 and 1. The second memcpy
    // copies nothing when there is no wrap. Callers check HasRoom first, which keeps n at or below
    // areaSize.
    const uint64_t at = position & (areaSize - 1);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(n, areaSize - at));
    std::memcpy(area + at, bytes, first);
    std::memcpy(area, bytes + first, n - first);
}

// The first word of a kernel file as a number, or -1.
long ReadNumberFile(const char* path)
{
    // Returns -1 both when the file cannot be opened and when its first word is not a number, so
    // callers treat -1 as having no limit or no value.
    std::ifstream in(path);
    long value = -1;
    if (!(in >> value)) {
        return -1;
    }
    return value;
}

// The CPU count the kernel checks CPU numbers against: one more than the highest possible CPU
// (in the simulated machine's namespace, its own list).
int PossibleCpusOfSystem()
{
    std::ifstream in("/sys/devices/system/cpu/possible");
    std::string list;
    std::vector<unsigned> cpus;
    if (std::getline(in, list)) {
        try {
            // Example: the list "0-7" gives 8. A line that cannot be parsed falls back to the
            // configured processor count, as a missing file does.
            cpus = qx::sim::ParseCpuList(list);
        } catch (const std::invalid_argument&) {
            cpus.clear();
        }
    }
    return cpus.empty() ? static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)) : static_cast<int>(cpus.back()) + 1;
}

// In overwrite mode the reader's tail is ignored, and only a record larger than the whole area is
// refused. Otherwise the unread span is head - tail. Example: areaSize 4096, head 5000, tail 2000
// leaves 1096 bytes free. A tail ahead of head makes the unsigned difference huge, so used <=
// areaSize fails and nothing is written.
bool HasRoom(const Ring& ring, uint64_t areaSize, uint64_t tail, uint64_t n)
{
    if (ring.overwrite) {
        return n <= areaSize;
    }
    const uint64_t used = ring.head - tail;
    return used <= areaSize && areaSize - used >= n;
}
} // namespace

Kernel& Kernel::Get()
{
    // The object is allocated and never deleted, so no destructor runs for it at process exit. The
    // three handlers run before fork, in the parent after it, and in the child after it.
    static Kernel* kernel = [] {
        auto* k = new Kernel;
        // A child forked while another thread held the lock would find it held for ever. Holding it
        // across fork keeps the state consistent on both sides; the child, whose thread has a new id,
        // cannot unlock what its parent's thread locked, so it starts with a fresh lock.
        pthread_atfork([] { K().mutex.lock(); }, [] { K().mutex.unlock(); },
                       [] { new (&K().mutex) std::recursive_mutex; });
        return k;
    }();
    return *kernel;
}

bool Kernel::Advertised(uint32_t type)
{
    // Without a simulated machine, every type counts as advertised, and Validate never returns
    // ENOENT.
    if (getenv(qx::sim::MACHINE_ENV) == nullptr) {
        return true;
    }
    // Read once per object. A device added to the directory later is not seen.
    if (!advertisedRead_) {
        advertisedRead_ = true;
        const std::string root = "/sys/bus/event_source/devices/";
        if (DIR* dir = opendir(root.c_str())) {
            // Entries with no readable numeric type file, such as "." and "..", give -1 and are
            // skipped.
            while (const dirent* entry = readdir(dir)) {
                const long value = ReadNumberFile((root + entry->d_name + "/type").c_str());
                if (value >= 0) {
                    advertised_.insert(static_cast<uint32_t>(value));
                }
            }
            closedir(dir);
        }
    }
    // Generic hardware, cache and raw types are looked up as the core PMU's type, as the kernel
    // routes them.
    return advertised_.count(DeviceTypeOf(type)) != 0;
}

// Read on first use, not at construction: reading a file goes through the interposed read, which
// needs this object constructed.
int Kernel::PossibleCpus()
{
    // Zero marks the value as not yet read. A system that yields 0 would be read again on every
    // call.
    if (cpus_ == 0) {
        cpus_ = PossibleCpusOfSystem();
    }
    return cpus_;
}

bool Kernel::Owns(const perf_event_attr& attr, int pid, int cpu) const
{
    // Besides the simulated PMU types, claims only a system-wide software dummy event with
    // context_switch set, on a CPU that has an open SPE event. That is the sideband event a reader
    // opens beside SPE.
    if (IsSimulatedType(attr.type)) {
        return true;
    }
    if (attr.type != PERF_TYPE_SOFTWARE || attr.config != PERF_COUNT_SW_DUMMY || !attr.context_switch || pid != -1 ||
        cpu < 0) {
        return false;
    }
    for (const auto& [id, ev] : events_) {
        if (ev.fd >= 0 && ev.attr.type == SPE_PMU_TYPE && ev.cpu == cpu) {
            return true;
        }
    }
    return false;
}

std::optional<Fault> Kernel::TakeFault(FaultKind kind, uint32_t type, uint64_t config, int cpu, int pid,
                                       unsigned long request)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A READ lookup also takes SHORT_READ faults; Read tells the two apart by the kind of the
        // returned copy. IOCTL faults must also name the same request.
        const bool kindMatches = it->kind == kind || (kind == FaultKind::READ && it->kind == FaultKind::SHORT_READ);
        if (!kindMatches || (kind == FaultKind::IOCTL && it->request != request) ||
            !Matches(it->match, type, config, cpu, pid)) {
            continue;
        }
        // The copy is taken before the decrement, so the caller sees the fault as it was queued. A
        // positive times counts down and removes the fault at zero. A negative times never reaches
        // zero, so that fault stays for ever.
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

std::optional<Fault> Kernel::TakeFdFault(int fd, FaultKind kind, unsigned long request)
{
    // Avoids two map lookups on every call while no fault is queued.
    if (faults_.empty()) {
        return std::nullopt;
    }
    if (const SimEvent* ev = ByFd(fd)) {
        return TakeFault(kind, ev->attr.type, ev->attr.config, ev->cpu, ev->pid, request);
    }
    // Host events recorded by NoteHostEvent can be faulted too, matched on the attributes they
    // were opened with.
    auto host = hostFds_.find(fd);
    if (host != hostFds_.end()) {
        return TakeFault(kind, host->second.type, host->second.config, host->second.cpu, host->second.pid, request);
    }
    return std::nullopt;
}

SimEvent* Kernel::ByFd(int fd)
{
    auto it = byFd_.find(fd);
    // Every descriptor in byFd_ must have its event in events_; at() throws if not.
    return it == byFd_.end() ? nullptr : &events_.at(it->second);
}

SimEvent& Kernel::Event(uint64_t id)
{
    auto it = events_.find(id);
    if (it == events_.end()) {
        // Unlike ByFd, an unknown id is an error for the caller, not a value to test for.
        throw std::out_of_range("no simulated perf event with id " + std::to_string(id));
    }
    return it->second;
}

bool Kernel::Mapped(uint64_t id, bool aux) const
{
    // True while at least one mapping of that ring, or a piece of it left by a partial unmap, is
    // recorded in maps_.
    return mappedCount_.count({id, aux}) != 0;
}

EventInfo Kernel::InfoOf(const SimEvent& ev) const
{
    EventInfo info;
    info.id = ev.id;
    info.fd = ev.fd;
    info.attr = ev.attr;
    info.pid = ev.pid;
    info.cpu = ev.cpu;
    info.leaderId = ev.leaderId;
    info.enabled = ev.enabled;
    info.enables = ev.enables;
    info.disables = ev.disables;
    info.resets = ev.resets;
    info.hungUp = ev.hungUp;
    info.counter = ev.counter;
    // The mapped flags come from the live mapping counts, not from whether the ring's memory still
    // exists.
    info.ringMapped = Mapped(ev.id, false);
    info.auxMapped = Mapped(ev.id, true);
    info.lost = ev.lost;
    return info;
}

std::vector<uint64_t> Kernel::Find(const EventMatch& match) const
{
    std::vector<uint64_t> ids;
    for (const auto& [id, ev] : events_) {
        // Events whose descriptor is closed but which are kept alive by a mapping are left out.
        if (ev.fd >= 0 && Matches(match, ev.attr.type, ev.attr.config, ev.cpu, ev.pid)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The checks the kernel makes before it creates an event, for the parts the simulation models.
// Returns 0 or an errno.
int Kernel::Validate(const perf_event_attr& attr, int pid, int cpu, int groupFd, unsigned long flags,
                     uint64_t& leaderId)
{
    // The checks run in this order, and the first that fails picks the errno, so reordering them
    // changes what a caller sees for an attribute with several faults.
    constexpr unsigned long KNOWN_FLAGS =
        PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT | PERF_FLAG_PID_CGROUP | PERF_FLAG_FD_CLOEXEC;
    // Cgroup mode is a known flag but is not modelled, so it fails as an unknown flag does.
    if ((flags & ~KNOWN_FLAGS) || (flags & PERF_FLAG_PID_CGROUP)) {
        return EINVAL;
    }
    // Any sample or read-format bit at or above the MAX marker is one the kernel does not know.
    if ((attr.sample_type & ~(PERF_SAMPLE_MAX - 1)) || (attr.read_format & ~(PERF_FORMAT_MAX - 1))) {
        return EINVAL;
    }
    if (!Advertised(attr.type)) {
        return ENOENT;
    }
    // pid and cpu both -1 would mean every task on every CPU, which the kernel refuses. The cpu
    // range comes from PossibleCpus, so on the simulated machine it follows that machine's CPU
    // list.
    if ((pid == -1 && cpu == -1) || cpu < -1 || cpu >= PossibleCpus() || pid < -1) {
        return EINVAL;
    }
    if (attr.freq) {
        const long maxRate = ReadNumberFile("/proc/sys/kernel/perf_event_max_sample_rate");
        // Only checked when the limit file is readable. In period mode the top bit is refused
        // because the period would be negative as a signed value.
        if (maxRate >= 0 && attr.sample_freq > static_cast<uint64_t>(maxRate)) {
            return EINVAL;
        }
    } else if (attr.sample_period & (1ULL << 63)) {
        return EINVAL;
    }
    if (pid > 0) {
        // pid here is already resolved by Open, so 0 never reaches this check.
        if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
            return ESRCH;
        }
    }
    if (attr.type >= UNCORE_PMU_TYPE_FIRST && attr.type <= UNCORE_PMU_TYPE_LAST) {
        // Uncore counters count for a whole device: no task context and no sampling.
        if (attr.sample_period != 0 || pid != -1) {
            return EOPNOTSUPP;
        }
        if (cpu < 0) {
            return EINVAL;
        }
    }
    leaderId = 0;
    // A leader must be an open simulated event that is not itself in a group, on the same cpu and
    // pid. A host perf descriptor gives EINVAL, as a leader of another PMU would; any other
    // descriptor gives EBADF.
    if (groupFd != -1) {
        auto it = byFd_.find(groupFd);
        if (it == byFd_.end()) {
            return hostFds_.count(groupFd) ? EINVAL : EBADF;
        }
        const SimEvent& leader = events_.at(it->second);
        if (leader.leaderId != 0 || leader.cpu != cpu || leader.pid != pid) {
            return EINVAL;
        }
        leaderId = leader.id;
    }
    return 0;
}

// Returns false to let the caller issue the real syscall. When it returns true, result is the new
// descriptor, or -1 with errno set.
bool Kernel::Open(perf_event_attr* attrIn, int pid, int cpu, int groupFd, unsigned long flags, long& result)
{
    if (attrIn == nullptr) {
        return false;
    }
    EnsureWorkload();
    // Faults are taken before Owns, so an open meant for a host PMU can be made to fail too.
    if (auto fault = TakeFault(FaultKind::OPEN, attrIn->type, attrIn->config, cpu, pid)) {
        errno = fault->err;
        result = -1;
        return true;
    }
    if (!Owns(*attrIn, pid, cpu)) {
        return false;
    }
    result = -1;
    perf_event_attr attr{};
    // A size of 0 means the first published layout. A caller's larger struct is accepted only if
    // every byte past this build's struct is zero, as the kernel's own size check does.
    const uint32_t size = attrIn->size == 0 ? PERF_ATTR_SIZE_VER0 : attrIn->size;
    if (size < PERF_ATTR_SIZE_VER0) {
        errno = E2BIG;
        return true;
    }
    if (size > sizeof(attr)) {
        const auto* extra = reinterpret_cast<const uint8_t*>(attrIn) + sizeof(attr);
        for (size_t i = 0; i < size - sizeof(attr); ++i) {
            if (extra[i] != 0) {
                errno = E2BIG;
                return true;
            }
        }
    }
    std::memcpy(&attr, attrIn, std::min<size_t>(size, sizeof(attr)));
    // pid 0 means the calling thread, so the event records this thread's id and the leader check
    // in Validate compares like with like.
    const int tid = pid == 0 ? static_cast<int>(gettid()) : pid;
    uint64_t leaderId = 0;
    if (const int err = Validate(attr, tid, cpu, groupFd, flags, leaderId)) {
        errno = err;
        return true;
    }
    int sv[2];
    // The socket pair supplies a real descriptor number that no other open can reuse while the
    // event is open. The peer end is kept so that closing it in HangUp ends the caller's end. A
    // failure here returns -1 with socketpair's errno.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return true;
    }
    if (!(flags & PERF_FLAG_FD_CLOEXEC)) {
        // The pair is created close-on-exec, and the flag is cleared only when the caller did not
        // ask for it.
        fcntl(sv[0], F_SETFD, 0);
    }
    SimEvent ev;
    ev.id = nextId_++;
    ev.attr = attr;
    ev.pid = tid;
    ev.cpu = cpu;
    ev.fd = sv[0];
    ev.peer = sv[1];
    ev.leaderId = leaderId;
    ev.enabled = !attr.disabled;
    auto& stored = events_.emplace(ev.id, ev).first->second;
    if (leaderId != 0) {
        events_.at(leaderId).siblings.push_back(stored.id);
    }
    byFd_[stored.fd] = stored.id;
    // The number may be reused from a descriptor closed earlier; once it is reused, a later close
    // of it is no longer a double close.
    closedFds_.erase(stored.fd);
    SyncCounts();
    Notify(stored, Change::OPEN);
    result = stored.fd;
    return true;
}

void Kernel::NoteHostEvent(int fd, const perf_event_attr& attr, int pid, int cpu)
{
    // Kept so faults can target the host event and LeakReport can name it if it is never closed.
    hostFds_[fd] = HostEvent{attr.type, attr.config, cpu, pid};
    closedFds_.erase(fd);
    SyncCounts();
}

void Kernel::AfterUntrackedClose(int fd, bool badDescriptor)
{
    auto it = closedFds_.find(fd);
    if (it == closedFds_.end()) {
        return;
    }
    // A close that found nothing open under a number we closed is the second release of that
    // descriptor; one that succeeded closed something else that took the number since.
    if (badDescriptor) {
        doubleCloses_.push_back("descriptor " + std::to_string(fd) + " closed twice: " + it->second + "\n");
    }
    closedFds_.erase(it);
    SyncCounts();
}

void Kernel::ApplyToGroup(SimEvent& ev, bool group, unsigned long request)
{
    std::vector<uint64_t> ids{ev.id};
    if (group) {
        // With the group flag set, the request goes to the whole group, starting from its leader,
        // whichever member's descriptor was used.
        SimEvent& leader = ev.leaderId ? events_.at(ev.leaderId) : ev;
        ids = {leader.id};
        ids.insert(ids.end(), leader.siblings.begin(), leader.siblings.end());
    }
    for (uint64_t id : ids) {
        SimEvent& member = events_.at(id);
        if (request == PERF_EVENT_IOC_ENABLE) {
            member.enabled = true;
            ++member.enables;
            Notify(member, Change::ENABLE);
        } else if (request == PERF_EVENT_IOC_DISABLE) {
            member.enabled = false;
            ++member.disables;
            Notify(member, Change::DISABLE);
        } else {
            member.counter.value = 0;
            ++member.resets;
            Notify(member, Change::RESET);
        }
    }
}

bool Kernel::Ioctl(int fd, unsigned long request, unsigned long arg, int& result)
{
    // As with Open, the fault is checked before the descriptor is known to be simulated.
    if (auto fault = TakeFdFault(fd, FaultKind::IOCTL, request)) {
        errno = fault->err;
        result = -1;
        return true;
    }
    SimEvent* ev = ByFd(fd);
    if (ev == nullptr) {
        return false;
    }
    result = 0;
    switch (request) {
    case PERF_EVENT_IOC_ENABLE:
    case PERF_EVENT_IOC_DISABLE:
    case PERF_EVENT_IOC_RESET:
        ApplyToGroup(*ev, arg & PERF_IOC_FLAG_GROUP, request);
        return true;
    case PERF_EVENT_IOC_ID:
        // A null pointer is refused; any other address is written without a check.
        if (arg == 0) {
            errno = EFAULT;
            result = -1;
            return true;
        }
        std::memcpy(reinterpret_cast<void*>(arg), &ev->id, sizeof(ev->id));
        return true;
    case PERF_EVENT_IOC_PERIOD: {
        uint64_t period = 0;
        if (arg == 0) {
            errno = EFAULT;
            result = -1;
            return true;
        }
        std::memcpy(&period, reinterpret_cast<const void*>(arg), sizeof(period));
        // Period changes are refused for an event opened in counting mode (period 0), and a zero
        // period is refused for any event.
        if (period == 0 || ev->attr.sample_period == 0) {
            errno = EINVAL;
            result = -1;
            return true;
        }
        ev->attr.sample_period = period;
        return true;
    }
    default:
        errno = ENOTTY;
        result = -1;
        return true;
    }
}

// Does nothing until the data ring has been mapped, because the time fields live in its first
// page.
void Kernel::PublishTime(SimEvent& ev)
{
    if (ev.data.base == nullptr) {
        return;
    }
    auto* header = reinterpret_cast<perf_event_mmap_page*>(ev.data.base);
    // The header's seqlock: odd while the fields change, as a reader expects.
    __atomic_add_fetch(&header->lock, 1, __ATOMIC_ACQ_REL);
    header->cap_user_time_zero = ev.time.capUserTimeZero;
    header->time_zero = ev.time.zero;
    header->time_mult = ev.time.mult;
    header->time_shift = ev.time.shift;
    header->time_enabled = ev.counter.timeEnabled;
    header->time_running = ev.counter.timeRunning;
    __atomic_add_fetch(&header->lock, 1, __ATOMIC_ACQ_REL);
}

void Kernel::Refresh(SimEvent& ev)
{
    // The model gets the chance to advance the counter and its times before the values are encoded
    // or published.
    model_->OnRead(InfoOf(ev), ev.counter);
    PublishTime(ev);
}

// Single reads use EncodeReadValues. Group reads are built here: the member count, the optional
// enabled and running times of the leader, then for each member its value and its optional id and
// lost count.
std::vector<uint8_t> Kernel::ReadBytes(SimEvent& ev)
{
    const uint64_t format = ev.attr.read_format;
    if (!(format & PERF_FORMAT_GROUP)) {
        Refresh(ev);
        return EncodeReadValues(format, ev.id, ev.counter, ev.lost);
    }
    SimEvent& leader = ev.leaderId ? events_.at(ev.leaderId) : ev;
    std::vector<uint64_t> ids{leader.id};
    ids.insert(ids.end(), leader.siblings.begin(), leader.siblings.end());
    // Brace initialisation makes a one-element vector holding the count, the first word of a group
    // read. Example: a leader with one sibling, read with TOTAL_TIME_ENABLED and ID, gives the
    // words 2, time enabled, value, id, value, id: 48 bytes.
    std::vector<uint64_t> words{ids.size()};
    Refresh(leader);
    if (format & PERF_FORMAT_TOTAL_TIME_ENABLED) {
        words.push_back(leader.counter.timeEnabled);
    }
    if (format & PERF_FORMAT_TOTAL_TIME_RUNNING) {
        words.push_back(leader.counter.timeRunning);
    }
    for (uint64_t id : ids) {
        SimEvent& member = events_.at(id);
        if (id != leader.id) {
            // The leader was refreshed above, before its times were taken; refreshing it again
            // here would give a value newer than those times.
            Refresh(member);
        }
        words.push_back(member.counter.value);
        if (format & PERF_FORMAT_ID) {
            words.push_back(member.id);
        }
        if (format & PERF_FORMAT_LOST) {
            words.push_back(member.lost);
        }
    }
    std::vector<uint8_t> bytes(words.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

bool Kernel::Read(int fd, void* buf, size_t count, ssize_t& result)
{
    auto fault = TakeFdFault(fd, FaultKind::READ);
    // A READ fault fails the call. A SHORT_READ fault is kept, to cap the bytes returned below.
    if (fault && fault->kind == FaultKind::READ) {
        errno = fault->err;
        result = -1;
        return true;
    }
    SimEvent* ev = ByFd(fd);
    if (ev == nullptr) {
        if (!fault) {
            return false;
        }
        // A short read of a host event: read it whole, hand out the front.
        std::vector<uint8_t> full(std::max<size_t>(count, 4096));
        const ssize_t n = Real().read(fd, full.data(), full.size());
        result = n < 0 ? n : static_cast<ssize_t>(std::min({static_cast<size_t>(n), fault->bytes, count}));
        if (result > 0) {
            std::memcpy(buf, full.data(), static_cast<size_t>(result));
        }
        return true;
    }
    const std::vector<uint8_t> bytes = ReadBytes(*ev);
    // Like the kernel, a buffer too small for the whole record is refused with ENOSPC rather than
    // filled in part. Only a short-read fault gets a partial copy.
    if (count < bytes.size() && !fault) {
        errno = ENOSPC;
        result = -1;
        return true;
    }
    const size_t n = std::min({bytes.size(), count, fault ? fault->bytes : bytes.size()});
    std::memcpy(buf, bytes.data(), n);
    result = static_cast<ssize_t>(n);
    return true;
}

bool Kernel::Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void*& result)
{
    if (auto fault = TakeFdFault(fd, FaultKind::MMAP)) {
        errno = fault->err;
        result = MAP_FAILED;
        return true;
    }
    SimEvent* ev = ByFd(fd);
    if (ev == nullptr) {
        return false;
    }
    result = MAP_FAILED;
    const size_t page = PageSize();
    // Both rings must be shared, non-empty, a whole number of pages long and at a page-aligned
    // offset.
    if (!(flags & MAP_SHARED) || len == 0 || len % page != 0 || offset < 0 || static_cast<size_t>(offset) % page != 0) {
        errno = EINVAL;
        return true;
    }
    // Offset 0 maps the data ring, with its header page; any other offset maps the AUX area.
    const bool aux = offset != 0;
    Ring& ring = aux ? ev->aux : ev->data;
    if (!aux) {
        // One header page plus a power of two of data pages, or the header alone. Example: 9 pages
        // gives 8 data pages and is accepted; 4 pages gives 3 and is refused.
        const size_t pages = len / page - 1;
        if (pages != 0 && !IsPowerOfTwo(pages)) {
            errno = EINVAL;
            return true;
        }
    } else {
        // The AUX area is placed where the reader wrote aux_offset and aux_size in the header.
        if (ev->data.base == nullptr || ev->data.size == page) {
            errno = EINVAL;
            return true;
        }
        const auto* header = reinterpret_cast<const perf_event_mmap_page*>(ev->data.base);
        const uint64_t auxOffset = __atomic_load_n(&header->aux_offset, __ATOMIC_ACQUIRE);
        const uint64_t auxSize = __atomic_load_n(&header->aux_size, __ATOMIC_ACQUIRE);
        // The AUX area must start at or past the end of the data ring and be a power of two pages
        // long.
        if (auxOffset != static_cast<uint64_t>(offset) || auxSize != len || auxOffset < ev->data.size ||
            !IsPowerOfTwo(len / page)) {
            errno = EINVAL;
            return true;
        }
    }
    // Mapping the same ring again is allowed only with the same length, and gives a second view of
    // the same memory.
    if (ring.base != nullptr && ring.size != len) {
        errno = EINVAL;
        return true;
    }
    const bool created = ring.base == nullptr;
    if (created) {
        // A mapping without write permission gives a ring in overwrite mode, where the reader's
        // tail is not honoured.
        if (const int err = CreateRing(ring, len, !(prot & PROT_WRITE))) {
            errno = err;
            return true;
        }
        if (!aux) {
            auto* header = reinterpret_cast<perf_event_mmap_page*>(ring.base);
            // The header advertises the fields up to the reserved area and puts the data area in
            // the page after it.
            header->size = offsetof(perf_event_mmap_page, __reserved);
            header->cap_bit0_is_deprecated = 1;
            header->cap_user_time = 1;
            header->data_offset = page;
            header->data_size = len - page;
            PublishTime(*ev);
        }
    }
    // The kernel allocates a ring's pages when it is mapped; the reader's first touch of each page must
    // not cost a fault here that it would not cost there.
    void* mapped = Real().mmap(addr, len, prot, flags | MAP_POPULATE, ring.memfd, 0);
    if (mapped == MAP_FAILED) {
        const int err = errno;
        // Only a ring made by this call is destroyed; one that other mappings still show is left
        // alone.
        if (created) {
            DestroyRing(ring);
        }
        errno = err;
        return true;
    }
    // A fixed mapping replaces whatever was mapped there before.
    const auto replaced = (flags & MAP_FIXED) ? Forget(mapped, len) : std::vector<uint64_t>{};
    maps_.push_back(Mapping{reinterpret_cast<uintptr_t>(mapped), len, ev->id, aux});
    ++mappedCount_[{ev->id, aux}];
    SyncCounts();
    Reap(replaced);
    result = mapped;
    return true;
}

void Kernel::AfterMunmap(void* addr, size_t len)
{
    Reap(Forget(addr, len));
}

// Removes the given range, rounded up to whole pages, from every recorded mapping. A mapping that
// is partly covered keeps the parts outside the range. Example: a mapping at 0x10000 of 0x4000
// bytes, unmapped at 0x11000 for 0x1000, leaves pieces at 0x10000 of 0x1000 bytes and at 0x12000
// of 0x2000 bytes.
std::vector<uint64_t> Kernel::Forget(void* addr, size_t len)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
    const size_t page = PageSize();
    const uintptr_t end = start + (len + page - 1) / page * page;
    std::vector<Mapping> kept;
    std::vector<uint64_t> touched;
    for (const Mapping& m : maps_) {
        const uintptr_t mEnd = m.start + m.len;
        if (mEnd <= start || m.start >= end) {
            kept.push_back(m);
            continue;
        }
        // Returns the id of each event whose mappings were touched, once per mapping, so an id can
        // appear more than once; Reap copes with repeats.
        touched.push_back(m.id);
        if (m.start < start) {
            kept.push_back(Mapping{m.start, start - m.start, m.id, m.aux});
        }
        if (mEnd > end) {
            kept.push_back(Mapping{end, mEnd - end, m.id, m.aux});
        }
    }
    maps_ = std::move(kept);
    // Counts are rebuilt from the surviving pieces, so a mapping split in two counts twice and
    // stays mapped until both pieces are gone.
    mappedCount_.clear();
    for (const Mapping& m : maps_) {
        ++mappedCount_[{m.id, m.aux}];
    }
    SyncCounts();
    return touched;
}

void Kernel::Reap(const std::vector<uint64_t>& touched)
{
    for (uint64_t id : touched) {
        auto it = events_.find(id);
        if (it == events_.end()) {
            continue;
        }
        // As in the kernel, a buffer lives while any mapping of it does; the AUX area also keeps the
        // data ring whose header describes it.
        const bool auxMapped = Mapped(id, true);
        if (!auxMapped) {
            DestroyRing(it->second.aux);
        }
        if (!auxMapped && !Mapped(id, false)) {
            DestroyRing(it->second.data);
        }
        FreeIfGone(id);
    }
}

// An event lasts until both its descriptor is closed and no mapping of either ring remains; the
// last of these to go frees its rings and the entry.
void Kernel::FreeIfGone(uint64_t id)
{
    auto it = events_.find(id);
    if (it == events_.end() || it->second.fd >= 0 || Mapped(id, false) || Mapped(id, true)) {
        return;
    }
    DestroyRing(it->second.aux);
    DestroyRing(it->second.data);
    events_.erase(it);
}

void Kernel::HangUp(SimEvent& ev)
{
    // Closing the peer ends the caller's end of the socket pair, as a hung-up event does; hungUp
    // records it for the model.
    if (ev.peer >= 0) {
        CloseQuietly(ev.peer);
        ev.peer = -1;
    }
    ev.hungUp = true;
}

bool Kernel::Close(int fd, int& result)
{
    // Host descriptors are released through the real close, and their description is kept in case
    // the number is closed again.
    auto host = hostFds_.find(fd);
    if (host != hostFds_.end()) {
        closedFds_[fd] =
            "host event " + Describe(host->second.type, host->second.config, host->second.cpu, host->second.pid);
        hostFds_.erase(host);
        SyncCounts();
        result = Real().close(fd);
        return true;
    }
    SimEvent* ev = ByFd(fd);
    if (ev == nullptr) {
        return false;
    }
    // The real close of the socket end runs first, and its result is returned, whatever else this
    // method does.
    result = Real().close(fd);
    closedFds_[fd] = "simulated event " + Describe(ev->attr.type, ev->attr.config, ev->cpu, ev->pid);
    byFd_.erase(fd);
    ev->fd = -1;
    if (ev->peer >= 0) {
        CloseQuietly(ev->peer);
        ev->peer = -1;
    }
    // A closed member leaves its leader's group. A closed leader turns each of its siblings into a
    // leader of its own, so no event is left pointing at a leader id that has gone.
    if (ev->leaderId != 0) {
        auto& siblings = events_.at(ev->leaderId).siblings;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), ev->id), siblings.end());
    }
    for (uint64_t sibling : ev->siblings) {
        events_.at(sibling).leaderId = 0;
    }
    ev->siblings.clear();
    SyncCounts();
    // Observers are notified while the event still exists; FreeIfGone may erase it straight after,
    // and ev is not used again.
    Notify(*ev, Change::CLOSE);
    FreeIfGone(ev->id);
    return true;
}

SampleId Kernel::OwnSampleId(const SimEvent& ev) const
{
    SampleId sid;
    // Negative pid or cpu (any task or any CPU) is written as 0; the thread id is given the pid's
    // value.
    sid.pid = ev.pid > 0 ? static_cast<uint32_t>(ev.pid) : 0;
    sid.tid = sid.pid;
    sid.cpu = ev.cpu > 0 ? static_cast<uint32_t>(ev.cpu) : 0;
    return sid;
}

bool Kernel::WriteData(SimEvent& ev, const std::vector<uint8_t>& bytes)
{
    Ring& ring = ev.data;
    const size_t page = PageSize();
    // With no ring, or a header-only ring, the record is counted as lost; no lost record is kept
    // for it.
    if (ring.base == nullptr || ring.size == page) {
        ++ev.lost;
        return false;
    }
    auto* header = reinterpret_cast<perf_event_mmap_page*>(ring.base);
    uint8_t* area = ring.base + page;
    const uint64_t areaSize = ring.size - page;
    const uint64_t tail = __atomic_load_n(&header->data_tail, __ATOMIC_ACQUIRE);
    std::vector<uint8_t> lost;
    // Records dropped since the last success are reported first by a lost record. It must fit
    // together with the new record, or both are dropped and the pending count grows.
    if (ev.lostPending != 0) {
        lost = EncodeLost(ev.attr, SourceOf(ev), ev.lostPending, OwnSampleId(ev));
    }
    if (!HasRoom(ring, areaSize, tail, lost.size() + bytes.size())) {
        ++ev.lost;
        ++ev.lostPending;
        return false;
    }
    for (const std::vector<uint8_t>* record : {static_cast<const std::vector<uint8_t>*>(&lost), &bytes}) {
        CopyIn(area, areaSize, ring.head, record->data(), record->size());
        ring.head += record->size();
    }
    ev.lostPending = 0;
    // Head is published with release order only after both copies, so a reader that sees the new
    // head also sees their bytes.
    __atomic_store_n(&header->data_head, ring.head, __ATOMIC_RELEASE);
    return true;
}

bool Kernel::WriteAux(SimEvent& ev, const std::vector<uint8_t>& bytes)
{
    Ring& ring = ev.aux;
    if (ring.base == nullptr) {
        ++ev.lost;
        return false;
    }
    // The AUX head and tail are kept in the data ring's header, which Mmap requires to exist
    // before the AUX area can be mapped.
    auto* header = reinterpret_cast<perf_event_mmap_page*>(ev.data.base);
    const uint64_t tail = __atomic_load_n(&header->aux_tail, __ATOMIC_ACQUIRE);
    if (!HasRoom(ring, ring.size, tail, bytes.size())) {
        ++ev.lost;
        return false;
    }
    const uint64_t offset = ring.head;
    CopyIn(ring.base, ring.size, ring.head, bytes.data(), bytes.size());
    ring.head += bytes.size();
    __atomic_store_n(&header->aux_head, ring.head, __ATOMIC_RELEASE);
    // The AUX record names where in the AUX area the new bytes start and how long they are. If it
    // cannot be written it is counted lost by WriteData, and this still returns true for the AUX
    // copy.
    WriteData(ev, EncodeAux(ev.attr, SourceOf(ev), offset, bytes.size(), 0, OwnSampleId(ev)));
    return true;
}

void Kernel::AddFault(const Fault& fault)
{
    // A fault with times 0 would never fire, so it is dropped here.
    if (fault.times != 0) {
        faults_.push_back(fault);
    }
}

std::string Kernel::LeakReport()
{
    std::ostringstream out;
    for (const std::string& line : doubleCloses_) {
        out << line;
    }
    // Double closes are reported once and then cleared. The open descriptors and mappings are
    // listed again on every call while they remain.
    doubleCloses_.clear();
    for (const auto& [id, ev] : events_) {
        if (ev.fd >= 0) {
            out << "descriptor " << ev.fd << " still open: simulated event "
                << Describe(ev.attr.type, ev.attr.config, ev.cpu, ev.pid) << "\n";
        }
    }
    for (const auto& [fd, host] : hostFds_) {
        out << "descriptor " << fd << " still open: host event " << Describe(host.type, host.config, host.cpu, host.pid)
            << "\n";
    }
    for (const Mapping& m : maps_) {
        // Every recorded mapping keeps its event in events_ (FreeIfGone waits for them), so at()
        // finds it.
        const SimEvent& ev = events_.at(m.id);
        out << (m.aux ? "AUX area" : "ring") << " mapping of " << m.len << " bytes still mapped: simulated event "
            << Describe(ev.attr.type, ev.attr.config, ev.cpu, ev.pid) << "\n";
    }
    return out.str();
}

uint32_t DeviceTypeOf(uint32_t type)
{
    // Generic hardware, cache and raw events are served by the core PMU; any other type names its
    // device directly.
    switch (type) {
    case PERF_TYPE_HARDWARE:
    case PERF_TYPE_HW_CACHE:
    case PERF_TYPE_RAW:
        return CORE_PMU_TYPE;
    default:
        return type;
    }
}

bool IsSimulatedType(uint32_t type)
{
    const uint32_t device = DeviceTypeOf(type);
    return device == CORE_PMU_TYPE || device == SPE_PMU_TYPE ||
           (device >= UNCORE_PMU_TYPE_FIRST && device <= UNCORE_PMU_TYPE_LAST);
}

// These read counts without taking the lock, so an interposed call can see cheaply whether
// anything is tracked.
bool TracksDescriptors()
{
    return K().trackedFds.load(std::memory_order_relaxed) != 0;
}
bool WatchesClosedDescriptors()
{
    return K().closedDescriptors.load(std::memory_order_relaxed) != 0;
}

bool TracksMappings()
{
    return K().trackedMaps.load(std::memory_order_relaxed) != 0;
}

bool KernelPerfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags, long& result)
{
    // Each wrapper runs under the lock and counts a call only when the simulation handled it.
    return Locked([&](Kernel& k) {
        const bool handled = k.Open(attr, pid, cpu, groupFd, flags, result);
        k.calls.open += handled ? 1 : 0;
        return handled;
    });
}

void KernelNoteHostEvent(long fd, const perf_event_attr* attr, int pid, int cpu)
{
    if (fd >= 0 && attr != nullptr) {
        Locked([&](Kernel& k) { k.NoteHostEvent(static_cast<int>(fd), *attr, pid, cpu); });
    }
}

bool KernelIoctl(int fd, unsigned long request, unsigned long arg, int& result)
{
    return Locked([&](Kernel& k) {
        if (!k.Ioctl(fd, request, arg, result)) {
            return false;
        }
        // Enable, disable and reset each have their own counter; every other handled request,
        // including failures, counts as otherIoctl.
        ++(request == PERF_EVENT_IOC_ENABLE    ? k.calls.enable
           : request == PERF_EVENT_IOC_DISABLE ? k.calls.disable
           : request == PERF_EVENT_IOC_RESET   ? k.calls.reset
                                               : k.calls.otherIoctl);
        return true;
    });
}

bool KernelRead(int fd, void* buf, size_t count, ssize_t& result)
{
    return Locked([&](Kernel& k) {
        const bool handled = k.Read(fd, buf, count, result);
        k.calls.read += handled ? 1 : 0;
        return handled;
    });
}

bool KernelMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void*& result)
{
    return Locked([&](Kernel& k) {
        const bool handled = k.Mmap(addr, len, prot, flags, fd, offset, result);
        k.calls.mmap += handled ? 1 : 0;
        return handled;
    });
}

int KernelMunmap(void* addr, size_t len)
{
    return Locked([&](Kernel& k) {
        // The real unmap runs first, and the records are changed only when it succeeded, with
        // errno kept from it.
        const int result = Real().munmap(addr, len);
        if (result == 0) {
            const int saved = errno;
            const std::vector<uint64_t> rings = k.Forget(addr, len);
            // Only an unmapping of a ring is a call about perf events.
            k.calls.munmap += rings.empty() ? 0 : 1;
            k.Reap(rings);
            errno = saved;
        }
        return result;
    });
}

void* KernelMmapFixed(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    return Locked([&](Kernel& k) {
        // The mapping is a host one made with a fixed address over memory that may hold a ring;
        // what it covered is forgotten and reaped as if unmapped.
        void* mapped = Real().mmap(addr, len, prot, flags, fd, offset);
        if (mapped != MAP_FAILED) {
            const int saved = errno;
            k.AfterMunmap(mapped, len); // the fixed mapping replaced what was there
            errno = saved;
        }
        return mapped;
    });
}

bool KernelClose(int fd, int& result)
{
    return Locked([&](Kernel& k) {
        const bool handled = k.Close(fd, result);
        k.calls.close += handled ? 1 : 0;
        return handled;
    });
}

void KernelAfterUntrackedClose(int fd, bool badDescriptor)
{
    Locked([&](Kernel& k) { k.AfterUntrackedClose(fd, badDescriptor); });
}

namespace
{

// Calls of the simulation under way on this thread.
thread_local unsigned g_simulatedDepth = 0;

// The CPU time one reading of a thread's CPU clock costs, measured once. Of the two readings around a
// call, about one reading's worth falls outside the interval they measure: it is the simulation's too.
// The cheapest of several batches counts: an interrupt or a fault in the one batch measured would
// otherwise be charged, a thousand times a pass, to the simulation.
uint64_t ClockReadingNs()
{
    static const uint64_t COST = [] {
        const int BATCHES = 16;
        const int READINGS = 64;
        uint64_t cheapest = UINT64_MAX;
        for (int batch = 0; batch < BATCHES; ++batch) {
            const uint64_t start = ThreadCpuNs();
            for (int i = 1; i < READINGS; ++i) {
                ThreadCpuNs();
            }
            cheapest = std::min(cheapest, (ThreadCpuNs() - start) / READINGS);
        }
        return cheapest;
    }();
    return COST;
}

} // namespace

SimulatedCall::SimulatedCall() : timed(K().timesCalls.load(std::memory_order_relaxed))
{
    // Only the outermost simulated call on a thread is timed, so nested calls are not counted
    // twice. Whether a call is timed is fixed when it starts.
    if (g_simulatedDepth++ == 0 && timed) {
        start = ThreadCpuNs();
    }
}

SimulatedCall::~SimulatedCall()
{
    if (--g_simulatedDepth == 0 && timed) {
        // Adds one clock reading's cost to account for the part of a reading that falls outside
        // the measured interval.
        K().simulatedNs += ThreadCpuNs() - start + ClockReadingNs();
    }
}

bool InsideSimulatedCall()
{
    return g_simulatedDepth != 0;
}

uint64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Thread CPU time in nanoseconds; reading the clock costs time, which ClockReadingNs measures.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool KernelMovePages(int pid, unsigned long count, void** pages, const int* nodes, int* status, int flags, long& result)
{
    // Only on a simulated machine with an active page model; otherwise the real syscall runs.
    if (getenv(qx::sim::MACHINE_ENV) == nullptr) {
        return false;
    }
    return Locked([&](Kernel& k) {
        k.EnsureWorkload();
        if (!k.Pages().Active()) {
            return false;
        }
        int err = 0;
        const uint64_t start = ThreadCpuNs();
        result = k.Pages().MovePages(pid, count, pages, nodes, status, flags, err);
        k.movePagesCpuNs += ThreadCpuNs() - start;
        // A null nodes array only asks where pages are, as move_pages does; it is counted apart
        // from actual moves.
        if (nodes == nullptr) {
            ++k.calls.pageQueries;
            k.calls.queriedPages += count;
        } else {
            ++k.calls.pageMoves;
            k.calls.movedPages += count;
        }
        if (result < 0) {
            errno = err;
        }
        return true;
    });
}

bool ServesFiles()
{
    return K().servesFiles.load(std::memory_order_relaxed);
}

// Serves only a read-only open of /proc/<pid>/numa_maps, such as "/proc/1234/numa_maps", for a pid
// the page model covers. Any other path, mode or pid returns false for the real open.
bool KernelOpenServed(const char* path, int flags, int& fd)
{
    static const std::string PREFIX = "/proc/";
    static const std::string SUFFIX = "/numa_maps";
    if (path == nullptr || (flags & O_ACCMODE) != O_RDONLY) {
        return false;
    }
    const std::string name = path;
    if (name.size() <= PREFIX.size() + SUFFIX.size() || name.compare(0, PREFIX.size(), PREFIX) != 0 ||
        name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) {
        return false;
    }
    const std::string digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
    // At most nine digits, so stoi cannot overflow an int.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int pid = std::stoi(digits);
    std::string text;
    const bool served =
        Locked([&](Kernel& k) { return k.Pages().ServesNumaMapsOf(pid) && k.Pages().NumaMaps(pid, text); });
    if (!served) {
        return false;
    }
    fd = ServedTextDescriptor(text, flags);
    return true;
}

int ServedTextDescriptor(const std::string& text, int flags)
{
    // A fresh memfd holds a snapshot of the text, so later reads see it as the text was at open
    // time.
    const int fd = memfd_create("served", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        // A write that makes no progress is treated as EIO, so the loop cannot spin for ever.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            CloseQuietly(fd);
            errno = err;
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // The descriptor is rewound, so the first read starts at the beginning of the text.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace simpmu
