#include "sysinfo/cpu_brand.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuv::sysinfo {
namespace {

// The twelve brand registers holding `text` (at most 48 bytes), NUL-padded.
std::array<std::uint32_t, 12> registers_of(const char *text)
{
    std::array<std::uint32_t, 12> registers{};
    std::memcpy(registers.data(), text, std::min<std::size_t>(std::strlen(text), sizeof(registers)));
    return registers;
}

TEST(CpuBrand, FromCpuidRegisters)
{
    EXPECT_EQ(brand_from_cpuid(0x80000008, registers_of("       Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz")),
              "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");
    EXPECT_EQ(brand_from_cpuid(0x80000004, registers_of("AMD Ryzen 9 7950X 16-Core Processor            ")),
              "AMD Ryzen 9 7950X 16-Core Processor");
    // All 48 bytes used: the text still ends after them.
    EXPECT_EQ(brand_from_cpuid(0x80000004, registers_of("0123456789012345678901234567890123456789ABCDEFGH")),
              "0123456789012345678901234567890123456789ABCDEFGH");
    EXPECT_EQ(brand_from_cpuid(0x80000004, registers_of("\t \t ")), "");
    // Extended leaves that end before the last brand leaf.
    EXPECT_EQ(brand_from_cpuid(0x80000003, registers_of("Some CPU")), "");
    EXPECT_EQ(brand_from_cpuid(0x00000001, registers_of("Some CPU")), "");
}

TEST(CpuBrand, TrimBlanksOnlyTouchesBlanksAndTabs)
{
    EXPECT_EQ(trim_blanks(" \tAMD EPYC\t "), "AMD EPYC");
    EXPECT_EQ(trim_blanks("AMD\nEPYC\n"), "AMD\nEPYC\n");
    EXPECT_EQ(trim_blanks(""), "");
}

} // namespace
} // namespace nuv::sysinfo
