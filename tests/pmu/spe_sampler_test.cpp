/*
 * Drives an EvtList of SPE sampling columns against the simulated PMU. The fixture builds the
 * event, CPU and thread topologies and a list; Push encodes SPE samples into a CPU's aux area;
 * Read collects one pass into a Pass. Tests run Init, Start, Read and Close in that order and
 * check which simulated events exist, whether units are enabled, which samples survive the thread
 * filter and what each carries in speExt. Failure cases cover a unit closed under its list, an
 * open that fails on one CPU, and an unavailable time conversion; the fixture's leak check ends
 * every test.
 */
#include "pmu/spe_sampler.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>

#include "pmu/evt_list.h"
#include "tests/pmu/sim_pmu_fixture.h"

using namespace SORVANT_PMU;

namespace
{

// Output of one read; ext is a member so it outlives the read that filled it.
struct Pass {
    std::vector<PmuData> data;
    std::vector<PerfSampleIps> ips;
    ExtStore ext;
    int result = -1;
};

// A thread of this process that lives until the object goes.
class Worker
{
public:
    // The constructor waits until the thread has stored its id, so tid is usable as soon as
    // construction ends.
    Worker()
    {
        thread = std::thread([this] {
            tid = gettid();
            // Sleeps in 1 ms steps, keeping the thread alive for the list to watch until the
            // object goes.
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (tid == 0) {
            std::this_thread::yield();
        }
    }
    // The loop sees stop within about a millisecond, so the join does not wait long.
    ~Worker()
    {
        stop = true;
        thread.join();
    }

    // Atomic because the worker writes it while the constructor polls it.
    std::atomic<int> tid{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

class SimSpeListTest : public SimPmuFixture
{
protected:
    void SetUp() override
    {
        evt = std::make_shared<PmuEvt>();
        evt->type = simpmu::SPE_PMU_TYPE;
        evt->collectType = SPE_SAMPLING;
        evt->period = 1024;
    }

    // A topology for `core`, its other fields zero.
    std::shared_ptr<CpuTopology> Cpu(int core) { return std::make_shared<CpuTopology>(CpuTopology{core, 0, 0}); }

    std::shared_ptr<ProcTopology> Thread(int tid)
    {
        // The topology is freed with FreeProcTopo when its last shared owner goes.
        std::shared_ptr<ProcTopology> topology(GetProcTopology(tid), FreeProcTopo);
        topology->isMain = true;
        return topology;
    }

    std::shared_ptr<EvtList> List(std::vector<std::shared_ptr<CpuTopology>> cpus,
                                  std::vector<std::shared_ptr<ProcTopology>> threads, SymbolMode mode = SYMBOL_NONE)
    {
        return std::make_shared<EvtList>(mode, std::move(cpus), std::move(threads), evt, -1);
    }

    // The simulated SPE event opened on `cpu` for pid -1.
    uint64_t SpeOf(int cpu) { return simpmu::FindEvent(simpmu::SPE_PMU_TYPE, 0, cpu, -1); }

    // Encodes one SPE sample per (context, va) pair into the CPU's aux area; pa and pc derive from
    // va, so va 0x10 gives pa 0x1010 and pc 0x400010, and tests check each from va alone.
    void Push(int cpu, std::initializer_list<std::pair<uint32_t, uint64_t>> samples)
    {
        std::vector<uint8_t> bytes;
        for (const auto& sample : samples) {
            simpmu::SpeSample one;
            // The context is the tid the list filters on.
            one.context = sample.first;
            one.va = sample.second;
            one.pa = sample.second + 0x1000;
            one.pc = 0x400000 + sample.second;
            one.events = simpmu::spe_event::LLC_MISS | simpmu::spe_event::RETIRED;
            auto encoded = simpmu::EncodeSpeSample(one);
            bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        }
        ASSERT_TRUE(simpmu::PushAux(SpeOf(cpu), bytes));
    }

    static void Read(EvtList& list, Pass& pass) { pass.result = list.Read(pass.data, pass.ips, pass.ext); }

    std::shared_ptr<PmuEvt> evt;
};

} // namespace

TEST_F(SimSpeListTest, ColumnsOfOneCpuShareOneUnitAndItsRecordsAreHandedOutOnce)
{
    Worker worker;
    const int self = getpid();
    // A list that resolves symbols: the sampled address is the record's call chain.
    auto list = List({Cpu(0), Cpu(1)}, {Thread(self), Thread(worker.tid)}, SYMBOL_ELF);
    ASSERT_EQ(list->Init(false, nullptr), 0);
    // One SPE event and one companion per CPU, whatever the number of columns.
    EXPECT_EQ(simpmu::FindEvents({simpmu::SPE_PMU_TYPE, {}, {}, {}}).size(), 2u);
    EXPECT_EQ(simpmu::FindEvents({PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, {}, {}}).size(), 2u);
    // Both thread columns of CPU 0 share one descriptor.
    EXPECT_EQ(list->xyCounterArray[0][0]->fd, list->xyCounterArray[0][1]->fd);
    ASSERT_EQ(list->Start(), 0);
    EXPECT_TRUE(simpmu::Info(SpeOf(0)).enabled);

    // Tid 99999 is not in the list, so its sample is dropped.
    Push(0, {{static_cast<uint32_t>(self), 0x10}, {static_cast<uint32_t>(worker.tid), 0x20}, {99999, 0x30}});
    Push(1, {{static_cast<uint32_t>(worker.tid), 0x40}});
    Pass pass;
    Read(*list, pass);
    ASSERT_EQ(pass.result, 0);
    // Samples of threads the list does not watch are dropped; each sample comes once.
    ASSERT_EQ(pass.data.size(), 3u);
    ASSERT_EQ(pass.ips.size(), 3u);
    std::map<uint64_t, const PmuData*> byVa;
    for (size_t i = 0; i < pass.data.size(); ++i) {
        const PmuData& sample = pass.data[i];
        ASSERT_NE(sample.speExt, nullptr);
        byVa[sample.speExt->va] = &sample;
        // With SYMBOL_ELF the chain is the record's pc alone.
        EXPECT_EQ(pass.ips[i].ips, std::vector<unsigned long>{0x400000 + sample.speExt->va});
        EXPECT_EQ(sample.speExt->pa, sample.speExt->va + 0x1000);
        EXPECT_EQ(sample.speExt->event, simpmu::spe_event::LLC_MISS | simpmu::spe_event::RETIRED);
        // The worker is a thread of this process, so its samples carry this pid too.
        EXPECT_EQ(sample.pid, self);
        EXPECT_NE(sample.comm, nullptr);
        // Compared as pointers: the sample's name is the event's own string.
        EXPECT_EQ(sample.eventName, evt->name.c_str());
    }
    EXPECT_EQ(byVa.at(0x10)->tid, self);
    EXPECT_EQ(byVa.at(0x10)->cpu, 0u);
    EXPECT_EQ(byVa.at(0x20)->tid, worker.tid);
    EXPECT_EQ(byVa.at(0x40)->cpu, 1u);
    EXPECT_EQ(byVa.at(0x40)->topology->core, 1);
    // The read cycle ends with every unit running again.
    EXPECT_TRUE(simpmu::Info(SpeOf(0)).enabled);
    EXPECT_TRUE(simpmu::Info(SpeOf(1)).enabled);

    ASSERT_EQ(list->Close(), 0);
    // Close removes each CPU's unit from the lookup FindSpe uses.
    EXPECT_EQ(FindSpe(0), nullptr);
    EXPECT_EQ(FindSpe(1), nullptr);
}

TEST_F(SimSpeListTest, SystemWideReadsDropIdleAndUnknownThreads)
{
    Worker worker;
    // A thread of -1 makes the list system-wide.
    auto list = List({Cpu(0)}, {Thread(-1)});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    std::vector<uint8_t> bytes;
    simpmu::SpeSample noContext;
    noContext.va = 0x50;
    // Context 0 and the record pushed without one are dropped; only the worker's sample remains.
    Push(0, {{0, 0x10}, {static_cast<uint32_t>(worker.tid), 0x20}});
    ASSERT_TRUE(simpmu::PushAux(SpeOf(0), simpmu::EncodeSpeSample(noContext)));
    Pass pass;
    Read(*list, pass);
    ASSERT_EQ(pass.result, 0);
    ASSERT_EQ(pass.data.size(), 1u);
    // Without symbols the call chain is not kept, but each record still has its entry.
    ASSERT_EQ(pass.ips.size(), 1u);
    EXPECT_TRUE(pass.ips[0].ips.empty());
    EXPECT_EQ(pass.data[0].tid, worker.tid);
    // The pid is filled in for a tid only the record gave.
    EXPECT_EQ(pass.data[0].pid, getpid());
    EXPECT_EQ(pass.data[0].speExt->va, 0x20u);
    ASSERT_EQ(list->Close(), 0);
}

TEST_F(SimSpeListTest, OperationsOnACpuWhoseUnitWasClosedReportIt)
{
    auto list = List({Cpu(0)}, {Thread(getpid())});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    auto& spe = *list->xyCounterArray[0][0];
    ASSERT_EQ(spe.Close(), 0);
    // After the unit's own Close, enable and disable return 1028 and a read 1008, yet the list's
    // Close still returns 0.
    EXPECT_EQ(spe.Enable(), 1028);
    EXPECT_EQ(spe.Disable(), 1028);
    Pass pass;
    EXPECT_EQ(spe.Read(pass.data, pass.ips, pass.ext), 1008);
    EXPECT_EQ(list->Close(), 0);
}

TEST_F(SimSpeListTest, AFailedOpenAbortsTheListAndADroppedListClosesItsUnit)
{
    // SPE opens on CPU 1 fail with EBUSY, so Init stops with 1012 after opening CPU 0.
    simpmu::FailOpen({simpmu::SPE_PMU_TYPE, {}, 1, {}}, EBUSY);
    auto list = List({Cpu(0), Cpu(1)}, {Thread(getpid())});
    EXPECT_EQ(list->Init(false, nullptr), 1012);
    EXPECT_EQ(FindSpe(1), nullptr);
    // The list that opened CPU 0's unit goes without a close: the unit goes with it.
    list.reset();
    EXPECT_EQ(FindSpe(0), nullptr);
    // Dropping the list leaves nothing open.
    EXPECT_EQ(simpmu::LeakReport(), "");
}

TEST_F(SimSpeListTest, AnUnavailableClockFailsTheListRead)
{
    auto list = List({Cpu(0)}, {Thread(getpid())});
    ASSERT_EQ(list->Init(false, nullptr), 0);
    ASSERT_EQ(list->Start(), 0);
    // With this conversion marked unavailable, the read fails with 1016 and hands out no samples,
    // though one was pushed.
    simpmu::SetTimeConversion(SpeOf(0), {0, 1, 0, false});
    Push(0, {{static_cast<uint32_t>(getpid()), 0x10}});
    Pass pass;
    Read(*list, pass);
    EXPECT_EQ(pass.result, 1016);
    EXPECT_TRUE(pass.data.empty());
    ASSERT_EQ(list->Close(), 0);
}
