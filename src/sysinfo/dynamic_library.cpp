/*
 * Each object holds one loader handle, with null meaning nothing is loaded; moves and close() swap
 * the member for null as they pass the handle on, so two objects never release the same one.
 */
#include "sysinfo/dynamic_library.h"

#include <utility>

namespace nuv::sysinfo {

DynamicLibrary::DynamicLibrary(const std::string &path)
    : handle_(load(path))
{
}

DynamicLibrary::~DynamicLibrary()
{
    close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
{
}

DynamicLibrary &DynamicLibrary::operator=(DynamicLibrary &&other) noexcept
{
    // Without this test a self-move would free the library and leave the object empty.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void *DynamicLibrary::symbol(const char *name) const
{
    return handle_ ? find(handle_, name) : nullptr;
}

void DynamicLibrary::close()
{
    if (handle_) {
        release(std::exchange(handle_, nullptr));
    }
}

std::string directory_of(const std::string &path)
{
    // For "/a/b.so" the last separator is at 2, so substr(0, 3) returns "/a/".
    const auto separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

} // namespace nuv::sysinfo
