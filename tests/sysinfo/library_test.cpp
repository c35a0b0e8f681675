// The built vaq_sysinfo library, loaded by full path and called through its
// exports exactly as the application and system_check do.

#include "sysinfo/bandwidth_estimator.h"
#include "sysinfo/dynamic_library.h"
#include "sysinfo/sysinfo_library.h"

#include "sysinfo_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

namespace nuv::sysinfo {
namespace {

using Json = nlohmann::json;

// The library under test; the fixture further down copies it instead of loading it in place.
const std::filesystem::path kBuiltLibrary = test::build_tree_path(VAQ_SYSINFO_FILE);

struct LoadedLibrary {
    explicit LoadedLibrary(const std::filesystem::path &path)
        : library(path.string())
        , version(reinterpret_cast<GetLibraryVersionFn>(library.symbol(kVersionExport)))
        , report(reinterpret_cast<GetSystemCapabilitiesJsonFn>(library.symbol(kCapabilitiesExport)))
    {
    }

    // The two-call protocol of the callers; empty when it fails.
    std::string fetch() const
    {
        // The null buffer asks for the size to allocate, which has room for the terminating NUL.
        const std::int32_t size = report(nullptr, 0);
        if (size <= 0) {
            return {};
        }
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const std::int32_t length = report(buffer.data(), size);
        // The filling call returns the text's length without the NUL, so a good result lies
        // strictly below size. A result of size or more means that the text did not fit, for
        // instance because the report grew between the two calls.
        return length > 0 && length < size ? buffer.substr(0, static_cast<std::size_t>(length))
                                           : std::string();
    }

    // Has to stay ahead of the two pointers: members are initialised in the order of declaration,
    // and both pointers are looked up in it.
    DynamicLibrary library;
    GetLibraryVersionFn version;
    GetSystemCapabilitiesJsonFn report;
};

// A call with a buffer either fills it (text, NUL, the text's length) or
// leaves it untouched and returns a size larger than the buffer.
void expect_protocol_kept(const LoadedLibrary &lib, std::int32_t size)
{
    // The real buffer is far larger than the size passed on, so a write past the stated size lands
    // in memory the test owns and shows up as a changed '#'.
    std::string buffer(4096 * 16, '#');
    const std::int32_t result = lib.report(buffer.data(), size);
    ASSERT_GT(result, 0) << size;
    if (size > 0 && result < size) {
        EXPECT_EQ(buffer[static_cast<std::size_t>(result)], '\0') << size;
        EXPECT_EQ(std::strlen(buffer.c_str()), static_cast<std::size_t>(result)) << size;
        // Nothing may be written behind the NUL, even when the stated size would allow it, as with
        // needed + 100.
        EXPECT_EQ(buffer[static_cast<std::size_t>(result) + 1], '#') << size;
    } else {
        // A result equal to a positive size breaks the protocol: the text would fit but its NUL
        // would not. For zero and negative sizes a positive result is enough.
        EXPECT_TRUE(size <= 0 || result > size) << size << " -> " << result;
        EXPECT_EQ(buffer, std::string(buffer.size(), '#')) << size;
    }
}

TEST(VaqSysinfoLibrary, ExportsVersionAndReport)
{
    const LoadedLibrary lib(kBuiltLibrary);
    ASSERT_TRUE(lib.library) << kBuiltLibrary;
    ASSERT_NE(lib.version, nullptr);
    ASSERT_NE(lib.report, nullptr);
    EXPECT_STREQ(lib.version(), "1.0.0");
}

TEST(VaqSysinfoLibrary, BufferProtocol)
{
    const LoadedLibrary lib(kBuiltLibrary);
    const std::int32_t needed = lib.report(nullptr, 0);
    // More than 2, so that needed - 1 is a case of its own and not the size 1 again.
    ASSERT_GT(needed, 2);
    // -2147483647 - 1 is the smallest 32-bit value, written so because 2147483648 does not fit an
    // int. needed - 1 is one byte short and needed is the size the library itself asked for, so
    // the two lie on either side of the limit.
    for (const std::int32_t size : {0, -1, -2147483647 - 1, 1, needed - 1, needed, needed + 100}) {
        expect_protocol_kept(lib, size);
    }
}

TEST(VaqSysinfoLibrary, ReportHasEveryMemberWithItsType)
{
    const LoadedLibrary lib(kBuiltLibrary);
    const std::string text = lib.fetch();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const Json report = Json::parse(text);
    // Json keeps object members sorted by key, and dump() without an indent writes no blanks. The
    // text therefore survives the round trip unchanged only if the library wrote it in the same
    // form.
    EXPECT_EQ(report.dump(), text) << "compact and sorted";

    const Json &llm = report.at("capabilities").at("llm_server");
    for (const char *key : {"best_gpu_index", "recommended_gpu_layers", "recommended_threads"}) {
        EXPECT_TRUE(llm.at(key).is_number_integer()) << key;
    }
    // Fails if a whole number is written without its fraction: 21.0 parses as a float, 21 as an
    // integer.
    EXPECT_TRUE(llm.at("expected_tokens_per_sec").is_number_float());
    EXPECT_TRUE(llm.at("status").is_string());
    EXPECT_TRUE(llm.at("warnings").is_array());
    EXPECT_TRUE(report.at("capabilities").at("transcription").at("warnings").is_array());
    EXPECT_GT(report.at("cpu").at("logical_cores").get<int>(), 0);
    EXPECT_GT(report.at("memory").at("total_ram_bytes").get<std::uint64_t>(), 0U);
    EXPECT_TRUE(report.at("gpus").is_array());
    EXPECT_EQ(report.at("capabilities").size(), 2U);
    // The five are capabilities, cpu, gpus, memory and storage. The exact counts make a new
    // section fail here until the test is told about it.
    EXPECT_EQ(report.size(), 5U);

    const Json &storage = report.at("storage");
    ASSERT_FALSE(storage.empty());
    // Starts empty, so the first drive passes with any name that is not empty. The strict
    // comparison then proves ascending order and the absence of duplicates in one go.
    std::string previous;
    for (const Json &drive : storage) {
#ifdef _WIN32
        const std::string letter = drive.at("drive_letter").get<std::string>();
        EXPECT_EQ(letter.size(), 1U);
        EXPECT_LT(previous, letter);
        previous = letter;
        // The letter, the two sizes and is_ssd; a mount_point member would make it five.
        EXPECT_EQ(drive.size(), 4U);
#else
        EXPECT_EQ(drive.at("drive_letter"), "");
        const std::string mountPoint = drive.at("mount_point").get<std::string>();
        EXPECT_LT(previous, mountPoint);
        previous = mountPoint;
#endif
        EXPECT_LE(drive.at("free_space_bytes").get<std::uint64_t>(),
                  drive.at("total_space_bytes").get<std::uint64_t>());
        EXPECT_TRUE(drive.at("is_ssd").is_boolean());
    }
}

TEST(VaqSysinfoLibrary, VersionAndReportFromManyThreads)
{
    const LoadedLibrary lib(kBuiltLibrary);
    std::vector<std::thread> callers;
    // Sized before the threads start: each thread writes its own element and the vector is not
    // reallocated, so no lock is needed.
    std::vector<std::string> reports(4);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        callers.emplace_back([&lib, &reports, i] { reports[i] = lib.fetch(); });
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_STREQ(lib.version(), "1.0.0");
    }
    // The reports may be read only after the joins.
    for (std::thread &caller : callers) {
        caller.join();
    }
    for (const std::string &report : reports) {
        // An empty string is not valid JSON, so a failed fetch is caught here as well.
        EXPECT_TRUE(Json::accept(report)) << report;
    }
}

// Each case loads its own copy of the library, so the set-up of its first
// call runs again.
class LibraryCopyTest : public ::testing::Test {
protected:
    // The log variable and the current folder are set before a test loads its copy, because the
    // library looks at both during its first report. The work folder starts out empty, so a table
    // file is found there only if the test writes one.
    void SetUp() override
    {
        std::filesystem::create_directories(libraryFolder);
        std::filesystem::create_directories(workFolder);
        std::filesystem::copy_file(kBuiltLibrary, libraryFolder / kLibraryFileName);
        test::set_env(kLogFileVariable, log.string());
        previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(workFolder);
    }
    // Both settings belong to the whole process and would leak into later tests. The current
    // folder also has to be left before the temporary folder goes, as Windows does not delete a
    // folder in use.
    void TearDown() override
    {
        std::filesystem::current_path(previousFolder);
        test::unset_env(kLogFileVariable);
    }
    // A log file that was not created reads as an empty log.
    std::string logged() const { return test::read_file(log).value_or(""); }
    static std::string line(const std::string &message) { return message + test::kTextLineBreak; }

    // Declared first, since the paths below are built from it.
    test::TempFolder folder;
    std::filesystem::path libraryFolder = folder / "library";
    std::filesystem::path workFolder = folder / "work";
    std::filesystem::path log = folder / "log.txt";
    std::filesystem::path previousFolder;
};

TEST_F(LibraryCopyTest, TablesAreReadOnTheFirstCallNotAtLoad)
{
    test::write_file(workFolder / kTableFileName, "{}");
    const LoadedLibrary lib(libraryFolder / kLibraryFileName);
    ASSERT_TRUE(lib.library);
    EXPECT_STREQ(lib.version(), "1.0.0");
    // Neither loading nor asking for the version touches the tables; the size query on the next
    // line is what reads them.
    EXPECT_EQ(logged(), "");
    EXPECT_GT(lib.report(nullptr, 0), 0);
    EXPECT_EQ(logged(), line("[GpuBandwidthEstimator] Таблицы загружены успешно"));
    EXPECT_FALSE(lib.fetch().empty());
    // The two report calls inside fetch() add no second line, so the tables were read once.
    EXPECT_EQ(logged(), line("[GpuBandwidthEstimator] Таблицы загружены успешно"));
}

TEST_F(LibraryCopyTest, TableFileOfTheCurrentFolderComesFirst)
{
    test::write_file(workFolder / kTableFileName, "{}");
    // Broken on purpose: had this file been read, the log would hold a parse error instead of the
    // success line.
    test::write_file(libraryFolder / kTableFileName, "{");
    const LoadedLibrary lib(libraryFolder / kLibraryFileName);
    lib.report(nullptr, 0);
    EXPECT_EQ(logged(), line("[GpuBandwidthEstimator] Таблицы загружены успешно"));
}

TEST_F(LibraryCopyTest, TableFileBesideTheLibraryIsTheFallback)
{
    // The broken text is the evidence: a parse error can only come from a file that was found and
    // opened. The message is compared by its beginning, because what follows the error number is
    // the JSON library's wording.
    test::write_file(libraryFolder / kTableFileName, "{");
    const LoadedLibrary lib(libraryFolder / kLibraryFileName);
    lib.report(nullptr, 0);
    EXPECT_EQ(
        logged().rfind("[GpuBandwidthEstimator] Ошибка парсинга JSON: [json.exception.parse_error.101]", 0),
        0U)
        << logged();
}

TEST_F(LibraryCopyTest, NoTableFileAnywhere)
{
    const LoadedLibrary lib(libraryFolder / kLibraryFileName);
    // A missing table file costs a log line, not the report.
    EXPECT_FALSE(lib.fetch().empty());
    EXPECT_EQ(logged(), line("[GpuBandwidthEstimator] Не удалось открыть gpu_architectures.json"));
}

#ifndef _WIN32
// NVML is found through the dynamic linker's search path, here the fake's.
TEST_F(LibraryCopyTest, NvmlIsBoundOnceOnTheFirstCall)
{
    const std::filesystem::path nvmlLog = folder / "nvml.txt";
    // Set before the library is loaded, so that its first call already sees them.
    test::ScopedEnv nvmlLogFile("FAKE_NVML_LOG", nvmlLog.string());
    test::ScopedEnv initResult("FAKE_NVML_INIT_RESULT", "0");
    const LoadedLibrary lib(libraryFolder / kLibraryFileName);
    EXPECT_FALSE(std::filesystem::exists(nvmlLog));
    EXPECT_FALSE(lib.fetch().empty());
    EXPECT_EQ(test::read_file(nvmlLog), "init\n");
    EXPECT_FALSE(lib.fetch().empty());
    // Two fetches make four report calls, yet the log still holds the single init.
    EXPECT_EQ(test::read_file(nvmlLog), "init\n");
}
#endif

} // namespace
} // namespace nuv::sysinfo
