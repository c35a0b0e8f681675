/*
 * Checks the verdict drawn from a computer's capability report: a status, a list of warnings and a
 * rule about free room on the disk that holds the storage. The first half hands JSON reports and
 * locations straight to evaluateCapabilityReport and checks how a location is derived from a path.
 * The second half runs checkSystemCapabilities from end to end against a library file copied into
 * a temporary program folder. Those tests install the library and write its report before they
 * call check(). A result without a value means no verdict and is kept apart from the status
 * "none", which is a verdict.
 */
#include "shell/system_capabilities.h"
#include "shell_test_support.h"

#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QFile>

#include <limits>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;
using Json = nlohmann::json;

// The LL suffix makes the product, and multiples such as 500 * kGiB, 64-bit; a 32-bit int would
// overflow from 2 GiB on.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// Wraps the two halves of a report in the outer layers that the evaluation expects, with
// llm_server inside "capabilities" and "storage" beside it at the top.
QByteArray reportOf(const Json &llmServer, const Json &storage)
{
    Json report = Json::object(
        {{"capabilities",
          Json::object({{"llm_server", llmServer}, {"transcription", Json::object({{"status", "ok"}})}})}});
    // A null storage leaves the key out instead of writing "storage": null, so cases that pass
    // Json() describe a report that says nothing about disks.
    if (!storage.is_null())
        report["storage"] = storage;
    return QByteArray::fromStdString(report.dump());
}

// The free space is a Json so that a case can give it any type. The text "99999999999" would be
// enough as a number but must count as no room, while the float 3.0e10 passes.
// 18446744073709551616.0 is exactly 2^64, one past the range; 18446744073709549568.0 is 2^64 -
// 2048, the largest double below it.
Json drive(const char *letter, Json freeBytes)
{
    return Json::object({{"drive_letter", letter}, {"free_space_bytes", freeBytes}});
}

// An entry as Linux reports it: the letter is there but empty, and the mount point identifies the
// disk. For /home/ivan/.NUV_vudozorad the cases expect /home with its 2 GiB to decide, although /
// and /home2 have 500 GiB; /home2/x does not lie under /home, since whole path parts must match.
Json mount(const char *mountPoint, Json freeBytes)
{
    return Json::object({{"drive_letter", ""}, {"mount_point", mountPoint}, {"free_space_bytes", freeBytes}});
}

const StorageLocation kDriveC{StorageLocation::Kind::Drive, QStringLiteral("C")};
const StorageLocation kDriveD{StorageLocation::Kind::Drive, QStringLiteral("D")};

// One row of the table: a report and a storage location go in, a status and the warnings in their
// order come out. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct ReportCase {
    const char *name;
    QByteArray report;
    StorageLocation storage;
    QString status;
    QStringList warnings;
};

// GoogleTest finds this overload by the argument's type; without it a failure would print the case
// as raw bytes.
void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

class EvaluateReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(EvaluateReportTest, GivesTheVerdict)
{
    const ReportCase &c = GetParam();
    const auto result = evaluateCapabilityReport(c.report, c.storage);
    // Stops here when there is no verdict, because the lines below dereference the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->warnings, c.warnings);
}

// Carries a warning of its own, so that a case can show it standing before the disk's warning, as
// in driveMissing.
const Json kMinimal = Json::object({{"status", "minimal"}, {"warnings", Json::array({"Мало памяти"})}});
const Json kOk = Json::object({{"status", "ok"}, {"warnings", Json::array()}});

// The limit is 21 * 2^30 = 22,548,578,304 bytes and is inclusive: exactly that much keeps "ok",
// one byte less gives "none" and this warning.
const QString kShortOnC = QStringLiteral("Недостаточно свободного места на диске C (требуется 21+ ГБ)");

StorageLocation folder(const char *path)
{
    return {StorageLocation::Kind::Folder, QString::fromUtf8(path)};
}

// Several entries for one disk are alternatives: with C at 1 GiB and again at 40 GiB, past an
// entry that is no object, the verdict stays "ok". A disk absent from the list turns the status to
// "none", but a missing or malformed list, or a location of no kind, switches the room rule off.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateReportTest,
    testing::Values(
        ReportCase{"minimalWithSpace",
                   reportOf(kMinimal, Json::array({drive("C", 5 * kGiB), drive("D", 30 * kGiB)})),
                   kDriveD,
                   "minimal",
                   {"Мало памяти"}},
        ReportCase{"okShortOfSpace",
                   reportOf(kOk, Json::array({drive("C", 10 * kGiB)})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"exactlyEnough", reportOf(kOk, Json::array({drive("C", 21 * kGiB)})), kDriveC, "ok", {}},
        ReportCase{"oneByteShort",
                   reportOf(kOk, Json::array({drive("C", 21 * kGiB - 1)})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"driveMissing",
                   reportOf(kMinimal, Json::array({drive("C", 100 * kGiB)})),
                   kDriveD,
                   "none",
                   {"Мало памяти", "Диск D не найден в системе"}},
        ReportCase{"secondEntryEnough",
                   reportOf(kOk, Json::array({drive("C", kGiB), "junk", drive("C", 40 * kGiB)})),
                   kDriveC,
                   "ok",
                   {}},
        ReportCase{"lowerCaseLetter", reportOf(kOk, Json::array({drive("c", 40 * kGiB)})), kDriveC, "ok", {}},
        ReportCase{"freeSpaceAsText",
                   reportOf(kOk, Json::array({drive("C", "99999999999")})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"freeSpaceAsFloat", reportOf(kOk, Json::array({drive("C", 3.0e10)})), kDriveC, "ok", {}},
        // A byte count outside the unsigned 64-bit range tells nothing.
        ReportCase{"freeSpaceNegative",
                   reportOf(kOk, Json::array({drive("C", -40 * kGiB)})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"freeSpaceAtTwoTo64",
                   reportOf(kOk, Json::array({drive("C", 18446744073709551616.0)})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"freeSpaceFarBeyond64Bits",
                   reportOf(kOk, Json::array({drive("C", 1.0e300), drive("C", 1.0e20)})),
                   kDriveC,
                   "none",
                   {kShortOnC}},
        ReportCase{"freeSpaceLargestCount",
                   reportOf(kOk, Json::array({drive("C", 18446744073709549568.0),
                                              drive("C", std::numeric_limits<std::uint64_t>::max())})),
                   kDriveC,
                   "ok",
                   {}},
        ReportCase{"warningsOfOtherTypes",
                   reportOf(Json::object({{"status", "ok"},
                                          {"warnings", Json::array({"первое", 5, nullptr, "второе"})}}),
                            Json()),
                   kDriveC,
                   "ok",
                   {"первое", "второе"}},
        ReportCase{
            "noLocationNoRule", reportOf(kOk, Json::array({drive("C", kGiB)})), StorageLocation{}, "ok", {}},
        ReportCase{"storageNotAnArray", reportOf(kOk, Json::object({{"C", 1}})), kDriveC, "ok", {}},
        ReportCase{
            "noStatus", reportOf(Json::object({{"warnings", "не список"}}), Json()), kDriveC, "none", {}},
        ReportCase{"nullStatus", reportOf(Json::object({{"status", nullptr}}), Json()), kDriveC, "none", {}},
        ReportCase{"deepestMountDecides",
                   reportOf(kOk, Json::array({mount("/", 500 * kGiB), mount("/home", 2 * kGiB),
                                              mount("/home2", 500 * kGiB)})),
                   folder("/home/ivan/.NUV_vudozorad"),
                   "none",
                   {"Недостаточно свободного места на диске /home (требуется 21+ ГБ)"}},
        ReportCase{"mountWithEnough",
                   reportOf(kOk, Json::array({mount("/home", 2 * kGiB), mount("/", 500 * kGiB)})),
                   folder("/srv/data"),
                   "ok",
                   {}},
        ReportCase{"noMountHoldsTheFolder",
                   reportOf(kOk, Json::array({mount("/home", 500 * kGiB)})),
                   folder("/home2/x"),
                   "none",
                   {"Диск /home2/x не найден в системе"}}),
    [](const testing::TestParamInfo<ReportCase> &info) { return std::string(info.param.name); });

TEST(EvaluateReport, UnusableReportsGiveNothing)
{
    // Each text breaks at a different depth: nothing to parse, no JSON, the wrong type at the top,
    // at "capabilities" or at "llm_server", and a missing "capabilities" layer. The last one is
    // well-formed except for the byte FF, which UTF-8 never uses. An llm_server object without a
    // status is different: it yields "none".
    const std::vector<QByteArray> reports{
        "",
        "not json",
        "[]",
        R"({"capabilities":[]})",
        R"({"capabilities":{"llm_server":"ok"}})",
        R"({"llm_server":{"status":"ok"}})",
        "{\"capabilities\":{\"llm_server\":{\"status\":\"ok\",\"warnings\":[\"\xFF\"]}}}",
    };
    for (const QByteArray &report : reports)
        EXPECT_EQ(evaluateCapabilityReport(report, kDriveC).has_value(), false) << report.toStdString();
}

TEST(StorageDriveOfAppData, TakesTheDriveLetter)
{
    EXPECT_EQ(storageDriveOfAppData(QStringLiteral("C:\\Users\\ivan\\AppData\\Roaming")).value, "C");
    EXPECT_EQ(storageDriveOfAppData(QStringLiteral("d:/profiles")).value, "D");
    EXPECT_EQ(storageDriveOfAppData(QStringLiteral("E:\\")).value, "E");
    // Only a letter, a colon and a separator make a drive: "E:\" gives E, but "E:" alone gives
    // nothing. Network shares, paths rooted without a drive, relative paths and an unset or null
    // value name no drive either.
    for (const std::optional<QString> &none :
         {std::optional<QString>(), std::optional<QString>(QString()), std::optional<QString>("relative\\x"),
          std::optional<QString>("\\\\server\\share\\ivan"), std::optional<QString>("\\Users"),
          std::optional<QString>("E:")})
        EXPECT_EQ(storageDriveOfAppData(none).kind, StorageLocation::Kind::None)
            << none.value_or("unset").toStdString();
}

TEST(StorageFolderLocation, ResolvesTheNearestExistingFolder)
{
#ifdef Q_OS_WIN
    // The skip returns from the test body, so on Windows the rest is compiled but not run.
    GTEST_SKIP() << "QFile::link makes a shortcut file on Windows, not a link the path resolves through";
#endif
    QTemporaryDir root;
    QDir(root.path()).mkdir(QStringLiteral("real"));
    QFile::link(root.filePath(QStringLiteral("real")), root.filePath(QStringLiteral("link")));
    // The temporary folder may itself lie behind a link, so the expected path is built from its
    // resolved form.
    const QString canonicalRoot = QFileInfo(root.path()).canonicalFilePath();
    // Neither "NUV" nor "not yet" exists, so the nearest existing folder is "link", which resolves
    // to "real". The room must be looked up on the disk the link leads to.
    const StorageLocation location = storageFolderLocation(root.filePath(QStringLiteral("link/NUV/not yet")));
    EXPECT_EQ(location.kind, StorageLocation::Kind::Folder);
    EXPECT_EQ(location.value, canonicalRoot + QStringLiteral("/real"));
    EXPECT_EQ(storageFolderLocation(QString()).kind, StorageLocation::Kind::None);
}

// The check against fake libraries placed in a program folder.
class CheckSystemCapabilitiesTest : public testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse. The file paths need the work
    // folder and the variables need those paths, so the order of these lines matters.
    QTemporaryDir programFolder;
    QTemporaryDir work;
    QString reportFile = work.filePath(QStringLiteral("report.json"));
    QString callsFile = work.filePath(QStringLiteral("calls.log"));
    test::ScopedEnv reportEnv{"NUV_FAKE_SYSINFO_REPORT", reportFile};
    test::ScopedEnv callsEnv{"NUV_FAKE_SYSINFO_CALLS", callsFile};
    test::ScopedEnv modeEnv{"NUV_FAKE_SYSINFO_MODE", std::nullopt};
#ifdef Q_OS_WIN
    // Windows takes the storage drive from APPDATA.
    test::ScopedEnv appDataEnv{"APPDATA", QStringLiteral("C:\\Users\\operator\\AppData\\Roaming")};
    static Json storageDisk(std::int64_t freeBytes)
    {
        // The letter has to match the drive in the APPDATA value set above, or the disk would
        // count as missing.
        return drive("C", freeBytes);
    }
    static constexpr const char *kStorageDiskName = "C";
#else
    // Linux takes the disk of the storage folder.
    static Json storageDisk(std::int64_t freeBytes)
    {
        // The root holds every absolute path, so this one entry covers the work folder wherever
        // the system puts temporary files.
        return mount("/", freeBytes);
    }
    static constexpr const char *kStorageDiskName = "/";
#endif

    // Copies the library under the file name the check looks for. QFile::copy does not overwrite,
    // so a second install in the same test fails.
    void install(const char *library)
    {
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(library),
                                programFolder.filePath(QString::fromLatin1(kSysinfoLibraryFileName))));
    }
    void setReport(const QByteArray &report)
    {
        test::writeFile(reportFile, report);
    }
    // The work folder doubles as the storage folder. awaitTask ends the whole test program if the
    // check takes longer than its default ten seconds.
    std::optional<SystemCheckResult> check()
    {
        return awaitTask(checkSystemCapabilities(programFolder.path(), work.path()));
    }
};

TEST_F(CheckSystemCapabilitiesTest, AsksTwiceAndReadsTheReport)
{
    install(NUV_FAKE_SYSINFO_PATH);
    // 500 GiB is far above the limit, so the verdict comes from llm_server alone.
    const QByteArray report = reportOf(kMinimal, Json::array({storageDisk(500 * kGiB)}));
    setReport(report);
    const auto result = check();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isMinimal());
    EXPECT_TRUE(result->isSupported());
    EXPECT_FALSE(result->isOk());
    EXPECT_EQ(result->warnings, QStringList{"Мало памяти"});
    // The log pins the two-step protocol: first a call with size 0 and no buffer to learn the
    // size, then one with a buffer a byte larger than the report.
    EXPECT_EQ(test::readFile(callsFile), "0 null\n" + QByteArray::number(report.size() + 1) + " buffer\n");
}

TEST_F(CheckSystemCapabilitiesTest, TheStorageDiskMustHaveRoom)
{
    install(NUV_FAKE_SYSINFO_PATH);
    // 10 GiB is below the 21 GiB limit and kOk brings no warnings, so the one expected warning is
    // the disk's.
    setReport(reportOf(kOk, Json::array({storageDisk(10 * kGiB)})));
    const auto result = check();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, QStringLiteral("none"));
    EXPECT_FALSE(result->isSupported());
    EXPECT_EQ(result->warnings,
              QStringList{QStringLiteral("Недостаточно свободного места на диске %1 (требуется 21+ ГБ)")
                              .arg(QLatin1String(kStorageDiskName))});
}

TEST_F(CheckSystemCapabilitiesTest, AMissingLibraryIsNoVerdict)
{
    EXPECT_EQ(check().has_value(), false);
    EXPECT_FALSE(QFile::exists(callsFile));
}

TEST_F(CheckSystemCapabilitiesTest, AMisbehavingLibraryIsNoVerdict)
{
    install(NUV_FAKE_SYSINFO_PATH);
    // The report itself is good, so in the loop below only the library's behaviour can cost the
    // verdict.
    setReport(reportOf(kOk, Json()));
    for (const char *mode : {"size_zero", "size_negative", "fill_zero", "fill_too_long"}) {
        // Declared inside the loop, so that each mode is set for one pass only.
        test::ScopedEnv modeSetting("NUV_FAKE_SYSINFO_MODE", QString::fromLatin1(mode));
        EXPECT_EQ(check().has_value(), false) << mode;
    }
    setReport("{\"capabilities\": ");
    EXPECT_EQ(check().has_value(), false) << "not JSON";
    // These two bytes are an overlong spelling of "/", a form UTF-8 forbids.
    setReport("\xC0\xAF");
    EXPECT_EQ(check().has_value(), false) << "not UTF-8";
}

TEST_F(CheckSystemCapabilitiesTest, ALibraryWithoutTheExportIsNoVerdict)
{
    install(NUV_FAKE_SYSINFO_NO_EXPORT_PATH);
    setReport(reportOf(kOk, Json()));
    EXPECT_EQ(check().has_value(), false);
    // No log file means that no call reached the library.
    EXPECT_FALSE(QFile::exists(callsFile));
}

TEST_F(CheckSystemCapabilitiesTest, AFileThatIsNoLibraryIsNoVerdict)
{
    // The file exists under the expected name, so this covers a failed load, not a failed search.
    test::writeFile(programFolder.filePath(QString::fromLatin1(kSysinfoLibraryFileName)), "not a library");
    EXPECT_EQ(check().has_value(), false);
}

#ifdef NUV_REAL_SYSINFO_PATH
TEST_F(CheckSystemCapabilitiesTest, ReadsTheRealLibrary)
{
    install(NUV_REAL_SYSINFO_PATH);
    const auto result = check();
    ASSERT_TRUE(result) << "the library's report was not understood";
    // The verdict depends on the machine running the test, so any of the three statuses will do;
    // what must hold is that "none" alone means unsupported.
    EXPECT_TRUE(QStringList({"ok", "minimal", "none"}).contains(result->status))
        << result->status.toStdString();
    EXPECT_EQ(result->isSupported(), result->status != QStringLiteral("none"));
}
#endif

} // namespace
} // namespace nuv
