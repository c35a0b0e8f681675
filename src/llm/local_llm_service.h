#pragma once

#include "llm/llm_request_cancellation.h"
#include "llm/openai_protocol.h"
#include "llm/push_stream.h"
#include "model/app_config.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace nuv {

// Limits on the wait for the reply head (connecting, sending, status line
// and headers) of each request.
struct LlmServiceTimeouts {
    // The model list; its body must also arrive within this time.
    std::chrono::milliseconds modelList{std::chrono::seconds(10)};
    std::chrono::milliseconds probe{std::chrono::seconds(15)};
    std::chrono::milliseconds report{std::chrono::seconds(150)};
};

// Client of an OpenAI-compatible HTTP API: the local llama-server and an
// external server. It keeps nothing between calls; every operation takes the
// connection settings and resolves the model and probes the server anew.
// Failures are Exception with the Russian text, LlmRequestCancelledException
// when the token is cancelled, or the platform's HttpException and
// FormatException (malformed UTF-8 in a stream).
class LocalLlmService {
public:
    explicit LocalLlmService(LlmServiceTimeouts timeouts = {})
        : timeouts_(timeouts)
    {
    }

    // testConnection; any failure, a cancellation included, answers false.
    QCoro::Task<bool> isRunning(LocalLlmSettings settings,
                                std::shared_ptr<LlmRequestCancellation> cancellation = {}) const;

    // The connection probe: a tiny chat completion that must answer 200.
    // Network and format problems answer false; a model that cannot be
    // determined for the external server fails.
    QCoro::Task<bool> testConnection(LocalLlmSettings settings,
                                     std::shared_ptr<LlmRequestCancellation> cancellation = {}) const;

    // The settings a request will use (normalised, external model resolved),
    // after a successful probe.
    QCoro::Task<LocalLlmSettings> ensureConnected(LocalLlmSettings settings,
                                                  std::shared_ptr<LlmRequestCancellation> cancellation) const;

    // The report request, streamed piece by piece; it starts when the stream
    // is listened to. The stream ends at "[DONE]" or at a piece with a finish
    // reason, which is delivered last (a "length" reason: the answer was cut
    // at its limit); a body that ends before fails as a broken connection,
    // and an error the server sends inside the stream fails with its message.
    PushStream<ChatStreamEvent> streamText(std::shared_ptr<LlmRequestCancellation> cancellation,
                                           LocalLlmSettings settings, QString systemPrompt,
                                           QString userText) const;

private:
    LlmServiceTimeouts timeouts_;
};

} // namespace nuv
