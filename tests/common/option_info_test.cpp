/*
 * Tests OptionInfo and Option: the usage text each program mode prints, the dump of a
 * configuration, how one option's help line is laid out, the getopt tables built from the option
 * list, and the rules AttrValid enforces on attribute sets. The expected usage texts are assembled
 * from shared blocks, so a wording change to one option is made once and shows up in every mode
 * whose text includes that block. Since comparisons are whole, column widths, trailing spaces and
 * line order are all part of what is checked.
 */
#include "src/common/option_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The usage texts and the dump are the programs' interface to their users: each is compared whole.

namespace
{

// Blocks shared by the daemon's and the plug-in's usage texts, in the order the texts hold them.
const std::string CMD_INTRO = R"(   or vim /etc/tarvelin.yaml and set options
 attr:c => support conf by cmdline, y => support conf by yaml, r => support reload yaml online
Options:
)";

// Only the daemon's command-line text includes this block; PLUGIN_CMD_HELP leaves it out.
const std::string CMD_POLICY =
    R"(    -p, --policy                   attr:cy, algorithm policy. Support two policies(base, cgroup), default is base.
)";

// Shared by the daemon and plug-in command-line texts.
const std::string CMD_SAMPLING =
    R"(    -i, --sampling-interval <n>    attr:cy, every sampling interval n msec, range is [100, 100000], default is 100
    -t, --sampling-times <n>       attr:cy, every optimizing have n times sampling, range is [1, 1000] default is 10
)";

// Daemon-only block. In the daemon text it sits between the sampling and tuning blocks.
const std::string CMD_SPE_LOG =
    R"(    -s, --spe-period <n>           attr:cy, spe period for sampling, range is [1, 4294967295], default is 2048
    -l, --log-level <level>        attr:cyr, log level, level can be [trace, debug, info, warn, error, fatal], default is info
        --log-file <file>          attr:c, log file, suggest use /var/log/tarvelin/tarvelin.log or stdout, default is stdout
)";

// The line ending in "based on load " keeps its trailing space, and the comparison needs it.
// Unlike YAML_TUNING, this block has no bind-socket line.
const std::string CMD_TUNING =
    R"(        --snapshot-interval <n>    attr:cy, every n tune period will record a snapshot, range is [0, 86400], default is 60, 0 means disable
        --metrics                  attr:cy, enable metrics and you can use qxstat to export metrics, default is true
    -m, --tune-mode <mode>         attr:cy, tune mode, mode can be [b, t, p], default is b
                                                b: migrate page and thread
                                                t: migrate thread only
                                                p: migrate page only
    -w, --load-way <alg>           attr:cy, load way, can be [b, c], default is b
                                                b: balance the load of threads on all numa nodes
                                                c: centralize processes to fewer numas based on load 
        --smt <alg>                attr:cy, smt mode, can be [off, phy-first], default is phy-first
                                                off: disable smt
                                                phy-first: migrate threads to physical cores first, may limit load
)";

// Daemon-only block.
const std::string CMD_IRQ = R"(        --irq <mode>               attr:cy, irq mode, can be [o, s], default is o
                                                o: disable irq tune
                                                s: soft irq tune for network
)";

// Shared by both command-line texts. Here --help takes an argument, while the qxstat --help takes
// none.
const std::string CMD_HELP =
    R"(    -h, --help <type>              attr:c, show help info, type can be [cmd, yaml], default is cmd
)";

// Daemon-only block. It follows the help line here, whereas in the YAML text cluster-schedule
// comes right after irq.
const std::string CMD_CLUSTER =
    R"(        --cluster-schedule         attr:cy, enable cluster schedule, default is false. Only support policy=cgroup
)";

// The whitelist and blacklist heads are too long for the head column. Their descriptions therefore
// start on the next line, as FormatHelpInfo does for a head longer than the column (see
// HeadWidthAndContinuationLines).
const std::string CMD_LISTS = R"(    -v, --version                  attr:c, show version info
    -W, --whitelist <process name list>
                                   attr:cy, only migrate process in the list, regexp list split by comma, if not set, migrate all process.
    -b, --blacklist <process name list>
                                   attr:cy, do not migrate process in the list, regexp list split by comma, priority higher than whitelist.
        --precise-load             attr:cy, load control precisely
        --mem-numa-aggregation     attr:cy, process memory aggregate by numa
        --mem-balance              attr:cy, process memory average by numa
)";

// Daemon-only block.
const std::string CMD_RELOAD = R"(        --reload                   attr:c, reload yaml config, only support log-level
)";

// Shared by both command-line texts, which both end their option list with it.
const std::string CMD_OTHER = R"( other options refer to /etc/tarvelin.yaml
)";

// Daemon-only, and it closes the daemon text. Its second line keeps a trailing space that the
// comparison requires.
const std::string CMD_HOW_TO_RUN = R"(how to run tarvelin:
 by vantorb (recommend): refer to https://www.vantorb.org/projects/vantorb 
 by systemd (recommend)
 by cmdline (not recommend, test only)
)";

// Every YAML usage text starts with this line.
const std::string YAML_HEADER = R"(Usage: vim /etc/tarvelin.yaml and set options
)";

// Daemon-only, like its command-line counterpart.
const std::string YAML_POLICY =
    R"(policy: <base|cgroup> # algorithm policy. Support two policies(base, cgroup), default is base.
)";

// Shared by both YAML texts.
const std::string YAML_SAMPLING =
    R"(sampling-interval: <n> # every sampling interval n msec, range is [100, 100000], default is 100
sampling-times: <n> # every optimizing have n times sampling, range is [1, 1000] default is 10
)";

// Unlike the other YAML lines, the watchdog-timeout line has no "#" before its description. The
// same text is expected from GetWatchdogTimeoutOpt().FormatYamlInfo() in
// HeadWidthAndContinuationLines.
const std::string YAML_SPE_LOG_WATCHDOG =
    R"(spe-period: <n> # spe period for sampling, range is [1, 4294967295], default is 2048
log-level: <level> # log level, level can be [trace, debug, info, warn, error, fatal], default is info
watchdog-timeout: <n> watchdog timeout(seconds), range is [1, 200] default is 10
)";

// Shared by both YAML texts. It carries bind-socket, which has no command-line line.
const std::string YAML_TUNING =
    R"(snapshot-interval: <n> # every n tune period will record a snapshot, range is [0, 86400], default is 60, 0 means disable
metrics: <true|false> # enable metrics and you can use qxstat to export metrics, default is true
tune-mode: <mode> # tune mode, mode can be [b, t, p], default is b
    # b: migrate page and thread
    # t: migrate thread only
    # p: migrate page only
load-way: <alg> # load way, can be [b, c], default is b
    # b: balance the load of threads on all numa nodes
    # c: centralize processes to fewer numas based on load 
bind-socket: <true|false> # bind-socket mode, can be [true, false], default is false
smt: <alg> # smt mode, can be [off, phy-first], default is phy-first
    # off: disable smt
    # phy-first: migrate threads to physical cores first, may limit load
)";

// Daemon-only. It holds two options that are separate blocks in the command-line text.
const std::string YAML_IRQ_CLUSTER = R"(irq: <mode> # irq mode, can be [o, s], default is o
    # o: disable irq tune
    # s: soft irq tune for network
cluster-schedule: <true|false> # enable cluster schedule, default is false. Only support policy=cgroup
)";

// Shared by both YAML texts. group and process show no value placeholder, only commented example
// lines beneath them.
const std::string YAML_LISTS =
    R"(whitelist: [] # only migrate process in the list, regexp list split by comma, if not set, migrate all process.
blacklist: [] # do not migrate process in the list, regexp list split by comma, priority higher than whitelist.
group: # process affinity group
    # - [process1, process2, ...]
min-numa-score: <n> # min numa score, range is [0 ,1000], default is 955
max-numa-score: <n> # max numa score, range is [0, 1000], default is 975
min-rx-ops-per-ms: <n> # min rx ops per ms, default is 10000
numa-ratio: [] # process initial load distribution for each node
page-reserve: <n> # page reserve, range is [0, 4294967295], default is 100000
precise-load: <true|false> # load control precisely
mem-numa-aggregation: <true|false> # process memory aggregate by numa
mem-balance: <true|false> # process memory average by numa
process: # process config
    # - name: process1 # process name, /proc/pid/comm
    #   params-regex: "" # process params regex, /proc/pid/cmdline
    #   algorithm: "" # process algorithm, support [MigrateThreadsToOneNode, BalanceProcNum, MigrateThreadsToOneSocketAuto, MigrateThreadsToOneSocketFixed]
    #   migrate-all-memory: "" # migrate all memory, support [true, false]
    #   default-mig-mem-node: "" # default migrate memory node, support [0, numa_node_num - 1]
    #   net-affinity: "" # process net affinity, set net interface name 
)";

// The usage line comes first, then the blocks in exactly this order. Reordering them here, or
// reordering options in the table, breaks the comparison.
const std::string DAEMON_CMD_HELP = "Usage: tarvelin [options][<param>]\n" + CMD_INTRO + CMD_POLICY + CMD_SAMPLING +
                                    CMD_SPE_LOG + CMD_TUNING + CMD_IRQ + CMD_HELP + CMD_CLUSTER + CMD_LISTS +
                                    CMD_RELOAD + CMD_OTHER + CMD_HOW_TO_RUN;

// The plug-in text leaves out the policy, spe/log, irq, cluster, reload and how-to-run blocks, and
// it has its own usage line.
const std::string PLUGIN_CMD_HELP = "Usage: vantorb -e dizi_zoru_mem_access -cmd \"[options][<param>]\"\n" + CMD_INTRO +
                                    CMD_SAMPLING + CMD_TUNING + CMD_HELP + CMD_LISTS + CMD_OTHER;

// Daemon YAML text: every YAML block in table order.
const std::string DAEMON_YAML_HELP =
    YAML_HEADER + YAML_POLICY + YAML_SAMPLING + YAML_SPE_LOG_WATCHDOG + YAML_TUNING + YAML_IRQ_CLUSTER + YAML_LISTS;

// Plug-in YAML text: header, sampling, tuning and lists only.
const std::string PLUGIN_YAML_HELP = YAML_HEADER + YAML_SAMPLING + YAML_TUNING + YAML_LISTS;

// qxstat lines carry no "attr:" text, which matches GetQxstatPortOpt().GetAttrStr() returning ""
// below.
const char* const QXSTAT_HELP = R"(Usage: qxstat [options][<param>]
Options:
    -e, --export <type>            qxstat export type, support [report, csv, node_exporter]
    -h, --help                     show qxstat help info
        --repeat                   qxstat repeat and exit
        --ip <ip_address>          Prometheus exporter IP address, supports IPv4 (default: 0.0.0.0)
        --port <port>              Prometheus exporter port (default: 9101, range: 1-65535)
)";

// Dump of a default-constructed Conf. Its line order differs from the usage texts. "group: " and
// "process: " keep a trailing space even with no entries, while the vector fields print "[]".
const char* const DEFAULT_DUMP = R"(sampling-interval: 100
watchdog-timeout: 10
sampling-times: 10
spe-period: 2048
min-numa-score: 955
max-numa-score: 975
min-rx-ops-per-ms: 10000
log-level: info
log-file: stdout
snapshot-interval: 60
metrics: true
help-type: off
tune-mode: b
load-way: b
smt: phy-first
page-reserve: 100000
irq: o
precise-load: false
mem-numa-aggregation: false
mem-balance: false
bind-socket: false
policy: base
cluster-schedule: false
group: 
numa-ratio: []
whitelist: []
blacklist: []
process: 
)";

} // namespace

TEST(OptionInfoTexts, UsageTextsOfEveryMode)
{
    // One daemon OptionInfo yields both the daemon and the plug-in texts; the first argument of
    // GetHelpInfo picks which.
    OptionInfo daemon(CONFIG_TYPE_TARVELIN);
    EXPECT_EQ(daemon.GetHelpInfo(false, HELP_TYPE_CMD), DAEMON_CMD_HELP);
    EXPECT_EQ(daemon.GetHelpInfo(false, HELP_TYPE_YAML), DAEMON_YAML_HELP);
    EXPECT_EQ(daemon.GetHelpInfo(true, HELP_TYPE_CMD), PLUGIN_CMD_HELP);
    EXPECT_EQ(daemon.GetHelpInfo(true, HELP_TYPE_YAML), PLUGIN_YAML_HELP);
    // HELP_TYPE_OFF yields an empty string in both modes.
    EXPECT_EQ(daemon.GetHelpInfo(false, HELP_TYPE_OFF), "");
    EXPECT_EQ(daemon.GetHelpInfo(true, HELP_TYPE_OFF), "");

    // qxstat has a command-line text but no YAML text.
    OptionInfo qxstat(CONFIG_TYPE_QXSTAT);
    EXPECT_EQ(qxstat.GetHelpInfo(false, HELP_TYPE_CMD), QXSTAT_HELP);
    EXPECT_EQ(qxstat.GetHelpInfo(false, HELP_TYPE_YAML), "");
}

TEST(OptionInfoTexts, DumpOfAConfiguration)
{
    OptionInfo info(CONFIG_TYPE_TARVELIN);
    // A default Conf must dump as DEFAULT_DUMP.
    EXPECT_EQ(info.GetConfInfo(Conf()), DEFAULT_DUMP);

    // Each field set below changes only its own dump line; the rest keep their defaults.
    Conf conf;
    conf.samplingInterval = 200;
    conf.logLevel = SYS_LOG_DEBUG;
    conf.logFile = "/var/log/tarvelin/tarvelin.log";
    conf.metrics = false;
    conf.showHelp = HELP_TYPE_YAML;
    conf.smt = SMT_ALG_OFF;
    conf.irq = IRQ_ALG_SOFT;
    conf.policy = POLICY_CGROUP;
    conf.clusterSchedule = true;
    // Each group is printed on its own line, the first right after "group: ". An empty inner list
    // prints as "[]".
    conf.group = {{"web"}, {}, {"db"}};
    conf.numaRatio = {40, 60};
    conf.whitelist = {"ng.*"};
    // A whitelist-style list holding only an empty string dumps as "[]". This follows from
    // GetVectorInfo skipping a leading empty element (see SplitByNewlineAndVectorInfo).
    conf.blacklist = {""};
    // Left at defaults, a ProcConf dumps algorithm as "base", default-mig-mem-node as -1, and
    // empty params-regex and net-affinity.
    ProcConf first;
    first.confId = 1;
    ProcConf second;
    second.confId = 2;
    second.paramsRegex = "--role=a";
    second.algorithm = PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE;
    second.migrateAllMemory = true;
    second.defaultMigMemNode = 3;
    second.netAffinity = "eth0";
    // Both entries are stored under one key, so each dump line repeats "name: db". They appear in
    // vector order, each bracketed on its own line.
    conf.process["db"] = {first, second};
    EXPECT_EQ(info.GetConfInfo(conf), "sampling-interval: 200\n"
                                      "watchdog-timeout: 10\n"
                                      "sampling-times: 10\n"
                                      "spe-period: 2048\n"
                                      "min-numa-score: 955\n"
                                      "max-numa-score: 975\n"
                                      "min-rx-ops-per-ms: 10000\n"
                                      "log-level: debug\n"
                                      "log-file: /var/log/tarvelin/tarvelin.log\n"
                                      "snapshot-interval: 60\n"
                                      "metrics: false\n"
                                      "help-type: yaml\n"
                                      "tune-mode: b\n"
                                      "load-way: b\n"
                                      "smt: off\n"
                                      "page-reserve: 100000\n"
                                      "irq: s\n"
                                      "precise-load: false\n"
                                      "mem-numa-aggregation: false\n"
                                      "mem-balance: false\n"
                                      "bind-socket: false\n"
                                      "policy: cgroup\n"
                                      "cluster-schedule: true\n"
                                      "group: [web]\n"
                                      "[]\n"
                                      "[db]\n"
                                      "numa-ratio: [40, 60]\n"
                                      "whitelist: [ng.*]\n"
                                      "blacklist: []\n"
                                      "process: \n"
                                      "[ name: db, conf-id: 1, params-regex: , algorithm: base, migrate-all-memory: "
                                      "false, default-mig-mem-node: -1, net-affinity: ]\n"
                                      "[ name: db, conf-id: 2, params-regex: --role=a, algorithm: "
                                      "MigrateThreadsToOneNode, migrate-all-memory: true, default-mig-mem-node: 3, "
                                      "net-affinity: eth0]\n");
}

// ip and port are dumped only for the node_exporter export type; report and csv print only
// export-type.
TEST(OptionInfoTexts, QxstatDump)
{
    OptionInfo info(CONFIG_TYPE_QXSTAT);
    QxStatConf conf;
    EXPECT_EQ(info.GetQxstatConfInfo(conf), "export-type: report\n");
    conf.exportType = EXPORT_TYPE_CSV;
    EXPECT_EQ(info.GetQxstatConfInfo(conf), "export-type: csv\n");
    conf.exportType = EXPORT_TYPE_NODE_EXPORTER;
    EXPECT_EQ(info.GetQxstatConfInfo(conf), "export-type: node_exporter\nip: 0.0.0.0\nport: 9101\n");
}

TEST(OptionFormat, HeadWidthAndContinuationLines)
{
    // The head prefix "        --" is 10 characters, so a 25-character name ends at column 35. The
    // attribute text starts right there with no space. The trailing newline in helpInfo adds no
    // empty line, and the second line is indented 48 spaces.
    Option exact("X", 1000, std::string(25, 'x'), "");
    exact.SetAttr({OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_YAML, OPT_ATTR_RUN_ALONE});
    exact.helpInfo = "first\nsecond\n";
    EXPECT_EQ(exact.FormatHelpInfo(),
              "        --xxxxxxxxxxxxxxxxxxxxxxxxxattr:cy, first\n" + std::string(48, ' ') + "second\n");

    // At 26 characters the head passes column 35, so it gets its own line and the help text starts
    // below it. A qxstat option prints no attr text, and its continuation line is indented 39
    // spaces. A final newline is added even though helpInfo lacks one.
    Option longer("X", 1000, std::string(26, 'x'), "");
    longer.SetAttr({OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_QXSTAT});
    longer.helpInfo = "first\nsecond";
    EXPECT_EQ(longer.FormatHelpInfo(), "        --xxxxxxxxxxxxxxxxxxxxxxxxxx\n" + std::string(35, ' ') + "first\n" +
                                           std::string(39, ' ') + "second\n");

    // With no helpInfo, only the head is printed, with no newline. Without OPT_ATTR_YAML the YAML
    // text is empty.
    Option noHelp("X", 'x', "ex", "<v>");
    noHelp.SetAttr({OPT_ATTR_CMD, OPT_ATTR_SHORT, OPT_ATTR_LONG, OPT_ATTR_REQUIRED_ARG, OPT_ATTR_RUN_ALONE});
    EXPECT_EQ(noHelp.FormatHelpInfo(), "    -x, --ex <v>");
    EXPECT_EQ(noHelp.FormatYamlInfo(), "");

    // Options with no value placeholder print the key, the comment, and then commented example
    // lines.
    EXPECT_EQ(GetGroupOpt().FormatYamlInfo(), "group: # process affinity group\n    # - [process1, process2, ...]\n");
    EXPECT_EQ(GetWatchdogTimeoutOpt().FormatYamlInfo(),
              "watchdog-timeout: <n> watchdog timeout(seconds), range is [1, 200] default is 10\n");
}

TEST(OptionFormat, SplitByNewlineAndVectorInfo)
{
    using V = std::vector<std::string>;
    // An empty string gives no lines. A trailing newline adds no empty line, but an empty line
    // between two newlines is kept.
    EXPECT_EQ(SplitByNewline(""), V{});
    EXPECT_EQ(SplitByNewline("one\n"), V{"one"});
    EXPECT_EQ(SplitByNewline("a\n\nb"), (V{"a", "", "b"}));

    // Elements are joined with ", " inside brackets. A leading empty string adds nothing, while a
    // trailing one still adds its separator.
    EXPECT_EQ(GetVectorInfo(std::vector<unsigned>{}), "[]");
    EXPECT_EQ(GetVectorInfo(std::vector<unsigned>{1, 2, 3}), "[1, 2, 3]");
    EXPECT_EQ(GetVectorInfo(V{"", "a"}), "[a]");
    EXPECT_EQ(GetVectorInfo(V{"a", ""}), "[a, ]");
}

TEST(OptionInfoTable, GetoptTables)
{
    // Mirrors the fields of getopt's struct option: hasArg is 1 for a required argument and 0 for
    // none.
    struct Expect {
        const char* name;
        int hasArg;
        int val;
    };
    // Long options in table order. Ids missing from this list, such as 1000 for watchdog-timeout,
    // belong to options with no command-line form.
    const Expect daemonLong[] = {
        {"policy", 1, 'p'},
        {"sampling-interval", 1, 'i'},
        {"sampling-times", 1, 't'},
        {"spe-period", 1, 's'},
        {"log-level", 1, 'l'},
        {"log-file", 1, 1001},
        {"snapshot-interval", 1, 1002},
        {"metrics", 0, 1003},
        {"tune-mode", 1, 'm'},
        {"load-way", 1, 'w'},
        {"smt", 1, 1005},
        {"irq", 1, 1006},
        {"help", 1, 'h'},
        {"cluster-schedule", 0, 1007},
        {"version", 0, 'v'},
        {"whitelist", 1, 'W'},
        {"blacklist", 1, 'b'},
        {"precise-load", 0, 1014},
        {"mem-numa-aggregation", 0, 1015},
        {"mem-balance", 0, 1016},
        {"reload", 0, 1017},
    };
    // qxstat ids also start at 1000, since each mode's table is numbered separately.
    const Expect qxstatLong[] = {
        {"export", 1, 'e'}, {"help", 0, 'h'}, {"repeat", 0, 1000}, {"ip", 1, 1001}, {"port", 1, 1002},
    };
    // count is the number of long-option entries. options is the full option count, including
    // options that are only in YAML.
    struct Table {
        ConfigType type;
        const char* shortOpts;
        const Expect* longOpts;
        size_t count;
        size_t options;
    };
    // In getopt's short string, a colon after a letter marks a required argument. 'v' and qxstat's
    // 'h' take none.
    const Table tables[] = {
        {CONFIG_TYPE_TARVELIN, "p:i:t:s:l:m:w:h:vW:b:", daemonLong, std::size(daemonLong), 30},
        {CONFIG_TYPE_QXSTAT, "e:h", qxstatLong, std::size(qxstatLong), 5},
    };
    for (const auto& t : tables) {
        OptionInfo info(t.type);
        EXPECT_EQ(info.GetShortOpt(), t.shortOpts);
        auto longOpts = info.GetLongOptArray();
        // The extra entry is the all-zero terminator getopt_long needs to find the end of the
        // array.
        ASSERT_EQ(longOpts.size(), t.count + 1);
        for (size_t i = 0; i < t.count; ++i) {
            EXPECT_STREQ(longOpts[i].name, t.longOpts[i].name);
            EXPECT_EQ(longOpts[i].has_arg, t.longOpts[i].hasArg) << t.longOpts[i].name;
            // A null flag makes getopt_long return val, so the parser can switch on the option id.
            EXPECT_EQ(longOpts[i].flag, nullptr);
            EXPECT_EQ(longOpts[i].val, t.longOpts[i].val) << t.longOpts[i].name;
        }
        EXPECT_EQ(longOpts[t.count].name, nullptr);
        EXPECT_EQ(longOpts[t.count].val, 0);

        auto options = info.GetAllOptions();
        ASSERT_EQ(options.size(), t.options);
        for (const auto& opt : options) {
            QxResult res = opt.AttrValid();
            EXPECT_EQ(res.code, 0) << opt.name << ": " << res.msg;
            // qxstat options must have qxstatParser set, and daemon options must have parser set.
            EXPECT_EQ(t.type == CONFIG_TYPE_QXSTAT ? !!opt.qxstatParser : !!opt.parser, true) << opt.name;
        }
    }

    OptionInfo daemon(CONFIG_TYPE_TARVELIN);
    auto options = daemon.GetAllOptions();
    // GetAllOptions keeps table order: watchdog-timeout is at index 5, and ProcOpt is last at
    // index 29 with the highest id, 1018.
    EXPECT_EQ(options[5].longOpt, "watchdog-timeout");
    EXPECT_EQ(options[5].id, 1000);
    EXPECT_EQ(options[29].name, "ProcOpt");
    EXPECT_EQ(options[29].id, 1018);
    // Counts the options the plug-in mode accepts; 22 of the 30 carry OPT_ATTR_VANTORB.
    size_t plugin = 0;
    for (const auto& opt : options) {
        plugin += opt.IsAttr(OPT_ATTR_VANTORB) ? 1 : 0;
    }
    EXPECT_EQ(plugin, 22U);
}

TEST(OptionInfoTable, UnknownTypeIsEmpty)
{
    // 7 matches neither mode used above, so every table and text comes back empty.
    OptionInfo info(static_cast<ConfigType>(7));
    EXPECT_TRUE(info.GetAllOptions().empty());
    EXPECT_TRUE(info.GetLongOptArray().empty());
    EXPECT_EQ(info.GetShortOpt(), "");
    for (bool plugin : {false, true}) {
        EXPECT_EQ(info.GetHelpInfo(plugin, HELP_TYPE_CMD), "");
        EXPECT_EQ(info.GetHelpInfo(plugin, HELP_TYPE_YAML), "");
    }
}

TEST(OptionAttr, ConsistencyRulesAndAttrText)
{
    using L = std::vector<OptAttr>;
    struct Case {
        int id;
        std::string longOpt;
        L attrs;
        const char* msg;
    };
    // Each set breaks exactly one rule and expects that rule's message. Argument attributes count
    // as command-line form just like short or long names. A short name requires both
    // OPT_ATTR_SHORT and an id in character range, such as 'x'. The last set is valid: YAML with
    // reload in plug-in mode needs no command-line form.
    const Case cases[] = {
        {1000, "x", {}, "attr is 0"},
        {1000, "x", {OPT_ATTR_CMD, OPT_ATTR_RUN_ALONE}, "cmd without short or long opt"},
        {1000, "x", {OPT_ATTR_LONG, OPT_ATTR_YAML, OPT_ATTR_RUN_ALONE}, "no cmd but with short or long opt"},
        {1000, "x", {OPT_ATTR_REQUIRED_ARG, OPT_ATTR_YAML, OPT_ATTR_RUN_ALONE}, "no cmd but with short or long opt"},
        {1000,
         "x",
         {OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_REQUIRED_ARG, OPT_ATTR_OPTIONAL_ARG, OPT_ATTR_RUN_ALONE},
         "cmd with required and optional params"},
        {1000, "x", {OPT_ATTR_CMD, OPT_ATTR_SHORT, OPT_ATTR_RUN_ALONE}, "short opt invalid"},
        {'x', "x", {OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_RUN_ALONE}, "short opt invalid"},
        {1000, "", {OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_RUN_ALONE}, "long opt invalid"},
        {1000,
         "x",
         {OPT_ATTR_CMD, OPT_ATTR_LONG, OPT_ATTR_RELOAD, OPT_ATTR_RUN_ALONE},
         "no supportyaml but with reload opt"},
        {1000, "x", {OPT_ATTR_CMD, OPT_ATTR_LONG}, "no support run alone or vantorb or qxstat"},
        {1000, "x", {OPT_ATTR_RUN_ALONE}, "without cmd or yaml"},
        {1000, "x", {OPT_ATTR_YAML, OPT_ATTR_RELOAD, OPT_ATTR_VANTORB}, ""},
    };
    for (const auto& c : cases) {
        Option opt("T", c.id, c.longOpt, "");
        opt.SetAttr(c.attrs);
        QxResult res = opt.AttrValid();
        // The code is 0 only when the message is empty; it is 1 for any rule broken.
        EXPECT_EQ(res.code, c.msg[0] == '\0' ? 0 : 1) << c.msg;
        EXPECT_EQ(res.msg, c.msg);
    }

    // GetAttrStr lists c, y and r in that order for cmd, yaml and reload. It is empty for qxstat
    // options.
    EXPECT_EQ(GetLogLevelOpt().GetAttrStr(), "attr:cyr");
    EXPECT_EQ(GetPolicyOpt().GetAttrStr(), "attr:cy");
    EXPECT_EQ(GetReloadOpt().GetAttrStr(), "attr:c");
    EXPECT_EQ(GetQxstatPortOpt().GetAttrStr(), "");
    // SetAttr adds to the attributes already set rather than replacing them; only the attributes
    // given are set.
    Option twice("T", 1000, "x", "");
    twice.SetAttr({OPT_ATTR_CMD});
    twice.SetAttr({OPT_ATTR_YAML});
    EXPECT_TRUE(twice.IsAttr(OPT_ATTR_CMD));
    EXPECT_TRUE(twice.IsAttr(OPT_ATTR_YAML));
    EXPECT_FALSE(twice.IsAttr(OPT_ATTR_LONG));
}
