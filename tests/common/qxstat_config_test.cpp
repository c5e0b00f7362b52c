/*
 * Tests the qxstat settings: their defaults, and the command-line parsers for port and address. On
 * bad input these parsers return code 1 with a message and leave the field as it was.
 */
#include "src/common/qxstat_config.h"

#include <gtest/gtest.h>

namespace
{

ParseInput Cmd(const std::string& arg)
{
    // A command-line stage input with an empty YAML node and the flag's argument.
    return {PARSE_STAGE_CMDLINE, YAML::Node(), arg};
}

} // namespace

TEST(QxStatConf, DefaultsAndValidation)
{
    QxStatConf conf;
    EXPECT_FALSE(conf.help);
    EXPECT_FALSE(conf.repeat);
    EXPECT_EQ(conf.exportType, EXPORT_TYPE_REPORT);
    EXPECT_EQ(conf.ip, "0.0.0.0");
    EXPECT_EQ(conf.port, 9101U);
    EXPECT_EQ(conf.IsValid().code, 0);
}

TEST(ParseQxstatPort, RangeAndForm)
{
    struct Case {
        const char* arg;
        int code;
        const char* msg;
        uint32_t port;
    };
    // The bounds 1 and 65535 are accepted. Zero, 65536 and non-numbers each get their own message,
    // and port keeps its default 9101.
    const Case cases[] = {
        {"1", 0, "", 1},
        {"65535", 0, "", 65535},
        {"0", 1, "cmdline error: port should be in range 1-65535 but now is 0\n", 9101},
        {"65536", 1, "cmdline error: port should be in range 1-65535 but now is 65536\n", 9101},
        {"abc", 1, "cmdline error: port should be a unsigned int value but now is abc\n", 9101},
    };
    for (const auto& c : cases) {
        QxStatConf conf;
        QxResult res = ParseQxstatPort(Cmd(c.arg), conf);
        EXPECT_EQ(res.code, c.code) << c.arg;
        EXPECT_EQ(res.msg, c.msg) << c.arg;
        EXPECT_EQ(conf.port, c.port) << c.arg;
    }
}

TEST(ParseQxstatIp, AcceptsAddressesOnly)
{
    QxStatConf conf;
    EXPECT_EQ(ParseQxstatIp(Cmd("::1"), conf).code, 0);
    EXPECT_EQ(conf.ip, "::1");
    // A host name is refused, not resolved, and ip keeps the earlier "::1".
    QxResult res = ParseQxstatIp(Cmd("localhost"), conf);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.msg, "cmdline error: ip should be a valid IPv4 or IPv6 address (e.g., 0.0.0.0, 127.0.0.1, ::1, or "
                       "2001:db8::1) but now is localhost\n");
    EXPECT_EQ(conf.ip, "::1");
}
