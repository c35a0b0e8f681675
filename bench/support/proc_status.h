#pragma once

// Memory figures of this process (or another, by its id) from
// /proc/<pid>/status (Linux), read with stdio so that reading them allocates
// nothing on the heap being measured.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace nuv::bench {

// A field in kB ("VmRSS" resident now, "VmHWM" resident at its peak) of this
// process, or of the process `pid` when it is given; -1 when it cannot be
// read.
inline long statusKb(const char *field, std::optional<long long> pid = std::nullopt)
{
    char path[64] = "/proc/self/status";
    if (pid)
        std::snprintf(path, sizeof path, "/proc/%lld/status", *pid);
    std::FILE *status = std::fopen(path, "r");
    if (!status)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            value = std::strtol(line + length + 1, nullptr, 10);
    }
    std::fclose(status);
    return value;
}

} // namespace nuv::bench
