/*
 * Pins down the text that build_report_json makes of a SystemCapabilities record. One test
 * compares a filled record with the whole expected report, byte for byte; the others start from a
 * default record, change at most one part of it and look for the fragment that should result.
 * Every test builds its own record, so their order does not matter. A renamed, added or reordered
 * member breaks the full comparison first.
 */
#include "sysinfo/report_json.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nuv::sysinfo {
namespace {

// The values differ enough for swapped members to show in the output. is_mobile is left at its
// default, which the expected text has as false.
SystemCapabilities sample_capabilities()
{
    SystemCapabilities caps;
    // Filled by position, so the order of the struct's members matters: physical cores (8) come
    // before logical ones (16), the base frequency before the maximum.
    caps.cpu = {"Intel(R) Core(TM) i7", 8, 16, 3600, 5000, true, false, true, true, 8e10};
    caps.memory = {34359738368, 17179869184, 40802189312, 20401094656};
    GpuInfo gpu;
    gpu.name = "NVIDIA GeForce RTX 4070";
    // Appears in the report as the decimal 4318.
    gpu.vendor_id = 0x10DE;
    gpu.is_discrete = true;
    gpu.recommended_for_llm = true;
    gpu.dedicated_vram_bytes = 12878610432;
    gpu.shared_vram_bytes = 17112760320;
    gpu.vram_budget_bytes = 11811160064;
    gpu.current_vram_usage_bytes = 524288000;
    gpu.has_nvml_support = true;
    gpu.score = 1160;
    gpu.memory_bandwidth_gbs = 504.048;
    gpu.architecture = "NVIDIA Ada Lovelace";
    gpu.memory_type = "GDDR6X";
    gpu.bandwidth_from_nvml = true;
    caps.gpus.push_back(gpu);
    // Free space comes before total space. The empty last member leaves mount_point out of the
    // report altogether, rather than writing a null.
    caps.storage.push_back({"C", 53687091200, 511705088000, true, std::nullopt});
    caps.transcription.status = CapabilityStatus::ok;
    caps.llm_server.status = CapabilityStatus::minimal;
    caps.llm_server.warnings = {"Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"};
    caps.llm_server.recommended_gpu_layers = 99;
    caps.llm_server.recommended_threads = 8;
    caps.llm_server.best_gpu_index = 0;
    caps.llm_server.expected_tokens_per_sec = 21.002;
    caps.llm_server.recommended_mode = "fit_on";
    return caps;
}

TEST(ReportJson, WholeReportIsCompactSortedAndUnescaped)
{
    const std::string expected =
        R"({"capabilities":{"llm_server":{"best_gpu_index":0,"expected_tokens_per_sec":21.002,)"
        R"("recommended_gpu_layers":99,"recommended_mode":"fit_on","recommended_threads":8,"status":"minimal",)"
        R"j("warnings":["Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"]},)j"
        R"("transcription":{"status":"ok","warnings":[]}},)"
        R"("cpu":{"base_frequency_mhz":3600,"brand":"Intel(R) Core(TM) i7","estimated_flops":80000000000.0,)"
        R"("has_avx2":true,"has_avx512":false,"has_f16c":true,"has_fma":true,"logical_cores":16,)"
        R"("max_frequency_mhz":5000,"physical_cores":8},)"
        R"("gpus":[{"architecture":"NVIDIA Ada Lovelace","bandwidth_from_nvml":true,)"
        R"("current_vram_usage_bytes":524288000,"dedicated_vram_bytes":12878610432,"has_nvml_support":true,)"
        R"("is_discrete":true,"is_mobile":false,"memory_bandwidth_gbs":504.048,"memory_type":"GDDR6X",)"
        R"("name":"NVIDIA GeForce RTX 4070","recommended_for_llm":true,"score":1160,)"
        R"("shared_vram_bytes":17112760320,"vendor_id":4318,"vram_budget_bytes":11811160064}],)"
        R"("memory":{"available_page_file_bytes":20401094656,"available_ram_bytes":17179869184,)"
        R"("total_page_file_bytes":40802189312,"total_ram_bytes":34359738368},)"
        R"("storage":[{"drive_letter":"C","free_space_bytes":53687091200,"is_ssd":true,)"
        R"("total_space_bytes":511705088000}]})";
    EXPECT_EQ(build_report_json(sample_capabilities()), expected);
}

TEST(ReportJson, FreshRecordHasEveryMemberAndEmptyLists)
{
    const std::string report = build_report_json(SystemCapabilities{});
    EXPECT_NE(report.find(R"("gpus":[])"), std::string::npos);
    EXPECT_NE(report.find(R"("storage":[])"), std::string::npos);
    // -1 stands for no GPU, since 0 is a valid index.
    EXPECT_NE(report.find(R"("best_gpu_index":-1)"), std::string::npos);
    EXPECT_NE(report.find(R"("recommended_threads":1)"), std::string::npos);
    EXPECT_NE(report.find(R"("transcription":{"status":"none","warnings":[]})"), std::string::npos);
    EXPECT_NE(report.find(R"("estimated_flops":0.0)"), std::string::npos);
    EXPECT_EQ(report.find('\n'), std::string::npos);
    // Works because no default value contains a blank, so any blank found would come from the
    // layout.
    EXPECT_EQ(report.find(' '), std::string::npos);
}

TEST(ReportJson, RealsUseShortestRoundTripForm)
{
    // The shortest digits that read back as the same double. Whole values keep ".0" so that they
    // remain reals for a parser. The exponent form starts between 0.0001 and 0.00001 at the small
    // end, and between 5.76e13 and 1.28e15 at the large end.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.0, "0.0"},
        {360.0, "360.0"},
        {16.666666666666668, "16.666666666666668"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.28e15, "1.28e+15"},
        {5.76e13, "57600000000000.0"},
    };
    for (const auto &c : cases) {
        SystemCapabilities caps;
        caps.llm_server.expected_tokens_per_sec = c.value;
        const std::string report = build_report_json(caps);
        // The comma closes the number: without it, "0.0" would also be found at the start of
        // "0.0001". It is there because another member follows in sorted order.
        EXPECT_NE(report.find(std::string(R"("expected_tokens_per_sec":)") + c.text + ","), std::string::npos)
            << c.text << " in " << report;
    }
}

TEST(ReportJson, ControlCharactersAndQuotesAreEscaped)
{
    SystemCapabilities caps;
    caps.cpu.brand = "a\"b\\c\td\x01";
    EXPECT_NE(build_report_json(caps).find(R"("brand":"a\"b\\c\td\u0001")"), std::string::npos);
}

TEST(ReportJson, InvalidUtf8IsRejected)
{
    SystemCapabilities caps;
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain parenthesis and cannot continue it. The
    // call must throw rather than return a report with broken or replaced text.
    caps.cpu.brand = "\xC3\x28";
    EXPECT_ANY_THROW(build_report_json(caps));
}

TEST(ReportJson, LinuxDriveCarriesItsMountPoint)
{
    SystemCapabilities caps;
    // The counterpart of the drive in sample_capabilities(): with a value present, mount_point
    // appears between is_ssd and total_space_bytes, where sorting puts it.
    caps.storage.push_back({"", 10, 20, false, "/home"});
    EXPECT_NE(
        build_report_json(caps).find(R"("storage":[{"drive_letter":"","free_space_bytes":10,"is_ssd":false,)"
                                     R"("mount_point":"/home","total_space_bytes":20}])"),
        std::string::npos);
}

} // namespace
} // namespace nuv::sysinfo
