#pragma once

// The entry points of the NVIDIA Management Library that the library uses.
// The binding is made once per process and only read afterwards; NVML is
// never shut down and never unloaded.

#include <cstdint>
#include <functional>
#include <optional>

namespace nuv::sysinfo {

using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque *;

inline constexpr NvmlReturn kNvmlSuccess = 0;
inline constexpr int kNvmlClockMem = 2;

struct NvmlMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

using NvmlInitFn = NvmlReturn (*)();
using NvmlShutdownFn = NvmlReturn (*)();
using NvmlGetHandleByIndexFn = NvmlReturn (*)(unsigned int index, NvmlDevice *device);
using NvmlGetClockFn = NvmlReturn (*)(NvmlDevice device, int clockType, unsigned int *clockMhz);
using NvmlGetBusWidthFn = NvmlReturn (*)(NvmlDevice device, unsigned int *busWidthBits);
using NvmlGetMemoryInfoFn = NvmlReturn (*)(NvmlDevice device, NvmlMemory *memory);

struct NvmlLibrary {
    NvmlInitFn init = nullptr;
    NvmlShutdownFn shutdown = nullptr;
    NvmlGetHandleByIndexFn get_handle_by_index = nullptr;
    NvmlGetClockFn get_clock_info = nullptr;
    NvmlGetClockFn get_max_clock_info = nullptr;
    NvmlGetBusWidthFn get_memory_bus_width = nullptr;
    NvmlGetMemoryInfoFn get_memory_info = nullptr;
    // True only when init, shutdown and get_handle_by_index were found and
    // init returned success.
    bool initialized = false;

    // The device handle of NVML device `index`; none when the binding is not
    // initialised or NVML does not know the device.
    std::optional<NvmlDevice> device_handle(unsigned int index) const;
};

// Resolves the entry points through `resolve` (a symbol lookup in the loaded
// NVML library) and calls nvmlInit_v2 once when the three required ones exist.
NvmlLibrary bind_nvml(const std::function<void *(const char *)> &resolve);

} // namespace nuv::sysinfo
