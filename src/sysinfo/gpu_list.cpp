#include "sysinfo/gpu_list.h"

#include <algorithm>
#include <optional>

namespace nuv::sysinfo {
namespace {

constexpr std::int32_t kDiscreteScore = 1000;
constexpr std::int32_t kScorePerGiB = 10;
// An AMD adapter below 1 GiB of its own memory is an integrated one with a
// small carved-out frame buffer.
constexpr std::uint64_t kAmdDiscreteMinVram = kBytesPerGiB;

std::int32_t vendor_bonus(std::uint32_t vendor_id)
{
    switch (vendor_id) {
    case kVendorNvidia:
        return 50;
    case kVendorAmd:
        return 30;
    case kVendorIntel:
        return 10;
    default:
        return 0;
    }
}

struct RankedAdapter {
    GpuInfo gpu;
    std::optional<unsigned int> nvml_index;
};

} // namespace

void rank_adapter(GpuInfo &gpu, const NvmlLibrary &nvml)
{
    gpu.is_discrete = gpu.dedicated_vram_bytes != 0
                      && !(gpu.vendor_id == kVendorAmd && gpu.dedicated_vram_bytes < kAmdDiscreteMinVram);
    gpu.has_nvml_support = nvml.initialized && gpu.vendor_id == kVendorNvidia;
    // Signed 32-bit arithmetic as the report carries it; the GiB count of any
    // real adapter is far below the point where it would wrap.
    const auto vramGiB = static_cast<std::int32_t>(whole_gib(gpu.dedicated_vram_bytes));
    gpu.score = (gpu.is_discrete ? kDiscreteScore : 0) + kScorePerGiB * vramGiB + vendor_bonus(gpu.vendor_id);
}

std::vector<GpuInfo> build_gpu_list(std::vector<GpuInfo> adapters, const NvmlLibrary &nvml,
                                    const GpuBandwidthEstimator &estimator)
{
    std::vector<RankedAdapter> ranked;
    unsigned int nvidiaPosition = 0;
    for (GpuInfo &gpu : adapters) {
        rank_adapter(gpu, nvml);
        std::optional<unsigned int> nvmlIndex;
        if (gpu.vendor_id == kVendorNvidia) {
            nvmlIndex = nvidiaPosition++;
        }
        ranked.push_back({std::move(gpu), nvmlIndex});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedAdapter &a, const RankedAdapter &b) {
        return a.gpu.score > b.gpu.score;
    });

    std::vector<GpuInfo> gpus;
    for (RankedAdapter &adapter : ranked) {
        std::optional<NvmlDevice> device;
        if (adapter.gpu.has_nvml_support && adapter.nvml_index) {
            device = nvml.device_handle(*adapter.nvml_index);
        }
        estimator.estimate_bandwidth(adapter.gpu, device, nvml);
        gpus.push_back(std::move(adapter.gpu));
    }
    return gpus;
}

} // namespace nuv::sysinfo
