#pragma once

// Memory figures of this process from /proc/self/status (Linux), read with
// stdio so that reading them allocates nothing on the heap being measured.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nuv::bench {

// A field in kB ("VmRSS" resident now, "VmHWM" resident at its peak); -1
// when it cannot be read.
inline long statusKb(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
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
