/*
 * Keeps one class-wide score: GetScore overwrites it, and GetScenarioNumaScore returns a copy.
 */
#include "src/tune/tune_policy.h"

ScenarioNumaScore TunePolicy::score{};

void TunePolicy::GetScore(const ScenarioNumaScore& s)
{
    score = s;
}

ScenarioNumaScore TunePolicy::GetScenarioNumaScore()
{
    return score;
}
