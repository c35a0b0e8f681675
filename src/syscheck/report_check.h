#pragma once

// system_check's reading of the system capabilities report: the local-LLM
// verdict and the free space of the fixed drives give the exit code and the
// lines of the report file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::syscheck {

inline constexpr int kExitReady = 0;
inline constexpr int kExitNotReady = 1;
inline constexpr int kExitReadyWithLimits = 2;

// 21 GiB: the space the local model files need on some fixed drive.
inline constexpr std::uint64_t kRequiredFreeBytes = std::uint64_t{21} << 30;

inline constexpr char kNoDriveLine[] = "Не найдено диска с 21+ ГБ свободного места";
inline constexpr char kReportFailurePrefix[] = "Ошибка обработки отчёта: ";

struct CheckOutcome {
    int exit_code = kExitNotReady;
    // The lines of syscheck_report.txt; none means no file is written.
    std::vector<std::string> lines;

    bool operator==(const CheckOutcome &) const = default;
};

// "ok" gives 0, "minimal" 2, any other status 1.
int status_exit_code(std::string_view status);

// Never throws: a report that cannot be parsed or has the wrong shape gives
// exit code 1 and the single line "Ошибка обработки отчёта: " with the
// failure's message.
CheckOutcome evaluate_report(const std::string &report_text);

} // namespace nuv::syscheck
