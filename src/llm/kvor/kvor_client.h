#pragma once

#include "base/app_json.h"
#include "kvor_types.h"
#include "llm/llm_request_cancellation.h"
#include "llm/push_stream.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace nuv {

// Time limits of the cloud service's requests.
inline constexpr std::chrono::milliseconds kKvorConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kKvorReplyHeadTimeout{20'000};
inline constexpr std::chrono::milliseconds kKvorReplyBodyTimeout{20'000};
// A chat task's stream fails when no line arrives for this long.
inline constexpr std::chrono::milliseconds kKvorStreamInactivityTimeout{600'000};
// The longest wait for the secure store when it reads or writes the device
// credentials. The system's store may hold a call while it asks the user to
// unlock the keyring; a request of the cloud service must not wait for that
// without end.
inline constexpr std::chrono::milliseconds kKvorCredentialsStoreTimeout{60'000};

struct KvorTimeouts {
    // JSON requests: the wait for the reply head, then for the whole body.
    std::chrono::milliseconds replyHead = kKvorReplyHeadTimeout;
    std::chrono::milliseconds replyBody = kKvorReplyBodyTimeout;
    // Chat stream: the longest wait for the next line.
    std::chrono::milliseconds streamInactivity = kKvorStreamInactivityTimeout;
    // Every request: connecting, TLS handshake included.
    std::chrono::milliseconds connect = kKvorConnectTimeout;
    // Reading or writing the device credentials in the secure store.
    std::chrono::milliseconds credentialsStore = kKvorCredentialsStoreTimeout;
};

// HTTP client of the cloud processing service. Every request opens its own
// connection, closed when the request ends; requests may overlap. No request
// follows a redirect or accepts a TLS error, and the base URL must be https
// (plain http only to a loopback host). The device token is never part of a
// message.
class KvorClient {
public:
    // baseUrl as normalizeBaseUrl gives it.
    explicit KvorClient(QString baseUrl, KvorTimeouts timeouts = {});

    const QString &baseUrl() const { return baseUrl_; }

    // The text trimmed, with every trailing "/" removed; base URLs are
    // compared in this form.
    static QString normalizeBaseUrl(const QString &text);

    // A random version 4 UUID (RFC 4122 variant) from the system's
    // cryptographically secure random source, in lower-case hex groups.
    static QString newUuidV4();

    // The JSON requests below take an optional cancellation token: its
    // cancel() closes a request under way at once, and a request made with a
    // cancelled token is not sent. Either fails with
    // LlmRequestCancelledException.

    // Registers the device with its hardware hash and gives its credentials.
    QCoro::Task<KvorCredentials>
    registerDevice(QString hwidHash, std::shared_ptr<LlmRequestCancellation> cancellation = {}) const;

    QCoro::Task<KvorDeviceStatus> status(KvorCredentials credentials,
                                         std::shared_ptr<LlmRequestCancellation> cancellation = {}) const;

    // A one-time code for the web sign-in to the personal account.
    QCoro::Task<QString> requestWebToken(KvorCredentials credentials,
                                         std::shared_ptr<LlmRequestCancellation> cancellation = {}) const;

    // Submits a chat task; its events arrive on the stream when it is
    // listened to. The stream ends after KvorDone, KvorCancelled or
    // KvorStreamError; a reply that ends before one of them fails as a
    // network failure (the connection broke).
    PushStream<KvorEvent> streamChat(KvorCredentials credentials, QString requestId, QString systemPrompt,
                                     QString userText) const;

    QCoro::Task<> cancelTask(KvorCredentials credentials, QString taskId) const;

    // Failures of every request: KvorException (kind and Russian message);
    // FormatException for a reply that is not UTF-8 or not JSON, or a status
    // counter that is not a number.

private:
    static QCoro::Task<OrderedJson> requestJson(KvorClient client, QByteArray method, QString path,
                                                std::optional<OrderedJson> body,
                                                std::optional<KvorCredentials> credentials,
                                                std::shared_ptr<LlmRequestCancellation> cancellation = {});
    static QCoro::Task<> runChat(KvorClient client, KvorCredentials credentials,
                                 std::function<QByteArray()> encodeBody, PushStream<KvorEvent>::Sink sink);

    QString baseUrl_;
    KvorTimeouts timeouts_;
};

} // namespace nuv
