/*
 * Helpers for the per-thread records: load aging with a fixed-point power table, a liveness check
 * that matches a thread by both id and start time, and two reads of a thread's CPU affinity
 * compared against a given CPU set.
 */
#include "src/tune/numa/tune_thread.h"

#include "src/common/procfs_util.h"

namespace
{

const uint64_t DECAY_PERIODS_MAX = 2016;
const uint64_t DECAY_HALF_LIFE = 32;
const unsigned DECAY_SHIFT = 32;

// 2^32 × y^i for i = 0 to 31, y = 2^(-1/32): the scheduler's load decay table.
const uint32_t RUNNABLE_AVG_YN_INV[DECAY_HALF_LIFE] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
    0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
    0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
    0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

} // namespace

uint64_t DecayLoad(uint64_t val, uint64_t n)
{
    if (n > DECAY_PERIODS_MAX) {
        return 0;
    }
    // Whole half-lives become right shifts so that the table index stays below 32: for n = 70, val
    // is shifted right by 2 and then scaled by the entry at index 6.
    if (n >= DECAY_HALF_LIFE) {
        val >>= n / DECAY_HALF_LIFE;
        n %= DECAY_HALF_LIFE;
    }
    // The 96-bit product, shifted back: exact for every 64-bit load.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(val) * RUNNABLE_AVG_YN_INV[n]) >> DECAY_SHIFT);
}

bool IsSameLiveThread(int pid, int tid, uint64_t startTime)
{
    TaskStat stat;
    // A thread whose stat cannot be read counts as gone, as does a zombie.
    return GetThreadStat(pid, tid, stat) && !stat.IsZombie() && stat.startTime == startTime;
}

bool ThreadAffinityIs(int tid, const cpu_set_t& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(tid, sizeof(set), &set) == 0 && CPU_EQUAL(&set, &cpus);
}

bool ThreadAffinityBound(int tid, const cpu_set_t& allCpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(tid, sizeof(set), &set) == 0 && CPU_COUNT(&set) < CPU_COUNT(&allCpus);
}
