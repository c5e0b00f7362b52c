#pragma once

#include "vantorb/host_interface.h"

#include <string>
#include <unordered_set>

namespace vantorb
{

// The instance "scenario_numa" of libzendral: while its topic "system_score" is open it takes the host's
// uncore collector data, feeds the daemon's NUMA scorer with it and publishes one ScenarioNumaScore per
// Run. It relies on the host calling one operation at a time and takes no lock of its own.
class NumaScenarioIns : public Interface
{
public:
    NumaScenarioIns();
    ~NumaScenarioIns() override = default;

    Result OpenTopic(const Topic& topic) override;
    void CloseTopic(const Topic& topic) override;
    void UpdateData(const DataList& list) override;
    Result Enable(const std::string& param) override;
    void Disable() override;
    void Run() override;

    // Queue a subscribe (unsubscribe) message unless the topic is already (not) subscribed.
    void ScenarioSubscribeTopics(const Topic& topic);
    void ScenarioUnsubscribeTopics(const Topic& topic);

    std::unordered_set<std::string> subscribedKeys;
    Topic uncoreTopic;
    Topic scoreTopic;
    bool opened = false;
    std::string scoreTopicName = "system_score";

private:
    bool MatchesScoreTopic(const Topic& topic) const;
    void PublishScore();
};

} // namespace vantorb
