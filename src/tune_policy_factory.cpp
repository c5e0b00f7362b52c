#include "src/tune_policy_factory.h"

#include "src/tune/irq/irq_tune.h"
#include "src/tune/cgroup/light_tune.h"
#include "src/tune/numa/numa_tune.h"

std::vector<std::unique_ptr<TunePolicy>> CreateTunePolicies(const Conf& conf)
{
    std::vector<std::unique_ptr<TunePolicy>> policies;
    // Each policy is one line here, each built with its own defaults: the NUMA policy, or the cgroup
    // policy when `policy` is cgroup, then the IRQ policy when `irq` is not off.
    if (conf.policy == POLICY_CGROUP) {
        policies.push_back(std::make_unique<LightTune>());
    } else {
        policies.push_back(std::make_unique<NumaTune>());
    }
    if (conf.irq != IRQ_ALG_OFF) {
        policies.push_back(std::make_unique<IrqTune>());
    }
    return policies;
}
