#include "sysinfo/verdicts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nuv::sysinfo {
namespace {

constexpr std::uint64_t GiB = kBytesPerGiB;

GpuInfo adapter(bool discrete, double bandwidth, std::uint64_t vram = 16 * GiB)
{
    GpuInfo gpu;
    gpu.is_discrete = discrete;
    gpu.memory_bandwidth_gbs = bandwidth;
    gpu.dedicated_vram_bytes = vram;
    return gpu;
}

TEST(EstimateCpuFlops, ClockVectorWidthAndCores)
{
    const struct {
        std::int32_t physical, base, max;
        bool avx2, avx512;
        double flops;
    } cases[] = {
        {8, 3600, 0, true, false, 5.76e10}, // no maximum: the base clock counts
        {0, 0, 0, false, false, 2e9},       // nothing known: 1 core at 2000 MHz
        {4, 3000, 4000, true, true, 6.4e10},
        {6, 0, 3500, false, false, 2.1e10},
    };
    for (const auto &c : cases) {
        CpuInfo cpu;
        cpu.physical_cores = c.physical;
        cpu.base_frequency_mhz = c.base;
        cpu.max_frequency_mhz = c.max;
        cpu.has_avx2 = c.avx2;
        cpu.has_avx512 = c.avx512;
        EXPECT_DOUBLE_EQ(estimate_cpu_flops(cpu), c.flops);
    }
}

TEST(SelectBestGpu, DiscreteAdapterWithHighestBandwidthEarlierOnTie)
{
    EXPECT_EQ(select_best_gpu({}), -1);
    EXPECT_EQ(select_best_gpu({adapter(false, 900), adapter(true, 0)}), -1);
    EXPECT_EQ(select_best_gpu({adapter(true, 300), adapter(true, 300)}), 0);
    EXPECT_EQ(select_best_gpu({adapter(false, 900), adapter(true, 200), adapter(true, 450)}), 2);
}

TEST(AnalyzeCapabilities, OnlyTheBestAdapterIsRecommended)
{
    SystemCapabilities caps;
    caps.gpus = {adapter(true, 300), adapter(true, 300), adapter(false, 500)};
    analyze_capabilities(caps);
    EXPECT_TRUE(caps.gpus[0].recommended_for_llm);
    EXPECT_FALSE(caps.gpus[1].recommended_for_llm);
    EXPECT_FALSE(caps.gpus[2].recommended_for_llm);
    EXPECT_EQ(caps.llm_server.best_gpu_index, 0);
    EXPECT_DOUBLE_EQ(caps.cpu.estimated_flops, 2e9);
}

TEST(AssessTranscription, MemoryAndProcessorRules)
{
    const struct {
        double flops;
        std::int32_t logical, physical;
        std::uint64_t available;
        CapabilityStatus status;
        const char *warning;
    } cases[] = {
        {1e11, 16, 8, GiB - 1, CapabilityStatus::none,
         "Недостаточно свободной памяти (требуется минимум 1 ГБ)"},
        {1e11, 16, 8, 4 * GiB, CapabilityStatus::ok, nullptr},
        {1e10, 16, 8, 4 * GiB - 1, CapabilityStatus::minimal,
         "Рекомендуется 4+ ГБ свободной памяти (сейчас 3 ГБ)"},
        {9e9, 2, 2, 64 * GiB, CapabilityStatus::none, "Недостаточно ядер CPU (требуется минимум 4)"},
        {9e9, 0, 3, 64 * GiB, CapabilityStatus::none, "Недостаточно ядер CPU (требуется минимум 4)"},
        {9e9, 4, 4, 64 * GiB, CapabilityStatus::minimal, "Рекомендуется 8+ логических ядер CPU (сейчас 4)"},
        {9e9, 7, 4, 64 * GiB, CapabilityStatus::minimal, "Рекомендуется 8+ логических ядер CPU (сейчас 7)"},
        {9e9, 8, 4, 64 * GiB, CapabilityStatus::minimal, nullptr},
    };
    for (const auto &c : cases) {
        CpuInfo cpu;
        cpu.estimated_flops = c.flops;
        cpu.logical_cores = c.logical;
        cpu.physical_cores = c.physical;
        MemoryInfo memory;
        memory.available_ram_bytes = c.available;
        TranscriptionCapability result;
        result.warnings = {"left over"};
        assess_transcription(cpu, memory, result);
        EXPECT_EQ(result.status, c.status) << c.flops << " " << c.logical << " " << c.available;
        EXPECT_EQ(result.warnings,
                  c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }
}

TEST(AssessLlmServer, ChecksInOrderWithOneWarning)
{
    const struct {
        double bandwidth;
        std::uint64_t vram, ram;
        CapabilityStatus status;
        const char *warning;
    } cases[] = {
        {249.9, 16 * GiB, 64 * GiB, CapabilityStatus::none,
         "GPU слишком медленный для MOE 35B (требуется 250+ GB/s bandwidth, сейчас 249 GB/s)"},
        {0.5, 16 * GiB, 64 * GiB, CapabilityStatus::none,
         "GPU слишком медленный для MOE 35B (требуется 250+ GB/s bandwidth, сейчас 0 GB/s)"},
        {300, 8 * GiB - 1, 8 * GiB, CapabilityStatus::none,
         "Недостаточно VRAM для запуска LLM-сервера (требуется минимум 8 ГБ, сейчас 7 ГБ)"},
        {300, 8 * GiB, 20 * GiB - 1, CapabilityStatus::none,
         "Недостаточно оперативной памяти для запуска LLM-сервера (требуется минимум 20 ГБ, сейчас 19 ГБ)"},
        {400, 10 * GiB, 32 * GiB, CapabilityStatus::minimal,
         "Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"},
        {349.9, 16 * GiB, 32 * GiB, CapabilityStatus::minimal,
         "Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"},
        {350, 12 * GiB, 20 * GiB, CapabilityStatus::ok, nullptr},
    };
    for (const auto &c : cases) {
        CpuInfo cpu;
        cpu.physical_cores = 6;
        MemoryInfo memory;
        memory.total_ram_bytes = c.ram;
        LlmServerCapability llm;
        assess_llm_server(cpu, memory, {adapter(false, 900), adapter(true, c.bandwidth, c.vram)}, llm);
        EXPECT_EQ(llm.status, c.status) << c.bandwidth;
        EXPECT_EQ(llm.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        EXPECT_EQ(llm.best_gpu_index, 1);
        const bool fits = c.status != CapabilityStatus::none;
        EXPECT_EQ(llm.recommended_mode, fits ? "fit_on" : "none");
        EXPECT_EQ(llm.recommended_gpu_layers, fits ? 99 : 0);
        EXPECT_DOUBLE_EQ(llm.expected_tokens_per_sec, fits ? c.bandwidth / 24 : 0.0);
    }
}

TEST(AssessLlmServer, NoSuitableAdapterStillRecommendsThreads)
{
    const struct {
        std::int32_t physical, logical, threads;
    } cases[] = {{12, 24, 8}, {0, 6, 6}, {4, 8, 4}, {0, 0, 0}};
    for (const auto &c : cases) {
        CpuInfo cpu;
        cpu.physical_cores = c.physical;
        cpu.logical_cores = c.logical;
        LlmServerCapability llm;
        assess_llm_server(cpu, MemoryInfo{}, {adapter(false, 500), adapter(true, 0)}, llm);
        EXPECT_EQ(llm.status, CapabilityStatus::none);
        EXPECT_EQ(llm.warnings,
                  std::vector<std::string>{"Не найдена подходящая дискретная GPU для Qwen 3.5 35B MOE"});
        EXPECT_EQ(llm.best_gpu_index, -1);
        EXPECT_EQ(llm.recommended_threads, c.threads);
        EXPECT_EQ(llm.recommended_mode, "none");
    }
}

TEST(StatusName, KnownAndUnknownValues)
{
    EXPECT_EQ(status_name(CapabilityStatus::none), "none");
    EXPECT_EQ(status_name(CapabilityStatus::minimal), "minimal");
    EXPECT_EQ(status_name(CapabilityStatus::ok), "ok");
    EXPECT_EQ(status_name(static_cast<CapabilityStatus>(7)), "unknown");
}

} // namespace
} // namespace nuv::sysinfo
