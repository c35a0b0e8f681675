#pragma once

// The transcription and local-LLM-server verdicts of one report run. Sizes are
// compared, and printed in the warnings, as whole gibibytes.

#include "sysinfo/records.h"

#include <cstdint>
#include <vector>

namespace nuv::sysinfo {

// Fills cpu.estimated_flops, the recommended_for_llm flags and both verdicts.
void analyze_capabilities(SystemCapabilities &capabilities);

double estimate_cpu_flops(const CpuInfo &cpu);

// Index of the discrete adapter with the highest bandwidth above 0 (the
// earlier one on a tie), -1 when there is none.
std::int32_t select_best_gpu(const std::vector<GpuInfo> &gpus);

void assess_transcription(const CpuInfo &cpu, const MemoryInfo &memory,
                          TranscriptionCapability &transcription);

void assess_llm_server(const CpuInfo &cpu, const MemoryInfo &memory, const std::vector<GpuInfo> &gpus,
                       LlmServerCapability &llm);

} // namespace nuv::sysinfo
