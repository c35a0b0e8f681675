#include "syscheck/report_check.h"

#include <nlohmann/json.hpp>

namespace nuv::syscheck {
namespace {

using Json = nlohmann::json;

// Free bytes of one "storage" element, which must be an object; absent
// counts as 0, and so does a negative number, which would otherwise wrap to a
// huge unsigned value.
std::uint64_t free_space_bytes(const Json &drive)
{
    const Json free = drive.value("free_space_bytes", Json(0));
    if (free.is_number() && free.get<double>() < 0) {
        return 0;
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
