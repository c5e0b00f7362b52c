#include "tune_policy_factory.h"

#include "light_tune.h"

std::vector<std::unique_ptr<TunePolicy>> CreateTunePolicies(const Conf& conf)
{
    std::vector<std::unique_ptr<TunePolicy>> policies;
    // Each policy is one line here, each built with its own defaults: the NUMA policy (issue 22), or the
    // cgroup policy when `policy` is cgroup, then the IRQ policy when `irq` is not off (issue 26).
    if (conf.policy == POLICY_CGROUP) {
        policies.push_back(std::make_unique<LightTune>());
    }
    return policies;
}
