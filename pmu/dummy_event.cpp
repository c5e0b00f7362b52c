/*
 * Follows the threads and processes that a counting task's processes create. InitDummy opens,
 * enables and maps one dummy task event per watched pid. DummyLoop, on its own thread, drains
 * every ring through ParseDummyData: it queues the tid of each FORK record in forkPids under
 * forkMutex, notes each watched process's EXIT in exitPids, then sleeps in WaitForRecords.
 * ForkLoop, on a second thread, takes the queued tids and attaches each one to every event list.
 * The destructor stops both threads through running, closing, forkReady and wakeFd before it
 * unmaps the rings.
 */
#include "pmu/dummy_event.h"

#include <cerrno>
#include <cstring>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace SORVANT_PMU
{
namespace
{

// Read once at static initialisation; each ring's data area starts this many bytes into its
// mapping, past the metadata page.
const int PAGE_SIZE = static_cast<int>(sysconf(_SC_PAGESIZE));
// Size of each ring's data area: 0x10000 (65536) bytes. data_head and data_tail are running totals
// that keep growing; they are reduced modulo this size only when a byte is read.
constexpr size_t DATA_LEN = 0x10000;
constexpr uint32_t ATTR_SIZE = 112;
// A watched ring is looked at again after this long even without a wake-up, so that a wake-up the
// kernel never sends cannot stall the watching.
constexpr int POLL_TIMEOUT_MS = 200;

// Byte offsets of the pid and tid fields in a FORK or EXIT record, counted from the start of its
// 8-byte header.
constexpr size_t TASK_PID = 8;
constexpr size_t TASK_TID = 16;

size_t RingLength()
{
    return static_cast<size_t>(PAGE_SIZE) + DATA_LEN;
}

// A u32 at ring position `position` of a data area of DATA_LEN bytes, read across its end.
uint32_t RingU32(const uint8_t* area, uint64_t position)
{
    uint32_t value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) {
        // Bytes are assembled low byte first. Example: position 0xFFFE reads bytes 0xFFFE and
        // 0xFFFF, then wraps to 0 and 1, and the byte at 0xFFFE lands in bits 0 to 7.
        value |= static_cast<uint32_t>(area[(position + i) % DATA_LEN]) << (8 * i);
    }
    return value;
}

void ReleaseDummy(const std::pair<int, void*>& dummy)
{
    munmap(dummy.second, RingLength());
    close(dummy.first);
}

} // namespace

perf_event_attr TaskDummyAttr()
{
    // The event starts disabled, so InitDummy enables it before mapping. Setting task asks for
    // FORK and EXIT records, and sample_id_all adds the sampled time to those records as well as
    // to samples.
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = ATTR_SIZE;
    attr.config = PERF_COUNT_SW_DUMMY;
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_TIME;
    attr.read_format = PERF_FORMAT_ID;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.task = 1;
    attr.sample_id_all = 1;
    attr.exclude_guest = 1;
    return attr;
}

void ProcessForkStrategy::DoHandler(DummyContext& ctx, bool groupEnable, const std::shared_ptr<EvtList>& evtLeader)
{
    ctx.evtList->AddNewProcess(ctx.pid, groupEnable, evtLeader);
}

// If the eventfd cannot be created, wakeFd is negative, and the destructor and WaitForRecords then
// skip it.
DummyEvent::DummyEvent(std::vector<std::shared_ptr<EvtList>>* evtList, std::vector<int> pids,
                       std::shared_ptr<EventGroupMap> groupInfo)
    : evtList(evtList), pids(std::move(pids)), groupInfo(std::move(groupInfo)),
      wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

DummyEvent::~DummyEvent()
{
    {
        // Both flags change under forkMutex, so ForkLoop cannot test its wait condition between
        // the change and the notify and then sleep forever.
        std::lock_guard<std::mutex> lock(forkMutex);
        closing.store(true);
        running.store(false);
    }
    forkReady.notify_all();
    if (wakeFd >= 0) {
        // Writing to the eventfd ends any poll the reader is sleeping in, so it does not wait out
        // the timeout.
        uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof(one));
    }
    // The reader is joined before dummyMap is released, because it walks those rings.
    if (dummyThread.joinable()) {
        dummyThread.join();
    }
    for (const auto& entry : dummyMap) {
        ReleaseDummy(entry.second);
    }
    dummyMap.clear();
    if (forkThread.joinable()) {
        forkThread.join();
    }
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void DummyEvent::ObserverForkThread()
{
    for (int pid : pids) {
        InitDummy(pid);
    }
    dummyThread = std::thread(&DummyEvent::DummyLoop, this);
    forkThread = std::thread(&DummyEvent::ForkLoop, this);
}

void DummyEvent::InitDummy(int pid)
{
    perf_event_attr attr = TaskDummyAttr();
    // Every record wakes the reader, which sleeps in poll instead of spinning.
    attr.watermark = 1;
    attr.wakeup_watermark = 1;
    int fd = PerfEventOpen(&attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd == -1) {
        return;
    }
    if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
        close(fd);
        return;
    }
    void* ring = mmap(nullptr, RingLength(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) {
        close(fd);
        return;
    }
    // A pid that is already watched keeps its first event; the new one is released at once.
    if (!dummyMap.emplace(pid, std::make_pair(fd, ring)).second) {
        ReleaseDummy({fd, ring});
    }
}

void DummyEvent::HandleDummyData()
{
    // With nothing left to watch, the reader stops; the notify lets ForkLoop drain what is queued
    // and then end.
    if (dummyMap.empty()) {
        {
            std::lock_guard<std::mutex> lock(forkMutex);
            running.store(false);
        }
        forkReady.notify_all();
        return;
    }
    for (const auto& entry : dummyMap) {
        ParseDummyData(entry.second.second, entry.first);
    }
    // Exits found by the parse and by the last poll are dropped only after the walk, so dummyMap
    // does not change while it is iterated.
    ClearExitProcess();
}

void DummyEvent::ParseDummyData(void* ring, int pid)
{
    auto* header = static_cast<perf_event_mmap_page*>(ring);
    const auto* area = static_cast<const uint8_t*>(ring) + PAGE_SIZE;
    // The acquire load of data_head pairs with the kernel's writes, so record bytes below head are
    // visible here.
    const uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
    uint64_t tail = __atomic_load_n(&header->data_tail, __ATOMIC_ACQUIRE);
    bool forked = false;
    while (tail < head) {
        const uint32_t typeAndMisc = RingU32(area, tail);
        const uint32_t sizeWord = RingU32(area, tail + 4);
        const uint32_t type = typeAndMisc;
        // The header's second 32-bit word holds misc in its low 16 bits and size in its high 16
        // bits.
        const uint16_t size = static_cast<uint16_t>(sizeWord >> 16);
        // A record shorter than its header, or one reaching past the head, was not written whole by
        // the kernel: nothing after it can be walked.
        if (size < sizeof(perf_event_header) || size > head - tail) {
            tail = head;
            break;
        }
        // At least 20 bytes are needed to read the tid at offset 16.
        if (size >= TASK_TID + sizeof(uint32_t)) {
            // The tid of every FORK record is queued, with no check of which pid it names. The
            // queue is shared with ForkLoop, hence the lock.
            if (type == PERF_RECORD_FORK) {
                std::lock_guard<std::mutex> lock(forkMutex);
                forkPids.push_back(static_cast<int>(RingU32(area, tail + TASK_TID)));
                forked = true;
            } else if (type == PERF_RECORD_EXIT && static_cast<int>(RingU32(area, tail + TASK_PID)) == pid &&
                       static_cast<int>(RingU32(area, tail + TASK_TID)) == pid) {
                // Only an EXIT whose pid and tid both equal the watched pid counts: when one of
                // its threads exits, the process stays watched.
                exitPids.push_back(pid);
            }
        }
        tail += size;
    }
    // Storing the tail with release semantics hands the consumed bytes back to the kernel. A
    // record cut short above has already moved the tail to head, so the rest of this pass is
    // discarded.
    __atomic_store_n(&header->data_tail, tail, __ATOMIC_RELEASE);
    if (forked) {
        forkReady.notify_one();
    }
}

void DummyEvent::ClearExitProcess()
{
    for (int pid : exitPids) {
        auto found = dummyMap.find(pid);
        if (found != dummyMap.end()) {
            ReleaseDummy(found->second);
            dummyMap.erase(found);
        }
    }
    exitPids.clear();
}

std::pair<bool, std::shared_ptr<EvtList>> DummyEvent::GetEvtGroupState(int groupNo,
                                                                       const std::shared_ptr<EvtList>& list,
                                                                       const std::shared_ptr<EventGroupMap>& groupInfo)
{
    if (groupNo == -1 || groupInfo == nullptr) {
        return {false, nullptr};
    }
    // A lookup that never inserts: the map belongs to the task and is read here from another thread.
    auto found = groupInfo->find(groupNo);
    if (found == groupInfo->end()) {
        return {false, nullptr};
    }
    const EventGroupInfo& group = found->second;
    // Going by the group's uncore bits, state 2 means some but not all of its events are uncore.
    // Such a group attaches without grouping, and so does the leader's own list.
    if (group.evtLeader != list && group.uncoreState != 2) {
        return {true, group.evtLeader};
    }
    return {false, nullptr};
}

void DummyEvent::WaitForRecords()
{
    std::vector<pollfd> fds;
    std::vector<int> watched;
    // fds and watched are filled in the same pass over dummyMap, so fds[i] belongs to watched[i];
    // wakeFd is added last, past the end of watched.
    fds.reserve(dummyMap.size() + 1);
    for (const auto& entry : dummyMap) {
        fds.push_back(pollfd{entry.second.first, POLLIN, 0});
        watched.push_back(entry.first);
    }
    if (wakeFd >= 0) {
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), POLL_TIMEOUT_MS) <= 0) {
        return;
    }
    for (size_t i = 0; i < watched.size(); ++i) {
        // The event of a process that has ended hangs up; its EXIT record may never come (a full
        // ring), and a hung-up descriptor would wake every poll from now on.
        if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
            exitPids.push_back(watched[i]);
        }
    }
}

void DummyEvent::DummyLoop()
{
    while (running.load(std::memory_order_acquire)) {
        HandleDummyData();
        if (running.load(std::memory_order_acquire)) {
            WaitForRecords();
        }
    }
}

void DummyEvent::ForkLoop()
{
    ProcessForkStrategy strategy;
    for (;;) {
        int tid = 0;
        {
            std::unique_lock<std::mutex> lock(forkMutex);
            forkReady.wait(lock, [this] {
                return closing.load() || !forkPids.empty() || !running.load(std::memory_order_acquire);
            });
            // Threads forked before the last watched process ended are still attached; a closing
            // task attaches nothing more.
            if (closing.load() || forkPids.empty()) {
                return;
            }
            // The tid stays at the front of the queue while it is being attached and is popped
            // only afterwards, under the lock again.
            tid = forkPids.front();
        }
        for (const auto& list : *evtList) {
            auto state = GetEvtGroupState(list->groupNo, list, groupInfo);
            DummyContext ctx{list, tid, state.first, state.second};
            strategy.DoHandler(ctx, state.first, state.second);
        }
        std::lock_guard<std::mutex> lock(forkMutex);
        forkPids.pop_front();
    }
}

} // namespace SORVANT_PMU
