// The tuning plug-in's log lines go to the log4cplus logger of the vantorb host, which the host hands
// each instance: the engine's log channel is routed there through LogFunc and SnapFunc, and the
// instance writes its own lines with WriteHostLog.
#pragma once

#include "src/common/logger.h"

#include <log4cplus/logger.h>

#include <string>

namespace vantorb
{

// The host's logger, shared by every instance the library makes; empty until an Enable copies the
// instance's hostLogger into it. LogFunc and SnapFunc write through it.
extern log4cplus::Logger g_zbNumaTunelogger;

// log4cplus levels of the host.
const int HOST_TRACE_LEVEL = 0;
const int HOST_DEBUG_LEVEL = 10000;
const int HOST_INFO_LEVEL = 20000;
const int HOST_WARN_LEVEL = 30000;
const int HOST_ERROR_LEVEL = 40000;
const int HOST_FATAL_LEVEL = 50000;

// Whether `logger` is one the host handed over and accepts the log4cplus level.
bool HostLogEnabled(const log4cplus::Logger& logger, int level);

// Writes `text` at a log4cplus level when `logger` accepts that level.
void WriteHostLog(const log4cplus::Logger& logger, int level, const std::string& text);

// The log function of a channel routed to the host: `text` at the log4cplus level of `level`; a level
// outside TRACE to FATAL writes nothing.
void LogFunc(LogLevel level, const std::string& text);

// The channel's filter: whether LogFunc (`snapshot` false) or SnapFunc (`snapshot` true) would write a
// line of `level` now, so the engine builds no line the host's logger would drop.
bool HostWrites(LogLevel level, bool snapshot);

// The snapshot function of a channel routed to the host: lines at or above the level the host's
// logger is set to go through LogFunc; lines below it are written at INFO, marked "[SNAP] ", only
// while a snapshot is due.
void SnapFunc(LogLevel level, const std::string& text);

} // namespace vantorb
