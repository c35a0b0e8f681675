#include "run_program.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nuv::syscheck::test {

#ifdef _WIN32

int run_program(const std::filesystem::path &program, const std::filesystem::path &working_folder)
{
    std::wstring commandLine = L"\"" + program.wstring() + L"\" ignored";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_folder.c_str(), &startup, &process)) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

#else

int run_program(const std::filesystem::path &program, const std::filesystem::path &working_folder)
{
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (chdir(working_folder.c_str()) == 0) {
            execl(program.c_str(), program.c_str(), "ignored", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

#endif

} // namespace nuv::syscheck::test
