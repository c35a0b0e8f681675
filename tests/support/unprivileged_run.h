#pragma once

// Folder permissions stop no write of root, so a test of what a read-only
// folder does would prove nothing when the suite runs as root (as CI does).
// Such a test, run by root, runs itself again as the user "nobody" from a
// copy of the test program that this user can read, and passes or fails with
// that run.
//
//     if (test::runsAsRoot()) {
//         test::runThisTestUnprivileged();
//         return;
//     }

#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace nuv::test {

// Whether the process runs as root (never on Windows).
bool runsAsRoot();

// The outcome of one test run as "nobody".
struct UnprivilegedRun {
    bool started = false; // false: the run could not be set up; output says why
    int exitCode = -1;
    QString output; // standard output and error, or what went wrong
};

// Runs the one test of the running program (a GoogleTest filter) as
// "nobody": a copy of the program in a scratch folder, HOME and TMPDIR in a
// folder of that user's own.
UnprivilegedRun runTestAsNobody(const QString &testName);

// Runs the current test as "nobody" and fails it unless that run passed it.
inline void runThisTestUnprivileged()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
    const UnprivilegedRun run = runTestAsNobody(name);
    const std::string report = "the run as \"nobody\":\n" + run.output.toStdString();
    ASSERT_TRUE(run.started) << report;
    EXPECT_EQ(run.exitCode, 0) << report;
    // Passed, not skipped nor filtered away.
    EXPECT_TRUE(run.output.contains(QStringLiteral("[       OK ] ") + name)) << report;
}

} // namespace nuv::test
