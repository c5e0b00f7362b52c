// A process record: its eligibility, ageing and reset, its memory summary, the pages of its private
// mappings (from text and from the maps of a helper process), its dead, zombie and reused threads, its
// access ratio, the socket suggestion and its page references.
#include "src/common/procfs_util.h"
#include "src/tune/numa/tune_proc.h"
#include "tests/tune/numa/numa_machines.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace
{

TEST(ProcTest, InitAndUserProcess)
{
    struct Case {
        int pid;
        int configReads;
        int ppid;
        bool init;
        bool user;
    };
    const Case cases[] = {
        {-1, 2, 1, false, true},   {2000, 1, 1, false, true},  {2000, 2, 2, true, false},
        {2000, 2, 0, true, false}, {2000, 2, -1, true, false}, {2000, 2, 1500, true, true},
    };
    for (const Case& c : cases) {
        Proc proc(2);
        proc.pid = c.pid;
        proc.configReads = c.configReads;
        proc.ppid = c.ppid;
        EXPECT_EQ(proc.IsInit(), c.init) << c.pid << " " << c.configReads;
        EXPECT_EQ(proc.IsUserProcess(), c.user) << c.ppid;
    }
}

TEST(ProcTest, DecayAgesLoadsAndResetClearsTheCycle)
{
    Proc proc(2);
    Thread& thread = proc.GetThread(2001);
    thread.cycles = 1000;
    thread.decayedCycles = 1000;
    thread.access = {1000, 2};
    thread.targetNode = 1;
    proc.accessRatio = 40;
    proc.paTypeCount = {1, 2, 3};
    TunePa page(2);
    proc.AddPageRef(&page);
    proc.Decay();
    EXPECT_EQ(thread.decayedCycles, 707u);
    EXPECT_EQ(thread.access, (std::vector<uint32_t>{707, 1}));
    EXPECT_EQ(thread.cycles, 1000u);
    proc.Reset();
    EXPECT_EQ(thread.cycles, 0u);
    EXPECT_EQ(thread.decayedCycles, 707u);
    EXPECT_EQ(thread.targetNode, 1);
    EXPECT_EQ(proc.accessRatio, 0u);
    EXPECT_EQ(proc.paTypeCount, (std::array<uint32_t, PA_TYPE_COUNT>{0, 0, 0}));
    EXPECT_TRUE(proc.pageRefs.empty());
    page.Restart(0x1000, 2); // the next cycle's record of the page
    proc.AddPageRef(&page);
    EXPECT_EQ(proc.pageRefs.size(), 1u) << "a new cycle references the page again";
}

TEST(ProcTest, PageReferencesAreKeptOncePerCycle)
{
    // Pages located by one process and by several, in any order.
    Proc first(2);
    Proc second(2);
    TunePa a(2);
    TunePa b(2);
    TunePa c(2);
    const std::vector<std::pair<Proc*, TunePa*>> refs = {{&first, &a},  {&first, &b},  {&second, &b}, {&first, &a},
                                                         {&second, &c}, {&second, &a}, {&first, &b},  {&second, &b},
                                                         {&first, &c},  {&second, &a}, {&first, &c}};
    for (const auto& [proc, page] : refs) {
        proc->AddPageRef(page);
    }
    EXPECT_EQ(first.pageRefs, (std::vector<TunePa*>{&a, &b, &c}));
    EXPECT_EQ(second.pageRefs, (std::vector<TunePa*>{&b, &c, &a}));
}

TEST(ProcTest, SummaryOfAccessesOrOfTheTargetNode)
{
    Proc proc(2);
    proc.GetThread(1).access = {3, 4};
    proc.GetThread(2).access = {UINT32_MAX, 1};
    std::vector<uint32_t> out(2, 0);
    proc.GetSummary(out);
    EXPECT_EQ(out, (std::vector<uint32_t>{UINT32_MAX, 5})) << "summed without wrapping";

    proc.procConf.migrateAllMemory = true;
    proc.targetNode = 1;
    out.assign(2, 0);
    proc.GetSummary(out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1000}));
    proc.targetNode = 5;
    out.assign(2, 0);
    proc.GetSummary(out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 0})) << "a target outside the nodes writes nothing";
    // Without a target: the resident pages per node of the process (none of a process that does not exist).
    proc.targetNode = -1;
    proc.pid = -1;
    out.assign(2, 7);
    proc.GetSummary(out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 0}));
}

TEST(ProcTest, PrivateMappingsGiveTheirPages)
{
    std::istringstream maps("7f0000-7f2000 rw-p 00000000 00:00 0\n"
                            "7f3000-7f4000 r-xp 00000000 08:01 1234 /usr/lib/libc.so\n"
                            "7f5000-7f6000 rw-s 00000000 00:05 99 /dev/shm/x\n"
                            "7f7000-7f7000 rw-p 00000000 00:00 0\n"
                            "7f9000-7f8000 rw-p 00000000 00:00 0\n"
                            "7fa000 rw-p\n"
                            "7fb000-7fc000 rw-pp 00000000 00:00 0\n"
                            "zz-7fd000 rw-p 00000000 00:00 0\n"
                            "\n"
                            "fffffffffffff000-ffffffffffffffff rw-p 00000000 00:00 0\n");
    const auto ranges = ParsePrivateRanges(maps);
    RangePages walk(ranges, 4096);
    std::vector<uint64_t> addresses;
    // Handed out 1000 at a time: the walk goes on where the last part ended, also within a range.
    std::vector<size_t> parts;
    for (std::vector<void*> pages; walk.Next(1000, pages);) {
        parts.push_back(pages.size());
        for (void* page : pages) {
            addresses.push_back(reinterpret_cast<uint64_t>(page));
        }
    }
    EXPECT_EQ(parts, (std::vector<size_t>{1000, 1000, 49}));
    EXPECT_EQ(walk.Count(), addresses.size());
    // "zz" reads as 0: the range from 0 to 7fd000 is private, 2045 pages.
    ASSERT_EQ(addresses.size(), 2u + 1 + 2045 + 1);
    EXPECT_EQ(std::vector<uint64_t>(addresses.begin(), addresses.begin() + 3),
              (std::vector<uint64_t>{0x7f0000, 0x7f1000, 0x7f3000}));
    EXPECT_EQ(addresses.back(), 0xfffffffffffff000u) << "the top of the address space does not wrap";
}

TEST(ProcTest, HexNumbers)
{
    EXPECT_EQ(GetHex("7f0000"), 0x7f0000u);
    EXPECT_EQ(GetHex("  ffffffffffffffff"), UINT64_MAX);
    EXPECT_EQ(GetHex("12zz"), 0x12u);
    EXPECT_EQ(GetHex("zz"), 0u);
    EXPECT_EQ(GetHex(""), 0u);
    EXPECT_EQ(GetPageMask(), -static_cast<int64_t>(sysconf(_SC_PAGESIZE)));
}

// The maps of a helper process: its private anonymous mapping is a private range, its shared one is
// not. (The pages themselves are listed from a small process below: a process of a sanitizer build
// reserves terabytes of private address space.)
TEST(ProcTest, PrivateRangesOfTheMapsOfAHelperProcess)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        void* priv = mmap(nullptr, 5 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* shared = mmap(nullptr, 3 * pageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        void* where[2] = {priv, shared};
        (void)!write(pipeFds[1], where, sizeof(where));
        pause();
        _exit(0);
    }
    close(pipeFds[1]);
    uint64_t where[2] = {0, 0};
    const ssize_t got = read(pipeFds[0], where, sizeof(where));
    close(pipeFds[0]);
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    const auto ranges = ParsePrivateRanges(maps);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(where)));
    const auto covers = [&ranges](uint64_t address) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [address](const auto& r) { return r.first <= address && address < r.second; });
    };
    for (long i = 0; i < 5; ++i) {
        EXPECT_TRUE(covers(where[0] + static_cast<uint64_t>(i * pageSize))) << i;
    }
    for (long i = 0; i < 3; ++i) {
        EXPECT_FALSE(covers(where[1] + static_cast<uint64_t>(i * pageSize))) << i;
    }
}

// Every page of the private mappings of a running program, and nothing (false) once it has gone.
TEST(ProcTest, PagesOfTheMapsOfARunningProgram)
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Its maps are those of sleep once the program runs.
    std::string text;
    WaitForChild(child, [&] {
        std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
        text.assign(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
        return text.find("sleep") != std::string::npos;
    });
    Proc proc(1);
    proc.pid = child;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const bool read = proc.GetPrivateRanges(ranges);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(read);
    // The stack is a private mapping: its first and last page are listed; the mapping is not shared.
    std::istringstream lines(text);
    std::string line;
    uint64_t stackStart = 0;
    uint64_t stackEnd = 0;
    while (std::getline(lines, line)) {
        if (line.find("[stack]") != std::string::npos) {
            stackStart = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
            stackEnd = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        }
    }
    ASSERT_LT(stackStart, stackEnd) << text;
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::vector<void*> pages;
    std::vector<void*> part;
    for (RangePages walk(ranges, static_cast<uint64_t>(pageSize)); walk.Next(4096, part);) {
        pages.insert(pages.end(), part.begin(), part.end());
    }
    const auto has = [&pages](uint64_t address) {
        return std::find(pages.begin(), pages.end(), reinterpret_cast<void*>(address)) != pages.end();
    };
    EXPECT_TRUE(has(stackStart));
    EXPECT_TRUE(has(stackEnd - static_cast<uint64_t>(pageSize)));
    EXPECT_FALSE(has(stackEnd));
    EXPECT_FALSE(proc.GetPrivateRanges(ranges));
    EXPECT_TRUE(ranges.empty());
}

int Tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// Dead threads go on their own id, also one first seen in this cycle whose recorded id is still -1;
// so do threads no cycle sample placed. Cycles of the dead count on their node.
TEST(ProcTest, CleanInvalidThreadsOnTheRealId)
{
    const int exited = ExitedThreadId();
    Proc proc(2);
    Thread& live = proc.GetThread(Tid());
    live.node = 0;
    live.cycles = 5;
    Thread& dead = proc.GetThread(exited);
    dead.node = 1;
    dead.cycles = 300;
    ASSERT_EQ(dead.tid, -1);
    proc.GetThread(Tid() + 0x40000000).cycles = 9; // never placed
    std::vector<int> removed;
    std::vector<uint64_t> untuned = {1, 2};
    proc.CleanInvalidThreads(getpid(), removed, untuned);
    EXPECT_EQ(removed, (std::vector<int>{exited, Tid() + 0x40000000}));
    EXPECT_EQ(untuned, (std::vector<uint64_t>{1, 302}));
    ASSERT_EQ(proc.threads.size(), 1u);
    EXPECT_EQ(proc.threads.count(Tid()), 1u);
    TaskStat stat;
    ASSERT_TRUE(GetThreadStat(getpid(), Tid(), stat));
    EXPECT_EQ(live.startTime, stat.startTime) << "recorded when first found";
    ASSERT_TRUE(GetThreadStat(getpid(), getpid(), stat));
    EXPECT_EQ(proc.startTime, stat.startTime);
}

// The tasks of the machine as the stat reader below finds them, by (pid, tid).
std::map<std::pair<int, int>, TaskStat> g_tasks;

bool ReadTask(int pid, int tid, TaskStat& stat)
{
    auto task = g_tasks.find({pid, tid});
    if (task == g_tasks.end()) {
        return false;
    }
    stat = task->second;
    return true;
}

// A thread stays while it runs with the start time first recorded for it; a zombie, a gone thread and
// a thread whose id a later thread took go. All go when the process's id now names a later process.
TEST(ProcTest, ThreadsStayWhileTheyRunAsTheTasksFirstFound)
{
    const int pid = 5000;
    struct ThreadCase {
        int tid;
        char state;        // '-': no stat (gone)
        uint64_t started;  // in the stat
        uint64_t recorded; // in the record, 0: not yet
        bool stays;
    };
    const ThreadCase threads[] = {
        {5000, 'S', 40, 40, true},  {5001, 'R', 41, 0, true},  {5002, 'S', 90, 42, false},
        {5003, 'Z', 43, 43, false}, {5004, '-', 0, 44, false}, {5005, 'D', 45, 45, true},
    };
    struct Case {
        uint64_t processStarted;  // of task 5000 in its stat
        uint64_t processRecorded; // in the record
        bool reused;
    };
    for (const Case c : {Case{40, 0, false}, Case{40, 40, false}, Case{90, 40, true}}) {
        SCOPED_TRACE(c.processRecorded);
        g_tasks.clear();
        Proc proc(2);
        proc.startTime = c.processRecorded;
        std::vector<int> stay;
        for (const ThreadCase& t : threads) {
            if (t.state != '-') {
                g_tasks[{pid, t.tid}] = TaskStat{t.state, t.tid == pid ? c.processStarted : t.started};
            }
            Thread& thread = proc.GetThread(t.tid);
            thread.node = 0;
            thread.startTime = t.recorded;
            if (t.stays && !c.reused) {
                stay.push_back(t.tid);
            }
        }
        std::vector<int> removed;
        std::vector<uint64_t> untuned = {0, 0};
        proc.CleanInvalidThreads(pid, removed, untuned, ReadTask);
        std::vector<int> kept;
        for (const auto& [tid, thread] : proc.threads) {
            kept.push_back(tid);
            EXPECT_EQ(thread.startTime, g_tasks.at({pid, tid}).startTime) << tid;
        }
        EXPECT_EQ(kept, stay);
        EXPECT_EQ(removed.size() + kept.size(), std::size(threads));
        EXPECT_EQ(proc.startTime, c.processRecorded == 0 ? c.processStarted : c.processRecorded);
    }
}

TEST(ProcTest, PrepareLoadSumsCyclesAndLeansTowardTheRunningNode)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    Proc proc(2);
    Thread& thread = proc.GetThread(Tid());
    thread.node = 1;
    thread.cycles = 40;
    thread.access = {1, UINT32_MAX - 5};
    Thread& other = proc.GetThread(Tid() + 0x40000000);
    other.node = 0;
    other.cycles = 2;
    other.tid = 77;
    proc.PrepareLoad(getpid(), all);
    EXPECT_EQ(proc.totalCycles, 42u);
    EXPECT_EQ(proc.pid, getpid());
    EXPECT_EQ(thread.tid, Tid());
    EXPECT_EQ(other.tid, Tid() + 0x40000000);
    EXPECT_EQ(thread.access, (std::vector<uint32_t>{1, UINT32_MAX}));
    EXPECT_EQ(other.access, (std::vector<uint32_t>{20, 0}));
    EXPECT_FALSE(thread.boundByOthers);
}

TEST(ProcTest, AccessRatio)
{
    struct Case {
        std::array<uint32_t, PA_TYPE_COUNT> counts;
        uint32_t ratio;
    };
    const Case cases[] = {
        {{3, 0, 1}, 0}, {{0, 1, 2}, 33}, {{0, 0, 0}, 17}, {{0, 4000000000U, 4000000000U}, 50}, {{0, 5, 0}, 100},
    };
    for (const Case& c : cases) {
        Proc proc(2);
        proc.accessRatio = 17; // kept when nothing was sampled
        proc.paTypeCount = c.counts;
        proc.CalcAccessRatio();
        EXPECT_EQ(proc.accessRatio, c.ratio);
    }
}

// Node CPUs 2 (two per node), a node's capacity 4 GHz: over 1000 ms, busy from 3.8e9 cycles on (3.9e9 and 3.7e9 are
// tried).
TEST(ProcTest, SuggestBindSocket)
{
    const TuneNumaInfo machine = FourNodes();
    struct Case {
        ProcAlg algorithm;
        int confId;
        bool bindSocket;
        int threads;
        uint64_t cycles;
        bool suggest;
    };
    const Case cases[] = {
        {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED, 1, false, 1, 0, true},
        {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO, 1, false, 4, 3900000000, true},
        {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO, 1, false, 3, 3900000000, false}, // not above 1.5 × 2
        {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO, 1, false, 4, 3700000000, false},
        {PROC_ALG_BASE, 0, true, 4, 3900000000, true},
        {PROC_ALG_BASE, 1, true, 4, 3900000000, false}, // an entry of its own
        {PROC_ALG_BASE, 0, false, 4, 3900000000, false},
        {PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE, 0, true, 4, 3900000000, true},
    };
    for (const Case& c : cases) {
        Proc proc(4);
        proc.procConf.algorithm = c.algorithm;
        proc.procConf.confId = c.confId;
        for (int t = 0; t < c.threads; ++t) {
            proc.GetThread(3000 + t);
        }
        proc.totalCycles = c.cycles;
        EXPECT_EQ(proc.SuggestBindSocket(c.bindSocket, 1000, machine), c.suggest)
            << c.algorithm << " " << c.threads << " " << c.cycles;
    }
}

TEST(ProcTest, NodeCpuCountIsThatOfTheFirstNodeWithCpus)
{
    EXPECT_EQ(NodeCpuCount(FourNodes(3)), 3);
    TuneNumaInfo machine = TestMachine(3, 2, 1, false, 1, {{10, 20, 20}, {20, 10, 20}, {20, 20, 10}});
    std::swap(machine.nodes[0], machine.nodes[2]); // the first node has no CPUs
    EXPECT_EQ(NodeCpuCount(machine), 2);
    EXPECT_EQ(NodeCpuCount(TuneNumaInfo()), 0);
}

} // namespace
