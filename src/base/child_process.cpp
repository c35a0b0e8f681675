#include "child_process.h"

#include "event_waiter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>

namespace nuv {

QCoro::Task<bool> waitUntilStopped(QProcess &process, QDeadlineTimer deadline)
{
    EventWaiter waiter;
    QObject::connect(&process, &QProcess::stateChanged, waiter.context(), waiter.waker());
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, waiter.context(), waiter.waker());
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            co_return false;
        if (!deadline.isForever())
            timer.start(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        co_await waiter.wait();
    }
    co_return true;
}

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

QCoro::Task<ProcessOutput> runProgram(QString name, QStringList arguments,
                                      std::optional<std::chrono::milliseconds> timeLimit)
{
    const std::optional<QString> program =
        QDir::isAbsolutePath(name) ? std::optional<QString>(name) : findProgramOnPath(name);
    if (!program)
        throw ProcessException(name, arguments,
                               QStringLiteral("Программа не найдена в путях поиска (PATH)."));
    const QString programName = QFileInfo(*program).fileName();

    QProcess process;
    process.setProgram(*program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    const QDeadlineTimer deadline =
        timeLimit ? QDeadlineTimer(*timeLimit) : QDeadlineTimer(QDeadlineTimer::Forever);
    process.start(QIODevice::ReadOnly);
    if (!co_await waitUntilStopped(process, deadline)) {
        process.kill();
        co_await waitUntilStopped(process, QDeadlineTimer(QDeadlineTimer::Forever));
        throw ProcessException(
            programName, arguments,
            QStringLiteral("Программа не завершилась за %1 мс и была остановлена.").arg(timeLimit->count()));
    }
    if (process.error() == QProcess::FailedToStart)
        throw ProcessException(programName, arguments,
                               QStringLiteral("Не удалось запустить программу: ")
                                   + processStartFailureReason(process.errorString()) + u'.');

    ProcessOutput output;
    output.program = programName;
    output.crashed = process.exitStatus() == QProcess::CrashExit;
    output.exitCode = output.crashed ? -1 : process.exitCode();
    output.standardOutput = process.readAllStandardOutput();
    output.standardError = process.readAllStandardError();
    co_return output;
}

} // namespace nuv
