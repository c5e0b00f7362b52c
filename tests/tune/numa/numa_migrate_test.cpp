// The NUMA policy's migration step: the bind mask, the reserve test and the metrics figures on their
// own; then, inside a simulated machine of two nodes (one CPU each), the binding of real threads of
// helper processes and the moves of their buffers' pages on the simulated page table, with the metrics
// record read back with qxstat.
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/tune/change_record.h"
#include "src/tune/numa/numa_migrate.h"
#include "src/tune/numa/numa_tune.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/simpmu_pages.h"
#include "tests/sim/workload.h"
#include "tests/sim/workload_launch.h"
#include "tests/tune/numa/numa_machines.h"
#include "tests/tune/scratch_record.h"
#include "tests/tune/small_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// ---- Without a machine.

TEST(BindMaskTest, NodeOrSocketAllOrPhysicalCores)
{
    const TuneNumaInfo numa = TestMachine(4, 4, 2, true);
    auto cpus = [](const cpu_set_t* set) {
        std::vector<int> list;
        for (int cpu = 0; set != nullptr && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, set)) {
                list.push_back(cpu);
            }
        }
        return list;
    };
    EXPECT_EQ(cpus(BindMask(numa, 1, false, false)), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(cpus(BindMask(numa, 1, false, true)), (std::vector<int>{4, 6}));
    EXPECT_EQ(cpus(BindMask(numa, 3, true, false)), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(cpus(BindMask(numa, 3, true, true)), (std::vector<int>{8, 10, 12, 14}));
    EXPECT_EQ(BindMask(numa, 4, false, false), nullptr);
    EXPECT_EQ(BindMask(numa, -1, true, false), nullptr);
}

// The kernel is given a 1024-CPU mask: CPUs of a node beyond it are never set.
TEST(BindMaskTest, CpusBeyondTheMaskAreNeverSet)
{
    const TuneNumaInfo numa = TestMachine(2, 600, 2);
    const cpu_set_t* second = BindMask(numa, 1, false, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CPU_COUNT(second), 1024 - 600);
    EXPECT_TRUE(CPU_ISSET(1023, second));
    EXPECT_EQ(CPU_COUNT(BindMask(numa, 1, true, false)), 1024 - 600);
}

TEST(PagesFitReserveTest, MoreThanTheReserveMustStayFree)
{
    struct Case {
        uint32_t reserve;
        uint64_t count;
        uint64_t freePages;
        bool fits;
    };
    const Case cases[] = {
        {100, 10, 111, true},
        {100, 10, 110, false},
        {0, 0, 1, true},
        {0, 1, 1, false},
        {0, 0, 0, false},
        // A 32-bit sum would wrap to 9 (or 0) and let the pages move.
        {UINT32_MAX - 6, 16, 1000, false},
        {UINT32_MAX, 1, 1000, false},
        {UINT32_MAX, 1, UINT64_MAX, true},
        {0, UINT64_MAX, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PagesFitReserve(c.reserve, c.count, c.freePages), c.fits)
            << c.reserve << " + " << c.count << " < " << c.freePages;
    }
}

TEST(MetricsFigureTest, FiguresStopAtTheLargest32BitValue)
{
    EXPECT_EQ(MetricsFigure(5), 5);
    EXPECT_EQ(MetricsFigure(uint64_t{1} << 40), INT32_MAX);
    int32_t figure = INT32_MAX - 3;
    AddToFigure(figure, 2);
    EXPECT_EQ(figure, INT32_MAX - 1);
    AddToFigure(figure, UINT64_MAX);
    EXPECT_EQ(figure, INT32_MAX);
}

// ---- Inside the simulated machine.

using qx::sim::FileText;

std::string CpusAllowed(int pid, int tid)
{
    std::istringstream lines(FileText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(line.find_first_not_of(" \t", key.size()));
        }
    }
    return "";
}

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
const int PAGE_KB = static_cast<int>(PAGE / 1024);
const uint64_t BUFFER_PAGES = 16;

class MigrateSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
            GTEST_SKIP() << "the two nodes' CPUs are CPUs 0 and 1 of the host";
        }
        simpmu::ResetPages();
        machine.Init();
        const Log log = sink.MakeLog();
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, log.logFunc, log.snapFunc);
        tune.numaInfo = &machine;
        Metrics::GetInstance().ClearMetrics();
        name = "qx-mig" + std::to_string(getpid() % 100000);
        workload = qx::sim::ReadWorkloadDescription("processes:\n  - {name: " + name + ", threads: 2, buffer_kb: " +
                                                        std::to_string(BUFFER_PAGES * PAGE / 1024) +
                                                        ", memory_nodes: 0, cpu_node: 0, pause_us: 1000}\n",
                                                    *qx::sim::CurrentMachine());
        helpers.Start(workload);
        helper = &workload.processes.front();
        simpmu::PlacePages(helper->pid, helper->buffer, helper->bufferBytes, 0);
    }
    void TearDown() override
    {
        helpers.Stop();
        simpmu::ResetPages();
        auto quiet = [](LogLevel, const std::string&) {};
        LoggerCtl::GetInstance()->SetLogFunc(LOG_TYPE_TUNE, quiet, quiet);
    }

    // The policy with the given mode and reserve, and the helper's record: tuned, placed on `node`, its
    // threads chosen for it, and every page of its buffer sampled on node 0.
    Proc& PlaceHelper(TuneMode mode, int node, uint32_t reserve = 0)
    {
        Conf conf;
        conf.tuneMode = mode;
        conf.pageReserve = reserve;
        tune.LoadConf(conf);
        Proc& proc = tune.procs.emplace(helper->pid, Proc(2)).first->second;
        proc.pid = helper->pid;
        proc.name = name;
        proc.procConf.needTune = true;
        proc.placed = true;
        proc.targetNode = node;
        for (int tid : helper->tids) {
            Thread& thread = proc.GetThread(tid);
            thread.tid = tid;
            thread.targetNode = node;
            // Recorded as a preparation records the threads it finds.
            TaskStat stat;
            EXPECT_TRUE(GetThreadStat(helper->pid, tid, stat));
            thread.startTime = stat.startTime;
            proc.toMigrate.insert(tid);
        }
        pages.clear();
        pages.reserve(BUFFER_PAGES);
        for (uint64_t i = 0; i < BUFFER_PAGES; ++i) {
            TunePa& page = pages.emplace_back(2);
            page.pid = helper->pid;
            page.va = helper->buffer + i * PAGE;
            page.node = 0;
            proc.AddPageRef(&page);
        }
        return proc;
    }

    std::map<unsigned, uint64_t> BufferNodes() const
    {
        return simpmu::PagesByNode(helper->pid, helper->buffer, helper->bufferBytes);
    }
    const MemMetrics& Mem() const { return Metrics::GetInstance().systemMetrics.memMetrics; }
    const TaskMetrics& Task() const { return Metrics::GetInstance().systemMetrics.taskMetrics; }
    std::vector<simpmu::MovePagesCall> Moves() const
    {
        std::vector<simpmu::MovePagesCall> moves;
        for (const simpmu::MovePagesCall& call : simpmu::MovePagesCalls()) {
            if (call.move) {
                moves.push_back(call);
            }
        }
        return moves;
    }

    TuneNumaInfo machine;
    NumaTune tune;
    LogSink sink;
    std::string name;
    qx::sim::Workload workload;
    qx::sim::WorkloadHelpers helpers;
    const qx::sim::WorkloadProcess* helper = nullptr;
    std::vector<TunePa> pages;
};

// "t" binds and never moves a page, "p" moves and never binds, "b" does both; every mode leaves no
// thread waiting for a bind.
TEST_F(MigrateSimTest, EveryTuneModeDoesItsOwnSteps)
{
    struct Case {
        TuneMode mode;
        bool binds;
        bool moves;
    };
    for (const Case c :
         {Case{TUNE_MODE_THREAD, true, false}, Case{TUNE_MODE_PAGE, false, true}, Case{TUNE_MODE_BOTH, true, true}}) {
        SCOPED_TRACE(c.mode);
        tune.procs.clear();
        simpmu::ResetPages();
        simpmu::PlacePages(helper->pid, helper->buffer, helper->bufferBytes, 0);
        for (int tid : helper->tids) {
            cpu_set_t cpu0;
            CPU_ZERO(&cpu0);
            CPU_SET(0, &cpu0);
            ASSERT_EQ(sched_setaffinity(tid, sizeof(cpu0), &cpu0), 0);
        }
        Proc& proc = PlaceHelper(c.mode, 1);
        tune.migrate();
        for (int tid : helper->tids) {
            EXPECT_EQ(CpusAllowed(helper->pid, tid), c.binds ? "1" : "0") << tid;
        }
        EXPECT_EQ(BufferNodes(), (c.moves ? std::map<unsigned, uint64_t>{{1, BUFFER_PAGES}}
                                          : std::map<unsigned, uint64_t>{{0, BUFFER_PAGES}}));
        EXPECT_EQ(Moves().size(), c.moves ? 1u : 0u);
        EXPECT_TRUE(proc.toMigrate.empty());
        EXPECT_EQ(proc.boundTids.size(), c.binds ? 2u : 0u);
    }
}

TEST_F(MigrateSimTest, ThreadsAreBoundToTheirNodeAndGetEveryCpuBack)
{
    Proc& proc = PlaceHelper(TUNE_MODE_THREAD, 1);
    tune.migrate();
    const int first = helper->tids[0];
    const int second = helper->tids[1];
    for (int tid : helper->tids) {
        EXPECT_EQ(CpusAllowed(helper->pid, tid), "1");
        EXPECT_EQ(proc.threads.at(tid).boundNode, 1);
    }
    EXPECT_EQ(proc.boundTids, (std::set<int>{first, second}));
    EXPECT_TRUE(proc.placed);
    EXPECT_EQ(proc.targetNode, 1);
    EXPECT_EQ(Task().threadsNum, 2);
    EXPECT_EQ(Task().bindSuccessNum, 2);
    EXPECT_EQ(Task().bindFailNum, 0);
    const int low = std::min(first, second);
    const int high = std::max(first, second);
    EXPECT_EQ(sink.With("snap [TRACE] set affinity"),
              (std::vector<std::string>{"snap [TRACE] set affinity " + name + ", pid " + std::to_string(helper->pid) +
                                        ", thread num(collect|migrate) 2|2: [" + std::to_string(low) +
                                        ">n1, L(0.00), Success][" + std::to_string(high) + ">n1, L(0.00), Success]"}));

    // Bound where the decision puts them again: nothing is bound twice.
    sink.lines.clear();
    tune.migrate();
    EXPECT_TRUE(sink.With("snap [TRACE] set affinity").empty());
    EXPECT_EQ(Task().bindSuccessNum, 0);

    for (int tid : helper->tids) {
        EXPECT_EQ(tune.UnbindThread(tid), 0);
        EXPECT_EQ(CpusAllowed(helper->pid, tid), "0-1");
    }
}

// A process placed on a socket: its threads get the socket's CPUs, of the physical cores when asked.
TEST_F(MigrateSimTest, ASocketPlacementBindsToTheSocketsCpus)
{
    const TuneNumaInfo oneSocket = TestMachine(2, 1, 1);
    Proc& proc = PlaceHelper(TUNE_MODE_THREAD, 1);
    tune.numaInfo = &oneSocket;
    proc.socketBound = true;
    proc.threads.at(helper->tids[1]).phyCore = true;
    tune.migrate();
    for (int tid : helper->tids) {
        EXPECT_EQ(CpusAllowed(helper->pid, tid), "0-1") << tid;
        EXPECT_FALSE(proc.threads.at(tid).phyCore) << "asked for one bind only";
    }
    EXPECT_NE(sink.With("snap [TRACE] set affinity").at(0).find(">s0, L(0.00), Success]"), std::string::npos);
}

// A thread that exited after the decision is a failed bind: the process loses its placement and its
// group's node, the others are still bound.
TEST_F(MigrateSimTest, AThreadThatExitedIsABindFailure)
{
    Proc& proc = PlaceHelper(TUNE_MODE_BOTH, 1);
    const int exited = ExitedThreadId();
    Thread& gone = proc.GetThread(exited);
    gone.tid = exited;
    gone.targetNode = 1;
    proc.toMigrate.insert(exited);
    proc.groupId = 0;
    tune.groupNode[0] = 0;
    tune.migrate();

    EXPECT_EQ(Task().threadsNum, 3);
    EXPECT_EQ(Task().bindSuccessNum, 2);
    EXPECT_EQ(Task().bindFailNum, 1);
    EXPECT_FALSE(proc.placed);
    EXPECT_EQ(proc.targetNode, -1);
    EXPECT_EQ(tune.groupNode.at(0), -1);
    EXPECT_EQ(proc.boundTids.count(exited), 0u);
    for (int tid : helper->tids) {
        EXPECT_EQ(CpusAllowed(helper->pid, tid), "1");
    }
    const std::string line = sink.With("snap [TRACE] set affinity").at(0);
    EXPECT_NE(line.find("[" + std::to_string(exited) + ">n1, L(0.00), No such process]"), std::string::npos) << line;
    // Without a placement its pages stay.
    EXPECT_TRUE(Moves().empty());
    EXPECT_EQ(BufferNodes(), (std::map<unsigned, uint64_t>{{0, BUFFER_PAGES}}));
}

// A bind whose line went into the record and that then failed (CPU 99, which the host lacks) leaves the thread
// bound where it was. On a disk that filled up just after that line, the line saying so cannot be written: the
// record still keeps the thread as bound where it is, and writes its line at the next period once the disk has
// room, so that a start after a crash gives the thread every CPU back as it does for the thread whose bind was
// refused outright.
TEST_F(MigrateSimTest, AThreadAFailedBindLeftWhereItWasIsRecordedThereOnceTheFullDiskHasRoom)
{
    if (sysconf(_SC_NPROCESSORS_CONF) > 99) {
        GTEST_SKIP() << "binds to CPU 99, which the host must lack";
    }
    SmallDisk disk("size=64k");
    ScratchRecord record(disk.dir);
    ASSERT_TRUE(disk.mounted && record.ok);
    const TuneNumaInfo oneSocket = TestMachine(2, 1, 1);
    Proc& proc = PlaceHelper(TUNE_MODE_THREAD, 1);
    tune.numaInfo = &oneSocket;
    proc.socketBound = true;
    tune.migrate();
    const std::vector<int> tids = helper->tids;
    for (int tid : tids) {
        ASSERT_EQ(CpusAllowed(helper->pid, tid), "0-1") << tid;
    }
    ASSERT_EQ(proc.boundTids, std::set<int>(tids.begin(), tids.end()));

    // Node 99 of a larger machine: CPU 99 alone. The first thread's line fills the disk.
    const TuneNumaInfo far = TestMachine(100, 1, 1);
    tune.numaInfo = &far;
    proc.socketBound = false;
    for (int tid : tids) {
        proc.threads.at(tid).targetNode = 99;
        proc.toMigrate.insert(tid);
    }
    const int first = *std::min_element(tids.begin(), tids.end());
    RecordedChange firstBind;
    firstBind.kind = RecordedChange::THREAD;
    firstBind.task = {first, proc.threads.at(first).startTime};
    firstBind.written = "99";
    const std::string firstLine = FormatRecordedChange(firstBind);
    PadLastBlock(record.Path(), "/sys/pad", firstLine.size());
    disk.Fill();
    tune.migrate();
    disk.Free();
    EXPECT_EQ(Task().bindFailNum, 2);
    for (int tid : tids) {
        EXPECT_EQ(CpusAllowed(helper->pid, tid), "0-1") << tid;
    }
    const std::string text = FileText(record.Path());
    ASSERT_NE(text.find(firstLine), std::string::npos) << text;

    ChangeRecord::GetInstance().KeepUp();
    const StoppedRecord stopped = ReadStoppedRecord(record.Path());
    std::map<int, std::string> bound;
    for (const RecordedChange& change : stopped.record.changes) {
        if (change.kind == RecordedChange::THREAD) {
            bound[change.task.tid] = change.written;
        }
    }
    EXPECT_EQ(bound, (std::map<int, std::string>{{tids[0], "0-1"}, {tids[1], "0-1"}})) << FileText(record.Path());
    const auto repaired = RepairChanges(stopped.record.changes);
    ASSERT_EQ(repaired.count(RecordedChange::THREAD), 1U);
    EXPECT_EQ(repaired.at(RecordedChange::THREAD).restored, 2U);
    for (int tid : tids) {
        EXPECT_NE(CpusAllowed(helper->pid, tid), "0-1") << tid;
    }
}

// Single pages that cannot move: one the kernel counts in its result (no memory), one it only reports
// in the status (busy). Neither counts as migrated, and neither page's record follows the move.
TEST_F(MigrateSimTest, PagesThatFailStayAndCountAsFailed)
{
    Proc& proc = PlaceHelper(TUNE_MODE_PAGE, 1);
    simpmu::SetFreeKb(0, 1048576);
    simpmu::SetFreeKb(1, 524288);
    simpmu::FailPages(helper->pid, helper->buffer, PAGE, EBUSY);
    simpmu::FailPages(helper->pid, helper->buffer + PAGE, PAGE, ENOMEM);
    tune.migrate();

    EXPECT_EQ(BufferNodes(), (std::map<unsigned, uint64_t>{{0, 2}, {1, BUFFER_PAGES - 2}}));
    EXPECT_EQ(Mem().migratedKb, static_cast<int>(BUFFER_PAGES - 2) * PAGE_KB);
    EXPECT_EQ(Mem().nonMigratedKb, PAGE_KB);
    EXPECT_EQ(Mem().failedMemKb, PAGE_KB);
    EXPECT_EQ(Mem().failedProcNum, 0);
    EXPECT_EQ(Mem().migrateMatrixKb[0][1], static_cast<int>(BUFFER_PAGES) * PAGE_KB);
    EXPECT_EQ(Mem().freeMemKb[0], 1048576);
    EXPECT_EQ(Mem().freeMemKb[1], 524288);
    EXPECT_EQ(pages[0].node, 0);
    EXPECT_EQ(pages[1].node, 0);
    EXPECT_EQ(pages[2].node, 1);
    EXPECT_EQ(proc.memNode, 1);
    const std::vector<std::string> moved = sink.With("snap [TRACE] move_pages");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].rfind("snap [TRACE] move_pages " + name + ", pid " + std::to_string(helper->pid) +
                                 " > n1 , Success, page num:16 duration ",
                             0),
              0u)
        << moved[0];
}

// A call that fails as a whole counts the process and all its pages as failed, and the process's
// memory node is not recorded, so that a later cycle tries again.
TEST_F(MigrateSimTest, AFailedCallCountsTheProcessAndKeepsNoMemoryNode)
{
    Proc& proc = PlaceHelper(TUNE_MODE_PAGE, 1);
    simpmu::FailMovePages(EPERM, 1, simpmu::PagesCall::MOVE);
    tune.migrate();
    EXPECT_EQ(Mem().failedProcNum, 1);
    EXPECT_EQ(Mem().failedMemKb, static_cast<int>(BUFFER_PAGES) * PAGE_KB);
    EXPECT_EQ(Mem().migratedKb, 0);
    EXPECT_EQ(proc.memNode, -1);
    EXPECT_EQ(pages[0].node, 0);
    EXPECT_NE(sink.With("snap [TRACE] move_pages").at(0).find(" > n1 , Operation not permitted, page num:16 "),
              std::string::npos);
}

// Too little free memory on the target for the pages and the reserve: nothing moves and the pages'
// size is given up on that node. A reserve near 2^32 gives up too, however much is free.
TEST_F(MigrateSimTest, AFullNodeGivesTheMoveUp)
{
    struct Case {
        uint32_t reserve;
        uint64_t freeKb;
        bool moves;
    };
    const uint64_t pages16Kb = BUFFER_PAGES * PAGE / 1024;
    for (const Case c : {Case{4, (BUFFER_PAGES + 5) * PAGE / 1024, true},
                         Case{5, (BUFFER_PAGES + 5) * PAGE / 1024, false}, Case{UINT32_MAX - 7, 1048576, false}}) {
        SCOPED_TRACE(c.reserve);
        tune.procs.clear();
        simpmu::ResetPages();
        simpmu::PlacePages(helper->pid, helper->buffer, helper->bufferBytes, 0);
        simpmu::SetFreeKb(1, c.freeKb);
        Metrics::GetInstance().ClearMetrics();
        Proc& proc = PlaceHelper(TUNE_MODE_PAGE, 1, c.reserve);
        tune.migrate();
        EXPECT_EQ(Moves().size(), c.moves ? 1u : 0u);
        EXPECT_EQ(Mem().giveUpKb[1], c.moves ? 0 : static_cast<int>(pages16Kb));
        EXPECT_EQ(Mem().giveUpKb[0], 0);
        EXPECT_EQ(Mem().migratedKb, c.moves ? static_cast<int>(pages16Kb) : 0);
        EXPECT_EQ(proc.memNode, c.moves ? 1 : -1);
        // The selected pages are in the matrix either way.
        EXPECT_EQ(Mem().migrateMatrixKb[0][1], static_cast<int>(pages16Kb));
    }
}

// A configured default memory node moves every sampled page elsewhere there, also of a process never
// placed, and becomes its target.
TEST_F(MigrateSimTest, ADefaultMemoryNodeMovesThePagesOfAnUnplacedProcess)
{
    Proc& proc = PlaceHelper(TUNE_MODE_PAGE, 1);
    proc.placed = false;
    proc.targetNode = -1;
    proc.procConf.defaultMigMemNode = 1;
    pages[3].node = -1;
    pages[4].type = PA_TYPE_PROCS;
    tune.migrate();
    EXPECT_EQ(BufferNodes(), (std::map<unsigned, uint64_t>{{1, BUFFER_PAGES}}));
    EXPECT_EQ(proc.targetNode, 1);
    EXPECT_EQ(Mem().migratedKb, static_cast<int>(BUFFER_PAGES) * PAGE_KB);
    EXPECT_EQ(Mem().migrateMatrixKb[0][1], 0) << "only the sampled pages of a placement are in the matrix";
}

// A machine of 18 nodes: the record's per-node tables hold 16, and nothing of nodes beyond them is
// written (the sanitizers would see it).
TEST_F(MigrateSimTest, NodesBeyondTheRecordsTablesAreNotWritten)
{
    const TuneNumaInfo large = TestMachine(18, 1, 2);
    Proc& proc = PlaceHelper(TUNE_MODE_PAGE, 17);
    tune.numaInfo = &large;
    for (TunePa& page : pages) {
        page.node = 16;
    }
    tune.migrate();
    // The simulated machine has no memory on node 17: the move is given up, and shown nowhere.
    EXPECT_TRUE(Moves().empty());
    EXPECT_EQ(proc.memNode, -1);
    const MemMetrics& mem = Mem();
    const std::vector<int32_t> giveUp(mem.giveUpKb, mem.giveUpKb + METRICS_MAX_NUMA_NODES);
    EXPECT_EQ(giveUp, std::vector<int32_t>(METRICS_MAX_NUMA_NODES, 0));
    for (const auto& row : mem.migrateMatrixKb) {
        EXPECT_EQ(std::vector<int32_t>(row, row + METRICS_MAX_NUMA_NODES),
                  std::vector<int32_t>(METRICS_MAX_NUMA_NODES, 0));
    }
}

// Pages go in calls of at most the chunk's size, and a call is never made without pages.
TEST_F(MigrateSimTest, PagesMoveInBoundedCalls)
{
    std::vector<void*> addresses;
    for (uint64_t i = 0; i < 10; ++i) {
        addresses.push_back(reinterpret_cast<void*>(helper->buffer + i * PAGE));
    }
    std::vector<int> status(addresses.size(), 7);
    PageMoveOutcome outcome;
    EXPECT_TRUE(MovePages(helper->pid, addresses.data(), 0, 1, status.data(), outcome, 4));
    EXPECT_TRUE(simpmu::MovePagesCalls().empty());
    EXPECT_TRUE(MovePages(helper->pid, addresses.data(), addresses.size(), 1, status.data(), outcome, 4));
    std::vector<unsigned long> counts;
    for (const simpmu::MovePagesCall& call : Moves()) {
        counts.push_back(call.count);
    }
    EXPECT_EQ(counts, (std::vector<unsigned long>{4, 4, 2}));
    EXPECT_EQ(outcome.moved, 10u);
    EXPECT_EQ(status, std::vector<int>(10, 1));

    // The ranges' pages, a chunk at a time; a failing second call leaves the rest untried.
    simpmu::ResetPages();
    simpmu::PlacePages(helper->pid, helper->buffer, helper->bufferBytes, 0);
    simpmu::FailMovePages(EBUSY, 1, simpmu::PagesCall::MOVE);
    RangePages walk({{helper->buffer, helper->buffer + helper->bufferBytes}}, PAGE);
    PageMoveOutcome ranged;
    MoveRangePages(helper->pid, walk, 1, ranged, 4);
    EXPECT_EQ(Moves().size(), 1u);
    EXPECT_EQ(ranged.err, EBUSY);
    EXPECT_EQ(ranged.callFailed, BUFFER_PAGES);
    simpmu::ResetPages();
    simpmu::PlacePages(helper->pid, helper->buffer, helper->bufferBytes, 0);
    RangePages again({{helper->buffer, helper->buffer + helper->bufferBytes}}, PAGE);
    PageMoveOutcome whole;
    MoveRangePages(helper->pid, again, 1, whole, 5);
    counts.clear();
    for (const simpmu::MovePagesCall& call : Moves()) {
        counts.push_back(call.count);
    }
    EXPECT_EQ(counts, (std::vector<unsigned long>{5, 5, 5, 1}));
    EXPECT_EQ(whole.moved, BUFFER_PAGES);
    EXPECT_EQ(BufferNodes(), (std::map<unsigned, uint64_t>{{1, BUFFER_PAGES}}));
}

// A small program to move whole: a process of a sanitizer build, like the helpers, reserves terabytes
// of private address space. Killed and reaped when the object goes.
class SleepingChild
{
public:
    SleepingChild()
    {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~SleepingChild()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    // The child's stack, once it runs the program; {0, 0} when it ends first or does not run it within the hang
    // limit.
    std::pair<uint64_t, uint64_t> Stack() const
    {
        std::string maps;
        size_t stack = std::string::npos;
        if (!WaitForChild(pid, [&] {
                maps = FileText("/proc/" + std::to_string(pid) + "/maps");
                stack = maps.find("[stack]");
                return maps.find("sleep") != std::string::npos && stack != std::string::npos;
            })) {
            return {0, 0};
        }
        const size_t line = maps.rfind('\n', stack);
        const std::string text = maps.substr(line == std::string::npos ? 0 : line + 1);
        return {std::stoull(text.substr(0, text.find('-')), nullptr, 16),
                std::stoull(text.substr(text.find('-') + 1), nullptr, 16)};
    }

    pid_t pid = -1;
};

// With migrate-all-memory every page of the process's private mappings goes, in bounded calls, once
// per new target.
TEST_F(MigrateSimTest, AllMemoryMovesOncePerTarget)
{
    SleepingChild child;
    const auto [stackStart, stackEnd] = child.Stack();
    ASSERT_LT(stackStart, stackEnd);
    Conf conf;
    conf.tuneMode = TUNE_MODE_PAGE;
    conf.pageReserve = 0;
    tune.LoadConf(conf);
    Proc& proc = tune.procs.emplace(child.pid, Proc(2)).first->second;
    proc.pid = child.pid;
    proc.name = "sleep";
    proc.procConf.needTune = true;
    proc.procConf.migrateAllMemory = true;
    proc.placed = true;
    proc.targetNode = 1;
    tune.migrate();

    EXPECT_EQ(simpmu::PageNode(child.pid, stackEnd - PAGE), 1u) << "the stack's top page is present";
    EXPECT_EQ(proc.memNode, 1);
    const std::vector<std::string> all = sink.With("[TRACE] migrate all memory for sleep");
    ASSERT_EQ(all.size(), 1u);
    const std::string head = "[TRACE] migrate all memory for sleep, pid " + std::to_string(child.pid) + ", page num ";
    ASSERT_EQ(all[0].rfind(head, 0), 0u) << all[0];
    const std::string tail = " from nid -1 to 1";
    ASSERT_EQ(all[0].substr(all[0].size() - tail.size()), tail);
    const unsigned long count = std::stoul(all[0].substr(head.size()));
    unsigned long moved = 0;
    for (const simpmu::MovePagesCall& call : Moves()) {
        EXPECT_GT(call.count, 0u);
        EXPECT_LE(call.count, MOVE_PAGES_CHUNK);
        moved += call.count;
    }
    EXPECT_EQ(moved, count);
    EXPECT_GT(Mem().migratedKb, 0);
    const size_t calls = Moves().size();

    // Placed on node 1 again: nothing more of it moves.
    sink.lines.clear();
    tune.migrate();
    EXPECT_TRUE(sink.With("[TRACE] migrate all memory").empty());
    EXPECT_EQ(Moves().size(), calls);
}

std::string RunQxstat()
{
    std::string out;
    FILE* pipe = popen(QXSTAT_PROGRAM " 2>&1", "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// The task and memory parts of a tune cycle's record, as qxstat shows them.
TEST_F(MigrateSimTest, TheRecordShowsTheCycleWithQxstat)
{
    PlaceHelper(TUNE_MODE_BOTH, 1);
    simpmu::SetFreeKb(0, 1048576);
    simpmu::SetFreeKb(1, 524288);
    simpmu::FailPages(helper->pid, helper->buffer, PAGE, ENOMEM);
    Metrics& metrics = Metrics::GetInstance();
    metrics.Init(true);
    metrics.UpdateLoopCnt(7);
    tune.migrate();
    metrics.Dump();
    metrics.enabled = false;
    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile("/var/log/tarvelin/metrics.bin", record));
    const std::string matrix = std::to_string(BUFFER_PAGES * PAGE_KB);
    auto pad = [](const std::string& text) { return std::string(10 - text.size(), ' ') + text; };
    EXPECT_EQ(RunQxstat(), "Show tarvelin metrics\n"
                           "  tarvelin loop count: 7\n"
                           "  numa num: 2\n"
                           "  page size(kb): " +
                               std::to_string(PAGE_KB) +
                               "\n"
                               "Uncore metrics\n"
                               "  interval(ms): 0\n"
                               "  numa score: 0\n"
                               "Task metrics\n"
                               "  threads num: 2\n"
                               "  threads bind success num: 2\n"
                               "  threads bind fail num: 0\n"
                               "  migrate cost time(us): " +
                               std::to_string(record.taskMetrics.migrateCostUs) +
                               "\n"
                               "Mem metrics\n"
                               "  migrated memory(kb): " +
                               std::to_string((BUFFER_PAGES - 1) * PAGE_KB) +
                               "\n"
                               "  nonmigrated memory(kb): " +
                               std::to_string(PAGE_KB) +
                               "\n"
                               "  migrate failed process num: 0\n"
                               "  migrate failed memory(kb): 0\n"
                               "  migrate cost time(us): " +
                               std::to_string(record.memMetrics.migrateCostUs) +
                               "\n"
                               "  numa migrate memory(src->dst, kB): \n"
                               "  src\\dst          0          1 \n"
                               "        0          0 " +
                               pad(matrix) +
                               " \n"
                               "        1          0          0 \n"
                               "NUMA ID:                             0         1\n"
                               "Free memory(MB):                  1024       512\n"
                               "Give up migrate memory(kB):          0         0\n\n");
}

} // namespace
