#include "sysinfo/bandwidth_estimator.h"

#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

namespace nuv::sysinfo {
namespace {

constexpr std::uint64_t GiB = kBytesPerGiB;
constexpr char kLoadedMessage[] = "[GpuBandwidthEstimator] Таблицы загружены успешно";
constexpr char kOpenFailedMessage[] = "[GpuBandwidthEstimator] Не удалось открыть gpu_architectures.json";
constexpr char kParseFailedPrefix[] = "[GpuBandwidthEstimator] Ошибка парсинга JSON: ";

// Loads tables from a file with the given text, the log going to log.txt.
class EstimatorTest : public ::testing::Test {
protected:
    GpuBandwidthEstimator load_text(const std::string &text)
    {
        test::write_file(folder / "tables.json", text);
        return GpuBandwidthEstimator::load({(folder / "tables.json").string()});
    }
    std::string log() const { return test::read_file(folder / "log.txt").value_or(""); }
    static std::string line(const std::string &message) { return message + test::kTextLineBreak; }

    test::TempFolder folder;
    test::ScopedEnv logFile{kLogFileVariable, (folder / "log.txt").string()};
};

GpuInfo adapter(const std::string &name, std::uint64_t vram)
{
    GpuInfo gpu;
    gpu.name = name;
    gpu.dedicated_vram_bytes = vram;
    return gpu;
}

TEST_F(EstimatorTest, EntriesAreTriedInNameOrder)
{
    const auto tables = load_text(R"({"architectures":{"B":{"coefficient":1,"patterns":["RTX 40"]},)"
                                  R"("A":{"coefficient":2,"patterns":["RTX"]}},)"
                                  R"("memory_types":{"Y":{"multiplier":1,"patterns":["40"]},)"
                                  R"("X":{"patterns":["4070"]}}})");
    EXPECT_TRUE(tables.loaded());
    EXPECT_EQ(tables.match_architecture("NVIDIA GeForce RTX 4070"), "A");
    EXPECT_EQ(tables.match_memory_type("NVIDIA GeForce RTX 4070"), "X");
    EXPECT_EQ(tables.match_architecture("rtx 4070"), "");
    EXPECT_EQ(log(), line(kLoadedMessage));
}

TEST_F(EstimatorTest, TableBandwidthFromCoefficientAndMobileFactor)
{
    const auto tables = load_text(R"({"architectures":{"Ada":{"coefficient":30,"patterns":["RTX 40"]},)"
                                  R"("Zero":{"coefficient":0,"patterns":["Zero"]},)"
                                  R"("None":{"patterns":["None"]},"Any":{"coefficient":5,"patterns":[""]}},)"
                                  R"("mobile_patterns":["Laptop"],"igpu_patterns":["UHD"]})");
    const struct {
        const char *name;
        std::uint64_t vram;
        const char *architecture;
        bool mobile;
        double bandwidth;
    } cases[] = {
        {"NVIDIA GeForce RTX 4070", 12 * GiB, "Ada", false, 360.0},
        {"NVIDIA GeForce RTX 4070 Laptop GPU", 12 * GiB, "Ada", true, 306.0},
        {"NVIDIA GeForce RTX 4060", 12 * GiB + GiB / 2, "Ada", false, 375.0},
        {"Zero", 12 * GiB, "Any", false, 60.0}, // "Any" sorts first and its empty pattern matches every name
    };
    for (const auto &c : cases) {
        GpuInfo gpu = adapter(c.name, c.vram);
        tables.estimate_bandwidth(gpu, std::nullopt, NvmlLibrary{});
        EXPECT_EQ(gpu.architecture, c.architecture) << c.name;
        EXPECT_EQ(gpu.is_mobile, c.mobile) << c.name;
        EXPECT_DOUBLE_EQ(gpu.memory_bandwidth_gbs, c.bandwidth) << c.name;
        EXPECT_FALSE(gpu.bandwidth_from_nvml);
    }
    EXPECT_EQ(tables.igpu_patterns(), std::vector<std::string>{"UHD"});
}

TEST_F(EstimatorTest, CoefficientZeroOrAbsentGivesNoBandwidth)
{
    const auto tables = load_text(R"({"architectures":{"Zero":{"coefficient":0,"patterns":["Zero"]},)"
                                  R"("None":{"patterns":["None"]}}})");
    for (const char *name : {"Zero", "None", "Unknown"}) {
        GpuInfo gpu = adapter(name, 16 * GiB);
        gpu.memory_bandwidth_gbs = 99.0;
        tables.estimate_bandwidth(gpu, std::nullopt, NvmlLibrary{});
        EXPECT_EQ(gpu.memory_bandwidth_gbs, 0.0) << name;
    }
}

TEST_F(EstimatorTest, MalformedTablesLogTheParserMessageAndCountAsEmpty)
{
    const struct {
        const char *text;
        const char *message_part;
    } cases[] = {
        {R"({"architectures":[{"coefficient":30}]})", "[json.exception.type_error.303]"},
        {R"({"architectures":{"A":{"coefficient":"30","patterns":["RTX"]}}})",
         "[json.exception.type_error.302]"},
        {R"({"architectures":{"A":{"coefficient":30,"patterns":["RTX",4]}}})",
         "[json.exception.type_error.302]"},
        {R"({"architectures":{"A":"RTX"}})", "[json.exception.type_error.306]"},
        {R"({"architectures":{"A":{"coefficient":30,"patterns":["RTX"]}},"mobile_patterns":[1]})",
         "[json.exception.type_error.302]"},
        {R"({"architectures":{"A":{"coefficient":30,"patterns":["RTX"]}}} // note)",
         "[json.exception.parse_error"},
        {"", "[json.exception.parse_error.101]"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(folder / "log.txt");
        const auto tables = load_text(c.text);
        EXPECT_FALSE(tables.loaded()) << c.text;
        EXPECT_EQ(tables.match_architecture("RTX 4070"), "") << c.text;
        EXPECT_FALSE(tables.match_mobile("RTX 4070")) << c.text;
        const std::string logged = log();
        EXPECT_EQ(logged.rfind(kParseFailedPrefix, 0), 0U) << logged;
        EXPECT_NE(logged.find(c.message_part), std::string::npos) << logged;
        EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
    }
}

TEST_F(EstimatorTest, RootWithoutTablesIsLoadedEmpty)
{
    for (const char *text : {"[]", "{}", "42", R"({"other":1})"}) {
        std::filesystem::remove(folder / "log.txt");
        const auto tables = load_text(text);
        EXPECT_TRUE(tables.loaded()) << text;
        EXPECT_TRUE(tables.architectures().empty());
        EXPECT_EQ(log(), line(kLoadedMessage)) << text;
    }
}

TEST_F(EstimatorTest, FirstCandidateThatOpensIsRead)
{
    test::write_file(folder / "second.json",
                     R"({"architectures":{"Second":{"coefficient":1,"patterns":[""]}}})");
    test::write_file(folder / "third.json",
                     R"({"architectures":{"Third":{"coefficient":1,"patterns":[""]}}})");
    const auto tables =
        GpuBandwidthEstimator::load({(folder / "missing.json").string(), (folder / "second.json").string(),
                                     (folder / "third.json").string()});
    EXPECT_EQ(tables.match_architecture("x"), "Second");

    // A candidate that opens but is malformed is not passed over.
    test::write_file(folder / "broken.json", "{");
    EXPECT_FALSE(
        GpuBandwidthEstimator::load({(folder / "broken.json").string(), (folder / "second.json").string()})
            .loaded());
}

TEST_F(EstimatorTest, NoTableFileLogsTheOpenFailure)
{
    const auto tables = GpuBandwidthEstimator::load({(folder / "missing.json").string()});
    EXPECT_FALSE(tables.loaded());
    EXPECT_EQ(log(), line(kOpenFailedMessage));

    GpuInfo gpu = adapter("NVIDIA GeForce RTX 4070", 12 * GiB);
    tables.estimate_bandwidth(gpu, std::nullopt, NvmlLibrary{});
    EXPECT_EQ(gpu.memory_bandwidth_gbs, 0.0);
    EXPECT_EQ(gpu.architecture, "");
    EXPECT_EQ(gpu.memory_type, "");
    EXPECT_FALSE(gpu.is_mobile);
}

TEST_F(EstimatorTest, LogLinesAreAppended)
{
    log_line("первая");
    log_line("second");
    EXPECT_EQ(log(), line("первая") + line("second"));
}

TEST(LogLine, UnsetOrUnwritableLogFileIsIgnored)
{
    test::TempFolder folder;
    test::unset_env(kLogFileVariable);
    log_line("dropped");
    {
        test::ScopedEnv logFile(kLogFileVariable, (folder / "missing" / "log.txt").string());
        log_line("dropped");
        EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

} // namespace
} // namespace nuv::sysinfo
