#include "cloud_llm_service.h"

#include <QCoreApplication>
#include <QtNumeric>

#include <coroutine>
#include <utility>

namespace nuv {

struct CloudLlmService::State {
    KvorClient client;
    DeviceCredentialsStore store;
    KvorHwid hwid;
    std::optional<KvorCredentials> credentials;
    std::optional<KvorDeviceStatus> lastStatus;
    std::optional<QString> currentTaskId;
};

namespace {

// One attempt's task stream as the generation listens to it: how it ended
// and whether it delivered anything.
struct TaskStreamState {
    bool ended = false;
    bool cancelled = false; // the generation's listener cancelled
    bool delivered = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    void end()
    {
        ended = true;
        if (!waiter)
            return;
        // Resume from the event loop, not from inside the stream's callbacks.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle = std::exchange(waiter, {})] { handle.resume(); },
            Qt::QueuedConnection);
    }
};

// Awaits the end of a task stream.
struct TaskStreamEnd {
    std::shared_ptr<TaskStreamState> stream;
    bool await_ready() const noexcept { return stream->ended; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { stream->waiter = handle; }
    void await_resume() const noexcept {}
};

const QString kTooLargeMessage = QStringLiteral("Транскрипт слишком велик для обработки на сервере КВОР.");

} // namespace

CloudLlmService::CloudLlmService(const QString &baseUrl, SecretStore &secrets, KvorHwid hwid,
                                 KvorTimeouts timeouts)
    : state_(std::make_shared<State>(State{KvorClient(KvorClient::normalizeBaseUrl(baseUrl), timeouts),
                                           DeviceCredentialsStore(secrets, timeouts.credentialsStore),
                                           std::move(hwid), std::nullopt, std::nullopt, std::nullopt}))
{
}

const KvorClient &CloudLlmService::client() const
{
    return state_->client;
}

const std::optional<KvorDeviceStatus> &CloudLlmService::lastStatus() const
{
    return state_->lastStatus;
}

QCoro::Task<KvorCredentials> CloudLlmService::ensureDevice()
{
    return ensureDeviceOf(state_);
}

QCoro::Task<KvorDeviceStatus> CloudLlmService::connect(std::shared_ptr<LlmRequestCancellation> cancellation)
{
    return connectWith(state_, std::move(cancellation));
}

QCoro::Task<QUrl> CloudLlmService::personalAccountUri()
{
    return personalAccountUriOf(state_);
}

QCoro::Task<> CloudLlmService::cancelCurrent()
{
    return cancelTaskOf(state_);
}

PushStream<KvorEvent> CloudLlmService::streamGeneration(QString systemPrompt, QString userText)
{
    return PushStream<KvorEvent>(
        [state = state_, systemPrompt = std::move(systemPrompt), userText = std::move(userText)](auto sink) {
            return runGeneration(state, systemPrompt, userText, std::move(sink));
        });
}

void CloudLlmService::applyQuotaUpdate(std::optional<qint64> remainingRequests)
{
    std::optional<KvorDeviceStatus> &status = state_->lastStatus;
    if (!status || !remainingRequests)
        return;
    // A difference outside the integer range (a nonsense count from the
    // service) changes nothing, like a negative one.
    qint64 used = 0;
    if (!qSubOverflow(status->requestsLimit, *remainingRequests, &used) && used >= 0)
        status->requestsUsed = used;
}

QCoro::Task<KvorCredentials> CloudLlmService::ensureDeviceOf(std::shared_ptr<State> state,
                                                             Cancellation cancellation)
{
    // QCoro moves from a co_returned non-const lvalue: the cache is handed
    // out as a copy, or it would be empty for the next request.
    if (state->credentials)
        co_return std::as_const(*state->credentials);
    std::optional<KvorCredentials> stored = co_await state->store.read();
    if (stored) {
        state->credentials = stored;
        co_return std::move(*stored);
    }
    co_return co_await rotateCredentials(state, cancellation);
}

QCoro::Task<KvorCredentials> CloudLlmService::rotateCredentials(std::shared_ptr<State> state,
                                                                Cancellation cancellation)
{
    const QString hash = co_await state->hwid.hwidHash();
    const KvorCredentials fresh = co_await state->client.registerDevice(hash, cancellation);
    // Only credentials the store has kept are used: a device key that would
    // be gone at exit must not serve this run silently. When the store
    // fails, the operation says so, and the next one registers again.
    co_await state->store.save(fresh);
    state->credentials = fresh;
    co_return fresh;
}

template <typename T>
QCoro::Task<T> CloudLlmService::withSelfHeal(std::shared_ptr<State> state, Operation<T> operation,
                                             Cancellation cancellation)
{
    const KvorCredentials credentials = co_await ensureDeviceOf(state, cancellation);
    try {
        co_return co_await (state->client.*operation)(credentials, cancellation);
    } catch (const KvorException &error) {
        if (error.kind() != KvorErrorKind::auth)
            throw;
    }
    const KvorCredentials renewed = co_await rotateCredentials(state, cancellation);
    co_return co_await (state->client.*operation)(renewed, cancellation);
}

QCoro::Task<KvorDeviceStatus> CloudLlmService::connectWith(std::shared_ptr<State> state,
                                                           Cancellation cancellation)
{
    const KvorDeviceStatus status =
        co_await withSelfHeal(state, &KvorClient::status, std::move(cancellation));
    state->lastStatus = status;
    co_return status;
}

QCoro::Task<QUrl> CloudLlmService::personalAccountUriOf(std::shared_ptr<State> state)
{
    const Cancellation none;
    const QString code = co_await withSelfHeal(state, &KvorClient::requestWebToken, none);
    co_return QUrl(state->client.baseUrl() + QStringLiteral("/auth?code=")
                   + QString::fromLatin1(QUrl::toPercentEncoding(code)));
}

QCoro::Task<> CloudLlmService::cancelTaskOf(std::shared_ptr<State> state)
{
    const std::optional<QString> taskId = std::exchange(state->currentTaskId, std::nullopt);
    if (!taskId || !state->credentials)
        co_return;
    try {
        co_await state->client.cancelTask(*state->credentials, *taskId);
    } catch (const std::exception &) {
        // The task ends on the server anyway; nothing to tell the user.
    }
}

QCoro::Task<> CloudLlmService::runGeneration(std::shared_ptr<State> state, QString systemPrompt,
                                             QString userText, PushStream<KvorEvent>::Sink sink)
{
    if (systemPrompt.size() + userText.size() > kKvorMaxRequestLength)
        throw KvorException(KvorErrorKind::tooLarge, kTooLargeMessage);
    QString requestId = KvorClient::newUuidV4();
    bool delivered = false;
    for (int attempt = 1;; ++attempt) {
        const KvorCredentials credentials = co_await ensureDeviceOf(state);
        if (sink.isCancelled())
            co_return;

        PushStream<KvorEvent> task = state->client.streamChat(credentials, requestId, systemPrompt, userText);
        auto stream = std::make_shared<TaskStreamState>();
        const auto cancelTask = sink.onCancel([task, stream]() mutable {
            task.cancel();
            stream->cancelled = true;
            stream->end();
        });
        task.listen({.onData =
                         [state, stream, sink](KvorEvent event) mutable {
                             if (const auto *created = std::get_if<KvorTaskCreated>(&event))
                                 state->currentTaskId = created->taskId;
                             else if (std::holds_alternative<KvorDone>(event)
                                      || std::holds_alternative<KvorCancelled>(event)
                                      || std::holds_alternative<KvorStreamError>(event))
                                 state->currentTaskId.reset();
                             stream->delivered = true;
                             sink.push(std::move(event));
                         },
                     .onDone = [stream] { stream->end(); },
                     .onError =
                         [stream](std::exception_ptr error) {
                             stream->error = error;
                             stream->end();
                         }});
        // A named awaiter: GCC 12 destroys a temporary one inside co_await
        // twice, which drops a reference to the stream state too many.
        TaskStreamEnd streamEnd{stream};
        co_await streamEnd;
        delivered = delivered || stream->delivered;
        if (stream->cancelled)
            co_return; // the task id stays for cancelCurrent
        if (!stream->error) {
            state->currentTaskId.reset();
            co_return;
        }
        // The task's stream broke (a stall, a dropped connection) while the
        // task still runs at the service: nobody reads it any more, and the
        // service would refuse the next request as still running. It is
        // cancelled there, without waiting, so the failure is told at once.
        if (state->currentTaskId)
            cancelTaskOf(state);

        // Only cloud failures are retried; any other failure ends the stream.
        std::optional<KvorException> failure;
        try {
            std::rethrow_exception(stream->error);
        } catch (const KvorException &error) {
            failure = error;
        }
        if (attempt == kKvorGenerationAttempts)
            throw *failure;
        switch (failure->kind()) {
        case KvorErrorKind::auth:
            co_await rotateCredentials(state);
            break;
        case KvorErrorKind::conflictCompleted:
            requestId = KvorClient::newUuidV4();
            break;
        case KvorErrorKind::network:
            if (delivered)
                throw *failure;
            break; // the same request id again
        default:
            throw *failure;
        }
    }
}

} // namespace nuv
