// Fake system-information library for the capability check. Behaviour by
// environment, read at every call:
//   NUV_FAKE_SYSINFO_REPORT  file whose bytes are the report
//   NUV_FAKE_SYSINFO_MODE    "report" (default), "size_zero", "size_negative",
//                            "fill_zero", "fill_too_long" (answers the full size)
//   NUV_FAKE_SYSINFO_CALLS   file to which each call appends "<size> <buffer?>"
// Built once more with FAKE_SYSINFO_WITHOUT_EXPORT: the export is missing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string report()
{
    std::ifstream in(environment("NUV_FAKE_SYSINFO_REPORT"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::int32_t answer(char *buffer, std::int32_t size)
{
    const std::string calls = environment("NUV_FAKE_SYSINFO_CALLS");
    if (!calls.empty())
        std::ofstream(calls, std::ios::app | std::ios::binary)
            << size << (buffer != nullptr ? " buffer" : " null") << '\n';

    const std::string mode = environment("NUV_FAKE_SYSINFO_MODE");
    const std::string text = report();
    const auto needed = static_cast<std::int32_t>(text.size() + 1);
    if (buffer == nullptr || size <= 0) {
        if (mode == "size_zero")
            return 0;
        if (mode == "size_negative")
            return -5;
        return needed;
    }
    if (mode == "fill_zero")
        return 0;
    if (mode == "fill_too_long")
        return size;
    if (size < needed)
        return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return needed - 1;
}

} // namespace

#ifdef FAKE_SYSINFO_WITHOUT_EXPORT
FAKE_EXPORT std::int32_t get_library_version(char *buffer, std::int32_t size)
{
    return answer(buffer, size);
}
#else
FAKE_EXPORT std::int32_t get_system_capabilities_json(char *buffer, std::int32_t size)
{
    return answer(buffer, size);
}
#endif
