#pragma once

// A shared library loaded at run time (LoadLibrary / dlopen), freed when the
// object goes unless it is kept loaded.

#include <string>

namespace nuv::sysinfo {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Loads the library at `path` (on POSIX a bare name is searched the
    // system's way); an empty object when it cannot be loaded.
    explicit DynamicLibrary(const std::string &path);
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary &&other) noexcept;
    DynamicLibrary &operator=(DynamicLibrary &&other) noexcept;
    DynamicLibrary(const DynamicLibrary &) = delete;
    DynamicLibrary &operator=(const DynamicLibrary &) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    // The address of an exported symbol, null when it is missing.
    void *symbol(const char *name) const;
    // Frees the library now.
    void close();
    // Leaves the library loaded for the rest of the process.
    void keep_loaded() { handle_ = nullptr; }

private:
    // The platform's loader calls.
    static void *load(const std::string &path);
    static void *find(void *handle, const char *name);
    static void release(void *handle);

    void *handle_ = nullptr;
};

// The folder part of `path` up to and including its last slash or backslash;
// empty when it has neither.
std::string directory_of(const std::string &path);

// The folder of the module (program or library) that holds `address`, with a
// trailing separator; empty when it cannot be told.
std::string module_directory(const void *address);

} // namespace nuv::sysinfo
