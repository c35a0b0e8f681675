#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QStringList>

#include <optional>

namespace nuv {

// A child program that cannot be found or started, or that reported a
// failure. Text form: "ProcessException: <message>", then a line with the
// program and its arguments.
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

struct ProcessOutput {
    QString program;  // the file name of the program that ran
    int exitCode = 0; // -1 when the program crashed
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs the program `name` (found with findProgramOnPath, started directly,
// no shell, empty standard input) and waits for it to end without blocking
// the event loop. Throws ProcessException, named after the program's file,
// when it cannot be found or started.
QCoro::Task<ProcessOutput> runProgram(QString name, QStringList arguments);

} // namespace nuv
