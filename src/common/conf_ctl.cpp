/*
 * Builds the daemon's and the plug-in's configuration from the YAML file and then the command
 * line, and builds the qxstat configuration from the command line alone. Init resets its state,
 * picks the options of the mode into optMap, and parses the YAML file into a working Conf, falling
 * back to defaults when that fails. The command line then overrides that Conf, and only after that
 * is the result copied to the caller with the warnings attached. ParseStringCmd turns a plug-in
 * parameter into an argument array for Init; InitQxstat follows the same order with the qxstat
 * parsers.
 */
#include "src/common/conf_ctl.h"

#include "git_commit.h"
#include "src/common/yaml_file.h"

#include <getopt.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace
{

const char* const PLUGIN_PROGRAM = "vantorb_enable";
const std::string PLUGIN_CMD_PREFIX = "cmd:";

// Frees a command line made by ConvertStringCmd however the parse ends.
class CommandLine
{
public:
    // Owns the array for its whole life; copying is deleted so the array is freed exactly once.
    explicit CommandLine(const std::string& command) : args(ConfCtl::ConvertStringCmd(command)) {}
    ~CommandLine() { ConfCtl::FreeCommandLine(args.first, args.second); }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    int Argc() const { return args.first; }
    char** Argv() const { return args.second; }

private:
    std::pair<int, char**> args;
};

// What the loader only warns about (keys that no option reads, patterns that do not compile) goes
// beside the YAML file's own outcome, one line each, so that the caller logs it with that.
void AddWarnings(const std::vector<std::string>& lines, QxResult& warning)
{
    if (lines.empty()) {
        return;
    }
    // A successful outcome's message is dropped: {0, "x parse success."} with lines "a" and "b"
    // becomes {1, "a\nb"}, while a failure's message stays first with the lines after it.
    std::string text = warning.code != 0 ? warning.msg : "";
    for (const auto& line : lines) {
        if (!text.empty() && text.back() != '\n') {
            text += "\n";
        }
        text += line;
    }
    // Code 1 marks the outcome as one that carries warnings.
    warning = {1, text};
}

// Every parse ends the same way: net-affinity interfaces resolved, then the record validated.
QxResult ResolveAndValidate(Conf& conf, bool isPlugin)
{
    // Validation runs only when the interface resolution succeeded, and its result is returned as
    // is.
    QxResult res = conf.IntervalVarInit();
    return res.code != 0 ? res : conf.IsValid(isPlugin);
}

} // namespace

ConfCtl::ConfCtl(ConfigType type) : configType(type), optionInfo(type) {}

void ConfCtl::ResetConfCtl()
{
    // Clearing optMap matters for repeated calls: InitOptMap would otherwise see the previous
    // call's options and report them as repeated.
    optMap.clear();
    root = YAML::Node();
    yamlWarnings.clear();
}

QxResult ConfCtl::InitOptMap(bool isPlugin)
{
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> longNames;
    for (const auto& opt : optionInfo.GetAllOptions()) {
        // For qxstat an option needs the qxstat attribute, and in plug-in mode the plug-in
        // attribute as well; otherwise the plug-in attribute or the run-alone attribute alone
        // decides.
        bool taken = configType == CONFIG_TYPE_QXSTAT
                         ? opt.IsAttr(OPT_ATTR_QXSTAT) && (!isPlugin || opt.IsAttr(OPT_ATTR_VANTORB))
                         : opt.IsAttr(isPlugin ? OPT_ATTR_VANTORB : OPT_ATTR_RUN_ALONE);
        if (!taken) {
            continue;
        }
        // Repeats are checked only among the options taken for this mode, and the first problem
        // ends the build with a message naming the option.
        if (names.count(opt.name) != 0) {
            return {1, opt.name + "opt name repeat"};
        }
        if (optMap.count(opt.id) != 0) {
            return {1, opt.name + "short opt repeat"};
        }
        if (opt.IsAttr(OPT_ATTR_LONG) && opt.longOpt.empty()) {
            return {1, opt.name + "long opt empty"};
        }
        if (longNames.count(opt.longOpt) != 0) {
            return {1, opt.name + "long opt repeat"};
        }
        QxResult attr = opt.AttrValid();
        if (attr.code != 0) {
            return {1, opt.name + " " + attr.msg};
        }
        if (opt.IsAttr(OPT_ATTR_CMD) && opt.helpInfo.empty()) {
            return {1, opt.name + "help info empty"};
        }
        if (configType == CONFIG_TYPE_QXSTAT ? !opt.qxstatParser : !opt.parser) {
            return {1, opt.name + (configType == CONFIG_TYPE_QXSTAT ? "parse qxstat func null" : "parse func null")};
        }
        names.insert(opt.name);
        longNames.insert(opt.longOpt);
        optMap.emplace(opt.id, opt);
    }
    return {};
}

QxResult ConfCtl::LoadConfig(const std::string& path)
{
    return LoadYamlFile(path, root);
}

void ConfCtl::CheckYamlKeys(const std::string& path)
{
    // A key no option reads is most likely a misspelt one, and the option it meant then keeps its
    // default: for a whitelist, every process is tuned. The daemon and the plug-in read one file, so a
    // key of either is in place.
    if (root.IsNull()) {
        return;
    }
    if (!root.IsMap()) {
        yamlWarnings.push_back(path + ": the root is not a map, no option is read from it");
        return;
    }
    std::unordered_set<std::string> keys;
    for (const auto& opt : optionInfo.GetAllOptions()) {
        if (opt.IsAttr(OPT_ATTR_YAML)) {
            keys.insert(opt.longOpt);
        }
    }
    for (const auto& entry : root) {
        if (!entry.first.IsScalar()) {
            yamlWarnings.push_back(path + ": a key that is not a scalar is ignored");
        } else if (keys.count(entry.first.Scalar()) == 0) {
            yamlWarnings.push_back(path + ": unknown key \"" + entry.first.Scalar() + "\" is ignored");
        }
    }
}

QxResult ConfCtl::ParseYaml(const std::string& path, bool isPlugin, bool reloadOnly, Conf& conf)
{
    yamlWarnings.clear();
    QxResult res = LoadConfig(path);
    if (res.code != 0) {
        return res;
    }
    CheckYamlKeys(path);
    for (const auto& [id, opt] : optMap) {
        // A reload parses only the options marked for reload; the parsers of the other options are
        // not called.
        if (!opt.IsAttr(OPT_ATTR_YAML) || (reloadOnly && !opt.IsAttr(OPT_ATTR_RELOAD)) || !opt.parser) {
            continue;
        }
        res = opt.parser(ParseInput{PARSE_STAGE_YAML, root, ""}, conf);
        if (res.code != 0) {
            // The first failing option ends the parse and leaves `conf` partly filled; Init
            // replaces that record with defaults.
            return res;
        }
    }
    res = ResolveAndValidate(conf, isPlugin);
    if (res.code != 0) {
        return res;
    }
    return {0, path + " parse success."};
}

template <typename Record, typename RunParser>
QxResult ConfCtl::ParseOptions(int argc, char** argv, Record& record, const YAML::Node& node, RunParser runParser)
{
    const std::string shortOpts = optionInfo.GetShortOpt();
    std::vector<struct option> longOpts = optionInfo.GetLongOptArray();
    if (longOpts.empty()) {
        // getopt_long needs an array that ends in a null element, so an empty list gets that
        // terminator.
        longOpts.push_back({nullptr, 0, nullptr, 0});
    }
    // opterr lets getopt print its own message for a bad option; optind = 0 makes glibc restart
    // its scan from the beginning, so each call parses its argv anew.
    opterr = 1;
    optind = 0;
    std::unordered_set<int> seen;
    int id = 0;
    while ((id = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1) {
        auto it = optMap.find(id);
        // An unknown option normally comes back as '?', which finds no entry here.
        if (it == optMap.end()) {
            return {1, "option not found, please check cmdline by help"};
        }
        if (!it->second.IsAttr(OPT_ATTR_CMD)) {
            return {1, "option not support cmdline, please check cmdline by help"};
        }
        // Each option may appear once; a second use fails the whole parse.
        if (seen.count(id) != 0) {
            return {1, " not support repeat option, please check cmdline by help"};
        }
        QxResult res =
            runParser(it->second, ParseInput{PARSE_STAGE_CMDLINE, node, optarg != nullptr ? optarg : ""}, record);
        if (res.code != 0) {
            return res;
        }
        seen.insert(id);
    }
    // Words left over after the options, such as a stray positional argument, are refused.
    if (optind < argc) {
        return {1, "cmdline not support extra parameter, please check cmdline by help"};
    }
    return {};
}

QxResult ConfCtl::ParseCmdline(int argc, char** argv, bool isPlugin, Conf& conf)
{
    // Runs over the Conf that the YAML pass filled, so a command-line value overrides the file's
    // value.
    QxResult res = ParseOptions(argc, argv, conf, root, [](const Option& opt, const ParseInput& in, Conf& c) {
        return opt.parser ? opt.parser(in, c) : QxResult{1, "option not found, please check cmdline by help"};
    });
    if (res.code != 0) {
        return res;
    }
    res = ResolveAndValidate(conf, isPlugin);
    if (res.code != 0) {
        return res;
    }
    return {0, "parse cmdline success"};
}

QxResult ConfCtl::ParseQxstatCmdline(int argc, char** argv, QxStatConf& conf)
{
    QxResult res =
        ParseOptions(argc, argv, conf, YAML::Node(), [](const Option& opt, const ParseInput& in, QxStatConf& c) {
            return opt.qxstatParser ? opt.qxstatParser(in, c)
                                    : QxResult{1, "option not found, please check cmdline by help"};
        });
    if (res.code != 0) {
        return res;
    }
    res = conf.IsValid();
    if (res.code != 0) {
        return res;
    }
    return {0, "parse cmdline success"};
}

QxResult ConfCtl::Init(int argc, char** argv, bool isPlugin, Conf& conf, QxResult& warning)
{
    ResetConfCtl();
    QxResult res = InitOptMap(isPlugin);
    if (res.code != 0) {
        return {1, "InitOptMap failed, because " + res.msg};
    }
    Conf working;
    // `warning` takes the YAML outcome. A failed YAML parse is not an error: it resets `working`
    // to defaults and is reported through `warning`.
    warning = ParseYaml(TARVELIN_YAML, isPlugin, false, working);
    if (warning.code != 0) {
        working = Conf();
        warning.msg = "yaml config parse failed, will use default value. " + warning.msg;
    }
    res = ParseCmdline(argc, argv, isPlugin, working);
    if (res.code != 0) {
        // On failure the help text is appended, and the caller's `conf` is left unchanged because
        // only `working` was written.
        return {res.code, "cmdline parse failed.\n" + res.msg + "\n" + optionInfo.GetHelpInfo(isPlugin, HELP_TYPE_CMD)};
    }
    conf = working;
    std::vector<std::string> lines = yamlWarnings;
    // Patterns are compiled on the committed record, and each one that does not compile adds a
    // warning line.
    const std::vector<std::string> patterns = conf.CompilePatterns();
    lines.insert(lines.end(), patterns.begin(), patterns.end());
    AddWarnings(lines, warning);
    conf.confInfo = optionInfo.GetConfInfo(conf);
    conf.versionInfo = GetVersionInfo();
    conf.helpInfo = optionInfo.GetHelpInfo(isPlugin, conf.showHelp);
    // Returns the command line's success outcome; the YAML outcome and the warnings travel in
    // `warning`.
    return res;
}

QxResult ConfCtl::GetVanTorbCmd(const std::string& param, std::string& command)
{
    if (param.empty()) {
        command = PLUGIN_PROGRAM;
        return {};
    }
    // Accepted forms: "" runs the plug-in program alone, and "cmd:-i 5" appends " -i 5" to it;
    // anything else, or a ':' after the prefix, is refused.
    if (param.compare(0, PLUGIN_CMD_PREFIX.size(), PLUGIN_CMD_PREFIX) != 0) {
        return {1, "only support '-cmd'"};
    }
    std::string rest = param.substr(PLUGIN_CMD_PREFIX.size());
    if (rest.find(':') != std::string::npos) {
        return {1, "only support '-cmd' and params must not contain ':'"};
    }
    command = std::string(PLUGIN_PROGRAM) + " " + rest;
    return {};
}

std::pair<int, char**> ConfCtl::ConvertStringCmd(const std::string& command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    std::string word;
    // Splits on whitespace with no quoting. The program name is the first word, which getopt skips
    // as argv[0]: "prog -a 1" gives argc 3 and argv {prog, -a, 1, null}.
    while (in >> word) {
        words.push_back(word);
    }
    // getopt takes a C argument array, so the words are handed over as one; until then every piece
    // is owned here, so a failed allocation leaks nothing.
    std::vector<std::unique_ptr<char[]>> copies;
    for (const auto& w : words) {
        copies.push_back(std::make_unique<char[]>(w.size() + 1));
        std::memcpy(copies.back().get(), w.c_str(), w.size() + 1);
    }
    auto argv = std::make_unique<char*[]>(words.size() + 1);
    for (size_t i = 0; i < copies.size(); ++i) {
        argv[i] = copies[i].release();
    }
    argv[words.size()] = nullptr;
    return {static_cast<int>(words.size()), argv.release()};
}

void ConfCtl::FreeCommandLine(int argc, char** argv)
{
    if (argv == nullptr) {
        return;
    }
    for (int i = 0; i < argc; ++i) {
        delete[] argv[i];
    }
    delete[] argv;
}

QxResult ConfCtl::ParseStringCmd(const std::string& param, Conf& conf, QxResult& warning)
{
    std::string command;
    QxResult res = GetVanTorbCmd(param, command);
    if (res.code != 0) {
        return res;
    }
    CommandLine args(command);
    // The argument array is freed when `args` goes out of scope, after Init has returned.
    return Init(args.Argc(), args.Argv(), true, conf, warning);
}

QxResult ConfCtl::InitQxstat(int argc, char** argv, QxStatConf& conf)
{
    ResetConfCtl();
    QxResult res = InitOptMap(false);
    if (res.code != 0) {
        return {1, "InitOptMap failed, because " + res.msg};
    }
    QxStatConf working;
    res = ParseQxstatCmdline(argc, argv, working);
    if (res.code != 0) {
        return {res.code, res.msg + " cmdline parse failed.\n" + optionInfo.GetHelpInfo(false, HELP_TYPE_CMD)};
    }
    conf = working;
    conf.versionInfo = GetVersionInfo();
    conf.confInfo = optionInfo.GetQxstatConfInfo(conf);
    conf.helpInfo = optionInfo.GetHelpInfo(false, HELP_TYPE_CMD);
    return res;
}

std::string GetVersionInfo()
{
    return std::string("tarvelin version: ") + QX_VERSION + "\ngit info: " + QX_GIT_COMMIT;
}

uint32_t GetSnapshotIntervalMs(const Conf& conf)
{
    // Each factor fits 32 bits, so the first product fits 64; the second is checked before it is made.
    uint64_t periodMs = static_cast<uint64_t>(conf.samplingTimes) * conf.samplingInterval;
    // Saturates instead of wrapping: samplingTimes 10 and samplingInterval 100 give 1000 ms, and
    // snapshotInterval 5 then gives 5000. A product above UINT32_MAX_VALUE returns that value, and
    // snapshotInterval 0 yields 0.
    if (conf.snapshotInterval != 0 && periodMs > UINT32_MAX_VALUE / conf.snapshotInterval) {
        return UINT32_MAX_VALUE;
    }
    return static_cast<uint32_t>(periodMs * conf.snapshotInterval);
}
