#include "src/common/logger.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "src/common/util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

const mode_t LOG_FILE_MODE = 0644;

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

const std::string NEVER_WRITTEN = ", which tarvelin never writes to";

// What stands in the log file's place when the daemon may not write it, as the rest of a sentence that begins
// "the log file <path> is "; empty for a regular file of one name and of the daemon's own user. The
// daemon writes as root: another name of a file (a hard link) or another user's file would take its
// lines where someone else chose, and a FIFO would hand them to whoever reads it. A character device of
// root's with one name (the null device, the usual way to drop a log) is one root put there: no other
// user can make one or give it to root.
std::string Unfit(const struct stat& info)
{
    if (S_ISLNK(info.st_mode)) {
        return "a symbolic link, which tarvelin never writes through";
    }
    if (S_ISFIFO(info.st_mode)) {
        return "a FIFO" + NEVER_WRITTEN;
    }
    if (S_ISDIR(info.st_mode)) {
        return "a directory" + NEVER_WRITTEN;
    }
    if (S_ISSOCK(info.st_mode)) {
        return "a socket" + NEVER_WRITTEN;
    }
    if (S_ISCHR(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid()) {
        return "";
    }
    if (!S_ISREG(info.st_mode)) {
        return "a device" + NEVER_WRITTEN;
    }
    if (info.st_nlink != 1) {
        return "a hard link (a file of " + std::to_string(info.st_nlink) + " names)" + NEVER_WRITTEN;
    }
    if (info.st_uid != geteuid()) {
        return "a file of user " + std::to_string(info.st_uid) + NEVER_WRITTEN;
    }
    return "";
}

// What the two functions above would write.
bool DefaultFilter(LogLevel lvl, bool snapshot)
{
    return lvl >= logger->level.load() || (snapshot && logger->snapshot.ShouldSnap());
}

// The whole line in one write, so that a failure cuts it at most once. A failed write (a full disk)
// leaves the stream failed, and a failed stream takes no more lines: every line tries again.
bool Put(std::ostream& out, const std::string& line)
{
    out.clear();
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    return !out.fail();
}

// A write to a pipe whose readers are gone raises SIGPIPE in the writing thread (pipe_write), which would end the
// process before the watchdog's status, whatever the daemon does with the signal. Blocked in this thread for the
// write, and taken back when the write raised it, it leaves the write failed (EPIPE), as MSG_NOSIGNAL leaves a send.
bool WriteAllWithoutSigpipe(int fd, const std::string& line)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) != 0) {
        return false;
    }
    // One pending already stays: the write's own adds nothing to it.
    sigset_t pending;
    const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const bool written = WriteAll(fd, line.data(), line.size());
    if (!written && errno == EPIPE && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The whole line to standard output or error by writes that do not wait for a reader or for room; false when `fd`
// did not take it whole. A poll cannot say whether a write would wait: a stream socket (the system journal's) stops
// saying it is writable at a quarter of its send buffer, a terminal with a few hundred bytes not yet sent, and each
// still takes a line. The description behind `fd` is shared with the process that started the daemon: its
// O_NONBLOCK is never changed.
// - A regular file is written through it: its write waits for no reader, but for as long as its file system does
//   not go on (a hung disk, an NFS server or a FUSE daemon that does not answer).
// - A socket takes a send that does not wait.
// - A pipe, a FIFO, a terminal or another character device is written through a description of its own, opened
//   non-blocking through /proc: neither that open nor its writes wait. A named FIFO nobody reads fails that open
//   (ENXIO), as every non-blocking open of one for writing does, with /proc or without; an anonymous pipe opens
//   whether anyone reads it or not (fifo_open looks for a reader only on a named FIFO), and its write then fails.
//   Without /proc nothing is written: a write that could wait is never tried.
// - A pseudo-terminal's master is not written: its link under /proc leads to the multiplexer (/dev/ptmx), whose
//   open makes a new pair, and a line written there would go nowhere. TIOCGPTN succeeds on a master alone.
// - A block device is not written: a description of its own would write at its start.
// No reader gone raises SIGPIPE here. A pipe or a local socket takes a line as short as the watchdog's whole or not
// at all; a terminal may take its start only.
bool PutWithoutWaiting(int fd, const std::string& line)
{
    struct stat info {
    };
    if (fstat(fd, &info) != 0) {
        return false;
    }
    if (S_ISREG(info.st_mode)) {
        return WriteAll(fd, line.data(), line.size());
    }
    if (S_ISSOCK(info.st_mode)) {
        // MSG_NOSIGNAL: a reader gone fails this send, where SIGPIPE would end the process before its status.
        return send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    unsigned int terminal = 0;
    if (!S_ISFIFO(info.st_mode) && (!S_ISCHR(info.st_mode) || ioctl(fd, TIOCGPTN, &terminal) == 0)) {
        return false;
    }
    const UniqueFd own(
        open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return own.Get() >= 0 && WriteAllWithoutSigpipe(own.Get(), line);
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
    logFd.Reset();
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

void LoggerCtl::OpenLogFile(UniqueFd& fd)
{
    fd.Reset();
    logFileRefused.clear();
    // A directory missing at the start is opened once it is there, as the start would have opened it.
    if (logDir.Get() < 0) {
        logDir.Reset(OpenDirectoryOf(logFile));
        if (logDir.Get() < 0) {
            return;
        }
    }
    // A path that ends in a slash names its directory, which is refused as one.
    std::string name = FileNameOf(logFile);
    if (name.empty()) {
        name = ".";
    }
    // Looked at before it is opened, without following a link: an open has whatever effect the driver of a
    // device gives it, so only what the daemon would write is opened. A name not there yet is made by the
    // open; what is put in its place meanwhile is judged on the descriptor below.
    struct stat named {
    };
    const bool isNamed = fstatat(logDir.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!isNamed && errno != ENOENT) {
        return;
    }
    logFileRefused = isNamed ? Unfit(named) : "";
    if (!logFileRefused.empty()) {
        return;
    }
    // Each line is one write of its own on the descriptor: a write that failed leaves no part of its line
    // in a buffer, to come out later in the middle of another line. O_NONBLOCK: a FIFO put in the file's
    // place never stalls the open; O_NOCTTY: a terminal there never becomes the daemon's.
    fd.Reset(openat(logDir.Get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, LOG_FILE_MODE));
    if (fd.Get() < 0) {
        // What stands there now tells why: a link (ELOOP), a FIFO without a reader or a socket (ENXIO), a
        // directory (EISDIR). Nothing there: the file simply cannot be made.
        if (fstatat(logDir.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            logFileRefused = Unfit(named);
        }
        return;
    }
    // Judged on the opened descriptor, so the file checked is the file written; then the name: another
    // file linked to it and unlinked again around the open leaves the descriptor on that file, of one name
    // by then, but the name no longer on it.
    struct stat opened {
    };
    if (fstat(fd.Get(), &opened) != 0) {
        fd.Reset();
        return;
    }
    logFileRefused = Unfit(opened);
    if (logFileRefused.empty()) {
        const bool same = NamesHeldFile(logDir.Get(), name, opened, named);
        logFileRefused = same || errno == EEXIST ? Unfit(named) : "";
        if (logFileRefused.empty() && (!same || !IsOpenedNameInPlace(logDir.Get(), name, fd.Get()))) {
            logFileRefused = "a name that changed while tarvelin opened it" + NEVER_WRITTEN;
        }
    }
    // A regular file is written blocking: no write of a line returns EAGAIN on a file system that heeds
    // O_NONBLOCK. A device keeps it: a console or serial line whose output is stopped would hold the loop
    // in a write until the watchdog ends the daemon, where a line it cannot take now is lost and counted,
    // as on a full disk.
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (!logFileRefused.empty() || flags < 0 ||
        (S_ISREG(opened.st_mode) && fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        fd.Reset();
    }
}

void LoggerCtl::UseLogFile(UniqueFd& opened)
{
    // A line cut short stays at the end of the file it was cut in: a reopen of that same file keeps it.
    struct stat was {
    };
    struct stat now {
    };
    lineCut = lineCut && logFd.Get() >= 0 && opened.Get() >= 0 && fstat(logFd.Get(), &was) == 0 &&
              fstat(opened.Get(), &now) == 0 && IsSameFile(was, now);
    logFd.Reset(opened.Release());
    if (logFd.Get() < 0) {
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
    UniqueFd opened;
    OpenLogFile(opened);
    UseLogFile(opened);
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
    // The file in use is given up only for one that opened, or for standard error when the file cannot be
    // opened and nothing the daemon never writes stands in its place (its directory is gone).
    UniqueFd reopened;
    OpenLogFile(reopened);
    if (logFileRefused.empty()) {
        UseLogFile(reopened);
    }
}

bool LoggerCtl::InitSnapshot(unsigned n)
{
    return snapshot.Init(n != 0, n);
}

void LoggerCtl::LogStandalone(LogLevel lvl, const std::string& text)
{
    const std::string line = FormatLine(lvl, text);
    std::lock_guard<std::mutex> lock(LogMutex());
    WriteLine(line, true);
}

void LoggerCtl::LogWithoutWaiting(LogLevel lvl, const std::string& text)
{
    const std::string line = FormatLine(lvl, text);
    std::unique_lock<std::mutex> lock(LogMutex(), std::try_to_lock);
    // Without the lock the log of the moment is not known (the main thread may be replacing it), and the count of
    // lost lines and the cut line are left alone.
    if (lock.owns_lock()) {
        // A log that is standard error is not tried twice.
        const bool logIsStderr = !toStdout && logFd.Get() < 0;
        if (WriteLine(line, false) || logIsStderr) {
            return;
        }
    }
    // Nothing is left to try when this fails.
    PutWithoutWaiting(STDERR_FILENO, line);
}

std::string LoggerCtl::FormatLine(LogLevel lvl, const std::string& text) const
{
    auto name = levelNames.find(lvl);
    return "[" + GetTimeString() + "] [" + std::to_string(tid) + "] [" +
           (name != levelNames.end() ? name->second : "") + "] " + text + "\n";
}

bool LoggerCtl::PutLine(const std::string& line, bool mayWait)
{
    // Not through the streams when the line must not wait: another thread may be inside a write of theirs.
    if (toStdout) {
        return mayWait ? Put(std::cout, line) : PutWithoutWaiting(STDOUT_FILENO, line);
    }
    // Waits for no reader and no room either way: a device's writes keep O_NONBLOCK, and a regular file's wait only
    // for a file system that does not go on.
    if (logFd.Get() >= 0) {
        size_t written = 0;
        const bool whole = WriteAll(logFd.Get(), line.data(), line.size(), &written);
        if (written > 0) {
            lineCut = !whole;
        }
        return whole;
    }
    return mayWait ? Put(std::cerr, line) : PutWithoutWaiting(STDERR_FILENO, line);
}

bool LoggerCtl::WriteLine(const std::string& line, bool mayWait)
{
    // Every line tries again after a failed write (a full disk), and the first one that gets through is
    // preceded by the count of the lost.
    if (droppedLines > 0) {
        std::string lost = FormatLine(LOG_LEVEL_WARN, "log lines dropped while the log could not be written: " +
                                                          std::to_string(droppedLines));
        if (!toStdout && logFd.Get() >= 0 && lineCut) {
            lost.insert(0, "\n");
        }
        if (!PutLine(lost, mayWait)) {
            ++droppedLines;
            return false;
        }
        droppedLines = 0;
    }
    if (!PutLine(line, mayWait)) {
        ++droppedLines;
        return false;
    }
    return true;
}
