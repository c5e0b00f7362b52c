// Runs the qxstat program inside the simulated machine, whose /var/log/tarvelin is a scratch directory.
#include "tests/show/http_fixture.h"
#include "tests/sim/machine_current.h"
#include "src/common/metrics.h"
#include "tests/show/metrics_fixture.h"
#include "tests/show/process_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{

// The program reads this path inside the simulated machine, and each test removes it before and
// after so no record carries over.
const std::string METRICS_FILE = "/var/log/tarvelin/metrics.bin";
const std::string READ_FAILURE = "get metrics from file failed, try again, please make sure the metrics file is "
                                 "exist(tarvelin should be running with metrics enabled)\n";
const std::string HELP =
    "Usage: qxstat [options][<param>]\n"
    "Options:\n"
    "    -e, --export <type>            qxstat export type, support [report, csv, node_exporter]\n"
    "    -h, --help                     show qxstat help info\n"
    "        --repeat                   qxstat repeat and exit\n"
    "        --ip <ip_address>          Prometheus exporter IP address, supports IPv4 (default: "
    "0.0.0.0)\n"
    "        --port <port>              Prometheus exporter port (default: 9101, range: 1-65535)\n";
// This is the program's exact header text, including the spaces after some commas, because output
// is compared byte for byte.
const std::string CSV_HEADER =
    "loop_cnt,numa_num,uncore_interval_ms,uncore_rx_ops_num, uncore_rx_outer_num, uncore_rx_sccl_num, "
    "uncore_numa_score,task_threads_num, task_threads_bind_success_num, task_threads_bind_fail_num, "
    "task_migrate_cost_time,mem_migrated_mem, mem_nonmigrated_mem, mem_migrate_fail_proc_num, "
    "mem_migrate_fail_mem_num, mem_migrate_cost_time\n";

// The first bytes of a record, as a writer that stopped early would leave them.
void WriteShortFile(const SystemMetrics& record, size_t size)
{
    // Writes only the first size bytes of the record's memory, truncating any earlier file.
    std::ofstream(METRICS_FILE, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(&record), size);
}

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        unlink(METRICS_FILE.c_str());
    }
    void TearDown() override
    {
        // Both calls run because the special-file test may leave a directory at the path;
        // whichever call does not match the entry fails harmlessly.
        unlink(METRICS_FILE.c_str());
        rmdir(METRICS_FILE.c_str());
    }

    // Prepends the program path. Child truncates out and err on each start, so Out and Err show
    // only the latest run.
    std::unique_ptr<Child> Start(std::vector<std::string> args)
    {
        args.insert(args.begin(), QXSTAT_PROGRAM);
        return std::make_unique<Child>(args, dir.path + "/out", dir.path + "/err");
    }
    std::string Out() const { return ReadFile(dir.path + "/out"); }
    std::string Err() const { return ReadFile(dir.path + "/err"); }

    TempDir dir;
};

// How many times `unit` repeats to make up `text` exactly; -1 when it does not.
int Repeats(const std::string& text, const std::string& unit)
{
    if (text.size() % unit.size() != 0) {
        return -1;
    }
    for (size_t pos = 0; pos < text.size(); pos += unit.size()) {
        if (text.compare(pos, unit.size(), unit) != 0) {
            return -1;
        }
    }
    return static_cast<int>(text.size() / unit.size());
}

TEST_F(ViewerTest, EachSinglePassShowsWhatTheFileHolds)
{
    // SampleRecord gives every case the same values apart from loop count and node count. Its
    // score 0.953125 is 61/64, exact in a float, and the csv rows expect it verbatim.
    SystemMetrics shortRecord = SampleRecord(9, 1);
    // The exporter case needs a port only on the command line; without --repeat the program is
    // expected to exit 0 with no output.
    const uint16_t port = FreePort();
    // Exit status: 2 for a rejected command line, 1 for a single pass without a record, else 0.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool write;
        SystemMetrics record;
        size_t size; // bytes of the record in the file
        std::string out;
        int status;
    } cases[] = {
        {"help", {"--help"}, true, SampleRecord(7, 2), SYSTEM_METRICS_SIZE, HELP + "\n", 0},
        {"help beside other options",
         {"-e", "csv", "-h"},
         true,
         SampleRecord(7, 2),
         SYSTEM_METRICS_SIZE,
         HELP + "\n",
         0},
        {"unknown option",
         {"--bogus"},
         true,
         SampleRecord(7, 2),
         SYSTEM_METRICS_SIZE,
         "option not found, please check cmdline by help cmdline parse failed.\n" + HELP + "\n",
         2},
        {"bad port",
         {"--port", "70000"},
         true,
         SampleRecord(7, 2),
         SYSTEM_METRICS_SIZE,
         "cmdline error: port should be in range 1-65535 but now is 70000\n cmdline parse failed.\n" + HELP + "\n",
         2},
        {"extra argument",
         {"--repeat", "now"},
         true,
         SampleRecord(7, 2),
         SYSTEM_METRICS_SIZE,
         "cmdline not support extra parameter, please check cmdline by help cmdline parse failed.\n" + HELP + "\n",
         2},
        {"missing file", {}, false, {}, 0, READ_FAILURE, 1},
        {"loop count 0 is taken as already shown", {}, true, SampleRecord(0, 2), SYSTEM_METRICS_SIZE, "", 0},
        {"no node", {}, true, SampleRecord(7, 0), SYSTEM_METRICS_SIZE, "numa num is invalid, numa num: 0\n", 0},
        {"seventeen nodes",
         {},
         true,
         SampleRecord(7, 17),
         SYSTEM_METRICS_SIZE,
         "numa num is invalid, numa num: 17\n",
         0},
        {"csv of sixteen nodes",
         {"--export", "csv"},
         true,
         SampleRecord(7, 16),
         SYSTEM_METRICS_SIZE,
         CSV_HEADER + "7,16,2000,5000000,40000,60000,0.953125,12,9,3,1200,4096,256,2,128,2500,\n",
         0},
        {"exporter without repeat",
         {"-e", "node_exporter", "--ip", "127.0.0.1", "--port", std::to_string(port)},
         true,
         SampleRecord(7, 2),
         SYSTEM_METRICS_SIZE,
         "",
         0},
        // A short file is a failed read: none of its bytes are shown as a record.
        {"short file", {}, true, shortRecord, 16, READ_FAILURE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(METRICS_FILE.c_str());
        // Full-size cases go through WriteMetricsFile and a smaller size writes a truncated
        // record; with write false the path stays empty after the unlink.
        if (c.write && c.size == SYSTEM_METRICS_SIZE) {
            ASSERT_TRUE(WriteMetricsFile(METRICS_FILE, c.record));
        } else if (c.write) {
            WriteShortFile(c.record, c.size);
        }
        auto qxstat = Start(c.args);
        // Wait returns -1 when HANG_LIMIT passes first, which fails WIFEXITED; the Child
        // destructor then stops the program.
        const int status = qxstat->Wait(HANG_LIMIT);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(Out(), c.out);
    }
}

TEST_F(ViewerTest, SpecialFileAtTheMetricsPathIsAFailedRead)
{
    // Whatever stands at the path, the single pass returns at once with the read failure. A FIFO
    // without a writer stalls a blocking open for good; /dev/zero would pass for a record of zeros.
    const std::string file = dir.path + "/file";
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::function<int()> make; // 0 when the path is in place
    } cases[] = {
        {"fifo", [] { return mkfifo(METRICS_FILE.c_str(), 0600); }},
        {"directory", [] { return mkdir(METRICS_FILE.c_str(), 0700); }},
        // Even root cannot read a path that leads through a regular file.
        {"path under a file", [&] { return symlink((file + "/metrics.bin").c_str(), METRICS_FILE.c_str()); }},
        {"character device", [] { return symlink("/dev/zero", METRICS_FILE.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both removals run because the previous case may have left a directory or a non-directory
        // entry.
        rmdir(METRICS_FILE.c_str());
        unlink(METRICS_FILE.c_str());
        ASSERT_EQ(c.make(), 0);
        auto qxstat = Start({});
        const int status = qxstat->Wait(HANG_LIMIT);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(Out(), READ_FAILURE);
        // The failure message goes to standard output, as in the single-pass cases, and nothing
        // goes to standard error.
        EXPECT_EQ(Err(), "");
    }
}

TEST_F(ViewerTest, RepeatShowsEachNewRecordUntilStopped)
{
    auto qxstat = Start({"--repeat", "-e", "csv"});
    // failures(n) builds a predicate that is true only while the whole output is at least n copies
    // of the read failure, since Repeats gives -1 once anything else appears.
    auto failures = [&](int atLeast) { return [&, atLeast] { return Repeats(Out(), READ_FAILURE) >= atLeast; }; };
    // Three failed passes before any file exists show that --repeat retries instead of exiting
    // with status 1.
    ASSERT_TRUE(WaitFor(failures(3), HANG_LIMIT)) << Out();

    const std::string rowA = "7,2,2000,5000000,40000,60000,0.953125,12,9,3,1200,4096,256,2,128,2500,\n";
    ASSERT_TRUE(WriteMetricsFile(METRICS_FILE, SampleRecord(7, 2)));
    ASSERT_TRUE(WaitFor([&] { return Out().find(rowA) != std::string::npos; }, HANG_LIMIT));
    // Several passes over the unchanged record.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // After the 400 ms pause several passes have seen record A unchanged. The exact comparison
    // below still expects rowA only once, so an unchanged record is not printed again.
    SystemMetrics b = SampleRecord(8, 1);
    // Zero failed binds changes the tenth csv column from 3 to 0, so rowB differs from rowA beyond
    // the loop and node counts.
    b.taskMetrics.bindFailNum = 0;
    ASSERT_TRUE(WriteMetricsFile(METRICS_FILE, b));
    const std::string rowB = "8,1,2000,5000000,40000,60000,0.953125,12,9,0,1200,4096,256,2,128,2500,\n";
    ASSERT_TRUE(WaitFor([&] { return Out().find(rowB) != std::string::npos; }, HANG_LIMIT));

    unlink(METRICS_FILE.c_str());
    // With the file gone, each pass prints the read failure and then the line for node count 0.
    // Two such pairs in a row prove the loop keeps going.
    const std::string gone = READ_FAILURE + "numa num is invalid, numa num: 0\n";
    ASSERT_TRUE(WaitFor([&] { return Out().find(gone + gone) != std::string::npos; }, HANG_LIMIT));

    // SIGINT is expected to end the repeat loop with status 0.
    kill(qxstat->pid, SIGINT);
    const int status = qxstat->Wait(HANG_LIMIT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string out = Out();
    // The header appears once, at the first record: before it come only read failures, and after
    // the two rows only the gone pairs.
    const size_t shown = out.find(CSV_HEADER);
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_GE(Repeats(out.substr(0, shown), READ_FAILURE), 3) << out;
    const std::string rows = CSV_HEADER + rowA + rowB;
    ASSERT_EQ(out.compare(shown, rows.size(), rows), 0) << out;
    EXPECT_GE(Repeats(out.substr(shown + rows.size()), gone), 2) << out;
    EXPECT_EQ(Err(), "");
}

TEST_F(ViewerTest, ExporterServesWhileRepeatingAndStopsWithTheProgram)
{
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WriteMetricsFile(METRICS_FILE, SampleRecord(7, 2)));
    auto qxstat = Start({"-e", "node_exporter", "--ip", "127.0.0.1", "--port", std::to_string(port), "--repeat"});

    HttpResponse response;
    // Each call makes a fresh request and resets response, so a failed wait shows the last body
    // received.
    auto serves = [&](const std::string& sample) {
        return [&, sample] {
            response = HttpResponse{};
            return HttpGet(port, "/metrics", "", response) && response.body.find(sample) != std::string::npos;
        };
    };
    // The newlines around the sample match a whole line, so a count such as 70 would not pass for
    // 7.
    ASSERT_TRUE(WaitFor(serves("\ntarvelin_loop_count 7\n"), HANG_LIMIT)) << response.body;
    ASSERT_TRUE(WriteMetricsFile(METRICS_FILE, SampleRecord(8, 2)));
    ASSERT_TRUE(WaitFor(serves("\ntarvelin_loop_count 8\n"), HANG_LIMIT)) << response.body;

    kill(qxstat->pid, SIGTERM);
    const int status = qxstat->Wait(HANG_LIMIT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once the program has exited the port refuses connections, which shows the server stopped
    // with it.
    EXPECT_FALSE(HttpGet(port, "/metrics", "", response));
    // In exporter mode nothing is written to standard output.
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");
}

} // namespace
