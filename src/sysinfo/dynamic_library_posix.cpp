/*
 * Implements DynamicLibrary's loader calls with dlopen, dlsym and dlclose, and finds a module's
 * folder through dladdr.
 */
#include "sysinfo/dynamic_library.h"

#include <dlfcn.h>

namespace nuv::sysinfo {

void *DynamicLibrary::load(const std::string &path)
{
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *DynamicLibrary::find(void *handle, const char *name)
{
    return dlsym(handle, name);
}

void DynamicLibrary::release(void *handle)
{
    dlclose(handle);
}

std::string module_directory(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname) {
        return {};
    }
    return directory_of(info.dli_fname);
}

} // namespace nuv::sysinfo
