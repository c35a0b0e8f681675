#include "base/child_process.h"

#include "support/await_task.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::ScopedEnv;

// The fake programs below are POSIX shell scripts; the Windows build runs the
// programs of the fake tool instead (RunProgramOnWindows).
#ifdef Q_OS_WIN
#define SKIP_WITHOUT_SHELL_SCRIPTS() GTEST_SKIP() << "the fake programs of this test are POSIX shell scripts"
#else
#define SKIP_WITHOUT_SHELL_SCRIPTS() static_cast<void>(0)
#endif

// A folder of fake programs: shell scripts that record their arguments, one
// per line of the file "<name>.args" beside them, and then run `body`.
class FakePrograms {
public:
    QString folder() const { return dir_.path(); }
    QString path(const QString &name) const { return dir_.filePath(name); }

    QString add(const QString &name, const QByteArray &body, bool executable = true)
    {
        const QString program = path(name);
        QFile file(program);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n" + body);
        file.close();
        QFile::setPermissions(program, executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
        return program;
    }

    // The arguments of the program's last run; NUL-separated, so empty
    // arguments and line breaks survive.
    QStringList arguments(const QString &name) const
    {
        QFile file(path(name) + QStringLiteral(".args"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result = QString::fromUtf8(file.readAll()).split(QChar(0));
        result.removeLast();
        return result;
    }

private:
    QTemporaryDir dir_;
};

TEST(FindProgramOnPath, NeverLooksInTheCurrentFolderOrRelativeEntries)
{
    SKIP_WITHOUT_SHELL_SCRIPTS();
    FakePrograms current;
    FakePrograms plain;
    FakePrograms tools;
    current.add(QStringLiteral("powershell"), {});
    QDir(current.folder()).mkdir(QStringLiteral("bin"));
    current.add(QStringLiteral("bin/powershell"), {});
    plain.add(QStringLiteral("powershell"), {}, false);
    tools.add(QStringLiteral("powershell"), {});
    const QString previous = QDir::currentPath();
    QDir::setCurrent(current.folder());

    {
        ScopedEnv path("PATH", QStringLiteral("bin::.:") + plain.folder());
        EXPECT_EQ(findProgramOnPath(QStringLiteral("powershell")), std::nullopt);
        EXPECT_THROW(awaitTask(runProgram(QStringLiteral("powershell"), {})), ProcessException);
        EXPECT_EQ(current.arguments(QStringLiteral("powershell")), QStringList()) << "never started";
    }
    {
        ScopedEnv path("PATH", QStringLiteral("bin::.:") + plain.folder() + u':' + tools.folder());
        EXPECT_EQ(findProgramOnPath(QStringLiteral("powershell")), tools.path(QStringLiteral("powershell")));
    }
    QDir::setCurrent(previous);
}

TEST(RunProgram, PassesArgumentsUnchangedAndCapturesTheResult)
{
    SKIP_WITHOUT_SHELL_SCRIPTS();
    FakePrograms programs;
    programs.add(QStringLiteral("tool"), "printf 'out put\\n'\nprintf 'ошибка' >&2\nexit 3\n");
    ScopedEnv path("PATH", programs.folder());
    const QStringList arguments{QStringLiteral("a b"), QString(), QStringLiteral("\"q\" 'x' $HOME *"),
                                QStringLiteral("Иван\nПетров")};

    const ProcessOutput output = awaitTask(runProgram(QStringLiteral("tool"), arguments));
    EXPECT_EQ(output.program, QStringLiteral("tool"));
    EXPECT_EQ(output.exitCode, 3);
    EXPECT_FALSE(output.crashed);
    EXPECT_EQ(output.standardOutput, QByteArray("out put\n"));
    EXPECT_EQ(QString::fromUtf8(output.standardError), QStringLiteral("ошибка"));
    EXPECT_EQ(programs.arguments(QStringLiteral("tool")), arguments);
}

TEST(RunProgram, AnAbsolutePathIsStartedAsItIs)
{
    SKIP_WITHOUT_SHELL_SCRIPTS();
    FakePrograms programs;
    const QString program = programs.add(QStringLiteral("tasklist"), "echo listed\n");
    ScopedEnv path("PATH", std::nullopt);

    const ProcessOutput output = awaitTask(runProgram(program, {QStringLiteral("/NH")}));
    EXPECT_EQ(output.program, QStringLiteral("tasklist"));
    EXPECT_EQ(output.standardOutput, QByteArray("listed\n"));
    EXPECT_EQ(programs.arguments(QStringLiteral("tasklist")), QStringList{QStringLiteral("/NH")});
}

TEST(RunProgram, AProgramThatCannotBeFoundOrStartedIsAProcessError)
{
    FakePrograms programs;
    ScopedEnv path("PATH", programs.folder());
    try {
        awaitTask(runProgram(QStringLiteral("powershell"), {QStringLiteral("-NoProfile")}));
        FAIL() << "no exception";
    } catch (const ProcessException &error) {
        EXPECT_EQ(error.program(), QStringLiteral("powershell"));
        EXPECT_EQ(error.text(),
                  QStringLiteral("ProcessException: Программа не найдена в путях поиска (PATH).\n"
                                 "  Command: powershell -NoProfile"));
    }

    // A missing or non-executable file given by path fails at once, even
    // under a long time limit.
    const QString missing = programs.path(QStringLiteral("missing"));
#ifdef Q_OS_WIN
    const QString notExecutable = programs.path(QStringLiteral("plain.exe"));
    QFile plain(notExecutable);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("no program");
    plain.close();
#else
    const QString notExecutable = programs.add(QStringLiteral("plain"), {}, false);
#endif
    for (const QString &program : {missing, notExecutable}) {
        try {
            awaitTask(runProgram(program, {}, 1h));
            ADD_FAILURE() << "no exception for " << program.toStdString();
        } catch (const ProcessException &error) {
            EXPECT_EQ(error.program(), QFileInfo(program).fileName());
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
}

#ifndef Q_OS_WIN
// The processes whose parent is this test program: running, or ended and not
// yet reaped.
std::vector<qint64> childrenOfThisProgram()
{
    std::vector<qint64> children;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The parent's number is the second field after the name in
        // parentheses.
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1) == self)
            children.push_back(entry.toLongLong());
    }
    return children;
}
#endif

TEST(RunProgram, AProgramThatOutlivesItsTimeLimitIsKilled)
{
    SKIP_WITHOUT_SHELL_SCRIPTS();
    FakePrograms programs;
    const QString program = programs.add(QStringLiteral("slow"), "exec sleep 30\n");

    try {
        awaitTask(runProgram(program, {QStringLiteral("x")}, 50ms));
        FAIL() << "no exception";
    } catch (const ProcessException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("ProcessException: Программа не завершилась за 50 мс и была "
                                               "остановлена.\n  Command: slow x"));
    }
    // Ended and reaped by the time the run fails, wherever the limit caught
    // it (on a busy machine, before the script's first line as well).
#ifndef Q_OS_WIN
    EXPECT_EQ(childrenOfThisProgram(), std::vector<qint64>());
#endif

    const QString quick = programs.add(QStringLiteral("quick"), "echo done\n");
    EXPECT_EQ(awaitTask(runProgram(quick, {}, 10s)).standardOutput, QByteArray("done\n"));
}

TEST(RunProgram, ACrashIsReportedAsSuch)
{
    SKIP_WITHOUT_SHELL_SCRIPTS();
    FakePrograms programs;
    const QString program = programs.add(QStringLiteral("crash"), "echo partial\nkill -SEGV $$\n");

    const ProcessOutput output = awaitTask(runProgram(program, {}));
    EXPECT_TRUE(output.crashed);
    EXPECT_EQ(output.exitCode, -1);
    EXPECT_EQ(output.standardOutput, QByteArray("partial\n"));
}

#ifdef Q_OS_WIN
// The fake tool under the names the application starts, as a Windows
// program: the command line that QProcess builds reaches the program
// argument for argument, and the time limit ends the process.
class RunProgramOnWindows : public testing::Test {
protected:
    QTemporaryDir folder;
    QString log = folder.filePath(QStringLiteral("runs.log"));
    ScopedEnv logEnv{"FAKE_TOOL_LOG", log};
    ScopedEnv outEnv{"FAKE_TOOL_STDOUT", QStringLiteral("out put")};
    ScopedEnv errEnv{"FAKE_TOOL_STDERR", QStringLiteral("error")};
    ScopedEnv exitEnv{"FAKE_TOOL_EXIT", QStringLiteral("3")};
    ScopedEnv hangEnv{"FAKE_TOOL_HANG", std::nullopt};

    QString add(const QString &name)
    {
        const QString program = folder.filePath(name + QStringLiteral(".exe"));
        EXPECT_TRUE(QFile::copy(QStringLiteral(NUV_FAKE_TOOL_PATH), program));
        return program;
    }
    QStringList lastArguments() const
    {
        QFile file(log);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        const auto record = nlohmann::json::parse(lines.last().toStdString());
        QStringList result;
        for (const auto &argument : record["arguments"])
            result += QString::fromStdString(argument.get<std::string>());
        return result;
    }
};

TEST_F(RunProgramOnWindows, FindsTheExeOnPathPassesArgumentsUnchangedAndCapturesTheResult)
{
    add(QStringLiteral("tool"));
    ScopedEnv path("PATH", QStringLiteral("bin;.;") + folder.path());
    EXPECT_EQ(findProgramOnPath(QStringLiteral("tool")), folder.filePath(QStringLiteral("tool.exe")));
    const QStringList arguments{QStringLiteral("a b"), QString(), QStringLiteral("\"q\" 'x' %PATH% * \\"),
                                QStringLiteral("C:\\Папка с пробелом\\"), QStringLiteral("Иван\nПетров")};

    const ProcessOutput output = awaitTask(runProgram(QStringLiteral("tool"), arguments));
    EXPECT_EQ(output.program, QStringLiteral("tool.exe"));
    EXPECT_EQ(output.exitCode, 3);
    EXPECT_FALSE(output.crashed);
    EXPECT_EQ(output.standardOutput, QByteArray("out put"));
    EXPECT_EQ(output.standardError, QByteArray("error"));
    EXPECT_EQ(lastArguments(), arguments);
}

TEST_F(RunProgramOnWindows, AProgramThatOutlivesItsTimeLimitIsEnded)
{
    const QString program = add(QStringLiteral("slow"));
    const QString pidFile = folder.filePath(QStringLiteral("pid"));
    ScopedEnv hang("FAKE_TOOL_HANG", pidFile);
    // The limit lets wine start the program, so that it has written its id.
    EXPECT_THROW(awaitTask(runProgram(program, {QStringLiteral("x")}, 2s)), ProcessException);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const DWORD processId = DWORD(file.readAll().trimmed().toULong());
    ASSERT_GT(processId, 0u);
    // Gone by the time the run fails: no process of that id is left to open,
    // or the one that is has ended.
    if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId)) {
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}
#endif

} // namespace
} // namespace nuv
