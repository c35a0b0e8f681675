#include "native_test_support.h"
#include "peer_process.h"
#include "shell/native/window_activation.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "shell/native/win_text.h"

#include <windows.h>
#endif

namespace nuv::test {
namespace {

using native::activateTopLevelWindow;

class WindowActivationTest : public NativeShellTest {
protected:
    std::string title = uniqueName("NUV_vudozorad.test");
};

TEST_F(WindowActivationTest, NoWindowWithTheTitleGivesFalse)
{
    EXPECT_FALSE(activateTopLevelWindow(title));
}

#ifdef _WIN32

// A window of a second process, which pumps its messages until the test ends.
class PeerWindow {
public:
    PeerWindow(const std::string &title, const std::string &state)
        : process_(peerProgramPath(), {"window", title, state})
    {
        if (process_.readLine() == "ready")
            handle_ = FindWindowW(nullptr, native::widen(title).c_str());
    }
    HWND handle() const { return handle_; }

private:
    PeerProcess process_;
    HWND handle_ = nullptr;
};

// True when `upper` comes before `lower` in the z-order of top-level windows.
bool isAbove(HWND upper, HWND lower)
{
    for (HWND window = GetTopWindow(nullptr); window != nullptr; window = GetWindow(window, GW_HWNDNEXT)) {
        if (window == upper)
            return true;
        if (window == lower)
            return false;
    }
    return false;
}

TEST_F(WindowActivationTest, RestoresAMinimisedWindowOfAnotherProcess)
{
    PeerWindow window(title, "minimised");
    ASSERT_NE(window.handle(), nullptr);
    ASSERT_TRUE(IsIconic(window.handle()));

    EXPECT_TRUE(activateTopLevelWindow(title));
    EXPECT_FALSE(IsIconic(window.handle()));
    EXPECT_TRUE(IsWindowVisible(window.handle()));
}

TEST_F(WindowActivationTest, BringsAWindowToTheFrontWithoutMovingOrResizingIt)
{
    PeerWindow window(title, "normal");
    ASSERT_NE(window.handle(), nullptr);
    RECT before{};
    GetWindowRect(window.handle(), &before);

    PeerWindow cover(uniqueName("cover"), "normal");
    ASSERT_NE(cover.handle(), nullptr);
    ASSERT_TRUE(isAbove(cover.handle(), window.handle()));

    EXPECT_TRUE(activateTopLevelWindow(title));
    EXPECT_TRUE(isAbove(window.handle(), cover.handle()));
    RECT after{};
    GetWindowRect(window.handle(), &after);
    EXPECT_EQ(before.left, after.left);
    EXPECT_EQ(before.top, after.top);
    EXPECT_EQ(before.right, after.right);
    EXPECT_EQ(before.bottom, after.bottom);
}

TEST_F(WindowActivationTest, AMaximisedWindowStaysMaximised)
{
    PeerWindow window(title, "maximised");
    ASSERT_NE(window.handle(), nullptr);
    ASSERT_TRUE(IsZoomed(window.handle()));
    EXPECT_TRUE(activateTopLevelWindow(title));
    EXPECT_TRUE(IsZoomed(window.handle()));
}

#endif

} // namespace
} // namespace nuv::test
