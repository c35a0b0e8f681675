// The two exports of vaq_sysinfo. Everything a call needs beyond the probes
// (the NVML binding, the bandwidth tables) is set up once, on the first call,
// never while the library is being loaded.

#include "sysinfo/bandwidth_estimator.h"
#include "sysinfo/dynamic_library.h"
#include "sysinfo/probes.h"
#include "sysinfo/report_json.h"
#include "sysinfo/sysinfo_library.h"
#include "sysinfo/system_report.h"

#include <mutex>

namespace {

using namespace nuv::sysinfo;

struct LibraryState {
    NvmlLibrary nvml;
    GpuBandwidthEstimator estimator;
};

// Serialises every get_system_capabilities_json call of the process.
std::mutex callLock;

// The table file is looked up in the current folder first, then beside this
// library.
std::vector<std::string> table_file_candidates()
{
    return {kTableFileName, module_directory(&callLock) + kTableFileName};
}

const LibraryState &library_state()
{
    static std::once_flag setUp;
    static LibraryState state;
    std::call_once(setUp, [] {
        state.nvml = load_nvml(nvml_locations());
        state.estimator = GpuBandwidthEstimator::load(table_file_candidates());
    });
    return state;
}

std::string probe_and_report()
{
    const LibraryState &state = library_state();
    const std::unique_ptr<SystemProbes> probes = make_system_probes();
    return build_report_json(collect_system_capabilities(*probes, state.nvml, state.estimator));
}

} // namespace

extern "C" {

const char *get_library_version()
{
    return kLibraryVersion;
}

std::int32_t get_system_capabilities_json(char *buffer, std::int32_t buffer_size)
{
    return answer_capabilities_call(callLock, probe_and_report, buffer, buffer_size);
}

} // extern "C"
