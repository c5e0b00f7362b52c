#include "src/common/snapshot.h"

bool Snapshot::Init(bool enable, unsigned newInterval)
{
    enabled = enable;
    interval = newInterval;
    force.store(false);
    return true;
}

void Snapshot::UpdateInterval(int d)
{
    if (!enabled || d < 0) {
        return;
    }
    // Summed in 64 bits so a large advance reaches the interval instead of wrapping past it.
    uint64_t sum = static_cast<uint64_t>(elapsed) + static_cast<uint64_t>(d);
    elapsed = sum >= interval ? 0 : static_cast<uint32_t>(sum);
}

bool Snapshot::ShouldSnap() const
{
    return enabled && (elapsed == 0 || force.load());
}
