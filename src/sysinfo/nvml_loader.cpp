/*
 * Tries the locations in order and binds NVML from the first library that loads.
 */
#include "sysinfo/dynamic_library.h"
#include "sysinfo/probes.h"

namespace nuv::sysinfo {

NvmlLibrary load_nvml(const std::vector<std::string> &locations)
{
    for (const std::string &location : locations) {
        DynamicLibrary library(location);
        if (library) {
            NvmlLibrary nvml = bind_nvml([&library](const char *name) { return library.symbol(name); });
            // The binding holds raw addresses inside the library, which the destructor would
            // otherwise unload on return.
            library.keep_loaded();
            return nvml;
        }
    }
    return {};
}

} // namespace nuv::sysinfo
