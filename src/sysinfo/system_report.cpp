/*
 * Runs the probes and the analysis to fill one SystemCapabilities, and separately hands a finished
 * report text to a C caller through a caller-owned buffer, under a lock.
 */
#include "sysinfo/system_report.h"

#include "sysinfo/gpu_list.h"
#include "sysinfo/verdicts.h"

#include <cstring>

namespace nuv::sysinfo {

SystemCapabilities collect_system_capabilities(SystemProbes &probes, const NvmlLibrary &nvml,
                                               const GpuBandwidthEstimator &estimator)
{
    SystemCapabilities capabilities;
    probes.probe_cpu(capabilities.cpu);
    probes.probe_memory(capabilities.memory);
    capabilities.gpus = build_gpu_list(probes.list_display_adapters(nvml), nvml, estimator);
    probes.probe_storage(capabilities.storage);
    // Must come last: the verdicts read the CPU, memory and GPU records filled above.
    analyze_capabilities(capabilities);
    return capabilities;
}

std::int32_t answer_capabilities_call(std::mutex &lock, const std::function<std::string()> &build_report,
                                      char *buffer, std::int32_t buffer_size) noexcept
{
    try {
        const std::lock_guard guard(lock);
        const std::string report = build_report();
        const auto length = static_cast<std::int32_t>(report.size());
        // The NUL needs one byte more than the text: a 500-byte report fits from buffer_size 501
        // and returns 500, while 500 returns 501 and leaves the buffer untouched.
        if (buffer && buffer_size != 0 && buffer_size >= length + 1) {
            std::memcpy(buffer, report.data(), report.size());
            buffer[report.size()] = '\0';
            return length;
        }
        return length + 1;
    } catch (...) {
        return 0;
    }
}

} // namespace nuv::sysinfo
