#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuv::sysinfo {

inline constexpr std::uint32_t kCpuidBrandFirstLeaf = 0x80000002;
inline constexpr std::uint32_t kCpuidBrandLastLeaf = 0x80000004;

// Blanks and tabs removed at both ends.
std::string trim_blanks(std::string_view text);

// The processor brand text from the three CPUID brand leaves, laid out as
// EAX, EBX, ECX, EDX of each: up to its first NUL, trimmed. Empty when the
// highest extended leaf does not reach the last brand leaf.
std::string brand_from_cpuid(std::uint32_t highest_extended_leaf,
                             const std::array<std::uint32_t, 12> &registers);

} // namespace nuv::sysinfo
