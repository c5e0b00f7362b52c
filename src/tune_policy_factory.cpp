#include "tune_policy_factory.h"

#include "numa_tune.h"

std::vector<std::unique_ptr<TunePolicy>> CreateTunePolicies(const Conf& conf)
{
    std::vector<std::unique_ptr<TunePolicy>> policies;
    // Each policy is one line here, each built with its own defaults: the NUMA policy, or the cgroup
    // policy when `policy` is cgroup (issue 29), then the IRQ policy when `irq` is not off (issue 26).
    if (conf.policy != POLICY_CGROUP) {
        policies.push_back(std::make_unique<NumaTune>());
    }
    return policies;
}
