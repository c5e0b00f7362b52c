#pragma once

#include "src/common/config.h"
#include "src/common/option_info.h"
#include "src/common/qxstat_config.h"

#include <yaml-cpp/yaml.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Turns the defaults, "/etc/tarvelin.yaml" and a command line (or the tuning plug-in's parameter
// string, or qxstat's command line) into a validated configuration. Every entry point rebuilds
// the option map of its mode, so one loader can be used again. Command lines are parsed with the
// process-wide getopt state: one at a time per process.
class ConfCtl
{
public:
    explicit ConfCtl(ConfigType type);

    // The result is the command line's outcome; `warning` the YAML file's, followed by the lines of
    // YamlWarnings and one line per whitelist, blacklist or params-regex pattern that does not compile.
    QxResult Init(int argc, char** argv, bool isPlugin, Conf& conf, QxResult& warning);
    QxResult ParseStringCmd(const std::string& param, Conf& conf, QxResult& warning);
    QxResult InitQxstat(int argc, char** argv, QxStatConf& conf);
    // Writes `conf` option by option as it goes: callers parse into a working copy.
    QxResult ParseYaml(const std::string& path, bool isPlugin, bool reloadOnly, Conf& conf);

    // Within the bounds of the configuration file (src/common/yaml_file.h).
    QxResult LoadConfig(const std::string& path);
    // One line for each key of the file ParseYaml last loaded that no option of this family reads, or
    // one saying that its root is not a map; such a file still parses as before.
    const std::vector<std::string>& YamlWarnings() const { return yamlWarnings; }
    QxResult InitOptMap(bool isPlugin);
    QxResult ParseCmdline(int argc, char** argv, bool isPlugin, Conf& conf);
    QxResult ParseQxstatCmdline(int argc, char** argv, QxStatConf& conf);
    static QxResult GetVanTorbCmd(const std::string& param, std::string& command);
    // A NULL-terminated argument array made of the words of `command`; free it with FreeCommandLine.
    static std::pair<int, char**> ConvertStringCmd(const std::string& command);
    static void FreeCommandLine(int argc, char** argv);
    void ResetConfCtl();

private:
    template <typename Record, typename RunParser>
    QxResult ParseOptions(int argc, char** argv, Record& record, const YAML::Node& node, RunParser runParser);

    void CheckYamlKeys(const std::string& path);

    ConfigType configType;
    YAML::Node root;
    OptionInfo optionInfo;
    std::unordered_map<int, Option> optMap;
    std::vector<std::string> yamlWarnings;
};

// "tarvelin version: <version>\ngit info: <40-digit commit>".
std::string GetVersionInfo();

// The snapshot period in milliseconds (snapshot-interval tune periods of sampling-times loops of
// sampling-interval ms), saturating at the largest 32-bit value instead of wrapping.
uint32_t GetSnapshotIntervalMs(const Conf& conf);
