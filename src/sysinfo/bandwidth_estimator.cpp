#include "sysinfo/bandwidth_estimator.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace nuv::sysinfo {
namespace {

using Json = nlohmann::json;

constexpr double kMobileBandwidthFactor = 0.85;

bool any_pattern_occurs(const std::vector<std::string> &patterns, const std::string &name)
{
    for (const std::string &pattern : patterns) {
        if (name.find(pattern) != std::string::npos) {
            return true;
        }
    }
    return false;
}

template <typename Entry> const Entry *first_match(const std::vector<Entry> &entries, const std::string &name)
{
    for (const Entry &entry : entries) {
        if (any_pattern_occurs(entry.patterns, name)) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<std::string> string_list(const Json &list)
{
    std::vector<std::string> strings;
    for (const Json &element : list) {
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

// One entry per member of `table`, which must be an object, in key order;
// `number_key` names the entry's number ("coefficient" or "multiplier"), 0
// when absent.
template <typename Entry, double Entry::*Number>
std::vector<Entry> read_entries(const Json &table, const char *number_key)
{
    std::vector<Entry> entries;
    for (const auto &[key, value] : table.get_ref<const Json::object_t &>()) {
        Entry entry;
        entry.name = key;
        entry.*Number = value.value(number_key, 0.0);
        if (value.contains("patterns")) {
            entry.patterns = string_list(value["patterns"]);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<double> nvml_bandwidth(NvmlDevice device, const NvmlLibrary &nvml)
{
    if (!nvml.get_clock_info || !nvml.get_memory_bus_width) {
        return std::nullopt;
    }
    // An idle card reports a low current memory clock: the maximum one tells
    // what the card can do, the current one stands in when it is unknown.
    unsigned int clockMhz = 0;
    if (!nvml.get_max_clock_info || nvml.get_max_clock_info(device, kNvmlClockMem, &clockMhz) != kNvmlSuccess
        || clockMhz == 0) {
        clockMhz = 0;
        if (nvml.get_clock_info(device, kNvmlClockMem, &clockMhz) != kNvmlSuccess) {
            return std::nullopt;
        }
    }
    unsigned int busWidthBits = 0;
    if (nvml.get_memory_bus_width(device, &busWidthBits) != kNvmlSuccess) {
        return std::nullopt;
    }
    const double bandwidth = static_cast<double>(clockMhz) * 2.0 * busWidthBits * 0.125 / 1000.0;
    if (bandwidth <= 0.0) {
        return std::nullopt;
    }
    return bandwidth;
}

} // namespace

GpuBandwidthEstimator GpuBandwidthEstimator::load(const std::vector<std::string> &candidate_paths)
{
    GpuBandwidthEstimator estimator;
    for (const std::string &path : candidate_paths) {
        if (std::ifstream(path).is_open()) {
            estimator.read_tables(path);
            return estimator;
        }
    }
    log_line("[GpuBandwidthEstimator] Не удалось открыть gpu_architectures.json");
    return estimator;
}

void GpuBandwidthEstimator::read_tables(const std::string &path)
{
    try {
        std::ifstream file(path);
        const Json root = Json::parse(file);
        if (root.is_object() && root.contains("architectures")) {
            architectures_ = read_entries<ArchitectureEntry, &ArchitectureEntry::coefficient>(
                root["architectures"], "coefficient");
        }
        if (root.is_object() && root.contains("memory_types")) {
            memory_types_ = read_entries<MemoryTypeEntry, &MemoryTypeEntry::multiplier>(root["memory_types"],
                                                                                        "multiplier");
        }
        if (root.is_object() && root.contains("mobile_patterns")) {
            mobile_patterns_ = string_list(root["mobile_patterns"]);
        }
        if (root.is_object() && root.contains("igpu_patterns")) {
            igpu_patterns_ = string_list(root["igpu_patterns"]);
        }
        loaded_ = true;
        log_line("[GpuBandwidthEstimator] Таблицы загружены успешно");
    } catch (const std::exception &error) {
        log_line(std::string("[GpuBandwidthEstimator] Ошибка парсинга JSON: ") + error.what());
    }
}

std::string GpuBandwidthEstimator::match_architecture(const std::string &adapter_name) const
{
    const ArchitectureEntry *entry = loaded_ ? first_match(architectures_, adapter_name) : nullptr;
    return entry ? entry->name : std::string();
}

std::string GpuBandwidthEstimator::match_memory_type(const std::string &adapter_name) const
{
    const MemoryTypeEntry *entry = loaded_ ? first_match(memory_types_, adapter_name) : nullptr;
    return entry ? entry->name : std::string();
}

bool GpuBandwidthEstimator::match_mobile(const std::string &adapter_name) const
{
    return loaded_ && any_pattern_occurs(mobile_patterns_, adapter_name);
}

void GpuBandwidthEstimator::estimate_bandwidth(GpuInfo &gpu, std::optional<NvmlDevice> device,
                                               const NvmlLibrary &nvml) const
{
    gpu.is_mobile = match_mobile(gpu.name);
    gpu.architecture = match_architecture(gpu.name);
    gpu.memory_type = match_memory_type(gpu.name);
    gpu.bandwidth_from_nvml = false;
    gpu.memory_bandwidth_gbs = 0.0;

    if (gpu.has_nvml_support && device) {
        if (const std::optional<double> bandwidth = nvml_bandwidth(*device, nvml)) {
            gpu.memory_bandwidth_gbs = *bandwidth;
            gpu.bandwidth_from_nvml = true;
            return;
        }
    }

    const ArchitectureEntry *entry = loaded_ ? first_match(architectures_, gpu.name) : nullptr;
    if (!entry || entry->coefficient <= 0.0) {
        return;
    }
    double bandwidth = static_cast<double>(gpu.dedicated_vram_bytes) / static_cast<double>(kBytesPerGiB)
                       * entry->coefficient;
    if (gpu.is_mobile) {
        bandwidth *= kMobileBandwidthFactor;
    }
    if (bandwidth > 0.0) {
        gpu.memory_bandwidth_gbs = bandwidth;
    }
}

void log_line(const std::string &message)
{
    const char *path = std::getenv(kLogFileVariable);
    if (!path) {
        return;
    }
    std::ofstream file(path, std::ios::app);
    if (file.is_open()) {
        file << message << '\n';
    }
}

} // namespace nuv::sysinfo
