/*
 * Starts server programs so that they outlive the application, ends them by signal, and finds out
 * whether they still run. On Linux that question is answered from the process table, on Windows by
 * running tasklist and searching its CSV output. Both classes are built on either platform; the
 * default choice, the starting and the signalling are what depends on it. Collecting the text is
 * kept apart from judging it: the coroutines wait for an answer, and plain functions decide what
 * it means.
 */
#include "server_processes.h"

#include "base/child_process.h"
#include "base/errors.h"
#include "base/event_waiter.h"
#include "base/unicode_text.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace nuv {

namespace {

struct TasklistAnswer {
    // Stays non-zero until tasklist has really ended, so an unfilled answer fails both output
    // checks.
    int exitCode = -1;
    QString output;
};

// Runs tasklist and reads its output in the system's code page. None when it
// cannot be found or started, crashes or outlives the limit (it is killed).
QCoro::Task<std::optional<TasklistAnswer>> askTasklist(QString program, QStringList arguments,
                                                       std::optional<std::chrono::milliseconds> limit)
{
    try {
        const ProcessOutput result = co_await runProgram(std::move(program), std::move(arguments), limit);
        if (result.crashed)
            co_return std::nullopt;
        co_return TasklistAnswer{result.exitCode,
                                 QStringDecoder(QStringDecoder::System).decode(result.standardOutput)};
    } catch (const ProcessException &) {
        co_return std::nullopt;
    }
}

} // namespace

QCoro::Task<QProcess *> startDetachedProcess(QString program, QStringList arguments, QString workingDirectory)
{
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingDirectory);
    process->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *args) { args->flags |= CREATE_NO_WINDOW; });
#else
    // Runs in the child between fork and exec, where only async-signal-safe calls such as these
    // two are allowed. The new session cuts the child off from our terminal's hangup, and an
    // ignored SIGPIPE stays ignored across exec.
    process->setChildProcessModifier([] {
        ::setsid();
        ::signal(SIGPIPE, SIG_IGN);
    });
#endif
    EventWaiter waiter;
    // Connected before start(), so no state change can slip by. The loop below checks the state
    // again after each wake-up, because a wake-up alone does not prove that starting is over.
    QObject::connect(process, &QProcess::stateChanged, waiter.context(), waiter.waker());
    process->start(QIODevice::ReadOnly);
    while (process->state() == QProcess::Starting)
        co_await waiter.wait();
    // A process that started may already have ended: that is the caller's
    // to see.
    if (process->error() == QProcess::FailedToStart) {
        const QString reason = processStartFailureReason(process->errorString());
        delete process; // it never ran: nothing to kill
        throw Exception(QStringLiteral("Не удалось запустить %1: %2").arg(program, reason));
    }
    co_return process;
}

std::optional<QString> ServerProcessControl::sendSignal(qint64 processId, int signal)
{
    if (processId <= 0) // 0 and negative ids name process groups
        return QStringLiteral("Неверный номер процесса: %1").arg(processId);
#ifdef Q_OS_WIN
    Q_UNUSED(signal);
    HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(processId));
    const bool done = handle != nullptr && TerminateProcess(handle, 1);
    // Read before CloseHandle, which may set another error. When OpenProcess fails,
    // TerminateProcess is not tried, so the code is that of OpenProcess.
    const DWORD error = GetLastError();
    if (handle != nullptr)
        CloseHandle(handle);
    if (done)
        return std::nullopt;
    return QStringLiteral("TerminateProcess: ошибка %1").arg(error);
#else
    if (::kill(pid_t(processId), signal) == 0)
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

std::optional<char> procProcessState(const QString &procRoot, qint64 processId)
{
    QFile stat(procRoot + QLatin1Char('/') + QString::number(processId) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "<pid> (<command name>) <state> ...": the name may hold blanks and
    // parentheses, so the state follows the last ")".
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // In "77 (a) b) S 1" the last ")" is at index 8 and the state at index 10, after one blank. A
    // text that ends before that position gives none.
    if (close < 0 || close + 2 >= text.size())
        return std::nullopt;
    return text.at(close + 2);
}

bool procListsProgram(const QString &procRoot, const QString &programName)
{
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        const qint64 processId = entry.toLongLong(&isProcess);
        if (!isProcess)
            continue;
        // Linux cuts a program's command name to 15 bytes, so a longer programName would match
        // nothing; "llama-server" has 12. The file ends with a line feed, which trimmed() takes
        // off.
        QFile comm(procRoot + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll()).trimmed() != programName)
            continue;
        // The process may end between the two reads. Then there is no state and the search goes
        // on.
        const std::optional<char> state = procProcessState(procRoot, processId);
        if (state && *state != 'Z')
            return true;
    }
    return false;
}

ProcFsServerProcessControl::ProcFsServerProcessControl(QString procRoot, QString programName)
    : procRoot_(std::move(procRoot))
    , programName_(std::move(programName))
{
}

QCoro::Task<bool> ProcFsServerProcessControl::isAnyServerRunning()
{
    co_return procListsProgram(procRoot_, programName_);
}

QCoro::Task<bool> ProcFsServerProcessControl::isProcessRunning(qint64 processId, std::chrono::milliseconds)
{
    const std::optional<char> state = procProcessState(procRoot_, processId);
    // A zombie has ended and merely waits for its parent to collect it, so it counts as not
    // running. The time allowed is not needed for one short read.
    co_return state &&*state != 'Z';
}

bool tasklistListsImage(int exitCode, const QString &output, const QString &imageName)
{
    // The output has to be searched as well, since tasklist also ends with 0 when its filter
    // matches nothing. Case is ignored: "Llama-Server.exe" in the list matches "llama-server.exe".
    return exitCode == 0 && toLowerFull(output).contains(toLowerFull(imageName));
}

bool tasklistListsProcessId(int exitCode, const QString &output, qint64 processId)
{
    // The quotes of the CSV field keep id 412 from matching inside "4120".
    return exitCode == 0 && output.contains(QLatin1Char('"') + QString::number(processId) + QLatin1Char('"'));
}

TasklistServerProcessControl::TasklistServerProcessControl(QString tasklistProgram, QString imageName)
    : program_(std::move(tasklistProgram))
    , imageName_(std::move(imageName))
{
}

QCoro::Task<bool> TasklistServerProcessControl::isAnyServerRunning()
{
    const QStringList arguments = {QStringLiteral("/FI"), QStringLiteral("IMAGENAME eq ") + imageName_,
                                   QStringLiteral("/FO"), QStringLiteral("CSV"), QStringLiteral("/NH")};
    const auto result = co_await askTasklist(program_, arguments, std::nullopt);
    co_return result &&tasklistListsImage(result->exitCode, result->output, imageName_);
}

QCoro::Task<bool> TasklistServerProcessControl::isProcessRunning(qint64 processId,
                                                                 std::chrono::milliseconds allowed)
{
    const QStringList arguments = {QStringLiteral("/FI"),
                                   QStringLiteral("PID eq ") + QString::number(processId),
                                   QStringLiteral("/FO"), QStringLiteral("CSV"), QStringLiteral("/NH")};
    const auto result = co_await askTasklist(program_, arguments, allowed);
    // No answer counts as running, while in isAnyServerRunning it counts as not running. An answer
    // with a non-zero exit code gives false in both.
    co_return !result || tasklistListsProcessId(result->exitCode, result->output, processId);
}

std::shared_ptr<ServerProcessControl> defaultServerProcessControl()
{
#ifdef Q_OS_WIN
    return std::make_shared<TasklistServerProcessControl>();
#else
    return std::make_shared<ProcFsServerProcessControl>();
#endif
}

} // namespace nuv
