#include "sysinfo/cpu_brand.h"

#include <cstring>

namespace nuv::sysinfo {

std::string trim_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string brand_from_cpuid(std::uint32_t highest_extended_leaf,
                             const std::array<std::uint32_t, 12> &registers)
{
    if (highest_extended_leaf < kCpuidBrandLastLeaf) {
        return {};
    }
    char bytes[sizeof(registers) + 1] = {};
    std::memcpy(bytes, registers.data(), sizeof(registers));
    return trim_blanks(std::string_view(bytes));
}

} // namespace nuv::sysinfo
