#include "shell/child_process.h"
#include "shell_test_support.h"

#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QFile>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;

void makeExecutable(const QString &path, bool executable = true)
{
    test::writeFile(path, "#!/bin/sh\n");
    QFile::setPermissions(path, executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
}

TEST(FindProgramOnPath, NeverLooksInTheCurrentFolderOrRelativeEntries)
{
    QTemporaryDir current;
    QTemporaryDir plain;
    QTemporaryDir tools;
    makeExecutable(current.filePath(QStringLiteral("powershell")));
    makeExecutable(current.filePath(QStringLiteral("bin/powershell")));
    makeExecutable(plain.filePath(QStringLiteral("powershell")), false);
    makeExecutable(tools.filePath(QStringLiteral("powershell")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(current.path());

    {
        test::ScopedEnv path("PATH", QStringLiteral("bin::.:") + plain.path());
        EXPECT_EQ(findProgramOnPath(QStringLiteral("powershell")), std::nullopt);
    }
    {
        test::ScopedEnv path("PATH", QStringLiteral("bin::.:") + plain.path() + u':' + tools.path());
        EXPECT_EQ(findProgramOnPath(QStringLiteral("powershell")),
                  tools.filePath(QStringLiteral("powershell")));
    }
    QDir::setCurrent(previous);
}

TEST(RunProgram, PassesArgumentsUnchangedAndCapturesTheResult)
{
    test::FakeTools tools({QStringLiteral("tool")});
    tools.setOutput("out put\n");
    tools.setError("ошибка");
    tools.setExitCode(3);
    const QStringList arguments{QStringLiteral("a b"), QString(), QStringLiteral("\"q\" 'x' $HOME *"),
                                QStringLiteral("Иван\nПетров")};

    const ProcessOutput output = awaitTask(runProgram(QStringLiteral("tool"), arguments));
    EXPECT_EQ(output.program, QStringLiteral("tool"));
    EXPECT_EQ(output.exitCode, 3);
    EXPECT_EQ(output.standardOutput, QByteArray("out put\n"));
    EXPECT_EQ(QString::fromUtf8(output.standardError), QStringLiteral("ошибка"));
    ASSERT_EQ(tools.runs().size(), 1);
    EXPECT_EQ(tools.runs().at(0).arguments, arguments);
}

TEST(RunProgram, AMissingProgramIsAProcessError)
{
    QTemporaryDir empty;
    test::ScopedEnv path("PATH", empty.path());
    try {
        awaitTask(runProgram(QStringLiteral("powershell"), {QStringLiteral("-NoProfile")}));
        FAIL() << "no exception";
    } catch (const ProcessException &error) {
        EXPECT_EQ(error.program(), QStringLiteral("powershell"));
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("ProcessException: ")));
        EXPECT_TRUE(error.text().endsWith(QStringLiteral("\n  Command: powershell -NoProfile")));
    }
}

} // namespace
} // namespace nuv
