// system_check as a process: a copy of the program with a library beside it
// (a fake one driven by environment variables, or the real one), started
// from another folder.

#include "syscheck/report_check.h"
#include "syscheck/system_check_tool.h"
#include "sysinfo/sysinfo_library.h"

#include "run_program.h"
#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

namespace nuv::syscheck {
namespace {

namespace fs = std::filesystem;
using sysinfo::test::build_tree_path;
using sysinfo::test::ScopedEnv;

#ifdef _WIN32
constexpr char kProgramName[] = "system_check.exe";
#else
constexpr char kProgramName[] = "system_check";
#endif

class SystemCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(toolFolder);
        fs::create_directories(workFolder);
        fs::copy_file(build_tree_path(SYSTEM_CHECK_FILE), toolFolder / kProgramName);
    }

    void put_library(const char *built_file)
    {
        fs::copy_file(build_tree_path(built_file), toolFolder / sysinfo::kLibraryFileName);
    }

    // Runs the tool over a fake library that hands out `report`.
    int run_with_report(const std::string &report)
    {
        put_library(FAKE_SYSINFO_FILE);
        sysinfo::test::write_file(folder / "report.json", report);
        const ScopedEnv reportFile("FAKE_SYSINFO_REPORT_FILE", (folder / "report.json").string());
        return run();
    }

    int run() const { return test::run_program(toolFolder / kProgramName, workFolder); }
    std::optional<std::string> report_file() const
    {
        return sysinfo::test::read_file(toolFolder / kReportFileName);
    }

    sysinfo::test::TempFolder folder;
    fs::path toolFolder = folder / "tool";
    fs::path workFolder = folder / "work";
};

std::string report(const std::string &status, const std::string &warnings, const std::string &storage)
{
    return R"({"capabilities":{"llm_server":{"status":")" + status + R"(","warnings":)" + warnings
           + R"(}},"storage":)" + storage + "}";
}

const std::string k10And30GiB = R"([{"drive_letter":"C","free_space_bytes":10737418240},)"
                                R"({"drive_letter":"D","free_space_bytes":32212254720}])";

TEST_F(SystemCheckTest, ReadyLeavesAnEarlierReportUntouched)
{
    sysinfo::test::write_file(toolFolder / kReportFileName, "earlier run");
    EXPECT_EQ(run_with_report(report("ok", "[]", k10And30GiB)), 0);
    EXPECT_EQ(report_file(), "earlier run");
}

TEST_F(SystemCheckTest, ReportFileBytes)
{
    const struct {
        std::string report;
        int exit_code;
        std::string file;
    } cases[] = {
        {report("minimal", R"j(["Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"])j", k10And30GiB), 2,
         "Ожидаемая скорость ниже рекомендуемой (10-14 ток/сек)"},
        {report("ok", "[]", R"([{"free_space_bytes":10737418240}])"), 1,
         "Не найдено диска с 21+ ГБ свободного места"},
        {report("none", R"(["первое",7,"второе"])", "[]"), 1,
         "первое\r\nвторое\r\nНе найдено диска с 21+ ГБ свободного места"},
        {R"({"cpu":{}})", 1,
         "Ошибка обработки отчёта: [json.exception.type_error.306] cannot use value() with null"},
    };
    for (const auto &c : cases) {
        sysinfo::test::write_file(toolFolder / kReportFileName,
                                  "a much longer earlier report that must go away");
        fs::remove(toolFolder / sysinfo::kLibraryFileName);
        EXPECT_EQ(run_with_report(c.report), c.exit_code) << c.report;
        EXPECT_EQ(report_file(), c.file) << c.report;
    }
}

TEST_F(SystemCheckTest, LibraryFailures)
{
    const std::string loadFailed =
        std::string("Не удалось загрузить библиотеку проверки системы (") + sysinfo::kLibraryFileName + ").";
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report_file(), loadFailed);

    put_library(FAKE_SYSINFO_NO_EXPORT_FILE);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report_file(), "В библиотеке не найдена функция get_system_capabilities_json.");
    fs::remove(toolFolder / sysinfo::kLibraryFileName);

    const struct {
        const char *size;
        const char *fill;
        const char *line;
    } cases[] = {
        {"0", nullptr, "Библиотека вернула некорректный размер буфера."},
        {"-5", nullptr, "Библиотека вернула некорректный размер буфера."},
        {nullptr, "0", "Библиотека не смогла сформировать отчёт о системе."},
        {nullptr, "-1", "Библиотека не смогла сформировать отчёт о системе."},
        {"100", "100",
         "Библиотека не смогла сформировать отчёт о системе."}, // the text grew between the calls
        {"100", "150", "Библиотека не смогла сформировать отчёт о системе."},
    };
    for (const auto &c : cases) {
        std::optional<ScopedEnv> size, fill;
        if (c.size) {
            size.emplace("FAKE_SYSINFO_SIZE_RESULT", c.size);
        }
        if (c.fill) {
            fill.emplace("FAKE_SYSINFO_FILL_RESULT", c.fill);
        }
        fs::remove(toolFolder / sysinfo::kLibraryFileName);
        EXPECT_EQ(run_with_report(report("ok", "[]", k10And30GiB)), 1) << c.line;
        EXPECT_EQ(report_file(), c.line);
    }
}

TEST_F(SystemCheckTest, RealLibraryGivesAConsistentAnswer)
{
    put_library(VAQ_SYSINFO_FILE);
    const int exitCode = run();
    EXPECT_TRUE(exitCode == 0 || exitCode == 1 || exitCode == 2) << exitCode;
    // Every answer but "ready" comes with at least one reason.
    EXPECT_EQ(report_file().has_value(), exitCode != 0);
    if (const auto file = report_file()) {
        EXPECT_FALSE(file->empty());
        EXPECT_NE(file->substr(0, 3), "\xEF\xBB\xBF");
        EXPECT_NE(file->back(), '\n');
    }
}

} // namespace
} // namespace nuv::syscheck
