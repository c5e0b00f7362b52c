#include "pmu/ext_store.h"

#include <gtest/gtest.h>

#include <vector>

using SORVANT_PMU::ExtStore;

namespace
{

// Fills `store` with `rows` rows of `perRow` extensions numbered from `first`; returns the rows.
std::vector<PmuDataExt*> Fill(ExtStore& store, size_t rows, size_t perRow, uint64_t first)
{
    std::vector<PmuDataExt*> taken;
    for (size_t row = 0; row < rows; ++row) {
        PmuDataExt* room = store.Take(perRow);
        for (size_t i = 0; i < perRow; ++i) {
            room[i] = PmuDataExt{first, first, first};
            ++first;
        }
        taken.push_back(room);
    }
    return taken;
}

void ExpectFilled(const std::vector<PmuDataExt*>& taken, size_t perRow, uint64_t first)
{
    for (PmuDataExt* room : taken) {
        for (size_t i = 0; i < perRow; ++i) {
            ASSERT_EQ(room[i].va, first) << "the room of an earlier row moved or was reused";
            ++first;
        }
    }
}

TEST(ExtStoreTest, RoomStaysWhereItWasAndAFillOfTheSameSizeNeedsNoMoreAfterAClear)
{
    ExtStore store;
    // A first fill much larger than one chunk: every row keeps its values while later ones grow the store.
    const size_t rows = 64;
    const size_t perRow = 1000;
    ExpectFilled(Fill(store, rows, perRow, 1), perRow, 1);
    const size_t grown = store.Capacity();
    EXPECT_GE(grown, rows * perRow);

    // The clear leaves one chunk with room for the whole fill: the same fill again takes it row after
    // row, without a chunk more.
    store.Clear();
    const std::vector<PmuDataExt*> again = Fill(store, rows, perRow, 7);
    ExpectFilled(again, perRow, 7);
    const size_t settled = store.Capacity();
    EXPECT_GE(settled, rows * perRow);
    EXPECT_LE(settled, rows * perRow * 2);
    for (size_t row = 1; row < rows; ++row) {
        EXPECT_EQ(again[row], again[row - 1] + perRow) << "row " << row;
    }
    store.Clear();
    EXPECT_EQ(Fill(store, rows, perRow, 9).front(), again.front());
    EXPECT_EQ(store.Capacity(), settled);
}

} // namespace
