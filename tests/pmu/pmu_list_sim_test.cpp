// The task registry's own rules: summing split uncore events and telling when a task's threads and
// processes are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/machine_current.h"
#include "pmu/pcerr.h"
#include "pmu/pmu.h"
#include "pmu/pmu_list.h"
#include "tests/pmu/sim_pmu_fixture.h"

using SORVANT_PMU::PmuList;

namespace
{

// Returns a copy of the text, terminator included, allocated with new[].
char* Copy(const char* text)
{
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
}

// The default cpu of 3 separates records passed through whole from sums, which the checks expect
// on cpu 0. timeMs of 1000 + count shows which part a sum took its other fields from.
PmuData Record(const char* name, uint64_t count, unsigned cpu = 3)
{
    // Static, so the pointer stored in each record stays valid after Record returns.
    static CpuTopology topology{1, 1, 0};
    PmuData record{};
    record.eventName = name;
    record.count = count;
    record.cpu = cpu;
    record.topology = &topology;
    record.pid = -1;
    record.tid = -1;
    record.timeMs = 1000 + count;
    return record;
}

TEST(PmuListTest, SplitUncoreEventsAreSummedUnderTheNameTheyCameFrom)
{
    // Two families split over two devices each, and an event of one device.
    const char* const a0 = "hha0/rx/";
    const char* const a1 = "hha1/rx/";
    const char* const b0 = "ddrc0/wr/";
    const char* const single = "ddrc1/rd/";
    // Three caller names. The single device event is its own parent, so it maps back to its own
    // text.
    char** names = new char* [3] { Copy("hha/rx/"), Copy("ddrc/wr/"), Copy(single) };
    std::unordered_map<std::string, char*> parents{{a0, names[0]}, {a1, names[0]}, {b0, names[1]}, {single, names[2]}};
    PmuList* registry = PmuList::GetInstance();
    const unsigned pd = 900001;
    // Registers the parent names and the map from device event to parent under a task number of
    // the test's choosing, so that AggregateUncoreData can find them by that number.
    registry->StoreSplitData(pd, {3, names}, parents);

    struct Expected {
        const char* name;
        uint64_t count;
    };
    struct Case {
        std::string what;
        std::vector<PmuData> records;
        std::vector<Expected> sums;
    };
    // In the third case the two hha parts add up to 1 + 4 = 5. The lone ddrc0 part stays 2,
    // because no other device event maps to "ddrc/wr/".
    const std::vector<Case> cases = {
        {"both parts of one event", {Record(a0, 5), Record(a1, 7)}, {{"hha/rx/", 12}}},
        {"a single event closes the pending sum",
         {Record(a0, 5), Record(single, 1), Record(a1, 7)},
         {{"hha/rx/", 5}, {single, 1}, {"hha/rx/", 7}}},
        {"two pending sums follow the single event",
         {Record(a0, 1), Record(b0, 2), Record(a1, 4), Record(single, 3)},
         {{single, 3}, {"hha/rx/", 5}, {"ddrc/wr/", 2}}},
    };
    // One room for the pending sums serves every case, as a task's serves its reads.
    std::vector<PmuData> sums;
    for (const auto& c : cases) {
        std::vector<PmuData> out;
        registry->AggregateUncoreData(pd, c.records, out, sums);
        ASSERT_EQ(out.size(), c.sums.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_STREQ(out[i].eventName, c.sums[i].name) << c.what << " #" << i;
            EXPECT_EQ(out[i].count, c.sums[i].count) << c.what << " #" << i;
            // Sums come out with cpu 0 and no topology. The single event keeps cpu 3 and the
            // topology from Record.
            bool summed = std::strcmp(out[i].eventName, single) != 0;
            EXPECT_EQ(out[i].cpu, summed ? 0u : 3u) << c.what << " #" << i;
            EXPECT_EQ(out[i].topology == nullptr, summed) << c.what << " #" << i;
        }
    }
    // A sum keeps the other fields of the part that opened it.
    std::vector<PmuData> out;
    // a1 comes first, so the sum of 12 carries its timeMs of 1000 + 7.
    registry->AggregateUncoreData(pd, {Record(a1, 7), Record(a0, 5)}, out, sums);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timeMs, 1007);
    registry->Close(pd);
}

using PmuListSimTest = SimPmuFixture;

TEST_F(PmuListSimTest, TaskIsDeadOnceEveryDescriptorHungUpAndGoneOnceItsProcessesAre)
{
    QX_REQUIRE_SIM_MACHINE();
    PmuList* registry = PmuList::GetInstance();
    // A task number with nothing registered counts as all dead, but not as all exited.
    EXPECT_TRUE(registry->AllPmuDead(900002)) << "a task that watches nothing";
    EXPECT_FALSE(registry->IsAllPidExit(900002)) << "a task without processes";

    pid_t child = fork();
    // The child waits in pause until it is killed. _exit leaves the test runner's exit handlers
    // unrun in the fork.
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::string cycles = "cycles";
    char* names[] = {cycles.data()};
    int pids[] = {child};
    // One pid on two CPUs gives the task two descriptors.
    int cpus[] = {0, 1};
    PmuAttr attr{};
    attr.eventNames = names;
    attr.eventCount = 1;
    attr.pids = pids;
    attr.pidCount = 1;
    attr.cpus = cpus;
    attr.cpuCount = 2;
    attr.period = 1000;
    int pd = PmuOpen(SAMPLING, &attr);
    ASSERT_GE(pd, 0) << Perror();
    EXPECT_FALSE(registry->AllPmuDead(pd));
    // Hangs up only the descriptor on CPU 0, so the one on CPU 1 keeps the task alive.
    simpmu::HangUp(simpmu::FindEvent(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, child));
    EXPECT_FALSE(registry->AllPmuDead(pd)) << "one descriptor is still live";
    EXPECT_FALSE(registry->IsAllPidExit(pd));

    // The simulated end of the task hangs up every descriptor, while the process itself still
    // exists.
    simpmu::EndTask(child);
    EXPECT_TRUE(registry->AllPmuDead(pd));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Only after waitpid has reaped the child do its processes count as exited.
    EXPECT_TRUE(registry->IsAllPidExit(pd));
    PmuClose(pd);
}

} // namespace
