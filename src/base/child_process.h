#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QStringList>

class QProcess;

#include <chrono>
#include <optional>

namespace nuv {

// A child program that cannot be found or started, that outlived its time
// limit, or that reported a failure. Text form: "ProcessException:
// <message>", then a line with the program and its arguments.
class ProcessException : public AppError {
public:
    ProcessException(QString program, QStringList arguments, QString message);
    const QString &program() const { return program_; }
    const QStringList &arguments() const { return arguments_; }
    QString text() const override;

private:
    QString program_;
    QStringList arguments_;
};

// The absolute path of the program `name` in the folders listed in PATH.
// Empty and relative entries are skipped, so the current folder is never
// searched. On Windows ".exe" is added to a name without an extension.
std::optional<QString> findProgramOnPath(const QString &name);

// What a finished program left. The bytes are the caller's to decode: child
// programs write UTF-8, the system's code page or the console's.
struct ProcessOutput {
    QString program;      // the file name of the program that ran
    int exitCode = 0;     // -1 when the program crashed
    bool crashed = false; // ended by a signal or an unhandled exception
    QByteArray standardOutput;
    QByteArray standardError;
};

// Waits until the process has ended or failed to start; false when the
// deadline passes first. It waits on the state signal: QCoro's own
// start(timeout) waits out the whole time-out when the program cannot start.
QCoro::Task<bool> waitUntilStopped(QProcess &process, QDeadlineTimer deadline);

// Runs a child program directly (no shell, empty standard input) and waits
// for it to end without blocking the event loop. `name` is an absolute path,
// started as it is, or a bare name, found with findProgramOnPath: never in
// the current folder. With a time limit, a program still running when the
// limit passes is killed. Throws ProcessException, named after the program's
// file, when the program cannot be found or started or was killed.
QCoro::Task<ProcessOutput> runProgram(QString name, QStringList arguments,
                                      std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

} // namespace nuv
