#pragma once

// The records of one get_system_capabilities_json call. Every number starts at
// 0, every text empty and every list empty; a fact whose query fails keeps
// that initial value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuv::sysinfo {

enum class CapabilityStatus : std::int32_t { none = 0, minimal = 1, ok = 2 };

// "none", "minimal" or "ok"; "unknown" for any other value.
std::string status_name(CapabilityStatus status);

struct CpuInfo {
    std::string brand;
    std::int32_t physical_cores = 0;
    std::int32_t logical_cores = 0;
    std::int32_t base_frequency_mhz = 0;
    std::int32_t max_frequency_mhz = 0;
    bool has_avx2 = false;
    bool has_avx512 = false;
    bool has_f16c = false;
    bool has_fma = false;
    double estimated_flops = 0.0;
};

struct MemoryInfo {
    std::uint64_t total_ram_bytes = 0;
    std::uint64_t available_ram_bytes = 0;
    std::uint64_t total_page_file_bytes = 0;
    std::uint64_t available_page_file_bytes = 0;
};

// One display adapter.
struct GpuInfo {
    std::string name; // UTF-8
    std::uint32_t vendor_id = 0;
    bool is_discrete = false;
    bool recommended_for_llm = false;
    std::uint64_t dedicated_vram_bytes = 0;
    std::uint64_t shared_vram_bytes = 0;
    std::uint64_t vram_budget_bytes = 0;
    std::uint64_t current_vram_usage_bytes = 0;
    bool has_nvml_support = false;
    std::int32_t score = 0;
    double memory_bandwidth_gbs = 0.0;
    std::string architecture;
    std::string memory_type;
    bool bandwidth_from_nvml = false;
    bool is_mobile = false;
};

// One fixed drive. On Windows drive_letter is "A" to "Z" and there is no mount
// point; on Linux a drive is a mounted block-device file system: drive_letter
// is empty and mount_point holds where it is mounted.
struct StorageInfo {
    std::string drive_letter;
    std::uint64_t free_space_bytes = 0;
    std::uint64_t total_space_bytes = 0;
    bool is_ssd = false;
    std::optional<std::string> mount_point;
};

struct TranscriptionCapability {
    CapabilityStatus status = CapabilityStatus::none;
    std::vector<std::string> warnings;
};

struct LlmServerCapability {
    CapabilityStatus status = CapabilityStatus::none;
    std::vector<std::string> warnings;
    std::int32_t recommended_gpu_layers = 0;
    std::int32_t recommended_threads = 1;
    std::int32_t best_gpu_index = -1;
    double expected_tokens_per_sec = 0.0;
    std::string recommended_mode;
};

struct SystemCapabilities {
    CpuInfo cpu;
    MemoryInfo memory;
    std::vector<GpuInfo> gpus;
    std::vector<StorageInfo> storage;
    TranscriptionCapability transcription;
    LlmServerCapability llm_server;
};

// PCI vendor ids that the ranking and the NVML binding know.
inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorIntel = 0x8086;

inline constexpr std::uint64_t kBytesPerGiB = std::uint64_t{1} << 30;

// A byte count in whole gibibytes, the remainder dropped.
inline std::uint64_t whole_gib(std::uint64_t bytes)
{
    return bytes / kBytesPerGiB;
}

} // namespace nuv::sysinfo
