#pragma once

#include "device_credentials_store.h"
#include "kvor_client.h"
#include "kvor_hwid.h"

#include <QUrl>

#include <memory>

namespace nuv {

class SecretStore;

// Longest request the cloud service takes: system prompt and user text
// together, in UTF-16 code units.
inline constexpr qsizetype kKvorMaxRequestLength = 250'000;
// Attempts of one generation before its failure passes on.
inline constexpr int kKvorGenerationAttempts = 3;

// The cloud back-end as the workspace uses it: the device credentials (read
// from the secure store, or registered when there are none, and registered
// again when the service stops accepting them), the generation stream with
// its retries, the running task for cancellation and the last device status.
//
// Operations keep the service's state alive while they run, so the workspace
// may drop the service (when its base URL changes) at any time.
class CloudLlmService {
public:
    CloudLlmService(const QString &baseUrl, SecretStore &secrets, KvorHwid hwid = KvorHwid(),
                    KvorTimeouts timeouts = {});
    CloudLlmService(const CloudLlmService &) = delete;
    CloudLlmService &operator=(const CloudLlmService &) = delete;
    CloudLlmService(CloudLlmService &&) = default;
    CloudLlmService &operator=(CloudLlmService &&) = default;

    const KvorClient &client() const;

    // The cached credentials, else the stored ones, else a new registration.
    // New credentials are cached only once the store has kept them.
    QCoro::Task<KvorCredentials> ensureDevice();

    // The device status, which becomes lastStatus. Cancelling the token ends
    // the request under way at once, and nothing more is sent (no
    // registration, no repeat); the operation then fails with
    // LlmRequestCancelledException.
    QCoro::Task<KvorDeviceStatus> connect(std::shared_ptr<LlmRequestCancellation> cancellation = {});

    // The personal-account page with a fresh sign-in code.
    QCoro::Task<QUrl> personalAccountUri();

    // The events of one report request, started when the stream is listened
    // to. Cancelling the stream leaves the task id in place for cancelCurrent;
    // a task whose stream fails is cancelled at the service (not awaited).
    PushStream<KvorEvent> streamGeneration(QString systemPrompt, QString userText);

    // Cancels the running task at the service, when there is one and the
    // device has credentials; failures are ignored. A second call sends
    // nothing.
    QCoro::Task<> cancelCurrent();

    // Recomputes lastStatus's requestsUsed from the remaining requests that a
    // usage event reported.
    void applyQuotaUpdate(std::optional<qint64> remainingRequests);

    const std::optional<KvorDeviceStatus> &lastStatus() const;

private:
    struct State;

    using Cancellation = std::shared_ptr<LlmRequestCancellation>;
    template <typename T>
    using Operation = QCoro::Task<T> (KvorClient::*)(KvorCredentials, Cancellation) const;

    static QCoro::Task<KvorCredentials> ensureDeviceOf(std::shared_ptr<State> state,
                                                       Cancellation cancellation = {});
    static QCoro::Task<KvorCredentials> rotateCredentials(std::shared_ptr<State> state,
                                                          Cancellation cancellation = {});
    template <typename T>
    static QCoro::Task<T> withSelfHeal(std::shared_ptr<State> state, Operation<T> operation,
                                       Cancellation cancellation);
    static QCoro::Task<KvorDeviceStatus> connectWith(std::shared_ptr<State> state, Cancellation cancellation);
    static QCoro::Task<QUrl> personalAccountUriOf(std::shared_ptr<State> state);
    static QCoro::Task<> runGeneration(std::shared_ptr<State> state, QString systemPrompt, QString userText,
                                       PushStream<KvorEvent>::Sink sink);
    static QCoro::Task<> cancelTaskOf(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace nuv
