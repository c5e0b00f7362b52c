/*
 * Reads a perf ring buffer: it maps the header page plus a power-of-two data area, then walks the
 * records between the consumed position and the kernel's head. A pass starts with
 * RingbufferReadInit, takes records one at a time with ReadEvent, and hands space back with
 * PerfMmapConsume or PerfMmapReadDone. The head is read with acquire ordering and the tail is
 * stored with release ordering; these are the two halves of the handshake with the kernel writer.
 */
#include "pmu/sample_process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "pmu/evt.h"

namespace SORVANT_PMU
{
namespace
{

constexpr int MAP_FAILED_CODE = 9999;

perf_event_mmap_page* Header(const PerfMmap& map)
{
    return static_cast<perf_event_mmap_page*>(map.base);
}

const char* DataArea(const PerfMmap& map)
{
    // The data area begins one page after the header page, matching the layout PerfMmapMap maps.
    static const long pageSize = sysconf(_SC_PAGESIZE);
    return static_cast<const char*>(map.base) + pageSize;
}

// The head the kernel published, with every record before it visible to this thread.
uint64_t ReadHead(const PerfMmap& map)
{
    uint64_t head = ReadOnce(&Header(map)->data_head);
    // Without the acquire fence, record bytes before the head could be read before the kernel's
    // writes to them are visible.
    std::atomic_thread_fence(std::memory_order_acquire);
    return head;
}

} // namespace

bool SampleCallChainFits(const char* sample, size_t size, uint64_t& nr)
{
    if (size < SAMPLE_CALLCHAIN_IPS) {
        return false;
    }
    std::memcpy(&nr, sample + SAMPLE_CALLCHAIN_NR, sizeof(nr));
    return nr <= (size - SAMPLE_CALLCHAIN_IPS) / sizeof(uint64_t);
}

PerfMmap::~PerfMmap()
{
    PerfMmapUnmap(*this);
}

int PerfMmapMap(PerfMmap& map, int fd, unsigned dataPages)
{
    static const long pageSize = sysconf(_SC_PAGESIZE);
    size_t dataSize = static_cast<size_t>(dataPages) * static_cast<size_t>(pageSize);
    // The size must be a power of two so that position & mask wraps positions. For example, 128
    // pages of 4096 bytes give 524288 bytes and mask 524287, and 528384 bytes are mapped with the
    // header page; 0 or 3 pages fail.
    if (dataPages == 0 || (dataSize & (dataSize - 1)) != 0) {
        return MAP_FAILED_CODE;
    }
    map.mask = dataSize - 1;
    map.prev = 0;
    size_t length = dataSize + static_cast<size_t>(pageSize);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        map.base = nullptr;
        return MAP_FAILED_CODE;
    }
    map.base = base;
    map.length = length;
    map.fd = fd;
    return 0;
}

void PerfMmapUnmap(PerfMmap& map)
{
    if (map.base != nullptr) {
        munmap(map.base, map.length);
        map.base = nullptr;
        map.length = 0;
    }
}

int RingbufferReadInit(PerfMmap& map)
{
    uint64_t head = ReadHead(map);
    map.start = map.prev;
    map.end = head;
    uint64_t unread = map.end - map.start;
    // With flush at its default of 0 this check never fails, since unread is unsigned.
    if (unread < map.flush) {
        return MAP_FAILED_CODE;
    }
    if (unread > map.mask + 1) {
        // The kernel never overwrites unread data, so this only follows a lost tail; what lies
        // behind the head cannot be told apart from older records any more.
        map.prev = head;
        map.start = head;
        PerfMmapConsume(map);
    }
    return 0;
}

void CopyDataInWhileLoop(PerfMmap& map, uint64_t position, const char* dataArea, size_t length)
{
    // For example, with a 4096-byte area, position 4090 and length 16 copy 6 bytes from offset
    // 4090 and then 10 bytes from offset 0.
    length = std::min(length, sizeof(map.eventCopy));
    size_t copied = 0;
    while (copied < length) {
        uint64_t offset = position & map.mask;
        size_t chunk = std::min<size_t>(length - copied, map.mask + 1 - offset);
        std::memcpy(map.eventCopy + copied, dataArea + offset, chunk);
        copied += chunk;
        position += chunk;
    }
}

PerfEvent* ReadEvent(PerfMmap& map)
{
    map.end = ReadHead(map);
    uint64_t available = map.end - map.start;
    if (available < sizeof(perf_event_header)) {
        return nullptr;
    }
    const char* data = DataArea(map);
    uint64_t offset = map.start & map.mask;
    // The header itself may straddle the end of the data area.
    perf_event_header header{};
    if (offset + sizeof(header) <= map.mask + 1) {
        std::memcpy(&header, data + offset, sizeof(header));
    } else {
        CopyDataInWhileLoop(map, map.start, data, sizeof(header));
        std::memcpy(&header, map.eventCopy, sizeof(header));
    }
    size_t size = header.size;
    // A size smaller than a header or larger than what the kernel has published means the record
    // is not whole yet. Nothing is advanced, so the record is tried again on the next pass.
    if (size < sizeof(perf_event_header) || size > available) {
        return nullptr;
    }
    PerfEvent* event = nullptr;
    // The result points either into the ring or into eventCopy. It stays valid only until the next
    // ReadEvent, which may overwrite eventCopy, and until its space is consumed back to the
    // kernel.
    if (offset + size > map.mask + 1) {
        CopyDataInWhileLoop(map, map.start, data, size);
        event = reinterpret_cast<PerfEvent*>(map.eventCopy);
    } else {
        event = reinterpret_cast<PerfEvent*>(const_cast<char*>(data) + offset);
    }
    map.start += size;
    // prev moves here, but the kernel only sees it once PerfMmapConsume publishes it as data_tail.
    map.prev = map.start;
    return event;
}

void PerfMmapConsume(PerfMmap& map)
{
    // The release store orders the reads of consumed records before the kernel may reuse their
    // space.
    __atomic_store_n(&Header(map)->data_tail, map.prev, __ATOMIC_RELEASE);
}

void PerfMmapReadDone(PerfMmap& map)
{
    PerfMmapConsume(map);
}

} // namespace SORVANT_PMU
