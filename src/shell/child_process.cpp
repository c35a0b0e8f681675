#include "child_process.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace nuv {

ProcessException::ProcessException(QString program, QStringList arguments, QString message)
    : AppError(std::move(message))
    , program_(std::move(program))
    , arguments_(std::move(arguments))
{
}

QString ProcessException::text() const
{
    QString command = program_;
    for (const QString &argument : arguments_)
        command += QLatin1Char(' ') + argument;
    return QStringLiteral("ProcessException: ") + message() + QStringLiteral("\n  Command: ") + command;
}

std::optional<QString> findProgramOnPath(const QString &name)
{
    QString fileName = name;
#ifdef Q_OS_WIN
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".exe");
#endif
    const QStringList folders = qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (QString folder : folders) {
#ifdef Q_OS_WIN
        if (folder.size() >= 2 && folder.startsWith(u'"') && folder.endsWith(u'"'))
            folder = folder.mid(1, folder.size() - 2);
#endif
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QFileInfo candidate(QDir(folder).filePath(fileName));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return std::nullopt;
}

QCoro::Task<ProcessOutput> runProgram(QString name, QStringList arguments)
{
    const std::optional<QString> program = findProgramOnPath(name);
    if (!program)
        throw ProcessException(name, arguments,
                               QStringLiteral("Программа не найдена в путях поиска (PATH)."));
    const QString programName = QFileInfo(*program).fileName();

    QProcess process;
    process.setProgram(*program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!co_await qCoro(process).start(QIODevice::ReadOnly, std::chrono::milliseconds(-1)))
        throw ProcessException(programName, arguments, process.errorString());
    co_await qCoro(process).waitForFinished(-1);

    ProcessOutput output;
    output.program = programName;
    output.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    output.standardOutput = process.readAllStandardOutput();
    output.standardError = process.readAllStandardError();
    co_return output;
}

} // namespace nuv
