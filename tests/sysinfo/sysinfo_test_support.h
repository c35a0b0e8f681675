#pragma once

// Helpers for the vaq_sysinfo and system_check tests: temporary folders,
// whole-file reads and writes, environment variables, adapter records.

#include "sysinfo/records.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace nuv::sysinfo::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempFolder {
public:
    TempFolder()
    {
        const auto base = std::filesystem::temp_directory_path();
        for (unsigned attempt = 0;; ++attempt) {
            path_ =
                base
                / ("nuv-sysinfo-" + std::to_string(std::random_device{}()) + "-" + std::to_string(attempt));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    // The folder as text with a trailing separator.
    std::string prefix() const { return (path_ / "").string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path &path, const std::string &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

inline std::optional<std::string> read_file(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

inline void set_env(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value)
        : name_(name)
    {
        set_env(name, value);
    }
    ~ScopedEnv() { unset_env(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
};

// A path of the build tree as this program sees it: under wine the host's
// file system is drive Z:.
inline std::filesystem::path build_tree_path(const std::string &path)
{
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        return std::filesystem::path("Z:" + path).make_preferred();
    }
#endif
    return std::filesystem::path(path);
}

// The line break of a file written in text mode on this platform.
#ifdef _WIN32
inline constexpr char kTextLineBreak[] = "\r\n";
#else
inline constexpr char kTextLineBreak[] = "\n";
#endif

// A display adapter as a probe reports it: name, vendor and its own memory.
inline GpuInfo probed_adapter(const std::string &name, std::uint32_t vendor_id, std::uint64_t dedicated_vram)
{
    GpuInfo gpu;
    gpu.name = name;
    gpu.vendor_id = vendor_id;
    gpu.dedicated_vram_bytes = dedicated_vram;
    return gpu;
}

} // namespace nuv::sysinfo::test
