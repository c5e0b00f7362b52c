#pragma once

#include "src/common/config.h"

#include <cstdint>
#include <string>

// The metrics viewer's configuration.
struct QxStatConf {
    std::string confInfo;
    std::string helpInfo;
    std::string versionInfo;
    bool help = false;
    bool repeat = false;
    ExportType exportType = EXPORT_TYPE_REPORT;
    std::string ip = "0.0.0.0";
    uint32_t port = 9101;

    QxResult IsValid() const;
};

QxResult ParseQxstatIp(const ParseInput& input, QxStatConf& conf);
QxResult ParseQxstatPort(const ParseInput& input, QxStatConf& conf);
