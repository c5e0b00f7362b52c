/*
 * Checks the perf ring reader against a ring built by hand in anonymous memory, where the test
 * plays the kernel: it writes records and moves data_head itself. Each test writes, starts a pass
 * with RingbufferReadInit, takes records one at a time with ReadEvent, and hands space back
 * through data_tail with PerfMmapConsume or PerfMmapReadDone, which it then inspects. The cases
 * cover an empty ring, records and headers split by the end of the data area, a record only partly
 * published, a reader a full ring behind, and a header claiming less than its own size. A last
 * test checks SampleCallChainFits against call-chain counts.
 */
#include "pmu/sample_process.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace SORVANT_PMU;

namespace
{

// The header page and each data page use the system's page size, so the layout matches what mmap
// gives on this machine.
const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A ring in anonymous memory laid out as the kernel maps one: a header page, then `dataPages` pages
// of data. The test plays the kernel: it writes records at the head and publishes it.
class HandMadeRing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One header page plus the data pages: with 4096-byte pages and 2 data pages, 3 * 4096 =
        // 12288 bytes.
        map.length = PAGE * (1 + dataPages);
        map.base = mmap(nullptr, map.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map.base, MAP_FAILED);
        // A page size times 2 is a power of two, so head & mask gives the offset in the data area:
        // 8192 bytes of data give a mask of 8191.
        map.mask = PAGE * dataPages - 1;
    }

    perf_event_mmap_page* Header() { return static_cast<perf_event_mmap_page*>(map.base); }
    char* Data() { return static_cast<char*>(map.base) + PAGE; }

    // A record of `size` bytes whose body bytes count up from `seed`.
    static std::vector<char> Record(uint32_t type, uint16_t size, char seed = 0)
    {
        perf_event_header header{type, 0, size};
        // At least a header's worth of bytes, so a record claiming 4 bytes still carries the whole
        // 8-byte header.
        std::vector<char> bytes(std::max<size_t>(size, sizeof(header)));
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Body bytes run seed, seed + 1, ..., so a read that took stale or neighbouring bytes
            // compares unequal.
            bytes[i] = static_cast<char>(seed + i);
        }
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    }

    // Writes at the head, wrapping the end of the data area; publishes the head when asked.
    void Write(const std::vector<char>& bytes, bool publish = true)
    {
        for (char byte : bytes) {
            // Only the offset wraps; head itself keeps growing, as the kernel's does.
            Data()[head & map.mask] = byte;
            ++head;
        }
        if (publish) {
            Header()->data_head = head;
        }
    }

    // Copies header.size bytes from where ReadEvent handed the record out.
    std::vector<char> Bytes(const PerfEvent* event) const
    {
        auto* bytes = reinterpret_cast<const char*>(event);
        return std::vector<char>(bytes, bytes + event->header.size);
    }

    // Read by SetUp to size the mapping and the mask.
    unsigned dataPages = 2;
    PerfMmap map;
    // The writer's unmasked position, published as data_head.
    uint64_t head = 0;
};

} // namespace

TEST_F(HandMadeRing, EmptyRingHasNoRecord)
{
    ASSERT_EQ(RingbufferReadInit(map), 0);
    EXPECT_EQ(ReadEvent(map), nullptr);
    PerfMmapReadDone(map);
    // With nothing written, ending the pass leaves the tail at 0.
    EXPECT_EQ(Header()->data_tail, 0u);
}

TEST_F(HandMadeRing, RecordsAreReadInOrderAndHandedBack)
{
    auto first = Record(PERF_RECORD_SAMPLE, 96, 1);
    auto second = Record(PERF_RECORD_COMM, 40, 2);
    Write(first);
    Write(second);
    ASSERT_EQ(RingbufferReadInit(map), 0);
    PerfEvent* event = ReadEvent(map);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Bytes(event), first);
    PerfMmapConsume(map);
    // Consuming moves the tail to the end of the first record before the pass ends.
    EXPECT_EQ(Header()->data_tail, 96u);
    event = ReadEvent(map);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Bytes(event), second);
    EXPECT_EQ(ReadEvent(map), nullptr);
    PerfMmapReadDone(map);
    // Ending the pass moves the tail past the second record: 96 + 40 = 136.
    EXPECT_EQ(Header()->data_tail, 136u);
}

TEST_F(HandMadeRing, WrappingRecordIsCopiedWhole)
{
    // Records larger than a page wrap too; every byte must come from this record, not older data.
    std::memset(Data(), 0x5a, PAGE * dataPages);
    // Start 1000 bytes before the end of the data area; tail and map.prev are set to the same
    // place so the ring starts out empty from the reader's side.
    head = map.mask + 1 - 1000;
    Header()->data_tail = head;
    map.prev = head;
    // Each record starts where the previous one ended, so the first wraps from 1000 bytes before
    // the end and the others start wherever it left the head.
    for (uint16_t size : {uint16_t(8000), uint16_t(4176 + 8), uint16_t(64)}) {
        auto record = Record(PERF_RECORD_SAMPLE, size, static_cast<char>(size));
        Write(record);
        ASSERT_EQ(RingbufferReadInit(map), 0);
        PerfEvent* event = ReadEvent(map);
        ASSERT_NE(event, nullptr) << size;
        EXPECT_EQ(Bytes(event), record) << size;
        PerfMmapReadDone(map);
    }
}

TEST_F(HandMadeRing, HeaderSplitAtTheEndIsReadAcrossIt)
{
    // Four bytes before the end, so the 8-byte header itself is split across the end of the data
    // area.
    head = map.mask + 1 - 4;
    Header()->data_tail = head;
    map.prev = head;
    auto record = Record(PERF_RECORD_FORK, 48, 3);
    Write(record);
    ASSERT_EQ(RingbufferReadInit(map), 0);
    PerfEvent* event = ReadEvent(map);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Bytes(event), record);
}

TEST_F(HandMadeRing, RecordNotYetCompleteIsReadByALaterPass)
{
    auto whole = Record(PERF_RECORD_SAMPLE, 64, 4);
    auto partial = Record(PERF_RECORD_SAMPLE, 128, 5);
    Write(whole);
    // The head covers only the first half of the next record.
    Write(std::vector<char>(partial.begin(), partial.begin() + 64));
    ASSERT_EQ(RingbufferReadInit(map), 0);
    ASSERT_NE(ReadEvent(map), nullptr);
    EXPECT_EQ(ReadEvent(map), nullptr);
    PerfMmapReadDone(map);
    // Only the whole 64-byte record is handed back; the tail stops where the half-published one
    // begins.
    EXPECT_EQ(Header()->data_tail, 64u);

    // Publishing the rest completes the record; the next pass reads it from offset 64.
    Write(std::vector<char>(partial.begin() + 64, partial.end()));
    ASSERT_EQ(RingbufferReadInit(map), 0);
    PerfEvent* event = ReadEvent(map);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Bytes(event), partial);
}

TEST_F(HandMadeRing, ReaderAFullRingBehindStartsAtTheHead)
{
    // With the tail at 0 and the head three ring sizes on, the reader is over a full ring behind:
    // Init moves the tail to the head, and the record written before it is skipped.
    head = 3 * (map.mask + 1);
    Write(Record(PERF_RECORD_SAMPLE, 64));
    ASSERT_EQ(RingbufferReadInit(map), 0);
    EXPECT_EQ(Header()->data_tail, head);
    EXPECT_EQ(ReadEvent(map), nullptr);
    auto next = Record(PERF_RECORD_COMM, 32, 6);
    Write(next);
    PerfEvent* event = ReadEvent(map);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Bytes(event), next);
}

TEST_F(HandMadeRing, HeaderSmallerThanItselfEndsThePass)
{
    // A header claiming 4 bytes, below its own 8, followed by 60 zero bytes: the pass stops there
    // and hands out nothing.
    Write(Record(PERF_RECORD_SAMPLE, 4));
    Write(std::vector<char>(60));
    ASSERT_EQ(RingbufferReadInit(map), 0);
    EXPECT_EQ(ReadEvent(map), nullptr);
}

TEST(SampleLayout, CallChainMustFitTheRecord)
{
    // 72 bytes ahead of the chain plus room for three 8-byte entries.
    std::vector<char> sample(72 + 3 * 8);
    // 1 << 61 entries of 8 bytes come to 2^64 bytes, which is zero once wrapped in 64 bits; such a
    // count must still be rejected, as must ~0.
    const std::pair<uint64_t, bool> cases[] = {{0, true}, {3, true}, {4, false}, {~0ull, false}, {1ull << 61, false}};
    for (const auto& [nr, fits] : cases) {
        std::memcpy(sample.data() + SAMPLE_CALLCHAIN_NR, &nr, sizeof(nr));
        uint64_t found = 0;
        EXPECT_EQ(SampleCallChainFits(sample.data(), sample.size(), found), fits) << nr;
    }
    uint64_t found = 0;
    // A buffer of 71 bytes, shorter than the 72 ahead of the chain, fails whatever the count.
    EXPECT_FALSE(SampleCallChainFits(sample.data(), 71, found));
}
