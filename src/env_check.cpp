#include "src/env_check.h"

#include "src/common/procfs_util.h"

namespace
{
// Types 0, 1 and 2 are the supported generations; every other answer (4) is not.
const unsigned SUPPORTED_CPU_TYPES = 3;
} // namespace

EnvCheck* EnvCheck::GetInstance()
{
    static EnvCheck instance;
    return &instance;
}

bool EnvCheck::CheckHardware()
{
    return static_cast<unsigned>(ProcfsGetCpuType()) < SUPPORTED_CPU_TYPES;
}
