#include "support/unprivileged_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <unistd.h>
#endif

namespace nuv::test {

namespace {
// How long the unprivileged run may take: the start of a copy of the
// program and one test.
constexpr int kUnprivilegedRunLimitMs = 120000;
// How long it may take to end once asked to.
constexpr int kUnprivilegedStopLimitMs = 5000;
} // namespace

bool runsAsRoot()
{
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

UnprivilegedRun runTestAsNobody(const QString &testName)
{
    UnprivilegedRun run;
#ifdef Q_OS_WIN
    Q_UNUSED(testName);
    run.output = QStringLiteral("no unprivileged runs on Windows");
#else
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        run.output = QStringLiteral("there is no user \"nobody\"");
        return run;
    }
    // The program folder may lie where "nobody" cannot go (under /root): the
    // copy and its folder are readable by all.
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/nuv-unprivileged-XXXXXX"));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString program = scratch.filePath(QFileInfo(self).fileName());
    const QString home = scratch.filePath(QStringLiteral("home"));
    const auto readableByAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!scratch.isValid() || !QFile::setPermissions(scratch.path(), readableByAll)
        || !QFile::copy(self, program) || !QFile::setPermissions(program, readableByAll)
        || !QDir().mkdir(home)
        || ::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
        run.output = QStringLiteral("cannot prepare the program copy in ") + scratch.path();
        return run;
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(home);
    // runuser keeps the environment but HOME and SHELL; env sets the user's
    // own folders and drops root's runtime folder.
    process.start(QStringLiteral("runuser"),
                  {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                   QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("XDG_RUNTIME_DIR"),
                   QStringLiteral("HOME=") + home, QStringLiteral("TMPDIR=") + home, program,
                   QStringLiteral("--gtest_filter=") + testName});
    if (!process.waitForStarted()) {
        run.output = QStringLiteral("runuser does not start: ") + process.errorString();
        return run;
    }
    run.started = true;
    if (!process.waitForFinished(kUnprivilegedRunLimitMs)) {
        process.terminate(); // runuser passes it on to the test program
        if (!process.waitForFinished(kUnprivilegedStopLimitMs)) {
            process.kill();
            process.waitForFinished();
        }
        run.output = QStringLiteral("the unprivileged run did not end in time\n");
    }
    run.output += QString::fromLocal8Bit(process.readAll());
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
#endif
    return run;
}

} // namespace nuv::test
