#pragma once

#include "src/common/snapshot.h"
#include "src/common/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

enum LogLevel : int {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_FATAL = 5,
};

enum LogType : int {
    LOG_TYPE_COMMON = 0,
    LOG_TYPE_RESERVED = 1,
    LOG_TYPE_TUNE = 2,
};

using LogFunc = std::function<void(LogLevel, const std::string&)>;
// Whether a line of the level would be written now: by the log function (snapshot false) or by the
// snapshot function (snapshot true).
using LogFilter = std::function<bool(LogLevel, bool snapshot)>;

struct Log {
    Log() = default;
    // Without a filter every line counts as written: functions that filter by themselves are asked
    // every line.
    Log(LogFunc log, LogFunc snap, LogFilter writes = nullptr)
        : logFunc(std::move(log)), snapFunc(std::move(snap)), filter(std::move(writes))
    {
    }

    LogFunc logFunc;
    LogFunc snapFunc;
    LogFilter filter;

    void Trace(const std::string& text) const { logFunc(LOG_LEVEL_TRACE, text); }
    void Debug(const std::string& text) const { logFunc(LOG_LEVEL_DEBUG, text); }
    // Whether a line of the level given to logFunc, or to snapFunc, would be written: a caller that
    // builds a costly line asks first and builds nothing for a line that would be dropped. Asked
    // again for every line, since the level and the snapshot clock change between calls.
    bool Writes(LogLevel level) const { return !filter || filter(level, false); }
    bool SnapWrites(LogLevel level) const { return !filter || filter(level, true); }
};

// "%m/%d/%y %H:%M:%S.mmm" in local time for a wall-clock time in nanoseconds since the epoch.
std::string FormatTimeStamp(int64_t ns);

class LoggerCtl
{
public:
    LoggerCtl();
    ~LoggerCtl();
    LoggerCtl(const LoggerCtl&) = delete;
    LoggerCtl& operator=(const LoggerCtl&) = delete;

    static LoggerCtl* GetInstance();

    Log& GetLog(LogType type);
    // Replaces the channel's functions and its filter (none: every line is handed to the functions).
    void SetLogFunc(LogType type, LogFunc logFunc, LogFunc snapFunc, LogFilter filter = nullptr);
    void SetLogFile(const std::string& path);
    void ReloadPrepare();
    bool NeedReloadLog() const;
    // Reopens the log file. What logFileRefused names keeps the file in use (standard error when there
    // is none); only a file that cannot be opened at all gives it up for standard error.
    void ReloadLogFile();
    bool InitSnapshot(unsigned n);
    void LogStandalone(LogLevel lvl, const std::string& text);
    // For a thread that must not wait, for the line lock or for the log: the watchdog's last lines, while the
    // stalled main thread may hold the lock, blocked inside a write that never ends, or while the log cannot
    // take a line (a full pipe nobody reads). No write waits for a reader or for room (a regular file's still
    // waits for a file system that does not go on), and none raises SIGPIPE, whatever the process does with it.
    // Without the lock, or when the log does not take the line whole (it then counts as lost from the log), it goes
    // to standard error, and is lost when that does not take it either.
    void LogWithoutWaiting(LogLevel lvl, const std::string& text);

    Snapshot snapshot;
    std::unordered_map<LogLevel, std::string> levelNames;
    std::unordered_map<LogType, Log> logs;
    int tid;
    // Read by every thread that logs, changed by a configuration reload.
    std::atomic<LogLevel> level{LOG_LEVEL_INFO};
    std::string logFile;
    // The log file's directory, held from its first open on: every reopen names the file in this very
    // directory, so a link put on the way to it later is never followed, and a rotation, which renames
    // inside it, still works. Empty while it could not be opened (missing).
    UniqueFd logDir;
    // The log file, opened for appending: the daemon writes it as root, maybe in a directory others may
    // write. Empty while lines go to standard output or error.
    UniqueFd logFd;
    // What stood in the log file's place when the last open refused it, as the rest of a sentence that
    // begins "the log file <path> is ": "a FIFO, which tarvelin never writes to". Empty when the file
    // opened, or could not be opened at all (a missing directory).
    std::string logFileRefused;
    // Set from the SIGHUP handler: a single lock-free store.
    std::atomic<bool> reloadLog{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "the reopen flag is stored from a signal handler");
    bool toStdout = true;
    // Lines whose write failed since the last line that got through; guarded by the line lock.
    uint64_t droppedLines = 0;
    // Whether the log file in use ends inside a line: a write of this process's was cut short there (a
    // full disk). Known from the writes, never by opening the file's path again; guarded by the line lock.
    bool lineCut = false;

private:
    // Opens the log file into `fd` when it is a regular file (or a character device, such as the null
    // device) of one name and of this process's user (root, for the daemon), and its name in the log's
    // directory still names that very file once it is open; otherwise `fd` is empty and logFileRefused
    // says what stands there, when anything does. What stands there is looked at first: anything else is
    // refused without an open. Never waits, in the open or in a device's writes, which stay non-blocking.
    void OpenLogFile(UniqueFd& fd);
    // Lines go to `opened` from now on; to standard error, after a line that says so, when it is empty.
    void UseLogFile(UniqueFd& opened);
    std::string FormatLine(LogLevel lvl, const std::string& text) const;
    // Under the line lock. False when the line did not get through (it is counted as lost). `mayWait` false:
    // every write is one of LogWithoutWaiting's.
    bool WriteLine(const std::string& line, bool mayWait);
    // The whole line to the destination of the moment; false when the write failed.
    bool PutLine(const std::string& line, bool mayWait);
};

extern LoggerCtl* logger;
