#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuv::native {

// One request per connection, answered with one byte. Windows: a local named
// pipe in message mode that only the current user may open. POSIX: a
// SOCK_SEQPACKET Unix socket in the private runtime folder (0700); both ends
// check with SO_PEERCRED that the peer runs as the same user.

// Largest request the server reads; a longer one is answered with 0.
inline constexpr std::size_t kMaxPipeRequestBytes = 32768;

// The endpoint of a pipe with this name: "\\.\pipe\<name>" on Windows, the
// socket path in the private runtime folder on POSIX. A name that would make
// the socket path too long is shortened to its beginning and a hash of the
// whole name, the same in every process. None when the runtime folder cannot
// be made private or is itself too long for a socket path, or (POSIX) the
// name is not a plain file name.
std::optional<std::string> pipeEndpoint(const std::string &name);

struct PipeClientTimings {
    // How long one wait for a free server instance may take (Windows).
    std::chrono::milliseconds connectAttempt{250};
    // Pause before the next attempt when the pipe is not there yet.
    std::chrono::milliseconds retryPause{100};
};

// Connects, writes the request as one message and reads the one-byte answer,
// all within `limit`. None when the server does not appear, does not run as
// the same user, or any step fails or runs past the limit.
std::optional<std::uint8_t> exchangePipeRequest(const std::string &endpoint, std::string_view request,
                                                std::chrono::milliseconds limit,
                                                const PipeClientTimings &timings = {});

struct PipeReply {
    std::uint8_t answer = 0;
    bool stopServing = false;
};

using PipeRequestHandler = std::function<PipeReply(std::string_view request)>;

// Serves one connection at a time. run() blocks its thread; stop() may be
// called from any thread and makes run() return soon.
class PipeServer {
public:
    // `readLimit` bounds the wait for a connected client's request and for
    // it to take the answer; a client that overruns it is dropped.
    PipeServer(std::string endpoint, std::chrono::milliseconds readLimit);
    ~PipeServer();
    PipeServer(const PipeServer &) = delete;
    PipeServer &operator=(const PipeServer &) = delete;

    // Creates the pipe, calls `ready` once it exists, then answers requests
    // until stop(), a reply with stopServing, or a failure to create the pipe
    // (another server owns the name, the endpoint is unusable). Requests that
    // are empty or longer than kMaxPipeRequestBytes are answered with 0
    // without calling `handle`.
    void run(const std::function<void()> &ready, const PipeRequestHandler &handle);
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace nuv::native
