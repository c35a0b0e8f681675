#pragma once

#include <QLatin1String>
#include <QString>

namespace nuv {

// The reason the server gives for the end of an answer (the first choice's
// "finish_reason"): "stop" for a complete answer, "length" for one cut at the
// request's "max_tokens" or the server's own limit. The local server and the
// cloud service name it the same way.
struct ChatFinishReason {
    QString reason;

    bool cutAtLimit() const { return reason == QLatin1String("length"); }
    friend bool operator==(const ChatFinishReason &, const ChatFinishReason &) = default;
};

} // namespace nuv
