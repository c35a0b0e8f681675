#pragma once

#include "sysinfo/probes.h"

#include <string>

namespace nuv::sysinfo {

// The Linux probes: /proc/cpuinfo, the CPU topology and frequencies under
// /sys, /proc/meminfo, the DRM devices under /sys/class/drm (with NVML for
// NVIDIA memory) and the block-device file systems of /proc/self/mountinfo.
// Every system file is read below `root` ("" on a real machine); the mount
// points themselves are queried where they are.
class LinuxProbes : public SystemProbes {
public:
    explicit LinuxProbes(std::string root = {});

    void probe_cpu(CpuInfo &cpu) override;
    void probe_memory(MemoryInfo &memory) override;
    std::vector<GpuInfo> list_display_adapters(const NvmlLibrary &nvml) override;
    void probe_storage(std::vector<StorageInfo> &storage) override;

private:
    std::string adapter_name(const std::string &slot, std::uint32_t vendor_id,
                             const std::string &device_dir) const;

    std::string root_;
};

} // namespace nuv::sysinfo
