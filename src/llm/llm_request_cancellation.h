#pragma once

#include "base/errors.h"

#include <memory>
#include <vector>

namespace nuv {

class HttpClient;

// The failure of every operation of a cancelled request. Its text form is the
// bare message.
class LlmRequestCancelledException : public AppError {
public:
    LlmRequestCancelledException();
};

// The cancellation token of one report request. Every HTTP client the request
// opens is attached to it for as long as its exchange runs, so cancel() tears
// the connections down at once instead of waiting for the next piece of data.
// Shared (std::shared_ptr) between the caller and the running operations.
class LlmRequestCancellation {
public:
    LlmRequestCancellation() = default;
    LlmRequestCancellation(const LlmRequestCancellation &) = delete;
    LlmRequestCancellation &operator=(const LlmRequestCancellation &) = delete;

    // Sets the flag and force-closes every attached client; a second call
    // does nothing. The flag is never reset.
    void cancel();

    // Throws LlmRequestCancelledException, after closing the client, when
    // the token is already cancelled.
    void attach(HttpClient &client);
    void detach(HttpClient &client);

    bool isCancelled() const { return cancelled_; }
    void throwIfCancelled() const;

private:
    std::vector<HttpClient *> clients_;
    bool cancelled_ = false;
};

// Keeps a client attached to an optional token for the lifetime of the guard.
class CancellationAttachment {
public:
    // Throws like LlmRequestCancellation::attach.
    CancellationAttachment(const std::shared_ptr<LlmRequestCancellation> &token, HttpClient &client);
    ~CancellationAttachment();
    CancellationAttachment(const CancellationAttachment &) = delete;
    CancellationAttachment &operator=(const CancellationAttachment &) = delete;

private:
    std::shared_ptr<LlmRequestCancellation> token_;
    HttpClient &client_;
};

} // namespace nuv
