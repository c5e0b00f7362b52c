// The engine's log channel routed to the host's log4cplus logger: level mapping, the snapshot lines, and a
// logger not yet handed over.
#include "src/plugins/tuning/host_log.h"
#include "src/common/logger.h"
#include "tests/host/stand_in_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// The lines the host's logger took, as "level text".
std::vector<std::string> Written(const qx::host::StandInHost& host)
{
    std::vector<std::string> lines;
    for (const qx::host::LogLine& line : host.LogLines()) {
        lines.push_back(std::to_string(line.level) + " " + line.message);
    }
    return lines;
}

class HostLogTest : public testing::Test
{
protected:
    void SetUp() override { vantorb::g_zbNumaTunelogger = host.Logger(); }
    void TearDown() override { vantorb::g_zbNumaTunelogger = log4cplus::Logger(); }

    // A snapshot due now (the first period after the timer starts), or one not due.
    static void SnapshotDue(bool due)
    {
        Snapshot& snapshot = LoggerCtl::GetInstance()->snapshot;
        snapshot.Init(true, 1000);
        snapshot.elapsed = due ? 0 : 10;
    }

    qx::host::StandInHost host;
};

TEST_F(HostLogTest, LogFuncWritesEachLevelAtTheHostsLevelAndNothingOutsideThem)
{
    const int levels[] = {
        LOG_LEVEL_TRACE, LOG_LEVEL_DEBUG, LOG_LEVEL_INFO, LOG_LEVEL_WARN, LOG_LEVEL_ERROR, LOG_LEVEL_FATAL, -1, 6};
    for (int level : levels) {
        vantorb::LogFunc(static_cast<LogLevel>(level), "line " + std::to_string(level));
    }
    EXPECT_EQ(Written(host), (std::vector<std::string>{"0 line 0", "10000 line 1", "20000 line 2", "30000 line 3",
                                                       "40000 line 4", "50000 line 5"}));
}

TEST_F(HostLogTest, LogFuncKeepsToTheLevelTheHostsLoggerIsSetTo)
{
    host.Logger().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    vantorb::LogFunc(LOG_LEVEL_INFO, "info");
    vantorb::LogFunc(LOG_LEVEL_WARN, "warn");
    EXPECT_EQ(Written(host), std::vector<std::string>{"30000 warn"});
    EXPECT_FALSE(vantorb::HostWrites(LOG_LEVEL_INFO, false));
    EXPECT_TRUE(vantorb::HostWrites(LOG_LEVEL_WARN, false));
    EXPECT_FALSE(vantorb::HostWrites(static_cast<LogLevel>(6), false));
}

TEST_F(HostLogTest, SnapFuncShowsLinesBelowTheHostsLevelOnlyWhileASnapshotIsDue)
{
    struct Case {
        int hostLevel;
        bool due;
        std::vector<std::string> written; // of a TRACE, a DEBUG, an INFO and a WARN line
    } cases[] = {
        {log4cplus::INFO_LOG_LEVEL, false, {"20000 info", "30000 warn"}},
        {log4cplus::INFO_LOG_LEVEL, true, {"20000 [SNAP] trace", "20000 [SNAP] debug", "20000 info", "30000 warn"}},
        {log4cplus::DEBUG_LOG_LEVEL, false, {"10000 debug", "20000 info", "30000 warn"}},
        {log4cplus::DEBUG_LOG_LEVEL, true, {"20000 [SNAP] trace", "10000 debug", "20000 info", "30000 warn"}},
        {log4cplus::TRACE_LOG_LEVEL, true, {"0 trace", "10000 debug", "20000 info", "30000 warn"}},
        // A host logger that does not take INFO shows no snapshot lines.
        {log4cplus::WARN_LOG_LEVEL, false, {"30000 warn"}},
        {log4cplus::WARN_LOG_LEVEL, true, {"30000 warn"}},
        {log4cplus::ERROR_LOG_LEVEL, true, {}},
        // A level between the named ones counts as INFO, which that logger refuses, snapshot lines included.
        {25000, true, {"30000 warn"}},
    };
    for (const Case& c : cases) {
        qx::host::StandInHost caseHost;
        vantorb::g_zbNumaTunelogger = caseHost.Logger();
        caseHost.Logger().setLogLevel(c.hostLevel);
        SnapshotDue(c.due);
        const std::pair<LogLevel, const char*> lines[] = {
            {LOG_LEVEL_TRACE, "trace"}, {LOG_LEVEL_DEBUG, "debug"}, {LOG_LEVEL_INFO, "info"}, {LOG_LEVEL_WARN, "warn"}};
        for (const auto& [level, text] : lines) {
            // The channel's filter answers what the function then does, so the engine skips exactly the
            // lines that would be dropped.
            const size_t before = caseHost.LogLines().size();
            const bool writes = vantorb::HostWrites(level, true);
            vantorb::SnapFunc(level, text);
            EXPECT_EQ(writes, caseHost.LogLines().size() > before) << text;
        }
        EXPECT_EQ(Written(caseHost), c.written) << "host level " << c.hostLevel << (c.due ? ", due" : "");
    }
    LoggerCtl::GetInstance()->snapshot.Init(false, 0);
}

TEST_F(HostLogTest, NothingIsWrittenBeforeTheHostHandsOverItsLogger)
{
    vantorb::g_zbNumaTunelogger = log4cplus::Logger();
    SnapshotDue(true);
    vantorb::LogFunc(LOG_LEVEL_ERROR, "error");
    vantorb::SnapFunc(LOG_LEVEL_TRACE, "trace");
    vantorb::SnapFunc(LOG_LEVEL_ERROR, "error");
    vantorb::WriteHostLog(log4cplus::Logger(), vantorb::HOST_ERROR_LEVEL, "error");
    EXPECT_FALSE(vantorb::HostWrites(LOG_LEVEL_ERROR, false));
    EXPECT_FALSE(vantorb::HostWrites(LOG_LEVEL_TRACE, true));
    EXPECT_FALSE(vantorb::HostLogEnabled(log4cplus::Logger(), vantorb::HOST_FATAL_LEVEL));
    EXPECT_TRUE(vantorb::HostLogEnabled(host.Logger(), vantorb::HOST_TRACE_LEVEL));
    EXPECT_TRUE(host.LogLines().empty());
    LoggerCtl::GetInstance()->snapshot.Init(false, 0);
}

} // namespace
