#include "shell/app_instance_lock.h"
#include "shell_test_support.h"

#include "support/qt_printers.h"

#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace nuv {
namespace {

class AppInstanceLockTest : public testing::Test {
protected:
    QTemporaryDir session;
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", session.path()};

    static QString lockFromSecondProcess()
    {
        QProcess peer;
        peer.start(QStringLiteral(NUV_INSTANCE_PEER_PATH), {QStringLiteral("lock")});
        peer.waitForFinished(30000);
        return QString::fromUtf8(peer.readAllStandardOutput()).trimmed();
    }
};

TEST_F(AppInstanceLockTest, OneInstancePerSessionUntilReleased)
{
    auto lock = AppInstanceLock::tryAcquire();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(AppInstanceLock::tryAcquire());
    EXPECT_EQ(lockFromSecondProcess(), QStringLiteral("taken"));

    lock->release();
    lock->release();
    EXPECT_TRUE(lock->isReleased());
    EXPECT_EQ(lockFromSecondProcess(), QStringLiteral("acquired"));
}

TEST_F(AppInstanceLockTest, AnotherSessionGetsItsOwnLock)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "a Local\\ mutex belongs to the logon session, and a test cannot start another session";
#endif
    auto lock = AppInstanceLock::tryAcquire();
    ASSERT_TRUE(lock);
    QTemporaryDir otherSession;
    test::ScopedEnv otherRuntime("XDG_RUNTIME_DIR", otherSession.path());
    EXPECT_EQ(lockFromSecondProcess(), QStringLiteral("acquired"));
}

TEST(ActivateExistingInstance, RestoresShowsAndRaisesTheMainWindow)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows activates the window through FindWindow and SetForegroundWindow, which the "
                    "offscreen platform has no window for (shell_native_tests run them)";
#endif
    QWidget other;
    other.setWindowTitle(QStringLiteral("NUV_vudozorad (копия)"));
    other.showMinimized();
    QWidget main;
    main.setWindowTitle(QStringLiteral("NUV_vudozorad"));
    main.showMinimized();
    ASSERT_TRUE(main.windowHandle()->windowStates() & Qt::WindowMinimized);

    AppInstanceLock::activateExistingInstance();
    EXPECT_FALSE(main.windowHandle()->windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(main.windowHandle()->isVisible());
    EXPECT_TRUE(other.windowHandle()->windowStates() & Qt::WindowMinimized) << "only the exact title";
}

TEST(ActivateExistingInstance, KeepsAMaximisedWindowMaximisedAndShowsAHiddenOne)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows activates the window through FindWindow and SetForegroundWindow, which the "
                    "offscreen platform has no window for (shell_native_tests run them)";
#endif
    QWidget main;
    main.setWindowTitle(QStringLiteral("NUV_vudozorad"));
    main.showMaximized();
    main.hide();
    AppInstanceLock::activateExistingInstance();
    EXPECT_TRUE(main.windowHandle()->isVisible());
    EXPECT_TRUE(main.windowHandle()->windowStates() & Qt::WindowMaximized);
}

TEST(ActivateExistingInstance, WithoutTheWindowNothingHappens)
{
    AppInstanceLock::activateExistingInstance();
    SUCCEED();
}

} // namespace
} // namespace nuv
