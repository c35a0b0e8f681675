#pragma once

// One report run: the probes in their order, the adapter list with its
// bandwidths, the verdicts, and the report text.

#include "sysinfo/bandwidth_estimator.h"
#include "sysinfo/nvml_binding.h"
#include "sysinfo/probes.h"
#include "sysinfo/records.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace nuv::sysinfo {

SystemCapabilities collect_system_capabilities(SystemProbes &probes, const NvmlLibrary &nvml,
                                               const GpuBandwidthEstimator &estimator);

// The buffer protocol of get_system_capabilities_json: holds `lock` while
// `build_report` runs and the text is copied; copies the text and a NUL into
// `buffer` when it has room for both and returns the text's length, otherwise
// writes nothing and returns the size needed. Nothing thrown escapes: a
// failure returns 0.
std::int32_t answer_capabilities_call(std::mutex &lock, const std::function<std::string()> &build_report,
                                      char *buffer, std::int32_t buffer_size) noexcept;

} // namespace nuv::sysinfo
