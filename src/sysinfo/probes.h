#pragma once

// The platform's probes: one implementation per platform (probes_windows.cpp,
// probes_linux.cpp). None of them reports an error: a fact that cannot be read
// keeps its initial value.

#include "sysinfo/nvml_binding.h"
#include "sysinfo/records.h"

#include <memory>
#include <string>
#include <vector>

namespace nuv::sysinfo {

class SystemProbes {
public:
    virtual ~SystemProbes() = default;

    virtual void probe_cpu(CpuInfo &cpu) = 0;
    virtual void probe_memory(MemoryInfo &memory) = 0;
    // The hardware display adapters in enumeration order, software adapters
    // left out, each with name, vendor_id and its memory facts.
    virtual std::vector<GpuInfo> list_display_adapters(const NvmlLibrary &nvml) = 0;
    // The fixed drives, in drive order.
    virtual void probe_storage(std::vector<StorageInfo> &storage) = 0;
};

// The probes of the running machine.
std::unique_ptr<SystemProbes> make_system_probes();

// Where this platform's NVIDIA driver installs NVML, in the order tried.
std::vector<std::string> nvml_locations();

// Loads NVML from the first of `locations` that loads and binds it; an empty
// binding when none does. The library stays loaded for good.
NvmlLibrary load_nvml(const std::vector<std::string> &locations);

} // namespace nuv::sysinfo
