#include "src/common/logger.h"

#include "src/common/unique_fd.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Serialises whole lines and every change of the destination, so a line written by another thread never
// meets a stream that is being replaced.
std::mutex& LogMutex()
{
    static std::mutex log_mutex;
    return log_mutex;
}

std::string GetTimeString()
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return FormatTimeStamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void DefaultLogFunc(LogLevel lvl, const std::string& text)
{
    if (lvl >= logger->level.load()) {
        logger->LogStandalone(lvl, text);
    }
}

void DefaultSnapFunc(LogLevel lvl, const std::string& text)
{
    if (lvl >= logger->level.load()) {
        logger->LogStandalone(lvl, text);
    } else if (logger->snapshot.ShouldSnap()) {
        logger->LogStandalone(lvl, "[SNAP] " + text);
    }
}

// What the two functions above would write.
bool DefaultFilter(LogLevel lvl, bool snapshot)
{
    return lvl >= logger->level.load() || (snapshot && logger->snapshot.ShouldSnap());
}

// Whether the file's last line has no newline: a write cut short by a full disk leaves the start of its
// line there.
bool EndsInsideLine(const std::string& path)
{
    UniqueFd file;
    struct stat info {
    };
    char last = '\n';
    return OpenRegularFile(path, file) == 0 && fstat(file.Get(), &info) == 0 && info.st_size > 0 &&
           pread(file.Get(), &last, 1, info.st_size - 1) == 1 && last != '\n';
}

// The whole line in one write, so that a failure cuts it at most once.
bool Put(std::ostream& out, const std::string& line)
{
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    return !out.fail();
}

} // namespace

LoggerCtl* logger = LoggerCtl::GetInstance();

std::string FormatTimeStamp(int64_t ns)
{
    time_t seconds = static_cast<time_t>(ns / 1000000000);
    int64_t millis = (ns / 1000000) % 1000;
    struct tm local {
    };
    char buf[80] = {0};
    if (localtime_r(&seconds, &local) != nullptr) {
        strftime(buf, sizeof(buf), "%m/%d/%y %H:%M:%S", &local);
    }
    std::ostringstream out;
    out << buf << "." << std::setw(3) << std::setfill('0') << millis;
    return out.str();
}

LoggerCtl::LoggerCtl() : tid(static_cast<int>(syscall(SYS_gettid)))
{
    // Built before the instance finishes, the line lock is destroyed after it, so the destructor can take it.
    LogMutex();
    levelNames = {{LOG_LEVEL_TRACE, "TRACE"}, {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_INFO, "INFO"},
                  {LOG_LEVEL_WARN, "WARN"},   {LOG_LEVEL_ERROR, "ERROR"}, {LOG_LEVEL_FATAL, "FATAL"}};
    for (LogType type : {LOG_TYPE_COMMON, LOG_TYPE_RESERVED, LOG_TYPE_TUNE}) {
        logs[type] = Log{DefaultLogFunc, DefaultSnapFunc, DefaultFilter};
    }
}

LoggerCtl::~LoggerCtl()
{
    std::lock_guard<std::mutex> lock(LogMutex());
    if (logStream && logStream->is_open()) {
        logStream->close();
    }
    logStream.reset();
}

LoggerCtl* LoggerCtl::GetInstance()
{
    static LoggerCtl instance;
    return &instance;
}

Log& LoggerCtl::GetLog(LogType type)
{
    return logs[type];
}

void LoggerCtl::SetLogFunc(LogType type, LogFunc logFunc, LogFunc snapFunc, LogFilter filter)
{
    Log& entry = logs[type];
    entry.logFunc = std::move(logFunc);
    entry.snapFunc = std::move(snapFunc);
    entry.filter = std::move(filter);
}

void LoggerCtl::OpenLogStream()
{
    auto stream = std::make_unique<std::ofstream>();
    // Unbuffered: a write that failed leaves no part of its line in a buffer, to come out later in
    // the middle of another line.
    stream->rdbuf()->pubsetbuf(nullptr, 0);
    stream->open(logFile, std::ios::out | std::ios::app);
    logStream = std::move(stream);
    if (!logStream->is_open()) {
        std::cerr << "[Logger] Failed to open log file: " << logFile << std::endl;
    }
}

void LoggerCtl::SetLogFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    if (path == "stdout") {
        toStdout = true;
        return;
    }
    toStdout = false;
    if (!logFile.empty()) {
        return;
    }
    logFile = path;
    OpenLogStream();
}

void LoggerCtl::ReloadPrepare()
{
    reloadLog.store(true);
}

bool LoggerCtl::NeedReloadLog() const
{
    return reloadLog.load();
}

void LoggerCtl::ReloadLogFile()
{
    reloadLog.store(false);
    std::lock_guard<std::mutex> lock(LogMutex());
    if (logFile.empty()) {
        return;
    }
    if (logStream && logStream->is_open()) {
        logStream->close();
    }
    OpenLogStream();
}

bool LoggerCtl::InitSnapshot(unsigned n)
{
    return snapshot.Init(n != 0, n);
}

void LoggerCtl::LogStandalone(LogLevel lvl, const std::string& text)
{
    const std::string line = FormatLine(lvl, text);
    std::lock_guard<std::mutex> lock(LogMutex());
    WriteLine(line);
}

void LoggerCtl::LogWithoutWaiting(LogLevel lvl, const std::string& text)
{
    const std::string line = FormatLine(lvl, text);
    std::unique_lock<std::mutex> lock(LogMutex(), std::try_to_lock);
    if (lock.owns_lock()) {
        WriteLine(line);
    } else {
        WriteAll(STDERR_FILENO, line.data(), line.size());
    }
}

std::string LoggerCtl::FormatLine(LogLevel lvl, const std::string& text) const
{
    auto name = levelNames.find(lvl);
    return "[" + GetTimeString() + "] [" + std::to_string(tid) + "] [" +
           (name != levelNames.end() ? name->second : "") + "] " + text + "\n";
}

void LoggerCtl::WriteLine(const std::string& line)
{
    std::ostream* out = &std::cerr;
    if (toStdout) {
        out = &std::cout;
    } else if (logStream && logStream->is_open()) {
        out = logStream.get();
    }
    // A failed write (a full disk) leaves the stream failed, and a failed stream takes no more lines:
    // every line tries again, and the first one that gets through is preceded by the count of the lost.
    out->clear();
    if (droppedLines > 0) {
        std::string lost = FormatLine(LOG_LEVEL_WARN, "log lines dropped while the log could not be written: " +
                                                          std::to_string(droppedLines));
        if (out == logStream.get() && EndsInsideLine(logFile)) {
            lost.insert(0, "\n");
        }
        if (!Put(*out, lost)) {
            ++droppedLines;
            return;
        }
        droppedLines = 0;
    }
    if (!Put(*out, line)) {
        ++droppedLines;
    }
}
