/*
 * Implements DynamicLibrary's loader calls with the Win32 module functions and finds the folder of
 * the module around an address.
 */
#include "sysinfo/dynamic_library.h"

#include <windows.h>

namespace nuv::sysinfo {

void *DynamicLibrary::load(const std::string &path)
{
    return LoadLibraryA(path.c_str());
}

void *DynamicLibrary::find(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void DynamicLibrary::release(void *handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

std::string module_directory(const void *address)
{
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the pointer count as a place inside the module, not a name;
    // UNCHANGED_REFCOUNT means no FreeLibrary is owed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        return {};
    }
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short.
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return directory_of(std::string(path, length));
}

} // namespace nuv::sysinfo
