/*
 * Tests for the metrics record: the exact bytes `WriteMetricsFile` lays down, what survives a
 * write-then-read, how a write fails without disturbing the last good record, and what
 * `ReadMetricsFile` accepts. Further tests cover the `Metrics` store's `Dump` gating and
 * per-period reset, the text of `GetSystemMetricsReport`, the log lines for a failing file, and
 * the directory the store keeps writing into. A test can set `g_beforeRename`, and the `renameat`
 * defined below runs and clears it at the next renameat call in the binary. This lets a test act
 * in the gap between the temporary file's creation and its rename.
 */
#include "src/common/metrics.h"
#include "tests/hang_limit.h"

#include "tests/common/file_size_cap.h"
#include "tests/common/planted_file.h"
#include "tests/common/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

std::string ReadBytes(const std::string& path)
{
    // The stream is opened in binary mode so the record's bytes come back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream truncates any existing file, writes, and closes at the end of this
    // statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path)
{
    struct stat st {
    };
    // `lstat` does not follow links, so a symbolic link, even a dangling one, counts as present at
    // its own name.
    return lstat(path.c_str(), &st) == 0;
}

// Rebuilds an unsigned value from `size` bytes starting at `offset`, least significant byte first.
uint64_t LittleEndianAt(const std::string& bytes, size_t offset, size_t size)
{
    uint64_t value = 0;
    // The walk starts from the highest-addressed byte and shifts each earlier byte in below it.
    // For example, bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708. `at` throws if the file
    // is shorter than offset + size.
    for (size_t i = size; i > 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i - 1));
    }
    return value;
}

// A record with a distinct value in every field and garbage in the padding.
SystemMetrics DistinctRecord()
{
    SystemMetrics m;
    // Filling with 0xAB before setting the fields leaves every padding byte non-zero. The layout
    // test can then see whether the writer copies padding or zeroes it.
    memset(&m, 0xAB, sizeof(m));
    m.loopCnt = 0x0102030405060708;
    m.pageSizeKb = 64;
    m.numaNum = 4;
    m.uncoreMetrics = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444, 0.5f};
    m.taskMetrics = {-7, 11, 12, 13};
    m.memMetrics.migrateCostUs = 21;
    m.memMetrics.nonMigratedKb = 22;
    m.memMetrics.migratedKb = 23;
    m.memMetrics.failedProcNum = 24;
    m.memMetrics.failedMemKb = 25;
    for (int i = 0; i < METRICS_MAX_NUMA_NODES; ++i) {
        for (int j = 0; j < METRICS_MAX_NUMA_NODES; ++j) {
            // Each cell of the matrix gets its own value from the row-major position. For example,
            // row 2, column 3 holds 1000 + 32 + 3 = 1035, and the layout test expects it at offset
            // 92 + 4 * 35.
            m.memMetrics.migrateMatrixKb[i][j] = 1000 + i * 16 + j;
        }
        m.memMetrics.freeMemKb[i] = 5000 + i;
        m.memMetrics.giveUpKb[i] = 6000 + i;
    }
    return m;
}

// The task and memory sections of a period in which nothing moved.
const char* NOTHING_MOVED = "Task metrics\n"
                            "  threads num: 0\n"
                            "  threads bind success num: 0\n"
                            "  threads bind fail num: 0\n"
                            "  migrate cost time(us): 0\n"
                            "Mem metrics\n"
                            "  migrated memory(kb): 0\n"
                            "  nonmigrated memory(kb): 0\n"
                            "  migrate failed process num: 0\n"
                            "  migrate failed memory(kb): 0\n"
                            "  migrate cost time(us): 0\n"
                            "  numa migrate memory(src->dst, kB): \n";

SystemMetrics ZeroRecord()
{
    SystemMetrics m;
    // Zeroing the whole object, padding included, makes the `memcmp` comparisons of sections in
    // these tests depend only on field values.
    memset(&m, 0, sizeof(m));
    return m;
}

// What a test does just before the next rename of this binary, at the moment someone who may write the
// directory could act; taken by that rename.
std::function<void()> g_beforeRename;

} // namespace

// The renames of this binary: the kernel's, after what a test asked to happen first.
extern "C" int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) noexcept
{
    // The hook is taken out before it runs. Any renameat reached while it runs, or afterwards,
    // finds it empty, so it runs at most once.
    if (auto before = std::exchange(g_beforeRename, nullptr)) {
        before();
    }
    // `renameat2` with flags 0 performs a plain rename.
    return renameat2(oldDir, oldPath, newDir, newPath, 0);
}

TEST(MetricsTest, FileBytesFollowTheFixedLayout)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    ASSERT_TRUE(WriteMetricsFile(path, DistinctRecord()));
    const std::string bytes = ReadBytes(path);
    // 1248 bytes is the whole record on disk. The offsets below account for all of it: 92 bytes of
    // scalar fields, a 16 by 16 matrix of 4-byte cells, two 16-entry arrays, and 4 bytes at the
    // end.
    ASSERT_EQ(bytes.size(), 1248u);

    uint32_t halfBits;
    const float half = 0.5f;
    // The float is compared through its bit pattern, since the table holds integers.
    memcpy(&halfBits, &half, sizeof(halfBits));
    // Offsets 52 and 1244 are padding, which `DistinctRecord` filled with 0xAB. The writer is
    // expected to put zeros there rather than copy the padding.
    const struct {
        size_t offset;
        size_t size;
        uint64_t value;
    } fields[] = {
        {0, 8, 0x0102030405060708},
        {8, 4, 64},
        {12, 4, 4},
        {16, 8, 0x1111111111111111},
        {24, 8, 0x2222222222222222},
        {32, 8, 0x3333333333333333},
        {40, 8, 0x4444444444444444},
        {48, 4, halfBits},
        {52, 4, 0},
        {56, 4, static_cast<uint32_t>(-7)},
        {60, 4, 11},
        {64, 4, 12},
        {68, 4, 13},
        {72, 4, 21},
        {76, 4, 22},
        {80, 4, 23},
        {84, 4, 24},
        {88, 4, 25},
        {92, 4, 1000},
        {92 + 4 * 1, 4, 1001},
        {92 + 4 * 16, 4, 1016},
        {92 + 4 * (2 * 16 + 3), 4, 1000 + 2 * 16 + 3},
        {92 + 4 * 255, 4, 1255},
        {1116, 4, 5000},
        {1116 + 4 * 15, 4, 5015},
        {1180, 4, 6000},
        {1180 + 4 * 15, 4, 6015},
        {1244, 4, 0},
    };
    // Each field's offset is attached to its failure message, so a wrong layout points to the byte
    // where it goes astray.
    for (const auto& f : fields) {
        EXPECT_EQ(LittleEndianAt(bytes, f.offset, f.size), f.value) << "at offset " << f.offset;
    }
}

TEST(MetricsTest, RecordSurvivesAWriteAndReadRoundTrip)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    const SystemMetrics written = DistinctRecord();
    ASSERT_TRUE(WriteMetricsFile(path, written));
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(Exists(path + ".tmp"));

    // The target starts zeroed, so any field the reader skipped would show as a mismatch.
    SystemMetrics read = ZeroRecord();
    ASSERT_TRUE(ReadMetricsFile(path, read));
    EXPECT_EQ(read.loopCnt, written.loopCnt);
    EXPECT_EQ(read.pageSizeKb, written.pageSizeKb);
    EXPECT_EQ(read.numaNum, written.numaNum);
    EXPECT_EQ(read.uncoreMetrics.rxSccl, written.uncoreMetrics.rxSccl);
    EXPECT_EQ(read.uncoreMetrics.numaScore, written.uncoreMetrics.numaScore);
    // The task and memory sections occupy contiguous offsets in the layout table with no gaps, so
    // comparing their bytes whole compares every field.
    EXPECT_EQ(memcmp(&read.taskMetrics, &written.taskMetrics, sizeof(TaskMetrics)), 0);
    EXPECT_EQ(memcmp(&read.memMetrics, &written.memMetrics, sizeof(MemMetrics)), 0);
}

TEST(MetricsTest, FailedWriteKeepsThePreviousRecord)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    SystemMetrics previous = ZeroRecord();
    previous.loopCnt = 7;
    ASSERT_TRUE(WriteMetricsFile(path, previous));
    const std::string before = ReadBytes(path);

    // The temporary file cannot be written whole (a full disk), cannot be created, or cannot be renamed
    // over the metrics path.
    std::string failed;
    {
        FileSizeCap cap;
        // With the file size capped below one record, writing the temporary file cannot complete.
        cap.Set(SYSTEM_METRICS_SIZE / 2);
        EXPECT_FALSE(WriteMetricsFile(path, DistinctRecord(), &failed));
        // The size failure surfaces as `EFBIG`, and `failed` names the record's path, not the
        // temporary one.
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(failed, path);
    }
    // The partial temporary file is removed after the failure.
    EXPECT_FALSE(Exists(path + ".tmp"));
    struct stat st {
    };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The path must still be the earlier regular file, with its bytes unchanged.
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the failed temporary file must not replace the record";
    EXPECT_EQ(ReadBytes(path), before);

    // A directory at the temporary name stops the temporary file from being opened. This time
    // `failed` names the temporary path.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(WriteMetricsFile(path, DistinctRecord(), &failed));
    EXPECT_EQ(failed, path + ".tmp");
    EXPECT_EQ(ReadBytes(path), before);
    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);

    // Renaming a regular file onto a non-empty directory fails. The rename failure is reported
    // against the target, and the temporary file is cleaned up.
    const std::string dirPath = dir.path + "/occupied";
    ASSERT_EQ(mkdir(dirPath.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dirPath + "/entry").c_str(), 0755), 0);
    EXPECT_FALSE(WriteMetricsFile(dirPath, DistinctRecord(), &failed));
    EXPECT_EQ(failed, dirPath);
    EXPECT_FALSE(Exists(dirPath + ".tmp"));

    // When the parent directory is missing, no temporary file can be created, and the failure
    // names the requested path.
    EXPECT_FALSE(WriteMetricsFile(dir.path + "/missing/metrics.bin", DistinctRecord(), &failed));
    EXPECT_EQ(failed, dir.path + "/missing/metrics.bin");
}

// The daemon writes as root in a directory others may share: nothing planted in the temporary file's place
// is written through. A link is left for the administrator to see and the record waits, as it does for
// what cannot be removed; a file that can (another file's hard link, another user's file, a FIFO) has
// its name replaced by a file of the record's own. A write that failed names the temporary file.
TEST(MetricsTest, WhatStandsInTheTemporaryFilesPlaceIsNeverWrittenThrough)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    const std::string tmp = MetricsTempPath(path);
    struct Case {
        PlantedFile::Kind kind;
        bool written;
        int error;
    };
    // Links, directories and immutable files make the write fail with the listed errno. Files that
    // can be removed are replaced by a new file, so the write succeeds.
    const Case cases[] = {
        {PlantedFile::SYMBOLIC_LINK, false, ELOOP}, {PlantedFile::DIRECTORY, false, EISDIR},
        {PlantedFile::IMMUTABLE, false, EPERM},     {PlantedFile::HARD_LINK, true, 0},
        {PlantedFile::OTHER_OWNER, true, 0},        {PlantedFile::FIFO, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SystemMetrics previous = ZeroRecord();
        previous.loopCnt = 7;
        // Each case first rewrites a known record, so `before` holds the bytes in place when this
        // case starts.
        ASSERT_TRUE(WriteMetricsFile(path, previous));
        const std::string before = ReadBytes(path);
        PlantedFile planted(c.kind, tmp, dir.path + "/scratch");
        // Where the immutable attribute cannot be set, this case is skipped rather than failed.
        // Any other kind that fails to plant is a test error.
        if (!planted.Planted() && c.kind == PlantedFile::IMMUTABLE) {
            continue; // a file system without the attribute
        }
        ASSERT_TRUE(planted.Planted()) << std::strerror(errno);

        std::string failed;
        const bool written = WriteMetricsFile(path, DistinctRecord(), &failed);
        // A failed write must leave the planted object untouched and name the temporary path with
        // the case's errno.
        EXPECT_EQ(written, c.written);
        if (!written) {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(failed, tmp);
            EXPECT_TRUE(planted.Untouched());
        }
        // The record changes exactly when the case expects a write.
        EXPECT_EQ(ReadBytes(path) == before, !c.written);
    }
}

// Someone who may write the record's directory can put a file of theirs in the temporary file's place at any
// moment. One put there after the open, up to the last moment before the rename, is what the rename then puts
// at the record's name: that write fails with EEXIST, naming the record, and leaves their file where it is. The
// next write puts a record there again.
TEST(MetricsTest, AFileSwappedInBeforeTheRenameIsNeverTakenForTheRecord)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    const std::string forged = dir.path + "/forged";
    const std::string bait = dir.path + "/bait";
    WriteBytes(forged, "forged");
    ASSERT_TRUE(WriteMetricsFile(path, ZeroRecord()));

    // The hook hard-links the test's own file and moves that link onto the temporary name. At
    // rename time the temporary name therefore refers to the forged file's inode, not the one the
    // writer opened.
    g_beforeRename = [&] {
        ASSERT_EQ(link(forged.c_str(), bait.c_str()), 0);
        // An `ASSERT` inside this void lambda returns only from the lambda, not from the test.
        ASSERT_EQ(rename(bait.c_str(), MetricsTempPath(path).c_str()), 0);
    };
    SystemMetrics record = ZeroRecord();
    record.loopCnt = 1;
    std::string failed;
    const bool written = WriteMetricsFile(path, record, &failed);
    // errno is saved at once, before later calls can overwrite it.
    const int error = errno;
    // Never left for a later rename, which would find this test's files gone.
    const bool renamed = !std::exchange(g_beforeRename, nullptr);
    ASSERT_TRUE(renamed) << "the write made no rename";
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(failed, path);
    // The rename has already placed the swapped-in file at the record's name. The write reports
    // `EEXIST` and leaves that file in place rather than removing it.
    EXPECT_EQ(ReadBytes(path), "forged");

    record.loopCnt = 2;
    // The next write replaces the name with a new record. The forged file, still reachable through
    // its original name, keeps its content.
    ASSERT_TRUE(WriteMetricsFile(path, record));
    SystemMetrics read = ZeroRecord();
    ASSERT_TRUE(ReadMetricsFile(path, read));
    EXPECT_EQ(read.loopCnt, 2u);
    EXPECT_EQ(ReadBytes(forged), "forged");
}

TEST(MetricsTest, ReaderNeedsAWholeRecord)
{
    TempDir dir;
    const std::string path = dir.path + "/metrics.bin";
    SystemMetrics out = ZeroRecord();
    EXPECT_FALSE(ReadMetricsFile(path, out));

    // Byte 0 is the low byte of `loopCnt`. Byte 1247 is the record's last byte, and byte 1248 lies
    // one past the record.
    std::string bytes(1300, '\0');
    bytes[0] = 0x2A;
    bytes[1247] = 0x01;
    bytes[1248] = 0x7F;
    // 1247 bytes is one short of a record, so the read fails.
    WriteBytes(path, bytes.substr(0, 1247));
    EXPECT_FALSE(ReadMetricsFile(path, out));
    // A short read still leaves the bytes it copied in `out`. Callers must rely on the return
    // value, not on the record's contents.
    EXPECT_EQ(out.loopCnt, 0x2Au) << "the bytes read stay in the record";

    // A 1300-byte file is longer than a record. It is accepted, and the first 1248 bytes are
    // taken.
    WriteBytes(path, bytes);
    out = ZeroRecord();
    EXPECT_TRUE(ReadMetricsFile(path, out));
    EXPECT_EQ(out.loopCnt, 0x2Au);
    // Byte 1247 falls in the last four bytes, which the writer zeroes, yet the reader copies it as
    // found.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out)[1247], 0x01);
}

TEST(MetricsTest, ReaderTakesOnlyARegularFile)
{
    TempDir dir;
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.path + "/dir";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string file = dir.path + "/file";
    WriteBytes(file, std::string(SYSTEM_METRICS_SIZE, '\x01'));
    const std::string zeros = dir.path + "/zeros";
    // A link to the endless zero device: following it would yield a full record of zeros, so this
    // checks that non-regular targets are refused even when readable.
    ASSERT_EQ(symlink("/dev/zero", zeros.c_str()), 0);

    // A FIFO without a writer stalls a blocking open for good: the read runs aside, and a writer is
    // opened when it has not returned, so that a fault fails the test instead of hanging it.
    for (const std::string& path : {fifo, directory, file + "/metrics.bin", zeros}) {
        SCOPED_TRACE(path);
        SystemMetrics out = ZeroRecord();
        // The lambda captures `path` and `out` by reference. `read.get()` below waits for it
        // before either goes out of scope.
        auto read = std::async(std::launch::async, [&] { return ReadMetricsFile(path, out); });
        if (read.wait_for(HANG_LIMIT) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not return";
            // A non-blocking writer open succeeds only while a reader is waiting on the FIFO. It
            // releases that reader, and closing the writer at once lets the read see end of file.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_FALSE(read.get());
        EXPECT_EQ(out.loopCnt, 0U);
    }
}

TEST(MetricsTest, StoreDumpsOnlyWhenEnabledAndClearsThePeriodParts)
{
    TempDir dir;
    Metrics store;
    // `Init(false)` sets the default path and leaves dumping disabled. The path is then redirected
    // into the temporary directory.
    store.Init(false);
    EXPECT_EQ(store.path, "/var/log/tarvelin/metrics.bin");
    store.path = dir.path + "/metrics.bin";
    store.UpdateLoopCnt(99);
    TaskMetrics task{1, 2, 3, 4};
    store.UpdateTaskMetrics(task);
    // A disabled `Dump` creates no file and does not clear the period's task counts.
    store.Dump();
    EXPECT_FALSE(Exists(store.path));
    EXPECT_EQ(store.systemMetrics.taskMetrics.bindFailNum, 4) << "a disabled dump leaves the record alone";

    store.enabled = true;
    store.UpdatePageSizeKb(64);
    UncoreMetrics uncore{1000, 2, 3, 4, 0.25f};
    store.UpdateUncoreMetrics(uncore);
    MemMetrics mem = DistinctRecord().memMetrics;
    store.UpdateMemMetrics(mem);
    // The node count is whatever `Init` set. It is saved here to check that `Dump` keeps it.
    const int32_t nodes = store.systemMetrics.numaNum;
    store.Dump();

    SystemMetrics read = ZeroRecord();
    // `GetMetricsFromFile` reads from `store.path`. The values set before and after enabling all
    // reach the file.
    ASSERT_TRUE(store.GetMetricsFromFile(read));
    EXPECT_EQ(read.loopCnt, 99u);
    EXPECT_EQ(read.pageSizeKb, 64);
    EXPECT_EQ(read.uncoreMetrics.intervalMs, 1000u);
    EXPECT_EQ(read.taskMetrics.bindFailNum, 4);
    EXPECT_EQ(read.memMetrics.giveUpKb[15], 6015);

    // After a dump, the loop count, page size and node count persist, while the uncore, task and
    // memory sections are reset to zero for the next period.
    const SystemMetrics& after = store.systemMetrics;
    EXPECT_EQ(after.loopCnt, 99u);
    EXPECT_EQ(after.pageSizeKb, 64);
    EXPECT_EQ(after.numaNum, nodes);
    const UncoreMetrics& u = after.uncoreMetrics;
    EXPECT_EQ(u.intervalMs + u.rxOpsNum + u.rxOuter + u.rxSccl, 0u);
    EXPECT_EQ(u.numaScore, 0);
    const SystemMetrics zero = ZeroRecord();
    EXPECT_EQ(memcmp(&after.taskMetrics, &zero.taskMetrics, sizeof(TaskMetrics)), 0);
    EXPECT_EQ(memcmp(&after.memMetrics, &zero.memMetrics, sizeof(MemMetrics)), 0);
}

TEST(MetricsTest, ReportForTwoNodes)
{
    SystemMetrics m = ZeroRecord();
    m.loopCnt = 42;
    m.pageSizeKb = 4;
    m.numaNum = 2;
    m.uncoreMetrics = {1000, 123456789, 2500, 999, 0.875f};
    m.taskMetrics = {1500, 10, 8, 2};
    m.memMetrics.migrateCostUs = 3000;
    m.memMetrics.nonMigratedKb = 512;
    m.memMetrics.migratedKb = 2048;
    m.memMetrics.failedProcNum = 1;
    m.memMetrics.failedMemKb = 64;
    m.memMetrics.migrateMatrixKb[0][1] = 1024;
    m.memMetrics.migrateMatrixKb[1][0] = 7;
    m.memMetrics.freeMemKb[0] = 1048576;
    m.memMetrics.freeMemKb[1] = 1536;
    m.memMetrics.giveUpKb[1] = 256;
    m.memMetrics.giveUpKb[2] = 333;

    // Rates are counts divided by `intervalMs`, in integers: 123456789 / 1000 = 123456, 2500 /
    // 1000 = 2, and 999 / 1000 = 0. Free memory is kB / 1024: 1048576 gives 1024 and 1536 gives
    // 1.5. Only `numaNum` nodes are printed, so `giveUpKb[2]` = 333 never appears.
    EXPECT_EQ(GetSystemMetricsReport(m), "Show tarvelin metrics\n"
                                         "  tarvelin loop count: 42\n"
                                         "  numa num: 2\n"
                                         "  page size(kb): 4\n"
                                         "Uncore metrics\n"
                                         "  interval(ms): 1000\n"
                                         "  rx ops num  (ops/ms): 123456\n"
                                         "  rx outer num(ops/ms): 2\n"
                                         "  rx sccl num (ops/ms): 0\n"
                                         "  numa score: 0.875\n"
                                         "Task metrics\n"
                                         "  threads num: 10\n"
                                         "  threads bind success num: 8\n"
                                         "  threads bind fail num: 2\n"
                                         "  migrate cost time(us): 1500\n"
                                         "Mem metrics\n"
                                         "  migrated memory(kb): 2048\n"
                                         "  nonmigrated memory(kb): 512\n"
                                         "  migrate failed process num: 1\n"
                                         "  migrate failed memory(kb): 64\n"
                                         "  migrate cost time(us): 3000\n"
                                         "  numa migrate memory(src->dst, kB): \n"
                                         "  src\\dst          0          1 \n"
                                         "        0          0       1024 \n"
                                         "        1          7          0 \n"
                                         "NUMA ID:                             0         1\n"
                                         "Free memory(MB):                  1024       1.5\n"
                                         "Give up migrate memory(kB):          0       256\n");
}

TEST(MetricsTest, ReportForOneNodeWithoutInterval)
{
    SystemMetrics m = ZeroRecord();
    m.loopCnt = 1;
    m.pageSizeKb = 64;
    m.numaNum = 1;
    m.uncoreMetrics = {0, 500, 500, 500, 1.0f};
    m.memMetrics.freeMemKb[0] = 100;
    m.memMetrics.migrateMatrixKb[0][0] = 3;

    // With a zero interval, the three rate lines are left out rather than divided by zero. A score
    // of 1.0 prints as "1", and 100 kB prints as 100 / 1024 = 0.0976562 at six significant digits.
    EXPECT_EQ(GetSystemMetricsReport(m), "Show tarvelin metrics\n"
                                         "  tarvelin loop count: 1\n"
                                         "  numa num: 1\n"
                                         "  page size(kb): 64\n"
                                         "Uncore metrics\n"
                                         "  interval(ms): 0\n"
                                         "  numa score: 1\n" +
                                             std::string(NOTHING_MOVED) +
                                             "  src\\dst          0 \n"
                                             "        0          3 \n"
                                             "NUMA ID:                             0\n"
                                             "Free memory(MB):             0.0976562\n"
                                             "Give up migrate memory(kB):          0\n");
}

TEST(MetricsTest, ReportWalksAtMostSixteenNodes)
{
    SystemMetrics m = ZeroRecord();
    m.uncoreMetrics.numaScore = 0.123456789f;
    // Only the last node's cells are non-zero, so they show up only if all sixteen nodes are
    // walked. 2048 kB of free memory prints as 2 MB.
    m.memMetrics.migrateMatrixKb[15][0] = 99;
    m.memMetrics.freeMemKb[15] = 2048;
    const std::string head = "Show tarvelin metrics\n"
                             "  tarvelin loop count: 0\n";
    const std::string body = "  page size(kb): 0\n"
                             "Uncore metrics\n"
                             "  interval(ms): 0\n"
                             "  numa score: 0.123457\n" +
                             std::string(NOTHING_MOVED);
    const std::string sixteen =
        "  src\\dst          0          1          2          3          4          5          6          7          8 "
        "         9         10         11         12         13         14         15 \n"
        "        0          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        1          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        2          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        3          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        4          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        5          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        6          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        7          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        8          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        9          0          0          0          0          0          0          0          0          0  "
        "        0          0          0          0          0          0          0 \n"
        "        10          0          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "        11          0          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "        12          0          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "        13          0          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "        14          0          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "        15         99          0          0          0          0          0          0          0          0 "
        "         0          0          0          0          0          0          0 \n"
        "NUMA ID:                             0         1         2         3         4         5         6         7  "
        "       8         9        10        11        12        13        14        15\n"
        "Free memory(MB):                     0         0         0         0         0         0         0         0  "
        "       0         0         0         0         0         0         0         2\n"
        "Give up migrate memory(kB):          0         0         0         0         0         0         0         0  "
        "       0         0         0         0         0         0         0         0\n";
    const std::string none = "  src\\dst \n"
                             "NUMA ID:                    \n"
                             "Free memory(MB):            \n"
                             "Give up migrate memory(kB): \n";

    const struct {
        int32_t numaNum;
        std::string nodes;
    } cases[] = {{16, sixteen}, {17, sixteen}, {1000000, sixteen}, {0, none}, {-3, none}};
    for (const auto& c : cases) {
        m.numaNum = c.numaNum;
        EXPECT_EQ(GetSystemMetricsReport(m), head + "  numa num: " + std::to_string(c.numaNum) + "\n" + body + c.nodes)
            << c.numaNum;
    }
}

// A metrics file that cannot be written (its directory is missing, or a link or a directory stands in the
// temporary file's place) is said when it starts failing, naming the file that failed, and when it is written
// again, not at every period.
TEST(MetricsTest, AFailingFileIsSaidOnceAndSoIsItsRecovery)
{
    TempDir dir;
    const std::string directory = dir.path + "/missing";
    const std::string path = directory + "/metrics.bin";
    struct Case {
        const char* what;
        std::function<int()> fail;
        std::function<int()> mend;
        std::string failed;
    };
    // The missing-directory case needs no setup, because the directory was never made, and it is
    // mended by creating it. The link and directory cases block the temporary name and are mended
    // by removing what blocks it.
    const Case cases[] = {
        {"a missing directory", [] { return 0; }, [&] { return mkdir(directory.c_str(), 0755); },
         path + " failed: No such file or directory"},
        {"a link", [&] { return symlink("/dev/null", MetricsTempPath(path).c_str()); },
         [&] { return unlink(MetricsTempPath(path).c_str()); },
         MetricsTempPath(path) + " failed: Too many levels of symbolic links"},
        {"a directory", [&] { return mkdir(MetricsTempPath(path).c_str(), 0755); },
         [&] { return rmdir(MetricsTempPath(path).c_str()); }, MetricsTempPath(path) + " failed: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        auto record = [&lines](LogLevel level, const std::string& text) {
            lines.push_back(std::to_string(level) + " " + text);
        };
        // Both of the channel's callbacks append to `lines`, so every message either receives is
        // checked, along with its level rendered as a number.
        Log channel{record, record};
        Metrics store;
        store.Init(true, path);
        store.log = &channel;
        ASSERT_EQ(c.fail(), 0);
        // Three failing periods must yield a single failure line. The three periods after the mend
        // must yield a single recovery line.
        for (int i = 0; i < 3; ++i) {
            store.Dump();
        }
        ASSERT_EQ(c.mend(), 0);
        for (int i = 0; i < 3; ++i) {
            store.Dump();
        }
        EXPECT_TRUE(Exists(store.path));
        EXPECT_FALSE(Exists(MetricsTempPath(store.path)));
        // The failure line names the file that failed and its `strerror` text, which is the
        // temporary path for the link and directory cases. The recovery line always names the
        // record's path.
        const std::vector<std::string> expected = {
            "3 write metrics file " + c.failed + ", records are lost until it succeeds",
            "2 write metrics file " + path + " succeeded again",
        };
        EXPECT_EQ(lines, expected);
    }
}

// The store holds the record's directory from Init on: that directory swapped for a link to another
// afterwards (by someone who may write the one above it) takes no record, and the records go on in the
// directory held.
TEST(MetricsTest, TheStoreWritesInTheDirectoryItHolds)
{
    TempDir dir;
    const std::string held = dir.path + "/held";
    const std::string elsewhere = dir.path + "/elsewhere";
    ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    Metrics store;
    store.Init(true, held + "/metrics.bin");
    // After `Init`, the held directory is moved aside and a link to another directory takes its
    // name.
    ASSERT_EQ(rename(held.c_str(), (held + ".old").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), held.c_str()), 0);
    store.UpdateLoopCnt(5);
    // The dump must land in the moved directory, now named "held.old", because the store writes
    // relative to the directory it opened at `Init`, not by following the path again.
    store.Dump();

    EXPECT_TRUE(store.written);
    SystemMetrics read = ZeroRecord();
    ASSERT_TRUE(ReadMetricsFile(held + ".old/metrics.bin", read));
    EXPECT_EQ(read.loopCnt, 5u);
    EXPECT_FALSE(Exists(held + ".old/metrics.bin.tmp"));
    // Nothing, not even a temporary file, may appear in the directory the link points to.
    EXPECT_FALSE(Exists(elsewhere + "/metrics.bin"));
    EXPECT_FALSE(Exists(elsewhere + "/metrics.bin.tmp"));
}
