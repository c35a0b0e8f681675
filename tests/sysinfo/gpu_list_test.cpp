#include "sysinfo/gpu_list.h"

#include "in_process_nvml.h"
#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

namespace nuv::sysinfo {
namespace {

using test::in_process_binding;
using test::in_process_nvml;

constexpr std::uint64_t GiB = kBytesPerGiB;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Tables with one architecture at 30 GB/s per GiB for every adapter named "Card".
GpuBandwidthEstimator card_tables(const test::TempFolder &folder)
{
    test::write_file(folder / "tables.json",
                     R"({"architectures":{"Card":{"coefficient":30,"patterns":["Card"]}}})");
    return GpuBandwidthEstimator::load({(folder / "tables.json").string()});
}

class GpuListTest : public ::testing::Test {
protected:
    void SetUp() override { in_process_nvml() = {}; }
    test::TempFolder folder;
    GpuBandwidthEstimator tables = card_tables(folder);
};

TEST(RankAdapter, DiscreteFlagAndScore)
{
    const struct {
        std::uint32_t vendor;
        std::uint64_t vram;
        bool discrete;
        std::int32_t score;
    } cases[] = {
        {kVendorAmd, 512 * MiB, false, 30},      {kVendorAmd, GiB, true, 1040},
        {kVendorIntel, 128 * MiB, true, 1010},   {kVendorIntel, 0, false, 10},
        {kVendorNvidia, 12 * GiB, true, 1170},   {kVendorAmd, 16 * GiB, true, 1190},
        {0x1AF4, 4 * GiB + 5 * MiB, true, 1040},
    };
    for (const auto &c : cases) {
        GpuInfo gpu = test::probed_adapter("", c.vendor, c.vram);
        rank_adapter(gpu, NvmlLibrary{});
        EXPECT_EQ(gpu.is_discrete, c.discrete) << std::hex << c.vendor << std::dec << " " << c.vram;
        EXPECT_EQ(gpu.score, c.score) << std::hex << c.vendor << std::dec << " " << c.vram;
        EXPECT_FALSE(gpu.has_nvml_support);
    }
}

TEST_F(GpuListTest, NvmlSupportOnlyForNvidiaWithInitialisedBinding)
{
    GpuInfo nvidia = test::probed_adapter("Card", kVendorNvidia, 8 * GiB);
    GpuInfo amd = test::probed_adapter("Card", kVendorAmd, 8 * GiB);
    rank_adapter(nvidia, in_process_binding());
    rank_adapter(amd, in_process_binding());
    EXPECT_TRUE(nvidia.has_nvml_support);
    EXPECT_FALSE(amd.has_nvml_support);

    NvmlLibrary failedInit = in_process_binding();
    failedInit.initialized = false;
    const auto gpus =
        build_gpu_list({test::probed_adapter("Card", kVendorNvidia, 8 * GiB)}, failedInit, tables);
    EXPECT_FALSE(gpus[0].has_nvml_support);
    EXPECT_TRUE(in_process_nvml().asked_indices.empty());
    EXPECT_DOUBLE_EQ(gpus[0].memory_bandwidth_gbs, 240.0);
}

TEST_F(GpuListTest, SortedByScoreWithTiesInEnumerationOrder)
{
    const auto gpus = build_gpu_list({test::probed_adapter("Intel first", kVendorIntel, 128 * MiB),
                                      test::probed_adapter("Card NVIDIA", kVendorNvidia, 12 * GiB),
                                      test::probed_adapter("Intel second", kVendorIntel, 128 * MiB),
                                      test::probed_adapter("AMD integrated", kVendorAmd, 512 * MiB)},
                                     NvmlLibrary{}, tables);
    ASSERT_EQ(gpus.size(), 4U);
    EXPECT_EQ(gpus[0].name, "Card NVIDIA");
    EXPECT_EQ(gpus[1].name, "Intel first");
    EXPECT_EQ(gpus[2].name, "Intel second");
    EXPECT_EQ(gpus[3].name, "AMD integrated");
    EXPECT_DOUBLE_EQ(gpus[0].memory_bandwidth_gbs, 360.0);
}

TEST_F(GpuListTest, NvmlIndexIsThePositionAmongNvidiaAdapters)
{
    in_process_nvml().devices[0] = {5001, 7001, 128}; // the 8 GiB card, enumerated first
    in_process_nvml().devices[1] = {405, 10501, 192}; // the 12 GiB card
    const auto gpus = build_gpu_list({test::probed_adapter("Card small", kVendorNvidia, 8 * GiB),
                                      test::probed_adapter("Card AMD", kVendorAmd, 16 * GiB),
                                      test::probed_adapter("Card big", kVendorNvidia, 12 * GiB)},
                                     in_process_binding(), tables);
    ASSERT_EQ(gpus.size(), 3U);
    EXPECT_EQ(gpus[0].name, "Card AMD");
    EXPECT_EQ(gpus[1].name, "Card big");
    EXPECT_EQ(gpus[2].name, "Card small");
    EXPECT_EQ(in_process_nvml().asked_indices, (std::vector<unsigned int>{1, 0}));
    EXPECT_FALSE(gpus[0].bandwidth_from_nvml);
    EXPECT_DOUBLE_EQ(gpus[0].memory_bandwidth_gbs, 480.0);
    EXPECT_TRUE(gpus[1].bandwidth_from_nvml);
    EXPECT_DOUBLE_EQ(gpus[1].memory_bandwidth_gbs, 504.048);
    EXPECT_DOUBLE_EQ(gpus[2].memory_bandwidth_gbs, 7001 * 2 * 128 * 0.125 / 1000);
}

TEST_F(GpuListTest, NvmlBandwidthPrefersMaximumClockAndFallsBackToTables)
{
    const struct {
        bool known;
        test::InProcessDevice device;
        bool from_nvml;
        double bandwidth;
    } cases[] = {
        {true, {405, 10501, 192}, true, 504.048}, // idle card: the maximum clock counts
        {true, {10501, 0, 192}, true, 504.048},   // no maximum: the current clock
        {true, {0, 0, 192}, false, 240.0},        // no clock at all: the tables
        {true, {10501, 10501, 0}, false, 240.0},  // no bus width: the tables
        {false, {}, false, 240.0},                // no device handle: the tables
    };
    for (const auto &c : cases) {
        in_process_nvml() = {};
        if (c.known) {
            in_process_nvml().devices[0] = c.device;
        }
        const auto gpus = build_gpu_list({test::probed_adapter("Card", kVendorNvidia, 8 * GiB)},
                                         in_process_binding(), tables);
        EXPECT_EQ(gpus[0].bandwidth_from_nvml, c.from_nvml)
            << c.device.clock_mhz << " " << c.device.max_clock_mhz;
        EXPECT_DOUBLE_EQ(gpus[0].memory_bandwidth_gbs, c.bandwidth) << c.device.clock_mhz;
    }
}

} // namespace
} // namespace nuv::sysinfo
