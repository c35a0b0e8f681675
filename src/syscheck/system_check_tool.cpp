#include "syscheck/system_check_tool.h"

#include "syscheck/report_check.h"
#include "sysinfo/dynamic_library.h"
#include "sysinfo/sysinfo_library.h"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace nuv::syscheck {

using sysinfo::DynamicLibrary;

std::string executable_directory()
{
#ifdef _WIN32
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
#else
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
#endif
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(path)) {
        return {};
    }
    return sysinfo::directory_of(std::string(path, static_cast<std::size_t>(length)));
}

bool fetch_capabilities_json(const std::string &folder, std::string &report, std::string &error)
{
    DynamicLibrary library(folder + sysinfo::kLibraryFileName);
    if (!library) {
        error = std::string("Не удалось загрузить библиотеку проверки системы (") + sysinfo::kLibraryFileName
                + ").";
        return false;
    }
    const auto getReport =
        reinterpret_cast<sysinfo::GetSystemCapabilitiesJsonFn>(library.symbol(sysinfo::kCapabilitiesExport));
    if (!getReport) {
        error = "В библиотеке не найдена функция get_system_capabilities_json.";
        return false;
    }
    const std::int32_t size = getReport(nullptr, 0);
    if (size <= 0) {
        error = "Библиотека вернула некорректный размер буфера.";
        return false;
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const std::int32_t length = getReport(buffer.data(), size);
    if (length <= 0 || length >= size) {
        error = "Библиотека не смогла сформировать отчёт о системе.";
        return false;
    }
    report = buffer.substr(0, static_cast<std::size_t>(length));
    return true;
}

void write_report(const std::string &folder, const std::vector<std::string> &lines)
{
    if (lines.empty()) {
        return;
    }
    std::ofstream file(folder + kReportFileName, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        file << (i == 0 ? "" : "\r\n") << lines[i];
    }
}

int run_system_check()
{
    const std::string folder = executable_directory();
    if (folder.empty()) {
        return kExitNotReady;
    }
    std::string report, error;
    if (!fetch_capabilities_json(folder, report, error)) {
        write_report(folder, {error});
        return kExitNotReady;
    }
    const CheckOutcome outcome = evaluate_report(report);
    write_report(folder, outcome.lines);
    return outcome.exit_code;
}

} // namespace nuv::syscheck
