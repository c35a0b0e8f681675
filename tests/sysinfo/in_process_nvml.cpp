/*
 * Serves a process-wide table of described devices through functions shaped like NVML's, so that
 * code taking an NVML binding can run without a driver. in_process_binding() hands out the entry
 * points; fake_handle turns a device index into an opaque handle, and the queries turn that handle
 * back into the table entry. A test fills the table before it runs a probe and reads the recorded
 * indices afterwards, and since the table outlives the test, it has to be reset first.
 */
#include "in_process_nvml.h"

#include <cstdint>

namespace nuv::sysinfo::test {
namespace {

constexpr NvmlReturn kNvmlNotFound = 6;

NvmlReturn fake_init()
{
    return kNvmlSuccess;
}

const InProcessDevice *device_of(NvmlDevice device)
{
    // Undoes the + 1 of fake_handle: index 0 travels as handle 1, which keeps device 0 from
    // looking like a null handle.
    const auto index = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(device) - 1);
    const auto found = in_process_nvml().devices.find(index);
    return found == in_process_nvml().devices.end() ? nullptr : &found->second;
}

NvmlReturn fake_handle(unsigned int index, NvmlDevice *device)
{
    // Recorded before the lookup, so that requests for unknown devices show up too.
    in_process_nvml().asked_indices.push_back(index);
    if (!in_process_nvml().devices.count(index)) {
        return kNvmlNotFound;
    }
    *device = reinterpret_cast<NvmlDevice>(static_cast<std::uintptr_t>(index) + 1);
    return kNvmlSuccess;
}

NvmlReturn answer(unsigned int value, unsigned int *out)
{
    // A zero leaves *out unwritten, as a failing call would.
    if (value == 0) {
        return kNvmlNotFound;
    }
    *out = value;
    return kNvmlSuccess;
}

NvmlReturn fake_clock(NvmlDevice device, int clockType, unsigned int *clock)
{
    return clockType == kNvmlClockMem ? answer(device_of(device)->clock_mhz, clock) : kNvmlNotFound;
}

NvmlReturn fake_max_clock(NvmlDevice device, int clockType, unsigned int *clock)
{
    return clockType == kNvmlClockMem ? answer(device_of(device)->max_clock_mhz, clock) : kNvmlNotFound;
}

NvmlReturn fake_bus_width(NvmlDevice device, unsigned int *width)
{
    return answer(device_of(device)->bus_width_bits, width);
}

NvmlReturn fake_memory(NvmlDevice device, NvmlMemory *memory)
{
    const InProcessDevice *known = device_of(device);
    if (known->total_memory == 0) {
        return kNvmlNotFound;
    }
    *memory = {known->total_memory, known->total_memory - known->used_memory, known->used_memory};
    return kNvmlSuccess;
}

} // namespace

InProcessNvml &in_process_nvml()
{
    static InProcessNvml nvml;
    return nvml;
}

NvmlLibrary in_process_binding()
{
    NvmlLibrary nvml;
    nvml.init = fake_init;
    nvml.shutdown = fake_init;
    nvml.get_handle_by_index = fake_handle;
    nvml.get_clock_info = fake_clock;
    nvml.get_max_clock_info = fake_max_clock;
    nvml.get_memory_bus_width = fake_bus_width;
    nvml.get_memory_info = fake_memory;
    nvml.initialized = true;
    return nvml;
}

} // namespace nuv::sysinfo::test
