#pragma once

// Ranking of the display adapters and the bandwidth of each.

#include "sysinfo/bandwidth_estimator.h"
#include "sysinfo/nvml_binding.h"
#include "sysinfo/records.h"

#include <vector>

namespace nuv::sysinfo {

// Sets is_discrete, has_nvml_support and score from the adapter's vendor and
// dedicated video memory.
void rank_adapter(GpuInfo &gpu, const NvmlLibrary &nvml);

// Turns the hardware adapters of one enumeration (in enumeration order, with
// name, vendor and memory facts) into the report's list: ranked, sorted by
// score (highest first, equal scores in enumeration order), and with each adapter's bandwidth. An NVIDIA
// adapter's NVML device index is its position among the NVIDIA adapters of the enumeration.
std::vector<GpuInfo> build_gpu_list(std::vector<GpuInfo> adapters, const NvmlLibrary &nvml,
                                    const GpuBandwidthEstimator &estimator);

} // namespace nuv::sysinfo
