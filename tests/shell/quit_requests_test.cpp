// Requests to quit from outside the program: real signals on Linux; on
// Windows the messages of the session's end, sent to a real window of Qt's
// Windows platform.

#include "shell/quit_requests.h"

#include <QApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#ifdef Q_OS_WIN
#include <QWidget>

#include <windows.h>
#else
#include <csignal>

#include <unistd.h>
#endif

namespace nuv {
namespace {

constexpr int kSignalLimitMs = 5000;

// After its event loop nothing keeps the program alive beyond the limit: a
// main thread that waits for ever is ended with the program's exit code.
TEST(EndProcessAfterTest, EndsTheProcessWhateverItsMainThreadWaitsFor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            endProcessAfter(std::chrono::milliseconds(20), 3);
            std::promise<void> never;
            never.get_future().wait();
        },
        ::testing::ExitedWithCode(3), "");
}

#ifdef Q_OS_WIN

TEST(QuitRequestWatcherTest, TheEndOfTheSessionAsksOnceWhileItsMessageIsHandled)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("quit_requests_tests"));
    window.show();
    const HWND handle = reinterpret_cast<HWND>(window.winId());
    QuitRequestWatcher watcher;
    QSignalSpy requests(&watcher, &QuitRequestWatcher::quitRequested);

    // The question may still be answered "no" by another program, and an
    // end with wParam FALSE says the session goes on.
    SendMessageW(handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(handle, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(requests.count(), 0);
    // The end itself: the request comes before the message returns, since
    // the session ends the process right after.
    SendMessageW(handle, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(requests.count(), 1);
    // Every window of the program gets it: one request.
    SendMessageW(handle, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(requests.count(), 1);
}

#else

// The handling of a signal now (SIG_DFL, SIG_IGN or a function).
void (*disposition(int signal))(int)
{
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

TEST(QuitRequestWatcherTest, EachSignalAsksOnTheEventLoopAndTheProgramLivesOn)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ::signal(signal, SIG_DFL); // as the program starts
        {
            QuitRequestWatcher watcher;
            QSignalSpy requests(&watcher, &QuitRequestWatcher::quitRequested);
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            EXPECT_EQ(requests.count(), 0); // nothing is done inside the handler
            ASSERT_TRUE(requests.wait(kSignalLimitMs));
            EXPECT_EQ(requests.count(), 1);
            // A second request while the first one's shutdown runs.
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            ASSERT_TRUE(requests.wait(kSignalLimitMs));
        }
        EXPECT_EQ(disposition(signal), SIG_DFL); // given back with the watcher
    }
}

TEST(QuitRequestWatcherTest, ASignalTheProgramWasStartedToIgnoreStaysIgnored)
{
    ::signal(SIGHUP, SIG_IGN); // nohup
    {
        QuitRequestWatcher watcher;
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    }
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
}

#endif

} // namespace
} // namespace nuv

int main(int argc, char **argv)
{
    // The end of a Windows session reaches real windows only; elsewhere no
    // screen is needed. Also when the test list is collected, which runs
    // without the tests' environment.
#ifdef Q_OS_WIN
    qputenv("QT_QPA_PLATFORM", "windows");
#else
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
