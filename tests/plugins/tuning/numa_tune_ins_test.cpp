// libquorvel as the plug-in host runs it: loaded by the stand-in host beside libzendral, whose scores it
// takes from the "system_score" topic, with the host's SPE and cycles collectors, on a simulated machine
// of 2 sockets and 4 nodes. Its rhythm and decisions show in the TRACE lines it writes to the host's
// logger; its kernel changes in the machine's files; its metrics in the file qxstat reads.
#include "tests/sim/machine_current.h"
#include "src/common/metrics.h"
#include "src/scenario/numa_scenario.h"
#include "tests/host/plugin_symbols.h"
#include "tests/host/pmu_collector.h"
#include "tests/show/process_fixture.h"
#include "tests/sim/simpmu.h"
#include "tests/sim/simpmu_pages.h"
#include "tests/host/stand_in_host.h"
#include "tests/sim/workload.h"
#include "tests/sim/workload_model.h"
#include "tests/std_regex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using qx::host::RecordSet;
using qx::host::StandInHost;

const std::string NAME = "dizi_zoru_mem_access";
const std::string SCORE_KEY = "scenario_numa::system_score::";
const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";
const std::string METRICS_FILE = "/var/log/tarvelin/metrics.bin";
const std::string RUN_LINE = NAME + " plugin speUpdateTimes : ";
const std::string DECISION_LINE = "numa score: ";

std::string ReadWord(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

void WriteWord(const std::string& path, const std::string& word)
{
    WriteText(path, word + "\n");
}

// A collector topic that delivers the same records every collection until the test changes them.
class SteadySource : public qx::host::CollectorSource
{
public:
    CollectorPmuData Collect(int intervalMs) override
    {
        ++collections;
        return {records.Array(), static_cast<int>(records.Size()), intervalMs};
    }
    RecordSet records;
    unsigned collections = 0;
};

// The uncore counts of one period: `ops` memory operations, `outer` of them from the other socket.
RecordSet Uncore(uint64_t outer, uint64_t ops)
{
    RecordSet records;
    records.Add("lumo_sccl0_hha0/rx_outer/", outer);
    records.Add("lumo_sccl0_hha0/rx_sccl/", 0);
    records.Add("lumo_sccl0_hha0/rx_ops_num/", ops);
    return records;
}

// The process and thread of the scripted samples: above the ids up to 1000 that the engine ignores, and
// above the largest id the kernel gives (PID_MAX_LIMIT), so that no process of this machine, not even this
// one (whose id may be below 1000), is tuned by them.
const int SAMPLED_PID = 4194305;

// One SPE sample on CPU 0: a load that missed the last-level cache.
RecordSet SpeSample()
{
    static int page = 0;
    RecordSet records;
    PmuData& record = records.Add("arm_spe_0/ts_enable=1/");
    record.pid = SAMPLED_PID;
    record.tid = SAMPLED_PID;
    record.cpu = 0;
    records.SetSpe(record, {0x1000000 + 0x1000 * static_cast<uint64_t>(page++), reinterpret_cast<uint64_t>(&page),
                            SPE_EVENT_LLC_MISS});
    return records;
}

// One cycles sample on CPU 0.
RecordSet CyclesSample()
{
    RecordSet records;
    PmuData& record = records.Add("cycles");
    record.pid = SAMPLED_PID;
    record.tid = SAMPLED_PID;
    record.cpu = 0;
    record.period = 26000000;
    return records;
}

// A list as a host delivers it on a topic, with data[0] pointing at `record`.
template <typename Record> struct TopicList {
    TopicList(const std::string& producer, const std::string& topic, const std::string& params, Record first)
        : strings{producer, topic, params}, record(first)
    {
        data[0] = &record;
        list = {{strings[0].data(), strings[1].data(), strings[2].data()}, 1, data};
    }
    std::string strings[3];
    Record record;
    void* data[1] = {};
    DataList list{};
};

// The help texts of the enable parameter: the options it takes, and the keys of the YAML file.
const std::string PLUGIN_HELP =
    "Usage: vantorb -e dizi_zoru_mem_access -cmd \"[options][<param>]\"\n"
    "   or vim /etc/tarvelin.yaml and set options\n"
    " attr:c => support conf by cmdline, y => support conf by yaml, r => support reload yaml online\n"
    "Options:\n"
    "    -i, --sampling-interval <n>    attr:cy, every sampling interval n msec, range is [100, 100000], default is "
    "100\n"
    "    -t, --sampling-times <n>       attr:cy, every optimizing have n times sampling, range is [1, 1000] default is "
    "10\n"
    "        --snapshot-interval <n>    attr:cy, every n tune period will record a snapshot, range is [0, 86400], "
    "default is 60, 0 means disable\n"
    "        --metrics                  attr:cy, enable metrics and you can use qxstat to export metrics, default is "
    "true\n"
    "    -m, --tune-mode <mode>         attr:cy, tune mode, mode can be [b, t, p], default is b\n"
    "                                                b: migrate page and thread\n"
    "                                                t: migrate thread only\n"
    "                                                p: migrate page only\n"
    "    -w, --load-way <alg>           attr:cy, load way, can be [b, c], default is b\n"
    "                                                b: balance the load of threads on all numa nodes\n"
    "                                                c: centralize processes to fewer numas based on load \n"
    "        --smt <alg>                attr:cy, smt mode, can be [off, phy-first], default is phy-first\n"
    "                                                off: disable smt\n"
    "                                                phy-first: migrate threads to physical cores first, may limit "
    "load\n"
    "    -h, --help <type>              attr:c, show help info, type can be [cmd, yaml], default is cmd\n"
    "    -v, --version                  attr:c, show version info\n"
    "    -W, --whitelist <process name list>\n"
    "                                   attr:cy, only migrate process in the list, regexp list split by comma, if not "
    "set, migrate all process.\n"
    "    -b, --blacklist <process name list>\n"
    "                                   attr:cy, do not migrate process in the list, regexp list split by comma, "
    "priority higher than whitelist.\n"
    "        --precise-load             attr:cy, load control precisely\n"
    "        --mem-numa-aggregation     attr:cy, process memory aggregate by numa\n"
    "        --mem-balance              attr:cy, process memory average by numa\n"
    " other options refer to /etc/tarvelin.yaml\n";
const std::string PLUGIN_YAML_HELP =
    "Usage: vim /etc/tarvelin.yaml and set options\n"
    "sampling-interval: <n> # every sampling interval n msec, range is [100, 100000], default is 100\n"
    "sampling-times: <n> # every optimizing have n times sampling, range is [1, 1000] default is 10\n"
    "snapshot-interval: <n> # every n tune period will record a snapshot, range is [0, 86400], default is 60, 0 means "
    "disable\n"
    "metrics: <true|false> # enable metrics and you can use qxstat to export metrics, default is true\n"
    "tune-mode: <mode> # tune mode, mode can be [b, t, p], default is b\n"
    "    # b: migrate page and thread\n"
    "    # t: migrate thread only\n"
    "    # p: migrate page only\n"
    "load-way: <alg> # load way, can be [b, c], default is b\n"
    "    # b: balance the load of threads on all numa nodes\n"
    "    # c: centralize processes to fewer numas based on load \n"
    "bind-socket: <true|false> # bind-socket mode, can be [true, false], default is false\n"
    "smt: <alg> # smt mode, can be [off, phy-first], default is phy-first\n"
    "    # off: disable smt\n"
    "    # phy-first: migrate threads to physical cores first, may limit load\n"
    "whitelist: [] # only migrate process in the list, regexp list split by comma, if not set, migrate all process.\n"
    "blacklist: [] # do not migrate process in the list, regexp list split by comma, priority higher than whitelist.\n"
    "group: # process affinity group\n"
    "    # - [process1, process2, ...]\n"
    "min-numa-score: <n> # min numa score, range is [0 ,1000], default is 955\n"
    "max-numa-score: <n> # max numa score, range is [0, 1000], default is 975\n"
    "min-rx-ops-per-ms: <n> # min rx ops per ms, default is 10000\n"
    "numa-ratio: [] # process initial load distribution for each node\n"
    "page-reserve: <n> # page reserve, range is [0, 4294967295], default is 100000\n"
    "precise-load: <true|false> # load control precisely\n"
    "mem-numa-aggregation: <true|false> # process memory aggregate by numa\n"
    "mem-balance: <true|false> # process memory average by numa\n"
    "process: # process config\n"
    "    # - name: process1 # process name, /proc/pid/comm\n"
    "    #   params-regex: \"\" # process params regex, /proc/pid/cmdline\n"
    "    #   algorithm: \"\" # process algorithm, support [MigrateThreadsToOneNode, BalanceProcNum, "
    "MigrateThreadsToOneSocketAuto, MigrateThreadsToOneSocketFixed]\n"
    "    #   migrate-all-memory: \"\" # migrate all memory, support [true, false]\n"
    "    #   default-mig-mem-node: \"\" # default migrate memory node, support [0, numa_node_num - 1]\n"
    "    #   net-affinity: \"\" # process net affinity, set net interface name \n";

class TuningPluginTest : public testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        zendral = &host.Load(ZENDRAL_PATH);
        quorvel = &host.Load(QUORVEL_PATH);
        uncore = std::make_shared<SteadySource>();
        spe = std::make_shared<SteadySource>();
        cycles = std::make_shared<SteadySource>();
        host.ServeCollector(qx::host::UNCORE_TOPIC, uncore);
        host.ServeCollector(qx::host::SPE_TOPIC, spe);
        host.ServeCollector(qx::host::CYCLES_TOPIC, cycles);
        spe->records = SpeSample();
        cycles->records = CyclesSample();
        WriteWord(NUMA_BALANCING, "1");
        std::remove(METRICS_FILE.c_str());
    }

    void TearDown() override
    {
        if (quorvel != nullptr && host.Enabled(*quorvel)) {
            host.Disable(*quorvel);
        }
    }

    // Both plug-ins enabled, the scenario's uncore data crossing the sockets or not.
    void EnableBoth(const std::string& param, bool remote = true)
    {
        SetRemote(remote);
        ASSERT_EQ(host.Enable(*zendral, "").code, 0);
        vantorb::Result result = host.Enable(*quorvel, param);
        ASSERT_EQ(result.code, 0) << result.message;
    }

    // Traffic of 20000 operations per ms, half of it from the other socket (score 0.5), or all local.
    void SetRemote(bool remote) { uncore->records = Uncore(remote ? 1000000 : 0, 2000000); }

    // A score delivered to the plug-in directly, as the host routes a publication.
    void DeliverScore(float numaScore, uint64_t rxOpsNum, uint64_t durationMs)
    {
        TopicList<ScenarioNumaScore> score("scenario_numa", "system_score", "",
                                           {numaScore, rxOpsNum, 7, 9, durationMs});
        host.UpdateData(*quorvel, score.list);
    }

    // The plug-in's subscribe (3) and unsubscribe (4) requests, as "kind key".
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> requests;
        for (const qx::host::MessageRecord& message : host.Messages()) {
            if (message.kind != vantorb::Publish && message.payload.size() == 2 && message.payload[1] == NAME) {
                requests.push_back(std::to_string(message.kind) + " " + message.payload[0]);
            }
        }
        return requests;
    }

    // The text after `prefix` of every line that starts with it (at the given level).
    std::vector<std::string> Lines(const std::string& prefix, int level = 0) const
    {
        std::vector<std::string> lines;
        for (const qx::host::LogLine& line : host.LogLines()) {
            if (line.level == level && line.message.compare(0, prefix.size(), prefix) == 0) {
                lines.push_back(line.message.substr(prefix.size()));
            }
        }
        return lines;
    }

    // The counters of the last Run line: "<speUpdateTimes>. (collect-update)/conf sampling times : ...".
    std::string LastRun() const
    {
        std::vector<std::string> runs = Lines(RUN_LINE);
        return runs.empty() ? "" : runs.back();
    }

    void RunTimes(int count)
    {
        for (int i = 0; i < count; ++i) {
            host.Run(*quorvel);
        }
        host.Drain();
    }

    // The host; a test may destroy it, and the instances with it, before the test ends.
    std::unique_ptr<StandInHost> ownHost = std::make_unique<StandInHost>();
    StandInHost& host = *ownHost;
    vantorb::Interface* zendral = nullptr;
    vantorb::Interface* quorvel = nullptr;
    std::shared_ptr<SteadySource> uncore;
    std::shared_ptr<SteadySource> spe;
    std::shared_ptr<SteadySource> cycles;
};

TEST_F(TuningPluginTest, TheInstanceDescribesItselfToTheHost)
{
    EXPECT_EQ(quorvel->name, NAME);
    EXPECT_EQ(quorvel->version, "v2.2.1");
    EXPECT_EQ(quorvel->description, "tarvelin is a userspace tool designed for Sorvant Chips that aims to improve "
                                    "system performance by reducing cross-NUMA memory access. \n");
    EXPECT_EQ(quorvel->order, 2);
    EXPECT_EQ(quorvel->kind, 16);
    EXPECT_EQ(quorvel->period, 100);
    EXPECT_TRUE(quorvel->offeredTopics.empty());
    // It publishes nothing: any topic opens, and closing one does nothing.
    vantorb::Result opened = quorvel->OpenTopic({"scenario_numa", "anything", "x"});
    EXPECT_EQ(opened.code, 0);
    EXPECT_EQ(opened.message, "");
    quorvel->CloseTopic({"scenario_numa", "anything", "x"});
    host.Drain();
    EXPECT_TRUE(host.Messages().empty());
}

TEST_F(TuningPluginTest, TheLibraryTakesOnlyTheLoggerAndConcatFromTheHostProcess)
{
    const std::string text = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    std::set<std::string> expected{
        "vantorb::Concat(std::vector<" + text + ", std::allocator<" + text + " > > const&, " + text + " const&)",
        "log4cplus::Logger::Logger()",
        "log4cplus::Logger::~Logger()",
        "log4cplus::Logger::operator=(log4cplus::Logger const&)",
        "log4cplus::Logger::getLogLevel() const",
        "log4cplus::Logger::isEnabledFor(int) const",
        "log4cplus::detail::macro_forced_log(log4cplus::Logger const&, int, " + text +
            " const&, char const*, int, char const*)",
    };
#ifdef QX_SANITIZED
    // The undefined-behaviour checks of virtual calls compare type information.
    expected.insert("typeinfo for log4cplus::Logger");
#endif
    EXPECT_EQ(qx::host::SymbolsFromTheLoadingProcess(QUORVEL_PATH), expected);
}

TEST_F(TuningPluginTest, EnableAnswersEachParameterWithItsText)
{
    struct Case {
        std::string param;
        int code;
        std::string message;
    } cases[] = {
        {"", 0, ""},
        {"cmd:", 0, ""},
        {"cmd:--sampling-interval 300 --sampling-times 2", 0, ""},
        {"--sampling-interval 300", -1, " Invalid parameter, please check.\nonly support '-cmd'"},
        {"cmd:--log-level debug:x", -1,
         " Invalid parameter, please check.\nonly support '-cmd' and params must not contain ':'"},
        {"cmd:--sampling-interval 150", -1,
         " Invalid parameter, please check.\ncmdline parse failed.\nerror: sampling-interval is not a multiple of "
         "100\n\n\n" +
             PLUGIN_HELP},
        {"cmd:--no-such-option", -1,
         " Invalid parameter, please check.\ncmdline parse failed.\noption not found, please check cmdline by help\n" +
             PLUGIN_HELP},
        {"cmd:--help cmd", -1, "show help message: \n" + PLUGIN_HELP},
        {"cmd:--help yaml", -1, "show help message: \n" + PLUGIN_YAML_HELP},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) {
        vantorb::Result result = host.Enable(*quorvel, c.param);
        EXPECT_EQ(result.code, c.code) << c.param;
        EXPECT_EQ(result.message, c.message) << c.param;
        EXPECT_EQ(host.Enabled(*quorvel), c.code == 0);
        if (c.code == 0) {
            requests.push_back("3 " + SCORE_KEY);
            EXPECT_EQ(ReadWord(NUMA_BALANCING), "0") << c.param;
            host.Disable(*quorvel);
            requests.push_back("4 " + SCORE_KEY);
        }
        // A refused parameter starts nothing: the engine never switched NUMA balancing off.
        EXPECT_EQ(ReadWord(NUMA_BALANCING), "1") << c.param;
        EXPECT_EQ(Requests(), requests) << c.param;
    }
    vantorb::Result version = host.Enable(*quorvel, "cmd:--version");
    EXPECT_EQ(version.code, -1);
    EXPECT_TRUE(std::regex_match(version.message,
                                 std::regex("show version: \ntarvelin version: [^\n]+\ngit info: [0-9a-f]{40}")))
        << version.message;
    EXPECT_EQ(Requests(), requests);
}

TEST_F(TuningPluginTest, EnableLogsTheParameterAndTheConfigurationInForce)
{
    host.Logger().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    ASSERT_EQ(host.Enable(*quorvel, "cmd:--sampling-times 2").code, 0);
    std::vector<std::string> lines;
    for (const qx::host::LogLine& line : host.LogLines()) {
        lines.push_back(std::to_string(line.level) + " " + line.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "20000 param: cmd:--sampling-times 2",
                         "20000 yaml config parse finish. /etc/tarvelin.yaml parse success.",
                         "20000 config parse finish, parse cmdline success",
                         "20000 final effective config: \n"
                         "sampling-interval: 100\n"
                         "watchdog-timeout: 10\n"
                         "sampling-times: 2\n"
                         "spe-period: 2048\n"
                         "min-numa-score: 955\n"
                         "max-numa-score: 975\n"
                         "min-rx-ops-per-ms: 10000\n"
                         "log-level: info\n"
                         "log-file: stdout\n"
                         "snapshot-interval: 60\n"
                         "metrics: true\n"
                         "help-type: off\n"
                         "tune-mode: b\n"
                         "load-way: b\n"
                         "smt: phy-first\n"
                         "page-reserve: 100000\n"
                         "irq: o\n"
                         "precise-load: false\n"
                         "mem-numa-aggregation: false\n"
                         "mem-balance: false\n"
                         "bind-socket: false\n"
                         "policy: base\n"
                         "cluster-schedule: false\n"
                         "group: \n"
                         "numa-ratio: []\n"
                         "whitelist: []\n"
                         "blacklist: []\n"
                         "process: \n",
                         "20000 switch off numa balancing temporarily.",
                     }));
}

TEST_F(TuningPluginTest, AConfigurationFileItCannotUseIsAWarningAndTheDefaultsApply)
{
    host.Logger().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    WriteText("/etc/tarvelin.yaml", "sampling-times: 0\n");
    vantorb::Result result = host.Enable(*quorvel, "");
    WriteText("/etc/tarvelin.yaml", "");
    EXPECT_EQ(result.code, 0);
    std::vector<std::string> lines;
    for (const qx::host::LogLine& line : host.LogLines()) {
        lines.push_back(std::to_string(line.level) + " " + line.message);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"30000 yaml config parse failed, will use default value. sampling-times "
                                              "value out of range, min: 1, max: 1000, current value: 0\n"});
    // Ten collections to a decision, the default.
    host.Logger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    RunTimes(10);
    EXPECT_EQ(Lines(DECISION_LINE).size(), 1u);
}

TEST_F(TuningPluginTest, EnableNeedsTheHostsLoggerAndQueue)
{
    struct Case {
        bool queue;
        bool logger;
        std::string message;
    } cases[] = {
        {false, true, NAME + " plugin can't be enabled: the host has set no message queue."},
        {true, false, NAME + " plugin can't be enabled: the host has set no logger."},
        {false, false, NAME + " plugin can't be enabled: the host has set no logger and no message queue."},
    };
    for (const Case& c : cases) {
        host.SetHostParts(*quorvel, c.queue ? host.Queue() : nullptr, c.logger ? host.Logger() : log4cplus::Logger());
        vantorb::Result result = host.Enable(*quorvel, "");
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
    }
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_TRUE(host.LogLines().empty());
}

// Runs only on a machine whose processor the system does not support (see CMakeLists.txt).
TEST_F(TuningPluginTest, EnableRefusesAProcessorItDoesNotSupport)
{
    const unsigned part = qx::sim::CurrentMachine()->chip.part;
    if (part == 0xd01 || part == 0xd02 || part == 0xd06) {
        GTEST_SKIP() << "the machine's processor is supported";
    }
    vantorb::Result result = host.Enable(*quorvel, "");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, NAME + " plugin doesn't support this CPU hardware.");
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
    EXPECT_TRUE(host.Messages().empty());
}

TEST_F(TuningPluginTest, RunCollectsEverySamplingIntervalAndDecidesEverySamplingTimesCollections)
{
    ASSERT_EQ(host.Enable(*quorvel, "cmd:--sampling-interval 300").code, 0);
    RunTimes(61);
    std::vector<std::string> runs = Lines(RUN_LINE);
    ASSERT_EQ(runs.size(), 61u);
    // The values before each call: every third call collects, every thirtieth decides.
    const std::string tail = ". (collect-update)/conf sampling times : ";
    const std::pair<size_t, std::string> expected[] = {
        {0, "(0-0)/10"},  {1, "(0-1)/10"},  {2, "(0-2)/10"},  {3, "(1-0)/10"},  {4, "(1-1)/10"},
        {28, "(9-1)/10"}, {29, "(9-2)/10"}, {30, "(0-0)/10"}, {59, "(9-2)/10"}, {60, "(0-0)/10"},
    };
    for (const auto& [index, counters] : expected) {
        EXPECT_EQ(runs[index], "0" + tail + counters) << "call " << index + 1;
    }
    // No score has arrived: nothing to tune.
    EXPECT_EQ(Lines(DECISION_LINE), std::vector<std::string>(2, "0, rxOpsNum: 0, interval: 0, should tune: 0"));
    EXPECT_EQ(Requests(), std::vector<std::string>{"3 " + SCORE_KEY});
    // A record per decision, each with the loop count of the decision before.
    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    EXPECT_EQ(record.loopCnt, 30u);
    EXPECT_EQ(record.numaNum, 4);
}

TEST_F(TuningPluginTest, AHostPeriodLongerThanTheSamplingIntervalCollectsOnEveryRun)
{
    quorvel->period = 200;
    ASSERT_EQ(host.Enable(*quorvel, "").code, 0);
    RunTimes(10);
    EXPECT_EQ(LastRun(), "0. (collect-update)/conf sampling times : (9-0)/10");
    EXPECT_EQ(Lines(DECISION_LINE).size(), 1u);
}

TEST_F(TuningPluginTest, TheCollectorsAreSubscribedWhileTheVerdictAsksForTuning)
{
    EnableBoth("");
    // The first decision only judges the score the scenario published (0.5 at 20000 operations per ms).
    host.Advance(1000);
    EXPECT_EQ(Lines(DECISION_LINE), std::vector<std::string>{"0.5, rxOpsNum: 2000000, interval: 100, should tune: 1"});
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"3 " + SCORE_KEY, "3 " + qx::host::SPE_KEY, "3 " + qx::host::CYCLES_KEY}));
    EXPECT_TRUE(host.CollectorOpen(qx::host::SPE_KEY));
    EXPECT_TRUE(host.CollectorOpen(qx::host::CYCLES_KEY));

    // The next decision tunes with what the collectors delivered meanwhile; the traffic is local by then.
    host.Advance(500);
    SetRemote(false);
    host.Advance(500);
    std::vector<std::string> runs = Lines(RUN_LINE);
    ASSERT_EQ(runs.size(), 20u);
    // Due at the same time, the collection comes before the Run.
    EXPECT_EQ(runs[10], "1. (collect-update)/conf sampling times : (0-0)/10");
    EXPECT_EQ(runs[11], "2. (collect-update)/conf sampling times : (1-0)/10");
    EXPECT_EQ(runs[19], "10. (collect-update)/conf sampling times : (9-0)/10");
    EXPECT_TRUE(Lines("no process info collected", 30000).empty());
    EXPECT_EQ(Lines(DECISION_LINE), (std::vector<std::string>{"0.5, rxOpsNum: 2000000, interval: 100, should tune: 1",
                                                              "1, rxOpsNum: 2000000, interval: 100, should tune: 0"}));
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"3 " + SCORE_KEY, "3 " + qx::host::SPE_KEY, "3 " + qx::host::CYCLES_KEY,
                                        "4 " + qx::host::SPE_KEY, "4 " + qx::host::CYCLES_KEY}));
    EXPECT_FALSE(host.CollectorOpen(qx::host::SPE_KEY));
    EXPECT_EQ(spe->collections, 10u);
    EXPECT_EQ(cycles->collections, 10u);

    // The tuning pass started the SPE count again, and no more samples come.
    host.Advance(200);
    EXPECT_EQ(LastRun(), "0. (collect-update)/conf sampling times : (1-0)/10");
    EXPECT_TRUE(host.Problems().empty());
}

TEST_F(TuningPluginTest, UpdateDataTakesOnlyListsThatCarryTheirRecord)
{
    ASSERT_EQ(host.Enable(*quorvel, "cmd:--sampling-times 20").code, 0);
    RecordSet records = SpeSample();
    auto speList = [&records]() {
        return TopicList<CollectorPmuData>("pmu_spe_collector", "spe", "",
                                           {records.Array(), static_cast<int>(records.Size()), 100});
    };
    // Before the verdict asks for tuning, samples are dropped unread.
    host.UpdateData(*quorvel, speList().list);
    RunTimes(1);
    EXPECT_EQ(LastRun(), "0. (collect-update)/conf sampling times : (0-0)/20");
    DeliverScore(0.5F, 20000000, 1000);
    RunTimes(19);
    ASSERT_EQ(Lines(DECISION_LINE),
              std::vector<std::string>{"0.5, rxOpsNum: 20000000, interval: 1000, should tune: 1"});

    struct Case {
        const char* what;
        void (*spoil)(TopicList<CollectorPmuData>&);
        bool taken;
    } cases[] = {
        {"an SPE list", [](TopicList<CollectorPmuData>&) {}, true},
        {"params are not part of the key",
         [](TopicList<CollectorPmuData>& l) {
             l.strings[2] = "cpu=1";
             l.list.topic.params = l.strings[2].data();
         },
         true},
        {"an empty collection",
         [](TopicList<CollectorPmuData>& l) {
             l.record = {nullptr, 0, 100};
         },
         true},
        {"a list without records", [](TopicList<CollectorPmuData>& l) { l.list.count = 0; }, false},
        {"no record array", [](TopicList<CollectorPmuData>& l) { l.list.data = nullptr; }, false},
        {"no first record", [](TopicList<CollectorPmuData>& l) { l.data[0] = nullptr; }, false},
        {"no producer", [](TopicList<CollectorPmuData>& l) { l.list.topic.producer = nullptr; }, false},
        {"no topic name", [](TopicList<CollectorPmuData>& l) { l.list.topic.topic = nullptr; }, false},
        {"samples counted but missing", [](TopicList<CollectorPmuData>& l) { l.record.records = nullptr; }, false},
        {"a negative count", [](TopicList<CollectorPmuData>& l) { l.record.count = -1; }, false},
        {"another producer", [](TopicList<CollectorPmuData>& l) { l.list.topic.producer[0] = 'X'; }, false},
    };
    unsigned taken = 0;
    for (const Case& c : cases) {
        TopicList<CollectorPmuData> list = speList();
        c.spoil(list);
        host.UpdateData(*quorvel, list.list);
        RunTimes(1);
        taken += c.taken ? 1 : 0;
        EXPECT_EQ(LastRun(), std::to_string(taken) + ". (collect-update)/conf sampling times : (" +
                                 std::to_string(&c - cases) + "-0)/20")
            << c.what;
    }
    // Score lists that carry no record leave the last score as it was.
    TopicList<ScenarioNumaScore> empty("scenario_numa", "system_score", "", {0.25F, 1, 2, 3, 4});
    empty.list.count = 0;
    host.UpdateData(*quorvel, empty.list);
    RunTimes(20 - static_cast<int>(std::size(cases)));
    EXPECT_EQ(Lines(DECISION_LINE).back(), "0.5, rxOpsNum: 20000000, interval: 1000, should tune: 1");
}

TEST_F(TuningPluginTest, DisableUndoesWhatEnableAndTheEngineDid)
{
    // Right after Enable: the score topic's one unsubscribe, and NUMA balancing on again.
    ASSERT_EQ(host.Enable(*quorvel, "").code, 0);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "0");
    host.Disable(*quorvel);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
    std::vector<std::string> requests{"3 " + SCORE_KEY, "4 " + SCORE_KEY};
    EXPECT_EQ(Requests(), requests);

    // While tuning: all three topics, in this order.
    EnableBoth("");
    host.Advance(1500);
    host.Disable(*quorvel);
    for (const char* kind : {"3 ", "4 "}) {
        for (const std::string& key : {SCORE_KEY, qx::host::SPE_KEY, qx::host::CYCLES_KEY}) {
            requests.push_back(kind + key);
        }
    }
    EXPECT_EQ(Requests(), requests);
    EXPECT_FALSE(host.CollectorOpen(qx::host::SPE_KEY));
    EXPECT_FALSE(host.CollectorOpen(qx::host::CYCLES_KEY));
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");

    // Switched off before the engine started: left off.
    WriteWord(NUMA_BALANCING, "0");
    ASSERT_EQ(host.Enable(*quorvel, "").code, 0);
    host.Disable(*quorvel);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "0");
}

TEST_F(TuningPluginTest, ASecondEnableStartsClean)
{
    EnableBoth("");
    host.Advance(1500);
    ASSERT_EQ(Lines(DECISION_LINE).size(), 1u);
    ASSERT_EQ(LastRun(), "5. (collect-update)/conf sampling times : (4-0)/10");
    host.Disable(*quorvel);

    // The counters start again, the verdict of the first run is gone: the first decision only judges.
    ASSERT_EQ(host.Enable(*quorvel, "").code, 0);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "0");
    host.Advance(1000);
    std::vector<std::string> runs = Lines(RUN_LINE);
    ASSERT_EQ(runs.size(), 25u);
    EXPECT_EQ(runs[15], "0. (collect-update)/conf sampling times : (0-0)/10");
    EXPECT_EQ(runs[24], "0. (collect-update)/conf sampling times : (9-0)/10");
    EXPECT_TRUE(Lines("no process info collected", 30000).empty());
    EXPECT_EQ(Lines(DECISION_LINE),
              std::vector<std::string>(2, "0.5, rxOpsNum: 2000000, interval: 100, should tune: 1"));
    const std::string score = "3 " + SCORE_KEY;
    const std::string collectors[] = {"3 " + qx::host::SPE_KEY, "3 " + qx::host::CYCLES_KEY};
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{score, collectors[0], collectors[1], "4 " + SCORE_KEY, "4 " + qx::host::SPE_KEY,
                                        "4 " + qx::host::CYCLES_KEY, score, collectors[0], collectors[1]}));
    host.Disable(*quorvel);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
}

TEST_F(TuningPluginTest, TheSnapshotPeriodIsClampedNotWrappedAndStartsAtEachEnable)
{
    host.Logger().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    // The engine's lines per SPE and cycles list, below the host's level, show only while a snapshot is due.
    auto snapLines = [this] { return Lines("[SNAP] update pmu: topic_type ", 20000).size(); };
    // A tune period of 1000 collections of 100 ms, 100 s; the first one only judges, so samples come in the
    // second. 42950 such periods are more milliseconds than 32 bits hold: wrapped, the product would make
    // every period a snapshot.
    struct Case {
        const char* param;
        size_t lines;
    } cases[] = {
        {"cmd:--sampling-times 1000 --snapshot-interval 1", 2000},
        {"cmd:--sampling-times 1000 --snapshot-interval 42950", 0},
    };
    for (const Case& c : cases) {
        const size_t before = snapLines();
        EnableBoth(c.param);
        host.Advance(200000);
        EXPECT_EQ(snapLines() - before, c.lines) << c.param;
        host.Disable(*quorvel);
    }

    // Every second period is a snapshot, counted from each Enable: a run stopped in the middle of a
    // period leaves nothing behind for the next.
    const std::string param = "cmd:--sampling-times 1000 --snapshot-interval 2";
    EnableBoth(param);
    host.Advance(250000);
    host.Disable(*quorvel);
    const size_t before = snapLines();
    ASSERT_EQ(host.Enable(*quorvel, param).code, 0);
    host.Advance(200000);
    EXPECT_EQ(snapLines(), before);
    host.Advance(100000);
    EXPECT_EQ(snapLines() - before, 2000u);
}

TEST_F(TuningPluginTest, QxstatReadsTheRecordOfEachDecision)
{
    // Local traffic: no tuning pass adds figures of its own.
    EnableBoth("", false);
    host.Advance(2000);
    // The decision's Run replaced the file before the host's clock moved on: the viewer, started now,
    // finds the record of the second decision. Checked here first, a missing record is the plug-in's
    // fault, told apart from any of the viewer.
    SystemMetrics record{};
    ASSERT_TRUE(ReadMetricsFile(METRICS_FILE, record));
    ASSERT_EQ(record.loopCnt, 10u);
    TempDir dir;
    Child viewer({QXSTAT_PROGRAM}, dir.path + "/report", dir.path + "/report");
    const int status = viewer.Wait(HANG_LIMIT);
    // What the viewer wrote, whatever its status: a sanitizer ending it says why, as a record it misses does.
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                               << ReadFile(dir.path + "/report");
    // The record of the second decision: the loop count of the first, and no uncore figures.
    EXPECT_EQ(ReadFile(dir.path + "/report"), "Show tarvelin metrics\n"
                                              "  tarvelin loop count: 10\n"
                                              "  numa num: 4\n"
                                              "  page size(kb): " +
                                                  std::to_string(getpagesize() / 1024) +
                                                  "\n"
                                                  "Uncore metrics\n"
                                                  "  interval(ms): 0\n"
                                                  "  numa score: 0\n"
                                                  "Task metrics\n"
                                                  "  threads num: 0\n"
                                                  "  threads bind success num: 0\n"
                                                  "  threads bind fail num: 0\n"
                                                  "  migrate cost time(us): 0\n"
                                                  "Mem metrics\n"
                                                  "  migrated memory(kb): 0\n"
                                                  "  nonmigrated memory(kb): 0\n"
                                                  "  migrate failed process num: 0\n"
                                                  "  migrate failed memory(kb): 0\n"
                                                  "  migrate cost time(us): 0\n"
                                                  "  numa migrate memory(src->dst, kB): \n"
                                                  "  src\\dst          0          1          2          3 \n"
                                                  "        0          0          0          0          0 \n"
                                                  "        1          0          0          0          0 \n"
                                                  "        2          0          0          0          0 \n"
                                                  "        3          0          0          0          0 \n"
                                                  "NUMA ID:                             0         1         2"
                                                  "         3\n"
                                                  "Free memory(MB):                     0         0         0"
                                                  "         0\n"
                                                  "Give up migrate memory(kB):          0         0         0"
                                                  "         0\n\n");
}

// Both plug-ins in the closed loop of the workload model (two_helpers.yaml): helper processes whose threads
// run on node 2 and whose pages lie on node 0, in the other socket. The host's collectors read the
// simulated PMU through our PMU library; the host's clock moves in step with real time, which the model
// follows.
class TuningPluginClosedLoopTest : public TuningPluginTest
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        const char* workloadFile = std::getenv(qx::sim::WORKLOAD_ENV);
        if (workloadFile == nullptr) {
            GTEST_SKIP() << "needs the workload helpers (sim-machine --workload)";
        }
        workload = qx::sim::WorkloadFromYaml(ReadFile(workloadFile));
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            for (int tid : process.tids) {
                if (tid <= 1000) {
                    GTEST_SKIP() << process.name << " has thread id " << tid
                                 << ", which the engine ignores (ids up to 1000 are the system's)";
                }
            }
        }
        const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
        // Every test starts with the helpers where the workload placed them: an earlier test's engine
        // moved their threads and pages.
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            for (unsigned cpu : process.cpus) {
                CPU_SET(cpu, &cpus);
            }
            for (int tid : process.tids) {
                ASSERT_EQ(sched_setaffinity(tid, sizeof(cpus), &cpus), 0);
            }
            for (const qx::sim::PageRange& range : process.ranges) {
                simpmu::PlacePages(process.pid, range.start, range.bytes, range.node);
            }
        }
        // The model places a thread's accesses on the CPU it last ran on: a thread that has not run since it
        // was pinned would still count from where the earlier test left it.
        ASSERT_TRUE(WaitFor([this] { return HelpersRunWherePinned(); }, HANG_LIMIT));
        for (unsigned node = 0; node < machine.NodesPerSocket(); ++node) {
            const unsigned first = node * machine.cpusPerNode;
            socket0.insert(std::to_string(first) + "-" + std::to_string(first + machine.cpusPerNode - 1));
        }
        // The helpers make 3 million accesses a second, far below the daemon's default minimum.
        WriteText(CONFIG_FILE, "min-rx-ops-per-ms: 100\n");
        WriteWord(NUMA_BALANCING, "1");
        zendral = &host.Load(ZENDRAL_PATH);
        quorvel = &host.Load(QUORVEL_PATH);

        std::vector<std::string> uncoreEvents;
        for (const qx::sim::UncoreDevice& device : machine.uncore) {
            if (device.name.find("hha") != std::string::npos) {
                for (const char* event : {"rx_outer", "rx_sccl", "rx_ops_num"}) {
                    uncoreEvents.push_back(device.name + "/" + event + "/");
                }
            }
        }
        // The events as the daemon opens them.
        PmuAttr speAttr{};
        speAttr.period = 2048;
        speAttr.speDataFilter = static_cast<SpeDataFilter>(SPE_TS_ENABLE | SPE_PA_ENABLE | SPE_PCT_ENABLE | SPE_JITTER |
                                                           SPE_BRANCH_FILTER | SPE_LOAD_FILTER | SPE_STORE_FILTER);
        speAttr.speEventFilter = SPE_EVENT_RETIRED;
        speAttr.speMinLatency = 96;
        PmuAttr cyclesAttr{};
        cyclesAttr.freq = 100;
        cyclesAttr.freqMode = 1;
        collectors = {
            std::make_shared<qx::host::PmuCollector>(COUNTING, uncoreEvents),
            std::make_shared<qx::host::PmuCollector>(SPE_SAMPLING, std::vector<std::string>{}, speAttr),
            std::make_shared<qx::host::PmuCollector>(SAMPLING, std::vector<std::string>{"cycles"}, cyclesAttr)};
        host.ServeCollector(qx::host::UNCORE_TOPIC, collectors[0]);
        host.ServeCollector(qx::host::SPE_TOPIC, collectors[1]);
        host.ServeCollector(qx::host::CYCLES_TOPIC, collectors[2]);
    }

    void TearDown() override
    {
        TuningPluginTest::TearDown();
        WriteText(CONFIG_FILE, "");
    }

    // Moves the host's clock by `ms` in steps of 100 ms of real time.
    void Pass(int ms)
    {
        for (int done = 0; done < ms; done += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            host.Advance(100);
        }
    }

    // The CPUs a helper thread may run on, as /proc shows them.
    static std::string CpusAllowed(int pid, int tid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
        const std::string key = "Cpus_allowed_list:";
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, key.size(), key) == 0) {
                return line.substr(line.find_first_not_of(" \t", key.size()));
            }
        }
        return "";
    }

    // Every helper thread last ran on a CPU of its process's description.
    bool HelpersRunWherePinned() const
    {
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            for (int tid : process.tids) {
                const std::optional<unsigned> cpu = simpmu::ProcessorOfStat(
                    ReadFile("/proc/" + std::to_string(process.pid) + "/task/" + std::to_string(tid) + "/stat"));
                if (!cpu || std::find(process.cpus.begin(), process.cpus.end(), *cpu) == process.cpus.end()) {
                    return false;
                }
            }
        }
        return true;
    }

    // Every helper's threads are bound to the CPUs of one node of the pages' socket.
    bool HelpersBoundBesideTheirPages() const
    {
        for (const qx::sim::WorkloadProcess& process : workload.processes) {
            for (int tid : process.tids) {
                if (socket0.count(CpusAllowed(process.pid, tid)) == 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // The data lengths the engine logged for the lists of one collector topic.
    std::vector<int> Updates(const std::string& key) const
    {
        std::vector<int> lengths;
        for (const std::string& rest : Lines("update pmu: topic_type " + key + ", data_len ")) {
            lengths.push_back(std::stoi(rest));
        }
        return lengths;
    }

    const std::string CONFIG_FILE = "/etc/tarvelin.yaml";
    qx::sim::Workload workload;
    // The CPU lists of the nodes of socket 0, where the helpers' pages lie.
    std::set<std::string> socket0;
    std::vector<std::shared_ptr<qx::host::PmuCollector>> collectors;
};

TEST_F(TuningPluginClosedLoopTest, TheEngineBindsTheHelpersBesideTheirPagesAndTheRecoveredScoreSendsTheSamplesAway)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    ASSERT_EQ(host.Enable(*quorvel, "cmd:--sampling-times 2").code, 0);
    EXPECT_EQ(collectors[0]->OpenError(), "");

    // Every access crosses the sockets: the first decision asks for samples. Its score is far below the
    // threshold, though not 0: the collector's counters start one after another, and on a busy machine the
    // first of them counts a little traffic the others miss.
    Pass(200);
    std::vector<std::string> decisions = Lines(DECISION_LINE);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_LT(std::stof(decisions[0]), 0.5F) << decisions[0];
    EXPECT_TRUE(std::regex_match(decisions[0], std::regex(R"(\S+, rxOpsNum: \d+, interval: 100, should tune: 1)")))
        << decisions[0];
    const std::vector<std::string> subscribed{"3 " + SCORE_KEY, "3 " + qx::host::SPE_KEY, "3 " + qx::host::CYCLES_KEY};
    EXPECT_EQ(Requests(), subscribed);
    ASSERT_TRUE(host.CollectorOpen(qx::host::SPE_KEY));
    EXPECT_EQ(collectors[1]->OpenError(), "");
    EXPECT_EQ(collectors[2]->OpenError(), "");

    // The engine tunes with the helpers' samples until the score has recovered, and the samples go.
    std::vector<std::string> unsubscribed = subscribed;
    unsubscribed.push_back("4 " + qx::host::SPE_KEY);
    unsubscribed.push_back("4 " + qx::host::CYCLES_KEY);
    for (int decision = 0; decision < 50 && Requests() != unsubscribed; ++decision) {
        Pass(200);
    }
    decisions = Lines(DECISION_LINE);
    ASSERT_EQ(Requests(), unsubscribed);
    EXPECT_GT(std::stof(decisions.back()), 0.975F) << decisions.back();
    std::vector<int> spe = Updates(qx::host::SPE_KEY);
    std::vector<int> cycles = Updates(qx::host::CYCLES_KEY);
    ASSERT_FALSE(spe.empty());
    EXPECT_GT(*std::max_element(spe.begin(), spe.end()), 0);
    EXPECT_GT(*std::max_element(cycles.begin(), cycles.end()), 0);
    EXPECT_FALSE(host.CollectorOpen(qx::host::SPE_KEY));
    EXPECT_FALSE(host.CollectorOpen(qx::host::CYCLES_KEY));

    // The helper threads started on node 2's CPUs, in the other socket than their pages; the engine bound
    // each process's threads to the CPUs of one node of the pages' socket.
    for (const qx::sim::WorkloadProcess& process : workload.processes) {
        const std::string bound = CpusAllowed(process.pid, process.tids.at(0));
        EXPECT_EQ(socket0.count(bound), 1u) << process.name << " runs on " << bound;
        for (int tid : process.tids) {
            EXPECT_EQ(CpusAllowed(process.pid, tid), bound) << process.name << " thread " << tid;
        }
    }

    host.Disable(*quorvel);
    // As at the daemon's exit: the bound threads may run on every CPU again.
    for (const qx::sim::WorkloadProcess& process : workload.processes) {
        for (int tid : process.tids) {
            EXPECT_EQ(CpusAllowed(process.pid, tid), "0-7") << process.name << " thread " << tid;
        }
    }
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
    EXPECT_TRUE(host.Problems().empty());
}

// A host that drops the enabled instance without Disable, and unloads the library: what the engine did
// on the machine is undone all the same, as Disable undoes it.
TEST_F(TuningPluginClosedLoopTest, AnInstanceDestroyedWhileEnabledUndoesWhatTheEngineDid)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    ASSERT_EQ(host.Enable(*quorvel, "cmd:--sampling-times 2").code, 0);
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "0");
    for (int decision = 0; decision < 50 && !HelpersBoundBesideTheirPages(); ++decision) {
        Pass(200);
    }
    ASSERT_TRUE(HelpersBoundBesideTheirPages());

    zendral = nullptr;
    quorvel = nullptr;
    ownHost.reset();
    for (const qx::sim::WorkloadProcess& process : workload.processes) {
        for (int tid : process.tids) {
            EXPECT_EQ(CpusAllowed(process.pid, tid), "0-7") << process.name << " thread " << tid;
        }
    }
    EXPECT_EQ(ReadWord(NUMA_BALANCING), "1");
}
} // namespace
