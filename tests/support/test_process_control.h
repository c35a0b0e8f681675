#pragma once

#include "llm/server_processes.h"
#include "support/test_processes.h"

#include <QCoro/QCoroTimer>

#include <chrono>

namespace nuv::test {

// Real process checks, except that "does any llama-server run" is answered
// by the test: tests run side by side and start servers of that name. The
// test can hold that answer back, as a slow tasklist does. On Windows the
// process handle answers whether a process runs: wine's tasklist lists no
// process.
#ifdef Q_OS_WIN
using PlatformProcessControl = TasklistServerProcessControl;
#else
using PlatformProcessControl = ProcFsServerProcessControl;
#endif
class TestProcessControl : public PlatformProcessControl {
public:
    bool holdAnyServerCheck = false;
    int anyServerChecks = 0; // how many began

    QCoro::Task<bool> isAnyServerRunning() override
    {
        ++anyServerChecks;
        while (holdAnyServerCheck)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return false;
    }
#ifdef Q_OS_WIN
    QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds) override
    {
        co_return processRuns(processId);
    }
#endif
};

} // namespace nuv::test
