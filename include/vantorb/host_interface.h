// The records the vantorb plug-in host shares in memory with the instances of its plug-ins
// (libzendral, libquorvel), and the few operations of that contract both sides perform.
//
// The host is another program: it loads a plug-in with dlopen, takes its instances from the exported
// GetInstance, sets each instance's hostLogger and hostQueue, then calls Enable, Run every `period`
// milliseconds, UpdateData for every data list of a topic the instance subscribed to, and Disable, one
// operation of an instance at a time. An instance reaches the host only by queueing messages
// (subscribe, unsubscribe, publish) and through the logger.
//
// Both sides compile these records, so their field order and layout are the binary interface; the
// assertions at the end hold them to it (LP64, libstdc++). vantorb::Concat and the log4cplus library are
// the host process's: a plug-in links neither.
#pragma once

#include "pmu/pmu.h"

#include <log4cplus/logger.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorb
{

struct Topic {
    std::string producer;
    std::string topic;
    std::string params;
};

struct Result {
    int code; // 0 success, -1 failure
    std::string message;
};

// Joins the parts in order with the separator between neighbours. Defined by the host process.
std::string Concat(const std::vector<std::string>& parts, const std::string& separator);

} // namespace vantorb

// A topic as plain C strings, each NUL-terminated.
struct RawTopic {
    char* producer;
    char* topic;
    char* params;
};

// The data of one delivery or publication: `count` pointers to records whose type the topic defines.
//
// A list delivered to UpdateData belongs to the host and is read during the call only. A published list
// belongs, from the moment its message is queued, to the host, which frees it with FreeDataList: the
// three strings allocated with new char[], the pointer array with new void*[], each record with new of a
// trivially destructible type.
struct DataList {
    RawTopic topic;
    uint64_t count;
    void** data;
};

// data[0] of a list on a PMU collector's topic: the records of one collection.
struct CollectorPmuData {
    PmuData* records;
    int count;
    alignas(8) int intervalMs; // milliseconds the collection covers
};

namespace vantorb
{

enum MessageKind : int {
    Subscribe = 3,   // payload: [topic key, instance name]
    Unsubscribe = 4, // payload: [topic key, instance name]
    Publish = 6,     // payload: [topic key]; dataList carries the published records
};

struct InstanceRunMessage {
    uint8_t flag = 1;
    std::vector<std::string> payload;
    std::string extraText;
    DataList dataList{};
    int messageKind = 0;
    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
};

} // namespace vantorb

struct RunMessageQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<vantorb::InstanceRunMessage>> queue;
    std::condition_variable cond;
};

namespace vantorb
{

class Interface
{
public:
    virtual ~Interface() = default;
    virtual Result OpenTopic(const Topic& topic) = 0;
    virtual void CloseTopic(const Topic& topic) = 0;
    virtual void UpdateData(const DataList& list) = 0;
    virtual Result Enable(const std::string& param) = 0;
    virtual void Disable() = 0;
    virtual void Run() = 0;

    std::string name;
    std::string version;
    std::string description;
    std::vector<Topic> offeredTopics;
    log4cplus::Logger hostLogger;
    int order = 0;
    int kind = 0;
    int period = 0; // milliseconds between Run calls
    std::shared_ptr<RunMessageQueue> hostQueue;
};

// The key under which the host knows a topic: its three parts joined with "::".
inline std::string TopicKey(const Topic& topic)
{
    return Concat({topic.producer, topic.topic, topic.params}, "::");
}

// Hands a message to the host: appended under the queue's lock, one waiting host thread woken. The
// caller keeps no claim on it afterwards and never waits for it.
inline void QueueMessage(RunMessageQueue& queue, std::shared_ptr<InstanceRunMessage> message)
{
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.queue.push_back(std::move(message));
    queue.cond.notify_one();
}

// Whether the host has handed the instance a logger. A default-constructed log4cplus::Logger has no
// implementation behind it, and every call on it would follow that null pointer; log4cplus has no call
// that asks, so the pointer is read through its protected member.
class HostLoggerState : private log4cplus::Logger
{
public:
    static bool IsSet(const log4cplus::Logger& logger) { return logger.*(&HostLoggerState::value) != nullptr; }
};

// What an instance checks in Enable before it relies on the host: code -1 with a message naming what
// the host has not set (the logger, the message queue or both), else code 0 with an empty message.
inline Result CheckHostSetup(const Interface& instance)
{
    bool logger = HostLoggerState::IsSet(instance.hostLogger);
    bool queue = instance.hostQueue != nullptr;
    if (logger && queue) {
        return {0, ""};
    }
    std::string missing = logger ? "no message queue" : queue ? "no logger" : "no logger and no message queue";
    return {-1, instance.name + " plugin can't be enabled: the host has set " + missing + "."};
}

// Queues a subscribe or unsubscribe message of the instance for the topic key; false when the host
// has set no queue to take it.
inline bool QueueSubscription(const Interface& instance, MessageKind kind, const std::string& key)
{
    if (instance.hostQueue == nullptr) {
        return false;
    }
    auto message = std::make_shared<InstanceRunMessage>();
    message->payload = {key, instance.name};
    message->messageKind = kind;
    QueueMessage(*instance.hostQueue, std::move(message));
    return true;
}

// The host's side of a published list's ownership (see DataList); the list is empty afterwards.
inline void FreeDataList(DataList& list)
{
    delete[] list.topic.producer;
    delete[] list.topic.topic;
    delete[] list.topic.params;
    for (uint64_t i = 0; list.data != nullptr && i < list.count; ++i) {
        ::operator delete(list.data[i]);
    }
    delete[] list.data;
    list = DataList{};
}

} // namespace vantorb

// The entry point every plug-in library exports, also from a library built with hidden symbols: appends
// one new instance.
extern "C" __attribute__((visibility("default"))) void
GetInstance(std::vector<std::shared_ptr<vantorb::Interface>>& instances);

// Field order and layout. offsetof on the classes with virtual functions or library members is
// conditionally supported; GCC and Clang give the real offsets for them (no virtual bases).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define QX_HOST_FIELD_AFTER(type, field, prev)                                                                         \
    static_assert(offsetof(type, field) > offsetof(type, prev), #type "::" #field " follows " #prev)

static_assert(sizeof(vantorb::Topic) == 3 * sizeof(std::string));
QX_HOST_FIELD_AFTER(vantorb::Topic, topic, producer);
QX_HOST_FIELD_AFTER(vantorb::Topic, params, topic);
static_assert(offsetof(vantorb::Result, code) == 0 && offsetof(vantorb::Result, message) == 8);

static_assert(offsetof(RawTopic, producer) == 0 && offsetof(RawTopic, topic) == 8 && offsetof(RawTopic, params) == 16);
static_assert(offsetof(DataList, topic) == 0 && offsetof(DataList, count) == 24 && offsetof(DataList, data) == 32);
static_assert(sizeof(DataList) == 40);
static_assert(offsetof(CollectorPmuData, records) == 0);
static_assert(offsetof(CollectorPmuData, count) == 8);
static_assert(offsetof(CollectorPmuData, intervalMs) == 16);

static_assert(offsetof(vantorb::InstanceRunMessage, flag) == 0);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, payload, flag);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, extraText, payload);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, dataList, extraText);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, messageKind, dataList);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, mutex, messageKind);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, cond, mutex);
QX_HOST_FIELD_AFTER(vantorb::InstanceRunMessage, finished, cond);

static_assert(offsetof(RunMessageQueue, mutex) == 0);
QX_HOST_FIELD_AFTER(RunMessageQueue, queue, mutex);
QX_HOST_FIELD_AFTER(RunMessageQueue, cond, queue);

// The interface record: the pointer to the operations (destructor, OpenTopic, CloseTopic, UpdateData,
// Enable, Disable, Run, in that slot order) first, then the fields packed in declared order.
static_assert(offsetof(vantorb::Interface, name) == sizeof(void*));
static_assert(offsetof(vantorb::Interface, version) == offsetof(vantorb::Interface, name) + sizeof(std::string));
static_assert(offsetof(vantorb::Interface, description) == offsetof(vantorb::Interface, version) + sizeof(std::string));
static_assert(offsetof(vantorb::Interface, offeredTopics) ==
              offsetof(vantorb::Interface, description) + sizeof(std::string));
static_assert(offsetof(vantorb::Interface, hostLogger) ==
              offsetof(vantorb::Interface, offeredTopics) + sizeof(std::vector<vantorb::Topic>));
static_assert(offsetof(vantorb::Interface, order) ==
              offsetof(vantorb::Interface, hostLogger) + sizeof(log4cplus::Logger));
static_assert(offsetof(vantorb::Interface, kind) == offsetof(vantorb::Interface, order) + sizeof(int));
static_assert(offsetof(vantorb::Interface, period) == offsetof(vantorb::Interface, kind) + sizeof(int));
static_assert(offsetof(vantorb::Interface, hostQueue) == 160);
static_assert(sizeof(vantorb::Interface) == 176);

#undef QX_HOST_FIELD_AFTER
#pragma GCC diagnostic pop
