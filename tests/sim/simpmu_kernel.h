// The simulated kernel side: its state (events, rings, mappings, injected faults) and the hooks the
// interposed C library calls go through. Each hook answers whether it handled the call; an unhandled
// call goes to the next definition of the function (the sanitizer's interceptor or the C library).
#pragma once

#include "tests/sim/simpmu.h"
#include "tests/sim/simpmu_pages.h"

#include <linux/perf_event.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simpmu
{

// The next definitions of the interposed functions, found with dlsym(RTLD_NEXT) on first use.
struct RealCalls {
    long (*syscall)(long, ...);
    int (*open)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    std::FILE* (*fopen)(const char*, const char*);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void*, size_t);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    int (*munmap)(void*, size_t);
    int (*close)(int);
};
const RealCalls& Real();

// The whole text of a file read with the C library's own calls, past every interposer (the
// simulation reads /proc files while it holds its lock and while it serves a file itself); false
// when it cannot be read.
bool ReadRealFile(const std::string& path, std::string& text);

// Whether any descriptor or mapping is tracked; lets the interposers skip the lock on the
// process's other calls.
bool TracksDescriptors();
bool TracksMappings();

bool KernelPerfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags, long& result);
void KernelNoteHostEvent(long fd, const perf_event_attr* attr, int pid, int cpu);
bool KernelIoctl(int fd, unsigned long request, unsigned long arg, int& result);
bool KernelRead(int fd, void* buf, size_t count, ssize_t& result);
bool KernelMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void*& result);
// Unmapping, and mapping over a fixed address, take the simulation's lock around the call itself:
// otherwise another thread could be handed the freed range, and its new ring forgotten.
int KernelMunmap(void* addr, size_t len);
void* KernelMmapFixed(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
// Closes a perf descriptor the simulation tracks (owned or host); false for any other descriptor.
bool KernelClose(int fd, int& result);
// After the C library closed a descriptor the simulation does not track: notes a second close of a
// perf descriptor (the close failed with EBADF on a number the simulation closed before).
bool WatchesClosedDescriptors();
void KernelAfterUntrackedClose(int fd, bool badDescriptor);
// CPU time of the calling thread in nanoseconds, for the simulation's own accounts.
uint64_t ThreadCpuNs();
// move_pages made through syscall(): false when the call is not the simulation's (outside a simulated
// machine), so that it goes to the host kernel.
bool KernelMovePages(int pid, unsigned long count, void** pages, const int* nodes, int* status, int flags,
                     long& result);
// Whether some file is served by the simulation (the workload's numa_maps), so that the open
// interposers skip the lock otherwise; an open of a served path for reading gives a descriptor of
// the simulated text in fd (true), any other path false.
bool ServesFiles();
bool KernelOpenServed(const char* path, int flags, int& fd);
// A descriptor, open for reading at its start, of an anonymous file that holds `text`: how a served file is
// opened (`flags` as the open's, for O_CLOEXEC); -1 with errno set when it cannot be made.
int ServedTextDescriptor(const std::string& text, int flags);

// Our own read-write view of a ring; callers map the same memory through the memfd with their own
// protection, so a reader that maps read-only still sees what we write.
struct Ring {
    int memfd = -1;
    uint8_t* base = nullptr;
    size_t size = 0;
    uint64_t head = 0; // the writer's position; the header copy is only published for the reader
    bool overwrite = false;
};

struct SimEvent {
    uint64_t id = 0;
    perf_event_attr attr{};
    int pid = -1;
    int cpu = -1;
    int fd = -1;
    int peer = -1;
    bool hungUp = false;
    uint64_t leaderId = 0;
    std::vector<uint64_t> siblings;
    bool enabled = false;
    unsigned enables = 0;
    unsigned disables = 0;
    unsigned resets = 0;
    CounterValues counter;
    uint64_t lost = 0;
    uint64_t lostPending = 0;
    Ring data;
    Ring aux;
    TimeConversion time;
};

struct Mapping {
    uintptr_t start = 0;
    size_t len = 0;
    uint64_t id = 0;
    bool aux = false;
};

// The calls of this process that the simulation answered as the kernel (the perf calls on simulated
// events, and move_pages), counted since the start: what a real kernel would have been asked.
struct CallCounts {
    uint64_t open = 0;
    uint64_t enable = 0;
    uint64_t disable = 0;
    uint64_t reset = 0;
    uint64_t otherIoctl = 0;
    uint64_t read = 0;
    uint64_t mmap = 0;
    uint64_t munmap = 0;
    uint64_t close = 0;
    // move_pages without target nodes (where pages lie) and with them, and the addresses they named.
    uint64_t pageQueries = 0;
    uint64_t queriedPages = 0;
    uint64_t pageMoves = 0;
    uint64_t movedPages = 0;
};

struct HostEvent {
    uint32_t type = 0;
    uint64_t config = 0;
    int cpu = -1;
    int pid = -1;
};

enum class FaultKind { OPEN, IOCTL, READ, SHORT_READ, MMAP };

struct Fault {
    FaultKind kind;
    EventMatch match;
    unsigned long request = 0;
    int err = 0;
    size_t bytes = 0;
    int times = 1;
};

class Kernel
{
public:
    // Never destroyed: interposed calls keep arriving while the process exits.
    static Kernel& Get();

    std::recursive_mutex mutex;
    std::atomic<size_t> trackedFds{0};
    std::atomic<size_t> trackedMaps{0};
    std::atomic<size_t> closedDescriptors{0};

    bool Open(perf_event_attr* attr, int pid, int cpu, int groupFd, unsigned long flags, long& result);
    void NoteHostEvent(int fd, const perf_event_attr& attr, int pid, int cpu);
    bool Ioctl(int fd, unsigned long request, unsigned long arg, int& result);
    bool Read(int fd, void* buf, size_t count, ssize_t& result);
    bool Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void*& result);
    void AfterMunmap(void* addr, size_t len);
    // Drops the tracked mappings in a range that is no longer mapped and returns their events;
    // Reap then releases the buffers and events nothing holds any more.
    std::vector<uint64_t> Forget(void* addr, size_t len);
    void Reap(const std::vector<uint64_t>& touched);
    bool Close(int fd, int& result);

    SimEvent& Event(uint64_t id);
    EventInfo InfoOf(const SimEvent& ev) const;
    std::vector<uint64_t> Find(const EventMatch& match) const;
    bool WriteData(SimEvent& ev, const std::vector<uint8_t>& bytes);
    bool WriteAux(SimEvent& ev, const std::vector<uint8_t>& bytes);
    void PublishTime(SimEvent& ev);
    void HangUp(SimEvent& ev);
    void AddFault(const Fault& fault);
    void ClearFaults() { faults_.clear(); }
    // Lines of second closes are given once.
    std::string LeakReport();
    void AfterUntrackedClose(int fd, bool badDescriptor);
    void SetModel(std::shared_ptr<EventModel> model) { model_ = model ? std::move(model) : scripted_; }
    ScriptedModel& Scripted() { return *scripted_; }
    RecordSource SourceOf(const SimEvent& ev) const { return RecordSource{ev.id, ev.id}; }
    SampleId OwnSampleId(const SimEvent& ev) const;
    bool Mapped(uint64_t id, bool aux) const;
    void SetPossibleCpus(int cpus) { cpus_ = std::max(cpus, 0); }
    PageTable& Pages() { return pages_; }
    // Installs the workload model once, when the environment names a workload file; the program
    // ends with a message when the file is unusable (a broken setup must not run on a guess).
    void EnsureWorkload();
    // A workload installed by hand takes the place of the one the environment names.
    void SkipWorkloadOfEnvironment() { workloadChecked_ = true; }
    bool UsesDefaultModel() const { return model_ == scripted_; }
    std::shared_ptr<EventModel> Model() const { return model_; }
    std::atomic<bool> servesFiles{false};
    // CPU time the simulated move_pages has spent in this process (the kernel's work, which the simulation
    // does in the caller's process, and more slowly: it reads each page's pagemap entry).
    uint64_t movePagesCpuNs = 0;
    CallCounts calls;
    // CPU time spent inside the simulation's calls in this process, the model's and move_pages' and the
    // readings of the clock that measures them included: what a program's CPU time is to be reduced by.
    // Measured only while the model keeps a log, which reports it: a reading of a thread's CPU clock
    // costs a system call.
    std::atomic<uint64_t> simulatedNs{0};
    std::atomic<bool> timesCalls{false};

private:
    Kernel() = default;

    bool Owns(const perf_event_attr& attr, int pid, int cpu) const;
    int Validate(const perf_event_attr& attr, int pid, int cpu, int groupFd, unsigned long flags, uint64_t& leaderId);
    std::optional<Fault> TakeFault(FaultKind kind, uint32_t type, uint64_t config, int cpu, int pid,
                                   unsigned long request = 0);
    std::optional<Fault> TakeFdFault(int fd, FaultKind kind, unsigned long request = 0);
    SimEvent* ByFd(int fd);
    void Notify(SimEvent& ev, Change change) { model_->OnChange(InfoOf(ev), change); }
    void Refresh(SimEvent& ev);
    std::vector<uint8_t> ReadBytes(SimEvent& ev);
    void ApplyToGroup(SimEvent& ev, bool group, unsigned long request);
    void FreeIfGone(uint64_t id);
    void SyncCounts()
    {
        trackedFds = byFd_.size() + hostFds_.size();
        trackedMaps = maps_.size();
        closedDescriptors = closedFds_.size();
    }

    int PossibleCpus();
    // Inside a simulated machine, whether it advertises the device that serves a perf type: a
    // machine built without a device answers as a kernel without that PMU.
    bool Advertised(uint32_t type);

    int cpus_ = 0;
    bool advertisedRead_ = false;
    std::set<uint32_t> advertised_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, SimEvent> events_;
    std::unordered_map<int, uint64_t> byFd_;
    std::map<int, HostEvent> hostFds_;
    std::vector<Mapping> maps_;
    // How many of maps_ map each event's ring (false) or AUX area (true). Every ioctl and read reports
    // whether its event is mapped, and a machine of many CPUs has many mappings to walk otherwise.
    std::map<std::pair<uint64_t, bool>, size_t> mappedCount_;
    std::vector<Fault> faults_;
    std::map<int, std::string> closedFds_; // perf descriptors closed, by number, until the number is reused
    std::vector<std::string> doubleCloses_;
    std::shared_ptr<ScriptedModel> scripted_ = std::make_shared<ScriptedModel>();
    std::shared_ptr<EventModel> model_ = scripted_;
    PageTable pages_;
    bool workloadChecked_ = false;
};

inline Kernel& K()
{
    return Kernel::Get();
}

// Adds the time from its making to its end to Kernel::simulatedNs, unless a call of the simulation
// on the same thread is measured already.
class SimulatedCall
{
public:
    SimulatedCall();
    ~SimulatedCall();
    SimulatedCall(const SimulatedCall&) = delete;
    SimulatedCall& operator=(const SimulatedCall&) = delete;

private:
    bool timed;
    uint64_t start = 0;
};

// Whether this thread is inside a call the simulation answers (what it allocates there is the
// simulated kernel's, not the caller's).
bool InsideSimulatedCall();

// Runs f(kernel) under the simulation's lock, as simulated time.
template <typename F> auto Locked(F&& f)
{
    SimulatedCall timed;
    std::lock_guard<std::recursive_mutex> lock(K().mutex);
    return f(K());
}

} // namespace simpmu
