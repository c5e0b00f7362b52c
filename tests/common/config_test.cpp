/*
 * Tests for the configuration code: the rules `IsValid` enforces, interface resolution in
 * `IntervalVarInit`, how `IsNeedTune` and `GetProcConf` pick a process entry, and the parsers that
 * read values from a YAML document or a command-line argument. The helpers build a `ParseInput`
 * for either stage and `ProcConf` entries with defaults elsewhere. `ExpectEntries` runs every case
 * twice: once against the given `Conf`, once against a copy whose patterns were compiled by
 * `CompilePatterns`. Each test builds a fresh default `Conf` per case, so the defaults are the
 * baseline every change starts from.
 */
#include "src/common/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Yaml-stage input: the document is parsed by `YAML::Load` and the command-line text is left
// empty, so parsers read only the node.
ParseInput Yaml(const std::string& doc)
{
    return {PARSE_STAGE_YAML, YAML::Load(doc), ""};
}

// Command-line-stage input: an empty `YAML::Node` plus the raw argument text, which is what the
// parsers read in this stage.
ParseInput Cmd(const std::string& arg)
{
    return {PARSE_STAGE_CMDLINE, YAML::Node(), arg};
}

// Builds an entry with only id, regex and algorithm set. Every other field keeps its default,
// which several tests rely on, such as an empty `netAffinity` and `migrateAllMemory` false.
ProcConf Entry(int id, const std::string& regex, ProcAlg alg = PROC_ALG_BASE)
{
    ProcConf pc;
    pc.confId = id;
    pc.paramsRegex = regex;
    pc.algorithm = alg;
    return pc;
}

// Both code and message must match exactly; many expected messages end in a newline, so a missing
// or extra newline fails the check.
void ExpectResult(const QxResult& res, int code, const std::string& msg)
{
    EXPECT_EQ(res.code, code);
    EXPECT_EQ(res.msg, msg);
}

// A process and the entry it should get.
struct ProcCase {
    const char* comm;
    const char* cmdline;
    // 0 is what the tests below expect when no entry applies, including when the process is
    // blacklisted or has no entries.
    int confId;
    bool needTune;
};

// The entries chosen for `cases`, by `conf` as given and by a copy with its patterns compiled: compiling
// changes no verdict.
void ExpectEntries(const Conf& conf, std::initializer_list<ProcCase> cases)
{
    // Copy first, so the original keeps whatever `patterns` it had. The tests pass it with none,
    // which makes it take the per-match path.
    Conf compiled = conf;
    compiled.CompilePatterns();
    // Both variants get the same cases, so a verdict that differs between the compiled and
    // per-match paths fails under the matching trace label.
    const Conf* const variants[] = {&conf, &compiled};
    for (const Conf* c : variants) {
        SCOPED_TRACE(c->patterns ? "compiled" : "compiled for each match");
        for (const auto& k : cases) {
            // Each failure prints comm and cmdline so the failing case can be found in the list.
            ProcConf pc = c->GetProcConf(k.comm, k.cmdline);
            EXPECT_EQ(pc.confId, k.confId) << k.comm << " / " << k.cmdline;
            EXPECT_EQ(pc.needTune, k.needTune) << k.comm << " / " << k.cmdline;
        }
    }
}

} // namespace

// ---- Validation

TEST(ConfIsValid, DefaultsPassInBothModes)
{
    // The boolean argument selects plug-in mode; the cases below label `true` as plug-in.
    Conf conf;
    ExpectResult(conf.IsValid(false), 0, "");
    ExpectResult(conf.IsValid(true), 0, "");
}

TEST(ConfIsValid, FirstFailingRuleDecides)
{
    // Each case names itself, applies one change to a default `Conf`, picks the mode and gives the
    // expected message; an empty message means success.
    struct Case {
        const char* what;
        void (*change)(Conf&);
        bool plugin;
        const char* msg;
    };
    // Each case changes the defaults only far enough to reach one rule. Some rules depend on mode:
    // interval 150 passes as a daemon but fails the multiple-of-100 check as a plug-in, and
    // spePeriod 0 fails only as a daemon.
    const Case cases[] = {
        {"interval 99", [](Conf& c) { c.samplingInterval = 99; }, false,
         "sampling-interval value out of range, min: 100, max: 100000, current value: 99\n"},
        {"interval 100001", [](Conf& c) { c.samplingInterval = 100001; }, false,
         "sampling-interval value out of range, min: 100, max: 100000, current value: 100001\n"},
        {"interval 150 daemon", [](Conf& c) { c.samplingInterval = 150; }, false, ""},
        {"interval 150 plug-in", [](Conf& c) { c.samplingInterval = 150; }, true,
         "error: sampling-interval is not a multiple of 100\n\n"},
        {"times 0", [](Conf& c) { c.samplingTimes = 0; }, false,
         "sampling-times value out of range, min: 1, max: 1000, current value: 0\n"},
        {"watchdog 201", [](Conf& c) { c.watchdogTimeout = 201; }, false,
         "watchdogTimeout value out of range, min: 1, max: 200, current value: 201\n"},
        {"spe 0 daemon", [](Conf& c) { c.spePeriod = 0; }, false,
         "spePeriod value out of range, min: 1, max: 4294967295, current value: 0\n"},
        {"spe 0 plug-in", [](Conf& c) { c.spePeriod = 0; }, true, ""},
        {"ratio not precise",
         [](Conf& c) {
             // Without `preciseLoad`, a ratio of 150 passes; the range check applies only to
             // precise load.
             c.numaRatio = {50, 150};
         },
         false, ""},
        {"ratio precise",
         [](Conf& c) {
             // 150 is the first value over the maximum of 100, so it is the one the message names,
             // ahead of 200.
             c.numaRatio = {50, 150, 200};
             c.preciseLoad = true;
         },
         false, "numa ratio is out of range, max: 100, but value is 150\n"},
        {"min above max", [](Conf& c) { c.minNumaScore = 980; }, false,
         "min numa score is greater than max numa score\n"},
        {"score above 1000",
         [](Conf& c) {
             // Both values exceed 1000 while min stays below max, so the range rule reports rather
             // than the min-above-max rule.
             c.minNumaScore = 1001;
             c.maxNumaScore = 1002;
         },
         false, "numa score is out of range, max: 1000, current value: min: 1001, max: 1002\n"},
        {"mem-balance centralize",
         [](Conf& c) {
             c.memBalance = true;
             c.loadWay = LOAD_WAY_CENTRALIZE;
         },
         false, "mem-balance=true and load-way=centralized can not be set at the same time\n"},
        {"mem-balance aggregation",
         [](Conf& c) {
             c.memBalance = true;
             c.memNumaAggregation = true;
         },
         false, "mem-balance=true and mem-numa-aggregation=true can not be set at the same time\n"},
        {"mem-balance precise",
         [](Conf& c) {
             c.memBalance = true;
             c.preciseLoad = true;
         },
         false, "mem-balance=true and precise-load=true can not be set at the same time\n"},
        {"mem-balance before bind-socket",
         [](Conf& c) {
             // `bindSocket` with the default smt would fail on its own (see "bind-socket default
             // smt"), so this case shows the mem-balance conflict is checked first.
             c.memBalance = true;
             c.bindSocket = true;
         },
         false, "mem-balance=true and bind-socket=true can not be set at the same time\n"},
        {"mem-balance net-affinity",
         [](Conf& c) {
             c.memBalance = true;
             // Conflicts inside a process entry are reported with the process name as a prefix.
             ProcConf pc = Entry(1, "");
             pc.netAffinity = "eth0";
             c.process["nginx"] = {pc};
         },
         false, "nginx's config: mem-balance=true and net-affinity can not be set at the same time\n"},
        {"empty log file", [](Conf& c) { c.logFile.clear(); }, false, "log-file is empty\n"},
        {"cluster without cgroup", [](Conf& c) { c.clusterSchedule = true; }, false,
         "cluster-schedule=true only support policy=cgroup\n"},
        {"cluster with cgroup",
         [](Conf& c) {
             // Cluster scheduling is accepted only together with the cgroup policy; compare the
             // case just above.
             c.clusterSchedule = true;
             c.policy = POLICY_CGROUP;
         },
         false, ""},
        {"bind-socket default smt", [](Conf& c) { c.bindSocket = true; }, false,
         "bind-socket=true and smt-alg=phy-first can not be set at the same time\n"},
        {"bind-socket smt off",
         [](Conf& c) {
             // Turning smt off removes bind-socket's only conflict under the default settings, so
             // this case passes.
             c.bindSocket = true;
             c.smt = SMT_ALG_OFF;
         },
         false, ""},
        {"bind-socket centralize",
         [](Conf& c) {
             c.bindSocket = true;
             c.loadWay = LOAD_WAY_CENTRALIZE;
         },
         false, "bind-socket=true and load-way=centralized can not be set at the same time\n"},
        {"socket alg default smt",
         [](Conf& c) { c.process["db"] = {Entry(1, "", PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO)}; }, false,
         "db's config: alg=MigrateThreadsToOneSocket and smt-alg=phy-first can not be set at the same time\n"},
        {"socket alg centralize",
         [](Conf& c) {
             // smt off keeps the smt conflict from being reported first, so the load-way conflict
             // surfaces.
             c.smt = SMT_ALG_OFF;
             c.loadWay = LOAD_WAY_CENTRALIZE;
             c.process["db"] = {Entry(1, "", PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED)};
         },
         false,
         "db's config: alg=MigrateThreadsToOneSocket and load-way=centralized can not be set at the same time\n"},
        {"socket alg in group",
         [](Conf& c) {
             // db is in the second group, and the offending algorithm sits on its second entry,
             // which shows every entry is checked, not only the first.
             c.smt = SMT_ALG_OFF;
             c.group = {{"web"}, {"db", "cache"}};
             c.process["db"] = {Entry(1, ""), Entry(2, "x", PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_FIXED)};
         },
         false, "db's config: alg=MigrateThreadsToOneSocket and group can not be set at the same time\n"},
        {"socket alg smt off",
         [](Conf& c) {
             c.smt = SMT_ALG_OFF;
             c.process["db"] = {Entry(1, "", PROC_ALG_MIGRATE_THREADS_TO_ONE_SOCKET_AUTO)};
         },
         false, ""},
        {"migrate-all-memory wrong alg",
         [](Conf& c) {
             // Algorithm stays at its default, base, which is not the one `migrateAllMemory`
             // requires.
             ProcConf pc = Entry(1, "");
             pc.migrateAllMemory = true;
             c.process["db"] = {pc};
         },
         false, "db's config: migrate-all-memory=true only support alg MigrateThreadsToOneNode\n"},
        {"migrate-all-memory with node",
         [](Conf& c) {
             // Node 0 counts as set. The parse tests below expect -1 when the key is absent.
             ProcConf pc = Entry(1, "", PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE);
             pc.migrateAllMemory = true;
             pc.defaultMigMemNode = 0;
             c.process["db"] = {pc};
         },
         false, "db's config: migrate-all-memory=true and default-migrate-mem-node can not be set at the same time\n"},
    };
    // A fresh `Conf` per case keeps each change isolated; the expected code follows from the
    // message: empty means 0, anything else 1.
    for (const auto& c : cases) {
        Conf conf;
        c.change(conf);
        QxResult res = conf.IsValid(c.plugin);
        EXPECT_EQ(res.code, c.msg[0] == '\0' ? 0 : 1) << c.what;
        EXPECT_EQ(res.msg, c.msg) << c.what;
    }
}

// `IntervalVarInit` resolves each entry's `netAffinity` name. An unknown name stops it with code 1
// and a message that quotes the name.
TEST(ConfIntervalVarInit, UnknownInterfaceStopsWithItsName)
{
    Conf conf;
    ProcConf plain = Entry(1, "");
    ProcConf net = Entry(2, "");
    // A path-like name is not looked up as a path; the test expects it reported as an unknown
    // interface, echoed verbatim.
    net.netAffinity = "../../../../tmp";
    conf.process["app"] = {plain, net};
    ExpectResult(conf.IntervalVarInit(), 1, "net affinity node not found, net_name: ../../../../tmp");
    // The entry without `netAffinity` keeps `netNode` at -1.
    EXPECT_EQ(conf.process["app"][0].netNode, -1);

    // With no `netAffinity` anywhere, initialization succeeds with an empty message.
    Conf none;
    none.process["app"] = {plain};
    ExpectResult(none.IntervalVarInit(), 0, "");
}

// ---- Which entry applies to a process

TEST(IsNeedTune, WholeNameMatchAndBadPatterns)
{
    struct Case {
        const char* comm;
        std::unordered_set<std::string> white;
        std::unordered_set<std::string> black;
        bool tune;
    };
    // The cases show the rules. A pattern must match the whole name, so "nginx" does not blacklist
    // "nginx-worker". The blacklist beats the whitelist. A non-empty whitelist with no match
    // rejects the process. A pattern that does not compile never matches, so it excludes nothing
    // from the blacklist and admits nothing to the whitelist. '.' does not cross a newline, and
    // '$' does not match before a trailing newline.
    const Case cases[] = {
        {"nginx", {}, {}, true},
        {"nginx", {}, {"nginx"}, false},
        {"nginx-worker", {}, {"nginx"}, true},
        {"anything", {}, {".*"}, false},
        {"nginx", {}, {"ngi(nx"}, true},
        {"nginx", {"redis", "ngin."}, {}, true},
        {"nginx", {"redis"}, {}, false},
        {"nginx", {"ngi(nx"}, {}, false},
        {"nginx", {"nginx"}, {"ng.*"}, false},
        {"a\nb", {"a.b"}, {}, false},
        {"ab\n", {"ab$"}, {}, false},
        // ECMAScript reads "[]" as a class that matches nothing, "[^]" as any character, and a
        // carriage return as a line end that '.' does not cross.
        {"b", {}, {"a[]|b"}, false},
        {"any\nthing", {}, {"[^]*"}, false},
        {"a\rb", {"a.b"}, {}, false},
    };
    // Each case is checked against the raw sets and against a `ConfPatterns` built from a `Conf`
    // holding the same lists.
    for (const auto& c : cases) {
        EXPECT_EQ(IsNeedTune(c.comm, c.white, c.black), c.tune) << c.comm;
        Conf conf;
        conf.whitelist = c.white;
        conf.blacklist = c.black;
        const ConfPatterns compiled(conf);
        EXPECT_EQ(IsNeedTune(c.comm, c.white, c.black, &compiled), c.tune) << c.comm << " compiled";
    }
}

TEST(ConfGetProcConf, ChoosesEntryByNameAndCommandLine)
{
    Conf conf;
    conf.blacklist = {"bad.*"};
    // Entries are tried in order and the first full match wins. An empty regex matches only an
    // empty command line: "multi" with "" gets 2, but with "--role=c" gets 0.
    conf.process["single"] = {Entry(1, "")};
    conf.process["multi"] = {Entry(1, "--role=(a|b)"), Entry(2, ""), Entry(3, ".*worker.*")};
    conf.process["nomatch"] = {Entry(1, "x"), Entry(2, "")};
    // The first pattern does not compile and never matches, so "broken" falls through to `.*` and
    // gets entry 2.
    conf.process["broken"] = {Entry(1, "(("), Entry(2, ".*")};
    conf.process["badguy"] = {Entry(1, "")};

    // An unlisted name gets 0 but is still tuned, since the whitelist is empty. A blacklisted name
    // gets 0 and is not tuned.
    ExpectEntries(conf, {
                            {"", "", 0, true},
                            {"other", "x", 0, true},
                            {"single", "whatever args", 1, true},
                            {"multi", "--role=b", 1, true},
                            {"multi", "--role=c", 0, true},
                            {"multi", "", 2, true},
                            {"multi", "run worker 3", 3, true},
                            {"nomatch", "args", 0, true},
                            {"nomatch", "x", 1, true},
                            {"broken", "y", 2, true},
                            {"badguy", "", 0, false},
                        });

    // Even a blacklist of `.*` leaves an empty process name tuned.
    Conf blackAll;
    blackAll.blacklist = {".*"};
    EXPECT_TRUE(blackAll.GetProcConf("", "").needTune);
}

TEST(ConfGetProcConf, MegabyteCommandLineStaysBounded)
{
    // A command line of 1 MB from an arbitrary process: matching must neither exhaust the stack
    // nor run away, and a pattern the matcher gives up on simply does not match.
    std::string cmdline(1 << 20, 'a');
    cmdline += " --needle";
    Conf conf;
    // Entry 1 would match this text in principle, yet the test expects it passed over, because the
    // matcher gives up on it. Entry 2 cannot match, since the text does not end in 'b'. That
    // leaves entry 3 as the first match.
    conf.process["app"] = {Entry(1, "(a|b)*( |x)+--needle"), Entry(2, "(.*a)*b"), Entry(3, "a+ --needle"),
                           Entry(4, ".*needle")};
    // The simple pattern must still succeed directly on the full 1 MB text.
    EXPECT_TRUE(RegexFullMatch("a+ --needle", cmdline));
    EXPECT_FALSE(RegexFullMatch("(.*a)*b", cmdline));
    ProcConf pc = conf.GetProcConf("app", cmdline);
    EXPECT_EQ(pc.confId, 3);
}

TEST(ConfCompilePatterns, EachBadPatternIsWarnedOnceAndNeverMatches)
{
    Conf conf;
    // "ngi(nx" sits in both lists, and "--role=(a" appears twice under db. The expected list has
    // one warning per list for the first and a single warning for the second.
    conf.whitelist = {"ngi(nx", "redis", "x["};
    conf.blacklist = {"ngi(nx", "sshd"};
    conf.process["db"] = {Entry(1, "--role=(a"), Entry(2, ""), Entry(3, "--role=(a"), Entry(4, ".*")};
    conf.process["web"] = {Entry(1, "*x")};
    // The exact order is checked: blacklist, then whitelist, then process params-regex. Each
    // warning names the list, the pattern, the reason with its offset, and says it never matches.
    const std::vector<std::string> warnings = {
        "blacklist pattern \"ngi(nx\" does not compile (missing closing parenthesis at offset 6), it never matches",
        "whitelist pattern \"ngi(nx\" does not compile (missing closing parenthesis at offset 6), it never matches",
        "whitelist pattern \"x[\" does not compile (missing terminating ] for character class at offset 2), it "
        "never matches",
        "process db params-regex pattern \"--role=(a\" does not compile (missing closing parenthesis at offset 9), "
        "it never matches",
        "process web params-regex pattern \"*x\" does not compile (quantifier does not follow a repeatable item at "
        "offset 0), it never matches",
    };
    // `CompilePatterns` both returns the warnings and keeps them in `patterns`, where `Warnings()`
    // gives them back.
    EXPECT_EQ(conf.CompilePatterns(), warnings);
    ASSERT_NE(conf.patterns, nullptr);
    EXPECT_EQ(conf.patterns->Warnings(), warnings);

    // A pattern that does not compile matches nothing, not even its own text.
    conf.patterns.reset();
    // With `patterns` cleared, `ExpectEntries` tests the per-match path on `conf` and compiles its
    // own copy. The whitelist is non-empty because "redis" compiles, so every other name,
    // including the literal bad-pattern text, is not tuned.
    ExpectEntries(conf, {{"redis", "", 0, true},
                         {"ngi(nx", "", 0, false},
                         {"nginx", "", 0, false},
                         {"x[", "", 0, false},
                         {"sshd", "", 0, false},
                         {"db", "--role=(a", 0, false}});
    // Once db is whitelisted, "--role=(a" skips the broken entries 1 and 3, fails entry 2 (empty
    // regex), and lands on `.*`, entry 4. An empty command line stops at entry 2.
    conf.whitelist.insert("db");
    ExpectEntries(conf, {{"db", "--role=(a", 4, true}, {"db", "", 2, true}});
}

TEST(ConfCompilePatterns, CopiesMatchOnManyThreadsAtOnce)
{
    Conf conf;
    conf.blacklist = {"kworker/.*", "ksoftirqd/[0-9]+"};
    conf.whitelist = {"(java|python)[0-9.]*", "db-.*", "kworker/.*"};
    conf.process["java"] = {Entry(1, ".*-Xmx([0-9]+)g.*"), Entry(2, ".*")};
    // Every pattern here compiles, so no warnings come back.
    ASSERT_TRUE(conf.CompilePatterns().empty());

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // The init-capture gives each of the 8 threads its own copy of the compiled `conf`; all of
        // them match at the same time.
        threads.emplace_back([copy = conf, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // `t * 2000 + i` keeps the numbers distinct across threads; for example thread 3,
                // i = 5 gives 6005.
                const std::string n = std::to_string(t * 2000 + i);
                // Per iteration: an -Xmx command line picks entry 1 and any other picks 2. kworker
                // names stay untuned because the blacklist beats their whitelist match. db- names
                // are tuned, and sh names are not whitelisted.
                const bool ok = copy.GetProcConf("java", "java -Xmx" + n + "g -jar x").confId == 1 &&
                                copy.GetProcConf("java", "java -jar " + n).confId == 2 &&
                                !copy.GetProcConf("kworker/" + n, "").needTune &&
                                copy.GetProcConf("db-" + n, "").needTune && !copy.GetProcConf("sh" + n, "").needTune;
                if (!ok) {
                    // Wrong verdicts are counted atomically and checked only after every thread
                    // has joined.
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Value parsers

TEST(GetStageLog, Names)
{
    EXPECT_EQ(GetStageLog(PARSE_STAGE_CMDLINE), "cmdline");
    EXPECT_EQ(GetStageLog(PARSE_STAGE_YAML), "/etc/tarvelin.yaml");
    // A value outside the known stages maps to "unknown".
    EXPECT_EQ(GetStageLog(static_cast<ParseStage>(7)), "unknown");
}

TEST(CommonGetString, YamlShapes)
{
    // "keep" shows whether a call wrote `out`; the failing and absent cases must leave it alone.
    std::string out = "keep";
    // Null, sequence and map values are errors with code 1.
    ExpectResult(CommonGetString(Yaml("log-file: ~"), "log-file", out), 1, "log-file is not a scalar");
    ExpectResult(CommonGetString(Yaml("log-file: [a]"), "log-file", out), 1, "log-file is not a scalar");
    ExpectResult(CommonGetString(Yaml("log-file: {a: b}"), "log-file", out), 1, "log-file is not a scalar");
    // A missing key, a document that is not a map, and an empty document all return 0 with an
    // informational message.
    ExpectResult(CommonGetString(Yaml("other: 1"), "log-file", out), 0, "yaml without opt");
    ExpectResult(CommonGetString(Yaml("just a scalar"), "log-file", out), 0, "yaml without opt");
    ExpectResult(CommonGetString(Yaml(""), "log-file", out), 0, "yaml without opt");
    EXPECT_EQ(out, "keep");
    // An empty quoted string is a valid scalar and overwrites `out`.
    ExpectResult(CommonGetString(Yaml("log-file: ''"), "log-file", out), 0, "");
    EXPECT_EQ(out, "");
    // Values are read as text, so "0x10" comes back unchanged.
    ExpectResult(CommonGetString(Yaml("v: 0x10"), "v", out), 0, "");
    EXPECT_EQ(out, "0x10");
    // In the command-line stage the argument text is used, whatever the key.
    ExpectResult(CommonGetString(Cmd("/var/log/x"), "log-file", out), 0, "");
    EXPECT_EQ(out, "/var/log/x");
}

TEST(CommonParseUint, Table)
{
    struct Case {
        ParseInput input;
        int code;
        const char* msg;
        uint32_t value;
    };
    const std::string yamlErr =
        "/etc/tarvelin.yaml error: sampling-interval should be a unsigned int value but now is ";
    // 4294967295, the largest uint32_t, is accepted. An absent key or a non-scalar value leaves
    // the preset 7.
    const Case cases[] = {
        {Yaml("sampling-interval: 4294967295"), 0, "", 4294967295U},
        {Yaml("sampling-interval: 0"), 0, "", 0},
        {Yaml("other: 5"), 0, "yaml without opt", 7},
        {Yaml("sampling-interval: [1]"), 1, "sampling-interval is not a scalar", 7},
        {Cmd("250"), 0, "", 250},
    };
    for (const auto& c : cases) {
        uint32_t v = 7;
        ExpectResult(CommonParseUint(c.input, "sampling-interval", v), c.code, c.msg);
        EXPECT_EQ(v, c.value);
    }
    // Rejected forms are a leading zero, a plus sign, an exponent, one past the uint32_t maximum,
    // and a negative value. Each returns code 1, echoes the text with a trailing newline, and
    // leaves the value at 7.
    for (const char* bad : {"0100", "+100", "1e3", "4294967296", "-1"}) {
        uint32_t v = 7;
        ExpectResult(CommonParseUint(Yaml(std::string("sampling-interval: ") + bad), "sampling-interval", v), 1,
                     yamlErr + bad + "\n");
        EXPECT_EQ(v, 7U);
    }
    uint32_t v = 7;
    // The message prefix names the stage, taken from `GetStageLog`.
    ExpectResult(CommonParseUint(Cmd("12x"), "sampling-interval", v), 1,
                 "cmdline error: sampling-interval should be a unsigned int value but now is 12x\n");
}

TEST(CommonParseEnum, ExactTextsInKeyOrder)
{
    SysLogLevel level = SYS_LOG_INFO;
    // A rejected text lists the allowed texts in the map's key order and leaves `level` untouched.
    ExpectResult(CommonParseEnum(Cmd("verbose"), "log-level", g_logLevelMap, level), 1,
                 "cmdline error: log-level should be in [trace, debug, info, warn, error, fatal], now is verbose\n");
    EXPECT_EQ(level, SYS_LOG_INFO);
    ExpectResult(CommonParseEnum(Cmd("warn"), "log-level", g_logLevelMap, level), 0, "");
    EXPECT_EQ(level, SYS_LOG_WARN);

    IrqAlg irq = IRQ_ALG_OFF;
    // Only exact key texts are accepted; "h" is not among them.
    ExpectResult(CommonParseEnum(Yaml("irq: h"), "irq", g_irqAlgMap, irq), 1,
                 "/etc/tarvelin.yaml error: irq should be in [o, s], now is h\n");
    ExpectResult(CommonParseEnum(Yaml("irq: s"), "irq", g_irqAlgMap, irq), 0, "");
    EXPECT_EQ(irq, IRQ_ALG_SOFT);
}

TEST(CommonParseBool, FlagOnCommandLineTextInYaml)
{
    bool metrics = true;
    // Only the exact texts "false" and "true" are accepted in YAML; other spellings are errors
    // that leave the value unchanged.
    for (const char* bad : {"yes", "True", "1"}) {
        ExpectResult(CommonParseBool(Yaml(std::string("metrics: ") + bad), "metrics", metrics), 1,
                     std::string("/etc/tarvelin.yaml error: metrics should be in [false, true], now is ") + bad + "\n");
    }
    EXPECT_TRUE(metrics);
    ExpectResult(CommonParseBool(Yaml("metrics: false"), "metrics", metrics), 0, "");
    EXPECT_FALSE(metrics);
    // On the command line the option acts as a flag: its presence sets true even when its text
    // reads "false".
    ExpectResult(CommonParseBool(Cmd("false"), "metrics", metrics), 0, "");
    EXPECT_TRUE(metrics);
}

TEST(ParseRegexesVector, EscapesAndEmptyPatterns)
{
    using V = std::vector<std::string>;
    // A backslash makes the next character literal, so "\," keeps a comma and "\\" gives one
    // backslash. A lone backslash before another letter is dropped, empty items are skipped, and a
    // trailing backslash vanishes.
    EXPECT_EQ(ParseRegexesVector("nginx,redis\\,cache"), (V{"nginx", "redis,cache"}));
    EXPECT_EQ(ParseRegexesVector("a\\\\d"), (V{"a\\d"}));
    EXPECT_EQ(ParseRegexesVector("a\\d"), (V{"ad"}));
    EXPECT_EQ(ParseRegexesVector("a,,b,"), (V{"a", "b"}));
    EXPECT_EQ(ParseRegexesVector("ab\\"), (V{"ab"}));
    EXPECT_EQ(ParseRegexesVector(",,,"), V{});
}

TEST(CommonParseRegexesSet, CommandLineAndYamlShapes)
{
    using S = std::unordered_set<std::string>;
    // "old" shows whether a call replaced the set.
    S out{"old"};
    // A command line with no non-empty item is an error.
    ExpectResult(CommonParseRegexesSet(Cmd(",,"), "whitelist", out), 1, "whitelist params without vaild value");
    ExpectResult(CommonParseRegexesSet(Cmd(""), "whitelist", out), 1, "whitelist params without vaild value");
    // An empty YAML sequence returns 0 and leaves the set unchanged.
    ExpectResult(CommonParseRegexesSet(Yaml("whitelist: []"), "whitelist", out), 0, "whitelist params not set");
    ExpectResult(CommonParseRegexesSet(Yaml("other: 1"), "whitelist", out), 0, "whitelist not found");
    // A scalar or null where a sequence belongs is an error.
    ExpectResult(CommonParseRegexesSet(Yaml("whitelist: x"), "whitelist", out), 1, "whitelist is not a sequence");
    ExpectResult(CommonParseRegexesSet(Yaml("whitelist: ~"), "whitelist", out), 1, "whitelist is not a sequence");
    EXPECT_EQ(out, S{"old"});
    // YAML items are taken as written: quoting keeps the backslash, duplicates collapse and an
    // empty string is kept. The result replaces the old set rather than merging with it.
    ExpectResult(CommonParseRegexesSet(Yaml("whitelist: ['a\\d', '', a\\d]"), "whitelist", out), 0, "");
    EXPECT_EQ(out, (S{"a\\d", ""}));
    // Command-line items also collapse duplicates and replace the set.
    ExpectResult(CommonParseRegexesSet(Cmd("x,y,x"), "whitelist", out), 0, "");
    EXPECT_EQ(out, (S{"x", "y"}));
}

TEST(ParseCfgNumaRatio, Shapes)
{
    Conf conf;
    conf.numaRatio = {9};
    // The command-line stage is refused with code 0, leaving the ratio as it was.
    ExpectResult(ParseCfgNumaRatio(Cmd("1"), conf), 0, "numa-ratio only support in yaml");
    ExpectResult(ParseCfgNumaRatio(Yaml("other: 1"), conf), 0, "numa-ratio not found");
    ExpectResult(ParseCfgNumaRatio(Yaml("numa-ratio: []"), conf), 0, "numa-ratio is empty");
    EXPECT_EQ(conf.numaRatio, std::vector<uint32_t>{9});
    // The expected message begins with a space and quotes the bad element.
    ExpectResult(ParseCfgNumaRatio(Yaml("numa-ratio: [50, x, 30]"), conf), 1,
                 " numa-ratio is not a unsigned int value, value is x");
    EXPECT_EQ(conf.numaRatio, (std::vector<uint32_t>{50, 0, 0}));
    // A valid sequence replaces the ratio in the order given.
    ExpectResult(ParseCfgNumaRatio(Yaml("numa-ratio: [50, 20, 30]"), conf), 0, "");
    EXPECT_EQ(conf.numaRatio, (std::vector<uint32_t>{50, 20, 30}));
}

TEST(ParseCfgGroup, Shapes)
{
    using S = std::unordered_set<std::string>;
    Conf conf;
    conf.group = {{"old"}};
    // Groups come only from YAML; the command-line stage returns 0 with a note.
    ExpectResult(ParseCfgGroup(Cmd(""), conf), 0, "group only support in yaml");
    ExpectResult(ParseCfgGroup(Yaml("x: 1"), conf), 0, "group not found");
    ExpectResult(ParseCfgGroup(Yaml("group: a"), conf), 1, "group is not a sequence");
    ExpectResult(ParseCfgGroup(Yaml("group: []"), conf), 0, "group is empty");
    EXPECT_EQ(conf.group, std::vector<S>{S{"old"}});
    // Each inner list becomes a set, so duplicates collapse, and an empty inner group is kept.
    ExpectResult(ParseCfgGroup(Yaml("group: [[a, b, a], []]"), conf), 0, "");
    EXPECT_EQ(conf.group, (std::vector<S>{S{"a", "b"}, S{}}));
}

TEST(ListKeys, ElementsOfTheWrongShapeAreBadValues)
{
    // Dropping such an element, or the whole key, would change what the daemon acts on: an empty
    // whitelist tunes every process. Each is a bad value that leaves its field as it was.
    struct Case {
        const char* yaml;
        QxResult (*parse)(const ParseInput&, Conf&);
        const char* msg;
    };
    // Capture-free lambdas convert to the function-pointer type in `Case`.
    auto whitelist = [](const ParseInput& in, Conf& c) { return CommonParseRegexesSet(in, "whitelist", c.whitelist); };
    auto blacklist = [](const ParseInput& in, Conf& c) { return CommonParseRegexesSet(in, "blacklist", c.blacklist); };
    // Each case puts a wrongly shaped element, or a wrongly shaped whole value, under one key.
    const Case cases[] = {
        {"whitelist: [{a: b}]", whitelist, "whitelist element is not a scalar"},
        {"whitelist: [[x]]", whitelist, "whitelist element is not a scalar"},
        {"whitelist: [nginx, ~]", whitelist, "whitelist element is not a scalar"},
        {"whitelist:\n  - nginx\n  - [redis]\n", whitelist, "whitelist element is not a scalar"},
        {"blacklist: [sshd, {name: x}]", blacklist, "blacklist element is not a scalar"},
        {"numa-ratio: [[1, 2], [3]]", ParseCfgNumaRatio, "numa-ratio element is not a scalar"},
        {"numa-ratio: [50, {a: 1}]", ParseCfgNumaRatio, "numa-ratio element is not a scalar"},
        {"numa-ratio: 50", ParseCfgNumaRatio, "numa-ratio is not a sequence"},
        {"numa-ratio: {a: 1}", ParseCfgNumaRatio, "numa-ratio is not a sequence"},
        {"numa-ratio:", ParseCfgNumaRatio, "numa-ratio is not a sequence"},
        {"group: [a, b]", ParseCfgGroup, "group element is not a sequence"},
        {"group: [[a, b], c]", ParseCfgGroup, "group element is not a sequence"},
        {"group: [[a, b], {c: d}]", ParseCfgGroup, "group element is not a sequence"},
        {"group: [[a, [b]]]", ParseCfgGroup, "group member is not a scalar"},
        {"group: [[[a, b]]]", ParseCfgGroup, "group member is not a scalar"},
        {"group: [[a, ~]]", ParseCfgGroup, "group member is not a scalar"},
        {"process: [db]", ParseCfgProcess, "process name is empty"},
        {"process: [[db]]", ParseCfgProcess, "process name is empty"},
        {"process: [{name: {a: b}}]", ParseCfgProcess, "name is not a scalar"},
        {"process: [{name: db, params-regex: [x]}]", ParseCfgProcess, "params-regex is not a scalar"},
        {"process: [{name: db, net-affinity: {a: b}}]", ParseCfgProcess, "net-affinity is not a scalar"},
        {"process: [{name: db, migrate-all-memory: [true]}]", ParseCfgProcess, "migrate-all-memory is not a scalar"},
        {"process: [{name: db, default-mig-mem-node: [1]}]", ParseCfgProcess, "default-mig-mem-node is not a scalar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        Conf conf;
        conf.whitelist = {"old"};
        conf.blacklist = {"old"};
        conf.numaRatio = {9};
        conf.group = {{"old"}};
        // A snapshot of every list field taken before parsing, so any partial write shows up as a
        // difference.
        const Conf before = conf;
        ExpectResult(c.parse(Yaml(c.yaml), conf), 1, c.msg);
        EXPECT_EQ(conf.whitelist, before.whitelist);
        EXPECT_EQ(conf.blacklist, before.blacklist);
        EXPECT_EQ(conf.numaRatio, before.numaRatio);
        EXPECT_EQ(conf.group, before.group);
        // No process entry is added, even for a mis-shaped first entry.
        EXPECT_TRUE(conf.process.empty());
    }
}

TEST(ParseCfgProcess, EntriesAndFailures)
{
    Conf conf;
    // In the command-line stage process parsing returns 0 with no message and adds nothing.
    ExpectResult(ParseCfgProcess(Cmd("x"), conf), 0, "");
    ExpectResult(ParseCfgProcess(Yaml("x: 1"), conf), 0, "process not found");
    ExpectResult(ParseCfgProcess(Yaml("process: {name: a}"), conf), 1, "process is not a sequence");
    EXPECT_TRUE(conf.process.empty());

    // Entries are read in order until the fourth, which has no name. Those before it stay and
    // "late" is never reached. Ids count from 1 per process name, and unknown keys are ignored.
    ExpectResult(ParseCfgProcess(Yaml("process:\n"
                                      "  - name: db\n"
                                      "    params-regex: '--a'\n"
                                      "    algorithm: MigrateThreadsToOneNode\n"
                                      "    migrate-all-memory: true\n"
                                      "    unknown-key: 1\n"
                                      "  - name: web\n"
                                      "    net-affinity: eth0\n"
                                      "    default-mig-mem-node: 1\n"
                                      "  - name: db\n"
                                      "  - {params-regex: x}\n"
                                      "  - name: late\n"),
                                 conf),
                 1, "process name is empty");
    ASSERT_EQ(conf.process.size(), 2U);
    ASSERT_EQ(conf.process["db"].size(), 2U);
    const ProcConf& db1 = conf.process["db"][0];
    EXPECT_EQ(db1.confId, 1);
    EXPECT_EQ(db1.paramsRegex, "--a");
    EXPECT_EQ(db1.algorithm, PROC_ALG_MIGRATE_THREADS_TO_ONE_NODE);
    EXPECT_TRUE(db1.migrateAllMemory);
    // -1 is what `defaultMigMemNode` holds when the key is absent.
    EXPECT_EQ(db1.defaultMigMemNode, -1);
    EXPECT_EQ(conf.process["db"][1].confId, 2);
    const ProcConf& web = conf.process["web"][0];
    EXPECT_EQ(web.confId, 1);
    EXPECT_EQ(web.netAffinity, "eth0");
    // Parsing does not resolve the interface; `netNode` stays -1 until `IntervalVarInit`.
    EXPECT_EQ(web.netNode, -1);
    EXPECT_EQ(web.defaultMigMemNode, 1);

    Conf other;
    ExpectResult(ParseCfgProcess(Yaml("process: [a, b]"), other), 1, "process name is empty");
    ExpectResult(ParseCfgProcess(Yaml("process: [{name: [a]}]"), other), 1, "name is not a scalar");
    // Every key is an empty string, and the reported error is the algorithm's; the message lists
    // the allowed names.
    ExpectResult(ParseCfgProcess(Yaml("process:\n"
                                      "  - name: x\n"
                                      "    params-regex: ''\n"
                                      "    net-affinity: ''\n"
                                      "    algorithm: ''\n"
                                      "    migrate-all-memory: ''\n"
                                      "    default-mig-mem-node: ''\n"),
                                 other),
                 1,
                 "/etc/tarvelin.yaml error: algorithm should be in [base, MigrateThreadsToOneNode, BalanceProcNum, "
                 "MigrateThreadsToOneSocketAuto, MigrateThreadsToOneSocketFixed], now is \n");
    // An entry with a failing field is not added.
    EXPECT_TRUE(other.process.empty());
}
