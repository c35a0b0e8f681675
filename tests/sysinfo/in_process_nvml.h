#pragma once

// An NVML binding whose entry points are functions of the test itself: each
// device has its memory clocks and bus width (0 = the call fails), and every
// device index asked for is recorded.

#include "sysinfo/nvml_binding.h"

#include <map>
#include <vector>

namespace nuv::sysinfo::test {

struct InProcessDevice {
    unsigned int clock_mhz = 0;
    unsigned int max_clock_mhz = 0;
    unsigned int bus_width_bits = 0;
    unsigned long long total_memory = 0;
    unsigned long long used_memory = 0;
};

struct InProcessNvml {
    std::map<unsigned int, InProcessDevice> devices;
    std::vector<unsigned int> asked_indices;
};

// The one set of devices the entry points serve; tests reset it.
InProcessNvml &in_process_nvml();

// An initialised binding over in_process_nvml().
NvmlLibrary in_process_binding();

} // namespace nuv::sysinfo::test
