#pragma once

#include "src/common/regex_pattern.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Result of every configuration step: code 0 success, 1 failure; msg is the reason, or an
// informative text beside code 0.
struct QxResult {
    int code = 0;
    std::string msg;
};

enum HelpType : int { HELP_TYPE_OFF = 0, HELP_TYPE_CMD = 1, HELP_TYPE_YAML = 2 };
enum SysLogLevel : int {
    SYS_LOG_TRACE = 0,
    SYS_LOG_DEBUG = 1,
    SYS_LOG_INFO = 2,
    SYS_LOG_WARN = 3,
    SYS_LOG_ERROR = 4,
    SYS_LOG_FATAL = 5
};
enum TuneMode : int { TUNE_MODE_BOTH = 0, TUNE_MODE_THREAD = 1, TUNE_MODE_PAGE = 2 };
enum LoadWay : int { LOAD_WAY_BALANCE = 0, LOAD_WAY_CENTRALIZE = 1 };
enum SmtAlg : int { SMT_ALG_OFF = 0, SMT_ALG_PHY_FIRST = 1 };
// Hard IRQ affinity (1 and 3) has no option text: only "o" and "s" can be configured.
enum IrqAlg : int { IRQ_ALG_OFF = 0, IRQ_ALG_HARD = 1, IRQ_ALG_SOFT = 2, IRQ_ALG_SOFT_HARD = 3 };
enum Policy : int { POLICY_BASE = 0, POLICY_CGROUP = 1 };
enum ProcAlg : int {
    PROC_ALG_BASE = 0,
    PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE = 1,
    PROC_ALG_BALANCE_PROC_NUM = 2,
    PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO = 3,
    PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED = 4
};
enum ExportType : int { EXPORT_TYPE_REPORT = 0, EXPORT_TYPE_CSV = 1, EXPORT_TYPE_NODE_EXPORTER = 2 };

// Accepted ranges of the numeric options, shared by the validation and the help texts.
constexpr uint32_t SAMPLING_INTERVAL_MIN = 100;
constexpr uint32_t SAMPLING_INTERVAL_MAX = 100000;
constexpr uint32_t SAMPLING_TIMES_MIN = 1;
constexpr uint32_t SAMPLING_TIMES_MAX = 1000;
constexpr uint32_t WATCHDOG_TIMEOUT_MIN = 1;
constexpr uint32_t WATCHDOG_TIMEOUT_MAX = 200;
constexpr uint32_t SPE_PERIOD_MIN = 1;
constexpr uint32_t UINT32_MAX_VALUE = 4294967295U;
constexpr uint32_t NUMA_RATIO_MAX = 100;
constexpr uint32_t NUMA_SCORE_MAX = 1000;

// One per-process entry of the configuration.
struct ProcConf {
    int32_t confId = 0;
    bool needTune = true;
    std::string paramsRegex;
    std::string netAffinity;
    bool migrateAllMemory = false;
    int32_t netNode = -1;
    int32_t defaultMigMemNode = -1;
    ProcAlg algorithm = PROC_ALG_BASE;
};

class ConfPatterns;

// The whole configuration of the daemon and of the tuning plug-in; a default-constructed Conf is
// the default configuration.
struct Conf {
    std::string confInfo;
    std::string helpInfo;
    std::string versionInfo;
    uint32_t minNumaScore = 955;
    uint32_t maxNumaScore = 975;
    uint32_t minRxOpsPerMs = 10000;
    uint32_t samplingInterval = 100;
    uint32_t watchdogTimeout = 10;
    uint32_t samplingTimes = 10;
    uint32_t spePeriod = 2048;
    uint32_t pageReserve = 100000;
    uint32_t snapshotInterval = 60;
    bool reload = false;
    bool showVersion = false;
    bool preciseLoad = false;
    bool memNumaAggregation = false;
    bool memBalance = false;
    bool bindSocket = false;
    bool metrics = true;
    bool clusterSchedule = false;
    std::string logFile = "stdout";
    HelpType showHelp = HELP_TYPE_OFF;
    SysLogLevel logLevel = SYS_LOG_INFO;
    TuneMode tuneMode = TUNE_MODE_BOTH;
    LoadWay loadWay = LOAD_WAY_BALANCE;
    SmtAlg smt = SMT_ALG_PHY_FIRST;
    IrqAlg irq = IRQ_ALG_OFF;
    Policy policy = POLICY_BASE;
    std::vector<uint32_t> numaRatio;
    std::vector<std::unordered_set<std::string>> group;
    std::unordered_set<std::string> blacklist;
    std::unordered_set<std::string> whitelist;
    std::unordered_map<std::string, std::vector<ProcConf>> process;
    // The whitelist, blacklist and params-regex patterns compiled once the record is final (see
    // CompilePatterns), shared read-only by every copy. A pattern it lacks is compiled for each match.
    std::shared_ptr<const ConfPatterns> patterns;

    // Cross-option validation; isPlugin selects the plug-in's sampling-interval rule in place of
    // the spe-period range.
    QxResult IsValid(bool isPlugin) const;
    // Resolves every process entry's net-affinity interface to its NUMA node.
    QxResult IntervalVarInit();
    // The entry that applies to a process, by its command name and its command line.
    ProcConf GetProcConf(const std::string& comm, const std::string& cmdline) const;
    // Compiles every whitelist, blacklist and params-regex pattern into `patterns`. Returns one
    // warning per pattern that does not compile; such a pattern stays configured and never matches.
    std::vector<std::string> CompilePatterns();
};

// The patterns of one configuration, each compiled once, looked up by their text.
class ConfPatterns
{
public:
    explicit ConfPatterns(const Conf& conf);

    // One line per pattern that did not compile, naming its key and the pattern.
    const std::vector<std::string>& Warnings() const { return warnings; }
    // Whole-text match of `pattern`; one that is not among the configuration's is compiled for this call.
    bool FullMatch(const std::string& pattern, const std::string& text) const;

private:
    void Add(const std::string& key, const std::string& pattern);

    std::unordered_map<std::string, RegexPattern> compiled;
    std::vector<std::string> warnings;
};

// Whether a command name may be tuned; `patterns`, when given, holds the lists' compiled patterns.
bool IsNeedTune(const std::string& comm, const std::unordered_set<std::string>& whitelist,
                const std::unordered_set<std::string>& blacklist, const ConfPatterns* patterns = nullptr);

QxResult CheckRangeUint(const std::string& name, uint32_t value, uint32_t min, uint32_t max);
QxResult CheckNumaRatio(bool preciseLoad, const std::vector<uint32_t>& numaRatio);
QxResult CheckNumaScore(uint32_t min, uint32_t max);
QxResult CheckMemBalance(const Conf& conf);
QxResult CheckLogFile(const Conf& conf);
QxResult CheckClusterSchedule(const Conf& conf);
QxResult CheckZbInterval(uint32_t samplingInterval);
QxResult CheckBindSocket(const Conf& conf);
QxResult CheckProcConfValid(const Conf& conf);

// ---- Option values: where they come from and how their texts become fields.

enum ParseStage : int { PARSE_STAGE_CMDLINE = 0, PARSE_STAGE_YAML = 1 };

struct ParseInput {
    ParseStage stage = PARSE_STAGE_CMDLINE;
    YAML::Node yamlNode;
    std::string cmdArg;
};

extern const std::string YAML_WITHOUT_OPT;
extern const std::string TARVELIN_YAML;

extern const Conf g_defaultConf;
extern const ProcConf g_defaultProcConf;

extern const std::map<SysLogLevel, std::string> g_logLevelMap;
extern const std::map<TuneMode, std::string> g_tuneModeMap;
extern const std::map<LoadWay, std::string> g_loadWayMap;
extern const std::map<SmtAlg, std::string> g_smtAlgMap;
extern const std::map<IrqAlg, std::string> g_irqAlgMap;
extern const std::map<bool, std::string> g_boolMap;
extern const std::map<ProcAlg, std::string> g_procAlgMap;
extern const std::map<HelpType, std::string> g_helpTypeMap;
extern const std::map<Policy, std::string> g_policyMap;
extern const std::map<ExportType, std::string> g_qxstatExportTypeMap;

std::string GetStageLog(ParseStage stage);
bool CheckYamlNodeExist(const YAML::Node& node, const std::string& key);
QxResult CommonGetString(const ParseInput& input, const std::string& key, std::string& out);
QxResult CommonParseUint(const ParseInput& input, const std::string& key, uint32_t& out);
QxResult CommonParseBool(const ParseInput& input, const std::string& key, bool& out);
std::vector<std::string> ParseRegexesVector(const std::string& text);
QxResult CommonParseRegexesSet(const ParseInput& input, const std::string& key, std::unordered_set<std::string>& out);
QxResult ParseCfgNumaRatio(const ParseInput& input, Conf& conf);
QxResult ParseCfgGroup(const ParseInput& input, Conf& conf);
QxResult ParseCfgProcess(const ParseInput& input, Conf& conf);
QxResult ParseYamlProcess(const ParseInput& input, Conf& conf);

// "cmdline error: " or "/etc/tarvelin.yaml error: ", the start of a value's error message.
std::string StageErrorPrefix(ParseStage stage);

template <typename T>
QxResult CommonParseEnum(const ParseInput& input, const std::string& key, const std::map<T, std::string>& texts, T& out)
{
    std::string value;
    QxResult res = CommonGetString(input, key, value);
    if (res.code != 0 || res.msg == YAML_WITHOUT_OPT) {
        return res;
    }
    std::string joined;
    bool first = true;
    for (const auto& entry : texts) {
        if (entry.second == value) {
            out = entry.first;
            return {};
        }
        joined += (first ? "" : ", ") + entry.second;
        first = false;
    }
    return {1, StageErrorPrefix(input.stage) + key + " should be in [" + joined + "], now is " + value + "\n"};
}
