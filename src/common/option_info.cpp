/*
 * Builds the option tables for the daemon and for qxstat, and renders help text, sample YAML and a
 * dump of parsed settings from them. Each Get…Opt function builds one Option with its attributes,
 * help text, YAML text and parser, and OptionInfo's constructor collects one tool's list.
 * InitShortOpt must run before InitLongOpts, because it renumbers the ids that the long-option
 * table copies. The help strings are built once from the finished list, and the long-option table
 * points into the list's strings, so the list must stay unchanged afterwards.
 */
#include "src/common/option_info.h"

#include <utility>

namespace
{

// Ids from here up are above every character code, so they never clash with a short-option letter;
// AttrValid requires an id below this exactly when the option has a short form.
const int LONG_ONLY_ID = 1000;
// Help rows pad the option head to this column before the text; a longer head puts the text on the
// next line at this column.
const size_t HELP_HEAD_WIDTH = 35;
// Continuation lines of a help entry start at this column plus the width of the "attr:…, " prefix.
const size_t HELP_CONTINUATION_INDENT = 39;
// Upper bound shown in the snapshot-interval help text.
const uint32_t SNAPSHOT_INTERVAL_MAX = 86400;
const char* const HOST_PROJECT_URL = "https://www.vantorb.org/projects/vantorb";

using A = OptAttr;
// Short aliases so the attribute lists of the option builders below fit on one line.
const A CMD = OPT_ATTR_CMD;
const A SHORT = OPT_ATTR_SHORT;
const A LONG = OPT_ATTR_LONG;
const A REQ = OPT_ATTR_REQUIRED_ARG;
const A YAML_ = OPT_ATTR_YAML;
const A RELOAD = OPT_ATTR_RELOAD;
const A ALONE = OPT_ATTR_RUN_ALONE;
const A PLUGIN = OPT_ATTR_VANTORB;
const A QXSTAT = OPT_ATTR_QXSTAT;

// Renders a bound or default for the help strings, e.g. 86400 becomes "86400".
std::string Num(uint32_t v)
{
    return std::to_string(v);
}

// Every option builder below goes through this: the option is built, its help and YAML text set,
// and each listed attribute turned into a bit.
Option MakeOption(const std::string& name, int id, const std::string& longOpt, const std::string& param,
                  const std::string& help, const std::string& yaml, std::vector<OptAttr> attrs)
{
    Option opt(name, id, longOpt, param);
    opt.helpInfo = help;
    opt.yamlInfo = yaml;
    opt.SetAttr(std::move(attrs));
    return opt;
}

// Options of the daemon: the parser fills a field of Conf from one parsed input.
Option MakeConfOption(const std::string& name, int id, const std::string& longOpt, const std::string& param,
                      const std::string& help, const std::string& yaml, std::vector<OptAttr> attrs, ConfParser parser)
{
    Option opt = MakeOption(name, id, longOpt, param, help, yaml, std::move(attrs));
    opt.parser = std::move(parser);
    return opt;
}

// Options of qxstat: these have no YAML text, so FormatYamlInfo returns an empty string for them.
Option MakeQxstatOption(const std::string& name, int id, const std::string& longOpt, const std::string& param,
                        const std::string& help, std::vector<OptAttr> attrs, QxstatParser parser)
{
    Option opt = MakeOption(name, id, longOpt, param, help, "", std::move(attrs));
    opt.qxstatParser = std::move(parser);
    return opt;
}

// The dump must never throw: a value outside its text map (only possible for a record not filled
// by the parsers) is written as its number.
template <typename K> std::string TextOf(const std::map<K, std::string>& texts, K key)
{
    // The key is widened to long long, so both enum and bool keys print as plain numbers.
    auto it = texts.find(key);
    return it == texts.end() ? std::to_string(static_cast<long long>(key)) : it->second;
}

// Only the 52 ASCII letters count; any other id, such as LONG_ONLY_ID, is renumbered by
// InitShortOpt.
bool IsAsciiLetter(int id)
{
    return (id >= 'a' && id <= 'z') || (id >= 'A' && id <= 'Z');
}

} // namespace

// ---- Option

Option::Option(const std::string& name, int id, const std::string& longOpt, const std::string& param)
    : name(name), id(id), longOpt(longOpt), param(param)
{
}

// Each attribute sets one bit of attr; bits already set stay set, and a repeated attribute changes
// nothing.
void Option::SetAttr(std::vector<OptAttr> attrs)
{
    for (OptAttr a : attrs) {
        attr |= static_cast<uint64_t>(1U << a);
    }
}

bool Option::IsAttr(OptAttr a) const
{
    return (attr & static_cast<uint64_t>(1U << a)) != 0;
}

// Checks run in a fixed order and the first failing one gives the message. Example:
// watchdog-timeout has only YAML and RUN_ALONE, so it has no command-line form, its id must be
// 1000 or more, and YAML is what keeps it valid. Returns a default result only when every check
// passes.
QxResult Option::AttrValid() const
{
    bool cmd = IsAttr(OPT_ATTR_CMD);
    bool shortOpt = IsAttr(OPT_ATTR_SHORT);
    bool longForm = IsAttr(OPT_ATTR_LONG);
    bool req = IsAttr(OPT_ATTR_REQUIRED_ARG);
    bool opt = IsAttr(OPT_ATTR_OPTIONAL_ARG);
    if (attr == 0) {
        return {1, "attr is 0"};
    }
    if (cmd && !shortOpt && !longForm) {
        return {1, "cmd without short or long opt"};
    }
    if (!cmd && (shortOpt || longForm || req || opt)) {
        return {1, "no cmd but with short or long opt"};
    }
    if (req && opt) {
        return {1, "cmd with required and optional params"};
    }
    if ((shortOpt && id >= LONG_ONLY_ID) || (!shortOpt && id < LONG_ONLY_ID)) {
        return {1, "short opt invalid"};
    }
    if (longForm && longOpt.empty()) {
        return {1, "long opt invalid"};
    }
    if (IsAttr(OPT_ATTR_RELOAD) && !IsAttr(OPT_ATTR_YAML)) {
        return {1, "no supportyaml but with reload opt"};
    }
    if (!IsAttr(OPT_ATTR_RUN_ALONE) && !IsAttr(OPT_ATTR_VANTORB) && !IsAttr(OPT_ATTR_QXSTAT)) {
        return {1, "no support run alone or vantorb or qxstat"};
    }
    if (!cmd && !IsAttr(OPT_ATTR_YAML)) {
        return {1, "without cmd or yaml"};
    }
    return {};
}

std::string Option::GetAttrStr() const
{
    // qxstat's entries carry no attribute prefix in their help.
    if (IsAttr(OPT_ATTR_QXSTAT)) {
        return "";
    }
    // Letters come in the order c, y, r: log-level, with CMD, YAML and RELOAD, gives "attr:cyr".
    std::string s = "attr:";
    if (IsAttr(OPT_ATTR_CMD)) {
        s += "c";
    }
    if (IsAttr(OPT_ATTR_YAML)) {
        s += "y";
    }
    if (IsAttr(OPT_ATTR_RELOAD)) {
        s += "r";
    }
    return s;
}

// The head is four spaces, then "-x, " or four more spaces, then "--long" and the parameter when
// it takes one. Example: "    -p, --policy" is 16 characters, so 19 spaces pad it to 35, then
// "attr:cy, " and the first help line follow; later lines start at 9 + 39 = 48 spaces.
std::string Option::FormatHelpInfo() const
{
    std::string head = "    ";
    head += IsAttr(OPT_ATTR_SHORT) ? std::string("-") + static_cast<char>(id) + ", " : std::string("    ");
    if (IsAttr(OPT_ATTR_LONG)) {
        head += "--" + longOpt;
    }
    if (IsAttr(OPT_ATTR_REQUIRED_ARG) || IsAttr(OPT_ATTR_OPTIONAL_ARG)) {
        head += " " + param;
    }
    std::vector<std::string> lines = SplitByNewline(helpInfo);
    // With no help text the head is returned alone, with no newline after it.
    if (lines.empty()) {
        return head;
    }
    std::string attrStr = GetAttrStr();
    std::string prefix = attrStr.empty() ? "" : attrStr + ", ";
    std::string block = head;
    if (head.size() <= HELP_HEAD_WIDTH) {
        block.append(HELP_HEAD_WIDTH - head.size(), ' ');
    } else {
        block += "\n" + std::string(HELP_HEAD_WIDTH, ' ');
    }
    block += prefix + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        block += std::string(prefix.size() + HELP_CONTINUATION_INDENT, ' ') + lines[i] + "\n";
    }
    return block;
}

// The first YAML line follows "longOpt: " and each further line becomes a "    # " comment.
// Example: the group text gives "group: # process affinity group" and then "    # - [process1,
// process2, ...]". An empty YAML text yields nothing, which keeps an option out of the YAML help.
std::string Option::FormatYamlInfo() const
{
    std::vector<std::string> lines = SplitByNewline(yamlInfo);
    if (lines.empty()) {
        return "";
    }
    std::string block = longOpt + ": " + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        block += "    # " + lines[i] + "\n";
    }
    return block;
}

// A final newline adds no empty last line, while "a\n\nb" keeps the empty middle line; an empty
// text gives an empty vector.
std::vector<std::string> SplitByNewline(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// ---- The daemon's and plug-in's options

Option GetPolicyOpt()
{
    // The same text is the command-line help and, after the placeholder and " # ", the YAML
    // comment, so the YAML line reads "policy: <base|cgroup> # algorithm policy. …".
    const std::string help = "algorithm policy. Support two policies(base, cgroup), default is base.\n";
    return MakeConfOption(
        "PolicyOpt", 'p', "policy", "", help, "<base|cgroup> # " + help, {CMD, SHORT, LONG, REQ, YAML_, ALONE},
        [](const ParseInput& in, Conf& c) { return CommonParseEnum(in, "policy", g_policyMap, c.policy); });
}

Option GetSamplingIntervalOpt()
{
    // The bounds and default are read from the range constants and g_defaultConf when the option
    // is built, so the help follows any change to them.
    const std::string help = "every sampling interval n msec, range is [" + Num(SAMPLING_INTERVAL_MIN) + ", " +
                             Num(SAMPLING_INTERVAL_MAX) + "], default is " + Num(g_defaultConf.samplingInterval) + "\n";
    return MakeConfOption("IntervalOpt", 'i', "sampling-interval", "<n>", help, "<n> # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseUint(in, "sampling-interval", c.samplingInterval);
                          });
}

Option GetSamplingTimesOpt()
{
    const std::string help = "every optimizing have n times sampling, range is [" + Num(SAMPLING_TIMES_MIN) + ", " +
                             Num(SAMPLING_TIMES_MAX) + "] default is " + Num(g_defaultConf.samplingTimes) + "\n";
    return MakeConfOption("SamplingTimesOpt", 't', "sampling-times", "<n>", help, "<n> # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseUint(in, "sampling-times", c.samplingTimes);
                          });
}

Option GetSpePeriodOpt()
{
    const std::string help = "spe period for sampling, range is [" + Num(SPE_PERIOD_MIN) + ", " +
                             Num(UINT32_MAX_VALUE) + "], default is " + Num(g_defaultConf.spePeriod) + "\n";
    return MakeConfOption("SpePeriodOpt", 's', "spe-period", "<n>", help, "<n> # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE},
                          [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "spe-period", c.spePeriod); });
}

Option GetLogLevelOpt()
{
    // The only daemon option with RELOAD, matching the reload option's help, which names log-level
    // as the one option that supports reload.
    const std::string help = "log level, level can be [trace, debug, info, warn, error, fatal], default is info\n";
    return MakeConfOption("LogLevelOpt", 'l', "log-level", "<level>", help, "<level> # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, RELOAD, ALONE}, [](const ParseInput& in, Conf& c) {
                              return CommonParseEnum(in, "log-level", g_logLevelMap, c.logLevel);
                          });
}

Option GetWatchdogTimeoutOpt()
{
    // Having no help text and no CMD, this option appears only in the YAML help.
    const std::string yaml = "<n> watchdog timeout(seconds), range is [" + Num(WATCHDOG_TIMEOUT_MIN) + ", " +
                             Num(WATCHDOG_TIMEOUT_MAX) + "] default is " + Num(g_defaultConf.watchdogTimeout) + "\n";
    return MakeConfOption(
        "WatchdogTimeoutOpt", LONG_ONLY_ID, "watchdog-timeout", "<n>", "", yaml, {YAML_, ALONE},
        [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "watchdog-timeout", c.watchdogTimeout); });
}

Option GetLogFileOpt()
{
    // Without YAML or the plug-in attribute, it shows only in the standalone command-line help and
    // never in a YAML listing.
    const std::string help = "log file, suggest use /var/log/tarvelin/tarvelin.log or stdout, default is stdout\n";
    return MakeConfOption("LogFileOpt", LONG_ONLY_ID, "log-file", "<file>", help, "<file> # " + help,
                          {CMD, LONG, REQ, ALONE},
                          [](const ParseInput& in, Conf& c) { return CommonGetString(in, "log-file", c.logFile); });
}

Option GetSnapshotIntervalOpt()
{
    // The range starts at 0 because 0 switches snapshots off.
    const std::string help = "every n tune period will record a snapshot, range is [0, " + Num(SNAPSHOT_INTERVAL_MAX) +
                             "], default is " + Num(g_defaultConf.snapshotInterval) + ", 0 means disable\n";
    return MakeConfOption("SnapshotIntervalOpt", LONG_ONLY_ID, "snapshot-interval", "<n>", help, "<n> # " + help,
                          {CMD, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseUint(in, "snapshot-interval", c.snapshotInterval);
                          });
}

Option GetMetricsOpt()
{
    // CMD and LONG without REQ: the long-option table marks it as taking no argument, and the
    // parameter in the call is not printed in the help.
    const std::string help = "enable metrics and you can use qxstat to export metrics, default is true\n";
    return MakeConfOption("MetricsOpt", LONG_ONLY_ID, "metrics", "<true|false>", help, "<true|false> # " + help,
                          {CMD, LONG, YAML_, ALONE, PLUGIN},
                          [](const ParseInput& in, Conf& c) { return CommonParseBool(in, "metrics", c.metrics); });
}

Option GetTuneModeOpt()
{
    // Each extra help line becomes a continuation row in the help and a "    # " comment line in
    // the YAML help.
    const std::string help = "tune mode, mode can be [b, t, p], default is b\nb: migrate page and thread\n"
                             "t: migrate thread only\np: migrate page only\n";
    return MakeConfOption("TuneModeOpt", 'm', "tune-mode", "<mode>", help, "<mode> # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseEnum(in, "tune-mode", g_tuneModeMap, c.tuneMode);
                          });
}

Option GetLoadAlgOpt()
{
    const std::string help = "load way, can be [b, c], default is b\nb: balance the load of threads on all numa nodes\n"
                             "c: centralize processes to fewer numas based on load \n";
    return MakeConfOption(
        "LoadAlgOpt", 'w', "load-way", "<alg>", help, "<alg> # " + help, {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseEnum(in, "load-way", g_loadWayMap, c.loadWay); });
}

Option GetSocketOpt()
{
    // The default is printed through g_boolMap, so the help reads "true" or "false" instead of 1
    // or 0.
    const std::string help =
        "bind-socket mode, can be [true, false], default is " + g_boolMap.at(g_defaultConf.bindSocket) + "\n";
    // No CMD: the option can only be set through YAML.
    return MakeConfOption(
        "SocketOpt", LONG_ONLY_ID, "bind-socket", "", help, "<true|false> # " + help, {YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseBool(in, "bind-socket", c.bindSocket); });
}

Option GetSmtAlgOpt()
{
    const std::string help = "smt mode, can be [off, phy-first], default is " + g_smtAlgMap.at(g_defaultConf.smt) +
                             "\noff: disable smt\nphy-first: migrate threads to physical cores first, may limit load\n";
    return MakeConfOption("SmtAlgOpt", LONG_ONLY_ID, "smt", "<alg>", help, "<alg> # " + help,
                          {CMD, LONG, REQ, YAML_, ALONE, PLUGIN},
                          [](const ParseInput& in, Conf& c) { return CommonParseEnum(in, "smt", g_smtAlgMap, c.smt); });
}

Option GetIrqOpt()
{
    const std::string help = "irq mode, can be [o, s], default is " + g_irqAlgMap.at(g_defaultConf.irq) +
                             "\no: disable irq tune\ns: soft irq tune for network\n";
    return MakeConfOption("IrqTuneOpt", LONG_ONLY_ID, "irq", "<mode>", help, "<mode> # " + help,
                          {CMD, LONG, REQ, YAML_, ALONE},
                          [](const ParseInput& in, Conf& c) { return CommonParseEnum(in, "irq", g_irqAlgMap, c.irq); });
}

Option GetShowHelpOpt()
{
    // Its empty YAML text keeps it out of the YAML help, while its parser stores the requested
    // help type in Conf.
    return MakeConfOption(
        "ShowHelpOpt", 'h', "help", "<type>", "show help info, type can be [cmd, yaml], default is cmd\n", "",
        {CMD, SHORT, LONG, REQ, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseEnum(in, "help", g_helpTypeMap, c.showHelp); });
}

Option GetClusterScheduleOpt()
{
    const std::string help = "enable cluster schedule, default is false. Only support policy=cgroup\n";
    return MakeConfOption("ClusterScheduleOpt", LONG_ONLY_ID, "cluster-schedule", "", help, "<true|false> # " + help,
                          {CMD, LONG, YAML_, ALONE}, [](const ParseInput& in, Conf& c) {
                              return CommonParseBool(in, "cluster-schedule", c.clusterSchedule);
                          });
}

Option GetShowVersionOpt()
{
    // The parser ignores its input and only raises the showVersion flag.
    return MakeConfOption("ShowVersionOpt", 'v', "version", "", "show version info\n", "",
                          {CMD, SHORT, LONG, ALONE, PLUGIN}, [](const ParseInput&, Conf& c) {
                              c.showVersion = true;
                              return QxResult{};
                          });
}

Option GetWhitelistOpt()
{
    // The YAML placeholder "[]" shows that the value is a list in the file, where on the command
    // line it is one comma-split argument.
    const std::string help =
        "only migrate process in the list, regexp list split by comma, if not set, migrate all process.\n";
    return MakeConfOption("WhitelistOpt", 'W', "whitelist", "<process name list>", help, "[] # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseRegexesSet(in, "whitelist", c.whitelist);
                          });
}

Option GetBlacklistOpt()
{
    const std::string help =
        "do not migrate process in the list, regexp list split by comma, priority higher than whitelist.\n";
    return MakeConfOption("BlacklistOpt", 'b', "blacklist", "<process name list>", help, "[] # " + help,
                          {CMD, SHORT, LONG, REQ, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseRegexesSet(in, "blacklist", c.blacklist);
                          });
}

Option GetGroupOpt()
{
    // No help text and no CMD: only the YAML help shows it, with every line of its text written as
    // a YAML comment.
    return MakeConfOption("GroupOpt", LONG_ONLY_ID, "group", "", "",
                          "# process affinity group\n- [process1, process2, ...]\n", {YAML_, ALONE, PLUGIN},
                          ParseCfgGroup);
}

Option GetMinNumaScoreOpt()
{
    // The bounds shown come from NUMA_SCORE_MAX and g_defaultConf.
    const std::string yaml = "<n> # min numa score, range is [0 ," + Num(NUMA_SCORE_MAX) + "], default is " +
                             Num(g_defaultConf.minNumaScore) + "\n";
    return MakeConfOption(
        "MinNumaScoreOpt", LONG_ONLY_ID, "min-numa-score", "<n>", "", yaml, {YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "min-numa-score", c.minNumaScore); });
}

Option GetMaxNumaScoreOpt()
{
    const std::string yaml = "<n> # max numa score, range is [0, " + Num(NUMA_SCORE_MAX) + "], default is " +
                             Num(g_defaultConf.maxNumaScore) + "\n";
    return MakeConfOption(
        "MaxNumaScoreOpt", LONG_ONLY_ID, "max-numa-score", "<n>", "", yaml, {YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "max-numa-score", c.maxNumaScore); });
}

Option GetMinRxOpsPerMsOpt()
{
    const std::string yaml = "<n> # min rx ops per ms, default is " + Num(g_defaultConf.minRxOpsPerMs) + "\n";
    return MakeConfOption(
        "MinRxOpsPerMsOpt", LONG_ONLY_ID, "min-rx-ops-per-ms", "<n>", "", yaml, {YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "min-rx-ops-per-ms", c.minRxOpsPerMs); });
}

Option GetNumaRatioOpt()
{
    // Parsed by ParseCfgNumaRatio instead of a common parser, since its value is a list of
    // per-node entries.
    return MakeConfOption("NumaRatioOpt", LONG_ONLY_ID, "numa-ratio", "", "",
                          "[] # process initial load distribution for each node\n", {YAML_, ALONE, PLUGIN},
                          ParseCfgNumaRatio);
}

Option GetPageReserveOpt()
{
    const std::string help = "page reserve, range is [0, " + Num(UINT32_MAX_VALUE) + "], default is " +
                             Num(g_defaultConf.pageReserve) + "\n";
    return MakeConfOption(
        "PageReserveOpt", LONG_ONLY_ID, "page-reserve", "<n>", help, "<n> # " + help, {YAML_, ALONE, PLUGIN},
        [](const ParseInput& in, Conf& c) { return CommonParseUint(in, "page-reserve", c.pageReserve); });
}

Option GetPreciseLoadOpt()
{
    const std::string help = "load control precisely\n";
    return MakeConfOption("PreciseLoadOpt", LONG_ONLY_ID, "precise-load", "", help, "<true|false> # " + help,
                          {CMD, LONG, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseBool(in, "precise-load", c.preciseLoad);
                          });
}

Option GetMemMigAggregationOpt()
{
    const std::string help = "process memory aggregate by numa\n";
    return MakeConfOption("MemMigAggregationOpt", LONG_ONLY_ID, "mem-numa-aggregation", "", help,
                          "<true|false> # " + help, {CMD, LONG, YAML_, ALONE, PLUGIN},
                          [](const ParseInput& in, Conf& c) {
                              return CommonParseBool(in, "mem-numa-aggregation", c.memNumaAggregation);
                          });
}

Option GetMemBalanceOpt()
{
    const std::string help = "process memory average by numa\n";
    return MakeConfOption("MemBalanceOpt", LONG_ONLY_ID, "mem-balance", "", help, "<true|false> # " + help,
                          {CMD, LONG, YAML_, ALONE, PLUGIN}, [](const ParseInput& in, Conf& c) {
                              return CommonParseBool(in, "mem-balance", c.memBalance);
                          });
}

Option GetReloadOpt()
{
    // Command line only: no YAML text, so it never shows in the YAML help, and without the plug-in
    // attribute it is missing from the plug-in's help.
    return MakeConfOption("ReloadOpt", LONG_ONLY_ID, "reload", "", "reload yaml config, only support log-level\n", "",
                          {CMD, LONG, ALONE},
                          [](const ParseInput& in, Conf& c) { return CommonParseBool(in, "reload", c.reload); });
}

Option GetProcessOpt()
{
    // Each line after the first becomes a "    # " line, so the whole example entry is printed as
    // comments under "process: # process config".
    const std::string yaml =
        "# process config\n"
        "- name: process1 # process name, /proc/pid/comm\n"
        "  params-regex: \"\" # process params regex, /proc/pid/cmdline\n"
        "  algorithm: \"\" # process algorithm, support [MigrateThreadsToOneNode, BalanceProcNum, "
        "MigrateThreadsToOneSocketAuto, MigrateThreadsToOneSocketFixed]\n"
        "  migrate-all-memory: \"\" # migrate all memory, support [true, false]\n"
        "  default-mig-mem-node: \"\" # default migrate memory node, support [0, numa_node_num - 1]\n"
        "  net-affinity: \"\" # process net affinity, set net interface name \n";
    return MakeConfOption("ProcOpt", LONG_ONLY_ID, "process", "", "", yaml, {YAML_, ALONE, PLUGIN}, ParseCfgProcess);
}

// ---- qxstat's options

Option GetQxstatExportTypeOpt()
{
    // Parsed against g_qxstatExportTypeMap into exportType; GetQxstatConfInfo prints ip and port
    // only for one of its values.
    return MakeQxstatOption("QxstatExportTypeOpt", 'e', "export", "<type>",
                            "qxstat export type, support [report, csv, node_exporter]\n",
                            {CMD, SHORT, LONG, REQ, QXSTAT}, [](const ParseInput& in, QxStatConf& c) {
                                return CommonParseEnum(in, "export", g_qxstatExportTypeMap, c.exportType);
                            });
}

Option GetQxstatHelpOpt()
{
    return MakeQxstatOption("QxstatHelpOpt", 'h', "help", "", "show qxstat help info\n", {CMD, SHORT, LONG, QXSTAT},
                            [](const ParseInput& in, QxStatConf& c) { return CommonParseBool(in, "help", c.help); });
}

Option GetQxstatRepeatOpt()
{
    // The parser ignores its input and sets repeat.
    return MakeQxstatOption("QxstatRepeatOpt", LONG_ONLY_ID, "repeat", "", "qxstat repeat and exit\n",
                            {CMD, LONG, QXSTAT}, [](const ParseInput&, QxStatConf& c) {
                                c.repeat = true;
                                return QxResult{};
                            });
}

Option GetQxstatIpOpt()
{
    // Address and port use their own parsers instead of the common ones.
    return MakeQxstatOption("QxstatIpOpt", LONG_ONLY_ID, "ip", "<ip_address>",
                            "Prometheus exporter IP address, supports IPv4 (default: 0.0.0.0)\n",
                            {CMD, LONG, REQ, QXSTAT}, ParseQxstatIp);
}

Option GetQxstatPortOpt()
{
    return MakeQxstatOption("QxstatPortOpt", LONG_ONLY_ID, "port", "<port>",
                            "Prometheus exporter port (default: 9101, range: 1-65535)\n", {CMD, LONG, REQ, QXSTAT},
                            ParseQxstatPort);
}

// ---- OptionInfo

OptionInfo::OptionInfo(const ConfigType& type)
{
    // Any other config type leaves every table and help string empty.
    if (type == CONFIG_TYPE_TARVELIN) {
        InitTarvelinOptions();
    } else if (type == CONFIG_TYPE_QXSTAT) {
        InitQxstatOptions();
    }
}

void OptionInfo::InitTarvelinOptions()
{
    // The order here is the order of the help text, of the short-option string and of the ids
    // handed out to long-only options.
    options = {
        GetPolicyOpt(),
        GetSamplingIntervalOpt(),
        GetSamplingTimesOpt(),
        GetSpePeriodOpt(),
        GetLogLevelOpt(),
        GetWatchdogTimeoutOpt(),
        GetLogFileOpt(),
        GetSnapshotIntervalOpt(),
        GetMetricsOpt(),
        GetTuneModeOpt(),
        GetLoadAlgOpt(),
        GetSocketOpt(),
        GetSmtAlgOpt(),
        GetIrqOpt(),
        GetShowHelpOpt(),
        GetClusterScheduleOpt(),
        GetShowVersionOpt(),
        GetWhitelistOpt(),
        GetBlacklistOpt(),
        GetGroupOpt(),
        GetMinNumaScoreOpt(),
        GetMaxNumaScoreOpt(),
        GetMinRxOpsPerMsOpt(),
        GetNumaRatioOpt(),
        GetPageReserveOpt(),
        GetPreciseLoadOpt(),
        GetMemMigAggregationOpt(),
        GetMemBalanceOpt(),
        GetReloadOpt(),
        GetProcessOpt(),
    };
    // InitShortOpt must come first: it renumbers the ids that InitLongOpts copies into the
    // long-option table.
    InitShortOpt();
    InitLongOpts();
    // All four help texts are built once here, and GetHelpInfo returns copies of them.
    cmdHelpInfo = InitHelpInfo(false, HELP_TYPE_CMD);
    yamlHelpInfo = InitHelpInfo(false, HELP_TYPE_YAML);
    pluginCmdHelpInfo = InitHelpInfo(true, HELP_TYPE_CMD);
    pluginYamlHelpInfo = InitHelpInfo(true, HELP_TYPE_YAML);
}

void OptionInfo::InitQxstatOptions()
{
    options = {GetQxstatExportTypeOpt(), GetQxstatHelpOpt(), GetQxstatRepeatOpt(), GetQxstatIpOpt(),
               GetQxstatPortOpt()};
    InitShortOpt();
    InitLongOpts();
    // Only the command-line help exists for qxstat; the plug-in and YAML help strings stay empty.
    cmdHelpInfo = InitQxstatHelpInfo();
}

void OptionInfo::InitShortOpt()
{
    // Each option whose id is not a letter gets the next free number from 1000 on. Example: in the
    // daemon's list watchdog-timeout becomes 1000, log-file 1001, snapshot-interval 1002 and so on
    // in list order.
    int next = LONG_ONLY_ID;
    for (auto& opt : options) {
        if (!IsAsciiLetter(opt.id)) {
            opt.id = next++;
        }
    }
    shortOpts.clear();
    for (const auto& opt : options) {
        if (!opt.IsAttr(OPT_ATTR_SHORT)) {
            continue;
        }
        // Built in getopt's format: ":" after a letter means a required argument and "::" an
        // optional one. The daemon's list gives "p:i:t:s:l:m:w:h:vW:b:" and qxstat's gives "e:h".
        shortOpts += static_cast<char>(opt.id);
        if (opt.IsAttr(OPT_ATTR_REQUIRED_ARG)) {
            shortOpts += ":";
        } else if (opt.IsAttr(OPT_ATTR_OPTIONAL_ARG)) {
            shortOpts += "::";
        }
    }
}

void OptionInfo::InitLongOpts()
{
    for (const auto& opt : options) {
        // Only options with CMD go into the table; YAML-only options cannot be given on the
        // command line.
        if (!opt.IsAttr(OPT_ATTR_CMD)) {
            continue;
        }
        int hasArg = opt.IsAttr(OPT_ATTR_REQUIRED_ARG)   ? required_argument
                     : opt.IsAttr(OPT_ATTR_OPTIONAL_ARG) ? optional_argument
                                                         : no_argument;
        // The name points into the option's own string and the null flag makes getopt_long return
        // the id, so the options list must not change after this.
        longOpts.push_back({opt.longOpt.c_str(), hasArg, nullptr, opt.id});
    }
    // getopt_long stops at this all-zero entry.
    longOpts.push_back({nullptr, 0, nullptr, 0});
}

std::string OptionInfo::InitHelpInfo(bool isPlugin, HelpType type) const
{
    // The standalone help lists options marked RUN_ALONE and the plug-in help lists options
    // carrying the plug-in attribute.
    const OptAttr mode = isPlugin ? OPT_ATTR_VANTORB : OPT_ATTR_RUN_ALONE;
    std::string text;
    if (type == HELP_TYPE_CMD) {
        text += isPlugin ? "Usage: vantorb -e dizi_zoru_mem_access -cmd \"[options][<param>]\"\n"
                         : "Usage: tarvelin [options][<param>]\n";
        text += "   or vim " + TARVELIN_YAML + " and set options\n";
        text += " attr:c => support conf by cmdline, y => support conf by yaml, r => support reload yaml online\n";
        text += "Options:\n";
        for (const auto& opt : options) {
            // An option must also have CMD to be listed; YAML-only options such as
            // watchdog-timeout appear only in the YAML help.
            if (opt.IsAttr(OPT_ATTR_CMD) && opt.IsAttr(mode)) {
                text += opt.FormatHelpInfo();
            }
        }
        text += " other options refer to " + TARVELIN_YAML + "\n";
        if (!isPlugin) {
            text += "how to run tarvelin:\n";
            text += std::string(" by vantorb (recommend): refer to ") + HOST_PROJECT_URL + " \n";
            text += " by systemd (recommend)\n";
            text += " by cmdline (not recommend, test only)\n";
        }
    } else if (type == HELP_TYPE_YAML) {
        text += "Usage: vim " + TARVELIN_YAML + " and set options\n";
        for (const auto& opt : options) {
            // Options with YAML but empty YAML text add nothing, because FormatYamlInfo returns an
            // empty string for them.
            if (opt.IsAttr(OPT_ATTR_YAML) && opt.IsAttr(mode)) {
                text += opt.FormatYamlInfo();
            }
        }
    }
    return text;
}

std::string OptionInfo::InitQxstatHelpInfo() const
{
    std::string text = "Usage: qxstat [options][<param>]\nOptions:\n";
    for (const auto& opt : options) {
        // Every qxstat option is listed, and GetAttrStr gives them no attribute prefix.
        if (opt.IsAttr(OPT_ATTR_QXSTAT)) {
            text += opt.FormatHelpInfo();
        }
    }
    return text;
}

std::string OptionInfo::GetHelpInfo(bool isPlugin, HelpType type) const
{
    switch (type) {
    case HELP_TYPE_CMD:
        return isPlugin ? pluginCmdHelpInfo : cmdHelpInfo;
    case HELP_TYPE_YAML:
        return isPlugin ? pluginYamlHelpInfo : yamlHelpInfo;
    // Any other help type gives an empty string.
    default:
        return "";
    }
}

std::string OptionInfo::GetConfInfo(const Conf& conf) const
{
    // The order of this table is the order of the dump, which differs from the order of the
    // options list.
    const std::pair<const char*, std::string> lines[] = {
        {"sampling-interval", Num(conf.samplingInterval)},
        {"watchdog-timeout", Num(conf.watchdogTimeout)},
        {"sampling-times", Num(conf.samplingTimes)},
        {"spe-period", Num(conf.spePeriod)},
        {"min-numa-score", Num(conf.minNumaScore)},
        {"max-numa-score", Num(conf.maxNumaScore)},
        {"min-rx-ops-per-ms", Num(conf.minRxOpsPerMs)},
        {"log-level", TextOf(g_logLevelMap, conf.logLevel)},
        {"log-file", conf.logFile},
        {"snapshot-interval", Num(conf.snapshotInterval)},
        {"metrics", TextOf(g_boolMap, conf.metrics)},
        {"help-type", TextOf(g_helpTypeMap, conf.showHelp)},
        {"tune-mode", TextOf(g_tuneModeMap, conf.tuneMode)},
        {"load-way", TextOf(g_loadWayMap, conf.loadWay)},
        {"smt", TextOf(g_smtAlgMap, conf.smt)},
        {"page-reserve", Num(conf.pageReserve)},
        {"irq", TextOf(g_irqAlgMap, conf.irq)},
        {"precise-load", TextOf(g_boolMap, conf.preciseLoad)},
        {"mem-numa-aggregation", TextOf(g_boolMap, conf.memNumaAggregation)},
        {"mem-balance", TextOf(g_boolMap, conf.memBalance)},
        {"bind-socket", TextOf(g_boolMap, conf.bindSocket)},
        {"policy", TextOf(g_policyMap, conf.policy)},
        {"cluster-schedule", TextOf(g_boolMap, conf.clusterSchedule)},
    };
    std::string text;
    // Each scalar setting prints as "key: value"; enums and bools go through their text maps via
    // TextOf, which prints the bare number when a value is not in its map.
    for (const auto& [key, value] : lines) {
        text += std::string(key) + ": " + value + "\n";
    }
    text += "group: ";
    // With no group the line ends at once; otherwise the first group follows "group: " on the same
    // line and every further group gets a line of its own.
    if (conf.group.empty()) {
        text += "\n";
    }
    for (const auto& names : conf.group) {
        text += GetVectorInfo(std::vector<std::string>(names.begin(), names.end())) + "\n";
    }
    text += "numa-ratio: " + GetVectorInfo(conf.numaRatio) + "\n";
    text +=
        "whitelist: " + GetVectorInfo(std::vector<std::string>(conf.whitelist.begin(), conf.whitelist.end())) + "\n";
    text +=
        "blacklist: " + GetVectorInfo(std::vector<std::string>(conf.blacklist.begin(), conf.blacklist.end())) + "\n";
    text += "process: \n";
    // One bracketed line is written per entry, so a name with two entries appears twice, each with
    // its own conf-id.
    for (const auto& [name, entries] : conf.process) {
        for (const auto& pc : entries) {
            text += "[ name: " + name + ", conf-id: " + std::to_string(pc.confId) +
                    ", params-regex: " + pc.paramsRegex + ", algorithm: " + TextOf(g_procAlgMap, pc.algorithm) +
                    ", migrate-all-memory: " + TextOf(g_boolMap, pc.migrateAllMemory) +
                    ", default-mig-mem-node: " + std::to_string(pc.defaultMigMemNode) +
                    ", net-affinity: " + pc.netAffinity + "]\n";
        }
    }
    return text;
}

std::string OptionInfo::GetQxstatConfInfo(const QxStatConf& conf) const
{
    std::string text = "export-type: " + TextOf(g_qxstatExportTypeMap, conf.exportType) + "\n";
    // The address and port are printed only when the export type is node exporter.
    if (conf.exportType == EXPORT_TYPE_NODE_EXPORTER) {
        text += "ip: " + conf.ip + "\n";
        text += "port: " + Num(conf.port) + "\n";
    }
    return text;
}
