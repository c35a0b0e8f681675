#include "syscheck/report_check.h"

#include <nlohmann/json.hpp>

namespace nuv::syscheck {
namespace {

using Json = nlohmann::json;

// Free bytes of one "storage" element, which must be an object; absent
// counts as 0. A number that no unsigned 64-bit count can hold counts as 0
// too: a negative one would wrap to a huge value, and converting a real
// number beyond 2^64 (JSON writes integers of that size as reals) is
// undefined.
std::uint64_t free_space_bytes(const Json &drive)
{
    const Json free = drive.value("free_space_bytes", Json(0));
    if (free.is_number_float()) {
        const double value = free.get<double>();
        // 2^64 is exact as a double; every double below it converts.
        constexpr double beyond_range = 18446744073709551616.0;
        return value >= 0 && value < beyond_range ? static_cast<std::uint64_t>(value) : 0;
    }
    if (free.is_number_integer() && !free.is_number_unsigned()) {
        return free.get<std::int64_t>() < 0 ? 0 : free.get<std::uint64_t>();
    }
    return free.get<std::uint64_t>();
}

CheckOutcome evaluate_parsed(Json report)
{
    // Mutable access: a missing member becomes null, a null parent an empty
    // object; value() then rejects an "llm_server" that is not an object.
    Json &llm = report["capabilities"]["llm_server"];
    const std::string status = llm.value("status", std::string("none"));
    CheckOutcome outcome;
    if (llm.contains("warnings") && llm["warnings"].is_array()) {
        for (const Json &warning : llm["warnings"]) {
            if (warning.is_string()) {
                outcome.lines.push_back(warning.get<std::string>());
            }
        }
    }
    outcome.exit_code = status_exit_code(status);

    if (report.contains("storage") && report["storage"].is_array()) {
        for (const Json &drive : report["storage"]) {
            if (free_space_bytes(drive) >= kRequiredFreeBytes) {
                if (outcome.exit_code == kExitReady) {
                    outcome.lines.clear();
                }
                return outcome;
            }
        }
    }
    outcome.lines.push_back(kNoDriveLine);
    outcome.exit_code = kExitNotReady;
    return outcome;
}

} // namespace

int status_exit_code(std::string_view status)
{
    if (status == "ok") {
        return kExitReady;
    }
    if (status == "minimal") {
        return kExitReadyWithLimits;
    }
    return kExitNotReady;
}

CheckOutcome evaluate_report(const std::string &report_text)
{
    try {
        return evaluate_parsed(Json::parse(report_text));
    } catch (const std::exception &error) {
        return {kExitNotReady, {std::string(kReportFailurePrefix) + error.what()}};
    }
}

} // namespace nuv::syscheck
