/*
 * Table-driven test of AddressIndex: each case adds owned intervals with inclusive ends and probes
 * addresses for the owner found and whether another owner also covers them. Every case is run on
 * three indexes: one filled only with Add, one compacted after every Add, and one made by Build
 * from all intervals at once. The first two must match owner and shared exactly; the built one
 * must match the owner, and its shared may only be false where no other owner covers the address.
 */
#include "symbol/address_index.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <tuple>
#include <vector>

using namespace SORVANT_SYM;

namespace
{

// The owner Find reports where no interval covers the address.
constexpr std::uint32_t NONE = AddressIndex::NO_OWNER;
// Lets a case reach the very last address, as ends are inclusive.
constexpr std::uint64_t TOP = UINT64_MAX;

// An interval of the table: start and end both belong to it.
struct Interval {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t owner;
};

// An address and the owner and shared flag Find must give for it.
struct Probe {
    std::uint64_t addr;
    std::uint32_t owner;
    bool shared;
};

struct Case {
    const char* name;
    std::vector<Interval> intervals;
    std::vector<Probe> probes;
};

} // namespace

// Each case is checked in the index the intervals were added to, and in one compacted after every interval
// (so that later intervals meet earlier ones in the sorted table). The index built from all of them at
// once has the same owners; its stretches may be cut finer, so its `shared` is only held to its promise:
// false where no other owner covers the address.
TEST(AddressIndex, TheEarliestOwnerThatCoversAnAddressAnswers)
{
    // Worked case "a later owner fills only the gaps": owner 0 holds 0x20 to 0x2f and owner 1,
    // added later, 0x10 to 0x4f; 0x20 answers 0 and is shared, while 0x10 and 0x30 answer 1 alone.
    // In "the same start twice", 0x20 answers 1 and is shared because owner 2 covers it as well.
    const std::vector<Case> cases = {
        {"empty", {}, {{0, NONE, false}, {TOP, NONE, false}}},
        {"ends are included",
         {{0x10, 0x1f, 0}, {0x30, 0x30, 1}},
         {{0xf, NONE, false},
          {0x10, 0, false},
          {0x1f, 0, false},
          {0x20, NONE, false},
          {0x2f, NONE, false},
          {0x30, 1, false},
          {0x31, NONE, false}}},
        {"a later owner fills only the gaps",
         {{0x20, 0x2f, 0}, {0x10, 0x4f, 1}},
         {{0x10, 1, false}, {0x1f, 1, false}, {0x20, 0, true}, {0x2f, 0, true}, {0x30, 1, false}, {0x4f, 1, false}}},
        {"a later owner inside an earlier one",
         {{0x10, 0x4f, 0}, {0x20, 0x2f, 1}},
         {{0x10, 0, true}, {0x25, 0, true}, {0x4f, 0, true}, {0x50, NONE, false}}},
        {"one owner across several stretches and gaps",
         {{0x10, 0x1f, 0}, {0x30, 0x3f, 1}, {0x50, 0x5f, 2}, {0x00, 0x5f, 3}},
         {{0x00, 3, false},
          {0x10, 0, true},
          {0x20, 3, false},
          {0x35, 1, true},
          {0x40, 3, false},
          {0x4f, 3, false},
          {0x5f, 2, true},
          {0x60, NONE, false}}},
        {"the same start twice",
         {{0x10, 0x1f, 0}, {0x10, 0x2f, 1}, {0x10, 0x2f, 2}},
         {{0x10, 0, true}, {0x20, 1, true}, {0x2f, 1, true}, {0x30, NONE, false}}},
        {"owners that only touch",
         {{0x10, 0x20, 0}, {0x20, 0x30, 1}},
         {{0x1f, 0, true}, {0x20, 0, true}, {0x21, 1, false}}},
        {"the top of the address space",
         {{TOP - 1, TOP, 0}, {0, TOP, 1}},
         {{0, 1, false}, {TOP - 2, 1, false}, {TOP - 1, 0, true}, {TOP, 0, true}}},
        {"an interval that ends before it starts adds nothing", {{0x20, 0x10, 0}}, {{0x10, NONE, false}}},
        {"several at one start, as dropped code lies at 0",
         {{0x00, 0x1f, 0}, {0x00, 0x0f, 1}, {0x00, 0x2f, 2}, {0x40, 0x4f, 3}},
         {{0x00, 0, true}, {0x1f, 0, true}, {0x20, 2, false}, {0x2f, 2, false}, {0x30, NONE, false}, {0x40, 3, false}}},
        {"runs of rising addresses out of order",
         {{0x30, 0x3f, 0}, {0x40, 0x4f, 1}, {0x10, 0x1f, 2}, {0x20, 0x2f, 3}},
         {{0x0f, NONE, false}, {0x10, 2, false}, {0x2f, 3, false}, {0x30, 0, false}, {0x4f, 1, false}}},
        {"a run that falls between the intervals of another",
         {{0x00, 0x00, 0}, {0x100, 0x1ff, 1}, {0x50, 0x5f, 2}},
         {{0x00, 0, false}, {0x01, NONE, false}, {0x55, 2, false}, {0x60, NONE, false}, {0x100, 1, false}}},
    };
    for (const Case& c : cases) {
        AddressIndex added;
        AddressIndex compacted;
        std::vector<AddressIndex::Interval> all;
        for (const Interval& interval : c.intervals) {
            added.Add(interval.start, interval.end, interval.owner);
            compacted.Add(interval.start, interval.end, interval.owner);
            // Compacting after every Add makes each later interval meet the earlier ones in the
            // sorted table rather than among the unsorted additions.
            compacted.Compact();
            all.push_back({interval.start, interval.end, interval.owner});
        }
        // Built from every interval at once; the loop below holds it to the same owners.
        AddressIndex built = AddressIndex::Build(all);
        for (const Probe& probe : c.probes) {
            for (const auto& [state, index] :
                 {std::make_pair("added", &added), std::make_pair("compacted", &compacted)}) {
                AddressIndex::Hit hit = index->Find(probe.addr);
                EXPECT_EQ(std::make_tuple(hit.owner, hit.shared), std::make_tuple(probe.owner, probe.shared))
                    << c.name << ", " << state << ", address 0x" << std::hex << probe.addr;
            }
            AddressIndex::Hit hit = built.Find(probe.addr);
            EXPECT_EQ(hit.owner, probe.owner) << c.name << ", built, address 0x" << std::hex << probe.addr;
            // Whether an owner other than the one found covers the address, taken from the raw
            // table.
            bool othersCover = std::any_of(c.intervals.begin(), c.intervals.end(), [&](const Interval& i) {
                return i.owner != hit.owner && i.start <= probe.addr && probe.addr <= i.end;
            });
            // The built index may call an address shared where it is not, but never unshared where
            // another owner covers it.
            EXPECT_TRUE(hit.shared || !othersCover) << c.name << ", built, address 0x" << std::hex << probe.addr;
        }
    }
}
