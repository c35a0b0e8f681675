// A stand-in for the NVIDIA Management Library, built as libnvidia-ml.so.1 or
// nvml.dll. The test drives it through environment variables, read at each
// call:
//   FAKE_NVML_INIT_RESULT  result of nvmlInit_v2 (an unconfigured fake fails
//                          it, like a broken driver);
//   FAKE_NVML_DEVICES      devices by index, separated by ";", each
//                          "clock:max_clock:bus_width:total_memory:used_memory"
//                          with an empty field for a call that fails;
//   FAKE_NVML_LOG          a file that gets one line per call ("init",
//                          "handle 1", "clock 1", "max_clock 1", "bus_width 1",
//                          "memory 1").
// fake_nvml_hold_calls() makes nvmlDeviceGetHandleByIndex wait, once entered,
// until fake_nvml_release_calls(); fake_nvml_wait_until_held() waits for a
// caller to be inside.

#include "fake_export.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using NvmlDevice = void *;
constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 2;
constexpr int kNotFound = 6;
constexpr int kUnknownError = 999;
constexpr int kClockMem = 2;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void log_call(const std::string &call)
{
    const std::string path = env("FAKE_NVML_LOG");
    if (!path.empty()) {
        std::ofstream(path, std::ios::app | std::ios::binary) << call << "\n";
    }
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Field `field` of device `index`, empty when absent.
std::string device_field(std::uintptr_t index, std::size_t field)
{
    const auto devices = split(env("FAKE_NVML_DEVICES"), ';');
    if (index >= devices.size()) {
        return {};
    }
    const auto fields = split(devices[index], ':');
    return field < fields.size() ? fields[field] : std::string();
}

std::uintptr_t index_of(NvmlDevice device)
{
    return reinterpret_cast<std::uintptr_t>(device) - 1;
}

template <typename Number> int answer(NvmlDevice device, std::size_t field, const char *call, Number *out)
{
    log_call(std::string(call) + " " + std::to_string(index_of(device)));
    const std::string value = device_field(index_of(device), field);
    if (value.empty()) {
        return kNotFound;
    }
    *out = static_cast<Number>(std::stoull(value));
    return kSuccess;
}

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
};

Gate &gate()
{
    static Gate g;
    return g;
}

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

} // namespace

FAKE_EXPORT int nvmlInit_v2()
{
    log_call("init");
    const std::string result = env("FAKE_NVML_INIT_RESULT");
    return result.empty() ? kUnknownError : std::stoi(result);
}

FAKE_EXPORT int nvmlShutdown()
{
    log_call("shutdown");
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetHandleByIndex(unsigned int index, NvmlDevice *device)
{
    log_call("handle " + std::to_string(index));
    {
        std::unique_lock lock(gate().mutex);
        if (gate().holding) {
            gate().held = true;
            gate().changed.notify_all();
            gate().changed.wait(lock, [] { return !gate().holding; });
        }
    }
    if (index >= split(env("FAKE_NVML_DEVICES"), ';').size()) {
        return kInvalidArgument;
    }
    *device = reinterpret_cast<NvmlDevice>(static_cast<std::uintptr_t>(index) + 1);
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetClockInfo(NvmlDevice device, int type, unsigned int *clock)
{
    return type == kClockMem ? answer(device, 0, "clock", clock) : kInvalidArgument;
}

FAKE_EXPORT int nvmlDeviceGetMaxClockInfo(NvmlDevice device, int type, unsigned int *clock)
{
    return type == kClockMem ? answer(device, 1, "max_clock", clock) : kInvalidArgument;
}

FAKE_EXPORT int nvmlDeviceGetMemoryBusWidth(NvmlDevice device, unsigned int *width)
{
    return answer(device, 2, "bus_width", width);
}

FAKE_EXPORT int nvmlDeviceGetMemoryInfo(NvmlDevice device, Memory *memory)
{
    Memory result{};
    if (answer(device, 3, "memory", &result.total) != kSuccess) {
        return kNotFound;
    }
    const std::string used = device_field(index_of(device), 4);
    result.used = used.empty() ? 0 : std::stoull(used);
    result.free = result.total - result.used;
    *memory = result;
    return kSuccess;
}

FAKE_EXPORT void fake_nvml_hold_calls()
{
    std::lock_guard lock(gate().mutex);
    gate().holding = true;
    gate().held = false;
}

FAKE_EXPORT void fake_nvml_wait_until_held()
{
    std::unique_lock lock(gate().mutex);
    gate().changed.wait(lock, [] { return gate().held; });
}

FAKE_EXPORT void fake_nvml_release_calls()
{
    std::lock_guard lock(gate().mutex);
    gate().holding = false;
    gate().changed.notify_all();
}
