#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace nuv {

// Starts a program for the local server manager and answers the started
// process (owned by the caller) or fails with the platform's reason.
using ProcessStarter =
    std::function<QCoro::Task<QProcess *>(QString program, QStringList arguments, QString workingDirectory)>;

// Starts the program detached from the application, so that it keeps running
// when the application ends: on Linux in a session of its own with SIGPIPE
// ignored (its output pipes close with the application), on Windows without a
// console window. Standard output and error stay connected to the
// application; standard input is the null device. Never destroy the QProcess
// of a server that should keep running: its destructor kills the process.
QCoro::Task<QProcess *> startDetachedProcess(QString program, QStringList arguments,
                                             QString workingDirectory);

// How the manager asks the operating system about server processes.
class ServerProcessControl {
public:
    virtual ~ServerProcessControl() = default;

    // Whether any process of the llama-server program runs; false when the
    // check fails.
    virtual QCoro::Task<bool> isAnyServerRunning() = 0;

    // Whether the process runs, decided within the time allowed; true when
    // the check cannot tell.
    virtual QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds allowed) = 0;

    // Sends signal 15 (terminate) or 9 (kill); on Windows both end the
    // process with TerminateProcess. The failure's text, or none.
    virtual std::optional<QString> sendSignal(qint64 processId, int signal);
};

// Linux: the process table under /proc (or another root, for tests).
class ProcFsServerProcessControl : public ServerProcessControl {
public:
    explicit ProcFsServerProcessControl(QString procRoot = QStringLiteral("/proc"),
                                        QString programName = QStringLiteral("llama-server"));
    QCoro::Task<bool> isAnyServerRunning() override;
    QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds allowed) override;

private:
    QString procRoot_;
    QString programName_;
};

// Windows: the tasklist program, found on PATH (never in the current folder);
// tests give the absolute path of a fake.
class TasklistServerProcessControl : public ServerProcessControl {
public:
    explicit TasklistServerProcessControl(QString tasklistProgram = QStringLiteral("tasklist"),
                                          QString imageName = QStringLiteral("llama-server.exe"));
    QCoro::Task<bool> isAnyServerRunning() override;
    QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds allowed) override;

private:
    QString program_;
    QString imageName_;
};

// The control of the platform we run on.
std::shared_ptr<ServerProcessControl> defaultServerProcessControl();

// The state letter of a process in <procRoot>/<pid>/stat ('R', 'S', 'Z', ...),
// or none when there is no such process.
std::optional<char> procProcessState(const QString &procRoot, qint64 processId);

// Whether a process whose command name (<procRoot>/<pid>/comm) is the given
// name runs; zombies do not count.
bool procListsProgram(const QString &procRoot, const QString &programName);

// tasklist /FI "IMAGENAME eq <image>" /FO CSV /NH: true exactly when it ended
// with 0 and its lower-cased output holds the image name.
bool tasklistListsImage(int exitCode, const QString &output, const QString &imageName);

// tasklist /FI "PID eq <id>" /FO CSV /NH: false for a non-zero exit code,
// else true exactly when the output holds the id in double quotes.
bool tasklistListsProcessId(int exitCode, const QString &output, qint64 processId);

} // namespace nuv
