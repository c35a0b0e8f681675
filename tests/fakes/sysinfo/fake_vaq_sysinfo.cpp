// A stand-in for vaq_sysinfo beside a copy of system_check. The test drives
// it through environment variables, read at each call:
//   FAKE_SYSINFO_REPORT_FILE  the report text to hand out;
//   FAKE_SYSINFO_SIZE_RESULT  what the size call (null buffer) returns instead;
//   FAKE_SYSINFO_FILL_RESULT  what the fill call returns instead (the buffer is
//                             then left as it is).
// Built without FAKE_SYSINFO_WITH_REPORT_EXPORT it lacks the report export.

#include "fake_export.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

FAKE_EXPORT const char *get_library_version()
{
    return "1.0.0";
}

#ifdef FAKE_SYSINFO_WITH_REPORT_EXPORT

namespace {

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string canned_report()
{
    const char *path = env("FAKE_SYSINFO_REPORT_FILE");
    std::ifstream file(path ? path : "", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

FAKE_EXPORT std::int32_t get_system_capabilities_json(char *buffer, std::int32_t buffer_size)
{
    const std::string report = canned_report();
    const auto length = static_cast<std::int32_t>(report.size());
    if (!buffer) {
        const char *size = env("FAKE_SYSINFO_SIZE_RESULT");
        return size ? std::atoi(size) : length + 1;
    }
    if (const char *fill = env("FAKE_SYSINFO_FILL_RESULT")) {
        return std::atoi(fill);
    }
    if (buffer_size < length + 1) {
        return length + 1;
    }
    std::memcpy(buffer, report.c_str(), report.size() + 1);
    return length;
}

#endif
