/*
 * Converts a filled SystemCapabilities into the report text. Small converters each build a JSON
 * object from one record, list_json applies the GPU and storage converters across their vectors,
 * and build_report_json nests the pieces and serialises the tree. Nothing is measured or judged
 * here: values go out as they stand, so the probes and analyze_capabilities must have run first.
 * The key strings are the contract with whoever parses the report; renaming a C++ member does not
 * change them.
 */
#include "sysinfo/report_json.h"

#include <nlohmann/json.hpp>

namespace nuv::sysinfo {
namespace {

// nlohmann::json keeps object members in a std::map, so every object of the
// report is sorted by key in byte order.
using Json = nlohmann::json;

Json cpu_json(const CpuInfo &cpu)
{
    return Json{{"base_frequency_mhz", cpu.base_frequency_mhz},
                {"brand", cpu.brand},
                {"estimated_flops", cpu.estimated_flops},
                {"has_avx2", cpu.has_avx2},
                {"has_avx512", cpu.has_avx512},
                {"has_f16c", cpu.has_f16c},
                {"has_fma", cpu.has_fma},
                {"logical_cores", cpu.logical_cores},
                {"max_frequency_mhz", cpu.max_frequency_mhz},
                {"physical_cores", cpu.physical_cores}};
}

Json memory_json(const MemoryInfo &memory)
{
    return Json{{"available_page_file_bytes", memory.available_page_file_bytes},
                {"available_ram_bytes", memory.available_ram_bytes},
                {"total_page_file_bytes", memory.total_page_file_bytes},
                {"total_ram_bytes", memory.total_ram_bytes}};
}

Json gpu_json(const GpuInfo &gpu)
{
    return Json{{"architecture", gpu.architecture},
                {"bandwidth_from_nvml", gpu.bandwidth_from_nvml},
                {"current_vram_usage_bytes", gpu.current_vram_usage_bytes},
                {"dedicated_vram_bytes", gpu.dedicated_vram_bytes},
                {"has_nvml_support", gpu.has_nvml_support},
                {"is_discrete", gpu.is_discrete},
                {"is_mobile", gpu.is_mobile},
                {"memory_bandwidth_gbs", gpu.memory_bandwidth_gbs},
                {"memory_type", gpu.memory_type},
                {"name", gpu.name},
                {"recommended_for_llm", gpu.recommended_for_llm},
                {"score", gpu.score},
                {"shared_vram_bytes", gpu.shared_vram_bytes},
                {"vendor_id", gpu.vendor_id},
                {"vram_budget_bytes", gpu.vram_budget_bytes}};
}

Json storage_json(const StorageInfo &drive)
{
    Json json{{"drive_letter", drive.drive_letter},
              {"free_space_bytes", drive.free_space_bytes},
              {"is_ssd", drive.is_ssd},
              {"total_space_bytes", drive.total_space_bytes}};
    // The key is left out, not written as null, when there is no mount point, so such a drive has
    // four members and a mounted one five.
    if (drive.mount_point) {
        json["mount_point"] = *drive.mount_point;
    }
    return json;
}

Json transcription_json(const TranscriptionCapability &transcription)
{
    // The status goes out as a word, so renumbering the enum does not alter the report; an empty
    // warnings vector becomes [].
    return Json{{"status", status_name(transcription.status)}, {"warnings", transcription.warnings}};
}

Json llm_server_json(const LlmServerCapability &llm)
{
    return Json{{"best_gpu_index", llm.best_gpu_index},
                {"expected_tokens_per_sec", llm.expected_tokens_per_sec},
                {"recommended_gpu_layers", llm.recommended_gpu_layers},
                {"recommended_mode", llm.recommended_mode},
                {"recommended_threads", llm.recommended_threads},
                {"status", status_name(llm.status)},
                {"warnings", llm.warnings}};
}

template <typename Record, typename ToJson> Json list_json(const std::vector<Record> &records, ToJson toJson)
{
    // A default-constructed Json is null, so without array() a machine with no adapters would
    // report "gpus" as null in place of [].
    Json list = Json::array();
    for (const Record &record : records) {
        list.push_back(toJson(record));
    }
    return list;
}

} // namespace

std::string build_report_json(const SystemCapabilities &capabilities)
{
    // nlohmann::json makes a braced list an object only if each element is a pair that starts with
    // a string; one entry of another shape would turn that whole level into an array.
    const Json report{{"capabilities",
                       {{"llm_server", llm_server_json(capabilities.llm_server)},
                        {"transcription", transcription_json(capabilities.transcription)}}},
                      {"cpu", cpu_json(capabilities.cpu)},
                      {"gpus", list_json(capabilities.gpus, gpu_json)},
                      {"memory", memory_json(capabilities.memory)},
                      {"storage", list_json(capabilities.storage, storage_json)}};
    return report.dump();
}

} // namespace nuv::sysinfo
