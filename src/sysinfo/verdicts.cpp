/*
 * Judges whether the machine can run speech transcription and a local LLM server, from records
 * that the probes have already filled. analyze_capabilities drives it: it derives the CPU
 * estimate, flags the best GPU, then runs the two assessments, which write a status and
 * user-facing Russian warnings into their records. The assessments are independent of each other,
 * but transcription relies on the CPU estimate being in place, and the LLM verdict picks its GPU
 * with the same select_best_gpu that sets the flags.
 */
#include "sysinfo/verdicts.h"

#include <algorithm>
#include <string>

namespace nuv::sysinfo {
namespace {

constexpr double kFastCpuFlops = 1e10;
constexpr double kDefaultClockMhz = 2000.0;
constexpr std::int32_t kMaxRecommendedThreads = 8;
constexpr double kMinLlmBandwidthGbs = 250.0;
constexpr double kGoodLlmBandwidthGbs = 350.0;
constexpr std::uint64_t kMinLlmVramGiB = 8;
constexpr std::uint64_t kGoodLlmVramGiB = 12;
constexpr std::uint64_t kMinLlmRamGiB = 20;
// The local server's model reads about 24 GB of weights per generated token.
constexpr double kGigabytesPerToken = 24.0;
constexpr std::int32_t kAllGpuLayers = 99;

} // namespace

// A rough figure for comparing with kFastCpuFlops, not a measurement. Eight physical cores at 3000
// MHz with AVX2 give 8 * 3000 * 2 * 1e6 = 4.8e10.
double estimate_cpu_flops(const CpuInfo &cpu)
{
    // The maximum clock wins over the base clock, and the default serves only when neither was
    // found, so a failed frequency query does not bring the estimate down to 0.
    double clockMhz = kDefaultClockMhz;
    if (cpu.max_frequency_mhz > 0) {
        clockMhz = cpu.max_frequency_mhz;
    } else if (cpu.base_frequency_mhz > 0) {
        clockMhz = cpu.base_frequency_mhz;
    }
    const double vectorFactor = cpu.has_avx512 ? 4.0 : (cpu.has_avx2 ? 2.0 : 1.0);
    const double cores = cpu.physical_cores > 0 ? cpu.physical_cores : 1;
    return cores * clockMhz * vectorFactor * 1000000.0;
}

std::int32_t select_best_gpu(const std::vector<GpuInfo> &gpus)
{
    std::int32_t best = -1;
    double bestBandwidth = 0.0;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        if (gpus[i].is_discrete && gpus[i].memory_bandwidth_gbs > bestBandwidth) {
            best = static_cast<std::int32_t>(i);
            bestBandwidth = gpus[i].memory_bandwidth_gbs;
        }
    }
    return best;
}

// Starts from a fresh record, so an early return leaves status none. A CPU below kFastCpuFlops can
// reach minimal at best, however much memory is free.
void assess_transcription(const CpuInfo &cpu, const MemoryInfo &memory,
                          TranscriptionCapability &transcription)
{
    transcription = TranscriptionCapability{};
    // The remainder is dropped before comparing: 3.9 GiB free counts as 3, which earns minimal and
    // a warning that says 3.
    const std::uint64_t availableGiB = whole_gib(memory.available_ram_bytes);
    if (availableGiB < 1) {
        transcription.warnings.push_back("Недостаточно свободной памяти (требуется минимум 1 ГБ)");
        return;
    }
    if (cpu.estimated_flops >= kFastCpuFlops) {
        if (availableGiB >= 4) {
            transcription.status = CapabilityStatus::ok;
        } else {
            transcription.status = CapabilityStatus::minimal;
            transcription.warnings.push_back("Рекомендуется 4+ ГБ свободной памяти (сейчас "
                                             + std::to_string(availableGiB) + " ГБ)");
        }
        return;
    }
    // The slow-CPU path goes by core count, logical if known: 3 gives none, 4 to 7 minimal with a
    // warning, 8 or more minimal without one.
    const std::int32_t cores = cpu.logical_cores > 0 ? cpu.logical_cores : cpu.physical_cores;
    if (cores < 4) {
        transcription.warnings.push_back("Недостаточно ядер CPU (требуется минимум 4)");
    } else if (cores <= 7) {
        transcription.status = CapabilityStatus::minimal;
        transcription.warnings.push_back("Рекомендуется 8+ логических ядер CPU (сейчас "
                                         + std::to_string(cores) + ")");
    } else {
        transcription.status = CapabilityStatus::minimal;
    }
}

// Checks bandwidth, then VRAM, then total RAM, and stops at the first shortfall, so a refused
// machine gets a single warning. best_gpu_index stays set after such a refusal; it names the GPU
// that was judged, not one that passed.
void assess_llm_server(const CpuInfo &cpu, const MemoryInfo &memory, const std::vector<GpuInfo> &gpus,
                       LlmServerCapability &llm)
{
    llm.status = CapabilityStatus::none;
    llm.warnings.clear();
    llm.recommended_mode = "none";
    llm.expected_tokens_per_sec = 0.0;
    llm.recommended_gpu_layers = 0;
    // Physical cores are preferred and the result is capped: 6 cores give 6 threads, 16 give 8.
    llm.recommended_threads =
        std::min(cpu.physical_cores > 0 ? cpu.physical_cores : cpu.logical_cores, kMaxRecommendedThreads);
    llm.best_gpu_index = select_best_gpu(gpus);
    if (llm.best_gpu_index < 0) {
        llm.warnings.push_back("Не найдена подходящая дискретная GPU для Qwen 3.5 35B MOE");
        return;
    }

    const GpuInfo &gpu = gpus[static_cast<std::size_t>(llm.best_gpu_index)];
    const double bandwidth = gpu.memory_bandwidth_gbs;
    const std::uint64_t vramGiB = whole_gib(gpu.dedicated_vram_bytes);
    const std::uint64_t ramGiB = whole_gib(memory.total_ram_bytes);
    if (bandwidth < kMinLlmBandwidthGbs) {
        llm.warnings.push_back("GPU слишком медленный для MOE 35B (требуется 250+ GB/s bandwidth, сейчас "
                               + std::to_string(static_cast<std::int64_t>(bandwidth)) + " GB/s)");
        return;
    }
    if (vramGiB < kMinLlmVramGiB) {
        llm.warnings.push_back("Недостаточно VRAM для запуска LLM-сервера (требуется минимум 8 ГБ, сейчас "
                               + std::to_string(vramGiB) + " ГБ)");
        return;
    }
    if (ramGiB < kMinLlmRamGiB) {
        llm.warnings.push_back(
            "Недостаточно оперативной памяти для запуска LLM-сервера (требуется минимум 20 ГБ, сейчас "
            + std::to_string(ramGiB) + " ГБ)");
        return;
    }

    // At the 250 GB/s minimum this gives about 10.4 tokens per second, at 350 about 14.6.
    llm.expected_tokens_per_sec = bandwidth / kGigabytesPerToken;
    llm.recommended_mode = "fit_on";
    llm.recommended_gpu_layers = kAllGpuLayers;
    // Both limits must be met for ok: 400 GB/s with 8 GiB of VRAM is still minimal.
    if (bandwidth >= kGoodLlmBandwidthGbs && vramGiB >= kGoodLlmVramGiB) {
        llm.status = CapabilityStatus::ok;
    } else {
        llm.status = CapabilityStatus::minimal;
        llm.warnings.push_back("Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)");
    }
}

void analyze_capabilities(SystemCapabilities &capabilities)
{
    // Has to precede assess_transcription, which reads this field.
    capabilities.cpu.estimated_flops = estimate_cpu_flops(capabilities.cpu);
    const std::int32_t best = select_best_gpu(capabilities.gpus);
    // With no suitable GPU best is -1, which matches no index, so every flag is cleared.
    for (std::size_t i = 0; i < capabilities.gpus.size(); ++i) {
        capabilities.gpus[i].recommended_for_llm = static_cast<std::int32_t>(i) == best;
    }
    assess_transcription(capabilities.cpu, capabilities.memory, capabilities.transcription);
    assess_llm_server(capabilities.cpu, capabilities.memory, capabilities.gpus, capabilities.llm_server);
}

} // namespace nuv::sysinfo
