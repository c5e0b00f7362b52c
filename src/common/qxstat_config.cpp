/*
 * Reads the viewer's ip and port options from parse input, checks each, and writes it into the
 * configuration only when it is valid; an option not given keeps its default.
 */
#include "src/common/qxstat_config.h"

#include "src/common/util.h"

QxResult QxStatConf::IsValid() const
{
    // Accepts every configuration, because the ip and port parsers have already refused bad
    // values.
    return {};
}

QxResult ParseQxstatIp(const ParseInput& input, QxStatConf& conf)
{
    std::string text;
    QxResult res = CommonGetString(input, "ip", text);
    // A failed lookup, or YAML_WITHOUT_OPT for an option not given, is returned as is and leaves
    // conf.ip untouched.
    if (res.code != 0 || res.msg == YAML_WITHOUT_OPT) {
        return res;
    }
    if (!IsValidIpAddress(text)) {
        return {1, StageErrorPrefix(input.stage) +
                       "ip should be a valid IPv4 or IPv6 address (e.g., 0.0.0.0, 127.0.0.1, ::1, or 2001:db8::1) but "
                       "now is " +
                       text + "\n"};
    }
    conf.ip = text;
    return {};
}

QxResult ParseQxstatPort(const ParseInput& input, QxStatConf& conf)
{
    uint32_t port = 0;
    QxResult res = CommonParseUint(input, "port", port);
    if (res.code != 0 || res.msg == YAML_WITHOUT_OPT) {
        return res;
    }
    if (!IsValidPort(port)) {
        return {1, StageErrorPrefix(input.stage) + "port should be in range 1-65535 but now is " +
                       std::to_string(port) + "\n"};
    }
    conf.port = port;
    return {};
}
