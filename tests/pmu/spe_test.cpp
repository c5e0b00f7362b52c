/*
 * Tests the SPE packet decoder, the SPE clock conversion, the context-switch lookup and the Spe
 * collector's open, enable, read and close cycle against a simulated PMU. Packet tests build byte
 * streams with SpePacketWriter or EncodeSpeSample and run them through the Decode helper. Clock
 * tests hand filled perf_event_mmap_page headers to ReadSpeClock. SimSpeTest opens the SPE event
 * and its software dummy companion on CPU 0 and pushes aux data and switch, fork or mmap records
 * into the simulated rings. It then runs Cycle (Disable, Read, Enable) and checks the records
 * grouped by thread in pidRecords, so every fixture test opens and enables before pushing data.
 */
#include "pmu/spe.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pmu/pcerr.h"
#include "tests/pmu/sim_pmu_fixture.h"
#include "symbol/symbol_resolve.h"

using simpmu::SpeAddress;
using simpmu::SpeCounter;
using simpmu::SpePacketWriter;
using SORVANT_PMU::ProcMap;

namespace
{

// The value the decoder leaves in tid or pid when no packet of the record set them.
constexpr uint64_t ALL_ONES = ~0ULL;

// Returns the records SpeGetRecord fills from the bytes, at most `remaining` of them; `consumed`,
// when given, receives how many bytes those whole records took.
std::vector<SpeRecord> Decode(const std::vector<uint8_t>& bytes, int remaining = 16, size_t* consumed = nullptr)
{
    // Sixteen fixed slots, so callers keep `remaining` at 16 or below.
    std::vector<SpeRecord> records(16);
    SpeRecord* end = SpeGetRecord(bytes.data(), bytes.data() + bytes.size(), records.data(), remaining, consumed);
    // SpeGetRecord returns one past the last slot it wrote, so the difference is the record count.
    records.resize(static_cast<size_t>(end - records.data()));
    return records;
}

// Concatenates the byte vectors in the order given, used to lay several encoded samples back to
// back.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

} // namespace

TEST(SpePackets, EveryKnownPacketKindIsDecodedOrSkippedByItsLength)
{
    // Packets with no field of their own sit between the fields: a wrong length for any of them
    // would misread the packets after it.
    auto bytes = SpePacketWriter()
                     .Context(4242)
                     .Padding()
                     .Pc(0x400123)
                     .OperationType(1, 0x02)
                     .Events(0x1234, 2)
                     .DataSource(0x7, 2)
                     .Counter(SpeCounter::TOTAL_LATENCY, 90)
                     .Address(SpeAddress::BRANCH_TARGET, 0xdead)
                     .DataVa(0x7fff12345678)
                     .DataPa(0x80001000)
                     .Timestamp(777)
                     .Bytes();
    // Headers the decoder does not know take one byte each.
    bytes.insert(bytes.end(), {0x20, 0x45, 0xff, 0x05});
    // Events packets with 1-, 4- and 8-byte payloads, each closed by End, so a wrong payload width
    // for any of them would shift every record after it.
    auto more = SpePacketWriter().Events(0x2, 1).End().Events(0x10000, 4).End().Events(1ULL << 40, 8).End().Bytes();
    bytes.insert(bytes.end(), more.begin(), more.end());

    auto records = Decode(bytes);
    // The 0x1234 event surviving in the first record shows it closed before the Events packet of
    // the second, despite the four unknown header bytes between them.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].tid, 4242u);
    // The Context packet gives only the thread; pid stays unset.
    EXPECT_EQ(records[0].pid, ALL_ONES);
    EXPECT_EQ(records[0].pc, 0x400123u);
    EXPECT_EQ(records[0].event, 0x1234u);
    EXPECT_EQ(records[0].va, 0x7fff12345678u);
    EXPECT_EQ(records[0].pa, 0x80001000u);
    EXPECT_EQ(records[0].timestamp, 777u);
    // A new record starts with no thread and none of the previous record's fields.
    EXPECT_EQ(records[1].tid, ALL_ONES);
    EXPECT_EQ(records[1].pc, 0u);
    EXPECT_EQ(records[1].event, 0x2u);
    EXPECT_EQ(records[2].event, 0x10000u);
    EXPECT_EQ(records[3].event, 1ULL << 40);
}

TEST(SpePackets, AddressTopByteRules)
{
    struct Case {
        const char* what;
        SpeAddress index;
        uint64_t payload;
        uint64_t pc;
        uint64_t va;
        uint64_t pa;
    };
    // The expected top byte depends on the address kind: a data VA payload 0x00f0000012345678 is
    // expected as 0xfff0000012345678, a tagged 0x5a00ffff12345678 as 0x0000ffff12345678, and a PA
    // payload 0x80f0000012345678 loses its top byte to 0x00f0000012345678.
    const Case cases[] = {
        {"kernel data address", SpeAddress::DATA_VA, 0x00f0000012345678, 0, 0xfff0000012345678, 0},
        {"tagged user data address", SpeAddress::DATA_VA, 0x5a00ffff12345678, 0, 0x0000ffff12345678, 0},
        {"kernel instruction address with its level bits", SpeAddress::PC, 0xc0fffffe00001234, 0xfffffffe00001234, 0,
         0},
        {"physical address keeps a zero top byte", SpeAddress::DATA_PA, 0x80f0000012345678, 0, 0, 0x00f0000012345678},
        {"previous branch target carries nothing", SpeAddress::PREV_BRANCH_TARGET, 0x1234, 0, 0, 0},
    };
    // Each case is one Address packet closed by End, so it must yield exactly one record with only
    // the expected field set.
    for (const auto& c : cases) {
        auto records = Decode(SpePacketWriter().Address(c.index, c.payload).End().Bytes());
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].pc, c.pc) << c.what;
        EXPECT_EQ(records[0].va, c.va) << c.what;
        EXPECT_EQ(records[0].pa, c.pa) << c.what;
    }
}

TEST(SpePackets, RecordsEndAtTheBytesOrTheSlots)
{
    simpmu::SpeSample sample;
    sample.context = 7;
    sample.va = 0x1000;
    const auto one = simpmu::EncodeSpeSample(sample);
    const auto three = Join({one, one, one});

    size_t consumed = 0;
    // With two slots the decoder stops after two records, and `consumed` counts only their bytes,
    // so a caller can resume at the third.
    EXPECT_EQ(Decode(three, 2, &consumed).size(), 2u);
    EXPECT_EQ(consumed, 2 * one.size());
    // Zero slots and empty input both give no records.
    EXPECT_TRUE(Decode(three, 0).empty());
    EXPECT_TRUE(Decode({}).empty());

    // Every cut inside the last record, including inside a packet's payload, leaves it uncounted and
    // reads nothing past the end.
    for (size_t cut = 1; cut < one.size(); ++cut) {
        // Removing 1 to size-1 bytes leaves the third record partial; it must be dropped and
        // `consumed` must stop at the end of the second.
        std::vector<uint8_t> bytes(three.begin(), three.end() - static_cast<long>(cut));
        auto records = Decode(bytes, 16, &consumed);
        EXPECT_EQ(records.size(), 2u) << cut;
        EXPECT_EQ(consumed, 2 * one.size()) << cut;
    }
}

TEST(SpeClock, ConversionFollowsTheRingHeaderFormula)
{
    struct Case {
        uint64_t raw;
        SpeClock clock;
        uint64_t expected;
    };
    // Fields are {timeZero, timeMult, timeShift}; e.g. {500, 3, 0} turns 1000 into 500 + 1000 * 3
    // = 3500. In the last case (2^40 + 1) >> 32 = 256, 256 * 2^31 = 2^39 and (1 * 2^31) >> 32 = 0,
    // giving 2^39, whereas raw * mult taken whole would need 71 bits.
    const Case cases[] = {
        {1000, {0, 1, 0}, 1000},
        {1000, {500, 3, 0}, 3500},
        // (1000 >> 2) * 5 + ((1000 & 3) * 5 >> 2) = 1250 + 0; (1003 >> 2) * 5 + (3 * 5 >> 2) = 1250 + 3
        {1000, {10, 5, 2}, 1260},
        {1003, {10, 5, 2}, 1263},
        {(1ULL << 40) + 1, {0, 1u << 31, 32}, (1ULL << 39)},
    };
    // Every case runs through the same conversion; the raw value tags the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertSpeTime(c.raw, c.clock), c.expected) << c.raw;
    }
}

TEST(SpeClock, TheSequenceLockMustSettleAndTheHeaderOfferTimeZero)
{
    perf_event_mmap_page header{};
    header.cap_user_time_zero = 1;
    header.time_zero = 100;
    header.time_mult = 3;
    header.time_shift = 1;
    header.lock = 4;
    SpeClock clock;
    // An even lock with cap_user_time_zero set is read as settled and the three conversion fields
    // are copied out.
    ASSERT_TRUE(ReadSpeClock(&header, clock));
    EXPECT_EQ(clock.timeZero, 100u);
    EXPECT_EQ(clock.timeMult, 3u);
    EXPECT_EQ(clock.timeShift, 1u);

    header.lock = 5; // a writer that never finishes
    EXPECT_FALSE(ReadSpeClock(&header, clock));
    // Even with a settled lock, a header that does not offer time_zero gives no clock.
    header.lock = 6;
    header.cap_user_time_zero = 0;
    EXPECT_FALSE(ReadSpeClock(&header, clock));
}

TEST(SpeClock, ReadsDuringUpdatesNeverMixTwoConversions)
{
    perf_event_mmap_page header{};
    header.cap_user_time_zero = 1;
    header.time_mult = 2;
    header.time_zero = 1;
    std::atomic<bool> done{false};
    // Each update keeps time_zero = time_mult / 2, so a read that mixes two updates shows.
    std::thread writer([&header, &done] {
        // Each update sets time_mult to 2i and time_zero to i between an odd and an even lock
        // value, matching the starting pair 2 and 1.
        for (uint32_t i = 2; i < 20000; ++i) {
            __atomic_add_fetch(&header.lock, 1, __ATOMIC_SEQ_CST);
            __atomic_store_n(&header.time_mult, 2 * i, __ATOMIC_RELAXED);
            __atomic_store_n(&header.time_zero, i, __ATOMIC_RELAXED);
            __atomic_add_fetch(&header.lock, 1, __ATOMIC_SEQ_CST);
        }
        done = true;
    });
    int settled = 0;
    // Keeps reading until the writer is done and at least one read succeeded, so the check runs at
    // least once even if every read during the updates was refused.
    while (!done || settled == 0) {
        SpeClock clock;
        if (ReadSpeClock(&header, clock)) {
            ++settled;
            // A read that took time_mult from one update and time_zero from another would break
            // this ratio.
            ASSERT_EQ(clock.timeZero * 2, clock.timeMult);
        }
    }
    writer.join();
    EXPECT_GT(settled, 0);
}

TEST(SpeSwitchList, EachTimestampTakesTheTaskRunningThen)
{
    // Tasks 10 until 100, 20 until 200, 30 after; entry 3 was never written this read.
    const ContextSwitchData list[] = {{-1, -1, 5}, {10, 10, 100}, {20, 20, 200}, {0, 0, 0}, {30, 30, 300}};
    struct Step {
        uint64_t timestamp;
        int tid;
        int position;
    };
    // Each step gives a timestamp, the thread expected then and the cursor afterwards; at 250
    // entry 2 ended at 200, the all-zero entry 3 is passed over and entry 4 is taken, so the
    // cursor lands on 4 and stays there for later times.
    const Step steps[] = {{50, 10, 1}, {150, 20, 2}, {199, 20, 2}, {250, 30, 4}, {260, 30, 4}, {5000, 30, 4}};
    // The cursor carries over between calls, so timestamps are asked in rising order, starting
    // past entry 0.
    int position = 1;
    for (const auto& step : steps) {
        EXPECT_EQ(SwitchEntryAt(list, &position, step.timestamp).tid, step.tid) << step.timestamp;
        EXPECT_EQ(position, step.position) << step.timestamp;
    }
    const ContextSwitchData empty[] = {{-1, -1, 0}};
    position = 1;
    // A list holding only its leading entry yields tid -1.
    EXPECT_EQ(SwitchEntryAt(empty, &position, 10).tid, -1);
}

namespace
{

// Runs the Spe collector against the simulated PMU of SimPmuFixture, keeping the event ids the
// tests push data into.
class SimSpeTest : public SimPmuFixture
{
protected:
    void SetUp() override
    {
        // SPE sampling with timestamps and physical addresses enabled; the period of 1024 is read
        // back later as sample_period.
        evt.type = simpmu::SPE_PMU_TYPE;
        evt.collectType = SPE_SAMPLING;
        evt.config = SPE_TS_ENABLE | SPE_PA_ENABLE;
        evt.period = 1024;
    }

    // Opens the unit of CPU 0 and finds its two events.
    void Open(Spe& spe)
    {
        ASSERT_EQ(spe.Open(&evt), 0);
        // Both lookups use CPU 0 and -1; a zero id means the event was not opened.
        speId = simpmu::FindEvent(simpmu::SPE_PMU_TYPE, evt.config, 0, -1);
        dummyId = simpmu::FindEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, 0, -1);
        ASSERT_NE(speId, 0u);
        ASSERT_NE(dummyId, 0u);
    }

    // Disables, reads and re-enables, as one read cycle of a list does; returns the records by thread.
    int Cycle(Spe& spe, std::map<int, std::vector<SpeRecord>>& byTid)
    {
        // Read runs with the events disabled, as a list's read cycle does.
        EXPECT_EQ(spe.Disable(), 0);
        int result = spe.Read();
        byTid.clear();
        for (const auto& entry : spe.pidRecords) {
            for (SpeRecord* record : entry.second) {
                // Records are copied out by value before Enable, since Enable empties every group,
                // as the loop below checks.
                byTid[entry.first].push_back(*record);
            }
        }
        EXPECT_EQ(spe.Enable(true), 0);
        for (const auto& entry : spe.pidRecords) {
            EXPECT_TRUE(entry.second.empty()) << "thread " << entry.first;
        }
        return result;
    }

    std::vector<uint8_t> Sample(uint32_t tid, uint64_t va, uint64_t timestamp)
    {
        simpmu::SpeSample sample;
        sample.context = tid;
        sample.va = va;
        // Each field is derived from va so a record can be matched to its sample, e.g. va 0x10
        // gives pa 0x80000010 and pc 0x400010.
        sample.pa = va | 0x80000000;
        sample.pc = 0x400000 + va;
        sample.timestamp = timestamp;
        return simpmu::EncodeSpeSample(sample);
    }

    // A CPU-wide switch record: on a switch-out `other` comes in, on a switch-in it went out.
    bool SwitchAt(bool out, uint32_t other, uint64_t time)
    {
        // Pushes the switch into the dummy companion's ring with pid and tid both set to `other`,
        // timed by the sample id.
        simpmu::SwitchRecord rec;
        rec.out = out;
        rec.nextPrevPid = other;
        rec.nextPrevTid = other;
        simpmu::SampleId sid;
        sid.time = time;
        return simpmu::PushSwitchCpuWide(dummyId, rec, sid);
    }

    // Samples without a Context packet, each with its timestamp as its data address.
    static std::vector<uint8_t> WithoutContext(std::initializer_list<uint64_t> times)
    {
        std::vector<uint8_t> bytes;
        for (uint64_t time : times) {
            simpmu::SpeSample sample;
            // The data address equals the timestamp so a test can tell which thread each sample
            // was given.
            sample.va = time;
            sample.timestamp = time;
            auto one = simpmu::EncodeSpeSample(sample);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    }

    // Event handed to Spe::Open, filled by SetUp.
    PmuEvt evt;
    // Process map handed to every Spe; the fork test checks what Read adds to it.
    ProcMap procMap;
    // Ids of the SPE and dummy events, set by Open; zero until then.
    uint64_t speId = 0;
    uint64_t dummyId = 0;
};

} // namespace

TEST_F(SimSpeTest, OpensBothEventsAndGroupsConvertedRecordsByThread)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    auto info = simpmu::Info(speId);
    EXPECT_EQ(info.attr.sample_period, 1024u);
    // Only the thread id is requested for samples.
    EXPECT_EQ(info.attr.sample_type, static_cast<uint64_t>(PERF_SAMPLE_TID));
    EXPECT_TRUE(info.attr.disabled);
    EXPECT_TRUE(info.auxMapped);
    EXPECT_TRUE(simpmu::Info(dummyId).attr.context_switch);
    // Both events are opened disabled and only Enable turns them on.
    EXPECT_FALSE(info.enabled);

    ASSERT_EQ(spe.Enable(true), 0);
    EXPECT_TRUE(simpmu::Info(speId).enabled);
    EXPECT_TRUE(simpmu::Info(dummyId).enabled);
    // With time zero 1000, mult 3 and shift 1, a raw timestamp of 100 converts to 1000 + (100 * 3
    // >> 1) = 1150, and 200 to 1300.
    simpmu::SetTimeConversion(speId, {1000, 3, 1, true});
    ASSERT_TRUE(simpmu::PushAux(speId, Join({Sample(11, 0x10, 100), Sample(12, 0x20, 200), Sample(11, 0x30, 300)})));

    std::map<int, std::vector<SpeRecord>> byTid;
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid.size(), 2u);
    ASSERT_EQ(byTid[11].size(), 2u);
    EXPECT_EQ(byTid[11][0].va, 0x10u);
    EXPECT_EQ(byTid[11][0].pa, 0x80000010u);
    EXPECT_EQ(byTid[11][0].pc, 0x400010u);
    EXPECT_EQ(byTid[11][0].cpu, 0);
    EXPECT_EQ(byTid[11][0].timestamp, 1000u + 150);
    EXPECT_EQ(byTid[11][1].va, 0x30u);
    EXPECT_EQ(byTid[12][0].timestamp, 1000u + 300);

    // What was read is handed back: the next cycle sees only the new data.
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(13, 0x40, 400)));
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid.size(), 1u);
    EXPECT_EQ(byTid[13].size(), 1u);
    // The read hands back all of the aux data it decoded by moving aux_tail up to aux_head.
    EXPECT_EQ(simpmu::RingHeader(speId)->aux_tail, simpmu::RingHeader(speId)->aux_head);
    // Groups of threads that had nothing in a read go (ended threads do not pile up); the group of one
    // that had records stays, emptied, and a thread that comes back gets only its new records.
    EXPECT_EQ(spe.pidRecords.size(), 1u);
    EXPECT_EQ(spe.pidRecords.count(13), 1u);
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(11, 0x50, 500)));
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid.size(), 1u);
    ASSERT_EQ(byTid[11].size(), 1u);
    EXPECT_EQ(byTid[11][0].va, 0x50u);
    EXPECT_EQ(spe.pidRecords.size(), 1u);
    EXPECT_EQ(spe.pidRecords.count(11), 1u);
}

TEST_F(SimSpeTest, StatusBitsGateEveryOperation)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    // Before Open each call fails with its own code: 1025 for Enable, 1026 for Disable, 9999 for
    // Read; Close returns 1.
    EXPECT_EQ(spe.Enable(false), 1025);
    EXPECT_EQ(spe.Disable(), 1026);
    EXPECT_EQ(spe.Read(), 9999);
    EXPECT_EQ(spe.Close(), 1);
    Open(spe);
    EXPECT_EQ(spe.Open(&evt), 0); // already open: nothing more is opened
    // The repeated Open leaves a single SPE event in the simulator.
    EXPECT_EQ(simpmu::FindEvents({simpmu::SPE_PMU_TYPE, {}, {}, {}}).size(), 1u);
    EXPECT_EQ(spe.Disable(), 0);
    // The status is a set of flags; Disable replaces ENABLED with DISABLED.
    EXPECT_EQ(spe.status, Spe::OPENED | Spe::DISABLED);
    ASSERT_EQ(spe.Read(), 0);
    EXPECT_TRUE(spe.HaveRead());
    ASSERT_EQ(spe.Enable(false), 0);
    EXPECT_EQ(spe.status, Spe::OPENED | Spe::ENABLED);

    // A failing ioctl leaves the status as it was.
    simpmu::FailIoctl({simpmu::SPE_PMU_TYPE, {}, {}, {}}, PERF_EVENT_IOC_DISABLE, EIO);
    // The disable ioctl fails with EIO and Disable returns its error code.
    EXPECT_EQ(spe.Disable(), 1026);
    EXPECT_EQ(spe.status, Spe::OPENED | Spe::ENABLED);
}

TEST_F(SimSpeTest, FailedOpensReleaseWhatTheyOpenedAndCloseReopenFreesOnce)
{
    struct Case {
        const char* what;
        std::function<void()> inject;
        int code;
    };
    // Each case makes one open or mmap fail and gives the code Open must return: 1012 for a busy
    // unit, 1011 for no permission and 1008 for the mapping and companion failures.
    const Case cases[] = {
        {"SPE unit busy",
         [] {
             simpmu::FailOpen({simpmu::SPE_PMU_TYPE, {}, {}, {}}, EBUSY);
         },
         1012},
        {"no permission",
         [] {
             simpmu::FailOpen({simpmu::SPE_PMU_TYPE, {}, {}, {}}, EACCES);
         },
         1011},
        {"SPE ring not mapped",
         [] {
             simpmu::FailMmap({simpmu::SPE_PMU_TYPE, {}, {}, {}}, ENOMEM);
         },
         1008},
        {"companion event refused",
         [] {
             simpmu::FailOpen({PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, {}, {}}, EINVAL);
         },
         1008},
        {"companion ring not mapped",
         [] {
             simpmu::FailMmap({PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, {}, {}}, ENOMEM);
         },
         1008},
    };
    for (const auto& c : cases) {
        Spe spe(0, SYMBOL_NONE, &procMap);
        c.inject();
        EXPECT_EQ(spe.Open(&evt), c.code) << c.what;
        // A failed Open leaves no status bits, and the empty leak report shows every descriptor
        // and mapping it had made was released.
        EXPECT_EQ(spe.status, Spe::NONE) << c.what;
        EXPECT_EQ(simpmu::LeakReport(), "") << c.what;
        // Faults are cleared so the next case fails only on its own injection.
        simpmu::ClearFaults();
    }
    PmuEvt missing = evt;
    // A PMU type the simulator does not know fails Open with 1008.
    missing.type = ~0ULL;
    Spe unavailable(0, SYMBOL_NONE, &procMap);
    EXPECT_EQ(unavailable.Open(&missing), 1008);

    // Close, open again and destroy: every descriptor and mapping is released exactly once.
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    // Close releases everything, as the empty leak report below confirms, and the same object can
    // be opened again.
    EXPECT_EQ(spe.Close(), 1);
    EXPECT_EQ(simpmu::LeakReport(), "");
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
}

TEST_F(SimSpeTest, DataWrappingTheAuxAreaIsDecodedInOrderWithTheCutRecordJoined)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    // Fill most of the area and read it, so that the next data wraps the end.
    const auto sample = Sample(21, 0x1, 1);
    // Fills the aux area with whole samples to within roughly 100 bytes of its end.
    const size_t firstCount = (SPE_AUX_LEN - 100) / sample.size();
    std::vector<uint8_t> first;
    for (size_t i = 0; i < firstCount; ++i) {
        first.insert(first.end(), sample.begin(), sample.end());
    }
    ASSERT_TRUE(simpmu::PushAux(speId, first));
    std::map<int, std::vector<SpeRecord>> byTid;
    // Reading hands the first batch back, so the next data starts at firstCount * sample.size()
    // and wraps the end.
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid[21].size(), firstCount);

    std::vector<uint8_t> second;
    for (uint64_t i = 0; i < 10; ++i) {
        auto bytes = Sample(22, 0x100 + i, 1000 + i);
        second.insert(second.end(), bytes.begin(), bytes.end());
    }
    // Bytes left before the end of the area; the checks below make sure the second batch runs past
    // it and that the end falls inside a record.
    const size_t toTheEnd = SPE_AUX_LEN - firstCount * sample.size();
    ASSERT_LT(toTheEnd, second.size());
    ASSERT_NE(toTheEnd % sample.size(), 0u); // the end cuts a record in two
    ASSERT_TRUE(simpmu::PushAux(speId, second));
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid.size(), 1u);
    ASSERT_EQ(byTid[22].size(), 10u);
    // The ten records come back in order with the one split by the wrap joined whole.
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(byTid[22][i].va, 0x100 + i);
        EXPECT_EQ(byTid[22][i].timestamp, 1000 + i);
    }
}

TEST_F(SimSpeTest, AReadKeepsAtMostTheRecordCapAndDiscardsTheRest)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    // The shortest records: one End packet each, all of them without a thread.
    ASSERT_TRUE(simpmu::PushAux(speId, std::vector<uint8_t>(SPE_MAX_RECORDS + 5000, 0x01)));
    std::map<int, std::vector<SpeRecord>> byTid;
    ASSERT_EQ(Cycle(spe, byTid), 0);
    size_t total = 0;
    for (const auto& entry : byTid) {
        total += entry.second.size();
    }
    // Only SPE_MAX_RECORDS of them are kept.
    EXPECT_EQ(total, static_cast<size_t>(SPE_MAX_RECORDS));
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(5, 0x5, 5)));
    // The next cycle sees only the new sample, so the 5000 records beyond the cap were discarded
    // rather than left in the ring.
    ASSERT_EQ(Cycle(spe, byTid), 0);
    ASSERT_EQ(byTid.size(), 1u);
    EXPECT_EQ(byTid[5].size(), 1u);
}

TEST_F(SimSpeTest, RecordsWithoutAContextTakeTheThreadOfTheSwitchRecords)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    // Task 31 runs until 100, task 32 until 200, task 33 after.
    ASSERT_TRUE(SwitchAt(true, 32, 100));
    ASSERT_TRUE(SwitchAt(false, 31, 100));
    ASSERT_TRUE(SwitchAt(true, 33, 200));
    ASSERT_TRUE(SwitchAt(false, 32, 200));
    std::vector<uint8_t> bytes = WithoutContext({50, 150, 250});
    const auto withContext = Sample(34, 0x99, 260);
    bytes.insert(bytes.end(), withContext.begin(), withContext.end());
    ASSERT_TRUE(simpmu::PushAux(speId, bytes));
    // The warning store is cleared so the warning checked below comes from this read.
    pcerr::SetWarn(0);
    std::map<int, std::vector<SpeRecord>> byTid;
    ASSERT_EQ(Cycle(spe, byTid), 0);
    EXPECT_EQ(GetWarn(), 1000);
    EXPECT_STREQ(GetWarnMsg(), "Some SPE context packets are not found in the traces.");
    ASSERT_EQ(byTid[31].size(), 1u);
    EXPECT_EQ(byTid[31][0].va, 50u);
    // The switch record gives the pid as well as the thread.
    EXPECT_EQ(byTid[31][0].pid, 31u);
    ASSERT_EQ(byTid[32].size(), 1u);
    EXPECT_EQ(byTid[32][0].va, 150u);
    ASSERT_EQ(byTid[33].size(), 1u);
    EXPECT_EQ(byTid[33][0].va, 250u);
    ASSERT_EQ(byTid[34].size(), 1u);
    // The sample with its own Context packet keeps its thread 34, and its pid stays unset because
    // Context gives only the thread.
    EXPECT_EQ(byTid[34][0].pid, ALL_ONES);
}

TEST_F(SimSpeTest, ForksOfAWatchedProcessJoinTheThreadMap)
{
    const int self = getpid();
    // Registers this process so that forks in it are treated as watched.
    procMap[self] = std::shared_ptr<ProcTopology>(GetProcTopology(self), FreeProcTopo);
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> tid{0};
    // A real thread, so that the tid in the fork record exists when the read looks it up.
    std::thread thread([&] {
        tid = gettid();
        while (!stop) {
            std::this_thread::yield();
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    simpmu::TaskRecord fork;
    fork.pid = static_cast<uint32_t>(self);
    fork.tid = static_cast<uint32_t>(tid.load());
    ASSERT_TRUE(simpmu::PushFork(dummyId, fork));
    simpmu::TaskRecord stranger;
    stranger.pid = 1;
    stranger.tid = 1;
    // A fork of pid 1, a process the map does not hold, must be ignored.
    ASSERT_TRUE(simpmu::PushFork(dummyId, stranger));
    std::map<int, std::vector<SpeRecord>> byTid;
    ASSERT_EQ(Cycle(spe, byTid), 0);
    stop = true;
    thread.join();
    ASSERT_EQ(procMap.count(tid), 1u);
    EXPECT_EQ(procMap[tid]->tgid, self);
    EXPECT_EQ(procMap.count(1), 0u);
}

TEST_F(SimSpeTest, AnUnavailableClockFailsTheReadByItsOwnDecoding)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    // Time conversion without time_zero offered makes the read fail with 1016.
    simpmu::SetTimeConversion(speId, {0, 1, 0, false});
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(41, 0x1, 1)));
    std::map<int, std::vector<SpeRecord>> byTid;
    EXPECT_EQ(Cycle(spe, byTid), 1016);
    EXPECT_EQ(Perrorno(), 1016);

    // A code left in the error store by an earlier call does not fail a good read.
    simpmu::SetTimeConversion(speId, {0, 1, 0, true});
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(41, 0x2, 2)));
    // The 1016 from the last read is still in the error store before the next cycle starts.
    EXPECT_EQ(Perrorno(), 1016);
    EXPECT_EQ(Cycle(spe, byTid), 0);
    EXPECT_EQ(byTid[41].size(), 1u);

    // A sequence lock that never settles is an unavailable clock too.
    simpmu::RingHeader(speId)->lock = 7;
    ASSERT_TRUE(simpmu::PushAux(speId, Sample(41, 0x3, 3)));
    EXPECT_EQ(Cycle(spe, byTid), 1016);
}

TEST_F(SimSpeTest, ASwitchRecordAcrossTheCompanionRingEndStillCounts)
{
    Spe spe(0, SYMBOL_NONE, &procMap);
    Open(spe);
    ASSERT_EQ(spe.Enable(true), 0);
    // 24-byte records up to 16 bytes before the end of the 64 KiB ring.
    const uint64_t dataSize = simpmu::RingHeader(dummyId)->data_size;
    // Writes one switch-in record per step while the next 24-byte record still ends 16 bytes
    // before the end; with a 65536-byte ring that is 2730 records ending at byte 65520.
    for (uint64_t time = 1; (time - 1) * 24 + 24 <= dataSize - 16; ++time) {
        ASSERT_TRUE(SwitchAt(false, 60, time));
    }
    std::map<int, std::vector<SpeRecord>> byTid;
    ASSERT_EQ(Cycle(spe, byTid), 0);
    // The read leaves the tail exactly 16 bytes short of the end, so the next 24-byte record must
    // wrap.
    ASSERT_EQ(simpmu::RingHeader(dummyId)->data_tail % dataSize, dataSize - 16);

    // Task 50 runs until 500, then task 51; the switch-out record wraps the ring's end.
    ASSERT_TRUE(SwitchAt(true, 51, 500));
    ASSERT_TRUE(SwitchAt(false, 50, 500));
    std::vector<uint8_t> bytes = WithoutContext({400, 600});
    ASSERT_TRUE(simpmu::PushAux(speId, bytes));
    ASSERT_EQ(Cycle(spe, byTid), 0);
    // Both samples are placed correctly, so the wrapped switch-out at 500 was read whole.
    ASSERT_EQ(byTid[50].size(), 1u);
    EXPECT_EQ(byTid[50][0].va, 400u);
    ASSERT_EQ(byTid[51].size(), 1u);
    EXPECT_EQ(byTid[51][0].va, 600u);
}

TEST_F(SimSpeTest, MappingRecordsOfTheCompanionFeedTheResolverInTheSymbolModes)
{
    // The test executable's own path is used as the mapped module so the resolver can open a real
    // file.
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const uint64_t start = 0x7f0000000000;
    // Threads no process has: the modules can only come from the records.
    const std::pair<int, uint32_t> cases[] = {{SYMBOL_ELF, 4000011}, {SYMBOL_NONE, 4000012}};
    for (const auto& c : cases) {
        Spe spe(0, c.first, &procMap);
        Open(spe);
        // Maps 0x100000 bytes of the executable at `start` for the case's thread, pushed into the
        // dummy ring.
        simpmu::MmapRecord record{c.second, c.second, start, 0x100000, 0, exe};
        ASSERT_TRUE(simpmu::PushMmap(dummyId, record));
        std::map<int, std::vector<SpeRecord>> byTid;
        ASSERT_EQ(Cycle(spe, byTid), 0);
        Symbol* symbol = SymResolverMapAddr(static_cast<int>(c.second), start + 0x10);
        // Only with SYMBOL_ELF does the mmap record reach the resolver and the address resolve to
        // the executable; with SYMBOL_NONE it must not.
        EXPECT_EQ(symbol != nullptr && std::string(symbol->modulePath) == exe, c.first != SYMBOL_NONE);
    }
    // Releases the resolver state both cases built up.
    SymResolverDestroy();
}
