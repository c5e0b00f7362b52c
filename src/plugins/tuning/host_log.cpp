#include "src/plugins/tuning/host_log.h"

#include "vantorb/host_interface.h"

#include <log4cplus/loggingmacros.h>

namespace vantorb
{

log4cplus::Logger g_zbNumaTunelogger;

namespace
{

const char* const SNAP_PREFIX = "[SNAP] ";

// The logger's own level as the daemon's level: the lowest of ours that it lets through. A level
// between the named ones, or none set, counts as INFO.
int ThresholdOf(int hostLevel)
{
    switch (hostLevel) {
    case HOST_TRACE_LEVEL:
        return LOG_LEVEL_TRACE;
    case HOST_DEBUG_LEVEL:
        return LOG_LEVEL_DEBUG;
    case HOST_WARN_LEVEL:
        return LOG_LEVEL_WARN;
    case HOST_ERROR_LEVEL:
        return LOG_LEVEL_ERROR;
    case HOST_FATAL_LEVEL:
        return LOG_LEVEL_FATAL;
    default:
        return LOG_LEVEL_INFO;
    }
}

const int HOST_LEVELS[] = {HOST_TRACE_LEVEL, HOST_DEBUG_LEVEL, HOST_INFO_LEVEL,
                           HOST_WARN_LEVEL,  HOST_ERROR_LEVEL, HOST_FATAL_LEVEL};

bool IsLevel(LogLevel level)
{
    return level >= LOG_LEVEL_TRACE && level <= LOG_LEVEL_FATAL;
}

// A snapshot line below the host's level is written as a marked INFO line, while a snapshot is due.
bool SnapMarked(LogLevel level)
{
    return level < ThresholdOf(g_zbNumaTunelogger.getLogLevel());
}

} // namespace

bool HostLogEnabled(const log4cplus::Logger& logger, int level)
{
    // A logger with nothing behind it (none handed over yet) would fail on every call.
    return HostLoggerState::IsSet(logger) && logger.isEnabledFor(level);
}

void WriteHostLog(const log4cplus::Logger& logger, int level, const std::string& text)
{
    if (!HostLogEnabled(logger, level)) {
        return;
    }
    log4cplus::detail::macro_forced_log(logger, level, text, __FILE__, __LINE__, LOG4CPLUS_MACRO_FUNCTION());
}

bool HostWrites(LogLevel level, bool snapshot)
{
    if (!IsLevel(level) || !HostLoggerState::IsSet(g_zbNumaTunelogger)) {
        return false;
    }
    if (snapshot && SnapMarked(level)) {
        return LoggerCtl::GetInstance()->snapshot.ShouldSnap() && g_zbNumaTunelogger.isEnabledFor(HOST_INFO_LEVEL);
    }
    return g_zbNumaTunelogger.isEnabledFor(HOST_LEVELS[level]);
}

void LogFunc(LogLevel level, const std::string& text)
{
    if (IsLevel(level)) {
        WriteHostLog(g_zbNumaTunelogger, HOST_LEVELS[level], text);
    }
}

void SnapFunc(LogLevel level, const std::string& text)
{
    if (!HostLoggerState::IsSet(g_zbNumaTunelogger)) {
        return;
    }
    if (!SnapMarked(level)) {
        LogFunc(level, text);
    } else if (LoggerCtl::GetInstance()->snapshot.ShouldSnap()) {
        WriteHostLog(g_zbNumaTunelogger, HOST_INFO_LEVEL, SNAP_PREFIX + text);
    }
}

} // namespace vantorb
