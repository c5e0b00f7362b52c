/*
 * Declares the option descriptions for two program kinds and the table that collects one kind's
 * options for getopt and for usage text. Each Option carries its short and long names, a set of
 * attributes, command-line and YAML help texts, and a parser into either Conf or QxStatConf. The
 * Get...Opt functions each return one such option. OptionInfo is built for one ConfigType and
 * holds the options together with the short-option string, the long-option array and the help
 * texts. Because the long-option records point into the option list, the table is neither copied
 * nor moved.
 */
#pragma once

#include "src/common/config.h"
#include "src/common/qxstat_config.h"

#include <getopt.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Each value names one attribute an Option may carry; SetAttr records a list of them in
// Option::attr and IsAttr tests one.
enum OptAttr : int {
    OPT_ATTR_CMD = 0,
    OPT_ATTR_SHORT = 1,
    OPT_ATTR_LONG = 2,
    OPT_ATTR_REQUIRED_ARG = 3,
    OPT_ATTR_OPTIONAL_ARG = 4,
    OPT_ATTR_YAML = 5,
    OPT_ATTR_RELOAD = 6,
    OPT_ATTR_RUN_ALONE = 7,
    OPT_ATTR_VANTORB = 8,
    OPT_ATTR_QXSTAT = 9
};

// Selects which program kind's option set an OptionInfo is built for.
enum ConfigType : int { CONFIG_TYPE_TARVELIN = 0, CONFIG_TYPE_QXSTAT = 1 };

using ConfParser = std::function<QxResult(const ParseInput&, Conf&)>;
using QxstatParser = std::function<QxResult(const ParseInput&, QxStatConf&)>;

// One option: its names, where it may be set, its help texts and its value parser.
struct Option {
    std::string name;
    int id = 0;
    std::string longOpt;
    std::string param;
    std::string helpInfo;
    std::string yamlInfo;
    // Attributes as set through SetAttr; read them with IsAttr rather than testing bits here
    // directly.
    uint64_t attr = 0;
    ConfParser parser;
    QxstatParser qxstatParser;

    Option(const std::string& name, int id, const std::string& longOpt, const std::string& param);
    void SetAttr(std::vector<OptAttr> attrs);
    bool IsAttr(OptAttr a) const;
    QxResult AttrValid() const;
    std::string GetAttrStr() const;
    std::string FormatHelpInfo() const;
    std::string FormatYamlInfo() const;
};

Option GetPolicyOpt();
Option GetSamplingIntervalOpt();
Option GetSamplingTimesOpt();
Option GetSpePeriodOpt();
Option GetLogLevelOpt();
Option GetWatchdogTimeoutOpt();
Option GetLogFileOpt();
Option GetSnapshotIntervalOpt();
Option GetMetricsOpt();
Option GetTuneModeOpt();
Option GetLoadAlgOpt();
Option GetSocketOpt();
Option GetSmtAlgOpt();
Option GetIrqOpt();
Option GetShowHelpOpt();
Option GetClusterScheduleOpt();
Option GetShowVersionOpt();
Option GetWhitelistOpt();
Option GetBlacklistOpt();
Option GetGroupOpt();
Option GetMinNumaScoreOpt();
Option GetMaxNumaScoreOpt();
Option GetMinRxOpsPerMsOpt();
Option GetNumaRatioOpt();
Option GetPageReserveOpt();
Option GetPreciseLoadOpt();
Option GetMemMigAggregationOpt();
Option GetMemBalanceOpt();
Option GetReloadOpt();
Option GetProcessOpt();

Option GetQxstatExportTypeOpt();
Option GetQxstatHelpOpt();
Option GetQxstatRepeatOpt();
Option GetQxstatIpOpt();
Option GetQxstatPortOpt();

// The option table of one program kind with its getopt tables and usage texts. The long-option
// records point into `options`, so the table is built in place and never copied or moved.
class OptionInfo
{
public:
    explicit OptionInfo(const ConfigType& type);
    OptionInfo(const OptionInfo&) = delete;
    OptionInfo& operator=(const OptionInfo&) = delete;

    std::vector<Option> GetAllOptions() const { return options; }
    // The copy's name pointers still refer to strings held in this object's options, so the
    // returned array is usable only while this OptionInfo lives.
    std::vector<struct option> GetLongOptArray() const { return longOpts; }
    std::string GetShortOpt() const { return shortOpts; }

    std::string GetHelpInfo(bool isPlugin, HelpType type) const;
    std::string GetConfInfo(const Conf& conf) const;
    std::string GetQxstatConfInfo(const QxStatConf& conf) const;

private:
    void InitTarvelinOptions();
    void InitQxstatOptions();
    void InitShortOpt();
    void InitLongOpts();
    std::string InitHelpInfo(bool isPlugin, HelpType type) const;
    std::string InitQxstatHelpInfo() const;

    // Must not grow or shrink once longOpts is built, since a vector reallocation would leave the
    // long-option name pointers dangling.
    std::vector<Option> options;
    std::vector<struct option> longOpts;
    std::string shortOpts;
    // Help texts are kept separately for the command line and for YAML, each in a plain and a
    // plugin form.
    std::string cmdHelpInfo;
    std::string yamlHelpInfo;
    std::string pluginCmdHelpInfo;
    std::string pluginYamlHelpInfo;
};

std::vector<std::string> SplitByNewline(const std::string& text);

// Joins the values with ", " inside brackets using each element's operator<<, e.g. {1, 2, 3} gives
// "[1, 2, 3]"; an empty vector gives "[]".
template <typename T> std::string GetVectorInfo(const std::vector<T>& values)
{
    std::ostringstream os;
    for (const auto& v : values) {
        if (!os.str().empty()) {
            os << ", ";
        }
        os << v;
    }
    return "[" + os.str() + "]";
}
