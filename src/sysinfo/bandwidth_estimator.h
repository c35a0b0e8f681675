#pragma once

// Memory bandwidth of a display adapter: from NVML's memory clock and bus
// width for an NVIDIA adapter with a device handle, otherwise from the
// architecture tables of gpu_architectures.json (GB/s per GiB of dedicated
// video memory).

#include "sysinfo/nvml_binding.h"
#include "sysinfo/records.h"

#include <optional>
#include <string>
#include <vector>

namespace nuv::sysinfo {

inline constexpr char kTableFileName[] = "gpu_architectures.json";
inline constexpr char kLogFileVariable[] = "VAQ_SYSINFO_LOG_FILE";

struct ArchitectureEntry {
    std::string name;
    double coefficient = 0.0; // GB/s per GiB of dedicated video memory
    std::vector<std::string> patterns;
};

struct MemoryTypeEntry {
    std::string name;
    double multiplier = 0.0;
    std::vector<std::string> patterns;
};

class GpuBandwidthEstimator {
public:
    // Empty tables, not loaded.
    GpuBandwidthEstimator() = default;

    // Reads the first of `candidate_paths` that opens and logs one message:
    // the tables loaded, the parse failure, or that no file could be opened.
    static GpuBandwidthEstimator load(const std::vector<std::string> &candidate_paths);

    bool loaded() const { return loaded_; }
    const std::vector<ArchitectureEntry> &architectures() const { return architectures_; }
    const std::vector<MemoryTypeEntry> &memory_types() const { return memory_types_; }
    const std::vector<std::string> &mobile_patterns() const { return mobile_patterns_; }
    const std::vector<std::string> &igpu_patterns() const { return igpu_patterns_; }

    // Name of the first architecture (in name order) one of whose patterns
    // occurs in `adapter_name`; empty when none or not loaded.
    std::string match_architecture(const std::string &adapter_name) const;
    std::string match_memory_type(const std::string &adapter_name) const;
    bool match_mobile(const std::string &adapter_name) const;

    // Sets is_mobile, architecture, memory_type, memory_bandwidth_gbs and
    // bandwidth_from_nvml of `gpu`.
    void estimate_bandwidth(GpuInfo &gpu, std::optional<NvmlDevice> device, const NvmlLibrary &nvml) const;

private:
    void read_tables(const std::string &path);

    std::vector<ArchitectureEntry> architectures_;
    std::vector<MemoryTypeEntry> memory_types_;
    std::vector<std::string> mobile_patterns_;
    std::vector<std::string> igpu_patterns_;
    bool loaded_ = false;
};

// Appends `message` as one line to the file named by VAQ_SYSINFO_LOG_FILE,
// when it is set and the file can be opened; otherwise does nothing.
void log_line(const std::string &message);

} // namespace nuv::sysinfo
