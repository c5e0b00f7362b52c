#include "tests/host/stand_in_host.h"

#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace
{
using qx::host::StandInHost;

// An instance made in the test process: it records every call the host makes (in a log it shares with
// the other instances) and queues what the test asks for.
class FakeInstance : public vantorb::Interface
{
public:
    // `clock` only supplies the time stamped on Run lines; `calls` is shared by every instance of
    // a fixture.
    FakeInstance(const std::string& instanceName, int instanceOrder, const StandInHost& clock,
                 std::vector<std::string>& calls)
        : clock(clock), calls(calls)
    {
        name = instanceName;
        order = instanceOrder;
        period = 100;
        // Each instance offers one topic whose key is its name followed by "::numbers::", such as
        // "producer::numbers::".
        offeredTopics.push_back({name, "numbers", ""});
    }

    vantorb::Result OpenTopic(const vantorb::Topic& topic) override
    {
        calls.push_back(name + " OpenTopic " + vantorb::TopicKey(topic));
        return {0, ""};
    }
    void CloseTopic(const vantorb::Topic& topic) override
    {
        calls.push_back(name + " CloseTopic " + vantorb::TopicKey(topic));
    }
    void UpdateData(const DataList& list) override
    {
        std::string text = name + " UpdateData " + list.topic.producer + "/" + list.topic.topic + "/" +
                           list.topic.params + " count " + std::to_string(list.count);
        // Lists on an instance's "numbers" topic carry one number; any other topic here is a
        // collector topic carrying one CollectorPmuData.
        if (std::string(list.topic.topic) == "numbers") {
            text += " number " + std::to_string(*static_cast<uint64_t*>(list.data[0]));
        } else {
            const auto* collected = static_cast<const CollectorPmuData*>(list.data[0]);
            text += " interval " + std::to_string(collected->intervalMs);
            for (int i = 0; i < collected->count; ++i) {
                text += std::string(" ") + collected->records[i].eventName + "=" +
                        std::to_string(collected->records[i].count);
            }
        }
        calls.push_back(text);
    }
    vantorb::Result Enable(const std::string& param) override
    {
        calls.push_back(name + " Enable " + param);
        // The default {-2, "not enabled"} stays in place until the host calls Enable.
        setupAtEnable = vantorb::CheckHostSetup(*this);
        return {0, ""};
    }
    void Disable() override { calls.push_back(name + " Disable"); }
    void Run() override { calls.push_back(name + " Run at " + std::to_string(clock.NowMs())); }

    // The message is only queued; the host takes it on its next Drain.
    void Request(vantorb::MessageKind kind, const std::string& key) { vantorb::QueueSubscription(*this, kind, key); }
    // Publishes one number on the instance's topic, allocated as a published list is.
    void Publish(uint64_t number, int kind = vantorb::Publish)
    {
        auto message = std::make_shared<vantorb::InstanceRunMessage>();
        message->payload = {vantorb::TopicKey(offeredTopics[0])};
        // A `kind` other than Publish lets a test queue a list under a kind the host does not
        // know.
        message->messageKind = kind;
        message->dataList.topic = {Copy(name), Copy("numbers"), Copy("")};
        message->dataList.count = 1;
        message->dataList.data = new void* [1] { new uint64_t(number) };
        vantorb::QueueMessage(*hostQueue, message);
    }

    const StandInHost& clock;
    std::vector<std::string>& calls;
    vantorb::Result setupAtEnable{-2, "not enabled"};

private:
    static char* Copy(const std::string& text)
    {
        // The +1 copies the terminating '\0' too.
        char* copy = new char[text.size() + 1];
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    }
};

TEST(ConcatTest, JoinsThePartsWithTheSeparatorBetweenNeighbours)
{
    struct Case {
        std::vector<std::string> parts;
        std::string separator;
        std::string joined;
    } cases[] = {
        {{"pmu_spe_collector", "spe", ""}, "::", "pmu_spe_collector::spe::"},
        {{"scenario_numa", "system_score", "x=1"}, "::", "scenario_numa::system_score::x=1"},
        {{"one"}, "::", "one"},
        {{}, "::", ""},
        {{"", ""}, "-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantorb::Concat(c.parts, c.separator), c.joined);
    }
}

class StandInHostTest : public testing::Test
{
protected:
    FakeInstance& Make(const std::string& name, int order = 1)
    {
        auto instance = std::make_shared<FakeInstance>(name, order, host, calls);
        host.Add(instance);
        return *instance;
    }
    // The calls of every instance since the last look, in order.
    std::vector<std::string> Calls()
    {
        std::vector<std::string> all;
        all.swap(calls);
        return all;
    }

    std::vector<std::string> calls;
    // Declared after `calls`, the host is destroyed first, so instances that log while being torn
    // down still find the vector alive.
    StandInHost host;
};

TEST_F(StandInHostTest, InstancesHaveTheLoggerAndTheQueueBeforeEnable)
{
    FakeInstance& fake = Make("fake");
    // The queue is set at Add, before any Enable.
    EXPECT_EQ(fake.hostQueue, host.Queue());
    EXPECT_EQ(host.Enable(fake, "p").code, 0);
    EXPECT_EQ(fake.setupAtEnable.code, 0);
    EXPECT_EQ(fake.setupAtEnable.message, "");

    LOG4CPLUS_INFO(fake.hostLogger, "from the instance");
    LOG4CPLUS_TRACE(fake.hostLogger, "trace too");
    ASSERT_EQ(host.LogLines().size(), 2u);
    // 20000 is log4cplus INFO and 0 is TRACE.
    EXPECT_EQ(host.LogLines()[0].level, 20000);
    EXPECT_EQ(host.LogLines()[0].message, "from the instance");
    EXPECT_EQ(host.LogLines()[1].level, 0);
}

TEST_F(StandInHostTest, RunsEveryPeriodFromEnableWhileEnabled)
{
    FakeInstance& fake = Make("fake");
    // The clock is at 150 when Enable sets the first run to 250; advancing to 500 gives runs at
    // 250, 350 and 450. After Disable and 300 ms, Enable at 800 sets the next run to 900, which
    // the final Advance reaches exactly.
    host.Advance(150);
    ASSERT_EQ(host.Enable(fake, "").code, 0);
    host.Advance(350);
    host.Disable(fake);
    host.Advance(300);
    ASSERT_EQ(host.Enable(fake, "again").code, 0);
    host.Advance(100);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"fake Enable ", "fake Run at 250", "fake Run at 350", "fake Run at 450",
                                        "fake Disable", "fake Enable again", "fake Run at 900"}));
    EXPECT_EQ(host.NowMs(), 900);
}

TEST_F(StandInHostTest, TheFirstSubscriberOpensATopicAndTheLastOneClosesIt)
{
    FakeInstance& producer = Make("producer");
    FakeInstance& consumer = Make("consumer");
    const std::string key = "producer::numbers::";
    // A subscriber before the producer is enabled: the topic opens with the Enable.
    host.Subscribe(key, "early", [](const DataList&) {});
    ASSERT_EQ(host.Enable(producer, "").code, 0);
    consumer.Request(vantorb::Subscribe, key);
    host.Drain();
    // The consumer is still subscribed, so removing "early" closes nothing.
    host.Unsubscribe(key, "early");
    EXPECT_EQ(host.Subscribers(key), std::set<std::string>{"consumer"});
    // The last subscriber leaving closes the topic and clears openTopics, so the next subscriber
    // opens it again.
    consumer.Request(vantorb::Unsubscribe, key);
    host.Drain();
    consumer.Request(vantorb::Subscribe, key);
    host.Drain();
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "producer Enable ", "producer OpenTopic producer::numbers::",
                           "producer CloseTopic producer::numbers::", "producer OpenTopic producer::numbers::"}));
    ASSERT_EQ(host.TopicCalls().size(), 3u);
    EXPECT_EQ(host.TopicCalls()[1].instance, "producer");
    EXPECT_FALSE(host.TopicCalls()[1].open);
    EXPECT_TRUE(host.Problems().empty());
}

TEST_F(StandInHostTest, PublishedListsReachEverySubscriberAndAreFreed)
{
    FakeInstance& producer = Make("producer");
    FakeInstance& consumer = Make("consumer");
    ASSERT_EQ(host.Enable(producer, "").code, 0);
    // A list published with no subscribers is still counted and freed: hence two published and two
    // freed lists.
    producer.Publish(7); // nobody subscribed yet
    host.Drain();
    std::vector<uint64_t> observed;
    host.Subscribe("producer::numbers::", "observer",
                   [&](const DataList& list) { observed.push_back(*static_cast<uint64_t*>(list.data[0])); });
    consumer.Request(vantorb::Subscribe, "producer::numbers::");
    // The Subscribe is queued before the Publish, and Drain takes them in that order, so the
    // consumer receives 42.
    producer.Publish(42);
    host.Drain();
    EXPECT_EQ(observed, std::vector<uint64_t>{42});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"producer Enable ", "producer OpenTopic producer::numbers::",
                                                 "consumer UpdateData producer/numbers/ count 1 number 42"}));
    EXPECT_EQ(host.PublishedLists(), 2u);
    EXPECT_EQ(host.FreedLists(), 2u);
    // The publish of 7, the consumer's Subscribe and the publish of 42; the observer's Subscribe
    // goes straight to the host and is not a message.
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[2].listTopic, (std::vector<std::string>{"producer", "numbers", ""}));

    // A list in a message the host does not know is still the host's to free.
    producer.Publish(1, 9);
    host.Drain();
    EXPECT_EQ(host.Problems(), std::vector<std::string>{"message of unknown kind 9"});
    EXPECT_EQ(host.FreedLists(), 3u);
    // The list under kind 9 was freed but never routed.
    EXPECT_EQ(observed.size(), 1u);
}

TEST_F(StandInHostTest, CollectorsDeliverOnlyWhileTheirTopicHasSubscribers)
{
    FakeInstance& consumer = Make("consumer");
    auto uncore = std::make_shared<qx::host::ScriptedCollector>();
    qx::host::RecordSet first;
    first.Add("lumo_sccl0_hha0/rx_outer/", 5);
    first.Add("lumo_sccl0_hha0/rx_ops_num/", 50);
    uncore->Queue(first);
    qx::host::RecordSet second;
    second.Add("lumo_sccl1_hha0/rx_sccl/", 3);
    // The second collection reports 97 ms in place of the host's 100.
    uncore->Queue(second, 97);
    host.ServeCollector(qx::host::UNCORE_TOPIC, uncore);
    // Without subscribers the collector stays closed and is never collected.
    host.Advance(200);
    EXPECT_EQ(uncore->Collections(), 0u);

    consumer.Request(vantorb::Subscribe, qx::host::UNCORE_KEY);
    host.Drain();
    EXPECT_TRUE(host.CollectorOpen(qx::host::UNCORE_KEY));
    // Opened at 200, it collects at 300, 400 and 500 before the clock stops at 550; the third
    // collection finds the script spent and delivers no records.
    host.Advance(350);
    consumer.Request(vantorb::Unsubscribe, qx::host::UNCORE_KEY);
    host.Drain();
    EXPECT_FALSE(host.CollectorOpen(qx::host::UNCORE_KEY));
    host.Advance(300);
    EXPECT_EQ(uncore->Collections(), 3u);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{
                  "consumer UpdateData pmu_uncore_collector/uncore/ count 1 interval 100 "
                  "lumo_sccl0_hha0/rx_outer/=5 lumo_sccl0_hha0/rx_ops_num/=50",
                  "consumer UpdateData pmu_uncore_collector/uncore/ count 1 interval 97 lumo_sccl1_hha0/rx_sccl/=3",
                  "consumer UpdateData pmu_uncore_collector/uncore/ count 1 interval 100"}));
}

TEST_F(StandInHostTest, CollectionsComeFirstThenInstancesByOrder)
{
    // "second" is added first, so load order and `order` disagree and `order` decides.
    FakeInstance& second = Make("second", 2);
    FakeInstance& first = Make("first", 1);
    host.ServeCollector(qx::host::CYCLES_TOPIC, std::make_shared<qx::host::ScriptedCollector>());
    ASSERT_EQ(host.Enable(second, "").code, 0);
    ASSERT_EQ(host.Enable(first, "").code, 0);
    second.Request(vantorb::Subscribe, qx::host::CYCLES_KEY);
    // Route walks the subscribers as a sorted set, so "observer" comes before "second" whatever
    // the order of subscribing.
    host.Subscribe(qx::host::CYCLES_KEY, "observer", [&](const DataList&) { calls.push_back("observer"); });
    // Drops the Enable calls from the log.
    Calls();
    // Collector and instances are all due at 100: the collection is delivered first, then "first"
    // (order 1) runs, then "second".
    host.Advance(100);
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "observer", "second UpdateData pmu_sampling_collector/cycles/ count 1 interval 100",
                           "first Run at 100", "second Run at 100"}));
}

// A host may run different instances on different threads: their messages meet in one queue while the
// host takes them out.
TEST_F(StandInHostTest, MessagesQueuedFromSeveralThreadsAllArriveInOrderPerInstance)
{
    constexpr int THREADS = 4;
    constexpr int PAIRS = 500;
    std::vector<FakeInstance*> instances;
    for (int t = 0; t < THREADS; ++t) {
        instances.push_back(&Make("instance" + std::to_string(t)));
    }
    std::atomic<int> running{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread queues only through its own instance while the main thread drains at the
        // same time.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PAIRS; ++i) {
                instances[t]->Request(vantorb::Subscribe, "key" + std::to_string(i % 7));
                instances[t]->Request(vantorb::Unsubscribe, "key" + std::to_string(i % 7));
            }
            --running;
        });
    }
    while (running > 0) {
        host.Drain();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Takes what the threads queued after the last drain in the loop.
    host.Drain();
    ASSERT_EQ(host.Messages().size(), static_cast<size_t>(THREADS * PAIRS * 2));
    std::map<std::string, int> next;
    for (const qx::host::MessageRecord& message : host.Messages()) {
        ASSERT_EQ(message.payload.size(), 2u);
        // payload[1] is the instance's name, so `index` counts that instance's messages: even
        // indexes are Subscribe and odd ones Unsubscribe, and index / 2 % 7 gives the key of pair
        // i = index / 2.
        int& index = next[message.payload[1]];
        EXPECT_EQ(message.kind, index % 2 == 0 ? vantorb::Subscribe : vantorb::Unsubscribe);
        EXPECT_EQ(message.payload[0], "key" + std::to_string(index / 2 % 7));
        ++index;
    }
    for (int i = 0; i < 7; ++i) {
        // Every Subscribe was followed by its Unsubscribe from the same instance, so no
        // subscribers remain.
        EXPECT_TRUE(host.Subscribers("key" + std::to_string(i)).empty());
    }
    EXPECT_TRUE(host.Problems().empty());
}

TEST_F(StandInHostTest, ALibraryThatCannotBeLoadedIsReported)
{
    try {
        host.Load("/nonexistent/libnothing.so");
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the dlerror text
        // after it is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("cannot load /nonexistent/libnothing.so: ", 0), 0u) << e.what();
    }
}

} // namespace
