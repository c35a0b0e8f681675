#include "support/test_processes.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif

namespace nuv::test {

#ifdef Q_OS_WIN
bool processRuns(qint64 processId)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(processId));
    if (process == nullptr)
        return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

void killProcess(qint64 processId)
{
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(processId))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}
#else
bool processRuns(qint64 processId)
{
    return ::kill(pid_t(processId), 0) == 0;
}

void killProcess(qint64 processId)
{
    ::kill(pid_t(processId), SIGKILL);
}
#endif

} // namespace nuv::test
