#pragma once

#include "src/common/config.h"
#include "src/tune/tune_policy.h"

#include <memory>
#include <vector>

// The daemon's policies for a configuration, in creation order (the order of every later call).
// Defined once for the shipped daemon; the test build links its own definition instead.
std::vector<std::unique_ptr<TunePolicy>> CreateTunePolicies(const Conf& conf);
