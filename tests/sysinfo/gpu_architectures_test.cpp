// The shipped gpu_architectures.json. Cards of the last three generations of
// each maker, named as the driver reports them, get from the table path the
// bandwidth, memory type and local-LLM verdict of their published figures;
// adapter names as Windows and Linux report them map to the expected family.

#include "sysinfo/bandwidth_estimator.h"
#include "sysinfo/verdicts.h"
#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuv::sysinfo {
namespace {

using Status = CapabilityStatus;

const GpuBandwidthEstimator &shipped_tables()
{
    static const GpuBandwidthEstimator tables = GpuBandwidthEstimator::load({NUV_GPU_TABLE_FILE});
    return tables;
}

GpuInfo card(const std::string &name, int vram_gib)
{
    GpuInfo gpu = test::probed_adapter(name, 0, static_cast<std::uint64_t>(vram_gib) * kBytesPerGiB);
    gpu.is_discrete = true;
    return gpu;
}

// The local-LLM verdict of a machine whose only adapter is `gpu`, with
// enough RAM that only the adapter decides.
Status llm_verdict(const GpuInfo &gpu)
{
    MemoryInfo memory;
    memory.total_ram_bytes = 64 * kBytesPerGiB;
    LlmServerCapability llm;
    assess_llm_server(CpuInfo{}, memory, {gpu}, llm);
    return llm.status;
}

// An estimate within this share of the published bandwidth counts as that
// bandwidth.
constexpr double kBandwidthTolerance = 0.02;

// One driver name for two memory sizes on one bus: a single coefficient
// cannot give both their (equal) published bandwidth; it keeps both verdicts.
constexpr char kSharedName[] =
    "one name for two memory sizes on one bus: one coefficient serves both, this figure is off";
// The same for 16 GB cards whose published bandwidth gives minimal: keeping
// the 8 GB card at minimal (a none verdict turns the local back-end off)
// makes the 16 GB card ok.
constexpr char kSharedNameVerdict[] = "one name for 8 and 16 GB on one bus: the coefficient that keeps the 8 "
                                      "GB card at minimal rates this one ok";
// A name that is the start of a name with another memory type: the type is
// left empty rather than wrong.
constexpr char kTypeUnknown[] = "";

struct PublishedCard {
    const char *name; // as the driver reports it
    int vram_gib;
    double bandwidth_gbs; // published by the maker
    Status verdict;       // what the published bandwidth and memory give
    const char *memory_type;
    // Why the table cannot give this card its published figures (a known
    // exception); its bandwidth is then not held to the published one.
    const char *exception = nullptr;
    // The verdict the table gives, where the exception changes it.
    std::optional<Status> table_verdict = std::nullopt;
};

constexpr Status none = Status::none;
constexpr Status minimal = Status::minimal;
constexpr Status ok = Status::ok;

const PublishedCard kPublishedCards[] = {
    // NVIDIA Blackwell.
    {"NVIDIA GeForce RTX 5090", 32, 1792, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5080", 16, 960, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5070 Ti", 16, 896, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5070", 12, 672, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5060 Ti", 16, 448, ok, "GDDR7", kSharedName},
    {"NVIDIA GeForce RTX 5060 Ti", 8, 448, minimal, "GDDR7", kSharedName},
    {"NVIDIA GeForce RTX 5060", 8, 448, minimal, "GDDR7"},
    // GDDR6, but the name starts the one of its GDDR7 laptop twin.
    {"NVIDIA GeForce RTX 5050", 8, 320, minimal, kTypeUnknown},
    {"NVIDIA GeForce RTX 5090 Laptop GPU", 24, 896, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5080 Laptop GPU", 16, 896, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5070 Ti Laptop GPU", 12, 672, ok, "GDDR7"},
    {"NVIDIA GeForce RTX 5070 Laptop GPU", 8, 384, minimal, "GDDR7"},
    {"NVIDIA GeForce RTX 5060 Laptop GPU", 8, 384, minimal, "GDDR7"},
    {"NVIDIA GeForce RTX 5050 Laptop GPU", 8, 384, minimal, "GDDR7"},
    {"NVIDIA RTX PRO 6000 Blackwell Workstation Edition", 96, 1792, ok, "GDDR7"},
    {"NVIDIA RTX PRO 6000 Blackwell Max-Q Workstation Edition", 96, 1792, ok, "GDDR7"},
    {"NVIDIA RTX PRO 5000 72GB Blackwell", 72, 1344, ok, "GDDR7"},
    {"NVIDIA RTX PRO 5000 Blackwell", 48, 1344, ok, "GDDR7"},
    {"NVIDIA RTX PRO 4500 Blackwell", 32, 896, ok, "GDDR7"},
    {"NVIDIA RTX PRO 4000 Blackwell", 24, 672, ok, "GDDR7"},
    {"NVIDIA RTX PRO 2000 Blackwell", 16, 288, minimal, "GDDR7"},
    {"NVIDIA RTX PRO 5000 Blackwell Generation Laptop GPU", 24, 896, ok, "GDDR7"},
    {"NVIDIA RTX PRO 4000 Blackwell Generation Laptop GPU", 16, 896, ok, "GDDR7"},
    {"NVIDIA RTX PRO 3000 Blackwell Generation Laptop GPU", 12, 672, ok, "GDDR7"},

    // NVIDIA Ada Lovelace.
    {"NVIDIA GeForce RTX 4090", 24, 1008, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4090 D", 24, 1008, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4080 SUPER", 16, 736, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4080", 16, 716.8, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4070 Ti SUPER", 16, 672, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4070 Ti", 12, 504, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4070 SUPER", 12, 504, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4070", 12, 504, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 4060 Ti", 16, 288, minimal, "GDDR6", kSharedNameVerdict, ok},
    {"NVIDIA GeForce RTX 4060 Ti", 8, 288, minimal, "GDDR6", kSharedName},
    {"NVIDIA GeForce RTX 4060", 8, 272, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 4090 Laptop GPU", 16, 576, ok, "GDDR6"},
    {"NVIDIA GeForce RTX 4080 Laptop GPU", 12, 432, ok, "GDDR6"},
    {"NVIDIA GeForce RTX 4070 Laptop GPU", 8, 256, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 4060 Laptop GPU", 8, 256, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 4050 Laptop GPU", 6, 192, none, "GDDR6"},
    {"NVIDIA RTX 6000 Ada Generation", 48, 960, ok, "GDDR6"},
    {"NVIDIA RTX 5880 Ada Generation", 48, 960, ok, "GDDR6"},
    {"NVIDIA RTX 5000 Ada Generation", 32, 576, ok, "GDDR6"},
    {"NVIDIA RTX 4500 Ada Generation", 24, 432, ok, "GDDR6"},
    {"NVIDIA RTX 4000 Ada Generation", 20, 360, ok, "GDDR6"},
    {"NVIDIA RTX 4000 SFF Ada Generation", 20, 280, minimal, "GDDR6"},
    {"NVIDIA RTX 2000 Ada Generation", 16, 224, none, "GDDR6"},
    {"NVIDIA RTX 2000E Ada Generation", 16, 224, none, "GDDR6"},
    {"NVIDIA RTX 5000 Ada Generation Laptop GPU", 16, 576, ok, "GDDR6"},
    {"NVIDIA RTX 4000 Ada Generation Laptop GPU", 12, 432, ok, "GDDR6"},
    {"NVIDIA RTX 3500 Ada Generation Laptop GPU", 12, 432, ok, "GDDR6"},
    {"NVIDIA RTX 3000 Ada Generation Laptop GPU", 8, 256, minimal, "GDDR6"},
    {"NVIDIA RTX 2000 Ada Generation Laptop GPU", 8, 256, minimal, "GDDR6"},
    {"NVIDIA RTX 1000 Ada Generation Laptop GPU", 6, 192, none, "GDDR6"},
    {"NVIDIA RTX 500 Ada Generation Laptop GPU", 4, 128, none, "GDDR6"},

    // NVIDIA Ampere.
    {"NVIDIA GeForce RTX 3090 Ti", 24, 1008, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 3090", 24, 936, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 3080 Ti", 12, 912, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 3080", 12, 912, ok, "GDDR6X"},
    {"NVIDIA GeForce RTX 3080", 10, 760, minimal, "GDDR6X"},
    {"NVIDIA GeForce RTX 3070 Ti", 8, 608, minimal, "GDDR6X"},
    // GDDR6, but the name starts the one of the GDDR6X RTX 3070 Ti.
    {"NVIDIA GeForce RTX 3070", 8, 448, minimal, kTypeUnknown},
    {"NVIDIA GeForce RTX 3060 Ti", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 3060", 12, 360, ok, "GDDR6"},
    {"NVIDIA GeForce RTX 3060", 8, 240, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3050", 8, 224, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3050", 6, 168, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3080 Ti Laptop GPU", 16, 512, ok, "GDDR6"},
    {"NVIDIA GeForce RTX 3080 Laptop GPU", 16, 448, ok, "GDDR6", kSharedName},
    {"NVIDIA GeForce RTX 3080 Laptop GPU", 8, 448, minimal, "GDDR6", kSharedName},
    {"NVIDIA GeForce RTX 3070 Ti Laptop GPU", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 3070 Laptop GPU", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 3060 Laptop GPU", 6, 336, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3050 Ti Laptop GPU", 4, 192, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3050 Laptop GPU", 4, 192, none, "GDDR6"},
    {"NVIDIA GeForce RTX 3050 6GB Laptop GPU", 6, 168, none, "GDDR6"},
    {"NVIDIA GeForce RTX 2050", 4, 112, none, "GDDR6"},
    {"NVIDIA RTX A6000", 48, 768, ok, "GDDR6"},
    {"NVIDIA RTX A5500", 24, 768, ok, "GDDR6"},
    {"NVIDIA RTX A5000", 24, 768, ok, "GDDR6"},
    {"NVIDIA RTX A4500", 20, 640, ok, "GDDR6"},
    {"NVIDIA RTX A4000", 16, 448, ok, "GDDR6"},
    {"NVIDIA RTX A2000 12GB", 12, 288, minimal, "GDDR6"},
    {"NVIDIA RTX A2000", 6, 288, none, "GDDR6"},
    {"NVIDIA RTX A1000", 8, 192, none, "GDDR6"},
    {"NVIDIA RTX A400", 4, 96, none, "GDDR6"},
    {"NVIDIA RTX A5500 Laptop GPU", 16, 512, ok, "GDDR6"},
    {"NVIDIA RTX A5000 Laptop GPU", 16, 448, ok, "GDDR6"},
    {"NVIDIA RTX A4500 Laptop GPU", 16, 512, ok, "GDDR6"},
    {"NVIDIA RTX A4000 Laptop GPU", 8, 384, minimal, "GDDR6"},
    {"NVIDIA RTX A3000 12GB Laptop GPU", 12, 336, minimal, "GDDR6"},
    {"NVIDIA RTX A3000 Laptop GPU", 6, 264, none, "GDDR6"},
    {"NVIDIA RTX A2000 8GB Laptop GPU", 8, 224, none, "GDDR6"},
    {"NVIDIA RTX A2000 Laptop GPU", 4, 224, none, "GDDR6"},
    {"NVIDIA RTX A1000 6GB Laptop GPU", 6, 168, none, "GDDR6"},
    {"NVIDIA RTX A1000 Laptop GPU", 4, 224, none, "GDDR6"},
    {"NVIDIA RTX A500 Laptop GPU", 4, 112, none, "GDDR6"},

    // NVIDIA Turing: the TITAN and Quadro RTX cards and the GeForce RTX 20.
    {"NVIDIA TITAN RTX", 24, 672, ok, "GDDR6"},
    {"Quadro RTX 8000", 48, 672, ok, "GDDR6"},
    {"Quadro RTX 6000", 24, 672, ok, "GDDR6"},
    {"Quadro RTX 5000", 16, 448, ok, "GDDR6"},
    {"Quadro RTX 4000", 8, 416, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2080 Ti", 11, 616, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2080 SUPER", 8, 496, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2080", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2070 SUPER", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2060 SUPER", 8, 448, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2060", 12, 336, minimal, "GDDR6"},
    {"NVIDIA GeForce RTX 2060", 6, 336, none, "GDDR6", kSharedName},

    // AMD RDNA 4.
    {"AMD Radeon RX 9070 XT", 16, 640, ok, "GDDR6"},
    {"AMD Radeon RX 9070", 16, 640, ok, "GDDR6"},
    {"AMD Radeon RX 9070 GRE", 12, 432, ok, "GDDR6"},
    {"AMD Radeon RX 9060 XT", 16, 320, minimal, "GDDR6", kSharedNameVerdict, ok},
    {"AMD Radeon RX 9060 XT", 8, 320, minimal, "GDDR6", kSharedName},
    {"AMD Radeon AI PRO R9700", 32, 640, ok, "GDDR6"},

    // AMD RDNA 3.
    {"AMD Radeon RX 7900 XTX", 24, 960, ok, "GDDR6"},
    {"AMD Radeon RX 7900 XT", 20, 800, ok, "GDDR6"},
    {"AMD Radeon RX 7900 GRE", 16, 576, ok, "GDDR6"},
    {"AMD Radeon RX 7800 XT", 16, 624, ok, "GDDR6"},
    {"AMD Radeon RX 7700 XT", 12, 432, ok, "GDDR6"},
    {"AMD Radeon RX 7600 XT", 16, 288, minimal, "GDDR6"},
    {"AMD Radeon RX 7600", 8, 288, minimal, "GDDR6"},
    {"AMD Radeon RX 7900M", 16, 576, ok, "GDDR6"},
    {"AMD Radeon RX 7800M", 12, 432, ok, "GDDR6"},
    {"AMD Radeon RX 7700S", 8, 288, minimal, "GDDR6"},
    {"AMD Radeon RX 7600S", 8, 256, minimal, "GDDR6"},
    {"AMD Radeon RX 7600M XT", 8, 288, minimal, "GDDR6"},
    {"AMD Radeon RX 7600M", 8, 256, minimal, "GDDR6"},
    {"AMD Radeon PRO W7900", 48, 864, ok, "GDDR6"},
    {"AMD Radeon PRO W7800 48GB", 48, 864, ok, "GDDR6"},
    {"AMD Radeon PRO W7800", 32, 576, ok, "GDDR6"},
    {"AMD Radeon PRO W7700", 16, 576, ok, "GDDR6"},
    {"AMD Radeon PRO W7600", 8, 288, minimal, "GDDR6"},
    {"AMD Radeon PRO W7500", 8, 172.8, none, "GDDR6"},

    // AMD RDNA 2.
    {"AMD Radeon RX 6950 XT", 16, 576, ok, "GDDR6"},
    {"AMD Radeon RX 6900 XT", 16, 512, ok, "GDDR6"},
    {"AMD Radeon RX 6800 XT", 16, 512, ok, "GDDR6"},
    {"AMD Radeon RX 6800", 16, 512, ok, "GDDR6"},
    {"AMD Radeon RX 6750 XT", 12, 432, ok, "GDDR6"},
    {"AMD Radeon RX 6700 XT", 12, 384, ok, "GDDR6"},
    {"AMD Radeon RX 6700", 10, 320, minimal, "GDDR6"},
    {"AMD Radeon RX 6650 XT", 8, 280, minimal, "GDDR6"},
    {"AMD Radeon RX 6600 XT", 8, 256, minimal, "GDDR6"},
    {"AMD Radeon RX 6600", 8, 224, none, "GDDR6"},
    {"AMD Radeon RX 6500 XT", 8, 144, none, "GDDR6"},
    {"AMD Radeon RX 6500 XT", 4, 144, none, "GDDR6", kSharedName},
    {"AMD Radeon RX 6400", 4, 128, none, "GDDR6"},
    {"AMD Radeon RX 6850M XT", 12, 432, ok, "GDDR6"},
    {"AMD Radeon RX 6800M", 12, 384, ok, "GDDR6"},
    {"AMD Radeon RX 6700M", 10, 320, minimal, "GDDR6"},
    {"AMD Radeon RX 6650M XT", 8, 256, minimal, "GDDR6"},
    {"AMD Radeon RX 6650M", 8, 224, none, "GDDR6"},
    {"AMD Radeon RX 6600M", 8, 224, none, "GDDR6"},
    {"AMD Radeon RX 6550M", 4, 144, none, "GDDR6"},
    {"AMD Radeon RX 6500M", 4, 144, none, "GDDR6"},
    {"AMD Radeon RX 6800S", 8, 256, minimal, "GDDR6"},
    {"AMD Radeon RX 6700S", 8, 224, none, "GDDR6"},
    {"AMD Radeon RX 6600S", 4, 224, none, "GDDR6"},
    {"AMD Radeon PRO W6800", 32, 512, ok, "GDDR6"},
    {"AMD Radeon PRO W6600", 8, 224, none, "GDDR6"},
    {"AMD Radeon PRO W6400", 4, 128, none, "GDDR6"},
    {"AMD Radeon PRO W6600M", 8, 224, none, "GDDR6"},

    // AMD RDNA 1, Vega and Polaris.
    {"AMD Radeon RX 5700 XT", 8, 448, minimal, "GDDR6"},
    {"AMD Radeon RX 5700", 8, 448, minimal, "GDDR6"},
    {"AMD Radeon RX 5600 XT", 6, 336, none, "GDDR6"},
    {"AMD Radeon RX 5500 XT", 8, 224, none, "GDDR6"},
    {"AMD Radeon RX 5500 XT", 4, 224, none, "GDDR6", kSharedName},
    {"AMD Radeon RX 5700M", 8, 384, minimal, "GDDR6"},
    {"AMD Radeon RX 5600M", 6, 288, none, "GDDR6"},
    {"AMD Radeon RX 5500M", 4, 224, none, "GDDR6"},
    {"AMD Radeon RX 5300M", 3, 168, none, "GDDR6"},
    {"AMD Radeon Pro W5700", 8, 448, minimal, "GDDR6"},
    {"AMD Radeon Pro W5500", 8, 224, none, "GDDR6"},
    {"AMD Radeon VII", 16, 1024, ok, "HBM2"},
    {"AMD Radeon Pro VII", 16, 1024, ok, "HBM2"},
    {"Radeon Vega Frontier Edition", 16, 483.8, ok, "HBM2"},
    {"AMD Radeon RX Vega 64", 8, 483.8, minimal, "HBM2"},
    {"AMD Radeon RX Vega 56", 8, 409.6, minimal, "HBM2"},
    // The name older drivers give both: the table holds the Vega 56 figure.
    {"Radeon RX Vega", 8, 409.6, minimal, "HBM2"},
    {"Radeon RX Vega", 8, 483.8, minimal, "HBM2", "one name for the Vega 56 and the faster Vega 64"},
    {"Radeon RX 590 Series", 8, 256, minimal, "GDDR5"},
    {"Radeon RX 580 Series", 8, 256, minimal, "GDDR5"},
    {"Radeon RX 580 Series", 4, 256, none, "GDDR5", kSharedName},
    {"Radeon RX 570 Series", 8, 224, none, "GDDR5"},
    {"Radeon (TM) RX 480 Graphics", 8, 256, minimal, "GDDR5"},
    {"Radeon (TM) RX 470 Graphics", 8, 224, none, "GDDR5"},

    // Intel.
    {"Intel(R) Arc(TM) B580 Graphics", 12, 456, ok, "GDDR6"},
    {"Intel(R) Arc(TM) B570 Graphics", 10, 380, minimal, "GDDR6"},
    {"Intel(R) Arc(TM) Pro B60 Graphics", 24, 456, ok, "GDDR6"},
    {"Intel(R) Arc(TM) Pro B50 Graphics", 16, 224, none, "GDDR6"},
    {"Intel(R) Arc(TM) A770 Graphics", 16, 560, ok, "GDDR6"},
    {"Intel(R) Arc(TM) A770 Graphics", 8, 512, minimal, "GDDR6", kSharedName},
    {"Intel(R) Arc(TM) A750 Graphics", 8, 512, minimal, "GDDR6"},
    {"Intel(R) Arc(TM) A580 Graphics", 8, 512, minimal, "GDDR6"},
    {"Intel(R) Arc(TM) A380 Graphics", 6, 186, none, "GDDR6"},
    {"Intel(R) Arc(TM) A310 Graphics", 4, 124, none, "GDDR6"},
    {"Intel(R) Arc(TM) Pro A60 Graphics", 12, 384, ok, "GDDR6"},
    {"Intel(R) Arc(TM) A770M Graphics", 16, 512, ok, "GDDR6"},
    {"Intel(R) Arc(TM) A730M Graphics", 12, 336, minimal, "GDDR6"},
    {"Intel(R) Arc(TM) A570M Graphics", 8, 224, none, "GDDR6"},
    {"Intel(R) Arc(TM) A550M Graphics", 8, 224, none, "GDDR6"},
    {"Intel(R) Arc(TM) A370M Graphics", 4, 112, none, "GDDR6"},
    {"Intel(R) Arc(TM) A350M Graphics", 4, 96, none, "GDDR6"},
    {"Intel(R) Iris(R) Xe MAX Graphics", 4, 68.3, none, "LPDDR4X"},
};

TEST(GpuArchitecturesFile, CardsGetTheBandwidthTypeAndVerdictOfTheirPublishedFigures)
{
    ASSERT_TRUE(shipped_tables().loaded());
    for (const PublishedCard &c : kPublishedCards) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.vram_gib) + " GB");

        // The row itself: its published figures give its verdict.
        GpuInfo published = card(c.name, c.vram_gib);
        published.memory_bandwidth_gbs = c.bandwidth_gbs;
        EXPECT_EQ(llm_verdict(published), c.verdict);

        GpuInfo gpu = card(c.name, c.vram_gib);
        shipped_tables().estimate_bandwidth(gpu, std::nullopt, NvmlLibrary{});
        EXPECT_FALSE(gpu.architecture.empty());
        EXPECT_EQ(gpu.memory_type, c.memory_type);
        EXPECT_EQ(llm_verdict(gpu), c.table_verdict.value_or(c.verdict)) << (c.exception ? c.exception : "");
        if (!c.exception) {
            EXPECT_NEAR(gpu.memory_bandwidth_gbs, c.bandwidth_gbs, c.bandwidth_gbs * kBandwidthTolerance);
        }
    }
}

TEST(GpuArchitecturesFile, AdapterNamesMapToTheirFamily)
{
    const struct {
        const char *name;
        const char *family; // the start of the architecture name; empty: none
        bool mobile;
    } cases[] = {
        // Names that an earlier table gave to the wrong family.
        {"Quadro RTX 5000", "NVIDIA Turing", false},
        {"Quadro RTX 4000", "NVIDIA Turing", false},
        {"NVIDIA RTX 5000 Ada Generation", "NVIDIA Ada Lovelace", false},
        {"NVIDIA RTX 2000 Ada Generation Laptop GPU", "NVIDIA Ada Lovelace", true},
        {"NVIDIA RTX PRO 6000 Blackwell Max-Q Workstation Edition", "NVIDIA Blackwell", false},
        {"NVIDIA GeForce RTX 2050", "NVIDIA Ampere", false},
        {"NVIDIA GeForce GTX 1080 Ti", "NVIDIA Pascal", false},
        {"NVIDIA GeForce GTX 1660 Ti", "NVIDIA Turing", false},
        {"NVIDIA GeForce RTX 2080 with Max-Q Design", "NVIDIA Turing", true},
        // Names the table does not list fall to their family.
        {"NVIDIA GeForce RTX 5090 D v2", "NVIDIA Blackwell", false},
        {"NVIDIA RTX PRO 1000 Blackwell Generation Laptop GPU", "NVIDIA Blackwell", true},
        {"AMD Radeon RX 7650 GRE", "AMD RDNA 3", false},
        {"AMD Radeon RX 6750 GRE 10GB", "AMD RDNA 2", false},
        {"Intel(R) Arc(TM) Pro A50 Graphics", "Intel Xe-HPG Alchemist", false},
        // Linux names from the PCI id database and libdrm's amdgpu.ids.
        {"NVIDIA Corporation AD104 [GeForce RTX 4070]", "NVIDIA Ada Lovelace", false},
        {"NVIDIA Corporation AD106M [GeForce RTX 4070 Max-Q / Mobile]", "NVIDIA Ada Lovelace", true},
        {"NVIDIA Corporation GA102 [GeForce RTX 3090]", "NVIDIA Ampere", false},
        {"NVIDIA Corporation GA104GL [RTX A4000]", "NVIDIA Ampere", false},
        {"NVIDIA Corporation GB202 [GeForce RTX 5090]", "NVIDIA Blackwell", false},
        {"NVIDIA Corporation TU102GL [Quadro RTX 6000/8000]", "NVIDIA Turing", false},
        {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "AMD RDNA 2",
         false},
        {"Intel Corporation DG2 [Arc A770]", "Intel Xe-HPG Alchemist", false},
        {"Intel Corporation DG2 [Arc A770M]", "Intel Xe-HPG Alchemist", true},
        {"Intel Corporation Battlemage G21 [Arc B580]", "Intel Xe2 Battlemage", false},
        // Integrated and unknown adapters have no family.
        {"Intel(R) UHD Graphics 770", "", false},
        {"Intel(R) Arc(TM) Graphics", "", false},
        {"Intel(R) Arc(TM) 140V GPU (16GB)", "", false},
        {"Intel(R) Iris(R) Xe Graphics", "", false},
        {"AMD Radeon(TM) Graphics", "", false},
        {"AMD Radeon 780M Graphics", "", true},
        {"AMD Radeon(TM) RX Vega 11 Graphics", "", false},
        {"Radeon RX 640", "", false},
        {"Microsoft Basic Render Driver", "", false},
        {"NVIDIA GeForce GTX 470", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string architecture = shipped_tables().match_architecture(c.name);
        const std::string family = c.family;
        if (family.empty()) {
            EXPECT_EQ(architecture, "");
            EXPECT_EQ(shipped_tables().match_memory_type(c.name), "");
        } else {
            EXPECT_TRUE(architecture == family || architecture.rfind(family + " (", 0) == 0) << architecture;
        }
        EXPECT_EQ(shipped_tables().match_mobile(c.name), c.mobile);
    }
}

TEST(GpuArchitecturesFile, EveryEntryHasAPositiveCoefficientAndPatterns)
{
    for (const ArchitectureEntry &entry : shipped_tables().architectures()) {
        EXPECT_GT(entry.coefficient, 0.0) << entry.name;
        EXPECT_FALSE(entry.patterns.empty()) << entry.name;
    }
}

} // namespace
} // namespace nuv::sysinfo
