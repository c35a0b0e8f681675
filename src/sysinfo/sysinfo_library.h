#pragma once

// What callers of vaq_sysinfo need: the library's file name on this platform,
// its export names and their C signatures.

#include <cstdint>

namespace nuv::sysinfo {

#ifdef _WIN32
inline constexpr char kLibraryFileName[] = "vaq_sysinfo.dll";
#else
inline constexpr char kLibraryFileName[] = "libvaq_sysinfo.so";
#endif

inline constexpr char kLibraryVersion[] = "1.0.0";
inline constexpr char kVersionExport[] = "get_library_version";
inline constexpr char kCapabilitiesExport[] = "get_system_capabilities_json";

using GetLibraryVersionFn = const char *(*)();
using GetSystemCapabilitiesJsonFn = std::int32_t (*)(char *buffer, std::int32_t buffer_size);

} // namespace nuv::sysinfo
