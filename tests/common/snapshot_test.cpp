/*
 * A timer enabled by Init with an interval: UpdateInterval adds the ticks that passed, and
 * ShouldSnap says whether a snapshot is due.
 */
#include "src/common/snapshot.h"

#include <gtest/gtest.h>

TEST(SnapshotTest, DueOnceForEveryIntervalOfAdvances)
{
    Snapshot snap;
    EXPECT_FALSE(snap.ShouldSnap()) << "disabled at construction";
    ASSERT_TRUE(snap.Init(true, 100));
    EXPECT_TRUE(snap.ShouldSnap()) << "the first period after enabling is a snapshot";

    struct Step {
        int advance;
        bool due;
    };
    // 40 and 59 make 99, one short of 100; the next 1 reaches it, and a further 1 is not due, so
    // counting starts again after a due period.
    const Step steps[] = {{40, false}, {59, false}, {1, true}, {1, false}, {150, true}, {-5, true}, {0, true}};
    for (const auto& step : steps) {
        snap.UpdateInterval(step.advance);
        EXPECT_EQ(snap.ShouldSnap(), step.due) << "after advancing by " << step.advance;
    }
}

TEST(SnapshotTest, InitKeepsElapsedAndClearsForce)
{
    Snapshot snap;
    snap.Init(true, 100);
    snap.UpdateInterval(30);
    snap.force = true;
    EXPECT_TRUE(snap.ShouldSnap());
    snap.Init(true, 100);
    EXPECT_FALSE(snap.ShouldSnap());
    EXPECT_EQ(snap.elapsed, 30u);
}

TEST(SnapshotTest, DisabledTimerNeverSnapsNorAdvances)
{
    Snapshot snap;
    snap.Init(false, 0);
    snap.force = true;
    snap.UpdateInterval(7);
    EXPECT_FALSE(snap.ShouldSnap());
    EXPECT_EQ(snap.elapsed, 0u);
}

TEST(SnapshotTest, LargeAdvancesReachTheIntervalInsteadOfWrapping)
{
    Snapshot snap;
    snap.Init(true, 4294967295u);
    snap.UpdateInterval(2147483647);
    snap.UpdateInterval(2147483647);
    EXPECT_FALSE(snap.ShouldSnap());
    // The first two advances made 4294967294; a third would wrap a 32-bit sum to 2147483645, yet
    // it counts as reaching the interval.
    snap.UpdateInterval(2147483647);
    EXPECT_TRUE(snap.ShouldSnap());
}
