#include "win_text.h"
#include "window_activation.h"

#include <windows.h>

namespace nuv::native {

bool activateTopLevelWindow(const std::string &title)
{
    HWND window = FindWindowW(nullptr, widen(title).c_str());
    if (window == nullptr)
        return false;
    // SW_SHOW rather than SW_SHOWNORMAL: a maximised window stays maximised.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return true;
}

} // namespace nuv::native
