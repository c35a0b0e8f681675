/*
 * Fills a table of NVML function pointers by name through a caller's lookup, initialises NVML
 * once, and turns device indices into handles on request.
 */
#include "sysinfo/nvml_binding.h"

namespace nuv::sysinfo {
namespace {

template <typename Fn> Fn resolve_as(const std::function<void *(const char *)> &resolve, const char *name)
{
    return reinterpret_cast<Fn>(resolve(name));
}

} // namespace

std::optional<NvmlDevice> NvmlLibrary::device_handle(unsigned int index) const
{
    NvmlDevice device = nullptr;
    // Testing `initialized` first also guards the pointer: bind_nvml sets the flag only after
    // finding get_handle_by_index.
    if (!initialized || get_handle_by_index(index, &device) != kNvmlSuccess) {
        return std::nullopt;
    }
    return device;
}

NvmlLibrary bind_nvml(const std::function<void *(const char *)> &resolve)
{
    NvmlLibrary nvml;
    nvml.init = resolve_as<NvmlInitFn>(resolve, "nvmlInit_v2");
    nvml.shutdown = resolve_as<NvmlShutdownFn>(resolve, "nvmlShutdown");
    nvml.get_handle_by_index = resolve_as<NvmlGetHandleByIndexFn>(resolve, "nvmlDeviceGetHandleByIndex");
    nvml.get_clock_info = resolve_as<NvmlGetClockFn>(resolve, "nvmlDeviceGetClockInfo");
    nvml.get_max_clock_info = resolve_as<NvmlGetClockFn>(resolve, "nvmlDeviceGetMaxClockInfo");
    nvml.get_memory_bus_width = resolve_as<NvmlGetBusWidthFn>(resolve, "nvmlDeviceGetMemoryBusWidth");
    nvml.get_memory_info = resolve_as<NvmlGetMemoryInfoFn>(resolve, "nvmlDeviceGetMemoryInfo");
    // The clock, bus width and memory entry points are optional and may stay null even when
    // `initialized` is true, so test them before calling.
    if (nvml.init && nvml.shutdown && nvml.get_handle_by_index) {
        nvml.initialized = nvml.init() == kNvmlSuccess;
    }
    return nvml;
}

} // namespace nuv::sysinfo
