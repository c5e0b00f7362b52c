#pragma once

#include "src/common/metrics.h"

#include <cstdint>
#include <cstring>

// A record whose every field shown by the viewer holds its own value, with padding left zero.
inline SystemMetrics SampleRecord(uint64_t loopCnt, int32_t numaNum)
{
    SystemMetrics m;
    memset(&m, 0, sizeof(m));
    m.loopCnt = loopCnt;
    m.pageSizeKb = 4;
    m.numaNum = numaNum;
    m.uncoreMetrics = {2000, 5000000, 40000, 60000, 0.953125f};
    m.taskMetrics = {1200, 12, 9, 3};
    m.memMetrics = MemMetrics{2500, 256, 4096, 2, 128, {}, {}, {}};
    for (int src = 0; src < METRICS_MAX_NUMA_NODES; ++src) {
        for (int dst = 0; dst < METRICS_MAX_NUMA_NODES; ++dst) {
            m.memMetrics.migrateMatrixKb[src][dst] = 100 * src + dst;
        }
        m.memMetrics.freeMemKb[src] = 1024 * (src + 1);
        m.memMetrics.giveUpKb[src] = src;
    }
    return m;
}
