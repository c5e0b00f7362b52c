/*
 * Checks the configuration loader ConfCtl in two groups. The first runs its YAML step on scratch
 * files in a temporary directory. The second runs whole flows inside the simulated machine, where
 * /etc/tarvelin.yaml is a scratch file: the daemon's command line, the plugin's parameter string,
 * a reload and the qxstat command line. Parse builds a fresh ConfCtl each time and calls
 * InitOptMap before ParseYaml, checking its result. Expected messages are compared byte for byte,
 * so their trailing line breaks and spacing are part of what is checked.
 */
#include "src/common/conf_ctl.h"

#include "tests/sim/machine_current.h"
#include "tests/std_regex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// A mutable argument array, as getopt wants one (it reorders the entries).
class Args
{
public:
    // store is filled once and never resized afterwards, so the char pointers taken from its
    // strings stay valid for the life of the object.
    Args(std::initializer_list<std::string> words) : store(words)
    {
        for (auto& w : store) {
            ptrs.push_back(w.data());
        }
        // A null entry follows the Argc entries, as it does in the argv a program's main receives.
        ptrs.push_back(nullptr);
    }
    int Argc() const { return static_cast<int>(store.size()); }
    // getopt reorders the pointers in ptrs; the strings in store stay where they are.
    char** Argv() { return ptrs.data(); }

private:
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the parse that follows opens it.
    std::ofstream(path, std::ios::trunc) << text;
}

// The command-line help of the daemon (false) and of the plugin (true); every rejected command
// line below ends with one of them.
std::string DaemonCmdHelp()
{
    return OptionInfo(CONFIG_TYPE_TARVELIN).GetHelpInfo(false, HELP_TYPE_CMD);
}

std::string PluginCmdHelp()
{
    return OptionInfo(CONFIG_TYPE_TARVELIN).GetHelpInfo(true, HELP_TYPE_CMD);
}

void ExpectResult(const QxResult& res, int code, const std::string& msg)
{
    EXPECT_EQ(res.code, code);
    EXPECT_EQ(res.msg, msg);
}

// ---- The YAML step on files of any path

class ParseYamlFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the template must sit in a writable array, not
        // a string literal.
        char dir[] = "/tmp/qx_conf_ctl_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmpDir = dir;
        path = tmpDir + "/tarvelin.yaml";
    }
    void TearDown() override
    {
        // Removes only the YAML file and the sub directory; a test that makes any other entry
        // removes it itself, or the rmdir of tmpDir fails and the directory stays.
        std::remove(path.c_str());
        rmdir((tmpDir + "/sub").c_str());
        rmdir(tmpDir.c_str());
    }
    QxResult Parse(const std::string& text, bool isPlugin = false, bool reloadOnly = false)
    {
        WriteFile(path, text);
        ConfCtl ctl(CONFIG_TYPE_TARVELIN);
        // ASSERT cannot be used in a function that returns a value, so a failed InitOptMap is
        // reported and the parse still runs.
        EXPECT_EQ(ctl.InitOptMap(isPlugin).code, 0);
        // conf belongs to the fixture and is not reset here. Values from an earlier Parse in the
        // same test stay unless the file sets them.
        QxResult res = ctl.ParseYaml(path, isPlugin, reloadOnly, conf);
        // Copied out before ctl goes out of scope; every Parse replaces the list.
        warnings = ctl.YamlWarnings();
        return res;
    }
    std::string tmpDir;
    std::string path;
    Conf conf;
    std::vector<std::string> warnings;
};

} // namespace

TEST_F(ParseYamlFile, FullFileSetsEveryKindOfValue)
{
    // One key of each value shape: integers, enum names, booleans, a quoted 'off', a sequence of
    // numbers, one of patterns, a sequence of sequences and a sequence of maps.
    ExpectResult(Parse("sampling-interval: 300\n"
                       "watchdog-timeout: 20\n"
                       "log-level: debug\n"
                       "metrics: false\n"
                       "smt: 'off'\n"
                       "bind-socket: true\n"
                       "policy: base\n"
                       "numa-ratio: [30, 70]\n"
                       "whitelist: ['ng.*', redis]\n"
                       "group:\n"
                       "  - [a, b]\n"
                       "process:\n"
                       "  - name: db\n"
                       "    algorithm: BalanceProcNum\n"
                       "log-file: /tmp/ignored\n"
                       "unknown-key: 1\n"),
                 0, path + " parse success.");
    EXPECT_EQ(conf.samplingInterval, 300U);
    EXPECT_EQ(conf.watchdogTimeout, 20U);
    EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
    EXPECT_FALSE(conf.metrics);
    EXPECT_EQ(conf.smt, SMT_ALG_OFF);
    EXPECT_TRUE(conf.bindSocket);
    EXPECT_EQ(conf.numaRatio, (std::vector<uint32_t>{30, 70}));
    EXPECT_EQ(conf.whitelist.size(), 2U);
    EXPECT_EQ(conf.group.size(), 1U);
    ASSERT_EQ(conf.process["db"].size(), 1U);
    EXPECT_EQ(conf.process["db"][0].algorithm, PROC_ALG_BALANCE_PROC_NUM);
    EXPECT_EQ(conf.logFile, "stdout");
    // log-file is an option of the command line alone: the file cannot set it, and says so.
    EXPECT_EQ(warnings, (std::vector<std::string>{path + ": unknown key \"log-file\" is ignored",
                                                  path + ": unknown key \"unknown-key\" is ignored"}));
}

TEST_F(ParseYamlFile, EveryKeyTheUsageNamesIsKnown)
{
    // A file of every daemon key, each with an accepted value; the empty warning list shows that
    // none of them is taken as unknown.
    ExpectResult(Parse("policy: base\nsampling-interval: 100\nsampling-times: 10\nspe-period: 2048\n"
                       "log-level: info\nwatchdog-timeout: 10\nsnapshot-interval: 60\nmetrics: true\n"
                       "tune-mode: b\nload-way: b\nbind-socket: false\nsmt: phy-first\nirq: o\n"
                       "cluster-schedule: false\nwhitelist: [a]\nblacklist: [b]\ngroup: [[a, b]]\n"
                       "min-numa-score: 955\nmax-numa-score: 975\nmin-rx-ops-per-ms: 10000\nnuma-ratio: [50, 50]\n"
                       "page-reserve: 100000\nprecise-load: false\nmem-numa-aggregation: false\n"
                       "mem-balance: false\nprocess: [{name: db}]\n"),
                 0, path + " parse success.");
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// Shapes no option reads: the file parses as it did (nothing is set from it), and the loader says what it
// ignored. An empty document is an empty configuration, not a mistake.
TEST_F(ParseYamlFile, DocumentsThatSetNothing)
{
    // Bytes of no text, without a line break, as a damaged or misplaced file holds them.
    std::string junk;
    // A linear congruential step with a fixed seed makes the junk the same in every run. Each byte
    // has its high bit set, so none is ASCII and none is a line break.
    for (uint32_t i = 0, x = 12345; i < 4096; ++i) {
        x = x * 1103515245U + 12345U;
        junk += static_cast<char>(0x80 | ((x >> 16) & 0x7f));
    }
    const std::string notMap = path + ": the root is not a map, no option is read from it";
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
    };
    // Empty text, a lone comment and a null document give no warning. A scalar, a sequence and the
    // junk root give the not-a-map warning. An explicit "?" key that is a sequence is warned about
    // as not a scalar.
    const Case cases[] = {
        {"", {}},
        {"# only a comment\n", {}},
        {"~\n", {}},
        {"just a scalar\n", {notMap}},
        {"- log-level: debug\n- b\n", {notMap}},
        {junk, {notMap}},
        {"other: 1\n", {path + ": unknown key \"other\" is ignored"}},
        {"? [log-level]\n: debug\n", {path + ": a key that is not a scalar is ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Reset for each case, so every comparison is against the defaults alone.
        conf = Conf();
        ExpectResult(Parse(c.text), 0, path + " parse success.");
        EXPECT_EQ(warnings, c.warnings);
        // Comparing the rendered text with that of a default Conf checks that the case set nothing
        // GetConfInfo shows.
        EXPECT_EQ(OptionInfo(CONFIG_TYPE_TARVELIN).GetConfInfo(conf),
                  OptionInfo(CONFIG_TYPE_TARVELIN).GetConfInfo(Conf()));
    }
}

TEST_F(ParseYamlFile, AMisspeltKeyIsNamedAndTheRestStillApplies)
{
    // whitlist matches no key, so whitelist stays empty, yet log-level after it is still applied.
    ExpectResult(Parse("whitlist: [sshd]\nlog-level: debug\n"), 0, path + " parse success.");
    EXPECT_EQ(warnings, std::vector<std::string>{path + ": unknown key \"whitlist\" is ignored"});
    EXPECT_TRUE(conf.whitelist.empty());
    EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
    // A reload reads the level alone, and still names the key that nothing reads.
    ExpectResult(Parse("log-levl: error\n", false, true), 0, path + " parse success.");
    EXPECT_EQ(warnings, std::vector<std::string>{path + ": unknown key \"log-levl\" is ignored"});
    EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
}

// The bounds of the file, at them and one past them; a file past one is a bad file, whatever it holds.
TEST_F(ParseYamlFile, FilesWithinTheBoundsLoadAndOthersFailNamingTheBound)
{
    // head ends in '#', so the x's that follow are a comment, and the file holds one key whatever
    // its length.
    const std::string head = "log-level: debug\n#";
    const std::string tooLarge = "YAML loading error: " + path + " is larger than 16384 bytes";
    const std::string tooDeep = "YAML loading error: " + path + " nests collections deeper than 32 levels";
    std::string dashes;
    // Thirty "- " items plus the two levels assumed at the start of their line make 32, the bound;
    // the 31st dash of the next case makes 33.
    for (int i = 0; i < 30; ++i) {
        dashes += "- ";
    }
    struct Case {
        std::string name;
        std::string text;
        std::string failure; // empty: the file loads
    };
    // head is 18 bytes. With 16365 x's and a line break the file is exactly 16384 bytes and loads;
    // one more x makes 16385. The 10 << 20 bytes of '[' fail on size, not depth, though they nest
    // far deeper.
    const Case cases[] = {
        {"at the size", head + std::string(16384 - head.size() - 1, 'x') + "\n", ""},
        {"past the size", head + std::string(16384 - head.size(), 'x') + "\n", tooLarge},
        // The file of the report: ten megabytes of nested lists.
        {"ten megabytes", std::string(10 << 20, '['), tooLarge},
        // At the start of a line, a mapping and a sequence are assumed at the column, then one level per "- ".
        {"at the depth", "log-level: debug\nx:\n" + dashes + "1\n", ""},
        {"past the depth", "log-level: debug\nx:\n" + dashes + "- 1\n", tooDeep},
        // Two levels for each flow collection, as each may hold a single pair.
        {"past the depth in flow", "log-level: debug\nx: [[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]\n", tooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conf = Conf();
        QxResult res = Parse(c.text);
        if (c.failure.empty()) {
            ExpectResult(res, 0, path + " parse success.");
            EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
        } else {
            ExpectResult(res, 1, c.failure);
            // A failed file sets nothing: logLevel stays at the default INFO, though log-level:
            // debug comes first in the file.
            EXPECT_EQ(conf.logLevel, SYS_LOG_INFO);
        }
    }
}

TEST_F(ParseYamlFile, FailuresCarryTheReason)
{
    struct Case {
        const char* text;
        bool plugin;
        const char* msg;
    };
    // The log-level and algorithm messages name /etc/tarvelin.yaml even though the parse reads
    // path. The plugin cases meet the plugin's own bounds for sampling-interval: a multiple of
    // 100, at least 100.
    const Case cases[] = {
        {"sampling-times: 0\nlog-level: debug\n", false,
         "sampling-times value out of range, min: 1, max: 1000, current value: 0\n"},
        {"log-level: verbose\n", false,
         "/etc/tarvelin.yaml error: log-level should be in [trace, debug, info, warn, error, fatal], now is verbose\n"},
        {"whitelist: nginx\n", false, "whitelist is not a sequence"},
        {"log-level: [debug]\n", false, "log-level is not a scalar"},
        {"group: {a: b}\n", false, "group is not a sequence"},
        {"process:\n  - name: db\n    algorithm: fast\n", false,
         "/etc/tarvelin.yaml error: algorithm should be in [base, MigrateThreadsToOneNode, BalanceProcNum, "
         "MigrateThreadsToOneSocketAuto, MigrateThreadsToOneSocketFixed], now is fast\n"},
        {"process:\n  - name: db\n    net-affinity: nosuch0\n", false,
         "net affinity node not found, net_name: nosuch0"},
        {"sampling-interval: 150\n", true, "error: sampling-interval is not a multiple of 100\n\n"},
        {"sampling-interval: 99\n", true,
         "sampling-interval value out of range, min: 100, max: 100000, current value: 99\n"},
    };
    for (const auto& c : cases) {
        conf = Conf();
        QxResult res = Parse(c.text, c.plugin);
        // The loop has no SCOPED_TRACE, so the case text is streamed into each failure to name it.
        EXPECT_EQ(res.code, 1) << c.text;
        EXPECT_EQ(res.msg, c.msg) << c.text;
    }
}

TEST_F(ParseYamlFile, PluginReadsOnlyItsOwnKeys)
{
    // As the plugin, log-level and irq keep their defaults, INFO and IRQ_ALG_OFF. spe-period 0
    // causes no failure, and sampling-times 5 is taken.
    ExpectResult(Parse("log-level: debug\nspe-period: 0\nirq: s\nsampling-times: 5\n", true), 0,
                 path + " parse success.");
    EXPECT_EQ(conf.logLevel, SYS_LOG_INFO);
    EXPECT_EQ(conf.irq, IRQ_ALG_OFF);
    EXPECT_EQ(conf.samplingTimes, 5U);
    // The daemon's keys are in place in the file both read.
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(ParseYamlFile, ReloadTakesTheLogLevelAlone)
{
    // A reload reads log-level alone. Sampling-times 0 and a scalar whitelist, both failures in a
    // full parse, go unread, and samplingTimes keeps its default of 10.
    ExpectResult(Parse("log-level: error\nsampling-times: 0\nwhitelist: x\n", false, true), 0,
                 path + " parse success.");
    EXPECT_EQ(conf.logLevel, SYS_LOG_ERROR);
    EXPECT_EQ(conf.samplingTimes, 10U);

    // An invalid level fails the reload and leaves the level set by the previous one.
    QxResult res = Parse("log-level: loud\n", false, true);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(conf.logLevel, SYS_LOG_ERROR);
}

// Aliases share the node they name, but a parser walking the tree walks it again for each alias.
TEST_F(ParseYamlFile, AliasesCountAsTheNodesTheyName)
{
    // The anchor names one list of 121 scalars, x0 to x119 and x; group holds that list once, then
    // once more for each alias appended after it.
    std::string list = "log-level: debug\ngroup: [&a [";
    for (int i = 0; i < 120; ++i) {
        list += "x" + std::to_string(i) + ", ";
    }
    list += "x]";
    auto file = [&](int aliases) {
        std::string text = list;
        for (int i = 0; i < aliases; ++i) {
            text += ", *a";
        }
        return text + "]\n";
    };
    // Each copy is 122 nodes, the list and its 121 scalars. 121 copies are 14762 nodes, under
    // 16384 with the few nodes around them. 141 copies are 17202, over the bound.
    ExpectResult(Parse(file(120)), 0, path + " parse success.");
    EXPECT_EQ(conf.group.size(), 121U);
    ExpectResult(Parse(file(140)), 1,
                 "YAML loading error: " + path + " holds more than 16384 nodes (an alias counts as the node it names)");
    // An alias inside what it names makes a cycle: the walk ends at the bound of the depth.
    ExpectResult(Parse("log-level: debug\ngroup: &a [[x], *a]\n"), 1,
                 "YAML loading error: " + path + " nests collections deeper than 32 levels");
}

TEST_F(ParseYamlFile, UnloadableFiles)
{
    // A missing path, a directory and a FIFO all give the same bad-file message, with the path as
    // given.
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    ASSERT_EQ(ctl.InitOptMap(false).code, 0);
    ExpectResult(ctl.ParseYaml(tmpDir + "/missing.yaml", false, false, conf), 1,
                 "YAML loading error: bad file: " + tmpDir + "/missing.yaml");
    ASSERT_EQ(mkdir((tmpDir + "/sub").c_str(), 0700), 0);
    ExpectResult(ctl.ParseYaml(tmpDir + "/sub", false, false, conf), 1,
                 "YAML loading error: bad file: " + tmpDir + "/sub");
    // Nobody writes to the FIFO: opening it for reading must not wait for a writer.
    ASSERT_EQ(mkfifo((tmpDir + "/fifo").c_str(), 0600), 0);
    ExpectResult(ctl.ParseYaml(tmpDir + "/fifo", false, false, conf), 1,
                 "YAML loading error: bad file: " + tmpDir + "/fifo");
    unlink((tmpDir + "/fifo").c_str());

    // An unclosed flow sequence cannot be loaded; only the message's prefix is checked, and that
    // some reason follows it.
    WriteFile(path, "sampling-interval: [1, 2\n");
    QxResult res = ctl.ParseYaml(path, false, false, conf);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.msg.rfind("YAML loading error: ", 0), 0U) << res.msg;
    EXPECT_GT(res.msg.size(), std::string("YAML loading error: ").size());
}

// ---- Whole flows, inside the simulated machine: its /etc/tarvelin.yaml is a scratch file, so the
// host's file is never read or changed.

namespace
{

class ScratchEtc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        // Each test starts with no /etc/tarvelin.yaml in the simulated machine; StartWith and the
        // tests write it as they need.
        std::remove(TARVELIN_YAML.c_str());
    }
    // The daemon's start with `yaml` as its file and no option.
    static QxResult StartWith(const std::string& yaml, Conf& conf, QxResult& warning)
    {
        WriteFile(TARVELIN_YAML, yaml);
        ConfCtl ctl(CONFIG_TYPE_TARVELIN);
        Args args{"tarvelin"};
        // Init is called with false for the daemon; rejected daemon lines compare against
        // DaemonCmdHelp, which also passes false.
        return ctl.Init(args.Argc(), args.Argv(), false, conf, warning);
    }
};

} // namespace

TEST_F(ScratchEtc, DaemonWithoutFileStartsFromDefaults)
{
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf conf;
    QxResult warning;
    Args args{"tarvelin", "-i", "200", "--log-file", "/var/log/x.log", "-W", "a,b", "--metrics"};
    // With no file, Init still succeeds. The failed load comes back in the warning with code 1,
    // and the command line's values are used over the defaults.
    ExpectResult(ctl.Init(args.Argc(), args.Argv(), false, conf, warning), 0, "parse cmdline success");
    ExpectResult(warning, 1,
                 "yaml config parse failed, will use default value. YAML loading error: bad file: /etc/tarvelin.yaml");
    EXPECT_EQ(conf.samplingInterval, 200U);
    EXPECT_EQ(conf.logFile, "/var/log/x.log");
    EXPECT_EQ(conf.whitelist.size(), 2U);
    // Empty because no -h was given.
    EXPECT_EQ(conf.helpInfo, "");
    EXPECT_EQ(conf.confInfo, OptionInfo(CONFIG_TYPE_TARVELIN).GetConfInfo(conf));
    EXPECT_EQ(conf.versionInfo, GetVersionInfo());
}

TEST_F(ScratchEtc, CommandLineOverridesFileAndHelpFollowsMode)
{
    WriteFile(TARVELIN_YAML, "sampling-interval: 300\nlog-level: debug\nmetrics: false\n");
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf conf;
    QxResult warning;
    // -h takes a mode word: yaml here, cmd in the second Init.
    Args args{"tarvelin", "--sampling-interval=500", "-h", "yaml"};
    ExpectResult(ctl.Init(args.Argc(), args.Argv(), false, conf, warning), 0, "parse cmdline success");
    ExpectResult(warning, 0, "/etc/tarvelin.yaml parse success.");
    EXPECT_EQ(conf.samplingInterval, 500U);
    EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
    EXPECT_FALSE(conf.metrics);
    EXPECT_EQ(conf.helpInfo, OptionInfo(CONFIG_TYPE_TARVELIN).GetHelpInfo(false, HELP_TYPE_YAML));

    Args cmdHelp{"tarvelin", "-h", "cmd"};
    ASSERT_EQ(ctl.Init(cmdHelp.Argc(), cmdHelp.Argv(), false, conf, warning).code, 0);
    EXPECT_EQ(conf.helpInfo, DaemonCmdHelp());
    // The second Init ends with the file's 300, not the earlier command line's 500, so nothing of
    // a previous Init's command line is kept in conf.
    EXPECT_EQ(conf.samplingInterval, 300U);
}

TEST_F(ScratchEtc, BadFileIsDroppedWhole)
{
    // One bad value drops the whole file: log-level debug is not applied, while -t 20 from the
    // command line is.
    WriteFile(TARVELIN_YAML, "log-level: debug\nsampling-times: 0\n");
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf conf;
    QxResult warning;
    Args args{"tarvelin", "-t", "20"};
    ASSERT_EQ(ctl.Init(args.Argc(), args.Argv(), false, conf, warning).code, 0);
    ExpectResult(warning, 1,
                 "yaml config parse failed, will use default value. sampling-times value out of range, min: 1, max: "
                 "1000, current value: 0\n");
    EXPECT_EQ(conf.logLevel, SYS_LOG_INFO);
    EXPECT_EQ(conf.samplingTimes, 20U);

    std::remove(TARVELIN_YAML.c_str());
    // A directory at the file's path gives the same bad-file warning as a missing file.
    ASSERT_EQ(mkdir(TARVELIN_YAML.c_str(), 0700), 0);
    ASSERT_EQ(ctl.Init(args.Argc(), args.Argv(), false, conf, warning).code, 0);
    ExpectResult(warning, 1,
                 "yaml config parse failed, will use default value. YAML loading error: bad file: /etc/tarvelin.yaml");
    rmdir(TARVELIN_YAML.c_str());
}

TEST_F(ScratchEtc, WhatTheFileHoldsInVainJoinsItsWarning)
{
    struct Case {
        const char* yaml;
        const char* warning;
    };
    // An unknown key alone gives warning code 1 with only its note. With a failure as well, the
    // note follows the failure's reason after a line break.
    const Case cases[] = {
        {"whitlist: [sshd]\n", "/etc/tarvelin.yaml: unknown key \"whitlist\" is ignored"},
        {"whitlist: [sshd]\nsampling-times: 0\n",
         "yaml config parse failed, will use default value. sampling-times value out of range, min: 1, max: 1000, "
         "current value: 0\n/etc/tarvelin.yaml: unknown key \"whitlist\" is ignored"},
        {"[whitelist, sshd]\n", "/etc/tarvelin.yaml: the root is not a map, no option is read from it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        Conf conf;
        QxResult warning;
        ExpectResult(StartWith(c.yaml, conf, warning), 0, "parse cmdline success");
        ExpectResult(warning, 1, c.warning);
        EXPECT_TRUE(conf.whitelist.empty());
    }
}

TEST_F(ScratchEtc, ListElementOfTheWrongShapeDropsTheFile)
{
    // Each file also sets other keys: the whole file falls back to the defaults, as for any bad value.
    struct Case {
        const char* yaml;
        const char* reason;
    };
    // process: [db] has a scalar where a map is expected, reported as an empty process name.
    const Case cases[] = {
        {"whitelist: [{a: b}]\n", "whitelist element is not a scalar"},
        {"whitelist: [[x]]\n", "whitelist element is not a scalar"},
        {"blacklist:\n  - sshd\n  - [cron]\n", "blacklist element is not a scalar"},
        {"numa-ratio: [[1, 2], [3]]\n", "numa-ratio element is not a scalar"},
        {"numa-ratio: 50\n", "numa-ratio is not a sequence"},
        {"group: [[a, b], c]\n", "group element is not a sequence"},
        {"group:\n  - [a, [b, c]]\n", "group member is not a scalar"},
        {"process: [db]\n", "process name is empty"},
        {"process:\n  - name: db\n    params-regex: [x]\n", "params-regex is not a scalar"},
    };
    const std::string defaults = OptionInfo(CONFIG_TYPE_TARVELIN).GetConfInfo(Conf());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        Conf conf;
        QxResult warning;
        ExpectResult(StartWith(std::string("log-level: debug\nsampling-interval: 300\n") + c.yaml, conf, warning), 0,
                     "parse cmdline success");
        ExpectResult(warning, 1, std::string("yaml config parse failed, will use default value. ") + c.reason);
        // confInfo matches that of a default Conf, so neither log-level debug nor
        // sampling-interval 300 survived the bad element.
        EXPECT_EQ(conf.confInfo, defaults);
    }
}

TEST_F(ScratchEtc, PatternsThatDoNotCompileAreWarnedOnceAndNeverMatch)
{
    // The broken params-regex is written in two entries but is warned about once. Warnings come in
    // order: blacklist, whitelist, process.
    WriteFile(TARVELIN_YAML, "log-level: debug\n"
                             "whitelist: ['ngi(nx', redis]\n"
                             "process:\n"
                             "  - name: redis\n"
                             "    params-regex: '--port=(6379'\n"
                             "  - name: redis\n"
                             "    params-regex: '--port=(6379'\n"
                             "  - name: redis\n");
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf conf;
    QxResult warning;
    Args args{"tarvelin", "-b", "sshd,cron(,redis-cli"};
    ExpectResult(ctl.Init(args.Argc(), args.Argv(), false, conf, warning), 0, "parse cmdline success");
    ExpectResult(warning, 1,
                 "blacklist pattern \"cron(\" does not compile (missing closing parenthesis at offset 5), it never "
                 "matches\n"
                 "whitelist pattern \"ngi(nx\" does not compile (missing closing parenthesis at offset 6), it never "
                 "matches\n"
                 "process redis params-regex pattern \"--port=(6379\" does not compile (missing closing parenthesis "
                 "at offset 12), it never matches");
    // The file is taken all the same, with the patterns as written.
    EXPECT_EQ(conf.logLevel, SYS_LOG_DEBUG);
    EXPECT_EQ(conf.whitelist, (std::unordered_set<std::string>{"ngi(nx", "redis"}));
    EXPECT_EQ(conf.blacklist, (std::unordered_set<std::string>{"sshd", "cron(", "redis-cli"}));
    // A pattern that does not compile matches nothing, not even its own text: neither nginx nor
    // ngi(nx is tuned.
    EXPECT_FALSE(conf.GetProcConf("nginx", "").needTune);
    EXPECT_FALSE(conf.GetProcConf("ngi(nx", "").needTune);
    // Arguments holding the broken pattern's text literally still get confId 0; empty arguments
    // get confId 3.
    EXPECT_EQ(conf.GetProcConf("redis", "redis-server --port=(6379").confId, 0);
    EXPECT_EQ(conf.GetProcConf("redis", "").confId, 3);
    EXPECT_TRUE(conf.GetProcConf("redis", "").needTune);

    // A file that is dropped leaves the command line's patterns, warned about after the file's reason.
    WriteFile(TARVELIN_YAML, "sampling-times: 0\n");
    // The dropped file takes its patterns with it, so only the command line's bad pattern is
    // warned about, after the file's reason.
    ASSERT_EQ(ctl.Init(args.Argc(), args.Argv(), false, conf, warning).code, 0);
    ExpectResult(warning, 1,
                 "yaml config parse failed, will use default value. sampling-times value out of range, min: 1, max: "
                 "1000, current value: 0\n"
                 "blacklist pattern \"cron(\" does not compile (missing closing parenthesis at offset 5), it never "
                 "matches");
    // cron( from -b cannot compile, so it does not keep cron( from being tuned, while sshd is
    // blacklisted.
    EXPECT_TRUE(conf.GetProcConf("cron(", "").needTune);
    EXPECT_FALSE(conf.GetProcConf("sshd", "").needTune);
}

TEST_F(ScratchEtc, RejectedCommandLines)
{
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    };
    // Each rejection leaves conf untouched and ends with the daemon's command help. An option
    // given twice fails whether both uses share one name or the short and long names mix.
    const Case cases[] = {
        {{"-i", "50"}, "sampling-interval value out of range, min: 100, max: 100000, current value: 50\n"},
        {{"-l", "warn", "--log-level", "info"}, " not support repeat option, please check cmdline by help"},
        {{"-t", "5", "-t", "6"}, " not support repeat option, please check cmdline by help"},
        {{"-t", "5", "extra"}, "cmdline not support extra parameter, please check cmdline by help"},
        {{"--bogus"}, "option not found, please check cmdline by help"},
        {{"-i"}, "option not found, please check cmdline by help"},
        {{"-l", "verbose"},
         "cmdline error: log-level should be in [trace, debug, info, warn, error, fatal], now is verbose\n"},
        {{"-W", ","}, "whitelist params without vaild value"},
        {{"--cluster-schedule"}, "cluster-schedule=true only support policy=cgroup\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"tarvelin"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // Built by hand, not with Args, because Args takes only an initializer list and the words
        // are a vector here.
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ConfCtl ctl(CONFIG_TYPE_TARVELIN);
        Conf conf;
        // 777 is no default, so any change a failed Init made to conf would show.
        conf.samplingInterval = 777;
        QxResult warning;
        QxResult res = ctl.Init(static_cast<int>(words.size()), argv.data(), false, conf, warning);
        EXPECT_EQ(res.code, 1) << c.reason;
        EXPECT_EQ(res.msg, std::string("cmdline parse failed.\n") + c.reason + "\n" + DaemonCmdHelp());
        EXPECT_EQ(conf.samplingInterval, 777U);
    }
}

TEST_F(ScratchEtc, PluginParameterString)
{
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf conf;
    QxResult warning{5, "untouched"};
    // A string that does not start with cmd:, or that holds another ':', is refused, and the
    // warning keeps the values given to it.
    ExpectResult(ctl.ParseStringCmd("cmd -i 200", conf, warning), 1, "only support '-cmd'");
    ExpectResult(ctl.ParseStringCmd("cm", conf, warning), 1, "only support '-cmd'");
    ExpectResult(ctl.ParseStringCmd("cmd:-i 200 -l:x", conf, warning), 1,
                 "only support '-cmd' and params must not contain ':'");
    ExpectResult(warning, 5, "untouched");

    WriteFile(TARVELIN_YAML, "snapshot-interval: 7\nlog-level: debug\n");
    // The empty string reads the file with no options; as the plugin, snapshot-interval is taken
    // but log-level stays INFO.
    ExpectResult(ctl.ParseStringCmd("", conf, warning), 0, "parse cmdline success");
    ExpectResult(warning, 0, "/etc/tarvelin.yaml parse success.");
    EXPECT_EQ(conf.snapshotInterval, 7U);
    EXPECT_EQ(conf.logLevel, SYS_LOG_INFO);

    // The same loader is used again, as after a disable and enable.
    ExpectResult(ctl.ParseStringCmd("cmd:", conf, warning), 0, "parse cmdline success");
    // Runs of spaces and tabs between words are skipped, and -h cmd gives the plugin's command
    // help.
    ExpectResult(ctl.ParseStringCmd("cmd:  -i 300 \t -t   5  -h cmd", conf, warning), 0, "parse cmdline success");
    EXPECT_EQ(conf.samplingInterval, 300U);
    EXPECT_EQ(conf.samplingTimes, 5U);
    EXPECT_EQ(conf.helpInfo, PluginCmdHelp());

    // Each of these daemon options is unknown to the plugin, and a failed string leaves confInfo
    // as it was.
    for (const char* daemonOnly : {"cmd:--log-file /tmp/x", "cmd:--reload", "cmd:-s 10", "cmd:--irq s"}) {
        Conf before = conf;
        ExpectResult(ctl.ParseStringCmd(daemonOnly, conf, warning), 1,
                     "cmdline parse failed.\noption not found, please check cmdline by help\n" + PluginCmdHelp());
        EXPECT_EQ(conf.confInfo, before.confInfo);
    }
    // The reason's own two line breaks are followed by the one that comes before the help in every
    // rejection.
    ExpectResult(ctl.ParseStringCmd("cmd:-i 150", conf, warning), 1,
                 "cmdline parse failed.\nerror: sampling-interval is not a multiple of 100\n\n\n" + PluginCmdHelp());
}

TEST_F(ScratchEtc, ReloadAfterStartUp)
{
    ConfCtl ctl(CONFIG_TYPE_TARVELIN);
    Conf running;
    QxResult warning;
    Args args{"tarvelin"};
    ASSERT_EQ(ctl.Init(args.Argc(), args.Argv(), false, running, warning).code, 0);

    // Parsed into a copy with reloadOnly set: sampling-times 0 and the scalar process go unread,
    // and only the level changes.
    WriteFile(TARVELIN_YAML, "log-level: error\nsampling-times: 0\nprocess: 3\n");
    Conf copy = running;
    ExpectResult(ctl.ParseYaml(TARVELIN_YAML, false, true, copy), 0, "/etc/tarvelin.yaml parse success.");
    EXPECT_EQ(copy.logLevel, SYS_LOG_ERROR);
    EXPECT_EQ(copy.samplingTimes, running.samplingTimes);
}

TEST_F(ScratchEtc, QxstatCommandLine)
{
    // A file that cannot be parsed: qxstat does not read it, so its start succeeds all the same.
    WriteFile(TARVELIN_YAML, "this: [is not read\n");
    const std::string help = OptionInfo(CONFIG_TYPE_QXSTAT).GetHelpInfo(false, HELP_TYPE_CMD);
    ConfCtl ctl(CONFIG_TYPE_QXSTAT);
    QxStatConf conf;
    Args args{"qxstat", "-e", "node_exporter", "--ip", "::1", "--port", "9200", "--repeat", "-h"};
    ExpectResult(ctl.InitQxstat(args.Argc(), args.Argv(), conf), 0, "parse cmdline success");
    // confInfo lists only the three values given here; with no option it holds export-type alone,
    // report by default.
    EXPECT_EQ(conf.confInfo, "export-type: node_exporter\nip: ::1\nport: 9200\n");
    EXPECT_EQ(conf.helpInfo, help);
    EXPECT_EQ(conf.versionInfo, GetVersionInfo());
    EXPECT_TRUE(conf.repeat);
    EXPECT_TRUE(conf.help);

    Args defaults{"qxstat"};
    QxStatConf plain;
    ASSERT_EQ(ctl.InitQxstat(defaults.Argc(), defaults.Argv(), plain).code, 0);
    EXPECT_EQ(plain.confInfo, "export-type: report\n");

    Args badPort{"qxstat", "--port", "0"};
    // Here the reason comes before "cmdline parse failed.", unlike in the daemon's messages, and
    // the failed lines leave the earlier port 9200.
    ExpectResult(ctl.InitQxstat(badPort.Argc(), badPort.Argv(), conf), 1,
                 "cmdline error: port should be in range 1-65535 but now is 0\n cmdline parse failed.\n" + help);
    Args daemonOpt{"qxstat", "-i", "200"};
    ExpectResult(ctl.InitQxstat(daemonOpt.Argc(), daemonOpt.Argv(), conf), 1,
                 "option not found, please check cmdline by help cmdline parse failed.\n" + help);
    EXPECT_EQ(conf.port, 9200U);
}

TEST(ConfCtlHelpers, CommandWordsAndVersion)
{
    // Words split on spaces, tabs and line breaks, runs included. argv holds argc entries and a
    // null one after them, and is released with FreeCommandLine.
    auto [argc, argv] = ConfCtl::ConvertStringCmd("vantorb_enable  -i\t200\n -t 5 ");
    ASSERT_EQ(argc, 5);
    EXPECT_STREQ(argv[0], "vantorb_enable");
    EXPECT_STREQ(argv[2], "200");
    EXPECT_STREQ(argv[4], "5");
    EXPECT_EQ(argv[5], nullptr);
    ConfCtl::FreeCommandLine(argc, argv);

    std::string command;
    // An empty plugin string gives the bare command; after cmd: the rest follows it after one
    // space.
    ExpectResult(ConfCtl::GetVanTorbCmd("", command), 0, "");
    EXPECT_EQ(command, "vantorb_enable");
    ExpectResult(ConfCtl::GetVanTorbCmd("cmd:-m t", command), 0, "");
    EXPECT_EQ(command, "vantorb_enable -m t");

    // The version line must start with a digit, and the git line must hold 40 lowercase
    // hexadecimal digits.
    EXPECT_TRUE(std::regex_match(GetVersionInfo(), std::regex("tarvelin version: [0-9][^\n]*\ngit info: [0-9a-f]{40}")))
        << GetVersionInfo();
}

TEST(ConfCtlHelpers, SnapshotIntervalSaturates)
{
    Conf conf;
    // The results fit snapshotInterval × samplingTimes × samplingInterval. The defaults give
    // 60000, and a zero interval gives 0.
    EXPECT_EQ(GetSnapshotIntervalMs(conf), 60000U);
    conf.snapshotInterval = 0;
    EXPECT_EQ(GetSnapshotIntervalMs(conf), 0U);
    conf.snapshotInterval = 86400;
    conf.samplingTimes = 1000;
    conf.samplingInterval = 100000;
    // 86400 × 1000 × 100000 is far above the 32-bit limit, so the result stops at 4294967295
    // instead of wrapping.
    EXPECT_EQ(GetSnapshotIntervalMs(conf), 4294967295U);
    conf.snapshotInterval = 42949;
    conf.samplingTimes = 1;
    conf.samplingInterval = 100000;
    // 42949 × 1 × 100000 is 4294900000, just under the 32-bit limit, so it comes back unchanged.
    EXPECT_EQ(GetSnapshotIntervalMs(conf), 4294900000U);
}
