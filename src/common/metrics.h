#pragma once

#include "src/common/logger.h"
#include "src/common/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The record of one tune period as stored in the metrics file: a fixed little-endian layout shared with
// separately built readers, so every offset is pinned below.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the metrics file is the raw little-endian record");

const int METRICS_MAX_NUMA_NODES = 16;
const size_t SYSTEM_METRICS_SIZE = 1248;

struct UncoreMetrics {
    uint64_t intervalMs;
    uint64_t rxOpsNum;
    uint64_t rxOuter;
    uint64_t rxSccl;
    float numaScore;
};

struct TaskMetrics {
    int32_t migrateCostUs;
    int32_t threadsNum;
    int32_t bindSuccessNum;
    int32_t bindFailNum;
};

struct MemMetrics {
    int32_t migrateCostUs;
    int32_t nonMigratedKb;
    int32_t migratedKb;
    int32_t failedProcNum;
    int32_t failedMemKb;
    int32_t migrateMatrixKb[METRICS_MAX_NUMA_NODES][METRICS_MAX_NUMA_NODES];
    int32_t freeMemKb[METRICS_MAX_NUMA_NODES];
    int32_t giveUpKb[METRICS_MAX_NUMA_NODES];
};

struct SystemMetrics {
    uint64_t loopCnt;
    int32_t pageSizeKb;
    int32_t numaNum;
    UncoreMetrics uncoreMetrics;
    TaskMetrics taskMetrics;
    MemMetrics memMetrics;
};

static_assert(sizeof(UncoreMetrics) == 40, "UncoreMetrics layout");
static_assert(offsetof(UncoreMetrics, intervalMs) == 0, "UncoreMetrics layout");
static_assert(offsetof(UncoreMetrics, rxOpsNum) == 8, "UncoreMetrics layout");
static_assert(offsetof(UncoreMetrics, rxOuter) == 16, "UncoreMetrics layout");
static_assert(offsetof(UncoreMetrics, rxSccl) == 24, "UncoreMetrics layout");
static_assert(offsetof(UncoreMetrics, numaScore) == 32, "UncoreMetrics layout");
static_assert(sizeof(TaskMetrics) == 16, "TaskMetrics layout");
static_assert(offsetof(TaskMetrics, migrateCostUs) == 0, "TaskMetrics layout");
static_assert(offsetof(TaskMetrics, threadsNum) == 4, "TaskMetrics layout");
static_assert(offsetof(TaskMetrics, bindSuccessNum) == 8, "TaskMetrics layout");
static_assert(offsetof(TaskMetrics, bindFailNum) == 12, "TaskMetrics layout");
static_assert(sizeof(MemMetrics) == 1172, "MemMetrics layout");
static_assert(offsetof(MemMetrics, migrateCostUs) == 0, "MemMetrics layout");
static_assert(offsetof(MemMetrics, nonMigratedKb) == 4, "MemMetrics layout");
static_assert(offsetof(MemMetrics, migratedKb) == 8, "MemMetrics layout");
static_assert(offsetof(MemMetrics, failedProcNum) == 12, "MemMetrics layout");
static_assert(offsetof(MemMetrics, failedMemKb) == 16, "MemMetrics layout");
static_assert(offsetof(MemMetrics, migrateMatrixKb) == 20, "MemMetrics layout");
static_assert(offsetof(MemMetrics, freeMemKb) == 1044, "MemMetrics layout");
static_assert(offsetof(MemMetrics, giveUpKb) == 1108, "MemMetrics layout");
static_assert(sizeof(SystemMetrics) == SYSTEM_METRICS_SIZE, "SystemMetrics layout");
static_assert(alignof(SystemMetrics) == 8, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, loopCnt) == 0, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, pageSizeKb) == 8, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, numaNum) == 12, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics) == 16, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics.intervalMs) == 16, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics.rxOpsNum) == 24, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics.rxOuter) == 32, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics.rxSccl) == 40, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, uncoreMetrics.numaScore) == 48, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, taskMetrics) == 56, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, taskMetrics.migrateCostUs) == 56, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, taskMetrics.threadsNum) == 60, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, taskMetrics.bindSuccessNum) == 64, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, taskMetrics.bindFailNum) == 68, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics) == 72, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.migrateCostUs) == 72, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.nonMigratedKb) == 76, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.migratedKb) == 80, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.failedProcNum) == 84, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.failedMemKb) == 88, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.migrateMatrixKb) == 92, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.freeMemKb) == 1116, "SystemMetrics layout");
static_assert(offsetof(SystemMetrics, memMetrics.giveUpKb) == 1180, "SystemMetrics layout");

// Where the daemon writes its record.
const char* const METRICS_PATH = "/var/log/tarvelin/metrics.bin";

// The file a record is written to before it is renamed over `path`.
std::string MetricsTempPath(const std::string& path);
// Writes the record to a new temporary file and renames it over path only when the whole record reached
// the file; otherwise the temporary file is removed, path keeps its previous record, errno says why and
// `failed` (when given) names the file that failed: the temporary file when what stands in its place
// failed the write (a link, a directory, a file that cannot be removed), path otherwise (a missing or
// read-only directory, a full disk, a rename refused). A link in the temporary file's place is left as it
// is and nothing is written: errno is then ELOOP. Once renamed, path must name the file written: another
// file put in the temporary file's place before the rename, or at path after it, fails the write with
// EEXIST and is left where it is. Padding is zero.
bool WriteMetricsFile(const std::string& path, const SystemMetrics& record, std::string* failed = nullptr);
// The same in the directory `dir`, held open (O_PATH): the temporary file, its removal and the rename name
// the files in that very directory, so a link put on the way to it after it was opened is never followed.
// `path` names the files in `failed`; its last part is the record's name in `dir`.
bool WriteMetricsFileIn(int dir, const std::string& path, const SystemMetrics& record, std::string* failed = nullptr);
// Reads the first record of the file into out; false when the file cannot be opened, is not a regular
// file or is shorter than a record (the bytes read stay in out).
bool ReadMetricsFile(const std::string& path, SystemMetrics& out);

std::string GetSystemMetricsReport(const SystemMetrics& m);

// The store that the daemon fills during a tune period and writes at its end.
class Metrics
{
public:
    Metrics();
    static Metrics& GetInstance()
    {
        static Metrics instance;
        return instance;
    }

    // Holds the directory of `file` when enabled; one missing then is opened by the first dump that finds it.
    bool Init(bool enable, const std::string& file = METRICS_PATH);
    void UpdateLoopCnt(unsigned long n);
    void UpdatePageSizeKb(int kb);
    void UpdateUncoreMetrics(UncoreMetrics& uncore);
    void UpdateTaskMetrics(TaskMetrics& task);
    void UpdateMemMetrics(MemMetrics& mem);
    void ClearMetrics();
    void Dump();
    bool GetMetricsFromFile(SystemMetrics& out);

    bool enabled = false;
    SystemMetrics systemMetrics{};
    std::string path;
    // The directory of `path`, held from Init on: the daemon writes the record as root, and someone who may
    // change a directory on the way (warned about at the start) could later swap one for a link to a
    // directory of root's alone.
    UniqueFd dir;
    // The NUMA policy's channel, which the tuning plug-in routes to its host: the record is the policy's.
    Log* log;
    // Whether the last dump reached the file: a failing file is said once, when it starts failing, and
    // again when it is written again.
    bool written = true;
};
