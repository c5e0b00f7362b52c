#include "tests/sim/simpmu_pages.h"

#include "tests/sim/machine_cpuset.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <numaif.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using simpmu::MovePagesCall;
using simpmu::PageRule;
using simpmu::PagesCall;

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
const uint64_t PAGE_KB = PAGE / 1024;

TEST(NodeRangesTest, SetSplitsAndJoinsRanges)
{
    simpmu::NodeRanges ranges;
    ranges.Set(0x1000, 0x5000, 1);
    ranges.Set(0x2000, 0x3000, 2); // splits the first range in three
    ranges.Set(0x5000, 0x6000, 1); // joins the last part
    EXPECT_EQ(ranges.Find(0x0fff), std::nullopt);
    EXPECT_EQ(ranges.Find(0x1000), 1u);
    EXPECT_EQ(ranges.Find(0x2fff), 2u);
    EXPECT_EQ(ranges.Find(0x3000), 1u);
    EXPECT_EQ(ranges.Find(0x5fff), 1u);
    EXPECT_EQ(ranges.Find(0x6000), std::nullopt);
    uint64_t covered = 0;
    EXPECT_EQ(ranges.Bytes(0x0, 0x8000, covered), (std::map<unsigned, uint64_t>{{1, 0x4000}, {2, 0x1000}}));
    EXPECT_EQ(covered, 0x5000u);
    EXPECT_EQ(ranges.Bytes(0x2800, 0x3800, covered), (std::map<unsigned, uint64_t>{{1, 0x800}, {2, 0x800}}));
    using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(ranges.Gaps(0x0, 0x8000), (Gaps{{0x0, 0x1000}, {0x6000, 0x8000}}));
    EXPECT_EQ(ranges.Gaps(0x1800, 0x5800), Gaps{});
    ranges.Set(0x2000, 0x3000, 1); // the hole filled again: one range
    EXPECT_EQ(ranges.Gaps(0x1000, 0x6000), Gaps{});
    EXPECT_EQ(ranges.Bytes(0x1000, 0x6000, covered), (std::map<unsigned, uint64_t>{{1, 0x5000}}));
}

TEST(NumaMapsTest, NodeCountsAreReplacedInPlace)
{
    const std::string text = "55d0c0000000 default file=/usr/bin/x mapped=3 mapmax=2 N0=3 kernelpagesize_kB=4\n"
                             "7f0000000000 default anon=512 dirty=512 N0=500 N1=12 kernelpagesize_kB=4\n"
                             "7ffd00000000 default stack anon=0 kernelpagesize_kB=4\n"
                             "7fff00000000 default\n";
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    const std::string out = simpmu::RewriteNumaMaps(text, [&](uint64_t start, uint64_t pages) {
        asked.emplace_back(start, pages);
        if (start == 0x7f0000000000) {
            return std::map<unsigned, uint64_t>{{0, 0}, {2, 400}, {3, 112}};
        }
        return std::map<unsigned, uint64_t>{{1, pages}};
    });
    EXPECT_EQ(out, "55d0c0000000 default file=/usr/bin/x mapped=3 mapmax=2 N1=3 kernelpagesize_kB=4\n"
                   "7f0000000000 default anon=512 dirty=512 N2=400 N3=112 kernelpagesize_kB=4\n"
                   "7ffd00000000 default stack anon=0 kernelpagesize_kB=4\n"
                   "7fff00000000 default\n");
    EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0x55d0c0000000, 3}, {0x7f0000000000, 512}}));
}

// A private mapping of `pages` pages of this process; the first `touched` are made present.
class Buffer
{
public:
    Buffer(size_t pages, size_t touched) : size_(pages * PAGE)
    {
        base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        std::memset(base_, 1, touched * PAGE);
    }
    ~Buffer()
    {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* Page(size_t i, size_t offset = 0) const { return base_ + i * PAGE + offset; }
    uint64_t Address(size_t i) const { return reinterpret_cast<uint64_t>(Page(i)); }
    bool Ok() const { return base_ != nullptr; }

private:
    char* base_ = nullptr;
    size_t size_;
};

struct Outcome {
    long result;
    int err;
    std::vector<int> status;
};

Outcome Call(int pid, const std::vector<void*>& pages, const std::vector<int>* nodes = nullptr,
             int flags = MPOL_MF_MOVE_ALL)
{
    Outcome out{0, 0, std::vector<int>(pages.size(), 12345)};
    errno = 0;
    out.result = move_pages(pid, pages.size(), const_cast<void**>(pages.data()), nodes ? nodes->data() : nullptr,
                            out.status.data(), flags);
    out.err = out.result < 0 ? errno : 0;
    return out;
}

std::string NodeMeminfo(unsigned node)
{
    return qx::sim::FileText("/sys/devices/system/node/node" + std::to_string(node) + "/meminfo");
}

class PageTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        machine = qx::sim::CurrentMachine();
        if (machine->nodes < 4) {
            GTEST_SKIP() << "needs a machine of 4 nodes";
        }
        simpmu::ResetPages();
    }
    void TearDown() override { simpmu::ResetPages(); }

    const qx::sim::Machine* machine = nullptr;
};

TEST_F(PageTableTest, QueriesGiveEachPagesNodeOrTheKernelsError)
{
    Buffer buffer(6, 4);
    ASSERT_TRUE(buffer.Ok());
    ASSERT_EQ(munmap(buffer.Page(5), PAGE), 0); // a hole: no mapping covers page 5
    simpmu::PlacePages(0, buffer.Address(0), 2 * PAGE, 1);
    Outcome q = Call(0, {buffer.Page(0), buffer.Page(1, 123), buffer.Page(2), buffer.Page(4), buffer.Page(5)});
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.status, (std::vector<int>{1, 1, 0, -ENOENT, -EFAULT}));

    // The same through the process's own id and through another of its threads.
    int tid = 0;
    std::atomic<bool> done{false};
    std::thread other([&] {
        tid = static_cast<int>(gettid());
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (tid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Call(getpid(), {buffer.Page(0)}).status, std::vector<int>{1});
    EXPECT_EQ(Call(tid, {buffer.Page(0)}).status, std::vector<int>{1});
    done = true;
    other.join();
}

TEST_F(PageTableTest, PagesNeverPlacedFollowTheRule)
{
    Buffer buffer(8, 8);
    ASSERT_TRUE(buffer.Ok());
    std::vector<void*> pages;
    for (size_t i = 0; i < 8; ++i) {
        pages.push_back(buffer.Page(i));
    }
    EXPECT_EQ(Call(0, pages).status, std::vector<int>(8, 0));
    simpmu::SetPageRule(PageRule{3, 0});
    EXPECT_EQ(Call(0, pages).status, std::vector<int>(8, 3));
    simpmu::SetPageRule(PageRule{0, 2 * PAGE});
    std::vector<int> striped;
    for (size_t i = 0; i < 8; ++i) {
        striped.push_back(static_cast<int>(buffer.Address(i) / (2 * PAGE) % machine->nodes));
    }
    EXPECT_EQ(Call(0, pages).status, striped);
    simpmu::PlacePages(0, buffer.Address(1), 1, 2);
    striped[1] = 2;
    EXPECT_EQ(Call(0, pages).status, striped);
    std::map<unsigned, uint64_t> expected;
    for (int node : striped) {
        expected[static_cast<unsigned>(node)] += 1;
    }
    EXPECT_EQ(simpmu::PagesByNode(0, buffer.Address(0), 8 * PAGE), expected);
    EXPECT_THROW(simpmu::SetPageRule(PageRule{4, 0}), std::invalid_argument);
}

TEST_F(PageTableTest, MovesUpdateTheTableAndTheNodesFreeMemory)
{
    Buffer buffer(4, 4);
    ASSERT_TRUE(buffer.Ok());
    simpmu::PlacePages(0, buffer.Address(3), PAGE, 2);
    const uint64_t free0 = simpmu::FreeKb(0);
    const uint64_t free2 = simpmu::FreeKb(2);
    const std::vector<int> nodes(4, 2);
    Outcome moved = Call(0, {buffer.Page(0), buffer.Page(1), buffer.Page(2), buffer.Page(3)}, &nodes);
    EXPECT_EQ(moved.result, 0);
    EXPECT_EQ(moved.status, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(Call(0, {buffer.Page(0), buffer.Page(3)}).status, (std::vector<int>{2, 2}));
    // Three pages came from node 0; the fourth was there already.
    EXPECT_EQ(simpmu::FreeKb(2), free2 - 3 * PAGE_KB);
    EXPECT_EQ(simpmu::FreeKb(0), free0 + 3 * PAGE_KB);
    const std::string meminfo = NodeMeminfo(2);
    char line[96];
    std::snprintf(line, sizeof(line), "Node 2 MemFree:        %8llu kB\n",
                  static_cast<unsigned long long>(free2 - 3 * PAGE_KB));
    EXPECT_NE(meminfo.find(line), std::string::npos) << meminfo;
}

TEST_F(PageTableTest, AFullNodeLeavesPagesWhereTheyAreAndCountsThem)
{
    Buffer buffer(3, 3);
    ASSERT_TRUE(buffer.Ok());
    simpmu::SetFreeKb(3, PAGE_KB); // room for one page
    const std::vector<int> nodes(3, 3);
    Outcome moved = Call(0, {buffer.Page(0), buffer.Page(1), buffer.Page(2)}, &nodes);
    EXPECT_EQ(moved.result, 2);
    EXPECT_EQ(moved.status, (std::vector<int>{3, -ENOMEM, -ENOMEM}));
    EXPECT_EQ(Call(0, {buffer.Page(0), buffer.Page(1)}).status, (std::vector<int>{3, 0}));
    EXPECT_EQ(simpmu::FreeKb(3), 0u);
}

TEST_F(PageTableTest, CallsTheKernelRefusesWhole)
{
    Buffer buffer(2, 2);
    ASSERT_TRUE(buffer.Ok());
    struct Case {
        const char* what;
        int pid;
        std::vector<int> nodes;
        int flags;
        int err;
    };
    const int gone = [] {
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return static_cast<int>(child);
    }();
    const Case cases[] = {
        {"target below 0", 0, {1, -1}, MPOL_MF_MOVE_ALL, ENODEV},
        {"target beyond any kernel's nodes", 0, {1, INT_MAX}, MPOL_MF_MOVE_ALL, ENODEV},
        {"node the machine lacks", 0, {1, static_cast<int>(machine->nodes)}, MPOL_MF_MOVE_ALL, ENODEV},
        {"unknown flag", 0, {1, 1}, MPOL_MF_MOVE_ALL | 1, EINVAL},
        {"no such process", gone, {1, 1}, MPOL_MF_MOVE_ALL, ESRCH},
    };
    for (const Case& c : cases) {
        simpmu::ResetPages();
        Outcome moved = Call(c.pid, {buffer.Page(0), buffer.Page(1)}, &c.nodes, c.flags);
        EXPECT_EQ(moved.result, -1) << c.what;
        EXPECT_EQ(moved.err, c.err) << c.what;
        // A bad node stops the call where it stands: the pages before it have moved.
        const unsigned first = c.err == ESRCH || c.flags != MPOL_MF_MOVE_ALL ? 0 : 1;
        EXPECT_EQ(simpmu::PageNode(0, buffer.Address(0)), first) << c.what;
    }
    EXPECT_EQ(Call(0, {}).result, 0);
}

TEST_F(PageTableTest, InjectedFailures)
{
    Buffer buffer(4, 4);
    ASSERT_TRUE(buffer.Ok());
    const std::vector<void*> pages{buffer.Page(0), buffer.Page(1), buffer.Page(2), buffer.Page(3)};
    const std::vector<int> nodes(4, 1);

    simpmu::FailMovePages(EPERM, 1, PagesCall::MOVE);
    EXPECT_EQ(Call(0, pages).result, 0); // a query is not a move
    Outcome refused = Call(0, pages, &nodes);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.err, EPERM);
    EXPECT_EQ(simpmu::PageNode(0, buffer.Address(0)), 0u);

    simpmu::FailMovePages(ENOMEM, 1);
    EXPECT_EQ(Call(0, pages).err, ENOMEM);

    // Busy pages stay and show only in their status; pages without memory count in the result.
    simpmu::FailPages(0, buffer.Address(0), PAGE, EBUSY);
    simpmu::FailPages(0, buffer.Address(2), 2 * PAGE, ENOMEM, 1);
    Outcome moved = Call(0, pages, &nodes);
    EXPECT_EQ(moved.result, 1);
    EXPECT_EQ(moved.status, (std::vector<int>{-EBUSY, 1, -ENOMEM, 1}));
    EXPECT_EQ(Call(0, pages).status, (std::vector<int>{0, 1, 0, 1}));
    // Each fault was spent: the next move takes every page.
    moved = Call(0, pages, &nodes);
    EXPECT_EQ(moved.result, 0);
    EXPECT_EQ(moved.status, (std::vector<int>{1, 1, 1, 1}));

    const std::vector<MovePagesCall> calls = simpmu::MovePagesCalls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_FALSE(calls[0].move);
    EXPECT_TRUE(calls[1].move);
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[1].err, EPERM);
    EXPECT_EQ(calls[2].err, ENOMEM);
    EXPECT_EQ(calls[3].count, 4u);
    EXPECT_EQ(calls[3].result, 1);
    EXPECT_EQ(calls[3].err, 0);
}

TEST_F(PageTableTest, PagesOfAnotherProcess)
{
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        Buffer buffer(4, 4);
        const uint64_t address = buffer.Address(0);
        if (write(ready[1], &address, sizeof(address)) != sizeof(address)) {
            _exit(1);
        }
        char c;
        _exit(read(hold[0], &c, 1) < 0 ? 1 : 0);
    }
    uint64_t address = 0;
    ASSERT_EQ(read(ready[0], &address, sizeof(address)), static_cast<ssize_t>(sizeof(address)));
    auto at = [address](size_t i) { return reinterpret_cast<void*>(address + i * PAGE); };
    simpmu::SetPageRule(PageRule{2, 0});
    EXPECT_EQ(Call(child, {at(0), at(3)}).status, (std::vector<int>{2, 2}));
    const std::vector<int> nodes{0};
    EXPECT_EQ(Call(child, {at(1)}, &nodes).status, std::vector<int>{0});
    EXPECT_EQ(Call(child, {at(0), at(1)}).status, (std::vector<int>{2, 0}));
    // This process's page at the same address (if any) is another page.
    EXPECT_EQ(simpmu::PageNode(0, address + PAGE), 2u);
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    close(ready[0]);
    close(ready[1]);
    close(hold[0]);
}

// ---- The task's cpuset (sim-machine --cpuset tree or kernel).

const std::string CPUSET = qx::sim::CPUSET_MOUNT;

// Writes `text` to a file of the cpuset hierarchy as a shell's echo does (open and write, which the simulated
// cgroup library serves in a scratch tree); false when either fails.
bool WriteCpusetFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A process with a buffer of 4 pages and two threads, in a cgroup of its own whose memory nodes are `mems`, and
// all CPUs of the hierarchy's root. At the end it is moved back to the root and ended, and the cgroup removed,
// whatever happened.
class ConfinedChild
{
public:
    explicit ConfinedChild(const std::string& mems)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            Buffer buffer(4, 4);
            std::atomic<int> other{0};
            // Both threads wait on the pipe the test holds open.
            std::thread second([&] {
                other = static_cast<int>(gettid());
                char c;
                (void)!read(hold[0], &c, 1);
            });
            while (other == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const uint64_t message[2] = {buffer.Address(0), static_cast<uint64_t>(other.load())};
            char c;
            const bool told = write(ready[1], message, sizeof(message)) == static_cast<ssize_t>(sizeof(message));
            (void)!read(hold[0], &c, 1);
            second.join();
            _exit(told ? 0 : 1);
        }
        close(ready[1]);
        uint64_t message[2] = {0, 0};
        const bool told = pid > 0 && read(ready[0], message, sizeof(message)) == static_cast<ssize_t>(sizeof(message));
        close(ready[0]);
        address = message[0];
        tid = static_cast<int>(message[1]);
        ok = told && mkdir(cgroup.c_str(), 0755) == 0 &&
             WriteCpusetFile(cgroup + "/cpuset.cpus", qx::sim::FileText(CPUSET + "/cpuset.cpus")) &&
             WriteCpusetFile(cgroup + "/cpuset.mems", mems) &&
             WriteCpusetFile(cgroup + "/cgroup.procs", std::to_string(pid));
    }
    ~ConfinedChild()
    {
        if (pid > 0) {
            WriteCpusetFile(CPUSET + "/cgroup.procs", std::to_string(pid));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        rmdir(cgroup.c_str());
        close(hold[0]);
        close(hold[1]);
    }
    ConfinedChild(const ConfinedChild&) = delete;
    ConfinedChild& operator=(const ConfinedChild&) = delete;

    void* Page(size_t i) const { return reinterpret_cast<void*>(address + i * PAGE); }

    const std::string cgroup = CPUSET + "/qx-pages";
    pid_t pid = -1;
    int tid = 0;
    uint64_t address = 0;
    bool ok = false;

private:
    int hold[2] = {-1, -1};
};

// do_pages_move checks each target against cpuset_mems_allowed of the task the call names, after the node's own
// checks, and only when there are targets: a query is never refused.
TEST(CpusetPagesTest, AMoveOutsideTheNamedTasksCpusetFailsWholeAndAQueryIsNeverRefused)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    const qx::sim::CpusetMode mode = qx::sim::CurrentCpusetMode();
    if (mode == qx::sim::CpusetMode::NONE || machine.nodes < 4) {
        GTEST_SKIP() << "needs sim-machine --cpuset and a machine of 4 nodes";
    }
    simpmu::ResetPages();
    // A scratch tree's root holds every node of the machine; the kernel's cpusets name the host's nodes only
    // (node 0 here), so that no task may have pages moved to a node the host lacks.
    const bool tree = mode == qx::sim::CpusetMode::TREE;
    const int allowed = tree ? 1 : 0;
    const int refused = 2;
    ConfinedChild child(tree ? "0-1" : qx::sim::FileText(CPUSET + "/cpuset.mems"));
    ASSERT_TRUE(child.ok);
    const std::vector<void*> pages{child.Page(0), child.Page(1), child.Page(2)};
    simpmu::PlacePages(child.pid, child.address, 4 * PAGE, 3);

    Outcome query = Call(child.pid, pages);
    EXPECT_EQ(query.result, 0);
    EXPECT_EQ(query.status, (std::vector<int>{3, 3, 3}));
    // The refused target stops the call where it stands: the page before it has moved, those after it stay.
    const std::vector<int> targets{allowed, refused, allowed};
    Outcome moved = Call(child.pid, pages, &targets);
    EXPECT_EQ(moved.result, -1);
    EXPECT_EQ(moved.err, EACCES);
    EXPECT_EQ(Call(child.pid, pages).status, (std::vector<int>{allowed, 3, 3}));
    // Named by its other thread, it is in the same cpuset.
    const std::vector<int> toRefused{refused};
    EXPECT_EQ(Call(child.tid, {child.Page(1)}, &toRefused).err, EACCES);
    // A node the machine lacks is refused as no node before any cpuset is asked.
    const std::vector<int> toNone{static_cast<int>(machine.nodes)};
    EXPECT_EQ(Call(child.pid, {child.Page(1)}, &toNone).err, ENODEV);
    // The caller's own pages, in the hierarchy's root: its cpuset counts for them, and the child's does not.
    Buffer own(1, 1);
    ASSERT_TRUE(own.Ok());
    Outcome ownMove = Call(0, {own.Page(0)}, &toRefused);
    EXPECT_EQ(ownMove.err, tree ? 0 : EACCES);
    EXPECT_EQ(ownMove.status, std::vector<int>{tree ? refused : 12345});
    if (tree) {
        // The cpuset is read at every move: widened, it allows the node from the next one on.
        ASSERT_TRUE(WriteCpusetFile(child.cgroup + "/cpuset.mems", "0-2"));
        Outcome widened = Call(child.pid, {child.Page(1)}, &toRefused);
        EXPECT_EQ(widened.result, 0);
        EXPECT_EQ(widened.status, std::vector<int>{refused});
    }
    simpmu::ResetPages();
}

} // namespace
