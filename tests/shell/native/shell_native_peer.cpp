// Second process for the native shell tests. Modes:
//   mutex <name>                 try the lock, print "acquired" or "taken", release
//   hold <name>                  take the lock, print the result, start a "wait"
//                                child that inherits everything, end without release
//   wait                         read standard input until it closes
//   serve <pipe> <readLimitMs>   serve the pipe: "shutdown" -> 1 and stop, "ok..." -> 1,
//                                anything else -> 0; prints "ready" and, at the end, "ended"
//   send <pipe> <request> <ms>   print the answer ("0", "1") or "none"
//   window <title> <state>       (Windows) show a window (minimised, normal, maximised),
//                                print "ready", run until standard input closes

#include "peer_process.h"
#include "shell/native/command_pipe_transport.h"
#include "shell/native/instance_mutex.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace nuv::native;

namespace {

void say(const std::string &line)
{
    std::cout << line << std::endl;
}

void waitForInputEnd()
{
    char buffer[256];
    while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
    }
}

int serve(const std::string &pipeName, int readLimitMs)
{
    PipeServer server(pipeEndpoint(pipeName).value_or(""), std::chrono::milliseconds(readLimitMs));
    server.run([] { say("ready"); },
               [](std::string_view request) {
                   if (request == "shutdown")
                       return PipeReply{1, true};
                   return PipeReply{static_cast<std::uint8_t>(request.substr(0, 2) == "ok" ? 1 : 0), false};
               });
    say("ended");
    return 0;
}

int send(const std::string &pipeName, const std::string &request, int limitMs)
{
    const auto answer =
        exchangePipeRequest(pipeEndpoint(pipeName).value_or(""), request, std::chrono::milliseconds(limitMs));
    say(answer ? std::to_string(*answer) : "none");
    return 0;
}

#ifdef _WIN32
int showWindow(const std::string &title, const std::string &state)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, nullptr, 0);
    std::wstring wideTitle(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, wideTitle.data(), length);

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"NuvPeerWindow";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"NuvPeerWindow", wideTitle.c_str(), WS_OVERLAPPEDWINDOW, 100, 120, 400,
                                  300, nullptr, nullptr, windowClass.hInstance, nullptr);
    ShowWindow(window, state == "minimised"   ? SW_SHOWMINIMIZED
                       : state == "maximised" ? SW_SHOWMAXIMIZED
                                              : SW_SHOWNORMAL);

    const DWORD mainThread = GetCurrentThreadId();
    std::thread watcher([mainThread] {
        waitForInputEnd();
        PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
    });
    say("ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    watcher.join();
    DestroyWindow(window);
    return 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mutex" && argc == 3) {
        auto lock = InstanceMutex::tryAcquire(argv[2]);
        say(lock ? "acquired" : "taken");
        return 0;
    }
    if (mode == "hold" && argc == 3) {
        auto lock = InstanceMutex::tryAcquire(argv[2]);
        say(lock ? "acquired" : "taken");
        nuv::test::PeerProcess child(nuv::test::peerProgramPath(), {"wait"},
                                     nuv::test::PeerProcess::Stdio::Inherit);
        std::_Exit(child.started() ? 0 : 1);
    }
    if (mode == "wait") {
        waitForInputEnd();
        return 0;
    }
    if (mode == "serve" && argc == 4)
        return serve(argv[2], std::atoi(argv[3]));
    if (mode == "send" && argc == 5)
        return send(argv[2], argv[3], std::atoi(argv[4]));
#ifdef _WIN32
    if (mode == "window" && argc == 4)
        return showWindow(argv[2], argv[3]);
#endif
    std::cerr << "unknown mode\n";
    return 2;
}
