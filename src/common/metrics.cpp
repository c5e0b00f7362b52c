#include "src/common/metrics.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "src/common/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <numa.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Padding inside the record: after the NUMA score and at the end.
const size_t UNCORE_PADDING_OFFSET = offsetof(SystemMetrics, uncoreMetrics.numaScore) + sizeof(float);
const size_t UNCORE_PADDING_SIZE = offsetof(SystemMetrics, taskMetrics) - UNCORE_PADDING_OFFSET;
const size_t TAIL_PADDING_OFFSET = offsetof(SystemMetrics, memMetrics) + sizeof(MemMetrics);
const size_t TAIL_PADDING_SIZE = SYSTEM_METRICS_SIZE - TAIL_PADDING_OFFSET;

} // namespace

std::string MetricsTempPath(const std::string& path)
{
    return path + ".tmp";
}

namespace
{

bool Failed(std::string* failed, const std::string& file, int err)
{
    if (failed != nullptr) {
        *failed = file;
    }
    errno = err;
    return false;
}

} // namespace

bool WriteMetricsFile(const std::string& path, const SystemMetrics& record, std::string* failed)
{
    const UniqueFd dir(OpenDirectoryOf(path));
    if (dir.Get() < 0) {
        return Failed(failed, path, errno);
    }
    return WriteMetricsFileIn(dir.Get(), path, record, failed);
}

bool WriteMetricsFileIn(int dir, const std::string& path, const SystemMetrics& record, std::string* failed)
{
    unsigned char bytes[SYSTEM_METRICS_SIZE];
    memcpy(bytes, &record, sizeof(bytes));
    memset(bytes + UNCORE_PADDING_OFFSET, 0, UNCORE_PADDING_SIZE);
    memset(bytes + TAIL_PADDING_OFFSET, 0, TAIL_PADDING_SIZE);

    // The directory may be one others can write: whatever they put in the temporary file's place is
    // never written through. A link is refused and left for the administrator to find; a file (one left
    // by a write cut short, or another file's hard link) is removed, and the record goes to a file made
    // anew, so that one put there after the removal fails the open instead of being written.
    const std::string tmpPath = MetricsTempPath(path);
    const std::string name = FileNameOf(path);
    const std::string tmpName = FileNameOf(tmpPath);
    struct stat info {
    };
    const bool occupied = fstatat(dir, tmpName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (occupied && S_ISLNK(info.st_mode)) {
        return Failed(failed, tmpPath, ELOOP);
    }
    if (unlinkat(dir, tmpName.c_str(), 0) != 0 && errno != ENOENT) {
        return Failed(failed, occupied ? tmpPath : path, errno);
    }
    UniqueFd file(openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0) {
        // Something put in the temporary file's place since it was removed.
        return Failed(failed, errno == EEXIST || errno == ELOOP ? tmpPath : path, errno);
    }
    struct stat written {
    };
    bool complete = fstat(file.Get(), &written) == 0 && WriteAll(file.Get(), bytes, sizeof(bytes));
    int err = errno;
    if (!file.Close() && complete) {
        complete = false;
        err = errno;
    }
    if (complete && renameat(dir, tmpName.c_str(), dir, name.c_str()) != 0) {
        complete = false;
        err = errno;
    }
    if (!complete) {
        unlinkat(dir, tmpName.c_str(), 0);
        return Failed(failed, path, err);
    }
    // Between the open and the rename, someone who may write the directory can put a file of theirs in the
    // temporary file's place, and the rename then publishes theirs: the record is written only when its name
    // names the file written. The file there is not the daemon's to remove.
    struct stat named {
    };
    if (!NamesHeldFile(dir, name, written, named)) {
        return Failed(failed, path, errno);
    }
    return true;
}

bool ReadMetricsFile(const std::string& path, SystemMetrics& out)
{
    // Whatever the path names: a FIFO or a device there must neither stall the reader nor pass for a
    // record.
    UniqueFd file;
    if (OpenRegularFile(path, file) != 0) {
        return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(&out);
    size_t total = 0;
    while (total < SYSTEM_METRICS_SIZE) {
        ssize_t got = read(file.Get(), bytes + total, SYSTEM_METRICS_SIZE - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        total += static_cast<size_t>(got);
    }
    return true;
}

std::string GetSystemMetricsReport(const SystemMetrics& m)
{
    // The per-node tables hold METRICS_MAX_NUMA_NODES entries whatever node count the record claims.
    const int nodes = std::clamp(m.numaNum, 0, METRICS_MAX_NUMA_NODES);
    const UncoreMetrics& uncore = m.uncoreMetrics;
    const TaskMetrics& task = m.taskMetrics;
    const MemMetrics& mem = m.memMetrics;
    std::ostringstream out;
    out << "Show tarvelin metrics\n";
    out << "  tarvelin loop count: " << m.loopCnt << "\n";
    out << "  numa num: " << m.numaNum << "\n";
    out << "  page size(kb): " << m.pageSizeKb << "\n";
    out << "Uncore metrics\n";
    out << "  interval(ms): " << uncore.intervalMs << "\n";
    if (uncore.intervalMs != 0) {
        out << "  rx ops num  (ops/ms): " << uncore.rxOpsNum / uncore.intervalMs << "\n";
        out << "  rx outer num(ops/ms): " << uncore.rxOuter / uncore.intervalMs << "\n";
        out << "  rx sccl num (ops/ms): " << uncore.rxSccl / uncore.intervalMs << "\n";
    }
    out << "  numa score: " << static_cast<double>(uncore.numaScore) << "\n";
    out << "Task metrics\n";
    out << "  threads num: " << task.threadsNum << "\n";
    out << "  threads bind success num: " << task.bindSuccessNum << "\n";
    out << "  threads bind fail num: " << task.bindFailNum << "\n";
    out << "  migrate cost time(us): " << task.migrateCostUs << "\n";
    out << "Mem metrics\n";
    out << "  migrated memory(kb): " << mem.migratedKb << "\n";
    out << "  nonmigrated memory(kb): " << mem.nonMigratedKb << "\n";
    out << "  migrate failed process num: " << mem.failedProcNum << "\n";
    out << "  migrate failed memory(kb): " << mem.failedMemKb << "\n";
    out << "  migrate cost time(us): " << mem.migrateCostUs << "\n";
    out << "  numa migrate memory(src->dst, kB): \n";
    out << "  src\\dst ";
    for (int j = 0; j < nodes; ++j) {
        out << std::setw(10) << j << " ";
    }
    out << "\n";
    for (int i = 0; i < nodes; ++i) {
        out << "        " << i << " ";
        for (int j = 0; j < nodes; ++j) {
            out << std::setw(10) << mem.migrateMatrixKb[i][j] << " ";
        }
        out << "\n";
    }
    out << "NUMA ID:                    ";
    for (int i = 0; i < nodes; ++i) {
        out << std::setw(10) << i;
    }
    out << "\n";
    out << "Free memory(MB):            ";
    for (int i = 0; i < nodes; ++i) {
        out << std::setw(10) << static_cast<double>(Kb2Mb(static_cast<float>(mem.freeMemKb[i])));
    }
    out << "\n";
    out << "Give up migrate memory(kB): ";
    for (int i = 0; i < nodes; ++i) {
        out << std::setw(10) << mem.giveUpKb[i];
    }
    out << "\n";
    return out.str();
}

Metrics::Metrics() : log(&LoggerCtl::GetInstance()->GetLog(LOG_TYPE_TUNE)) {}

bool Metrics::Init(bool enable, const std::string& file)
{
    path = file;
    enabled = enable;
    dir.Reset(enable ? OpenDirectoryOf(path) : -1);
    systemMetrics.pageSizeKb = static_cast<int32_t>(GetPageSizeKb());
    // The per-node tables hold 16 nodes: a larger machine is reported for its first 16.
    systemMetrics.numaNum = std::min(numa_num_configured_nodes(), METRICS_MAX_NUMA_NODES);
    return true;
}

void Metrics::UpdateLoopCnt(unsigned long n)
{
    systemMetrics.loopCnt = n;
}

void Metrics::UpdatePageSizeKb(int kb)
{
    systemMetrics.pageSizeKb = kb;
}

void Metrics::UpdateUncoreMetrics(UncoreMetrics& uncore)
{
    systemMetrics.uncoreMetrics = uncore;
}

void Metrics::UpdateTaskMetrics(TaskMetrics& task)
{
    systemMetrics.taskMetrics = task;
}

void Metrics::UpdateMemMetrics(MemMetrics& mem)
{
    systemMetrics.memMetrics = mem;
}

void Metrics::ClearMetrics()
{
    systemMetrics.uncoreMetrics = UncoreMetrics{};
    systemMetrics.taskMetrics = TaskMetrics{};
    systemMetrics.memMetrics = MemMetrics{};
}

void Metrics::Dump()
{
    if (!enabled) {
        return;
    }
    std::string failed = path;
    if (dir.Get() < 0) {
        dir.Reset(OpenDirectoryOf(path));
    }
    const bool ok = dir.Get() >= 0 && WriteMetricsFileIn(dir.Get(), path, systemMetrics, &failed);
    if (!ok && written) {
        const int err = errno;
        log->logFunc(LOG_LEVEL_WARN, "write metrics file " + failed + " failed: " + std::strerror(err) +
                                         ", records are lost until it succeeds");
    } else if (ok && !written) {
        log->logFunc(LOG_LEVEL_INFO, "write metrics file " + path + " succeeded again");
    }
    written = ok;
    ClearMetrics();
}

bool Metrics::GetMetricsFromFile(SystemMetrics& out)
{
    return ReadMetricsFile(path, out);
}
