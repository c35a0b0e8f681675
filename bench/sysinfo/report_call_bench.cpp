// Median time of one get_system_capabilities_json call of the built library,
// loaded by path as its callers load it. The first call (which also binds
// NVML and reads the table file) is timed apart.
// Run by hand: bench/sysinfo/report_call_bench [library path] [calls]

#include "sysinfo/dynamic_library.h"
#include "sysinfo/sysinfo_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_of_one_call(nuv::sysinfo::GetSystemCapabilitiesJsonFn report)
{
    const auto start = Clock::now();
    const std::int32_t size = report(nullptr, 0);
    const auto end = Clock::now();
    if (size <= 0) {
        std::fprintf(stderr, "the call failed: %d\n", size);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string path = argc > 1 ? argv[1] : VAQ_SYSINFO_FILE;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 101;
    const nuv::sysinfo::DynamicLibrary library(path);
    const auto report = reinterpret_cast<nuv::sysinfo::GetSystemCapabilitiesJsonFn>(
        library.symbol(nuv::sysinfo::kCapabilitiesExport));
    if (!report || calls < 1) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }

    const double first = milliseconds_of_one_call(report);
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        times.push_back(milliseconds_of_one_call(report));
    }
    std::sort(times.begin(), times.end());
    std::printf("get_system_capabilities_json over %d calls: median %.3f ms, min %.3f ms, max %.3f ms "
                "(first call %.3f ms)\n",
                calls, times[times.size() / 2], times.front(), times.back(), first);
    return 0;
}
