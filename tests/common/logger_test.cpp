#include "src/common/logger.h"

#include "tests/common/backed_up_journal.h"
#include "tests/common/file_size_cap.h"
#include "tests/common/kept_bytes.h"
#include "tests/common/open_watch.h"
#include "tests/common/planted_file.h"
#include "tests/common/pseudo_terminal.h"
#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace
{

// "[MM/DD/YY HH:MM:SS.mmm]" is 23 characters; the time itself is checked separately.
const size_t STAMP_LEN = 23;

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Checks the time stamp by shape and returns the rest of the line.
std::string AfterStamp(const std::string& line)
{
    EXPECT_GE(line.size(), STAMP_LEN) << line;
    if (line.size() < STAMP_LEN) {
        return "";
    }
    const std::string shape = "[dd/dd/dd dd:dd:dd.ddd]";
    for (size_t i = 0; i < STAMP_LEN; ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[i]))) << line;
        } else {
            EXPECT_EQ(line[i], shape[i]) << line;
        }
    }
    return line.substr(STAMP_LEN);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScopedTz
{
public:
    explicit ScopedTz(const char* tz)
    {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        oldTz = hadOld ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (hadOld) {
            setenv("TZ", oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld;
    std::string oldTz;
};

} // namespace

TEST(LoggerTest, TimeStampIsLocalTimeWithThreeDigitMilliseconds)
{
    // 1700000000 s is 11/14/23 22:13:20 UTC.
    const struct {
        const char* tz;
        int64_t ns;
        const char* text;
    } cases[] = {
        {"UTC0", 1700000000007000000, "11/14/23 22:13:20.007"},
        {"UTC0", 1700000000999999999, "11/14/23 22:13:20.999"},
        {"UTC0", 1700000000000123456, "11/14/23 22:13:20.000"},
        {"XYZ-2", 1700000000070000000, "11/15/23 00:13:20.070"},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(FormatTimeStamp(c.ns), c.text) << c.tz << " " << c.ns;
    }
}

TEST(LoggerTest, LinesCarryTheCreatingThreadIdWhicheverThreadWrites)
{
    ASSERT_EQ(logger, LoggerCtl::GetInstance());
    ASSERT_EQ(logger->tid, getpid()) << "built during static initialisation on the main thread";
    const std::string tid = std::to_string(getpid());

    CaptureStdout();
    logger->LogStandalone(LOG_LEVEL_WARN, "from main");
    std::thread([] { logger->LogStandalone(LOG_LEVEL_FATAL, "from another thread"); }).join();
    auto lines = SplitLines(GetCapturedStdout());

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterStamp(lines[0]), " [" + tid + "] [WARN] from main");
    EXPECT_EQ(AfterStamp(lines[1]), " [" + tid + "] [FATAL] from another thread");
}

TEST(LoggerTest, LevelFilterAndSnapshotLines)
{
    const std::string tid = std::to_string(getpid());
    Log& log = logger->GetLog(LOG_TYPE_COMMON);
    logger->level = LOG_LEVEL_WARN;

    CaptureStdout();
    log.logFunc(LOG_LEVEL_WARN, "at level");
    log.logFunc(LOG_LEVEL_INFO, "below level");
    log.snapFunc(LOG_LEVEL_INFO, "no snapshot yet");
    logger->InitSnapshot(100);
    log.snapFunc(LOG_LEVEL_INFO, "due");
    log.snapFunc(LOG_LEVEL_ERROR, "above level while due");
    log.logFunc(LOG_LEVEL_INFO, "plain log ignores snapshots");
    logger->snapshot.UpdateInterval(50);
    log.snapFunc(LOG_LEVEL_DEBUG, "not due");
    logger->snapshot.force = true;
    log.Trace("forced");
    log.snapFunc(LOG_LEVEL_TRACE, "forced");
    logger->InitSnapshot(0);
    logger->snapshot.force = true;
    log.snapFunc(LOG_LEVEL_INFO, "snapshots off");
    auto lines = SplitLines(GetCapturedStdout());

    logger->level = LOG_LEVEL_INFO;
    logger->snapshot.force = false;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(AfterStamp(lines[0]), " [" + tid + "] [WARN] at level");
    EXPECT_EQ(AfterStamp(lines[1]), " [" + tid + "] [INFO] [SNAP] due");
    EXPECT_EQ(AfterStamp(lines[2]), " [" + tid + "] [ERROR] above level while due");
    EXPECT_EQ(AfterStamp(lines[3]), " [" + tid + "] [TRACE] [SNAP] forced");
}

// For every level, log level and snapshot state, a default channel's filter answers exactly what its
// functions then write: what a caller that skips building dropped lines relies on.
TEST(LoggerTest, TheFilterTellsWhatTheDefaultFunctionsWrite)
{
    Log& log = logger->GetLog(LOG_TYPE_TUNE);
    struct Case {
        LogLevel level;
        bool snapshots;
        uint32_t elapsed;
        bool force;
    };
    const Case CASES[] = {
        {LOG_LEVEL_INFO, false, 0, false}, {LOG_LEVEL_INFO, true, 0, false},   {LOG_LEVEL_INFO, true, 50, false},
        {LOG_LEVEL_WARN, true, 50, true},  {LOG_LEVEL_TRACE, false, 0, false}, {LOG_LEVEL_FATAL, true, 0, false},
        {LOG_LEVEL_ERROR, false, 0, true},
    };
    for (const Case& c : CASES) {
        logger->level = c.level;
        logger->snapshot.Init(c.snapshots, 100);
        logger->snapshot.elapsed = c.elapsed;
        logger->snapshot.force = c.force;
        for (int l = LOG_LEVEL_TRACE; l <= LOG_LEVEL_FATAL; ++l) {
            const auto level = static_cast<LogLevel>(l);
            SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.snapshots) + " " + std::to_string(c.elapsed) +
                         " " + std::to_string(c.force) + ": " + std::to_string(l));
            CaptureStdout();
            log.logFunc(level, "line");
            EXPECT_EQ(log.Writes(level), !GetCapturedStdout().empty());
            CaptureStdout();
            log.snapFunc(level, "line");
            EXPECT_EQ(log.SnapWrites(level), !GetCapturedStdout().empty());
        }
    }
    logger->level = LOG_LEVEL_INFO;
    logger->snapshot.Init(false, 100);
    logger->snapshot.elapsed = 0;
}

// Functions set in place of the default ones come with their own filter, or none: then every line
// counts as written and is handed to them.
TEST(LoggerTest, ReplacedFunctionsBringTheirOwnFilter)
{
    LoggerCtl ctl;
    auto quiet = [](LogLevel, const std::string&) {};
    ctl.SetLogFunc(LOG_TYPE_TUNE, quiet, quiet,
                   [](LogLevel level, bool snapshot) { return snapshot && level >= LOG_LEVEL_DEBUG; });
    const Log& log = ctl.GetLog(LOG_TYPE_TUNE);
    EXPECT_FALSE(log.Writes(LOG_LEVEL_FATAL));
    EXPECT_FALSE(log.SnapWrites(LOG_LEVEL_TRACE));
    EXPECT_TRUE(log.SnapWrites(LOG_LEVEL_DEBUG));
    ctl.SetLogFunc(LOG_TYPE_TUNE, quiet, quiet);
    EXPECT_TRUE(log.Writes(LOG_LEVEL_TRACE));
    EXPECT_TRUE(log.SnapWrites(LOG_LEVEL_TRACE));
    EXPECT_TRUE((Log{quiet, quiet}.Writes(LOG_LEVEL_TRACE)));
}

TEST(LoggerTest, ChannelsAreSharedByPointerNotByCopy)
{
    LoggerCtl ctl;
    Log* held = &ctl.GetLog(LOG_TYPE_TUNE);
    Log copy = *held;
    std::vector<std::string> seen;
    ctl.SetLogFunc(
        LOG_TYPE_TUNE, [&seen](LogLevel, const std::string& text) { seen.push_back("log " + text); },
        [&seen](LogLevel, const std::string& text) { seen.push_back("snap " + text); });
    held->Debug("a");
    held->snapFunc(LOG_LEVEL_INFO, "b");
    EXPECT_EQ(seen, (std::vector<std::string>{"log a", "snap b"}));

    CaptureStdout();
    copy.logFunc(LOG_LEVEL_FATAL, "copy keeps the default");
    EXPECT_NE(GetCapturedStdout().find("[FATAL] copy keeps the default"), std::string::npos);

    Log& unknown = ctl.GetLog(static_cast<LogType>(7));
    EXPECT_THROW(unknown.logFunc(LOG_LEVEL_INFO, "x"), std::bad_function_call);
}

TEST(LoggerTest, FileIsChosenOnceAndReopenedOnRequest)
{
    TempDir dir;
    const std::string first = dir.path + "/first.log";
    const std::string second = dir.path + "/second.log";
    LoggerCtl ctl;

    ctl.SetLogFile(first);
    ctl.LogStandalone(LOG_LEVEL_INFO, "one");
    ctl.SetLogFile("stdout");
    CaptureStdout();
    ctl.LogStandalone(LOG_LEVEL_INFO, "two");
    EXPECT_EQ(SplitLines(GetCapturedStdout()).size(), 1u);
    ctl.SetLogFile(second);
    ctl.LogStandalone(LOG_LEVEL_INFO, "three");
    EXPECT_FALSE(std::ifstream(second).is_open()) << "only the first file is ever opened";

    // A rotation moves the file away; the reopen starts a new one under the same name.
    ASSERT_EQ(rename(first.c_str(), (first + ".1").c_str()), 0);
    ctl.ReloadPrepare();
    EXPECT_TRUE(ctl.NeedReloadLog());
    ctl.ReloadLogFile();
    EXPECT_FALSE(ctl.NeedReloadLog());
    ctl.LogStandalone(LOG_LEVEL_ERROR, "four");

    auto rotated = SplitLines(ReadFile(first + ".1"));
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_EQ(AfterStamp(rotated[0]), " [" + std::to_string(ctl.tid) + "] [INFO] one");
    EXPECT_EQ(AfterStamp(rotated[1]), " [" + std::to_string(ctl.tid) + "] [INFO] three");
    auto reopened = SplitLines(ReadFile(first));
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(AfterStamp(reopened[0]), " [" + std::to_string(ctl.tid) + "] [ERROR] four");
}

TEST(LoggerTest, UnopenableFileSendsTheMessageAndLinesToStandardError)
{
    const std::string path = "/nonexistent-logger-test-dir/tarvelin.log";
    LoggerCtl ctl;
    CaptureStdout();
    CaptureStderr();
    ctl.SetLogFile(path);
    ctl.LogStandalone(LOG_LEVEL_WARN, "still logged");
    ctl.ReloadLogFile();
    ctl.LogStandalone(LOG_LEVEL_INFO, "after reopen");
    std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");

    auto lines = SplitLines(err);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Logger] Failed to open log file: " + path);
    EXPECT_EQ(AfterStamp(lines[1]), " [" + std::to_string(ctl.tid) + "] [WARN] still logged");
    EXPECT_EQ(lines[2], "[Logger] Failed to open log file: " + path);
    EXPECT_EQ(AfterStamp(lines[3]), " [" + std::to_string(ctl.tid) + "] [INFO] after reopen");
}

// Runs `open` (a choice or a reopen of the log file at `path`) and tells whether it came back by itself.
// One stuck in the open of a FIFO is freed by a reader, so that the failure is reported; `reader` keeps it
// open, so that the lines the logger then writes to the FIFO do not end the test with SIGPIPE.
bool ReturnsWithoutWaiting(const std::string& path, const std::function<void()>& open, UniqueFd& reader)
{
    std::atomic<bool> done{false};
    std::thread opener([&] {
        open();
        done.store(true);
    });
    const bool returned = WaitFor([&] { return done.load(); });
    if (!returned) {
        reader.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    opener.join();
    return returned;
}

// The log file is written as root: whatever else stands in its place (a link, a FIFO with or without a
// reader, a directory, a socket, a device, another name of a file, another user's file) is neither written
// nor waited on, nor even opened: an open has whatever effect a device's driver gives it, and hands a FIFO's
// reader a writer. When the file is chosen it is refused like a file that cannot be opened, and said; put
// there after a rotation, before the reopen, it keeps the file in use, with nothing said on standard error,
// and once it is gone the next reopen starts a new file in its place.
TEST(LoggerTest, WhatElseStandsInTheFilesPlaceIsNeverWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "plants devices and files of other users";
    }
    for (const PlantedInLogPlace& c : PLANTED_IN_LOG_PLACE) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.kind));
        TempDir dir;
        const std::string path = dir.path + "/tarvelin.log";
        const std::string thread = " [" + std::to_string(LoggerCtl().tid) + "] ";
        {
            PlantedFile planted(c.kind, path, dir.path + "/scratch");
            ASSERT_TRUE(planted.Planted()) << std::strerror(errno);
            const OpenWatch watch(path, IN_DONT_FOLLOW);
            ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
            UniqueFd reader;
            LoggerCtl ctl;
            CaptureStderr();
            const bool returned = ReturnsWithoutWaiting(
                path, [&] { ctl.SetLogFile(path); }, reader);
            ctl.LogStandalone(LOG_LEVEL_INFO, "chosen");
            const std::vector<std::string> err = SplitLines(GetCapturedStderr());

            EXPECT_TRUE(returned);
            EXPECT_FALSE(watch.Opened());
            EXPECT_EQ(ctl.logFileRefused, c.what);
            EXPECT_EQ(ctl.logFd.Get(), -1);
            EXPECT_TRUE(planted.Untouched());
            ASSERT_EQ(err.size(), 2u);
            EXPECT_EQ(err[0], "[Logger] Failed to open log file: " + path);
            EXPECT_EQ(AfterStamp(err[1]), thread + "[INFO] chosen");
        }

        UniqueFd reader;
        LoggerCtl ctl;
        ctl.SetLogFile(path);
        ctl.LogStandalone(LOG_LEVEL_INFO, "one");
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        {
            PlantedFile planted(c.kind, path, dir.path + "/scratch");
            ASSERT_TRUE(planted.Planted()) << std::strerror(errno);
            const OpenWatch watch(path, IN_DONT_FOLLOW);
            ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
            CaptureStderr();
            const bool returned = ReturnsWithoutWaiting(
                path, [&] { ctl.ReloadLogFile(); }, reader);
            ctl.LogStandalone(LOG_LEVEL_INFO, "two");
            EXPECT_EQ(GetCapturedStderr(), "");
            EXPECT_TRUE(returned);
            EXPECT_FALSE(watch.Opened());
            EXPECT_EQ(ctl.logFileRefused, c.what);
            EXPECT_TRUE(planted.Untouched());
        }
        ctl.ReloadLogFile();
        EXPECT_EQ(ctl.logFileRefused, "");
        ctl.LogStandalone(LOG_LEVEL_INFO, "three");

        const std::vector<std::string> rotated = SplitLines(ReadFile(path + ".1"));
        ASSERT_EQ(rotated.size(), 2u);
        EXPECT_EQ(AfterStamp(rotated[0]), thread + "[INFO] one");
        EXPECT_EQ(AfterStamp(rotated[1]), thread + "[INFO] two");
        const std::vector<std::string> reopened = SplitLines(ReadFile(path));
        ASSERT_EQ(reopened.size(), 1u);
        EXPECT_EQ(AfterStamp(reopened[0]), thread + "[INFO] three");
        EXPECT_EQ(fcntl(ctl.logFd.Get(), F_GETFL) & O_NONBLOCK, 0) << "a regular file is written blocking";
    }
}

// Lines that go to standard error, after the file could not be opened, stay there when something else
// stands in its place at the next reopen.
TEST(LoggerTest, WhatElseStandsInTheFilesPlaceAtAReopenKeepsStandardError)
{
    TempDir dir;
    const std::string logDir = dir.path + "/logs";
    const std::string path = logDir + "/tarvelin.log";
    UniqueFd reader;
    LoggerCtl ctl;
    CaptureStderr();
    ctl.SetLogFile(path);
    const bool made = mkdir(logDir.c_str(), 0755) == 0;
    PlantedFile planted(PlantedFile::FIFO, path, dir.path + "/scratch");
    const bool returned = ReturnsWithoutWaiting(
        path, [&] { ctl.ReloadLogFile(); }, reader);
    ctl.LogStandalone(LOG_LEVEL_INFO, "one");
    const std::vector<std::string> err = SplitLines(GetCapturedStderr());
    ASSERT_TRUE(made && planted.Planted());
    EXPECT_TRUE(returned);

    EXPECT_EQ(ctl.logFileRefused, "a FIFO, which tarvelin never writes to");
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], "[Logger] Failed to open log file: " + path);
    EXPECT_EQ(AfterStamp(err[1]), " [" + std::to_string(ctl.tid) + "] [INFO] one");
}

// The null device, the usual way to drop a log, is written: a character device of root's with one name,
// which no other user can put anywhere. Any other device is not: another name of one, a block device.
TEST(LoggerTest, OnlyACharacterDeviceOfRootsWithOneNameIsWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "makes devices";
    }
    TempDir dir;
    const std::string node = dir.path + "/null";
    const std::string twice = dir.path + "/twice";
    const std::string block = dir.path + "/block";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(twice.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(link(twice.c_str(), (twice + ".2").c_str()), 0);
    // Numbers of no device: its open fails, and what stands there is said all the same.
    ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(259, 1048575)), 0);
    const struct {
        std::string path;
        std::string refused;
    } cases[] = {
        {"/dev/null", ""},
        {node, ""},
        {twice, "a device, which tarvelin never writes to"},
        {block, "a device, which tarvelin never writes to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const OpenWatch watch(c.path, IN_DONT_FOLLOW);
        ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
        LoggerCtl ctl;
        CaptureStderr();
        ctl.SetLogFile(c.path);
        ctl.LogStandalone(LOG_LEVEL_INFO, "dropped");
        const std::vector<std::string> err = SplitLines(GetCapturedStderr());
        EXPECT_EQ(watch.Opened(), c.refused.empty()) << "only a device that is written is opened";
        EXPECT_EQ(ctl.logFileRefused, c.refused);
        EXPECT_EQ(ctl.logFd.Get() >= 0, c.refused.empty());
        EXPECT_EQ(err.size(), c.refused.empty() ? 0U : 2U);
    }
}

// A terminal whose output is stopped (a console or serial line held by flow control) takes no line: the lines
// are lost at once instead of waiting, as on a full disk, and the first line the terminal takes again counts
// them. A thread stuck in a write is freed by the resumed output, so that the failure is reported.
TEST(LoggerTest, LinesATerminalWhoseOutputIsStoppedCannotTakeAreLostWithoutWaiting)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
    LoggerCtl ctl;
    ctl.SetLogFile(terminal.Path());
    ASSERT_EQ(ctl.logFileRefused, "");
    ASSERT_GE(ctl.logFd.Get(), 0);
    ctl.LogStandalone(LOG_LEVEL_INFO, "before");
    ASSERT_TRUE(terminal.StopOutput());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        ctl.LogStandalone(LOG_LEVEL_INFO, "lost");
        ctl.LogStandalone(LOG_LEVEL_INFO, "lost as well");
        done.store(true);
    });
    const bool returned = WaitFor([&] { return done.load(); });
    EXPECT_TRUE(returned);
    EXPECT_EQ(ctl.droppedLines, 2u);
    ASSERT_TRUE(terminal.ResumeOutput());
    writer.join();
    ctl.LogStandalone(LOG_LEVEL_INFO, "after");

    const std::string thread = " [" + std::to_string(ctl.tid) + "] ";
    EXPECT_TRUE(WaitFor([&] { return terminal.Output().find("after\n") != std::string::npos; })) << terminal.Output();
    const std::vector<std::string> lines = SplitLines(terminal.Output());
    ASSERT_EQ(lines.size(), 3u) << terminal.Output();
    EXPECT_EQ(AfterStamp(lines[0]), thread + "[INFO] before");
    EXPECT_EQ(AfterStamp(lines[1]), thread + "[WARN] log lines dropped while the log could not be written: 2");
    EXPECT_EQ(AfterStamp(lines[2]), thread + "[INFO] after");
}

// Puts a descriptor at standard output (or `stream`) for the object's lifetime.
class StandardOutputOn
{
public:
    explicit StandardOutputOn(int fd, int stream = STDOUT_FILENO)
        : target(stream), saved(fcntl(stream, F_DUPFD_CLOEXEC, 0))
    {
        fflush(nullptr);
        dup2(fd, target);
    }
    ~StandardOutputOn() { dup2(saved.Get(), target); }
    StandardOutputOn(const StandardOutputOn&) = delete;
    StandardOutputOn& operator=(const StandardOutputOn&) = delete;

private:
    int target;
    UniqueFd saved;
};

// A line that must not wait, with the log at standard output, goes there by a write that cannot wait: a send to a
// socket, a description of its own for a pipe or a terminal. The description standard output shares with the
// process that started the daemon keeps its flags. Whether the line goes there is the write's to say, not a
// poll's: a journal socket a poll no longer calls writable takes it. A standard output that cannot take it now (a
// terminal whose output is stopped) leaves it to standard error, and the log counts it as lost. So does a
// pseudo-terminal's master, which is never opened again: its open through /proc would make a new pair, and the line
// would go nowhere. A writer stuck in a write is freed, so that the failure is reported.
TEST(LoggerTest, ALineThatMustNotWaitGoesToStandardOutputByAWriteThatCannotWait)
{
    enum Output { PIPE, TERMINAL, STOPPED_TERMINAL, TERMINAL_MASTER, BACKED_UP_JOURNAL };
    for (const Output output : {PIPE, TERMINAL, STOPPED_TERMINAL, TERMINAL_MASTER, BACKED_UP_JOURNAL}) {
        SCOPED_TRACE(output);
        UniqueFd out;
        UniqueFd pipeReader;
        PseudoTerminal terminal;
        BackedUpJournal journal;
        if (output == PIPE) {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            pipeReader.Reset(ends[0]);
            out.Reset(ends[1]);
            ASSERT_EQ(fcntl(pipeReader.Get(), F_SETFL, O_NONBLOCK), 0);
        } else if (output == BACKED_UP_JOURNAL) {
            ASSERT_TRUE(journal.Made()) << std::strerror(errno);
            out.Reset(fcntl(journal.ServiceEnd(), F_DUPFD_CLOEXEC, 0));
        } else if (output == TERMINAL_MASTER) {
            ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
            out.Reset(fcntl(terminal.Master(), F_DUPFD_CLOEXEC, 0));
        } else {
            ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
            out.Reset(open(terminal.Path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
            ASSERT_TRUE(output == TERMINAL || terminal.StopOutput());
        }
        ASSERT_GE(out.Get(), 0) << std::strerror(errno);
        const int flags = fcntl(out.Get(), F_GETFL);
        LoggerCtl ctl;
        CaptureStderr();
        bool returned = false;
        {
            const StandardOutputOn swapped(out.Get());
            std::atomic<bool> done{false};
            std::thread writer([&] {
                ctl.LogWithoutWaiting(LOG_LEVEL_ERROR, "last words");
                done.store(true);
            });
            returned = WaitFor([&] { return done.load(); });
            if (!returned) {
                terminal.ResumeOutput();
                journal.Received();
            }
            writer.join();
        }
        const std::string err = GetCapturedStderr();
        EXPECT_TRUE(returned);
        EXPECT_EQ(fcntl(out.Get(), F_GETFL), flags);

        const std::string line = " [" + std::to_string(ctl.tid) + "] [ERROR] last words\n";
        if (output == STOPPED_TERMINAL || output == TERMINAL_MASTER) {
            EXPECT_EQ(AfterStamp(err), line);
            EXPECT_EQ(ctl.droppedLines, 1u);
            ASSERT_TRUE(terminal.ResumeOutput());
            EXPECT_EQ(terminal.Output(), "");
            continue;
        }
        std::string came;
        if (output == PIPE) {
            char chunk[4096];
            came.assign(chunk, static_cast<size_t>(std::max<ssize_t>(read(pipeReader.Get(), chunk, sizeof(chunk)), 0)));
        } else if (output == TERMINAL) {
            EXPECT_TRUE(WaitFor([&] { return terminal.Output().find('\n') != std::string::npos; }));
            came = terminal.Output();
        } else {
            came = journal.Received();
        }
        EXPECT_EQ(AfterStamp(came), line);
        EXPECT_EQ(err, "");
        EXPECT_EQ(ctl.droppedLines, 0u);
    }
}

// Standard output's reader is gone: an anonymous pipe whose reading end is closed, which its open through /proc
// still opens (only a named FIFO's open looks for a reader), or a stream socket whose peer is closed. A line that
// must not wait fails there without raising SIGPIPE, whatever the process does with that signal (here its default
// action, which ends the process): it goes to standard error, and the log counts it as lost.
TEST(LoggerDeathTest, ALineThatMustNotWaitToAStandardOutputWhoseReaderIsGoneRaisesNoSigpipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a socket whose peer is closed" : "a pipe whose reader is closed");
        EXPECT_EXIT(
            {
                int ends[2];
                const int made =
                    socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC);
                if (made != 0 || dup2(socket ? ends[0] : ends[1], STDOUT_FILENO) < 0) {
                    _exit(2);
                }
                close(ends[0]);
                close(ends[1]);
                signal(SIGPIPE, SIG_DFL);
                LoggerCtl ctl;
                ctl.LogWithoutWaiting(LOG_LEVEL_ERROR, "last words");
                _exit(ctl.droppedLines == 1 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "\\[[0-9/ :.]+\\] \\[[0-9]+\\] \\[ERROR\\] last words\n$");
    }
}

// The log is standard error, and it held lines it could not take before: a line that must not wait is tried once,
// after the count of the lost lines, never a second time by itself. A pipe with room for the line but not for the
// count takes neither: the line is lost and counted, and the next line that gets through comes after the count.
TEST(LoggerTest, ALineThatMustNotWaitIsWrittenToAStandardErrorLogOnceAfterTheCount)
{
    LoggerCtl ctl;
    CaptureStderr();
    ctl.SetLogFile("/nonexistent-logger-test-dir/tarvelin.log");
    GetCapturedStderr();
    ASSERT_EQ(ctl.logFd.Get(), -1);
    ctl.droppedLines = 1;

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    ASSERT_EQ(fcntl(reader.Get(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(writer.Get(), F_SETFL, O_NONBLOCK), 0);
    // Every page of the pipe full, but for the last one's room for the line alone: a write of a page or less
    // merges into the last page when it fits there, and fails otherwise.
    const std::string thread = " [" + std::to_string(ctl.tid) + "] ";
    const size_t room = STAMP_LEN + (thread + "[ERROR] x\n").size();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int capacity = fcntl(writer.Get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string fullPage(page, '-');
    for (size_t full = page; full < static_cast<size_t>(capacity); full += page) {
        ASSERT_EQ(write(writer.Get(), fullPage.data(), page), static_cast<ssize_t>(page));
    }
    ASSERT_EQ(write(writer.Get(), fullPage.data(), page - room), static_cast<ssize_t>(page - room));
    {
        const StandardOutputOn swapped(writer.Get(), STDERR_FILENO);
        ctl.LogWithoutWaiting(LOG_LEVEL_ERROR, "x");
    }
    const auto drain = [&reader] {
        std::string came;
        char chunk[4096];
        for (ssize_t got; (got = read(reader.Get(), chunk, sizeof(chunk))) > 0;) {
            came.append(chunk, static_cast<size_t>(got));
        }
        return came;
    };
    const std::string filled = drain();
    const size_t filler = static_cast<size_t>(capacity) - room;
    EXPECT_EQ(filled.substr(std::min(filled.size(), filler)), "") << "after the filler";
    EXPECT_EQ(ctl.droppedLines, 2u);

    {
        const StandardOutputOn swapped(writer.Get(), STDERR_FILENO);
        ctl.LogWithoutWaiting(LOG_LEVEL_ERROR, "y");
    }
    const std::string came = drain();
    const std::vector<std::string> lines = SplitLines(came);
    ASSERT_EQ(lines.size(), 2u) << came;
    EXPECT_EQ(AfterStamp(lines[0]), thread + "[WARN] log lines dropped while the log could not be written: 2");
    EXPECT_EQ(AfterStamp(lines[1]), thread + "[ERROR] y");
    EXPECT_EQ(ctl.droppedLines, 0u);
}

// Another file linked to the log's name and unlinked again, by a thread of its own, around every reopen while
// another thread logs: it is never written, whichever way each race goes.
TEST(LoggerTest, AFileLinkedToTheLogsNameAroundAReopenIsNeverWritten)
{
    TempDir dir;
    const std::string path = dir.path + "/race.log";
    const std::string victim = dir.path + "/victim";
    const std::string bytes = "the victim's own bytes\n";
    std::ofstream(victim) << bytes;
    LoggerCtl ctl;
    ctl.SetLogFile(path);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            link(victim.c_str(), path.c_str());
            unlink(path.c_str());
        }
    });
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            ctl.LogStandalone(LOG_LEVEL_INFO, "from another thread " + std::to_string(i));
        }
    });
    CaptureStderr();
    for (int i = 0; i < 5000; ++i) {
        ctl.ReloadLogFile();
        ctl.LogStandalone(LOG_LEVEL_INFO, "line " + std::to_string(i));
    }
    stop.store(true);
    swapper.join();
    writer.join();
    GetCapturedStderr();
    EXPECT_TRUE(KeptItsBytes(ReadFile(victim), bytes));
}

TEST(LoggerTest, ReloadWithoutFileOnlyClearsTheFlag)
{
    LoggerCtl ctl;
    ctl.ReloadPrepare();
    CaptureStderr();
    ctl.ReloadLogFile();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(ctl.NeedReloadLog());
    EXPECT_TRUE(ctl.toStdout);
    EXPECT_EQ(ctl.logFd.Get(), -1);
}

TEST(LoggerTest, ReopeningWhileAnotherThreadWritesLosesNoLine)
{
    TempDir dir;
    const std::string path = dir.path + "/busy.log";
    LoggerCtl ctl;
    ctl.SetLogFile(path);
    const int lineCount = 2000;
    std::thread writer([&ctl] {
        for (int i = 0; i < lineCount; ++i) {
            ctl.LogStandalone(LOG_LEVEL_INFO, "line " + std::to_string(i));
        }
    });
    for (int i = 0; i < 200; ++i) {
        ctl.ReloadLogFile();
    }
    writer.join();

    auto lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(lineCount));
    for (int i = 0; i < lineCount; ++i) {
        EXPECT_EQ(AfterStamp(lines[i]), " [" + std::to_string(ctl.tid) + "] [INFO] line " + std::to_string(i));
    }
}

// A write cut short (a full disk) leaves the start of its line, and the lines after it are lost: the first
// line that gets through again counts them, on a line of its own. Whether the log ends inside a line is
// known from the writes: the log's path is never opened for it (in a directory others may write, a link
// there would have root open any file or device, and some devices act on an open). A reopen of the same
// file finds the cut line still at its end; a new file, after a rotation, starts without it.
TEST(LoggerTest, LinesAfterAFailedWriteGetThroughAndCountTheLostOnes)
{
    enum Reopen { NONE, SAME_FILE, ROTATED };
    for (const Reopen reopen : {NONE, SAME_FILE, ROTATED}) {
        SCOPED_TRACE(reopen);
        TempDir dir;
        const std::string path = dir.path + "/full.log";
        LoggerCtl ctl;
        ctl.SetLogFile(path);
        ctl.LogStandalone(LOG_LEVEL_INFO, "before");
        struct stat info {
        };
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        {
            FileSizeCap cap;
            cap.Set(static_cast<rlim_t>(info.st_size) + 10);
            ctl.LogStandalone(LOG_LEVEL_INFO, "cut short");
            ctl.LogStandalone(LOG_LEVEL_INFO, "lost");
            ctl.LogStandalone(LOG_LEVEL_INFO, "lost as well");
            EXPECT_EQ(ctl.droppedLines, 3u);
            cap.Lift();
            if (reopen == ROTATED) {
                ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            }
            if (reopen != NONE) {
                ctl.ReloadLogFile();
            }
            const OpenWatch watch(path);
            ASSERT_TRUE(watch.Watching());
            ctl.LogStandalone(LOG_LEVEL_INFO, "after");
            ctl.LogStandalone(LOG_LEVEL_INFO, "later");
            EXPECT_FALSE(watch.Opened()) << "the log was opened by its path";
        }

        const std::string thread = " [" + std::to_string(ctl.tid) + "] ";
        auto lines = SplitLines(ReadFile(reopen == ROTATED ? path + ".1" : path));
        if (reopen == ROTATED) {
            const std::vector<std::string> reopened = SplitLines(ReadFile(path));
            lines.insert(lines.end(), reopened.begin(), reopened.end());
        }
        ASSERT_EQ(lines.size(), 5u) << ReadFile(path);
        EXPECT_EQ(AfterStamp(lines[0]), thread + "[INFO] before");
        EXPECT_EQ(lines[1].size(), 10u) << "the start of the line that was cut short stays a line of its own";
        EXPECT_EQ(AfterStamp(lines[2]), thread + "[WARN] log lines dropped while the log could not be written: 3");
        EXPECT_EQ(AfterStamp(lines[3]), thread + "[INFO] after");
        EXPECT_EQ(AfterStamp(lines[4]), thread + "[INFO] later");
    }
}
