#pragma once

// Checks and ends processes by their id with the platform's own calls, for
// tests that start servers: a process handle on Windows (wine's tasklist
// lists nothing), signals elsewhere.

#include <QtGlobal>

namespace nuv::test {

// Whether the process runs; a zombie that is not yet reaped counts as
// running on POSIX systems.
bool processRuns(qint64 processId);

// Ends the process at once (TerminateProcess, SIGKILL); nothing when it is
// gone.
void killProcess(qint64 processId);

} // namespace nuv::test
