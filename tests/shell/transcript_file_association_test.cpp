/*
 * Checks how .nuv files are tied to the program: by registry values written with reg, or by a
 * desktop entry and a MIME type registered with update-mime-database and xdg-mime. Where FakeTools
 * is used, it is set up before the call, and its recorded runs are then compared with the expected
 * commands. The desktop tests point the XDG folders into a temporary home, so that the files can
 * be read back or altered between calls. A failing tool must surface as a ProcessException with
 * the program and its trimmed error text.
 */
#include "base/child_process.h"
#include "shell/transcript_file_association.h"
#include "shell_test_support.h"

#include "support/await_task.h"
#include "support/native_path.h"
#include "support/qt_printers.h"

#include <QProcess>
#include <QSettings>

#include <functional>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;

// The space in the path makes the tests notice missing quotes.
const QString kExecutable = QStringLiteral("/opt/NUV app/nuv_vudozorad");
// The program as the registry gets it: with this platform's separators.
const QString kRegistered = test::nativePath(kExecutable);
#ifdef Q_OS_WIN
// The exception names the program as it was started, with the suffix on Windows, while FakeTools
// records plain "reg".
const QString kRegProgram = QStringLiteral("reg.exe");
// reg.exe writes in the ANSI code page: a text that every code page spells.
const QByteArray kDeniedOutput = " Error: access denied. \r\n";
const QString kDenied = QStringLiteral("Error: access denied.");
#else
const QString kRegProgram = QStringLiteral("reg");
const QByteArray kDeniedOutput = " Ошибка: отказано в доступе. \r\n";
// The output above without its outer spaces and line end, as the exception's message must carry
// it.
const QString kDenied = QStringLiteral("Ошибка: отказано в доступе.");
#endif

// The expected arguments of one command: /ve addresses the key's unnamed default value, /d gives
// its data, and /f overwrites an existing value without asking, since nobody is there to answer.
QStringList regAdd(const QString &key, const QString &value)
{
    return {QStringLiteral("add"), key,   QStringLiteral("/ve"),
            QStringLiteral("/d"),  value, QStringLiteral("/f")};
}

TEST(RegistryAssociation, WritesTheFourValuesInOrder)
{
    // The tools must be in place before the next line, because a task starts running as soon as it
    // is created, not when it is awaited.
    test::FakeTools tools({QStringLiteral("reg")});
    awaitTask(writeRegistryAssociation(kExecutable));

    const auto runs = tools.runs();
    // An assertion rather than an expectation, since at() below must not go past the end of the
    // list.
    ASSERT_EQ(runs.size(), 4);
    EXPECT_EQ(runs.at(0).program, QStringLiteral("reg"));
    EXPECT_EQ(runs.at(0).arguments, regAdd("HKCU\\Software\\Classes\\.nuv", "NUV.Transcript"));
    EXPECT_EQ(runs.at(1).arguments, regAdd("HKCU\\Software\\Classes\\NUV.Transcript", "Стенограмма NUV"));
    // The ",0" picks the first icon inside the program file.
    EXPECT_EQ(runs.at(2).arguments,
              regAdd("HKCU\\Software\\Classes\\NUV.Transcript\\DefaultIcon", kRegistered + ",0"));
    // Windows puts the document's path in place of %1. Both quoted parts may contain spaces and
    // would otherwise fall apart into several arguments.
    EXPECT_EQ(runs.at(3).arguments, regAdd("HKCU\\Software\\Classes\\NUV.Transcript\\shell\\open\\command",
                                           "\"" + kRegistered + "\" --open \"%1\""));
}

TEST(RegistryAssociation, AFailedCommandStopsTheRest)
{
    // Failures at the start and in the middle: when run 3 fails, exactly three runs are recorded
    // and the open command is never written.
    for (const int failingRun : {1, 3}) {
        test::FakeTools tools({QStringLiteral("reg")});
        tools.setExitCode(1, failingRun);
        tools.setError(kDeniedOutput);
        try {
            awaitTask(writeRegistryAssociation(kExecutable));
            FAIL() << "no exception";
        } catch (const ProcessException &error) {
            EXPECT_EQ(error.program(), kRegProgram);
            // The last recorded run is the failed one, so the exception must carry that command's
            // arguments.
            EXPECT_EQ(error.arguments(), tools.runs().last().arguments);
            EXPECT_EQ(error.message(), kDenied);
        }
        EXPECT_EQ(tools.runs().size(), failingRun) << "nothing after the failed command";
    }
}

#ifdef Q_OS_WIN
// The real reg.exe writes the association into the user's registry (the test
// prefix's, under wine), where Windows reads it back.
TEST(RegistryAssociation, RealRegWritesTheValuesWindowsReads)
{
    // Forward slashes, a space and letters outside ASCII in one path: the values read back must
    // have backslashes and the same letters.
    const QString executable = QStringLiteral("C:/Program Files/NUV «app»/nuv_vudozorad.exe");
    awaitTask(writeRegistryAssociation(executable));
    // In QSettings' native format a slash separates subkeys and the name "Default" stands for a
    // key's unnamed value.
    const QSettings classes(QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes"), QSettings::NativeFormat);
    EXPECT_EQ(classes.value(QStringLiteral(".nuv/Default")).toString(), QStringLiteral("NUV.Transcript"));
    EXPECT_EQ(classes.value(QStringLiteral("NUV.Transcript/Default")).toString(),
              QStringLiteral("Стенограмма NUV"));
    EXPECT_EQ(classes.value(QStringLiteral("NUV.Transcript/DefaultIcon/Default")).toString(),
              QStringLiteral("C:\\Program Files\\NUV «app»\\nuv_vudozorad.exe,0"));
    EXPECT_EQ(classes.value(QStringLiteral("NUV.Transcript/shell/open/command/Default")).toString(),
              QStringLiteral("\"C:\\Program Files\\NUV «app»\\nuv_vudozorad.exe\" --open \"%1\""));
}
#endif

TEST(DesktopExecLine, QuotesTheProgramByTheDesktopEntryRules)
{
    EXPECT_EQ(desktopExecLine(QStringLiteral("/opt/nuv/app")), QStringLiteral("\"/opt/nuv/app\" --open %f"));
    EXPECT_EQ(desktopExecLine(QStringLiteral("/opt/my app/$x`y\"z\\w%p")),
              QStringLiteral(R"("/opt/my app/\\$x\\`y\\"z\\\\w%%p" --open %f)"));
}

class DesktopAssociationTest : public testing::Test {
protected:
    // Comes first because the variables below are built from its path.
    QTemporaryDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    test::ScopedEnv dataEnv{"XDG_DATA_HOME", home.filePath(QStringLiteral("data"))};
    test::ScopedEnv configEnv{"XDG_CONFIG_HOME", home.filePath(QStringLiteral("config"))};
    // xdg-mime picks its method by the desktop named here, so the session of whoever runs the
    // tests must not show through.
    test::ScopedEnv desktopEnv{"XDG_CURRENT_DESKTOP", std::nullopt};

    // The "data/" prefix must stay the same as the folder given in XDG_DATA_HOME.
    QString data(const QString &path) const { return home.filePath(QStringLiteral("data/") + path); }
};

TEST_F(DesktopAssociationTest, RegistersTheTypeAndTheDefaultProgramWithTheRealTools)
{
    if (!findProgramOnPath(QStringLiteral("update-mime-database"))
        || !findProgramOnPath(QStringLiteral("xdg-mime")))
        GTEST_SKIP() << "shared-mime-info or xdg-utils is not installed";
    awaitTask(writeDesktopAssociation(kExecutable));

    EXPECT_EQ(QString::fromUtf8(test::readFile(data("applications/nuv-vudozorad.desktop"))),
              QStringLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=NUV_vudozorad\n"
                             "Exec=\"/opt/NUV app/nuv_vudozorad\" --open %f\n"
                             "MimeType=application/x-nuv-transcript;\n"
                             "NoDisplay=true\n"
                             "Terminal=false\n"));
    EXPECT_TRUE(QString::fromUtf8(test::readFile(data("mime/packages/nuv-vudozorad.xml")))
                    .contains(QStringLiteral("<comment>Стенограмма NUV</comment>")));
    // update-mime-database generates globs2 from the package files, so this line shows that the
    // tool really ran and accepted the type.
    EXPECT_TRUE(test::readFile(data("mime/globs2")).contains("application/x-nuv-transcript:*.nuv"));

    // Asks the real xdg-mime, so the default program is confirmed by the tool itself and not by
    // the contents of a file.
    QProcess query;
    query.start(
        *findProgramOnPath(QStringLiteral("xdg-mime")),
        {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("application/x-nuv-transcript")});
    ASSERT_TRUE(query.waitForFinished(30000));
    EXPECT_EQ(query.readAllStandardOutput().trimmed(), QByteArray("nuv-vudozorad.desktop"));
}

TEST_F(DesktopAssociationTest, ALaterStartRunsNoToolWhileTheRegistrationStands)
{
    if (!findProgramOnPath(QStringLiteral("update-mime-database"))
        || !findProgramOnPath(QStringLiteral("xdg-mime")))
        GTEST_SKIP() << "shared-mime-info or xdg-utils is not installed";
    awaitTask(writeDesktopAssociation(kExecutable)); // what the real tools leave

    // The fakes replace the real tools only after the first registration, so any run recorded from
    // here on belongs to a later start.
    test::FakeTools tools({QStringLiteral("update-mime-database"), QStringLiteral("xdg-mime")});
    awaitTask(writeDesktopAssociation(kExecutable));
    EXPECT_TRUE(tools.runs().isEmpty());

    // A moved program rewrites its desktop entry, which needs no tool.
    awaitTask(writeDesktopAssociation(QStringLiteral("/opt/moved/nuv_vudozorad")));
    // The MIME type and the default refer to the entry's file name, not to the program's path, so
    // both still hold after the move.
    EXPECT_TRUE(tools.runs().isEmpty());
    EXPECT_TRUE(test::readFile(data("applications/nuv-vudozorad.desktop"))
                    .contains("Exec=\"/opt/moved/nuv_vudozorad\" --open %f\n"));
}

TEST_F(DesktopAssociationTest, OnlyWhatIsMissingIsDoneAgain)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "the desktop entry is the Linux stand-in for the registry association";
#endif
    const QString globs = data("mime/globs2");
    const QString mimeapps = home.filePath(QStringLiteral("config/mimeapps.list"));
    const QByteArray registeredGlobs =
        "# glob weights\n50:text/plain:*.txt\n50:application/x-nuv-transcript:*.nuv\n";
    // The type stands under both headings on purpose: "other.desktop" among the added associations
    // must not hide the default, and in the default list the first name counts.
    const QByteArray registeredDefault =
        "[Added Associations]\napplication/x-nuv-transcript=other.desktop;\n\n"
        "[Default Applications]\ntext/plain=editor.desktop\n"
        "application/x-nuv-transcript=nuv-vudozorad.desktop;other.desktop;\n";
    struct Case {
        const char *what;
        std::function<void()> change;
        QStringList programs; // the tools a start then runs
    };
    // Each row spoils one thing and names the one tool that repairs it. The second globs text
    // holds near misses, a longer type name and the pattern *.nuv.txt, which a plain substring
    // search would take for the real line. An outdated type file calls for update-mime-database
    // even though globs2 still lists the type.
    const Case cases[] = {
        {"nothing missing", [] {}, {}},
        {"no database", [&] { QFile::remove(globs); }, {"update-mime-database"}},
        {"the database without the type",
         [&] { test::writeFile(globs, "50:application/x-nuv-transcripts:*.nuv\n50:text/plain:*.nuv.txt\n"); },
         {"update-mime-database"}},
        {"an older type file",
         [&] { test::writeFile(data("mime/packages/nuv-vudozorad.xml"), "<mime-info/>\n"); },
         {"update-mime-database"}},
        {"another default program",
         [&] {
             // The program is listed, but second, so another one is the default.
             test::writeFile(
                 mimeapps,
                 "[Default "
                 "Applications]\napplication/x-nuv-transcript=other.desktop;nuv-vudozorad.desktop\n");
         },
         {"xdg-mime"}},
        {"the entry only among the added ones",
         [&] {
             test::writeFile(mimeapps,
                             "[Added Associations]\napplication/x-nuv-transcript=nuv-vudozorad.desktop;\n");
         },
         {"xdg-mime"}},
        {"no mimeapps.list", [&] { QFile::remove(mimeapps); }, {"xdg-mime"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // This call writes the desktop entry and the type file, but the fake tools do not
            // produce globs2 or mimeapps.list; those are written by hand below. The inner block
            // ends these fakes before the next set is made.
            test::FakeTools setUp({QStringLiteral("update-mime-database"), QStringLiteral("xdg-mime")});
            awaitTask(writeDesktopAssociation(kExecutable));
        }
        test::writeFile(globs, registeredGlobs);
        test::writeFile(mimeapps, registeredDefault);
        // Runs after the complete state has been restored, so that no case inherits the damage of
        // the one before.
        c.change();

        test::FakeTools tools({QStringLiteral("update-mime-database"), QStringLiteral("xdg-mime")});
        awaitTask(writeDesktopAssociation(kExecutable));
        QStringList programs;
        for (const test::ToolRun &run : tools.runs())
            programs += run.program;
        EXPECT_EQ(programs, c.programs);
        // Whatever was spoiled, the type file must be right again at the end, which proves that
        // the older one was rewritten.
        EXPECT_TRUE(
            test::readFile(data("mime/packages/nuv-vudozorad.xml")).contains("<glob pattern=\"*.nuv\"/>"));
    }
}

TEST_F(DesktopAssociationTest, AFailingToolIsAProcessErrorAndTheFilesStay)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "the desktop entry is the Linux stand-in for the registry association";
#endif
    test::FakeTools tools({QStringLiteral("update-mime-database"), QStringLiteral("xdg-mime")});
    // The second run exits with code 4, so update-mime-database succeeds and xdg-mime fails.
    tools.setExitCode(4, 2);
    tools.setError("xdg-mime: no method available\n");
    try {
        awaitTask(writeDesktopAssociation(kExecutable));
        FAIL() << "no exception";
    } catch (const ProcessException &error) {
        EXPECT_EQ(error.program(), QStringLiteral("xdg-mime"));
        EXPECT_EQ(error.message(), QStringLiteral("xdg-mime: no method available"));
    }
    const auto runs = tools.runs();
    ASSERT_EQ(runs.size(), 2);
    // The tool is given the mime folder itself, not the packages folder below it.
    EXPECT_EQ(runs.at(0).arguments, QStringList{data("mime")});
    EXPECT_EQ(runs.at(1).arguments,
              (QStringList{"default", "nuv-vudozorad.desktop", "application/x-nuv-transcript"}));
    // The entry outlives the failure: a tool's error does not undo the files already written.
    EXPECT_TRUE(QFile::exists(data("applications/nuv-vudozorad.desktop")));
}

} // namespace
} // namespace nuv
