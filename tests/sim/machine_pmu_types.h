// Perf event types and names of the PMU devices the simulated machine advertises in sysfs. The host kernel
// knows none of these types; the simulated PMU owns them, so both sides take the numbers from here.
#pragma once

namespace qx::sim
{

inline constexpr const char* CORE_PMU_NAME = "armv8_pmuv3_0";
inline constexpr const char* SPE_PMU_NAME = "arm_spe_0";

inline constexpr unsigned CORE_PMU_TYPE = 1001;
inline constexpr unsigned SPE_PMU_TYPE = 1002;
// Uncore device i of the machine description (in description order) has type UNCORE_PMU_TYPE_BASE + i.
inline constexpr unsigned UNCORE_PMU_TYPE_BASE = 1100;

} // namespace qx::sim
