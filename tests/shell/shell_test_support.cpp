/*
 * Puts one fake tool on PATH under the names a test asks for and talks to it through the
 * environment: the setters change what later runs print and how they end, and the runs are read
 * back from the log named in FAKE_TOOL_LOG. A FakeTools must exist before the tested call starts
 * its program. The log is read anew at each call of runs, so the result covers what has happened
 * so far.
 */
#include "shell_test_support.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace nuv::test {

FakeTools::FakeTools(const QStringList &names)
    : log_(dir_.filePath(QStringLiteral("runs.log")))
    , path_("PATH", dir_.path())
    , logEnv_("FAKE_TOOL_LOG", log_)
{
    for (const QString &name : names) {
#ifdef Q_OS_WIN
        // A copy under the program's name: Windows starts no symbolic link.
        EXPECT_TRUE(
            QFile::copy(QStringLiteral(NUV_FAKE_TOOL_PATH), dir_.filePath(name + QStringLiteral(".exe"))))
            << name.toStdString();
#else
        EXPECT_TRUE(QFile::link(QStringLiteral(NUV_FAKE_TOOL_PATH), dir_.filePath(name)))
            << name.toStdString();
#endif
    }
    // Held for as long as the object, since the setters below change these variables with plain
    // qputenv.
    for (const char *setting :
         {"FAKE_TOOL_STDOUT", "FAKE_TOOL_STDERR", "FAKE_TOOL_EXIT", "FAKE_TOOL_FAIL_RUN"})
        settings_.push_back(std::make_unique<ScopedEnv>(setting, std::nullopt));
}

QList<ToolRun> FakeTools::runs() const
{
    QList<ToolRun> result;
    // One JSON object per line. A log that does not exist yet reads as empty and gives no runs.
    for (const QByteArray &line : readFile(log_).split('\n')) {
        if (line.isEmpty())
            continue;
        const auto record = nlohmann::json::parse(line.toStdString());
        ToolRun run{QString::fromStdString(record["program"].get<std::string>()), {}};
        for (const auto &argument : record["arguments"])
            run.arguments += QString::fromStdString(argument.get<std::string>());
        result += run;
    }
    return result;
}

void FakeTools::setOutput(const QByteArray &standardOutput)
{
    qputenv("FAKE_TOOL_STDOUT", standardOutput);
}

void FakeTools::setError(const QByteArray &standardError)
{
    qputenv("FAKE_TOOL_STDERR", standardError);
}

void FakeTools::setExitCode(int code, std::optional<int> onlyOnRun)
{
    qputenv("FAKE_TOOL_EXIT", QByteArray::number(code));
    // Without onlyOnRun, FAKE_TOOL_FAIL_RUN keeps the value it has.
    if (onlyOnRun)
        qputenv("FAKE_TOOL_FAIL_RUN", QByteArray::number(*onlyOnRun));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace nuv::test
