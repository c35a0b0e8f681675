#pragma once

// Limits of the local server's start and stop for tests against the fake
// llama-server: short enough that a failing step ends the test quickly,
// long enough for a busy machine (and wine) to start a process.

#include "llm/local_llm_server_manager.h"

#include <chrono>

namespace nuv::test {

inline LocalServerTimings testServerTimings()
{
    using namespace std::chrono_literals;
    return LocalServerTimings{.apiTest = 1s,
                              .warmupModelList = 2s,
                              .warmupReply = 2s,
                              .terminateWait = 2s,
                              .killWait = 1s,
                              .processCheck = 100ms,
                              .stopPollPause = 10ms};
}

} // namespace nuv::test
