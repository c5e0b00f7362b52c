// The workload model seen the way the daemon sees it: events opened and read through the PMU library's C
// interface, threads bound with sched_setaffinity and pages moved with libnuma's move_pages, for real.
// Runs inside the simulated machine with the helpers of two_helpers.yaml.
#include "tests/sim/workload_model.h"

#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"
#include "tests/sim/collection_passes.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/simpmu_pages.h"
#include "tests/sim/workload.h"

#include <gtest/gtest.h>

#include <numaif.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace
{

using qx::sim::Pass;
using qx::sim::SampleRecord;
using qx::sim::WorkloadProcess;

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
const auto PASS_TIME = std::chrono::milliseconds(200);

void PinTo(int tid, const std::vector<unsigned>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    ASSERT_EQ(sched_setaffinity(tid, sizeof(set), &set), 0) << tid;
}

// Node of every running helper thread, by thread id, as the model sees them.
std::map<int, unsigned> ThreadNodes()
{
    std::map<int, unsigned> nodes;
    for (const simpmu::ThreadPlace& t : simpmu::WorkloadNow().threads) {
        nodes[t.tid] = t.node;
    }
    return nodes;
}

// Sums of N<node>=<pages> tokens of a numa_maps text for one node.
uint64_t PagesOnNode(const std::string& numaMaps, unsigned node)
{
    const std::string prefix = "N" + std::to_string(node) + "=";
    uint64_t pages = 0;
    std::istringstream words(numaMaps);
    for (std::string word; words >> word;) {
        if (word.compare(0, prefix.size(), prefix) == 0) {
            pages += std::stoull(word.substr(prefix.size()));
        }
    }
    return pages;
}

TEST(WorkloadPaTest, PhysicalAddressesNameNodeProcessAndPage)
{
    for (uint64_t pageSize : {uint64_t{4096}, uint64_t{65536}}) {
        const uint64_t pa = simpmu::WorkloadPa(63, 4095, (1 << 22) - 1, pageSize - 1, pageSize);
        EXPECT_LT(pa, 1ULL << 56) << "beyond the 56 bits of an SPE address";
        const simpmu::WorkloadPage page = simpmu::DecodeWorkloadPa(pa, pageSize);
        EXPECT_EQ(page.node, 63u);
        EXPECT_EQ(page.serial, 4095u);
        EXPECT_EQ(page.page, (1u << 22) - 1);
        EXPECT_EQ(pa % pageSize, pageSize - 1);
        // Another node is another physical page; the same node and page is the same one.
        EXPECT_NE(simpmu::WorkloadPa(1, 3, 7, 0, pageSize) / pageSize,
                  simpmu::WorkloadPa(2, 3, 7, 0, pageSize) / pageSize);
        EXPECT_EQ(simpmu::WorkloadPa(1, 3, 7, 8, pageSize) / pageSize,
                  simpmu::WorkloadPa(1, 3, 7, 64, pageSize) / pageSize);
    }
}

TEST(WorkloadPaTest, TheCpuOfATaskIsField39AndAZombieRunsOnNone)
{
    std::string stat = "77 (x (y)) R";
    for (int field = 4; field <= 38; ++field) {
        stat += " " + std::to_string(field);
    }
    EXPECT_EQ(simpmu::ProcessorOfStat(stat + " 5 0 0"), 5u);
    EXPECT_EQ(simpmu::ProcessorOfStat(stat), std::nullopt);
    EXPECT_EQ(simpmu::ProcessorOfStat(stat + " -1"), std::nullopt);
    std::string zombie = "77 (x (y)) Z";
    for (int field = 4; field <= 38; ++field) {
        zombie += " " + std::to_string(field);
    }
    EXPECT_EQ(simpmu::ProcessorOfStat(zombie + " 5 0 0"), std::nullopt) << "a zombie runs nothing";
}

class WorkloadModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        const char* path = std::getenv(qx::sim::WORKLOAD_ENV);
        if (path == nullptr) {
            GTEST_SKIP() << "needs the helpers of a workload (sim-machine --workload)";
        }
        machine = qx::sim::CurrentMachine();
        simpmu::ResetPages();
        workload = simpmu::InstallWorkload(path)->Workload();
        ASSERT_EQ(workload.processes.size(), 2u);
        // Every thread back where the description starts it.
        for (const WorkloadProcess& p : workload.processes) {
            for (int tid : p.tids) {
                PinTo(tid, p.cpus);
            }
        }
        ASSERT_TRUE(WaitFor([] {
            const auto nodes = ThreadNodes();
            return nodes.size() == 3 && std::all_of(nodes.begin(), nodes.end(), [](auto& t) { return t.second == 2; });
        }));
    }

    void TearDown() override
    {
        EXPECT_EQ(simpmu::LeakReport(), "");
        simpmu::ResetPages();
    }

    const WorkloadProcess* ProcessOf(int tid) const
    {
        for (const WorkloadProcess& p : workload.processes) {
            if (std::find(p.tids.begin(), p.tids.end(), tid) != p.tids.end()) {
                return &p;
            }
        }
        return nullptr;
    }

    unsigned Serial(const WorkloadProcess& p) const { return static_cast<unsigned>(&p - workload.processes.data()); }

    // A pass that covers PASS_TIME of what the helpers do now.
    static Pass Measure(qx::sim::CollectionPasses& passes)
    {
        passes.Read();
        std::this_thread::sleep_for(PASS_TIME);
        return passes.Read();
    }

    const qx::sim::Machine* machine = nullptr;
    qx::sim::Workload workload;
};

TEST_F(WorkloadModelTest, CountersAndSamplesShowTheBadPlacement)
{
    // Each thread held on one CPU of node 2 for the pass. The model gives a CPU's SPE event the samples of the
    // threads it finds on that CPU when the event is read; a thread the scheduler moved between node 2's CPUs
    // between the reads of their two events, as a loaded machine does, would count for both or for neither.
    const std::vector<unsigned> node2 = machine->CpusOfNode(2);
    std::map<int, unsigned> held;
    for (const WorkloadProcess& p : workload.processes) {
        for (int tid : p.tids) {
            held[tid] = node2[held.size() % node2.size()];
            PinTo(tid, {held[tid]});
        }
    }
    ASSERT_TRUE(WaitFor([&] {
        std::map<int, unsigned> now;
        for (const simpmu::ThreadPlace& t : simpmu::WorkloadNow().threads) {
            now[t.tid] = t.cpu;
        }
        return now == held;
    }));
    qx::sim::CollectionPasses passes;
    const Pass pass = Measure(passes);

    // All traffic comes from node 2's CPUs and crosses to the other socket.
    ASSERT_EQ(pass.uncore.size(), machine->nodes);
    for (const auto& [device, counts] : pass.uncore) {
        SCOPED_TRACE(device);
        EXPECT_EQ(counts.sccl, 0u);
        if (device.find("sccl2_") == std::string::npos) {
            EXPECT_EQ(counts.ops, 0u);
            EXPECT_EQ(counts.outer, 0u);
            continue;
        }
        // Three threads of five million accesses a second, every one of them crossing, over a time between the
        // pass's two bounds (whole milliseconds, so one more on each side). Each event counts over its own time:
        // a read preempted between two events stretches one's and not the other's, so the two counts agree only
        // as closely as the bounds.
        for (const std::uint64_t count : {counts.ops, counts.outer}) {
            const double ms = static_cast<double>(count) / 15e3;
            EXPECT_GE(ms, pass.intervalMs - 1);
            EXPECT_LE(ms, pass.coverMs + 1);
        }
    }
    EXPECT_LE(pass.Score(), 1 - static_cast<float>(pass.intervalMs - 1) / static_cast<float>(pass.coverMs + 1));

    size_t samples = 0;
    for (const SampleRecord& s : pass.spe) {
        const WorkloadProcess* p = ProcessOf(s.tid);
        ASSERT_NE(p, nullptr) << "an SPE sample of thread " << s.tid;
        EXPECT_EQ(s.pid, p->pid);
        EXPECT_NE(std::find(node2.begin(), node2.end(), s.cpu), node2.end()) << s.cpu;
        ASSERT_GE(s.va, p->buffer);
        ASSERT_LT(s.va, p->buffer + p->bufferBytes);
        const simpmu::WorkloadPage page = simpmu::DecodeWorkloadPa(s.pa, PAGE);
        EXPECT_EQ(page.node, 0u);
        EXPECT_EQ(page.serial, Serial(*p));
        EXPECT_EQ(page.page, (s.va - p->buffer) / PAGE);
        EXPECT_EQ(s.pa % PAGE, s.va % PAGE);
        // A retired load or store that missed the last-level cache, on another node.
        EXPECT_EQ(s.event, 0x71eu);
        ++samples;
    }
    // 1000 samples a second for each of three threads.
    EXPECT_GT(samples, 3 * 1000 * pass.intervalMs / 1000 / 2);

    ASSERT_FALSE(pass.cycles.empty());
    for (const SampleRecord& s : pass.cycles) {
        const WorkloadProcess* p = ProcessOf(s.tid);
        ASSERT_NE(p, nullptr) << "a cycles sample of thread " << s.tid;
        EXPECT_EQ(s.pid, p->pid);
        EXPECT_NE(std::find(node2.begin(), node2.end(), s.cpu), node2.end()) << s.cpu;
        EXPECT_EQ(s.period, 2600000000u / 100);
    }

    const simpmu::WorkloadState state = simpmu::WorkloadNow();
    EXPECT_EQ(state.score, 0.0);
    EXPECT_EQ(state.bindingBest, 1.0);
    for (const WorkloadProcess& p : workload.processes) {
        EXPECT_EQ(state.pages.at(p.pid), (std::map<unsigned, uint64_t>{{0, p.bufferBytes / PAGE}}));
    }
}

TEST_F(WorkloadModelTest, TheNextPassesFollowBoundThreadsAndMovedPages)
{
    const WorkloadProcess& a = workload.processes[0];
    const WorkloadProcess& b = workload.processes[1];
    qx::sim::CollectionPasses passes;
    passes.Read();

    // b's thread goes to its pages on node 0: a third of the traffic stays home.
    PinTo(b.tids[0], machine->CpusOfNode(0));
    ASSERT_TRUE(WaitFor([&] { return ThreadNodes()[b.tids[0]] == 0; }));
    EXPECT_NEAR(simpmu::WorkloadNow().score, 1.0 / 3, 1e-9);
    const Pass bound = Measure(passes);
    EXPECT_NEAR(bound.Score(), 1.0 / 3, 0.03);
    const qx::sim::UncoreCounts& node0 = bound.uncore.at("lumo_sccl0_hha0");
    EXPECT_GT(node0.ops, 0u);
    EXPECT_EQ(node0.sccl + node0.outer, 0u);
    const std::vector<unsigned> node0Cpus = machine->CpusOfNode(0);
    size_t bSamples = 0;
    for (const SampleRecord& s : bound.spe) {
        if (s.tid == b.tids[0]) {
            ++bSamples;
            EXPECT_NE(std::find(node0Cpus.begin(), node0Cpus.end(), s.cpu), node0Cpus.end()) << s.cpu;
            EXPECT_EQ(s.event & 0x400, 0u) << "a local access marked remote";
        }
    }
    EXPECT_GT(bSamples, 0u);

    // a's pages go to its threads on node 2: nothing crosses any more.
    const uint64_t free2 = simpmu::FreeKb(2);
    std::vector<void*> pages;
    for (uint64_t at = a.buffer; at < a.buffer + a.bufferBytes; at += PAGE) {
        pages.push_back(reinterpret_cast<void*>(at));
    }
    std::vector<int> nodes(pages.size(), 2);
    std::vector<int> status(pages.size(), -1);
    ASSERT_EQ(move_pages(a.pid, pages.size(), pages.data(), nodes.data(), status.data(), MPOL_MF_MOVE_ALL), 0);
    EXPECT_EQ(status, nodes);
    EXPECT_EQ(simpmu::FreeKb(2), free2 - a.bufferBytes / 1024);
    EXPECT_EQ(simpmu::WorkloadNow().score, 1.0);

    std::map<uint64_t, uint64_t> firstPa; // page -> physical page, in the first pass after the move
    for (int round = 0; round < 2; ++round) {
        const Pass moved = Measure(passes);
        EXPECT_GT(moved.Score(), 0.999f);
        size_t aSamples = 0;
        for (const SampleRecord& s : moved.spe) {
            if (ProcessOf(s.tid) != &a) {
                continue;
            }
            ++aSamples;
            EXPECT_EQ(simpmu::DecodeWorkloadPa(s.pa, PAGE).node, 2u);
            EXPECT_EQ(s.event & 0x400, 0u);
            const uint64_t page = (s.va - a.buffer) / PAGE;
            if (round == 0) {
                firstPa[page] = s.pa / PAGE;
            } else if (firstPa.count(page) != 0) {
                EXPECT_EQ(s.pa / PAGE, firstPa[page]) << "page " << page << " changed its physical address";
            }
        }
        EXPECT_GT(aSamples, 0u);
    }

    // Readers of numa_maps see the pages where the table has them; the host itself has one node.
    std::ifstream in("/proc/" + std::to_string(a.pid) + "/numa_maps");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(PagesOnNode(text.str(), 2), a.bufferBytes / PAGE) << text.str();
}

TEST_F(WorkloadModelTest, PagesTheDescriptionMakesFailStayWhereTheyAre)
{
    qx::sim::Workload failing = workload;
    failing.processes[0].failingPages = 4;
    failing.processes[0].failingErrno = EBUSY;
    TempDir dir("qx-workload-model-");
    const std::string path = dir.path + "/workload.yaml";
    std::ofstream(path) << qx::sim::WorkloadToYaml(failing);
    simpmu::InstallWorkload(path);

    const WorkloadProcess& a = workload.processes[0];
    std::vector<void*> pages;
    for (uint64_t at = a.buffer; at < a.buffer + 6 * PAGE; at += PAGE) {
        pages.push_back(reinterpret_cast<void*>(at));
    }
    std::vector<int> nodes(pages.size(), 2);
    std::vector<int> status(pages.size(), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(move_pages(a.pid, pages.size(), pages.data(), nodes.data(), status.data(), MPOL_MF_MOVE_ALL), 0);
        EXPECT_EQ(status, (std::vector<int>{-EBUSY, -EBUSY, -EBUSY, -EBUSY, 2, 2}));
    }
}

TEST_F(WorkloadModelTest, SpeFiltersDropWhatTheHardwareWouldNotSample)
{
    const WorkloadProcess& b = workload.processes[1];
    // b's thread on node 1: same socket as its pages (latency 250), a's threads across (400).
    PinTo(b.tids[0], machine->CpusOfNode(1));
    ASSERT_TRUE(WaitFor([&] { return ThreadNodes()[b.tids[0]] == 1; }));
    qx::sim::CollectionPasses passes(300);
    const Pass pass = Measure(passes);
    std::set<const WorkloadProcess*> sampled;
    for (const SampleRecord& s : pass.spe) {
        sampled.insert(ProcessOf(s.tid));
    }
    EXPECT_EQ(sampled, std::set<const WorkloadProcess*>{&workload.processes[0]});
    // The same-socket traffic shows in the counters all the same.
    EXPECT_GT(pass.uncore.at("lumo_sccl1_hha0").sccl, 0u);
}

} // namespace
