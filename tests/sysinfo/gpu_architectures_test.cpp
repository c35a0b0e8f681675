// The shipped gpu_architectures.json: adapter names as Windows and Linux
// report them map to the expected family.

#include "sysinfo/bandwidth_estimator.h"

#include <gtest/gtest.h>

namespace nuv::sysinfo {
namespace {

TEST(GpuArchitecturesFile, KnownAdapterNamesMapToTheirFamily)
{
    const auto tables = GpuBandwidthEstimator::load({NUV_GPU_TABLE_FILE});
    ASSERT_TRUE(tables.loaded());
    const struct {
        const char *name;
        const char *architecture;
        bool mobile;
    } cases[] = {
        // Windows (DXGI) names; the NVIDIA driver on Linux reports the same.
        {"NVIDIA GeForce RTX 5090", "NVIDIA Blackwell", false},
        {"NVIDIA GeForce RTX 5070 Ti", "NVIDIA Blackwell", false},
        {"NVIDIA GeForce RTX 4090", "NVIDIA Ada Lovelace", false},
        {"NVIDIA GeForce RTX 4070 Laptop GPU", "NVIDIA Ada Lovelace", true},
        {"NVIDIA GeForce RTX 3060", "NVIDIA Ampere", false},
        {"NVIDIA GeForce RTX 2080 SUPER", "NVIDIA Turing", false},
        {"NVIDIA GeForce GTX 1660 Ti", "NVIDIA Turing", false},
        {"NVIDIA GeForce GTX 1080 Ti", "NVIDIA Pascal", false},
        {"NVIDIA RTX A4000", "NVIDIA Ampere workstation", false},
        {"NVIDIA RTX 5000 Ada Generation", "NVIDIA Ada Generation workstation", false},
        {"NVIDIA RTX 2000 Ada Generation", "NVIDIA Ada Generation workstation", false},
        {"AMD Radeon RX 9070 XT", "AMD RDNA 4", false},
        {"AMD Radeon RX 7900 XTX", "AMD RDNA 3", false},
        {"AMD Radeon RX 7600M XT", "AMD RDNA 3", true},
        {"AMD Radeon RX 6800 XT", "AMD RDNA 2", false},
        {"AMD Radeon RX 6800S", "AMD RDNA 2", true},
        {"AMD Radeon RX 5700 XT", "AMD RDNA 1", false},
        {"Intel(R) Arc(TM) A770 Graphics", "Intel Xe-HPG Alchemist", false},
        {"Intel(R) Arc(TM) A370M Graphics", "Intel Xe-HPG Alchemist", true},
        {"Intel(R) Arc(TM) B580 Graphics", "Intel Xe2 Battlemage", false},
        // Linux names from the PCI id database and libdrm's amdgpu.ids.
        {"NVIDIA Corporation AD104 [GeForce RTX 4070]", "NVIDIA Ada Lovelace", false},
        {"NVIDIA Corporation AD106M [GeForce RTX 4070 Max-Q / Mobile]", "NVIDIA Ada Lovelace", true},
        {"NVIDIA Corporation GA102 [GeForce RTX 3090]", "NVIDIA Ampere", false},
        {"NVIDIA Corporation GA104GL [RTX A4000]", "NVIDIA Ampere workstation", false},
        {"NVIDIA Corporation GB202 [GeForce RTX 5090]", "NVIDIA Blackwell", false},
        {"AMD Radeon RX 7800 XT", "AMD RDNA 3", false},
        {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "AMD RDNA 2",
         false},
        {"Intel Corporation DG2 [Arc A770]", "Intel Xe-HPG Alchemist", false},
        {"Intel Corporation Battlemage G21 [Arc B580]", "Intel Xe2 Battlemage", false},
        // Integrated and unknown adapters have no family.
        {"Intel(R) UHD Graphics 770", "", false},
        {"Intel(R) Arc(TM) Graphics", "", false},
        {"AMD Radeon(TM) Graphics", "", false},
        {"Microsoft Basic Render Driver", "", false},
        {"NVIDIA GeForce GTX 470", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tables.match_architecture(c.name), c.architecture) << c.name;
        EXPECT_EQ(tables.match_mobile(c.name), c.mobile) << c.name;
    }
}

TEST(GpuArchitecturesFile, EveryFamilyHasAPositiveCoefficient)
{
    const auto tables = GpuBandwidthEstimator::load({NUV_GPU_TABLE_FILE});
    for (const ArchitectureEntry &entry : tables.architectures()) {
        EXPECT_GT(entry.coefficient, 0.0) << entry.name;
        EXPECT_FALSE(entry.patterns.empty()) << entry.name;
    }
    EXPECT_EQ(tables.match_memory_type("NVIDIA GeForce RTX 4090"), "GDDR6X");
    EXPECT_EQ(tables.match_memory_type("NVIDIA GeForce RTX 4060 Ti"), "GDDR6");
    EXPECT_EQ(tables.match_memory_type("NVIDIA GeForce RTX 5080"), "GDDR7");
}

} // namespace
} // namespace nuv::sysinfo
