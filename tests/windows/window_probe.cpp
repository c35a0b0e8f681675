// Looks at top-level windows from the Windows side, as another program on the
// desktop would, for the end-to-end run of the installed application:
//   window_probe wait <title> <milliseconds>  exit 0 once a window with that
//                                             exact title exists, 1 if none
//                                             appeared in time
//   window_probe close <title>                posts WM_CLOSE (the close
//                                             request of the title bar) to it;
//                                             exit 1 when there is none
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) {
        std::fputs("usage: window_probe wait <title> <milliseconds> | close <title>\n", stderr);
        return 2;
    }
    const std::wstring command = argv[1];
    const std::wstring title = argv[2];
    if (command == L"wait" && argc == 4) {
        const DWORD limit = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
        const DWORD start = GetTickCount();
        while (FindWindowW(nullptr, title.c_str()) == nullptr) {
            if (GetTickCount() - start >= limit)
                return 1;
            Sleep(100);
        }
        return 0;
    }
    if (command == L"close" && argc == 3) {
        const HWND window = FindWindowW(nullptr, title.c_str());
        if (window == nullptr)
            return 1;
        return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    std::fputs("window_probe: unknown command\n", stderr);
    return 2;
}
