// libzendral as the plug-in host runs it: loaded by the stand-in host, fed by its uncore collector, its
// scores taken from the "system_score" topic.
#include "tests/sim/machine_current.h"
#include "src/scenario/numa_scenario.h"
#include "tests/host/plugin_symbols.h"
#include "tests/host/pmu_collector.h"
#include "tests/sim/simpmu.h"
#include "tests/host/stand_in_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
using qx::host::RecordSet;
using qx::host::StandInHost;

// The key the host routes the score topic by; TheInstanceDescribesItselfToTheHost asserts that
// TopicKey of the instance's one offered topic equals it, so the two must change together.
const std::string SCORE_KEY = "scenario_numa::system_score::";
// Opened directly on the instance by FlushScorer and OnlyItsOwnTopicOpensAndOnlyOnce; the empty
// third part is part of the match, since the same names with "x" there are rejected.
const vantorb::Topic SCORE_TOPIC{"scenario_numa", "system_score", ""};

// A score as text, the float with enough digits to tell any two floats apart.
std::string Text(const ScenarioNumaScore& score)
{
    // The longest text is the words, a %.9g float and four 20-digit integers, about 125
    // characters, so 160 bytes holds any score; snprintf would truncate rather than overrun.
    char text[160];
    // Nine significant digits round-trip any float, which is why 0.85f prints as 0.850000024 in
    // the expected strings; the casts make every field match %llu whatever type uint64_t is.
    snprintf(text, sizeof(text), "score %.9g ops %llu sccl %llu outer %llu ms %llu", score.numaScore,
             static_cast<unsigned long long>(score.rxOpsNum), static_cast<unsigned long long>(score.rxSccl),
             static_cast<unsigned long long>(score.rxOuter), static_cast<unsigned long long>(score.durationMs));
    return text;
}

// The uncore counts of one device as a collection reports them.
void AddDevice(RecordSet& records, const std::string& device, uint64_t outer, uint64_t sccl, uint64_t ops)
{
    // Each record is named device + "/event/", the same shape
    // ScoresUncoreCountsReadThroughThePmuLibrary builds for the PMU collector; these three events
    // per device are what the scorer sums.
    records.Add(device + "/rx_outer/", outer);
    records.Add(device + "/rx_sccl/", sccl);
    records.Add(device + "/rx_ops_num/", ops);
}

// Each test loads the library into its own host with a scripted collector behind the uncore topic,
// and scores gathers the text of every score delivered to the "tester" subscription, in order.
class ScenarioPluginTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before this host loads the library, so sums left by an earlier test in the same
        // process are published to a host that is thrown away rather than showing up as this
        // test's first score.
        FlushScorer();
        // Points into host, which owns the loaded instance; valid for the life of the fixture.
        zendral = &host.Load(ZENDRAL_PATH);
        uncore = std::make_shared<qx::host::ScriptedCollector>();
        // Served before any Enable, so when the instance subscribes to the uncore topic the host
        // routes it to this collector; each Queue call supplies one collection, taken one per 100
        // ms period.
        host.ServeCollector(qx::host::UNCORE_TOPIC, uncore);
    }

    // The scorer belongs to the library, which stays loaded once loaded: one publication by a host of
    // its own starts this test's sums at zero.
    static void FlushScorer()
    {
        StandInHost flusher;
        vantorb::Interface& instance = flusher.Load(ZENDRAL_PATH);
        instance.OpenTopic(SCORE_TOPIC);
        // With the topic open, one Run publishes a score and starts the sums again at zero;
        // flusher and its routing go away at the end of this scope.
        instance.Run();
    }

    // Subscribes the test to the scores, as a consumer of the topic would.
    void Open()
    {
        // Subscribing makes the host open the instance's topic, which then subscribes the instance
        // to the uncore data; an ASSERT failing inside the callback only leaves the callback, but
        // still fails the test.
        host.Subscribe(SCORE_KEY, "tester", [this](const DataList& list) {
            ASSERT_EQ(list.count, 1u);
            ASSERT_NE(list.data, nullptr);
            ASSERT_NE(list.data[0], nullptr);
            ScenarioNumaScore score;
            // The payload is copied out byte for byte rather than read in place, so its alignment
            // does not matter.
            std::memcpy(&score, list.data[0], sizeof(score));
            scores.push_back(Text(score));
        });
    }

    // An uncore list as a collector delivers it.
    struct UncoreList {
        // An object must stay where it was built: list points at data and strings, and data[0] at
        // collected, all members of this object, so a copy would still point into the original.
        UncoreList(RecordSet set, int intervalMs, const char* producer = "pmu_uncore_collector",
                   const char* topic = "uncore")
            : records(std::move(set)), strings{producer, topic, ""}
        {
            // intervalMs becomes the duration the scorer reports, so a list built with 104 scores
            // as "ms 104".
            collected = {records.Array(), static_cast<int>(records.Size()), intervalMs};
            data[0] = &collected;
            // One datum per list, as a collector delivers it; the UpdateData test breaks exactly
            // one of these links per case.
            list = {{strings[0].data(), strings[1].data(), strings[2].data()}, 1, data};
        }
        // Declared before strings and collected, and members initialise in declaration order, so
        // records and strings hold their values before the constructor body takes pointers into
        // them.
        RecordSet records;
        std::string strings[3];
        CollectorPmuData collected{};
        void* data[1] = {};
        DataList list{};
    };

    // The scores a scorer of this process gives for the same collections, one collection per period.
    static std::vector<std::string> Expected(std::vector<std::pair<RecordSet, int>> periods)
    {
        // A scorer built into the test from the same source, giving the reference for what the
        // loaded library must publish.
        NumaScenario scorer;
        std::vector<std::string> texts;
        for (auto& [records, intervalMs] : periods) {
            scorer.UpdateScoreParam(static_cast<int>(records.Size()), records.Array(), intervalMs);
            ScenarioNumaScore score{};
            scorer.GetNumaScore(score);
            // Reset after each score, as one Run of an open instance does, so each period's score
            // reflects only its own collection.
            scorer.ResetScoreParam();
            texts.push_back(Text(score));
        }
        return texts;
    }

    // Each publication becomes its payload strings, then the list's three topic parts, then its
    // count as text.
    std::vector<std::vector<std::string>> Publications() const
    {
        std::vector<std::vector<std::string>> published;
        for (const qx::host::MessageRecord& message : host.Messages()) {
            if (message.kind == vantorb::Publish) {
                std::vector<std::string> record = message.payload;
                record.insert(record.end(), message.listTopic.begin(), message.listTopic.end());
                record.push_back(std::to_string(message.listCount));
                published.push_back(record);
            }
        }
        return published;
    }

    // The subscribe and unsubscribe messages the host took, as "kind key instance".
    std::vector<std::string> Subscriptions() const
    {
        std::vector<std::string> requests;
        for (const qx::host::MessageRecord& message : host.Messages()) {
            if (message.kind != vantorb::Publish) {
                // The kind is written as its number; the tests expect 3 when a topic opens and 4
                // when it closes.
                std::string text = std::to_string(message.kind);
                for (const std::string& part : message.payload) {
                    text += " " + part;
                }
                requests.push_back(text);
            }
        }
        return requests;
    }

    StandInHost host;
    vantorb::Interface* zendral = nullptr;
    std::shared_ptr<qx::host::ScriptedCollector> uncore;
    std::vector<std::string> scores;
};

TEST_F(ScenarioPluginTest, TheInstanceDescribesItselfToTheHost)
{
    EXPECT_EQ(zendral->name, "scenario_numa");
    EXPECT_EQ(zendral->version, "v1.0");
    EXPECT_EQ(zendral->description,
              "scenario_numa instance is used to evaluate the proportion of memory access across numa in a system.\n");
    EXPECT_EQ(zendral->order, 1);
    EXPECT_EQ(zendral->kind, 8);
    EXPECT_EQ(zendral->period, 100);
    ASSERT_EQ(zendral->offeredTopics.size(), 1u);
    EXPECT_EQ(vantorb::TopicKey(zendral->offeredTopics[0]), SCORE_KEY);
}

// Enable never fails: the parameter is ignored, the logger is never used, and without a queue the open
// topic publishes nothing.
TEST_F(ScenarioPluginTest, EnableNeverFailsWhateverTheParameterAndWhatTheHostLeftUnset)
{
    struct Case {
        const char* param;
        bool queue;
        bool logger;
    } cases[] = {
        {"", true, true},   {"--help --sampling-interval 300 nonsense", true, true},
        {"", true, false},  {"", false, true},
        {"", false, false},
    };
    size_t published = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("param \"") + c.param + "\", queue " + (c.queue ? "set" : "unset") + ", logger " +
                     (c.logger ? "set" : "unset"));
        // A default-constructed Logger stands for a host that set none; a null queue leaves the
        // instance nowhere to publish.
        host.SetHostParts(*zendral, c.queue ? host.Queue() : nullptr, c.logger ? host.Logger() : log4cplus::Logger());
        vantorb::Result result = host.Enable(*zendral, c.param);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.message, "");
        EXPECT_TRUE(host.Enabled(*zendral));
        Open();
        // Two 100 ms periods, so two scores for each case with a queue and none without: three
        // such cases, six in all.
        host.Advance(200);
        published += c.queue ? 2 : 0;
        EXPECT_EQ(scores.size(), published);
        host.Unsubscribe(SCORE_KEY, "tester");
        // Unsubscribing and disabling each time leaves the next case starting closed and disabled.
        host.Disable(*zendral);
    }
    EXPECT_TRUE(host.Problems().empty());
    EXPECT_TRUE(host.LogLines().empty());
}

TEST_F(ScenarioPluginTest, PublishesTheScoreOfTheUncoreDataOfEveryPeriodWhileItsTopicIsOpen)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    Open();
    // Opening the subscription made exactly one OpenTopic call on the instance, and it succeeded.
    ASSERT_EQ(host.TopicCalls().size(), 1u);
    EXPECT_EQ(host.TopicCalls()[0].result.code, 0);
    EXPECT_EQ(host.TopicCalls()[0].result.message, "");
    EXPECT_TRUE(host.CollectorOpen(qx::host::UNCORE_KEY));

    RecordSet local;
    AddDevice(local, "lumo_sccl0_hha0", 100, 50, 1000);
    RecordSet spread;
    AddDevice(spread, "lumo_sccl0_hha0", 10, 20, 300);
    AddDevice(spread, "lumo_sccl1_hha0", 30, 40, 700);
    RecordSet remote;
    AddDevice(remote, "lumo_sccl1_hha0", 600, 500, 1000);
    uncore->Queue(local);
    // The second collection covers 104 ms instead of the default 100, which shows up as "ms 104".
    uncore->Queue(spread, 104);
    uncore->Queue(remote);
    host.Advance(300);
    // Each score is 1 - (outer + sccl) / ops over all devices of a collection: local 1 - 150/1000
    // = 0.85; spread 1 - (40 + 60)/1000 = 0.9; remote has 1100 against 1000 ops and scores 0.
    std::vector<std::string> expected{
        "score 0.850000024 ops 1000 sccl 50 outer 100 ms 100",
        "score 0.899999976 ops 1000 sccl 60 outer 40 ms 104",
        "score 0 ops 1000 sccl 500 outer 600 ms 100",
    };
    EXPECT_EQ(scores, expected);
    EXPECT_EQ(scores, Expected({{local, 100}, {spread, 104}, {remote, 100}}));

    // Closed: the uncore data stops and nothing is published.
    host.Unsubscribe(SCORE_KEY, "tester");
    // Closing the score topic also drops the instance's uncore subscription, so during the next
    // 300 ms nothing is collected and the collection count stays 3.
    EXPECT_FALSE(host.CollectorOpen(qx::host::UNCORE_KEY));
    host.Advance(300);
    host.Disable(*zendral);
    EXPECT_EQ(uncore->Collections(), 3u);
    EXPECT_EQ(scores.size(), 3u);

    // Enabled and opened again: a score per period once more.
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    Open();
    RecordSet again;
    AddDevice(again, "lumo_sccl0_hha0", 1, 2, 30);
    uncore->Queue(again);
    uncore->Queue(again);
    host.Advance(200);
    expected.push_back("score 0.899999976 ops 30 sccl 2 outer 1 ms 100");
    expected.push_back("score 0.899999976 ops 30 sccl 2 outer 1 ms 100");
    EXPECT_EQ(scores, expected);

    // The instance subscribed to the uncore data on the first open, unsubscribed on close, and
    // subscribed again on reopen, each time as "scenario_numa".
    const std::string scoreSubscriber = " " + qx::host::UNCORE_KEY + " scenario_numa";
    EXPECT_EQ(Subscriptions(),
              (std::vector<std::string>{"3" + scoreSubscriber, "4" + scoreSubscriber, "3" + scoreSubscriber}));
    std::vector<std::string> publication{SCORE_KEY, "scenario_numa", "system_score", "", "1"};
    EXPECT_EQ(Publications(), std::vector<std::vector<std::string>>(5, publication));
    // Every one of the five lists the instance handed over was freed by the host.
    EXPECT_EQ(host.PublishedLists(), 5u);
    EXPECT_EQ(host.FreedLists(), 5u);
    EXPECT_TRUE(host.Problems().empty());
    // The instance never writes to the host's log.
    EXPECT_TRUE(host.LogLines().empty());
}

TEST_F(ScenarioPluginTest, PublishedListsAreTheHostsToFreeEvenWhenTheTopicClosesBeforeTheyAreRouted)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    Open();
    // Two runs with the topic open queue two publications that the host has not yet routed.
    host.Run(*zendral);
    host.Run(*zendral);
    // The unsubscribe closes the topic before the host takes the two publications from its queue.
    host.Unsubscribe(SCORE_KEY, "tester");
    EXPECT_TRUE(scores.empty());
    EXPECT_EQ(Publications().size(), 2u);
    EXPECT_EQ(host.PublishedLists(), 2u);
    // Both queued lists are freed even though no subscriber remains to receive them.
    EXPECT_EQ(host.FreedLists(), 2u);
    host.Run(*zendral);
    host.Drain();
    // The third run came after the close and published nothing.
    EXPECT_EQ(host.PublishedLists(), 2u);
}

TEST_F(ScenarioPluginTest, OnlyItsOwnTopicOpensAndOnlyOnce)
{
    // Each differs from SCORE_TOPIC in one part: a third part, letter case, producer, another
    // producer's topic, an empty topic name.
    const vantorb::Topic others[] = {
        {"scenario_numa", "system_score", "x"},
        {"scenario_numa", "System_score", ""},
        {"scenario", "system_score", ""},
        {"pmu_uncore_collector", "uncore", ""},
        {"scenario_numa", "", ""},
    };
    for (const vantorb::Topic& topic : others) {
        vantorb::Result result = zendral->OpenTopic(topic);
        EXPECT_EQ(result.code, -1) << vantorb::TopicKey(topic);
        EXPECT_EQ(result.message, "OpenTopic failed, topic name is not match!");
        // Closing a topic that never opened must leave nothing behind, which the empty message
        // list confirms.
        zendral->CloseTopic(topic);
    }
    // Never opened: closing queues nothing, running publishes nothing.
    zendral->CloseTopic(SCORE_TOPIC);
    zendral->Run();
    host.Drain();
    EXPECT_TRUE(host.Messages().empty());

    // A second open succeeds but adds no second uncore subscription.
    for (int i = 0; i < 2; ++i) {
        vantorb::Result result = zendral->OpenTopic(SCORE_TOPIC);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.message, "");
    }
    // A close for another topic is ignored and a second close queues nothing more, leaving one
    // subscribe and one unsubscribe.
    zendral->CloseTopic({"scenario_numa", "system_score", "x"});
    zendral->CloseTopic(SCORE_TOPIC);
    zendral->CloseTopic(SCORE_TOPIC);
    host.Drain();
    const std::string request = " " + qx::host::UNCORE_KEY + " scenario_numa";
    EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"3" + request, "4" + request}));
}

TEST_F(ScenarioPluginTest, UpdateDataTakesOnlyUncoreListsThatCarryTheirRecord)
{
    // Here the subscription comes before Enable, and scores still arrive once enabled.
    Open();
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    RecordSet counts;
    AddDevice(counts, "lumo_sccl0_hha0", 100, 50, 1000);
    const std::string counted = "score 0.850000024 ops 1000 sccl 50 outer 100 ms 100";
    // A list that is refused leaves the sums untouched, and the run publishes the empty score with
    // ms 0; a list refused only for its records still counts its 100 ms.
    const std::string ignored = "score 1 ops 0 sccl 0 outer 0 ms 0";
    struct Case {
        const char* what;
        void (*spoil)(UncoreList&);
        std::string score;
    } cases[] = {
        {"a collector's uncore list", [](UncoreList&) {}, counted},
        {"another collector's uncore topic", [](UncoreList& l) { l.list.topic.producer[0] = 'X'; }, counted},
        {"the SPE topic",
         [](UncoreList& l) {
             l.strings[1] = "spe";
             l.list.topic.topic = l.strings[1].data();
         },
         ignored},
        {"an empty list", [](UncoreList& l) { l.list.count = 0; }, ignored},
        {"no record array", [](UncoreList& l) { l.list.data = nullptr; }, ignored},
        {"no first record", [](UncoreList& l) { l.data[0] = nullptr; }, ignored},
        {"no topic name", [](UncoreList& l) { l.list.topic.topic = nullptr; }, ignored},
        {"records missing", [](UncoreList& l) { l.collected.records = nullptr; },
         "score 1 ops 0 sccl 0 outer 0 ms 100"},
        {"a negative count", [](UncoreList& l) { l.collected.count = -2; }, "score 1 ops 0 sccl 0 outer 0 ms 100"},
    };
    for (const Case& c : cases) {
        // Rebuilt for every case because each spoil changes it; it must outlive the UpdateData
        // call that reads it.
        UncoreList uncoreList(counts, 100);
        c.spoil(uncoreList);
        host.UpdateData(*zendral, uncoreList.list);
        // Each run publishes and resets the sums, so each case's score shows only that case's
        // list.
        host.Run(*zendral);
        host.Drain();
        ASSERT_FALSE(scores.empty()) << c.what;
        EXPECT_EQ(scores.back(), c.score) << c.what;
    }
    EXPECT_EQ(scores.size(), std::size(cases));
}

TEST_F(ScenarioPluginTest, AClosedInstanceKeepsItsSumsAndAnOpenOneAlwaysPublishes)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    RecordSet counts;
    AddDevice(counts, "lumo_sccl0_hha0", 100, 50, 1000);
    UncoreList uncoreList(counts, 100);
    host.UpdateData(*zendral, uncoreList.list);
    // With the topic closed, a run publishes nothing and keeps the sums: after Open, the first run
    // still carries these counts and the second the empty score.
    host.Run(*zendral);
    host.Drain();
    EXPECT_EQ(host.PublishedLists(), 0u);

    Open();
    host.Run(*zendral);
    host.Run(*zendral);
    host.Drain();
    EXPECT_EQ(scores, (std::vector<std::string>{"score 0.850000024 ops 1000 sccl 50 outer 100 ms 100",
                                                "score 1 ops 0 sccl 0 outer 0 ms 0"}));
}

TEST_F(ScenarioPluginTest, AnOpenTopicTakesTheUncoreDataAgainWhenReEnabled)
{
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    Open();
    // Disabling with the topic open drops the uncore subscription, and enabling again restores it
    // without the topic being reopened.
    host.Disable(*zendral);
    EXPECT_FALSE(host.CollectorOpen(qx::host::UNCORE_KEY));
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    EXPECT_TRUE(host.CollectorOpen(qx::host::UNCORE_KEY));
    RecordSet counts;
    AddDevice(counts, "lumo_sccl0_hha0", 100, 50, 1000);
    uncore->Queue(counts);
    host.Advance(100);
    EXPECT_EQ(scores, std::vector<std::string>{"score 0.850000024 ops 1000 sccl 50 outer 100 ms 100"});
    const std::string request = " " + qx::host::UNCORE_KEY + " scenario_numa";
    EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"3" + request, "4" + request, "3" + request}));
}

TEST_F(ScenarioPluginTest, TheLibraryTakesOnlyTheLoggerAndConcatFromTheHostProcess)
{
    std::set<std::string> expected{
        "vantorb::Concat(std::vector<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
        "std::allocator<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > > const&, "
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)",
        "log4cplus::Logger::Logger()",
        "log4cplus::Logger::~Logger()",
    };
#ifdef QX_SANITIZED
    // The undefined-behaviour checks of virtual calls compare type information.
    expected.insert("typeinfo for log4cplus::Logger");
#endif
    // The set is compared exactly, so any other symbol the library takes from the loading process
    // fails this test.
    EXPECT_EQ(qx::host::SymbolsFromTheLoadingProcess(ZENDRAL_PATH), expected);
}

// The uncore collector of the host reads the machine's uncore counters through our PMU library.
TEST_F(ScenarioPluginTest, ScoresUncoreCountsReadThroughThePmuLibrary)
{
    QX_REQUIRE_SIM_MACHINE();
    const qx::sim::Machine& machine = *qx::sim::CurrentMachine();
    // The memory traffic counters: the devices named "hha", as the daemon picks them.
    std::vector<size_t> devices;
    std::vector<std::string> names;
    // Picks the devices whose names contain "hha" and asks for their three events in the
    // device/event/ form the scorer reads.
    for (size_t i = 0; i < machine.uncore.size(); ++i) {
        if (machine.uncore[i].name.find("hha") == std::string::npos) {
            continue;
        }
        devices.push_back(i);
        for (const char* event : {"rx_outer", "rx_sccl", "rx_ops_num"}) {
            names.push_back(machine.uncore[i].name + "/" + event + "/");
        }
    }
    ASSERT_FALSE(devices.empty()) << "the default machine has one hha device per node";
    auto collector = std::make_shared<qx::host::PmuCollector>(COUNTING, names);
    host.ServeCollector(qx::host::UNCORE_TOPIC, collector);
    ASSERT_EQ(host.Enable(*zendral, "").code, 0);
    Open();
    ASSERT_TRUE(host.CollectorOpen(qx::host::UNCORE_KEY));
    ASSERT_EQ(collector->OpenError(), "");

    // Counter totals per period: the first device sees remote traffic, the others only local traffic.
    auto count = [&](size_t device, const char* event, uint64_t value, uint64_t timeNs) {
        // Exactly one open simulated event must match each device and event, so the collector
        // opened each one once.
        auto ids = simpmu::FindEvents({machine.UncoreType(device), machine.uncore[device].events.at(event), {}, {}});
        ASSERT_EQ(ids.size(), 1u) << machine.uncore[device].name << "/" << event;
        // Counters are cumulative: period p writes 100p, 50p and 1000p at p * 100 ms, so every
        // period sees the same increase of 100, 50 and 1000 per device.
        simpmu::SetCounter(ids[0], {value, timeNs, timeNs});
    };
    for (uint64_t period = 1; period <= 2; ++period) {
        for (size_t device : devices) {
            bool first = device == devices[0];
            // Only the first device sees remote traffic, but every device adds 1000 ops: with two
            // devices that is 1 - 150/2000 = 0.925.
            count(device, "rx_outer", first ? 100 * period : 0, period * 100000000);
            count(device, "rx_sccl", first ? 50 * period : 0, period * 100000000);
            count(device, "rx_ops_num", 1000 * period, period * 100000000);
        }
        host.Advance(100);
    }
    char expected[96];
    snprintf(expected, sizeof(expected), "score %.9g ops %zu sccl 50 outer 100 ms 100",
             1.0f - 150.0f / static_cast<float>(1000 * devices.size()), 1000 * devices.size());
    EXPECT_EQ(scores, (std::vector<std::string>{expected, expected}));

    host.Unsubscribe(SCORE_KEY, "tester");
    // Closing the topic made the collector close every event it had opened.
    EXPECT_TRUE(simpmu::FindEvents({}).empty());
}

} // namespace
