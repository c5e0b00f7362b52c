#include "src/plugins/scenario/numa_scenario_ins.h"

#include "src/scenario/numa_scenario.h"

#include <safeclib/safe_str_lib.h>

#include <exception>
#include <memory>

namespace vantorb
{
namespace
{
// A copy of `text` in a new array of its length plus one, the form the host frees; null when the
// bounded copy refuses it.
std::unique_ptr<char[]> RawCopy(const std::string& text)
{
    rsize_t size = text.size() + 1;
    auto copy = std::make_unique<char[]>(size);
    if (strcpy_s(copy.get(), size, text.c_str()) != EOK) {
        return nullptr;
    }
    return copy;
}
} // namespace

NumaScenarioIns::NumaScenarioIns()
{
    name = "scenario_numa";
    order = 1;
    kind = 8;
    period = 100;
    version = "v1.0";
    scoreTopic = {name, scoreTopicName, ""};
    offeredTopics.push_back(scoreTopic);
    uncoreTopic = {"pmu_uncore_collector", "uncore", ""};
    description =
        "scenario_numa instance is used to evaluate the proportion of memory access across numa in a system.\n";
}

bool NumaScenarioIns::MatchesScoreTopic(const Topic& topic) const
{
    return topic.producer == name && topic.topic == scoreTopicName && topic.params.empty();
}

Result NumaScenarioIns::OpenTopic(const Topic& topic)
{
    if (!MatchesScoreTopic(topic)) {
        return {-1, "OpenTopic failed, topic name is not match!"};
    }
    opened = true;
    ScenarioSubscribeTopics(uncoreTopic);
    return {0, ""};
}

void NumaScenarioIns::CloseTopic(const Topic& topic)
{
    if (!MatchesScoreTopic(topic)) {
        return;
    }
    ScenarioUnsubscribeTopics(uncoreTopic);
    opened = false;
}

void NumaScenarioIns::UpdateData(const DataList& list)
{
    // The list and its record come from the host: a list without a record, or without a topic name,
    // carries nothing to score.
    if (list.count == 0 || list.data == nullptr || list.data[0] == nullptr || list.topic.topic == nullptr) {
        return;
    }
    // Only the topic name is compared: uncore data of any collector counts.
    if (uncoreTopic.topic != list.topic.topic) {
        return;
    }
    const auto* collected = static_cast<const CollectorPmuData*>(list.data[0]);
    NumaScenario::GetInstance()->UpdateScoreParam(collected->count, collected->records, collected->intervalMs);
}

Result NumaScenarioIns::Enable(const std::string& /* param */)
{
    // Nothing the host left unset stops the instance: it never logs, and without a queue it neither
    // subscribes nor publishes. An open topic keeps its uncore data across Disable, which unsubscribed
    // it, and a subscription asked for before the host set its queue is made now: otherwise the scores
    // published from here on would cover no traffic at all and read as perfect locality.
    if (opened) {
        ScenarioSubscribeTopics(uncoreTopic);
    }
    return {0, ""};
}

void NumaScenarioIns::Disable()
{
    ScenarioUnsubscribeTopics(uncoreTopic);
}

void NumaScenarioIns::Run()
{
    if (!opened || hostQueue == nullptr) {
        return;
    }
    // The host gets nothing from an exception: when memory runs out nothing is published and the sums
    // stay for the next period.
    try {
        PublishScore();
    } catch (const std::exception&) {
    }
}

void NumaScenarioIns::PublishScore()
{
    std::unique_ptr<char[]> producer = RawCopy(scoreTopic.producer);
    std::unique_ptr<char[]> topic = RawCopy(scoreTopic.topic);
    std::unique_ptr<char[]> params = RawCopy(scoreTopic.params);
    if (producer == nullptr || topic == nullptr || params == nullptr) {
        return;
    }
    std::unique_ptr<void*[]> records(new void* [1] {});
    auto score = std::make_unique<ScenarioNumaScore>();
    NumaScenario* scenario = NumaScenario::GetInstance();
    scenario->GetNumaScore(*score);

    auto message = std::make_shared<InstanceRunMessage>();
    message->flag = 1;
    message->payload = {TopicKey(scoreTopic)};
    message->messageKind = Publish;
    message->finished = false;
    // The list goes to the host whole, or is freed whole when even queueing it fails.
    records[0] = score.release();
    message->dataList = {{producer.release(), topic.release(), params.release()}, 1, records.release()};
    try {
        QueueMessage(*hostQueue, message);
    } catch (...) {
        FreeDataList(message->dataList);
        throw;
    }
    scenario->ResetScoreParam();
}

void NumaScenarioIns::ScenarioSubscribeTopics(const Topic& topic)
{
    ChangeSubscription(*this, subscribedKeys, Subscribe, topic);
}

void NumaScenarioIns::ScenarioUnsubscribeTopics(const Topic& topic)
{
    ChangeSubscription(*this, subscribedKeys, Unsubscribe, topic);
}

} // namespace vantorb

extern "C" void GetInstance(std::vector<std::shared_ptr<vantorb::Interface>>& instances)
{
    instances.push_back(std::make_shared<vantorb::NumaScenarioIns>());
}
