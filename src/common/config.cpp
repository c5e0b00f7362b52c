/*
 * Parses and checks the daemon configuration. The Common* parsers serve both the command-line
 * stage (the option's argument) and the YAML stage (a key of a map node); a result with code 0 and
 * a message means the key was absent or empty and the target was left as it was. Conf::IsValid
 * runs a fixed list of range and compatibility checks and reports the first failure. ConfPatterns
 * compiles the blacklist, whitelist and params-regex patterns once, and GetProcConf and IsNeedTune
 * match through it, falling back to RegexFullMatch for any pattern it does not hold.
 */
#include "src/common/config.h"

#include "src/common/util.h"

#include <algorithm>
#include <functional>

namespace
{

// Step used by CheckZbInterval in plugin mode: a sampling-interval of 300 passes, 250 fails.
const uint32_t ZB_INTERVAL_STEP = 100;

// Only failing results get the trailing "\n"; a success passes through unchanged, message
// included.
QxResult WithLineFeed(QxResult res)
{
    if (res.code != 0) {
        res.msg += "\n";
    }
    return res;
}

// Both the auto and the fixed socket variants count, so both are held to the rules of
// CheckSocketAlgEntry.
bool IsSocketAlg(ProcAlg alg)
{
    return alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO || alg == PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED;
}

bool InAnyGroup(const Conf& conf, const std::string& name)
{
    for (const auto& g : conf.group) {
        if (g.count(name) != 0) {
            return true;
        }
    }
    return false;
}

// Returns the first conflict in this order: load-way, smt-alg, mem-balance, group membership. The
// message names the process, since the rule applies per process entry.
QxResult CheckSocketAlgEntry(const Conf& conf, const std::string& name)
{
    const std::string head = name + "'s config: alg=MigrateThreadsToOneSocket and ";
    const std::string tail = " can not be set at the same time";
    if (conf.loadWay == LOAD_WAY_CENTRALIZE) {
        return {1, head + "load-way=centralized" + tail};
    }
    if (conf.smt == SMT_ALG_PHY_FIRST) {
        return {1, head + "smt-alg=phy-first" + tail};
    }
    if (conf.memBalance) {
        return {1, head + "mem-balance=true" + tail};
    }
    // Any group set that holds the process name conflicts, whichever group it is.
    if (InAnyGroup(conf, name)) {
        return {1, head + "group" + tail};
    }
    return {};
}

// Without a ConfPatterns, the pattern is compiled again on each call through RegexFullMatch.
bool MatchPattern(const ConfPatterns* patterns, const std::string& pattern, const std::string& text)
{
    return patterns != nullptr ? patterns->FullMatch(pattern, text) : RegexFullMatch(pattern, text);
}

// The set's texts in a fixed order, so that warnings come out the same on every load.
std::vector<std::string> Sorted(const std::unordered_set<std::string>& texts)
{
    std::vector<std::string> sorted(texts.begin(), texts.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

// Adds blacklist, then whitelist, then the params-regex of each process in sorted name order and
// file order within a name, so the warning list is the same for the same configuration.
ConfPatterns::ConfPatterns(const Conf& conf)
{
    for (const auto& pattern : Sorted(conf.blacklist)) {
        Add("blacklist", pattern);
    }
    for (const auto& pattern : Sorted(conf.whitelist)) {
        Add("whitelist", pattern);
    }
    std::vector<std::string> names;
    for (const auto& entry : conf.process) {
        names.push_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        for (const auto& entry : conf.process.at(name)) {
            // An empty params-regex selects by an empty command line and is never matched.
            if (!entry.paramsRegex.empty()) {
                Add("process " + name + " params-regex", entry.paramsRegex);
            }
        }
    }
}

// Each distinct pattern text is compiled once, even if several keys use it. Invalid patterns yield
// a warning that includes the key, deduplicated on the whole text: the same bad pattern under
// blacklist and whitelist gives two lines, the same params-regex on two entries of one process
// gives one.
void ConfPatterns::Add(const std::string& key, const std::string& pattern)
{
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        it = compiled.emplace(pattern, RegexPattern(pattern)).first;
    }
    if (it->second.IsValid()) {
        return;
    }
    std::string warning =
        key + " pattern \"" + pattern + "\" does not compile (" + it->second.Error() + "), it never matches";
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
        warnings.push_back(warning);
    }
}

// Patterns not added at construction are compiled on the spot rather than cached.
bool ConfPatterns::FullMatch(const std::string& pattern, const std::string& text) const
{
    auto it = compiled.find(pattern);
    return it != compiled.end() ? it->second.FullMatch(text) : RegexFullMatch(pattern, text);
}

// Builds a fresh immutable ConfPatterns from the current lists and swaps it in; holders of the
// previous shared pointer keep the old one. Call it after the lists change, or matches compile
// uncached patterns on every call.
std::vector<std::string> Conf::CompilePatterns()
{
    auto compiledPatterns = std::make_shared<const ConfPatterns>(*this);
    patterns = compiledPatterns;
    return compiledPatterns->Warnings();
}

// The blacklist wins: "java" matched by a blacklist pattern is not tuned even if whitelisted. An
// empty whitelist tunes everything not blacklisted; a non-empty one requires a full match.
bool IsNeedTune(const std::string& comm, const std::unordered_set<std::string>& whitelist,
                const std::unordered_set<std::string>& blacklist, const ConfPatterns* patterns)
{
    for (const auto& pattern : blacklist) {
        if (MatchPattern(patterns, pattern, comm)) {
            return false;
        }
    }
    if (whitelist.empty()) {
        return true;
    }
    for (const auto& pattern : whitelist) {
        if (MatchPattern(patterns, pattern, comm)) {
            return true;
        }
    }
    return false;
}

// Returns the defaults for an empty comm or a process without entries, and the defaults with
// needTune false for a filtered-out one.
ProcConf Conf::GetProcConf(const std::string& comm, const std::string& cmdline) const
{
    ProcConf def;
    if (comm.empty()) {
        return def;
    }
    if (!IsNeedTune(comm, whitelist, blacklist, patterns.get())) {
        def.needTune = false;
        return def;
    }
    auto it = process.find(comm);
    if (it == process.end() || it->second.empty()) {
        return def;
    }
    const auto& entries = it->second;
    // A single entry without params-regex applies whatever the command line is.
    if (entries.size() == 1 && entries[0].paramsRegex.empty()) {
        return entries[0];
    }
    for (const auto& entry : entries) {
        // First match in file order wins; an entry with an empty params-regex only matches an
        // empty command line. With entries ["", ".*-server.*"], cmdline "a -server" picks the
        // second, "" the first, and "b" none, giving the defaults.
        if (entry.paramsRegex.empty() ? cmdline.empty() : MatchPattern(patterns.get(), entry.paramsRegex, cmdline)) {
            return entry;
        }
    }
    return def;
}

// Both bounds are inclusive.
QxResult CheckRangeUint(const std::string& name, uint32_t value, uint32_t min, uint32_t max)
{
    if (value >= min && value <= max) {
        return {};
    }
    return {1, name + " value out of range, min: " + std::to_string(min) + ", max: " + std::to_string(max) +
                   ", current value: " + std::to_string(value)};
}

// The ratios are only bounded when precise-load is on; otherwise any values pass.
QxResult CheckNumaRatio(bool preciseLoad, const std::vector<uint32_t>& numaRatio)
{
    if (!preciseLoad) {
        return {};
    }
    for (uint32_t v : numaRatio) {
        if (v > NUMA_RATIO_MAX) {
            return {1, "numa ratio is out of range, max: " + std::to_string(NUMA_RATIO_MAX) + ", but value is " +
                           std::to_string(v)};
        }
    }
    return {};
}

// Ordering is checked before the bound: min 5, max 3 reports the ordering error even if both were
// also too large.
QxResult CheckNumaScore(uint32_t min, uint32_t max)
{
    if (max < min) {
        return {1, "min numa score is greater than max numa score"};
    }
    if (min > NUMA_SCORE_MAX || max > NUMA_SCORE_MAX) {
        return {1, "numa score is out of range, max: " + std::to_string(NUMA_SCORE_MAX) +
                       ", current value: min: " + std::to_string(min) + ", max: " + std::to_string(max)};
    }
    return {};
}

// Returns the first conflict found; the process loop only runs after the global options pass.
QxResult CheckMemBalance(const Conf& conf)
{
    if (!conf.memBalance) {
        return {};
    }
    const std::string tail = " can not be set at the same time";
    if (conf.loadWay == LOAD_WAY_CENTRALIZE) {
        return {1, "mem-balance=true and load-way=centralized" + tail};
    }
    if (conf.memNumaAggregation) {
        return {1, "mem-balance=true and mem-numa-aggregation=true" + tail};
    }
    if (conf.preciseLoad) {
        return {1, "mem-balance=true and precise-load=true" + tail};
    }
    if (conf.bindSocket) {
        return {1, "mem-balance=true and bind-socket=true" + tail};
    }
    for (const auto& [name, entries] : conf.process) {
        for (const auto& entry : entries) {
            if (!entry.netAffinity.empty()) {
                return {1, name + "'s config: mem-balance=true and net-affinity" + tail};
            }
        }
    }
    return {};
}

QxResult CheckLogFile(const Conf& conf)
{
    if (conf.logFile.empty()) {
        return {1, "log-file is empty"};
    }
    return {};
}

QxResult CheckClusterSchedule(const Conf& conf)
{
    if (conf.clusterSchedule && conf.policy != POLICY_CGROUP) {
        return {1, "cluster-schedule=true only support policy=cgroup"};
    }
    return {};
}

// Message already ends in "\n", unlike the other checks.
QxResult CheckZbInterval(uint32_t samplingInterval)
{
    if (samplingInterval % ZB_INTERVAL_STEP != 0) {
        return {1, "error: sampling-interval is not a multiple of " + std::to_string(ZB_INTERVAL_STEP) + "\n"};
    }
    return {};
}

// Global conflicts are only checked with bind-socket on, but socket-algorithm entries are checked
// whether or not it is set.
QxResult CheckBindSocket(const Conf& conf)
{
    if (conf.bindSocket) {
        const std::string tail = " can not be set at the same time";
        if (conf.loadWay == LOAD_WAY_CENTRALIZE) {
            return {1, "bind-socket=true and load-way=centralized" + tail};
        }
        if (conf.smt == SMT_ALG_PHY_FIRST) {
            return {1, "bind-socket=true and smt-alg=phy-first" + tail};
        }
        if (conf.memBalance) {
            return {1, "bind-socket=true and mem-balance=true" + tail};
        }
    }
    for (const auto& [name, entries] : conf.process) {
        for (const auto& entry : entries) {
            if (!IsSocketAlg(entry.algorithm)) {
                continue;
            }
            QxResult res = CheckSocketAlgEntry(conf, name);
            if (res.code != 0) {
                return res;
            }
        }
    }
    return {};
}

// Any defaultMigMemNode other than -1 counts as set.
QxResult CheckProcConfValid(const Conf& conf)
{
    for (const auto& [name, entries] : conf.process) {
        for (const auto& entry : entries) {
            if (!entry.migrateAllMemory) {
                continue;
            }
            if (entry.algorithm != PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE) {
                return {1, name + "'s config: migrate-all-memory=true only support alg MigrateThreadsToOneNode"};
            }
            if (entry.defaultMigMemNode != -1) {
                return {1, name + "'s config: migrate-all-memory=true and default-migrate-mem-node can not be set at "
                                  "the same time"};
            }
        }
    }
    return {};
}

QxResult Conf::IsValid(bool isPlugin) const
{
    // Every check runs while the array is built; the loop then reports the first failure in array
    // order. Plugin mode checks the sampling-interval step instead of the spePeriod range.
    const QxResult checks[] = {
        CheckRangeUint("sampling-interval", samplingInterval, SAMPLING_INTERVAL_MIN, SAMPLING_INTERVAL_MAX),
        CheckRangeUint("sampling-times", samplingTimes, SAMPLING_TIMES_MIN, SAMPLING_TIMES_MAX),
        CheckRangeUint("pageReserve", pageReserve, 0, UINT32_MAX_VALUE),
        CheckRangeUint("watchdogTimeout", watchdogTimeout, WATCHDOG_TIMEOUT_MIN, WATCHDOG_TIMEOUT_MAX),
        CheckNumaRatio(preciseLoad, numaRatio),
        CheckNumaScore(minNumaScore, maxNumaScore),
        CheckMemBalance(*this),
        CheckLogFile(*this),
        CheckClusterSchedule(*this),
        isPlugin ? CheckZbInterval(samplingInterval)
                 : CheckRangeUint("spePeriod", spePeriod, SPE_PERIOD_MIN, UINT32_MAX_VALUE),
        CheckBindSocket(*this),
        CheckProcConfValid(*this),
    };
    for (const auto& res : checks) {
        if (res.code != 0) {
            return WithLineFeed(res);
        }
    }
    return {};
}

// Resolves each net-affinity interface name to its node. On the first unknown name it stops;
// entries resolved before it keep their new netNode.
QxResult Conf::IntervalVarInit()
{
    for (auto& [name, entries] : process) {
        for (auto& entry : entries) {
            if (entry.netAffinity.empty()) {
                continue;
            }
            int node = GetNetIntfNode(entry.netAffinity);
            if (node < 0) {
                return {1, "net affinity node not found, net_name: " + entry.netAffinity};
            }
            entry.netNode = node;
        }
    }
    return {};
}

// Code 0 with this message means the key is absent; CommonParseUint compares against it to skip
// the conversion.
const std::string YAML_WITHOUT_OPT = "yaml without opt";
const std::string TARVELIN_YAML = "/etc/tarvelin.yaml";

const Conf g_defaultConf;
const ProcConf g_defaultProcConf;

// Text form of each enum value, used by CommonParseEnum and in messages.
const std::map<SysLogLevel, std::string> g_logLevelMap = {
    {SYS_LOG_TRACE, "trace"}, {SYS_LOG_DEBUG, "debug"}, {SYS_LOG_INFO, "info"},
    {SYS_LOG_WARN, "warn"},   {SYS_LOG_ERROR, "error"}, {SYS_LOG_FATAL, "fatal"},
};
const std::map<TuneMode, std::string> g_tuneModeMap = {
    {TUNE_MODE_BOTH, "b"}, {TUNE_MODE_THREAD, "t"}, {TUNE_MODE_PAGE, "p"}};
const std::map<LoadWay, std::string> g_loadWayMap = {{LOAD_WAY_BALANCE, "b"}, {LOAD_WAY_CENTRALIZE, "c"}};
const std::map<SmtAlg, std::string> g_smtAlgMap = {{SMT_ALG_OFF, "off"}, {SMT_ALG_PHY_FIRST, "phy-first"}};
const std::map<IrqAlg, std::string> g_irqAlgMap = {{IRQ_ALG_OFF, "o"}, {IRQ_ALG_SOFT, "s"}};
const std::map<bool, std::string> g_boolMap = {{false, "false"}, {true, "true"}};
const std::map<ProcAlg, std::string> g_procAlgMap = {
    {PROC_ALG_BASE, "base"},
    {PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE, "MigrateThreadsToOneNode"},
    {PROC_ALG_BALANCE_PROC_NUM, "BalanceProcNum"},
    {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO, "MigrateThreadsToOneSocketAuto"},
    {PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED, "MigrateThreadsToOneSocketFixed"},
};
const std::map<HelpType, std::string> g_helpTypeMap = {
    {HELP_TYPE_OFF, "off"}, {HELP_TYPE_CMD, "cmd"}, {HELP_TYPE_YAML, "yaml"}};
const std::map<Policy, std::string> g_policyMap = {{POLICY_BASE, "base"}, {POLICY_CGROUP, "cgroup"}};
const std::map<ExportType, std::string> g_qxstatExportTypeMap = {
    {EXPORT_TYPE_REPORT, "report"}, {EXPORT_TYPE_CSV, "csv"}, {EXPORT_TYPE_NODE_EXPORTER, "node_exporter"}};

namespace
{

using ProcFieldParser = std::function<QxResult(const ParseInput&, ProcConf&)>;

// The texts of a sequence whose elements are all scalars; false when one has another shape (a
// sequence, a map or a null), which makes the whole value a bad one: skipping it, or the key, would
// silently change what the daemon acts on (an empty whitelist tunes every process).
bool ScalarTexts(const YAML::Node& sequence, std::vector<std::string>& texts)
{
    // Cleared first; on a false return the vector holds the scalars read before the bad element.
    texts.clear();
    for (const auto& element : sequence) {
        if (!element.IsScalar()) {
            return false;
        }
        texts.push_back(element.Scalar());
    }
    return true;
}

const std::vector<std::pair<std::string, ProcFieldParser>>& GetFieldParsers()
{
    // Parsers run in this order on each process element; an absent key returns code 0 and leaves
    // the entry's default.
    static const std::vector<std::pair<std::string, ProcFieldParser>> PARSERS = {
        {"params-regex",
         [](const ParseInput& in, ProcConf& pc) { return CommonGetString(in, "params-regex", pc.paramsRegex); }},
        {"net-affinity",
         [](const ParseInput& in, ProcConf& pc) { return CommonGetString(in, "net-affinity", pc.netAffinity); }},
        {"algorithm", [](const ParseInput& in,
                         ProcConf& pc) { return CommonParseEnum(in, "algorithm", g_procAlgMap, pc.algorithm); }},
        {"migrate-all-memory",
         [](const ParseInput& in, ProcConf& pc) {
             return CommonParseBool(in, "migrate-all-memory", pc.migrateAllMemory);
         }},
        {"default-mig-mem-node",
         [](const ParseInput& in, ProcConf& pc) {
             // When the key is absent CommonParseUint still returns code 0, so this initial value
             // is the one cast and stored.
             uint32_t node = UINT32_MAX_VALUE;
             QxResult res = CommonParseUint(in, "default-mig-mem-node", node);
             if (res.code == 0) {
                 pc.defaultMigMemNode = static_cast<int32_t>(node);
             }
             return res;
         }},
    };
    return PARSERS;
}

} // namespace

std::string GetStageLog(ParseStage stage)
{
    switch (stage) {
    case PARSE_STAGE_CMDLINE:
        return "cmdline";
    case PARSE_STAGE_YAML:
        // The YAML stage is always reported with the TARVELIN_YAML path.
        return TARVELIN_YAML;
    default:
        return "unknown";
    }
}

std::string StageErrorPrefix(ParseStage stage)
{
    return GetStageLog(stage) + " error: ";
}

// False for an undefined or non-map node and on any yaml-cpp exception, so a scalar root reads as
// if every key were absent.
bool CheckYamlNodeExist(const YAML::Node& node, const std::string& key)
{
    try {
        if (!node.IsDefined() || !node.IsMap()) {
            return false;
        }
        return node[key].IsDefined();
    } catch (const YAML::Exception&) {
        return false;
    }
}

// On the command line the key is ignored and the argument copied. In YAML an absent key leaves
// `out` untouched; a sequence, map or null value is an error.
QxResult CommonGetString(const ParseInput& input, const std::string& key, std::string& out)
{
    if (input.stage == PARSE_STAGE_CMDLINE) {
        out = input.cmdArg;
        return {};
    }
    try {
        if (!CheckYamlNodeExist(input.yamlNode, key)) {
            return {0, YAML_WITHOUT_OPT};
        }
        const YAML::Node& root = input.yamlNode;
        YAML::Node value = root[key];
        if (!value.IsScalar()) {
            return {1, key + " is not a scalar"};
        }
        out = value.Scalar();
        return {};
    } catch (const YAML::Exception&) {
        return {0, YAML_WITHOUT_OPT};
    }
}

// `out` changes only on a successful conversion; absence and errors from CommonGetString are
// passed on as they are.
QxResult CommonParseUint(const ParseInput& input, const std::string& key, uint32_t& out)
{
    std::string text;
    QxResult res = CommonGetString(input, key, text);
    if (res.code != 0 || res.msg == YAML_WITHOUT_OPT) {
        return res;
    }
    unsigned value = 0;
    if (!StringToUint(text, value)) {
        return {1, StageErrorPrefix(input.stage) + key + " should be a unsigned int value but now is " + text + "\n"};
    }
    out = value;
    return {};
}

QxResult CommonParseBool(const ParseInput& input, const std::string& key, bool& out)
{
    // On the command line the flag's presence means true; it takes no argument.
    if (input.stage == PARSE_STAGE_CMDLINE) {
        out = true;
        return {};
    }
    return CommonParseEnum(input, key, g_boolMap, out);
}

// Splits on commas; a backslash makes the next character literal and is itself dropped, and empty
// pieces are skipped. "a\,b,,c" gives ["a,b", "c"], and `a\.b` gives "a.b", so a regex escape
// needs a doubled backslash.
std::vector<std::string> ParseRegexesVector(const std::string& text)
{
    std::vector<std::string> patterns;
    std::string cur;
    bool escaped = false;
    for (char c : text) {
        if (escaped) {
            cur += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ',') {
            if (!cur.empty()) {
                patterns.push_back(cur);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        patterns.push_back(cur);
    }
    return patterns;
}

// Duplicates collapse into the set. An empty YAML list returns code 0 and keeps the existing set;
// on the command line nothing usable is an error.
QxResult CommonParseRegexesSet(const ParseInput& input, const std::string& key, std::unordered_set<std::string>& out)
{
    if (input.stage == PARSE_STAGE_CMDLINE) {
        std::vector<std::string> patterns = ParseRegexesVector(input.cmdArg);
        if (patterns.empty()) {
            return {1, key + " params without vaild value"};
        }
        out = std::unordered_set<std::string>(patterns.begin(), patterns.end());
        return {};
    }
    try {
        if (!CheckYamlNodeExist(input.yamlNode, key)) {
            return {0, key + " not found"};
        }
        const YAML::Node& root = input.yamlNode;
        YAML::Node value = root[key];
        if (!value.IsSequence()) {
            return {1, key + " is not a sequence"};
        }
        std::vector<std::string> list;
        if (!ScalarTexts(value, list)) {
            return {1, key + " element is not a scalar"};
        }
        if (list.empty()) {
            return {0, key + " params not set"};
        }
        out = std::unordered_set<std::string>(list.begin(), list.end());
        return {};
    } catch (const YAML::Exception&) {
        return {0, key + " not found"};
    }
}

QxResult ParseCfgNumaRatio(const ParseInput& input, Conf& conf)
{
    if (input.stage == PARSE_STAGE_CMDLINE) {
        return {0, "numa-ratio only support in yaml"};
    }
    YAML::Node value;
    try {
        if (!CheckYamlNodeExist(input.yamlNode, "numa-ratio")) {
            return {0, "numa-ratio not found"};
        }
        const YAML::Node& root = input.yamlNode;
        value = root["numa-ratio"];
    } catch (const YAML::Exception&) {
        return {0, "numa-ratio not found"};
    }
    if (!value.IsSequence()) {
        return {1, "numa-ratio is not a sequence"};
    }
    std::vector<std::string> list;
    if (!ScalarTexts(value, list)) {
        return {1, "numa-ratio element is not a scalar"};
    }
    if (list.empty()) {
        return {0, "numa-ratio is empty"};
    }
    // Sized before conversion, so a bad element returns with earlier values set and the rest zero:
    // ["3", "x"] leaves [3, 0].
    conf.numaRatio.assign(list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        unsigned value = 0;
        if (!StringToUint(list[i], value)) {
            return {1, " numa-ratio is not a unsigned int value, value is " + list[i]};
        }
        conf.numaRatio[i] = value;
    }
    return {};
}

// All elements are checked before conf.group is replaced, so an error keeps the previous groups,
// as does an empty list. Each inner list becomes a set; an empty inner list is an empty group.
QxResult ParseCfgGroup(const ParseInput& input, Conf& conf)
{
    if (input.stage == PARSE_STAGE_CMDLINE) {
        return {0, "group only support in yaml"};
    }
    YAML::Node value;
    try {
        if (!CheckYamlNodeExist(input.yamlNode, "group")) {
            return {0, "group not found"};
        }
        const YAML::Node& root = input.yamlNode;
        value = root["group"];
    } catch (const YAML::Exception&) {
        return {0, "group not found"};
    }
    if (!value.IsSequence()) {
        return {1, "group is not a sequence"};
    }
    std::vector<std::vector<std::string>> lists;
    for (const auto& element : value) {
        if (!element.IsSequence()) {
            return {1, "group element is not a sequence"};
        }
        lists.emplace_back();
        if (!ScalarTexts(element, lists.back())) {
            return {1, "group member is not a scalar"};
        }
    }
    if (lists.empty()) {
        return {0, "group is empty"};
    }
    conf.group.clear();
    for (const auto& names : lists) {
        conf.group.emplace_back(names.begin(), names.end());
    }
    return {};
}

// Each element starts from the process defaults and is appended to the existing entries of its
// name; an error midway leaves earlier elements added.
QxResult ParseYamlProcess(const ParseInput& input, Conf& conf)
{
    YAML::Node list;
    try {
        if (!CheckYamlNodeExist(input.yamlNode, "process")) {
            return {0, "process not found"};
        }
        const YAML::Node& root = input.yamlNode;
        list = root["process"];
    } catch (const YAML::Exception&) {
        return {0, "process not found"};
    }
    if (!list.IsSequence()) {
        return {1, "process is not a sequence"};
    }
    for (const auto& element : list) {
        ProcConf entry = g_defaultProcConf;
        ParseInput elementInput{input.stage, element, input.cmdArg};
        std::string name;
        // A missing name returns code 0 and leaves `name` empty, caught by the next check.
        QxResult res = CommonGetString(elementInput, "name", name);
        if (res.code != 0) {
            return res;
        }
        if (name.empty()) {
            return {1, "process name is empty"};
        }
        for (const auto& field : GetFieldParsers()) {
            res = field.second(elementInput, entry);
            if (res.code != 0) {
                return res;
            }
        }
        auto& entries = conf.process[name];
        // confId is the 1-based position among entries of the same name: two "java" entries get 1
        // and 2.
        entry.confId = static_cast<int32_t>(entries.size()) + 1;
        entries.push_back(entry);
    }
    return {};
}

QxResult ParseCfgProcess(const ParseInput& input, Conf& conf)
{
    // Process entries come only from YAML; the command-line stage succeeds without change.
    if (input.stage != PARSE_STAGE_YAML) {
        return {};
    }
    return ParseYamlProcess(input, conf);
}
