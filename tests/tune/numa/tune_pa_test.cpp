// A sampled page: how its sharing kind follows its samples, its per-node counts and its total.
#include "src/tune/numa/tune_pa.h"

#include <gtest/gtest.h>

namespace
{

TEST(TunePaTest, SharingKindFollowsTheSamples)
{
    struct Sample {
        int pid;
        int tid;
        PaType after;
    };
    const std::vector<std::vector<Sample>> cases = {
        {{2000, 2001, PA_TYPE_THREAD}, {2000, 2001, PA_TYPE_THREAD}},
        {{2000, 2001, PA_TYPE_THREAD}, {2000, 2002, PA_TYPE_THREADS}, {2000, 2002, PA_TYPE_THREADS}},
        // Once another process samples the page it stays shared by processes.
        {{2000, 2001, PA_TYPE_THREAD},
         {2000, 2002, PA_TYPE_THREADS},
         {3000, 3001, PA_TYPE_PROCS},
         {3000, 3002, PA_TYPE_PROCS},
         {3000, 3001, PA_TYPE_PROCS}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        TunePa page(2);
        for (size_t i = 0; i < cases[c].size(); ++i) {
            const Sample& s = cases[c][i];
            page.AddSample(s.pid, s.tid, 0, 0x1000 + i);
            EXPECT_EQ(page.type, s.after) << "case " << c << " sample " << i;
            EXPECT_EQ(page.pid, s.pid);
            EXPECT_EQ(page.lastPid, s.pid);
            EXPECT_EQ(page.lastTid, s.tid);
            EXPECT_EQ(page.va, 0x1000 + i);
        }
    }
}

TEST(TunePaTest, CountsPerNodeAndTotal)
{
    TunePa page(3);
    page.AddSample(2000, 2001, 2, 0);
    page.AddSample(2000, 2001, 2, 0);
    page.AddSample(2000, 2001, 0, 0);
    page.AddSample(2000, 2001, 7, 0); // no such node: not counted
    EXPECT_EQ(std::vector<uint64_t>(page.nodeCount.begin(), page.nodeCount.end()), (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(page.total, 0u);
    page.Prepare();
    EXPECT_EQ(page.total, 3u);
    EXPECT_EQ(page.node, -1);
}

// Counts are held in the record for few nodes and in an array of their own for more: either way, a
// record restarted for another machine size, or copied, counts exactly its own samples.
TEST(TunePaTest, CountsOfAnyNodeCountSurviveRestartAndCopy)
{
    for (size_t nodes : {1, 4, 5, 16}) {
        SCOPED_TRACE(nodes);
        TunePa page(2);
        page.AddSample(2000, 2001, 1, 0);
        page.Restart(0x5000, nodes);
        page.AddSample(2000, 2001, nodes - 1, 0);
        page.AddSample(2000, 2001, nodes - 1, 0);
        page.AddSample(2000, 2001, 0, 0);
        page.AddSample(2000, 2001, nodes, 0);
        std::vector<uint64_t> expected(nodes, 0);
        expected[nodes - 1] += 2;
        expected[0] += 1;
        const TunePa copy = page;
        page.Restart(0x6000, nodes);
        EXPECT_EQ(std::vector<uint64_t>(copy.nodeCount.begin(), copy.nodeCount.end()), expected);
        EXPECT_EQ(std::vector<uint64_t>(page.nodeCount.begin(), page.nodeCount.end()), std::vector<uint64_t>(nodes, 0));
        TunePa assigned(3);
        assigned = copy;
        EXPECT_EQ(std::vector<uint64_t>(assigned.nodeCount.begin(), assigned.nodeCount.end()), expected);
        assigned.Prepare();
        EXPECT_EQ(assigned.total, 3u);
    }
}

} // namespace
