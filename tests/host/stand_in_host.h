// A stand-in for the vantorb plug-in host, as test equipment: it drives plug-in instances through the
// host interface the way the host does, on a clock of its own so that a test decides when time passes.
//
// - Load dlopens a plug-in library and takes one instance from its GetInstance; the instance gets the
//   host's log4cplus logger and message queue at once, before anything else is called.
// - One operation of one instance at a time, all on the calling thread. After every operation the host
//   drains the queue: Subscribe and Unsubscribe change the topic's subscribers (OpenTopic on the
//   enabled instance offering the topic when the first one arrives, or when that instance is enabled
//   later; CloseTopic when the last one leaves; Disable closes nothing),
//   Publish hands the data list to every subscriber's UpdateData (or a test's observer) and frees it.
// - Advance moves the clock: every enabled instance runs every `period` ms from its Enable; every
//   collector topic with subscribers collects every collector period (multiples of it on the clock)
//   and delivers a CollectorPmuData list. Due at the same time, collections come first, then instances
//   in their `order`, then in load order.
// - Tests also subscribe under their own names with an observer, and can call operations alone.
//
// vantorb::Concat, which the plug-ins take from the host process, is defined with this class; a test
// program that links it must export it (ENABLE_EXPORTS).
#pragma once

#include "tests/host/collector_source.h"
#include "vantorb/host_interface.h"

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qx::host
{

// The host's three PMU collector topics and their keys.
inline const vantorb::Topic SPE_TOPIC{"pmu_spe_collector", "spe", ""};
inline const vantorb::Topic CYCLES_TOPIC{"pmu_sampling_collector", "cycles", ""};
inline const vantorb::Topic UNCORE_TOPIC{"pmu_uncore_collector", "uncore", ""};
inline const std::string SPE_KEY = "pmu_spe_collector::spe::";
inline const std::string CYCLES_KEY = "pmu_sampling_collector::cycles::";
inline const std::string UNCORE_KEY = "pmu_uncore_collector::uncore::";

// One line written to the host's logger.
struct LogLine {
    int level; // log4cplus level: 0 TRACE, 10000 DEBUG, ... 50000 FATAL
    std::string message;
};

// A message as the host took it from its queue.
struct MessageRecord {
    int kind;
    std::vector<std::string> payload;
    // Publish only: the list's topic strings and record count.
    std::vector<std::string> listTopic;
    uint64_t listCount = 0;
};

// An OpenTopic or CloseTopic call of the host.
struct TopicCall {
    std::string instance;
    bool open;
    std::string key;
    vantorb::Result result; // OpenTopic's answer; {0, ""} for CloseTopic
};

class StandInHost
{
public:
    using Observer = std::function<void(const DataList&)>;

    StandInHost();
    // Frees whatever is still queued, closes the collectors and destroys the instances before it
    // unloads the libraries (the messages' and instances' code lives there).
    ~StandInHost();
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    // Loads a plug-in library and makes one instance with its GetInstance. Throws std::runtime_error
    // when the library cannot be loaded or makes no instance.
    vantorb::Interface& Load(const std::string& path);
    // Takes an instance made in this process, as Load does one from a library.
    vantorb::Interface& Add(std::shared_ptr<vantorb::Interface> instance);

    // Enable: on success the instance runs from now on every `period` ms, and its offered topics that
    // have subscribers but were never opened (or closed since) are opened.
    vantorb::Result Enable(vantorb::Interface& instance, const std::string& param);
    void Disable(vantorb::Interface& instance);
    bool Enabled(const vantorb::Interface& instance) const;

    // Subscribers outside the plug-ins, under their own names.
    void Subscribe(const std::string& key, const std::string& subscriber, Observer observer);
    void Unsubscribe(const std::string& key, const std::string& subscriber);
    std::set<std::string> Subscribers(const std::string& key) const;

    // Serves a collector topic from `source` every `periodMs`.
    void ServeCollector(const vantorb::Topic& topic, std::shared_ptr<CollectorSource> source, int periodMs = 100);
    bool CollectorOpen(const std::string& key) const;

    // Moves the clock by `ms`, making the collections and Run calls that fall due on the way.
    void Advance(int64_t ms);
    int64_t NowMs() const { return nowMs; }

    // Single operations, for the cases a clock does not produce. Run leaves what it queued in the queue
    // until Drain; UpdateData drains afterwards.
    void Run(vantorb::Interface& instance);
    void UpdateData(vantorb::Interface& instance, const DataList& list);
    void Drain();
    // Replaces what the host handed the instance (null: no queue, default logger: none).
    void SetHostParts(vantorb::Interface& instance, std::shared_ptr<RunMessageQueue> queue,
                      const log4cplus::Logger& logger);

    const std::shared_ptr<RunMessageQueue>& Queue() const { return queue; }
    log4cplus::Logger& Logger() { return logger; }
    const std::vector<LogLine>& LogLines() const;
    const std::vector<MessageRecord>& Messages() const { return messages; }
    const std::vector<TopicCall>& TopicCalls() const { return topicCalls; }
    // Published lists taken from the queue, and those freed (every one, whether routed or not).
    unsigned PublishedLists() const { return publishedLists; }
    unsigned FreedLists() const { return freedLists; }
    // Messages the host could not take (unknown kind, short payload); each is described.
    const std::vector<std::string>& Problems() const { return problems; }

private:
    struct Library;
    struct Hosted {
        std::shared_ptr<vantorb::Interface> instance;
        bool enabled = false;
        int64_t nextRunMs = 0;
        size_t loadIndex = 0;
    };
    struct Collector {
        vantorb::Topic topic;
        std::shared_ptr<CollectorSource> source;
        int periodMs = 100;
        bool open = false;
        int64_t lastCollectMs = 0;
    };
    struct Subscription {
        std::set<std::string> subscribers;
        std::map<std::string, Observer> observers;
    };

    Hosted* Find(const vantorb::Interface& instance);
    const Hosted* Find(const vantorb::Interface& instance) const;
    Hosted* OfferedBy(const std::string& key, vantorb::Topic& topic);
    void AddSubscriber(const std::string& key, const std::string& subscriber, Observer observer);
    void RemoveSubscriber(const std::string& key, const std::string& subscriber);
    void OpenTopic(const std::string& key);
    void CloseTopic(const std::string& key);
    void Take(vantorb::InstanceRunMessage& message);
    void Route(const std::string& key, const DataList& list);
    void Collect(const std::string& key, Collector& collector);

    log4cplus::Initializer initializer;
    log4cplus::Logger logger;
    log4cplus::SharedAppenderPtr appender;
    std::shared_ptr<RunMessageQueue> queue;
    std::vector<std::unique_ptr<Library>> libraries;
    std::vector<Hosted> hosted;
    std::map<std::string, Subscription> subscriptions;
    std::map<std::string, Collector> collectors;
    // Offered topics whose producer accepted OpenTopic and has not been closed since: an instance
    // topic opens once, not again when its producer is enabled anew.
    std::set<std::string> openTopics;
    std::vector<MessageRecord> messages;
    std::vector<TopicCall> topicCalls;
    std::vector<std::string> problems;
    unsigned publishedLists = 0;
    unsigned freedLists = 0;
    int64_t nowMs = 0;
    bool draining = false;
};

} // namespace qx::host
