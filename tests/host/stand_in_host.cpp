#include "tests/host/stand_in_host.h"

#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>

#include <dlfcn.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace vantorb
{

// The separator goes only between neighbours: {"a", "b", ""} with "::" gives "a::b::", an empty
// list gives "", and {"", ""} with "-" gives "-".
std::string Concat(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

} // namespace vantorb

namespace qx::host
{
namespace
{
using GetInstanceFunc = void (*)(std::vector<std::shared_ptr<vantorb::Interface>>&);

// Keeps every line the host's logger writes while the host lives.
class CaptureAppender : public log4cplus::Appender
{
public:
    // destructorImpl is called here, in the derived destructor, so the appender is shut down while
    // the CaptureAppender part still exists.
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}
    std::vector<LogLine> lines;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        lines.push_back({event.getLogLevel(), event.getMessage()});
    }
};

// log4cplus is set up once per process: its shutdown at the end of one host would leave it unusable
// for the next.
void InitLog4cplus()
{
    // A function-local static is built on the first call and destroyed only at process exit, so
    // every host after the first reuses the same initialization.
    static log4cplus::Initializer initializer;
}

// The three strings of a topic key's list, kept for the duration of one delivery.
struct ListTopic {
    explicit ListTopic(const vantorb::Topic& topic) : producer(topic.producer), topic(topic.topic), params(topic.params)
    {
    }
    // The pointers point into this object's strings, so the RawTopic is valid only while this
    // ListTopic lives.
    RawTopic Raw() { return {producer.data(), topic.data(), params.data()}; }
    std::string producer;
    std::string topic;
    std::string params;
};
} // namespace

struct StandInHost::Library {
    explicit Library(void* handle) : handle(handle) {}
    ~Library() { dlclose(handle); }
    void* handle;
};

StandInHost::StandInHost() : queue(std::make_shared<RunMessageQueue>())
{
    // log4cplus is initialized before the logger is fetched.
    InitLog4cplus();
    logger = log4cplus::Logger::getInstance("vantorb");
    // TRACE lets every level through to the capture appender, so even trace lines appear in
    // LogLines.
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    appender = log4cplus::SharedAppenderPtr(new CaptureAppender());
    logger.addAppender(appender);
}

StandInHost::~StandInHost()
{
    // This first Drain takes what is still queued while the instances, subscriptions and
    // collectors all still exist.
    Drain();
    for (auto& [key, collector] : collectors) {
        if (collector.open) {
            collector.source->Close();
        }
    }
    // Collectors go before the instances, and the instances before the libraries; the second Drain
    // takes whatever the closes and destructors queued.
    collectors.clear();
    hosted.clear();
    // Messages still queued (by a Run without Drain) hold the instances' code.
    Drain();
    libraries.clear();
    logger.removeAppender(appender);
}

vantorb::Interface& StandInHost::Load(const std::string& path)
{
    // RTLD_NOW resolves every symbol at load time, so a symbol the process does not provide makes
    // dlopen fail here and not at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    }
    // The handle is stored before any check that can throw, so even a library that is rejected
    // below is closed when the host is destroyed.
    libraries.push_back(std::make_unique<Library>(handle));
    auto getInstance = reinterpret_cast<GetInstanceFunc>(dlsym(handle, "GetInstance"));
    if (getInstance == nullptr) {
        throw std::runtime_error(path + " exports no GetInstance");
    }
    std::vector<std::shared_ptr<vantorb::Interface>> made;
    getInstance(made);
    // Exactly one non-null instance is accepted; zero, several or a null one throws.
    if (made.size() != 1 || made[0] == nullptr) {
        throw std::runtime_error(path + ": GetInstance made " + std::to_string(made.size()) + " instances, not one");
    }
    return Add(made[0]);
}

vantorb::Interface& StandInHost::Add(std::shared_ptr<vantorb::Interface> instance)
{
    // Logger and queue are set before the host calls anything on the instance, which
    // CheckHostSetup in an instance's Enable can then see.
    instance->hostLogger = logger;
    instance->hostQueue = queue;
    Hosted entry;
    entry.instance = std::move(instance);
    entry.loadIndex = hosted.size();
    hosted.push_back(std::move(entry));
    return *hosted.back().instance;
}

StandInHost::Hosted* StandInHost::Find(const vantorb::Interface& instance)
{
    for (Hosted& entry : hosted) {
        if (entry.instance.get() == &instance) {
            return &entry;
        }
    }
    // Instances that were neither loaded nor added make every operation that looks them up throw.
    throw std::invalid_argument("instance not hosted: " + instance.name);
}

const StandInHost::Hosted* StandInHost::Find(const vantorb::Interface& instance) const
{
    return const_cast<StandInHost*>(this)->Find(instance);
}

vantorb::Result StandInHost::Enable(vantorb::Interface& instance, const std::string& param)
{
    Hosted* entry = Find(instance);
    // Messages the instance queued in Enable are taken even when Enable fails.
    vantorb::Result result = instance.Enable(param);
    Drain();
    if (result.code != 0) {
        return result;
    }
    entry->enabled = true;
    // A period of zero or less counts as 1 ms. Enabled at 150 with period 100, the instance first
    // runs at 250.
    entry->nextRunMs = nowMs + std::max(instance.period, 1);
    // Offered topics that gained subscribers while the instance was disabled are opened now;
    // OpenTopic skips any that are still in openTopics.
    for (const vantorb::Topic& topic : instance.offeredTopics) {
        std::string key = vantorb::TopicKey(topic);
        auto it = subscriptions.find(key);
        if (it != subscriptions.end() && !it->second.subscribers.empty()) {
            OpenTopic(key);
        }
    }
    return result;
}

void StandInHost::Disable(vantorb::Interface& instance)
{
    // Disable leaves openTopics untouched, so re-enabling does not call OpenTopic again on topics
    // that are still open.
    Find(instance)->enabled = false;
    instance.Disable();
    Drain();
}

bool StandInHost::Enabled(const vantorb::Interface& instance) const
{
    return Find(instance)->enabled;
}

void StandInHost::Subscribe(const std::string& key, const std::string& subscriber, Observer observer)
{
    AddSubscriber(key, subscriber, std::move(observer));
    Drain();
}

void StandInHost::Unsubscribe(const std::string& key, const std::string& subscriber)
{
    RemoveSubscriber(key, subscriber);
    Drain();
}

std::set<std::string> StandInHost::Subscribers(const std::string& key) const
{
    auto it = subscriptions.find(key);
    // Returns a copy, so callers may keep it while subscriptions change.
    return it == subscriptions.end() ? std::set<std::string>{} : it->second.subscribers;
}

void StandInHost::AddSubscriber(const std::string& key, const std::string& subscriber, Observer observer)
{
    Subscription& subscription = subscriptions[key];
    bool first = subscription.subscribers.empty();
    // A repeated subscriber returns here, keeping its old observer and opening nothing.
    if (!subscription.subscribers.insert(subscriber).second) {
        return;
    }
    // Subscribers queued by instances come with no observer and are reached by name in Route.
    if (observer) {
        subscription.observers[subscriber] = std::move(observer);
    }
    // `first` was taken before the insert, so only the step from zero to one subscriber opens the
    // topic.
    if (first) {
        OpenTopic(key);
    }
}

void StandInHost::RemoveSubscriber(const std::string& key, const std::string& subscriber)
{
    auto it = subscriptions.find(key);
    // Unknown keys and subscribers that are not present are ignored.
    if (it == subscriptions.end() || it->second.subscribers.erase(subscriber) == 0) {
        return;
    }
    it->second.observers.erase(subscriber);
    if (it->second.subscribers.empty()) {
        CloseTopic(key);
    }
}

// The first instance in load order that offers the key wins, and its Topic is copied out for the
// OpenTopic or CloseTopic call.
StandInHost::Hosted* StandInHost::OfferedBy(const std::string& key, vantorb::Topic& topic)
{
    for (Hosted& entry : hosted) {
        for (const vantorb::Topic& offered : entry.instance->offeredTopics) {
            if (vantorb::TopicKey(offered) == key) {
                topic = offered;
                return &entry;
            }
        }
    }
    return nullptr;
}

void StandInHost::OpenTopic(const std::string& key)
{
    auto collector = collectors.find(key);
    // A collector served under a key takes precedence over any instance offering the same key.
    if (collector != collectors.end()) {
        if (!collector->second.open) {
            collector->second.source->Open();
            collector->second.open = true;
            // With lastCollectMs at the open time, the first collection comes one period after the
            // topic opens.
            collector->second.lastCollectMs = nowMs;
        }
        return;
    }
    vantorb::Topic topic;
    Hosted* producer = OfferedBy(key, topic);
    // A disabled or missing producer leaves the topic unopened; Enable tries again later for keys
    // that have subscribers.
    if (producer == nullptr || !producer->enabled || openTopics.count(key) != 0) {
        return;
    }
    vantorb::Result result = producer->instance->OpenTopic(topic);
    topicCalls.push_back({producer->instance->name, true, key, result});
    // Only an accepted OpenTopic is remembered, so a refused topic is asked again on the next
    // Enable or first subscriber.
    if (result.code == 0) {
        openTopics.insert(key);
    }
    Drain();
}

void StandInHost::CloseTopic(const std::string& key)
{
    auto collector = collectors.find(key);
    if (collector != collectors.end()) {
        if (collector->second.open) {
            collector->second.source->Close();
            collector->second.open = false;
        }
        return;
    }
    vantorb::Topic topic;
    Hosted* producer = OfferedBy(key, topic);
    // erase returns 0 for a topic that was never opened, and then no CloseTopic is called.
    if (producer == nullptr || openTopics.erase(key) == 0) {
        return;
    }
    producer->instance->CloseTopic(topic);
    topicCalls.push_back({producer->instance->name, false, key, {0, ""}});
    Drain();
}

void StandInHost::ServeCollector(const vantorb::Topic& topic, std::shared_ptr<CollectorSource> source, int periodMs)
{
    std::string key = vantorb::TopicKey(topic);
    Collector& collector = collectors[key];
    collector.topic = topic;
    collector.source = std::move(source);
    // As with instances, a period below 1 ms counts as 1 ms.
    collector.periodMs = std::max(periodMs, 1);
    // A collector served after its topic already has subscribers opens right away.
    if (!Subscribers(key).empty()) {
        OpenTopic(key);
    }
}

bool StandInHost::CollectorOpen(const std::string& key) const
{
    auto it = collectors.find(key);
    return it != collectors.end() && it->second.open;
}

void StandInHost::Collect(const std::string& key, Collector& collector)
{
    // Advance has already set nowMs to the due time, so collections stay on multiples of the
    // period from the open: opened at 200 with period 100, they fall at 300, 400, 500.
    collector.lastCollectMs = nowMs;
    CollectorPmuData data = collector.source->Collect(collector.periodMs);
    ListTopic strings(collector.topic);
    // The list and its one record pointer live on this stack frame and are valid only during
    // Route; the source keeps the records valid until its next Collect.
    void* records[1] = {&data};
    DataList list{strings.Raw(), 1, records};
    Route(key, list);
}

void StandInHost::Route(const std::string& key, const DataList& list)
{
    auto it = subscriptions.find(key);
    if (it == subscriptions.end()) {
        return;
    }
    // A copy: a subscriber's UpdateData may change the subscriptions (its queue is drained after it).
    Subscription subscription = it->second;
    for (const std::string& subscriber : subscription.subscribers) {
        auto observer = subscription.observers.find(subscriber);
        // An observer takes precedence; otherwise the subscriber is looked up among the instances
        // by name, and a name that matches no instance gets nothing.
        if (observer != subscription.observers.end()) {
            observer->second(list);
            continue;
        }
        for (Hosted& entry : hosted) {
            if (entry.instance->name == subscriber) {
                entry.instance->UpdateData(list);
                Drain();
                break;
            }
        }
    }
}

void StandInHost::Advance(int64_t ms)
{
    int64_t target = nowMs + ms;
    for (;;) {
        // Each pass picks the earliest event: an open collector or an enabled instance, whichever
        // is due first, until nothing is due by the target.
        int64_t next = std::numeric_limits<int64_t>::max();
        std::string dueCollector;
        for (auto& [key, collector] : collectors) {
            int64_t due = collector.lastCollectMs + collector.periodMs;
            // The strict < gives ties among collectors to the first key in map order.
            if (collector.open && due < next) {
                next = due;
                dueCollector = key;
            }
        }
        Hosted* dueInstance = nullptr;
        for (Hosted& entry : hosted) {
            // An instance is considered only if it is due no later than the next collection and no
            // later than the target.
            if (!entry.enabled || entry.nextRunMs > next || entry.nextRunMs > target) {
                continue;
            }
            // The earliest nextRunMs wins, then the lower `order`; with equal order the strict <
            // keeps the earlier entry in `hosted`, that is load order.
            if (dueInstance == nullptr || entry.nextRunMs < dueInstance->nextRunMs ||
                (entry.nextRunMs == dueInstance->nextRunMs && entry.instance->order < dueInstance->instance->order)) {
                dueInstance = &entry;
            }
        }
        // The strict < gives collections precedence on a tie: a collector and an instance both due
        // at 100 give the collection first, and the instance runs at 100 on the next pass.
        if (dueInstance != nullptr && dueInstance->nextRunMs < next) {
            nowMs = dueInstance->nextRunMs;
            // The next run is scheduled before Run, so the period counts from the schedule set at
            // Enable and not from when Run returns.
            dueInstance->nextRunMs += std::max(dueInstance->instance->period, 1);
            dueInstance->instance->Run();
            Drain();
        } else if (!dueCollector.empty() && next <= target) {
            nowMs = next;
            Collect(dueCollector, collectors[dueCollector]);
        } else {
            break;
        }
    }
    // The clock ends at the target even when the last event came earlier.
    nowMs = target;
}

void StandInHost::Run(vantorb::Interface& instance)
{
    // Find only checks that the instance is hosted; nothing queued by Run is taken until the next
    // Drain.
    Find(instance);
    instance.Run();
}

void StandInHost::UpdateData(vantorb::Interface& instance, const DataList& list)
{
    Find(instance);
    instance.UpdateData(list);
    Drain();
}

void StandInHost::SetHostParts(vantorb::Interface& instance, std::shared_ptr<RunMessageQueue> hostQueue,
                               const log4cplus::Logger& hostLogger)
{
    Find(instance);
    instance.hostQueue = std::move(hostQueue);
    instance.hostLogger = hostLogger;
}

void StandInHost::Drain()
{
    // Messages queued while one is taken (an OpenTopic subscribing in turn) join this same pass.
    if (draining) {
        return;
    }
    draining = true;
    for (;;) {
        std::shared_ptr<vantorb::InstanceRunMessage> message;
        {
            // The lock is held only to pop, so other threads can keep queueing while Take handles
            // the message without it.
            std::lock_guard<std::mutex> lock(queue->mutex);
            if (queue->queue.empty()) {
                break;
            }
            message = std::move(queue->queue.front());
            queue->queue.pop_front();
        }
        // A null message is popped and dropped.
        if (message != nullptr) {
            Take(*message);
        }
    }
    draining = false;
}

void StandInHost::Take(vantorb::InstanceRunMessage& message)
{
    MessageRecord record{message.messageKind, message.payload, {}, 0};
    const DataList& list = message.dataList;
    // Any non-null part means the message carries a list to free, whatever its kind.
    bool holdsList = list.data != nullptr || list.topic.producer != nullptr || list.topic.topic != nullptr ||
                     list.topic.params != nullptr;
    if (message.messageKind == vantorb::Publish) {
        for (const char* part : {list.topic.producer, list.topic.topic, list.topic.params}) {
            // Null topic strings are recorded as "(null)" so that building the record never reads
            // a null pointer.
            record.listTopic.push_back(part != nullptr ? part : "(null)");
        }
        record.listCount = list.count;
    }
    messages.push_back(record);

    // Publish needs the topic key; Subscribe and Unsubscribe need the key and the subscriber's
    // name.
    size_t needed = message.messageKind == vantorb::Publish ? 1 : 2;
    if (message.messageKind != vantorb::Subscribe && message.messageKind != vantorb::Unsubscribe &&
        message.messageKind != vantorb::Publish) {
        problems.push_back("message of unknown kind " + std::to_string(message.messageKind));
    } else if (message.payload.size() < needed) {
        problems.push_back("message of kind " + std::to_string(message.messageKind) + " with " +
                           std::to_string(message.payload.size()) + " payload strings");
    } else if (message.messageKind == vantorb::Subscribe) {
        AddSubscriber(message.payload[0], message.payload[1], nullptr);
    } else if (message.messageKind == vantorb::Unsubscribe) {
        RemoveSubscriber(message.payload[0], message.payload[1]);
    } else {
        // Counted even when the topic has no subscribers and Route delivers nothing.
        ++publishedLists;
        Route(message.payload[0], list);
    }
    // Whatever list a message carries is the host's now, routed or not.
    if (holdsList) {
        vantorb::FreeDataList(message.dataList);
        ++freedLists;
    }
    // `finished` is set under the message's own mutex and notify_all wakes any thread waiting on
    // it.
    std::lock_guard<std::mutex> lock(message.mutex);
    message.finished = true;
    message.cond.notify_all();
}

const std::vector<LogLine>& StandInHost::LogLines() const
{
    // The cast holds because the constructor always installs a CaptureAppender as `appender`.
    return static_cast<const CaptureAppender&>(*appender).lines;
}

} // namespace qx::host
