// The tarvelin program as a process: exit statuses, the start-up log, the stop, log-reopen and reload
// signals, the metrics record qxstat reads, the one instance and the repair of what a dead daemon left
// in its record. Runs inside a simulated machine of 2 sockets, 4 nodes
// and 8 CPUs with the simulated PMU preloaded; the reload client runs in a PID namespace of its own,
// where it sees only the daemons the test starts.
#include "src/common/metrics.h"
#include "src/common/procfs_util.h"
#include "src/common/unique_fd.h"
#include "src/common/util.h"
#include "src/tune/change_record.h"
#include "tests/common/kept_bytes.h"
#include "tests/common/open_watch.h"
#include "tests/common/planted_file.h"
#include "tests/common/pseudo_terminal.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/sim/dir_entries.h"
#include "tests/sim/simpmu.h"
#include "tests/std_regex.h"
#include "tests/tune/small_disk.h"

#include <fcntl.h>
#include <sys/prctl.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace
{

// The configuration dump of the defaults with the log file the tests give and no snapshots, whose
// lines below the log level would otherwise join the log at times that depend on the signals.
std::string ConfigDump(const std::string& logFile)
{
    return "sampling-interval: 100\n"
           "watchdog-timeout: 10\n"
           "sampling-times: 10\n"
           "spe-period: 2048\n"
           "min-numa-score: 955\n"
           "max-numa-score: 975\n"
           "min-rx-ops-per-ms: 10000\n"
           "log-level: info\n"
           "log-file: " +
           logFile +
           "\n"
           "snapshot-interval: 0\n"
           "metrics: true\n"
           "help-type: off\n"
           "tune-mode: b\n"
           "load-way: b\n"
           "smt: phy-first\n"
           "page-reserve: 100000\n"
           "irq: o\n"
           "precise-load: false\n"
           "mem-numa-aggregation: false\n"
           "mem-balance: false\n"
           "bind-socket: false\n"
           "policy: base\n"
           "cluster-schedule: false\n"
           "group: \n"
           "numa-ratio: []\n"
           "whitelist: []\n"
           "blacklist: []\n"
           "process: \n";
}

// What a start refused before its lock leaves on standard error, where its lines go when the log file is
// not opened: the configuration, the reason, and the end of the failed start.
std::string RefusedStartText(const std::string& logFile, const std::string& reason)
{
    const std::string dump = ConfigDump(logFile);
    return "[Logger] Failed to open log file: " + logFile +
           "\n"
           "[INFO] parse cmdline success\n"
           "[INFO] final effective config: \n" +
           dump + "\n[ERROR] " + reason + "\n[INFO]  config info : \n" + dump +
           "\n"
           "[ERROR] tarvelin exit after failed init.\n";
}

const std::string TOPOLOGY = "numa num: 4\n"
                             "cpu num: 8\n"
                             "smt enable: 0\n"
                             "max cycles per node: 5200000000\n"
                             "node to socket logic id: 0->0 1->0 2->1 3->1 \n";

const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";
const std::string LOCK_FILE = "/run/tarvelin/tarvelin.pid";
const std::string CHANGE_RECORD = "/run/tarvelin/changes";

// The numa_balancing switch, without the line end.
std::string NumaBalancing()
{
    const std::string text = ReadFile(NUMA_BALANCING);
    return text.substr(0, text.find('\n'));
}

// The file of the report: ten megabytes of nested lists, which the parser took minutes over.
std::string TenMegabytesOfNestedLists()
{
    std::string text(10 << 20, ' ');
    for (size_t i = 0; i < text.size(); i += 2) {
        text[i] = '-';
    }
    return text;
}

const std::string WATCHDOG_STARTED = "[INFO] Watchdog started with timeout: 10 seconds\n";
const std::string WATCHDOG_THREAD = "[INFO] Watchdog monitor thread started\n";

// The numbers of the "run N loop cost" lines, in file order.
std::vector<unsigned long> LoopNumbers(const std::string& log)
{
    static const std::regex PASS(R"(^\[TRACE\] run (\d+) loop cost \d+ ms$)");
    std::vector<unsigned long> numbers;
    for (const auto& line : Lines(StripLog(log))) {
        std::smatch match;
        if (std::regex_match(line, match, PASS)) {
            numbers.push_back(std::stoul(match[1]));
        }
    }
    return numbers;
}

// Runs `undo` when the test ends, whatever happened.
class AtEnd
{
public:
    explicit AtEnd(std::function<void()> action) : undo(std::move(action)) {}
    ~AtEnd() { undo(); }
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

private:
    std::function<void()> undo;
};

// The loop count of the metrics record at `path`; 0 when there is none.
uint64_t RecordedLoops(const std::string& path = METRICS_FILE)
{
    SystemMetrics record{};
    return ReadMetricsFile(path, record) ? record.loopCnt : 0;
}

// 4096 bytes of every value, for a file that must stay as it was.
std::string KnownBytes()
{
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    return bytes;
}

class TarvelinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        WriteText(CONFIG_FILE, "");
        unlink(METRICS_FILE.c_str());
        unlink(MetricsTempPath(METRICS_FILE).c_str());
    }

    std::string Log(const std::string& name) const { return LOG_DIR + "/" + name; }

    std::unique_ptr<Daemon> Start(std::vector<std::string> args, const std::string& out = "out",
                                  const std::vector<std::string>& environment = {})
    {
        return std::make_unique<Daemon>(TARVELIN_PROGRAM, std::move(args), dir.path + "/" + out, environment);
    }
    std::string Out(const std::string& out = "out") const { return StripLog(ReadFile(dir.path + "/" + out)); }

    TempDir dir;
};

TEST_F(TarvelinTest, ConfigurationRunsEndWith2WithoutStarting)
{
    struct Case {
        std::vector<std::string> args;
        std::string outputStart;
    };
    const Case cases[] = {
        {{"--bogus"},
         "[ERROR] cmdline parse failed.\noption not found, please check cmdline by help\n"
         "Usage: tarvelin [options][<param>]\n"},
        {{"--sampling-interval", "5"},
         "[ERROR] cmdline parse failed.\nsampling-interval value out of range, min: 100, max: 100000, current "
         "value: 5\n\nUsage: tarvelin [options][<param>]\n"},
        {{"-h", "cmd"}, "Usage: tarvelin [options][<param>]\n   or vim /etc/tarvelin.yaml and set options\n"},
        {{"--version"}, "tarvelin version: 1.0.0\ngit info: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto daemon = Start(c.args);
        EXPECT_EQ(daemon->Wait(), 2);
        const std::string out = Out();
        EXPECT_EQ(out.substr(0, c.outputStart.size()), c.outputStart);
        EXPECT_EQ(out.find("init start"), std::string::npos);
    }
    EXPECT_TRUE(std::regex_match(Out(), std::regex("tarvelin version: 1\\.0\\.0\ngit info: [0-9a-f]{40}\n"))) << Out();
}

TEST_F(TarvelinTest, StartsLogsInOrderAndEndsWith0AfterAStopSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string log = Log("start.log");
        unlink(log.c_str());
        auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
        ASSERT_TRUE(WaitForText(log, "Watchdog monitor thread started")) << ReadFile(log);
        daemon->Signal(sig);
        ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);

        std::string text = StripLog(ReadFile(log));
        // The monitor thread's first line and the main thread's line about it come in either order.
        for (const std::string& line : {WATCHDOG_STARTED, WATCHDOG_THREAD}) {
            size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            text.erase(at, line.size());
        }
        const std::string dump = ConfigDump(log);
        EXPECT_EQ(text, "[INFO] parse cmdline success\n"
                        "[INFO] final effective config: \n" +
                            dump +
                            "\n"
                            "[INFO] tarvelin init start...\n"
                            "[INFO] switch off numa balancing temporarily.\n"
                            "[INFO] numa topo info: \n" +
                            TOPOLOGY +
                            "\n"
                            "[INFO] switch on numa balancing.\n"
                            "[INFO]  config info : \n" +
                            dump +
                            "\n"
                            "[INFO] tarvelin exit success.\n");
        EXPECT_EQ(Out(), "");
    }
}

TEST_F(TarvelinTest, ALogFileMovedAwayIsReopenedOnSighupWithoutLosingALine)
{
    const std::string log = Log("hup.log");
    const std::string moved = log + ".1";
    unlink(log.c_str());
    unlink(moved.c_str());
    auto daemon = Start({"--log-file", log, "--log-level", "trace"});
    ASSERT_TRUE(WaitForText(log, "run 3 loop cost")) << ReadFile(log);
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    daemon->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return LoopNumbers(ReadFile(log)).size() >= 2; }, HANG_LIMIT));
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    const std::string before = ReadFile(moved);
    const std::string after = ReadFile(log);
    const std::vector<std::string> beforeLines = Lines(StripLog(before));
    ASSERT_FALSE(beforeLines.empty());
    EXPECT_EQ(beforeLines.back(), "[INFO] tarvelin reload log.");
    EXPECT_EQ(CountOf(before + after, "tarvelin reload log."), 1);
    EXPECT_EQ(Lines(StripLog(after)).back(), "[INFO] tarvelin exit success.");
    std::vector<unsigned long> passes = LoopNumbers(before);
    const std::vector<unsigned long> later = LoopNumbers(after);
    passes.insert(passes.end(), later.begin(), later.end());
    for (size_t i = 0; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i], i) << "every pass is logged once, in one of the two files";
    }
}

TEST_F(TarvelinTest, MetricsRecordOfEveryTunePeriodIsReadByQxstat)
{
    auto daemon = Start({"--log-file", Log("metrics.log"), "--sampling-times", "2"});
    std::set<uint64_t> seen;
    WaitFor(
        [&] {
            SystemMetrics record{};
            if (ReadMetricsFile(METRICS_FILE, record)) {
                seen.insert(record.loopCnt);
            }
            return seen.size() >= 4;
        },
        HANG_LIMIT);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);
    ASSERT_GE(seen.size(), 4u);
    for (uint64_t loop : seen) {
        EXPECT_EQ(loop % 2, 0u) << "a record is written in tune periods only: " << loop;
    }

    SystemMetrics last{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, last));
    EXPECT_EQ(last.numaNum, 4);
    // The NUMA policy records each period's uncore figures: two passes that counted nothing, whose reads
    // lie at least the 100 ms sleep before the second pass apart (less a millisecond each read's interval
    // cuts); a busy machine may delay the first read by any time.
    EXPECT_GE(last.uncoreMetrics.intervalMs, 99u);
    EXPECT_EQ(last.uncoreMetrics.numaScore, 1.0F);
    Child viewer({QXSTAT_PROGRAM}, dir.path + "/report", dir.path + "/report");
    ASSERT_EQ(ExitCode(viewer.Wait(HANG_LIMIT)), 0);
    EXPECT_EQ(ReadFile(dir.path + "/report"), "Show tarvelin metrics\n"
                                              "  tarvelin loop count: " +
                                                  std::to_string(last.loopCnt) +
                                                  "\n"
                                                  "  numa num: 4\n"
                                                  "  page size(kb): " +
                                                  std::to_string(last.pageSizeKb) +
                                                  "\n"
                                                  "Uncore metrics\n"
                                                  "  interval(ms): " +
                                                  std::to_string(last.uncoreMetrics.intervalMs) +
                                                  "\n"
                                                  "  rx ops num  (ops/ms): 0\n"
                                                  "  rx outer num(ops/ms): 0\n"
                                                  "  rx sccl num (ops/ms): 0\n"
                                                  "  numa score: 1\n"
                                                  "Task metrics\n"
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
                                                  "  numa migrate memory(src->dst, kB): \n"
                                                  "  src\\dst          0          1          2          3 \n"
                                                  "        0          0          0          0          0 \n"
                                                  "        1          0          0          0          0 \n"
                                                  "        2          0          0          0          0 \n"
                                                  "        3          0          0          0          0 \n"
                                                  "NUMA ID:                             0         1         2"
                                                  "         3\n"
                                                  "Free memory(MB):                     0         0         0"
                                                  "         0\n"
                                                  "Give up migrate memory(kB):          0         0         0"
                                                  "         0\n\n");
}

// Waits until the daemon's log holds `line` and, after it, the lines of `passes` passes; false as soon as the
// daemon has ended without.
bool WaitForPassesAfter(const Daemon& daemon, const std::string& log, const std::string& line, size_t passes)
{
    return WaitForChild(daemon.Pid(), [&] {
        const std::string text = StripLog(ReadFile(log));
        const size_t at = text.find(line);
        return at != std::string::npos && LoopNumbers(text.substr(at)).size() >= passes;
    });
}

const std::string LINES_LOST = "[WARN] log lines dropped while the log could not be written: ";

// The passes a log names before its line that counts the lines lost meanwhile, that count, and the passes it
// names from that line on.
struct LostPasses {
    std::vector<unsigned long> before;
    unsigned long counted = 0;
    std::vector<unsigned long> after;
};

// Whether `text`, a log that could not be written for a while, counts the lines lost in one line, with passes
// before it and after it, the first after it at least `gap` passes after the last before it, and a count of at
// least those passes' own lines. `passes` receives what it names.
testing::AssertionResult CountsTheLostPasses(const std::string& text, unsigned long gap, LostPasses& passes)
{
    if (CountOf(text, LINES_LOST) != 1) {
        return testing::AssertionFailure()
               << CountOf(text, LINES_LOST) << " lines count lost lines in " << Lines(text).size() << " lines";
    }
    const size_t at = text.find(LINES_LOST);
    passes = {LoopNumbers(text.substr(0, at)), std::stoul(text.substr(at + LINES_LOST.size())),
              LoopNumbers(text.substr(at))};
    if (passes.before.empty() || passes.after.empty()) {
        return testing::AssertionFailure()
               << passes.before.size() << " passes before the count, " << passes.after.size() << " after it";
    }
    const unsigned long last = passes.before.back();
    const unsigned long first = passes.after.front();
    if (first < last + gap || passes.counted < first - last - 1) {
        return testing::AssertionFailure() << "pass " << last << " before the count of " << passes.counted
                                           << " lost lines, pass " << first << " after it";
    }
    return testing::AssertionSuccess();
}

// The log on a small disk that fills up and is then freed: the lines written meanwhile are lost, and
// the first line that gets through again says how many. Whether the log ends inside a line then is known
// from what was written: a link put at the log's path (the file in use moved away) is never opened, nor
// the file it names.
TEST_F(TarvelinTest, LinesLostToAFullLogDiskAreCountedAndTheLogGoesOn)
{
    for (const bool linkPlanted : {false, true}) {
        SCOPED_TRACE(linkPlanted ? "a link at the log's path" : "the log in its place");
        const std::string disk = dir.path + (linkPlanted ? "/disk-link" : "/disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
        ScopedMount unmount(disk);
        const std::string log = disk + "/full.log";
        // Where the daemon's lines go: the log, or where it was moved.
        const std::string written = linkPlanted ? log + ".1" : log;
        const std::string filler = disk + "/filler";
        const std::string target = dir.path + "/target";
        auto daemon = Start({"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"});
        ASSERT_TRUE(WaitForText(log, "run 1 loop cost")) << ReadFile(log);
        std::optional<OpenWatch> watch;
        if (linkPlanted) {
            WriteText(target, "target\n");
            watch.emplace(target);
            ASSERT_TRUE(watch->Watching());
            ASSERT_EQ(rename(log.c_str(), written.c_str()), 0);
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        }
        FillDisk(filler);
        // Passes whose lines did not reach the log: the metrics record goes on counting them.
        ASSERT_TRUE(WaitFor(
            [&] {
                SystemMetrics record{};
                const auto logged = LoopNumbers(ReadFile(written));
                return ReadMetricsFile(METRICS_FILE, record) && !logged.empty() && record.loopCnt > logged.back() + 10;
            },
            HANG_LIMIT));
        ASSERT_EQ(unlink(filler.c_str()), 0);
        ASSERT_TRUE(WaitForPassesAfter(*daemon, written, LINES_LOST, 2)) << ReadFile(written);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0);

        EXPECT_FALSE(watch && watch->Opened()) << "the file the link names was opened";
        const std::string text = StripLog(ReadFile(written));
        LostPasses passes;
        ASSERT_TRUE(CountsTheLostPasses(text, 11, passes));
        for (size_t i = 1; i < passes.after.size(); ++i) {
            EXPECT_EQ(passes.after[i], passes.after[i - 1] + 1) << "no line is lost once the disk has room";
        }
        EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
        EXPECT_EQ(ReadFile(target), linkPlanted ? "target\n" : "");
    }
}

// A metrics directory that cannot be written: one warning when the records start failing, one line when
// they are written again.
TEST_F(TarvelinTest, AReadOnlyMetricsDirectoryIsSaidOnceAndSoIsItsRecovery)
{
    const std::string log = dir.path + "/metrics-ro.log";
    ASSERT_EQ(mount(LOG_DIR.c_str(), LOG_DIR.c_str(), nullptr, MS_BIND, nullptr), 0);
    ScopedMount unmount(LOG_DIR);
    ASSERT_EQ(mount(nullptr, LOG_DIR.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    auto daemon = Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1"});
    const std::string warning = "[WARN] write metrics file " + METRICS_FILE +
                                " failed: Read-only file system, records are lost until it succeeds\n";
    // A few more periods fail after the first.
    ASSERT_TRUE(WaitForPassesAfter(*daemon, log, warning, 3)) << ReadFile(log);
    // Made writable where the daemon holds the directory since its start: on the mount made read-only.
    ASSERT_EQ(mount(nullptr, LOG_DIR.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0);
    ASSERT_TRUE(WaitFor(
        [] {
            SystemMetrics record{};
            return ReadMetricsFile(METRICS_FILE, record) && record.loopCnt > 0;
        },
        HANG_LIMIT));
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    const std::string text = StripLog(ReadFile(log));
    EXPECT_EQ(CountOf(text, "write metrics file"), 2) << text;
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] write metrics file " + METRICS_FILE + " succeeded again\n", at), std::string::npos)
        << text;
}

// Links planted where the metrics record is written, by someone who may write its directory, to a file
// of theirs: the one at the temporary file is refused with one warning naming it, for as long as it
// stands; the one at the record itself is replaced by the first record written. The file they name
// stays as it was.
TEST_F(TarvelinTest, LinksPlantedWhereTheMetricsRecordIsWrittenAreNeverWrittenThrough)
{
    const std::string log = dir.path + "/links.log";
    const std::string scratch = dir.path + "/scratch";
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    WriteText(scratch, bytes);
    const std::string tmp = MetricsTempPath(METRICS_FILE);
    ASSERT_EQ(symlink(scratch.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(symlink(scratch.c_str(), METRICS_FILE.c_str()), 0);
    auto daemon = Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1"});
    const std::string warning = "[WARN] write metrics file " + tmp +
                                " failed: Too many levels of symbolic links, records are lost until it succeeds\n";
    ASSERT_TRUE(WaitForPassesAfter(*daemon, log, warning, 3)) << ReadFile(log);
    ASSERT_EQ(unlink(tmp.c_str()), 0);
    ASSERT_TRUE(WaitForPassesAfter(*daemon, log, "[INFO] write metrics file " + METRICS_FILE + " succeeded again\n", 2))
        << ReadFile(log);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    EXPECT_EQ(ReadFile(scratch), bytes);
    EXPECT_EQ(CountOf(ReadFile(log), "write metrics file"), 2) << ReadFile(log);
    struct stat info {
    };
    ASSERT_EQ(lstat(METRICS_FILE.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    SystemMetrics record{};
    EXPECT_TRUE(ReadMetricsFile(METRICS_FILE, record));
}

// Lines on standard error, after the start found the log's directory missing, stay there when the reopen
// that finds the directory finds something the daemon never writes in the file's place; the warning says so.
TEST_F(TarvelinTest, WhatStandsInTheLogFilesPlaceAtSighupKeepsStandardError)
{
    const std::string logDir = Log("hup-dir");
    const std::string log = logDir + "/tarvelin.log";
    ASSERT_EQ(system(("rm -rf " + logDir).c_str()), 0);
    auto daemon = Start({"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForText(dir.path + "/out.err", "run ")) << Out("out.err");
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    daemon->Signal(SIGHUP);
    const std::string warning = "[INFO] tarvelin reload log.\n"
                                "[WARN] the log file " +
                                log +
                                " is a FIFO, which tarvelin never writes to; tarvelin keeps writing to standard "
                                "error.\n";
    const bool warned = WaitFor([&] {
        const std::string text = Out("out.err");
        const size_t at = text.find(warning);
        return (at != std::string::npos && LoopNumbers(text.substr(at)).size() >= 2) ||
               daemon->Wait(std::chrono::milliseconds(0)) != -1;
    });
    daemon->Signal(SIGTERM);
    const int status = daemon->Wait();
    ASSERT_EQ(system(("rm -rf " + logDir).c_str()), 0);

    ASSERT_TRUE(warned) << Out("out.err");
    EXPECT_EQ(status, 0);
    const std::string text = Out("out.err");
    EXPECT_EQ(CountOf(text, "[Logger] Failed to open log file: " + log + "\n"), 1) << text;
    EXPECT_EQ(CountOf(text, warning), 1) << text;
    EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
}

// What stands in the metrics record's temporary file's place and cannot be removed (a directory, a file
// that cannot be removed) fails every record until it is gone: the warning names the temporary file, and the
// record is written again once it is gone.
TEST_F(TarvelinTest, WhatStandsInTheMetricsTemporaryFilesPlaceIsNamedInTheWarning)
{
    const std::string tmp = MetricsTempPath(METRICS_FILE);
    const struct {
        PlantedFile::Kind kind;
        std::string error;
    } cases[] = {{PlantedFile::DIRECTORY, "Is a directory"}, {PlantedFile::IMMUTABLE, "Operation not permitted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string log = Log("metrics-planted.log");
        unlink(log.c_str());
        auto planted = std::make_unique<PlantedFile>(c.kind, tmp, Log("scratch"));
        ASSERT_TRUE(planted->Planted()) << std::strerror(errno);
        auto daemon = Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1"});
        ASSERT_TRUE(WaitForPassesAfter(*daemon, log, "records are lost until it succeeds\n", 3)) << ReadFile(log);
        EXPECT_TRUE(planted->Untouched());
        planted.reset();
        ASSERT_TRUE(
            WaitForPassesAfter(*daemon, log, "[INFO] write metrics file " + METRICS_FILE + " succeeded again\n", 2))
            << ReadFile(log);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0);

        const std::string text = StripLog(ReadFile(log));
        EXPECT_EQ(CountOf(text, "write metrics file"), 2) << text;
        EXPECT_NE(text.find("[WARN] write metrics file " + tmp + " failed: " + c.error +
                            ", records are lost until it succeeds\n"),
                  std::string::npos)
            << text;
        SystemMetrics record{};
        EXPECT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    }
}

// Anything in the log file's place that is not a file the daemon may write (a link, a FIFO with a reader or
// without, a directory, a socket, a device, another name of a file, another user's file) ends the start with
// 3 before the daemon takes its lock or changes anything, never waited on and never written; the lines go to
// standard error.
TEST_F(TarvelinTest, WhatStandsInTheLogFilesPlaceEndsTheStartWith3)
{
    for (const PlantedInLogPlace& c : PLANTED_IN_LOG_PLACE) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.kind));
        const std::string log = Log("planted.log");
        PlantedFile planted(c.kind, log, Log("scratch"));
        ASSERT_TRUE(planted.Planted()) << std::strerror(errno);
        const std::string lockBefore = ReadFile(LOCK_FILE);
        auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
        // Not waited for to the hang limit: a start that writes what was planted or goes on to its lock is over.
        int status = -1;
        WaitFor([&] {
            status = daemon->Wait(std::chrono::milliseconds(0));
            return status != -1 || !planted.Untouched() || ReadFile(LOCK_FILE) != lockBefore;
        });

        EXPECT_EQ(status, 3);
        EXPECT_TRUE(planted.Untouched());
        EXPECT_EQ(Out(), "");
        EXPECT_EQ(Out("out.err"), RefusedStartText(log, "the log file " + log + " is " + c.what + "."));
        EXPECT_EQ(ReadFile(LOCK_FILE), lockBefore);
        EXPECT_NE(access(CHANGE_RECORD.c_str(), F_OK), 0);
        EXPECT_EQ(NumaBalancing(), "1");
    }
}

// Put in the log file's place after a rotation, before the SIGHUP that reopens it: the loop never waits on
// it and never writes it; it goes on in the file it had open, where one warning names what it found, and
// stops in order.
TEST_F(TarvelinTest, WhatStandsInTheLogFilesPlaceAtSighupKeepsTheFileInUse)
{
    for (const PlantedInLogPlace& c : PLANTED_IN_LOG_PLACE) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.kind));
        const std::string log = Log("hup-planted.log");
        const std::string moved = log + ".1";
        unlink(log.c_str());
        unlink(moved.c_str());
        auto daemon = Start({"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"});
        ASSERT_TRUE(WaitForText(log, "run 2 loop cost")) << ReadFile(log);
        ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
        PlantedFile planted(c.kind, log, Log("scratch"));
        ASSERT_TRUE(planted.Planted()) << std::strerror(errno);
        daemon->Signal(SIGHUP);
        const std::string warning = "[INFO] tarvelin reload log.\n"
                                    "[WARN] the log file " +
                                    log + " is " + c.what + "; tarvelin keeps writing the file it had open.\n";
        // Not waited for to the hang limit: a loop that ended, or wrote what was planted or elsewhere, is over.
        int status = -1;
        WaitFor([&] {
            const std::string text = StripLog(ReadFile(moved));
            const size_t at = text.find(warning);
            if (at != std::string::npos && LoopNumbers(text.substr(at)).size() >= 3) {
                return true;
            }
            status = daemon->Wait(std::chrono::milliseconds(0));
            return status != -1 || !planted.Untouched() || !Out("out.err").empty();
        });
        EXPECT_TRUE(planted.Untouched());
        if (status != -1) {
            ADD_FAILURE() << "the daemon ended with " << status << ": " << ReadFile(moved);
            continue;
        }
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0);

        const std::string text = StripLog(ReadFile(moved));
        EXPECT_EQ(CountOf(text, warning), 1) << text;
        EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
        const std::vector<unsigned long> passes = LoopNumbers(text);
        for (size_t i = 0; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i], i) << "every pass is logged once, in the file in use";
        }
        EXPECT_EQ(Out("out.err"), "");
        EXPECT_EQ(NumaBalancing(), "1");
        unlink(moved.c_str());
    }
}

// The log on a terminal whose output is stopped (a console or serial line held by flow control) for well past
// the watchdog's timeout: the loop never waits on it, so the watchdog never ends the daemon, and a stop ends it
// in order. The lines the terminal could not take are lost, and counted once it takes lines again.
TEST_F(TarvelinTest, ALogTerminalWhoseOutputIsStoppedNeverHoldsTheLoop)
{
    // Passes while the output is stopped: 100 ms each at the least, three times the watchdog's timeout.
    const uint64_t STOPPED_PASSES = 30;
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
    WriteText(CONFIG_FILE, "watchdog-timeout: 1\n");
    auto daemon = Start(
        {"--log-file", terminal.Path(), "--log-level", "trace", "--sampling-times", "1", "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [&] { return !LoopNumbers(terminal.Output()).empty(); }))
        << terminal.Output() << Out("out.err");
    ASSERT_TRUE(terminal.StopOutput());
    const uint64_t stoppedAt = RecordedLoops();
    const bool ranOn = WaitForChild(daemon->Pid(), [&] { return RecordedLoops() >= stoppedAt + STOPPED_PASSES; });
    ASSERT_TRUE(terminal.ResumeOutput());
    const bool counted = WaitForChild(daemon->Pid(), [&] {
        const std::string text = StripLog(terminal.Output());
        const size_t at = text.find(LINES_LOST);
        return at != std::string::npos && LoopNumbers(text.substr(at)).size() >= 2;
    });
    daemon->Signal(SIGTERM);
    const int status = daemon->Wait();

    EXPECT_TRUE(ranOn) << "the daemon ended with " << status << ": " << Out("out.err");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Out("out.err"), "");
    ASSERT_TRUE(counted) << terminal.Output();
    // The last lines reach the terminal's reader after the daemon has ended.
    const std::string end = "[INFO] tarvelin exit success.\n";
    WaitFor([&] { return StripLog(terminal.Output()).find(end) != std::string::npos; });
    const std::string text = StripLog(terminal.Output());
    LostPasses passes;
    EXPECT_TRUE(CountsTheLostPasses(text, STOPPED_PASSES, passes));
    EXPECT_EQ(Lines(text).back() + "\n", end);
}

// The log on standard output, an anonymous pipe into a reader that goes away (as "tarvelin | head -c 200" does):
// the lines written after are lost, and never end the daemon, which goes on with its passes, and a stop ends it in
// order, with numa_balancing back at its value.
TEST_F(TarvelinTest, AReaderOfTheLogOnStandardOutputThatGoesAwayNeverEndsTheDaemon)
{
    // Passes after the reader has gone, each with lines of its own.
    const uint64_t PASSES_WITHOUT_READER = 3;
    const std::string before = NumaBalancing();
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ASSERT_EQ(fcntl(reader.Get(), F_SETFL, O_NONBLOCK), 0);
    // The start's child opens the pipe through the writing end's link under /proc, which it holds until its exec.
    const std::string err = dir.path + "/out.err";
    Child daemon({TARVELIN_PROGRAM, "--log-file", "stdout", "--log-level", "trace", "--sampling-times", "1",
                  "--snapshot-interval", "0"},
                 "/proc/self/fd/" + std::to_string(writer.Get()), err);
    writer.Reset();
    ASSERT_GT(daemon.pid, 0);
    std::string log;
    const bool logged = WaitForChild(daemon.pid, [&] {
        char chunk[4096];
        for (ssize_t got; (got = read(reader.Get(), chunk, sizeof(chunk))) > 0;) {
            log.append(chunk, static_cast<size_t>(got));
        }
        return !LoopNumbers(log).empty();
    });
    ASSERT_TRUE(logged) << log << ReadFile(err);
    reader.Reset();
    const uint64_t goneAt = RecordedLoops();
    const bool ranOn = WaitForChild(daemon.pid, [&] { return RecordedLoops() >= goneAt + PASSES_WITHOUT_READER; });
    kill(daemon.pid, SIGTERM);
    const int status = daemon.Wait(HANG_LIMIT);

    EXPECT_TRUE(ranOn) << "the daemon ended with wait status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(NumaBalancing(), before);
    EXPECT_EQ(ReadFile(err), "");
}

// What the daemon refuses in the log file's place at the start is not even opened: a FIFO someone reads
// would get a writer, and another user's device whatever its driver does on an open.
TEST_F(TarvelinTest, WhatStandsInTheLogFilesPlaceIsRefusedWithoutAnOpen)
{
    for (const PlantedFile::Kind kind : {PlantedFile::FIFO_WITH_READER, PlantedFile::DEVICE}) {
        SCOPED_TRACE(kind);
        const std::string log = Log("unopened.log");
        PlantedFile planted(kind, log, Log("scratch"));
        ASSERT_TRUE(planted.Planted()) << std::strerror(errno);
        const OpenWatch watch(log);
        ASSERT_TRUE(watch.Watching());
        auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
        EXPECT_EQ(daemon->Wait(), 3) << Out("out.err");

        EXPECT_FALSE(watch.Opened()) << "the daemon opened what it refused";
        EXPECT_TRUE(planted.Untouched());
    }
}

// The null device, the usual way to drop a log, is a log file the daemon writes, also after a reopen: it
// runs and stops in order, and nothing comes out.
TEST_F(TarvelinTest, TheNullDeviceAsTheLogFileDropsTheLog)
{
    auto daemon = Start({"--log-file", "/dev/null", "--sampling-times", "1", "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [] { return RecordedLoops() > 0; })) << Out("out.err");
    daemon->Signal(SIGHUP);
    const uint64_t then = RecordedLoops();
    EXPECT_TRUE(WaitForChild(daemon->Pid(), [&] { return RecordedLoops() >= then + 2; }));
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << Out("out.err");
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Out("out.err"), "");
}

// A file linked to the log's name and unlinked again, over and over by a thread of the test, while reopens
// are asked for every few milliseconds (the log moved away first, as a rotation does): whichever way each
// race between the open and the look at the name goes, that file is never written, and the daemon runs on.
TEST_F(TarvelinTest, AFileLinkedToTheLogsNameAroundTheReopensIsNeverWritten)
{
    // Passes, each of which serves a reopen asked for during the one before.
    const uint64_t RACED_PASSES = 50;
    const std::string log = Log("race.log");
    const std::string victim = Log("victim");
    WriteText(victim, KnownBytes());
    auto daemon =
        Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1", "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForText(log, "run 1 loop cost")) << ReadFile(log);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            link(victim.c_str(), log.c_str());
            unlink(log.c_str());
        }
    });
    AtEnd stopSwapper([&] {
        stop.store(true);
        swapper.join();
    });
    const uint64_t first = RecordedLoops();
    const bool raced = WaitForChild(daemon->Pid(), [&] {
        daemon->Signal(SIGHUP);
        return RecordedLoops() >= first + RACED_PASSES;
    });
    stop.store(true);
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0);
    EXPECT_TRUE(raced);
    EXPECT_TRUE(KeptItsBytes(ReadFile(victim), KnownBytes()));
    unlink(victim.c_str());
    unlink((log + ".1").c_str());
}

// A link put on the way to the log after the start, by a user who owns a directory on it (said at the start),
// to a directory of root's alone: the reopen at SIGHUP never follows it. The log's directory swapped for the
// link leaves the lines in the file in use, in the directory held since the start; the directory removed
// and the link put in its place sends them to standard error, after the line that says the file cannot be
// opened. Nothing is made or written in the directory the link names.
TEST_F(TarvelinTest, ALinkPutOnTheLogsWayAfterTheStartIsNeverFollowed)
{
    const std::string user = Log("user");
    const std::string logDir = user + "/logs";
    const std::string log = logDir + "/t.log";
    const std::string moved = logDir + ".old";
    const std::string rootOnly = Log("root-only");
    const std::string reopened = "[INFO] tarvelin reload log.\n";
    const std::string failed = "[Logger] Failed to open log file: " + log + "\n";
    struct Case {
        const char* what;
        bool removed;
        bool logThere;
    };
    const Case cases[] = {
        {"swapped, a log of root's there", false, true},
        {"swapped, nothing there", false, false},
        {"removed, a log of root's there", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AtEnd cleanUp([&] { ASSERT_EQ(std::system(("rm -rf " + user + " " + rootOnly).c_str()), 0); });
        ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
        ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
        ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
        if (c.logThere) {
            WriteText(rootOnly + "/t.log", KnownBytes());
        }
        auto daemon = Start({"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"});
        ASSERT_TRUE(WaitForText(log, "run 1 loop cost")) << ReadFile(log);
        ASSERT_EQ(c.removed ? std::system(("rm -rf " + logDir).c_str()) : rename(logDir.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(rootOnly.c_str(), logDir.c_str()), 0);
        ASSERT_EQ(lchown(logDir.c_str(), 65534, 65534), 0);
        daemon->Signal(SIGHUP);
        // Not waited for to the hang limit: a daemon that wrote where the link leads is over.
        const std::string lines = c.removed ? dir.path + "/out.err" : moved + "/t.log";
        const std::string after = c.removed ? failed : reopened;
        const auto wroteThere = [&] {
            struct stat info {
            };
            return c.logThere ? ReadFile(rootOnly + "/t.log") != KnownBytes()
                              : lstat((rootOnly + "/t.log").c_str(), &info) == 0;
        };
        WaitForChild(daemon->Pid(), [&] {
            const std::string text = StripLog(ReadFile(lines));
            const size_t at = text.find(after);
            return (at != std::string::npos && LoopNumbers(text.substr(at)).size() >= 2) || wroteThere();
        });
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0);

        EXPECT_FALSE(wroteThere());
        const std::string text = StripLog(ReadFile(lines));
        EXPECT_EQ(CountOf(text, after), 1) << text;
        const size_t at = text.find(after);
        EXPECT_GE(at == std::string::npos ? 0 : LoopNumbers(text.substr(at)).size(), 2u) << text;
        EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.");
        if (!c.removed) {
            EXPECT_EQ(Out("out.err"), "");
            EXPECT_NE(text.find("[INFO] parse cmdline success\n"), std::string::npos) << "the log of the start";
        }
    }
}

// The metrics directory reached through a link of root's into a directory another user owns (said at the
// start): that user swapping the directory for a link to a directory of root's alone after the start takes
// no record there, and the records go on in the directory held since the start.
TEST_F(TarvelinTest, ALinkPutOnTheMetricsWayAfterTheStartIsNeverFollowed)
{
    const std::string user = "/var/log/qx-user";
    const std::string held = user + "/metrics";
    const std::string moved = held + ".old";
    const std::string rootOnly = "/var/log/qx-root-only";
    const std::string machines = LOG_DIR + ".machine";
    ASSERT_EQ(rename(LOG_DIR.c_str(), machines.c_str()), 0);
    AtEnd putBack([&] {
        unlink(LOG_DIR.c_str());
        EXPECT_EQ(rename(machines.c_str(), LOG_DIR.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf " + user + " " + rootOnly).c_str()), 0);
    });
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(held.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(held.c_str(), LOG_DIR.c_str()), 0);
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    const std::string log = dir.path + "/metrics-way.log";
    auto daemon = Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1"});
    ASSERT_TRUE(WaitForChild(daemon->Pid(), [] { return RecordedLoops() > 0; })) << ReadFile(log);
    ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(rootOnly.c_str(), held.c_str()), 0);
    ASSERT_EQ(lchown(held.c_str(), 65534, 65534), 0);
    const uint64_t then = RecordedLoops(moved + "/metrics.bin");
    const auto madeThere = [&] {
        return !qx::sim::DirEntries(rootOnly, false).empty() || !qx::sim::DirEntries(rootOnly, true).empty();
    };
    // Not waited for to the hang limit: a daemon that wrote where the link leads is over.
    WaitForChild(daemon->Pid(), [&] { return RecordedLoops(moved + "/metrics.bin") >= then + 3 || madeThere(); });
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    EXPECT_FALSE(madeThere());
    EXPECT_GE(RecordedLoops(moved + "/metrics.bin"), then + 3);
    EXPECT_EQ(CountOf(ReadFile(log), "write metrics file"), 0) << ReadFile(log);
}

// A directory's mode changed by a test, put back when the test ends, whatever happened.
class ScopedMode
{
public:
    ScopedMode(std::string changed, mode_t mode) : path(std::move(changed))
    {
        struct stat info {
        };
        stat(path.c_str(), &info);
        old = info.st_mode & 07777;
        chmod(path.c_str(), mode);
    }
    ~ScopedMode() { chmod(path.c_str(), old); }
    ScopedMode(const ScopedMode&) = delete;
    ScopedMode& operator=(const ScopedMode&) = delete;

private:
    std::string path;
    mode_t old = 0;
};

// The first place on the way to each directory the daemon writes in (the log file's and the metrics
// record's) where others than root could put a link or a file, is said once at the start, and the daemon
// runs on: a directory of another user's; the directory itself when others may write it (sticky or not); one
// above it that others may write, unless it is sticky and the next step is root's; a link of another
// user's; also on the way a link leads.
TEST_F(TarvelinTest, PlacesOthersMayWriteOnTheWayAreSaidOnceAtTheStart)
{
    const auto dir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), owner, owner) == 0 &&
               chmod(path.c_str(), mode) == 0;
    };
    const auto link = [](const std::string& target, const std::string& path, uid_t owner) {
        return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, owner) == 0;
    };
    const std::string lockDir = DirectoryOf(LOCK_FILE);
    struct Case {
        const char* what;
        mode_t logDirMode;
        std::function<bool()> build;
        std::string logDir;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"the log's directory",
         0755,
         [&] { return dir(LOG_DIR + "/shared", 0777); },
         LOG_DIR + "/shared",
         {LOG_DIR + "/shared"}},
        // Named as the metrics record's own directory; the log's below it is root's.
        {"a sticky one above the log's",
         01777,
         [&] { return dir(LOG_DIR + "/sub", 0755); },
         LOG_DIR + "/sub",
         {LOG_DIR}},
        {"a sticky one above a directory of root's",
         0755,
         [&] { return dir(LOG_DIR + "/sticky", 01777) && dir(LOG_DIR + "/sticky/x", 0755); },
         LOG_DIR + "/sticky/x",
         {}},
        {"the log in a sticky directory",
         0755,
         [&] { return dir(LOG_DIR + "/sticky", 01777); },
         LOG_DIR + "/sticky",
         {LOG_DIR + "/sticky"}},
        {"a sticky one above another user's directory",
         0755,
         [&] { return dir(LOG_DIR + "/sticky", 01777) && dir(LOG_DIR + "/sticky/x", 0755, 65534); },
         LOG_DIR + "/sticky/x",
         {LOG_DIR + "/sticky"}},
        {"each of the two",
         01777,
         [&] { return dir(lockDir + "/shared", 0777); },
         lockDir + "/shared",
         {lockDir + "/shared", LOG_DIR}},
        {"one above the log's directory",
         0755,
         [&] { return dir(LOG_DIR + "/open", 0777) && dir(LOG_DIR + "/open/logs", 0755); },
         LOG_DIR + "/open/logs",
         {LOG_DIR + "/open"}},
        {"another user's link",
         0755,
         [&] { return dir(LOG_DIR + "/logs", 0755) && link(LOG_DIR + "/logs", LOG_DIR + "/via", 65534); },
         LOG_DIR + "/via",
         {LOG_DIR + "/via"}},
        {"another user's link in a directory others may write",
         0755,
         [&] {
             return dir(LOG_DIR + "/shared", 0777) && dir(LOG_DIR + "/logs", 0755) &&
                    link(LOG_DIR + "/logs", LOG_DIR + "/shared/via", 65534);
         },
         LOG_DIR + "/shared/via",
         {LOG_DIR + "/shared"}},
        {"a link of root's to a directory others may write",
         0755,
         [&] { return dir(LOG_DIR + "/open", 01777) && link("open", LOG_DIR + "/via", 0); },
         LOG_DIR + "/via",
         {LOG_DIR + "/open"}},
    };
    const std::string warning = " may be written by others than root, who could put a link or a file where "
                                "tarvelin writes.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedMode logDir(LOG_DIR, c.logDirMode);
        ASSERT_TRUE(c.build()) << std::strerror(errno);
        const std::string log = c.logDir + "/tarvelin.log";
        auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
        const bool started = WaitForText(log, "Watchdog started");
        daemon->Signal(SIGTERM);
        const int status = daemon->Wait();
        const std::string text = StripLog(ReadFile(log));
        ASSERT_EQ(std::system(("rm -rf " + LOG_DIR + "/shared " + LOG_DIR + "/sub " + LOG_DIR + "/open " + LOG_DIR +
                               "/logs " + LOG_DIR + "/via " + LOG_DIR + "/sticky " + lockDir + "/shared")
                                  .c_str()),
                  0);
        ASSERT_TRUE(started) << text;
        ASSERT_EQ(status, 0) << text;

        std::string warnings;
        for (const std::string& place : c.named) {
            warnings += "[WARN] the directory " + place + warning;
        }
        EXPECT_EQ(text.substr(0, text.find("[INFO] switch off numa balancing")), "[INFO] parse cmdline success\n"
                                                                                 "[INFO] final effective config: \n" +
                                                                                     ConfigDump(log) + "\n" + warnings +
                                                                                     "[INFO] tarvelin init start...\n");
    }
}

TEST_F(TarvelinTest, ReloadRequestsAreCountedOnceEachAndOnlyTheReloadValueCounts)
{
    const std::string log = Log("reload.log");
    unlink(log.c_str());
    WriteText(CONFIG_FILE, "log-level: info\nsampling-interval: 100\n");
    auto daemon = Start({"--log-file", log, "--sampling-interval", "1000", "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
    WriteText(CONFIG_FILE, "log-level: trace\nsampling-interval: 5000\n");
    // All three arrive while the first pass sleeps: the loop takes them at the start of the next one.
    for (int value : {2, 1, 1}) {
        ASSERT_EQ(sigqueue(daemon->Pid(), SIGRTMIN, sigval{value}), 0);
    }
    ASSERT_TRUE(WaitForText(log, "[TRACE] run")) << ReadFile(log);
    WriteText(CONFIG_FILE, "log-level: loud\n");
    ASSERT_EQ(sigqueue(daemon->Pid(), SIGRTMIN, sigval{1}), 0);
    ASSERT_TRUE(WaitForText(log, "[ERROR] ")) << ReadFile(log);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    // The loop's own lines: the watchdog's thread may log between them.
    const std::string text = LinesOfThreadThatLogged(ReadFile(log), "server start reload config...");
    const std::string reload = "[WARN] server reload already in progress: 1 more request arrived while one was "
                               "pending\n"
                               "[INFO] server start reload config...\n"
                               "[INFO] log level changed, reload logger\n";
    const size_t at = text.find(reload);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "server reload already in progress"), 1);
    EXPECT_EQ(text.substr(0, at).find("[TRACE]"), std::string::npos) << "the level changes with the reload";
    EXPECT_NE(text.find("[INFO] server start reload config...\n"
                        "[ERROR] /etc/tarvelin.yaml error: log-level should be in [trace, debug, info, warn, "
                        "error, fatal], now is loud\n",
                        at + reload.size()),
              std::string::npos)
        << text;
    EXPECT_EQ(CountOf(text, "server start reload config..."), 2);
    // Only the level is taken over: the passes keep their interval of one second.
    EXPECT_NE(text.find("sampling-interval: 1000\n", text.find(" config info : ")), std::string::npos);
}

// Reload requests sent as fast as they go: each served reload says in one line how many more arrived while
// it was pending, and every request is counted once.
TEST_F(TarvelinTest, AFloodOfReloadRequestsIsServedAndSaidInALinePerReload)
{
    const std::string log = Log("flood.log");
    unlink(log.c_str());
    auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
    // A full queue of pending signals refuses the rest: those were never sent.
    unsigned long sent = 0;
    for (int i = 0; i < 20000; ++i) {
        sent += sigqueue(daemon->Pid(), SIGRTMIN, sigval{1}) == 0 ? 1 : 0;
    }
    ASSERT_GT(sent, 1000u);
    static const std::regex PENDING(R"(^\[WARN\] server reload already in progress: (\d+) more requests? arrived )"
                                    R"(while one was pending$)");
    const std::string served = "[INFO] server start reload config...";
    unsigned long counted = 0;
    auto countRequests = [&] {
        counted = 0;
        for (const auto& line : Lines(StripLog(ReadFile(log)))) {
            std::smatch match;
            if (std::regex_match(line, match, PENDING)) {
                counted += std::stoul(match[1]);
            } else if (line == served) {
                ++counted;
            }
        }
        return counted == sent;
    };
    EXPECT_TRUE(WaitFor(countRequests, HANG_LIMIT)) << counted << " of " << sent;
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0);

    const std::vector<std::string> lines = Lines(StripLog(ReadFile(log)));
    size_t reloads = 0;
    size_t pending = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == served) {
            ++reloads;
        } else if (std::regex_match(lines[i], PENDING)) {
            ++pending;
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], served) << "said as the reload is served";
        }
    }
    EXPECT_GE(pending, 1u);
    EXPECT_LE(pending, reloads);
    // The start's and the stop's lines (some 80), and at most two for each reload.
    EXPECT_LE(lines.size(), 150 + 2 * reloads);
}

// A file past the bounds of the configuration is a bad file at once: at the start (the defaults apply) and
// on a reload (the running configuration stays), with the loop going on under its watchdog.
TEST_F(TarvelinTest, AFileOverTheBoundsIsRefusedAtStartAndOnReloadAndTheLoopGoesOn)
{
    const std::string log = Log("bounds.log");
    unlink(log.c_str());
    const std::string huge = TenMegabytesOfNestedLists();
    WriteText(CONFIG_FILE, huge);
    auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
    ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log) << Out();
    auto reload = [&](const std::string& file, const std::string& awaited) {
        WriteText(CONFIG_FILE, file);
        const int before = CountOf(ReadFile(log), awaited);
        ASSERT_EQ(sigqueue(daemon->Pid(), SIGRTMIN, sigval{1}), 0);
        ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(log), awaited) > before; }, HANG_LIMIT)) << ReadFile(log);
    };
    reload("log-level: debug\nx: " + std::string(40, '[') + std::string(40, ']') + "\n", "[ERROR] ");
    reload(huge, "[ERROR] ");
    reload("log-level: trace\nwhitlist: [sshd]\n", "[TRACE] run");
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);

    EXPECT_EQ(Out(), "[WARN] yaml config parse failed, will use default value. YAML loading error: "
                     "/etc/tarvelin.yaml is larger than 16384 bytes\n");
    // The loop's own lines: the watchdog's thread may log between them.
    const std::string loop = LinesOfThreadThatLogged(ReadFile(log), "server start reload config...");
    EXPECT_NE(loop.find("[INFO] server start reload config...\n"
                        "[ERROR] YAML loading error: /etc/tarvelin.yaml nests collections deeper than 32 levels\n"
                        "[INFO] server start reload config...\n"
                        "[ERROR] YAML loading error: /etc/tarvelin.yaml is larger than 16384 bytes\n"
                        "[INFO] server start reload config...\n"
                        "[WARN] /etc/tarvelin.yaml: unknown key \"whitlist\" is ignored\n"
                        "[INFO] log level changed, reload logger\n"),
              std::string::npos)
        << loop;
    // The refused files changed nothing: the level of the start held until the last reload.
    const std::string text = StripLog(ReadFile(log));
    EXPECT_EQ(text.substr(0, text.find("log level changed")).find("[DEBUG]"), std::string::npos) << text;
}

// The reload client, in a PID namespace of its own: with no daemon; with one beside processes that only
// call themselves tarvelin (another user's, and one of this user standing for a client that waits); and
// two clients at once, whose requests both arrive.
TEST_F(TarvelinTest, ASecondInvocationReloadsTheOneDaemonOfItsUser)
{
    const std::string log = Log("client.log");
    unlink(log.c_str());
    // The client reads the file too: one past its bounds is refused at once, and the client goes on.
    WriteText(CONFIG_FILE, TenMegabytesOfNestedLists());
    const std::string out = dir.path + "/";
    int result = RunInPidNamespace([&] {
        auto client = [&](const std::string& name) {
            Daemon run(TARVELIN_PROGRAM, {"--reload"}, out + name);
            return run.Wait();
        };
        if (client("none") != 2) {
            return 1;
        }
        WriteText(CONFIG_FILE, "log-level: info\n");
        std::vector<pid_t> namesakes;
        for (bool otherUser : {true, false}) {
            pid_t namesake = fork();
            if (namesake == 0) {
                if ((!otherUser || (setgid(65534) == 0 && setuid(65534) == 0)) && prctl(PR_SET_NAME, "tarvelin") == 0) {
                    pause();
                }
                _exit(1);
            }
            namesakes.push_back(namesake);
        }
        Daemon daemon(TARVELIN_PROGRAM, {"--log-file", log, "--snapshot-interval", "0"}, out + "daemon");
        if (!WaitForText(log, "Watchdog started")) {
            return 3;
        }
        WriteText(CONFIG_FILE, "log-level: trace\n");
        WriteText(out + "pid", std::to_string(daemon.Pid()));
        if (client("one") != 2 || !WaitForText(log, "[TRACE] run")) {
            return 4;
        }
        {
            Daemon first(TARVELIN_PROGRAM, {"--reload"}, out + "first");
            Daemon second(TARVELIN_PROGRAM, {"--reload"}, out + "second");
            if (first.Wait() != 2 || second.Wait() != 2) {
                return 5;
            }
        }
        // Each request is a reload of its own, or finds one pending.
        const bool bothArrived = WaitFor(
            [&] {
                const std::string text = ReadFile(log);
                return CountOf(text, "server start reload config...") +
                           CountOf(text, "server reload already in progress") ==
                       3;
            },
            HANG_LIMIT);
        for (pid_t namesake : namesakes) {
            kill(namesake, SIGKILL);
            waitpid(namesake, nullptr, 0);
        }
        daemon.Signal(SIGTERM);
        return daemon.Wait() == 0 && bothArrived ? 0 : 6;
    });
    ASSERT_EQ(result, 0) << ReadFile(log) << ReadFile(out + "none") << ReadFile(out + "none.err");
    const std::string sent = "[INFO] send reload signal to server pid: " + ReadFile(out + "pid") + " success\n";
    EXPECT_EQ(Out("none"), "[WARN] yaml config parse failed, will use default value. YAML loading error: "
                           "/etc/tarvelin.yaml is larger than 16384 bytes\n"
                           "[ERROR] Found 0 tarvelin processes, but only one is allowed\n");
    EXPECT_EQ(Out("one"), sent);
    EXPECT_EQ(Out("first"), sent);
    EXPECT_EQ(Out("second"), sent);
    EXPECT_NE(LinesOfThreadThatLogged(ReadFile(log), "server start reload config...")
                  .find("[INFO] server start reload config...\n"
                        "[INFO] log level changed, reload logger\n"),
              std::string::npos)
        << ReadFile(log);
}

// A second daemon, started while one runs, ends with 3 before it changes anything: the first keeps its
// lock, its record, its metrics file and the switch it turned off, and goes on with its passes. So also
// when the lock file was removed by hand: the record names the daemon that keeps it.
TEST_F(TarvelinTest, ASecondDaemonIsRefusedWith3AndTheFirstRunsOnUntouched)
{
    for (const bool lockFileRemoved : {false, true}) {
        SCOPED_TRACE(lockFileRemoved ? "lock file removed" : "lock held");
        const std::string log = Log("first.log");
        unlink(log.c_str());
        // Pass 0 alone writes a metrics record in the first 100 seconds.
        auto first = Start({"--log-file", log, "--log-level", "trace", "--sampling-times", "1000"});
        ASSERT_TRUE(WaitForText(log, "run 1 loop cost")) << ReadFile(log);
        struct stat metricsBefore {
        };
        ASSERT_EQ(stat(METRICS_FILE.c_str(), &metricsBefore), 0);
        const std::string record = ReadFile(CHANGE_RECORD);
        EXPECT_FALSE(record.empty()) << "the switch is recorded";
        EXPECT_EQ(ReadFile(LOCK_FILE), std::to_string(first->Pid()) + "\n");
        EXPECT_EQ(NumaBalancing(), "0");
        if (lockFileRemoved) {
            ASSERT_EQ(unlink(LOCK_FILE.c_str()), 0);
        }

        auto second = Start({"--snapshot-interval", "0"}, "second");
        EXPECT_EQ(second->Wait(), 3);
        const std::string held =
            lockFileRemoved ? "change record /run/tarvelin/changes" : "lock /run/tarvelin/tarvelin.pid";
        EXPECT_EQ(Out("second"), "[INFO] parse cmdline success\n"
                                 "[INFO] final effective config: \n" +
                                     ConfigDump("stdout") +
                                     "\n"
                                     "[ERROR] another tarvelin is already running (pid " +
                                     std::to_string(first->Pid()) + ", " + held +
                                     "), this one exits.\n"
                                     "[INFO]  config info : \n" +
                                     ConfigDump("stdout") +
                                     "\n"
                                     "[ERROR] tarvelin exit after failed init.\n");

        const size_t passesThen = LoopNumbers(ReadFile(log)).size();
        EXPECT_TRUE(WaitFor([&] { return LoopNumbers(ReadFile(log)).size() >= passesThen + 2; }, HANG_LIMIT))
            << "the first daemon goes on";
        struct stat metricsAfter {
        };
        ASSERT_EQ(stat(METRICS_FILE.c_str(), &metricsAfter), 0);
        EXPECT_EQ(metricsAfter.st_ino, metricsBefore.st_ino);
        EXPECT_EQ(metricsAfter.st_size, metricsBefore.st_size);
        EXPECT_EQ(metricsAfter.st_mtim.tv_sec, metricsBefore.st_mtim.tv_sec);
        EXPECT_EQ(metricsAfter.st_mtim.tv_nsec, metricsBefore.st_mtim.tv_nsec);
        EXPECT_EQ(ReadFile(CHANGE_RECORD), record);
        EXPECT_EQ(ReadFile(LOCK_FILE), lockFileRemoved ? "" : std::to_string(first->Pid()) + "\n");
        EXPECT_EQ(NumaBalancing(), "0");

        first->Signal(SIGTERM);
        ASSERT_EQ(first->Wait(), 0) << ReadFile(log);
        EXPECT_EQ(NumaBalancing(), "1");
        EXPECT_NE(access(CHANGE_RECORD.c_str(), F_OK), 0) << "an orderly exit leaves no record";
        EXPECT_EQ(ReadFile(LOCK_FILE), "");
        EXPECT_EQ(StripLog(ReadFile(log)).find("[ERROR]"), std::string::npos) << ReadFile(log);
    }
}

// Once the lock file names a starting daemon, it may be signalled: a reload asked for then is served in the
// first pass, and a stop ends it in order right after the start, undoing what the start changed. The daemon
// opens its events after it has taken the lock and before its loop: the simulated PMU holds it there, so the
// signals arrive in that window however the machine schedules the daemon.
TEST_F(TarvelinTest, ASignalSentTheMomentTheLockNamesTheDaemonIsServed)
{
    auto startAndSignal = [&](const std::string& log, const std::function<void(pid_t)>& signal) {
        unlink(log.c_str());
        auto daemon = Start({"--log-file", log, "--log-level", "trace", "--snapshot-interval", "0"}, "out",
                            {std::string(simpmu::STOP_AT_FIRST_OPEN_ENV) + "=1"});
        const pid_t pid = daemon->Pid();
        const bool held = WaitForChild(pid, [pid] { return Stopped(pid); });
        const std::string lock = ReadFile(LOCK_FILE);
        const std::string text = ReadFile(log);
        if (held) {
            signal(pid);
            kill(pid, SIGCONT);
        }
        EXPECT_TRUE(held) << "the daemon never stopped at its first perf_event_open: " << text << Out();
        EXPECT_EQ(lock, std::to_string(pid) + "\n");
        EXPECT_EQ(LoopNumbers(text), std::vector<unsigned long>{}) << text;
        return daemon;
    };

    const std::string reloaded = Log("reloaded.log");
    auto first = startAndSignal(reloaded, [](pid_t pid) { ASSERT_EQ(sigqueue(pid, SIGRTMIN, sigval{1}), 0); });
    EXPECT_TRUE(WaitForPassesAfter(*first, reloaded, "[INFO] server start reload config...\n", 2))
        << ReadFile(reloaded);
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(), 0) << ReadFile(reloaded);
    const std::string served = StripLog(ReadFile(reloaded));
    EXPECT_EQ(CountOf(served, "server start reload config..."), 1);
    EXPECT_EQ(LoopNumbers(served.substr(0, served.find("server start reload config..."))), std::vector<unsigned long>{})
        << "served in the first pass: " << served;

    const std::string stopped = Log("stopped.log");
    auto second = startAndSignal(stopped, [](pid_t pid) { ASSERT_EQ(kill(pid, SIGTERM), 0); });
    ASSERT_EQ(second->Wait(), 0) << ReadFile(stopped);
    const std::string text = StripLog(ReadFile(stopped));
    EXPECT_NE(text.find("[INFO] switch off numa balancing temporarily.\n"), std::string::npos) << text;
    EXPECT_EQ(Lines(text).back(), "[INFO] tarvelin exit success.") << text;
    EXPECT_EQ(LoopNumbers(text), std::vector<unsigned long>{}) << "no pass after the start: " << text;
    EXPECT_EQ(NumaBalancing(), "1");
    EXPECT_NE(access(CHANGE_RECORD.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(LOCK_FILE), "");
}

// A start after a daemon that left its lock file and its record (the lock file naming a pid that has
// ended) puts back what the record still holds, before any policy starts. A record it cannot use (garbage,
// a FIFO, a link, one past the bound) or lines it skips (damaged, or naming a path the daemon never writes)
// are said in one warning, what they name stays as it is, the rest is restored, and the start goes on.
TEST_F(TarvelinTest, AStartRepairsWhatADeadDaemonsRecordHoldsAndSaysWhatItCannotUse)
{
    // This thread, bound as a daemon would have bound it, and a thread that has ended since.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    TaskStat self;
    // As another process reads it: a user-mode emulator makes up the stat a process reads of itself.
    ASSERT_TRUE(GetThreadStat(getpid(), getpid(), self));
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    waitpid(ended, nullptr, 0);

    // A binary's head with NULs, lines with the wrong fields, and a last line cut short.
    const char GARBAGE[] = "\177ELF\2\1\1\0\0\0\n\t\t\nt\t-1\t\t\nf\tmask\n\xff\xfe\nt\t12";
    auto fileChange = [](const std::string& path, const std::string& original, const std::string& written) {
        RecordedChange change;
        change.path = path;
        change.original = original;
        change.written = written;
        return FormatRecordedChange(change);
    };
    auto threadBinding = [](int tid, uint64_t startTime, const std::string& cpus) {
        RecordedChange change;
        change.kind = RecordedChange::THREAD;
        change.task = {tid, startTime};
        change.written = cpus;
        return FormatRecordedChange(change);
    };
    // A file outside what the daemon writes, holding what a forged line claims the daemon wrote there.
    const std::string outside = dir.path + "/outside";
    const std::string switchedOff = fileChange(NUMA_BALANCING, "1", "0");
    auto record = [](const std::string& text) { return [text] { WriteText(CHANGE_RECORD, text); }; };
    const std::string unread = "[WARN] the change record of a stopped tarvelin could not be read: ";
    const std::string staysChanged = "; what it changed stays as it is\n";
    const std::string restoredSwitch = "[INFO] restored 1 files a stopped tarvelin changed, left 0 changed since.\n";
    struct Case {
        const char* what;
        std::string lock;
        std::function<void()> plant;
        std::string repairLines;
        bool switchedBackOn;
    };
    const Case cases[] = {
        {"a dead daemon's record", std::to_string(ended) + "\n",
         record(switchedOff + threadBinding(getpid(), self.startTime, CpuSetToList(one)) +
                threadBinding(ended, self.startTime, "0")),
         restoredSwitch +
             "[INFO] gave every CPU back to 1 threads a stopped tarvelin bound, left 1 re-pinned or gone since.\n",
         true},
        {"a record naming its ended keeper", "",
         record("o\t" + std::to_string(ended) + "\t" + std::to_string(self.startTime) + "\n" + switchedOff),
         restoredSwitch, true},
        {"garbage", "garbage\n", record(std::string(GARBAGE, sizeof(GARBAGE) - 1)),
         unread + "5 lines of /run/tarvelin/changes skipped (not in its format, or naming a path tarvelin does not " +
             "write)" + staysChanged,
         false},
        {"a path the daemon never writes", "", record(fileChange(outside, "1", "0") + switchedOff),
         restoredSwitch +
             "[WARN] 1 line of /run/tarvelin/changes skipped (not in its format, or naming a path tarvelin does not "
             "write); the rest was restored\n",
         true},
        {"a FIFO", "", [] { ASSERT_EQ(mkfifo(CHANGE_RECORD.c_str(), 0600), 0); },
         unread + "/run/tarvelin/changes is not a regular file" + staysChanged, false},
        {"a link", "",
         [&] {
             WriteText(outside + ".record", switchedOff);
             ASSERT_EQ(symlink((outside + ".record").c_str(), CHANGE_RECORD.c_str()), 0);
         },
         unread + "/run/tarvelin/changes is a symbolic link" + staysChanged, false},
        {"a record past the bound", "",
         [&] {
             WriteText(CHANGE_RECORD, switchedOff);
             ASSERT_EQ(truncate(CHANGE_RECORD.c_str(), static_cast<off_t>(RECORD_SIZE_LIMIT) + 1), 0);
         },
         unread + "/run/tarvelin/changes is larger than 4194304 bytes" + staysChanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        WriteText(NUMA_BALANCING, "0\n");
        WriteText(outside, "0\n");
        WriteText(LOCK_FILE, c.lock);
        unlink(CHANGE_RECORD.c_str());
        c.plant();
        const std::string log = Log("repair.log");
        unlink(log.c_str());
        auto daemon = Start({"--log-file", log, "--snapshot-interval", "0"});
        ASSERT_TRUE(WaitForText(log, "Watchdog started")) << ReadFile(log);
        EXPECT_EQ(ReadFile(LOCK_FILE), std::to_string(daemon->Pid()) + "\n");
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(), 0) << ReadFile(log);

        const std::string text = StripLog(ReadFile(log));
        const std::string dump = ConfigDump(log);
        EXPECT_EQ(text.substr(0, text.find("[INFO] numa topo info:")),
                  "[INFO] parse cmdline success\n"
                  "[INFO] final effective config: \n" +
                      dump + "\n" + c.repairLines + "[INFO] tarvelin init start...\n" +
                      (c.switchedBackOn ? "[INFO] switch off numa balancing temporarily.\n" : ""));
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
        cpu_set_t kept;
        CPU_AND(&kept, &now, &before);
        if (c.repairLines.find("gave every CPU back") == std::string::npos) {
            EXPECT_TRUE(CPU_EQUAL(&now, &one));
        } else {
            EXPECT_TRUE(CPU_EQUAL(&kept, &before)) << "this thread has every CPU again";
        }
        EXPECT_EQ(NumaBalancing(), c.switchedBackOn ? "1" : "0");
        EXPECT_EQ(ReadFile(outside), "0\n");
        EXPECT_NE(access(CHANGE_RECORD.c_str(), F_OK), 0);
    }
    EXPECT_EQ(ReadFile(outside + ".record"), switchedOff) << "the link's target is neither written nor removed";
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    WriteText(NUMA_BALANCING, "1\n");
}

// A start refused before it changes anything ends with 3 and the line of every failed start, and leaves
// what stands in the way as it is: a directory in the record's place (which the daemon does not run
// without), a link in the lock file's place, a second name of another file there, another user's file
// there (also one that user holds a lock on) or one others may write.
TEST_F(TarvelinTest, AStartRefusedAtItsLockOrRecordEndsWith3AndTheFailedStartLine)
{
    const std::string target = dir.path + "/target";
    // A hard link is made within one file system.
    const std::string linked = "/run/tarvelin/linked";
    const auto lockFile = [](uid_t owner, mode_t mode) {
        WriteText(LOCK_FILE, "kept\n");
        return chown(LOCK_FILE.c_str(), owner, owner) == 0 && chmod(LOCK_FILE.c_str(), mode) == 0 ? 0 : -1;
    };
    // A process of user 65534 holding a lock on the lock file, as a daemon would.
    pid_t holder = 0;
    const auto lockedByItsOwner = [&] {
        int ready[2];
        if (lockFile(65534, 0644) != 0 || pipe(ready) != 0) {
            return -1;
        }
        holder = fork();
        if (holder == 0) {
            struct flock lock {
            };
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const int fd = setgid(65534) == 0 && setuid(65534) == 0 ? open(LOCK_FILE.c_str(), O_RDWR) : -1;
            const char locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            if (write(ready[1], &locked, 1) == 1) {
                pause();
            }
            _exit(1);
        }
        close(ready[1]);
        char locked = 0;
        const bool told = read(ready[0], &locked, 1) == 1;
        close(ready[0]);
        return told && locked == 1 ? 0 : -1;
    };
    AtEnd endHolder([&] {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    });
    struct Case {
        const char* what;
        std::string path;
        std::function<int()> plant;
        std::string lines;
    };
    const Case cases[] = {
        {"a directory in the record's place", CHANGE_RECORD, [] { return mkdir(CHANGE_RECORD.c_str(), 0700); },
         "[ERROR] the change record /run/tarvelin/changes is a directory, not a file tarvelin can keep its record "
         "in: remove it, then start tarvelin again.\n"},
        {"a link in the lock file's place", LOCK_FILE, [&] { return symlink(target.c_str(), LOCK_FILE.c_str()); },
         "[ERROR] cannot take the single-instance lock: cannot open /run/tarvelin/tarvelin.pid: Too many levels of "
         "symbolic links\n"},
        {"a hard link in the lock file's place", LOCK_FILE, [&] { return link(linked.c_str(), LOCK_FILE.c_str()); },
         "[ERROR] cannot take the single-instance lock: /run/tarvelin/tarvelin.pid has 2 links: another path names "
         "the same file\n"},
        {"another user's lock file, locked by that user", LOCK_FILE, lockedByItsOwner,
         "[ERROR] cannot take the single-instance lock: /run/tarvelin/tarvelin.pid is a file of user 65534: remove "
         "it, then start tarvelin again.\n"},
        {"a lock file its group may write", LOCK_FILE, [&] { return lockFile(0, 0664); },
         "[ERROR] cannot take the single-instance lock: /run/tarvelin/tarvelin.pid may be written by its group or "
         "others (mode 0664): remove it, then start tarvelin again.\n"},
        {"a lock file others may write", LOCK_FILE, [&] { return lockFile(0, 0666); },
         "[ERROR] cannot take the single-instance lock: /run/tarvelin/tarvelin.pid may be written by its group or "
         "others (mode 0666): remove it, then start tarvelin again.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(target, "kept\n");
        WriteText(linked, "kept\n");
        unlink(c.path.c_str());
        ASSERT_EQ(c.plant(), 0);
        struct stat planted {
        };
        ASSERT_EQ(lstat(c.path.c_str(), &planted), 0);
        const std::string held = ReadFile(c.path);
        auto daemon = Start({"--snapshot-interval", "0"});
        // Not waited for to the hang limit: a start that wrote what was planted is over.
        int status = -1;
        WaitFor([&] {
            status = daemon->Wait(std::chrono::milliseconds(0));
            return status != -1 || ReadFile(c.path) != held;
        });
        EXPECT_EQ(status, 3);
        const std::string dump = ConfigDump("stdout");
        EXPECT_EQ(Out(), "[INFO] parse cmdline success\n"
                         "[INFO] final effective config: \n" +
                             dump + "\n" + c.lines + "[INFO]  config info : \n" + dump +
                             "\n"
                             "[ERROR] tarvelin exit after failed init.\n");
        EXPECT_EQ(ReadFile(target), "kept\n");
        EXPECT_EQ(ReadFile(linked), "kept\n");
        struct stat left {
        };
        ASSERT_EQ(lstat(c.path.c_str(), &left), 0);
        EXPECT_EQ(left.st_ino, planted.st_ino);
        EXPECT_EQ(left.st_mode, planted.st_mode);
        EXPECT_EQ(left.st_uid, planted.st_uid);
        EXPECT_EQ(ReadFile(c.path), held);
        EXPECT_EQ(NumaBalancing(), "1");
        ASSERT_EQ(std::system(("rm -rf " + c.path + " " + linked).c_str()), 0);
    }
}

// Outside any simulated machine, on a processor the system does not support.
TEST(TarvelinHostTest, AnUnsupportedProcessorEndsWith255)
{
    if (qx::sim::CurrentMachine() != nullptr) {
        GTEST_SKIP() << "runs on the bare host";
    }
    const std::string cpuinfo = ReadFile("/proc/cpuinfo");
    if (cpuinfo.find("CPU implementer\t: 0x48") != std::string::npos) {
        GTEST_SKIP() << "this host's processor may be a supported one";
    }
    TempDir dir;
    Daemon daemon(TARVELIN_PROGRAM, {}, dir.path + "/out");
    EXPECT_EQ(daemon.Wait(), 255);
    EXPECT_EQ(StripLog(ReadFile(dir.path + "/out")), "[ERROR] tarvelin doesn't support this CPU hardware.\n");
}

// A machine of 18 nodes: the metrics record holds the first 16, and qxstat shows them.
TEST(TarvelinManyNodesTest, TheMetricsRecordHoldsTheFirst16Nodes)
{
    QX_REQUIRE_SIM_MACHINE();
    if (qx::sim::CurrentMachine()->nodes != 18) {
        GTEST_SKIP() << "runs on the machine of 18 nodes";
    }
    TempDir dir;
    unlink(METRICS_FILE.c_str());
    Daemon daemon(TARVELIN_PROGRAM, {"--log-file", LOG_DIR + "/many.log", "--sampling-times", "1"}, dir.path + "/out");
    // qxstat shows a record whose loop count differs from the last one shown, which starts at 0.
    ASSERT_TRUE(WaitFor(
        [] {
            SystemMetrics record{};
            return ReadMetricsFile(METRICS_FILE, record) && record.loopCnt > 0;
        },
        HANG_LIMIT));
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0);
    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    EXPECT_EQ(record.numaNum, 16);
    EXPECT_NE(StripLog(ReadFile(LOG_DIR + "/many.log"))
                  .find("numa num: 18\ncpu num: 18\nsmt enable: 0\nmax cycles per node: 2600000000\n"
                        "node to socket logic id: 0->0 1->0 2->0 3->0 4->0 5->0 6->0 7->0 8->0 9->1 10->1 11->1 "
                        "12->1 13->1 14->1 15->1 16->1 17->1 \n"),
              std::string::npos)
        << ReadFile(LOG_DIR + "/many.log");
    Child viewer({QXSTAT_PROGRAM}, dir.path + "/report", dir.path + "/report");
    ASSERT_EQ(ExitCode(viewer.Wait(HANG_LIMIT)), 0);
    EXPECT_NE(ReadFile(dir.path + "/report").find("  numa num: 16\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir.path + "/report").find("       15\nFree memory(MB):"), std::string::npos);
}

} // namespace
