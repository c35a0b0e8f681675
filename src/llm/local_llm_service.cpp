#include "local_llm_service.h"

#include "base/background_work.h"
#include "base/unicode_text.h"
#include "llm/http_client.h"
#include "llm/openai_protocol.h"

#include <QUrl>

#include <optional>

namespace nuv {

namespace {

using Token = std::shared_ptr<LlmRequestCancellation>;

// Stream lines from this length on are checked and decoded on the pool.
constexpr qsizetype kLongStreamLineBytes = 64 * 1024;

bool isCancelled(const Token &token)
{
    return token && token->isCancelled();
}

void throwIfCancelled(const Token &token)
{
    if (isCancelled(token))
        throw LlmRequestCancelledException();
}

QString activeUrl(const LocalLlmSettings &settings)
{
    return settings.provider == LlmProvider::local ? settings.localServerUrl : settings.externalServerUrl;
}

std::optional<QString> connectionValidationError(const LocalLlmSettings &settings)
{
    if (!trimmed(activeUrl(settings)).isEmpty())
        return std::nullopt;
    return settings.provider == LlmProvider::external ? QStringLiteral("Укажите адрес внешнего API.")
                                                      : QStringLiteral("Локальный LLM-сервер не настроен.");
}

bool hasConnectionTarget(const LocalLlmSettings &settings)
{
    return !connectionValidationError(settings);
}

// A request to the base URL; the bearer key goes only to the external
// server.
HttpRequest apiRequest(const LocalLlmSettings &settings, const char *path, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = QUrl(settings.normalizedBaseUrl() + QLatin1String(path));
    request.timeout = timeout;
    const QString key = trimmed(settings.apiKey);
    if (settings.provider == LlmProvider::external && !key.isEmpty())
        request.setHeader("authorization", "Bearer " + key.toUtf8());
    return request;
}

HttpRequest chatRequest(const LocalLlmSettings &settings, std::chrono::milliseconds timeout, QByteArray body)
{
    HttpRequest request = apiRequest(settings, "/chat/completions", timeout);
    request.method = "POST";
    request.setJsonBody(std::move(body));
    return request;
}

// Failures of a yes/no step: a cancellation passes on, and any failure while
// the token is cancelled becomes one.
bool isCancellationFailure(const Token &token, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const LlmRequestCancelledException &) {
        return true;
    } catch (...) {
        return isCancelled(token);
    }
}

QCoro::Task<QString> fetchFirstModel(LocalLlmSettings settings, Token token, LlmServiceTimeouts timeouts)
{
    throwIfCancelled(token);
    if (trimmed(activeUrl(settings)).isEmpty())
        co_return QString();
    std::exception_ptr failure;
    try {
        HttpClient client;
        CancellationAttachment attachment(token, client);
        HttpRequest request = apiRequest(settings, "/models", timeouts.modelList);
        // The list is needed whole: a body that never ends must not hold the
        // caller beyond the time-out.
        request.timeoutScope = HttpRequest::TimeoutScope::WholeExchange;
        co_await client.send(std::move(request));
        if (client.status() != 200)
            co_return QString();
        co_return firstModelName(co_await client.readAll());
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellationFailure(token, failure))
        throw LlmRequestCancelledException();
    co_return QString();
}

QCoro::Task<LocalLlmSettings> settingsWithResolvedModel(LocalLlmSettings settings, Token token,
                                                        LlmServiceTimeouts timeouts)
{
    if (settings.provider != LlmProvider::external || !trimmed(settings.externalModel).isEmpty())
        co_return settings;
    const QString name = co_await fetchFirstModel(settings, token, timeouts);
    if (name.isEmpty())
        throw Exception(QStringLiteral("Не удалось определить модель внешнего API. Укажите модель вручную."));
    co_return settings.copyWith({.model = name});
}

QCoro::Task<QString> resolveChatModel(LocalLlmSettings settings, Token token, LlmServiceTimeouts timeouts)
{
    if (settings.provider == LlmProvider::local) {
        const QString name = co_await fetchFirstModel(settings, token, timeouts);
        co_return name.isEmpty() ? QStringLiteral("local") : name;
    }
    if (!settings.model().isEmpty())
        co_return settings.model();
    const QString name = co_await fetchFirstModel(settings, token, timeouts);
    co_return name.isEmpty() ? settings.model() : name;
}

QCoro::Task<bool> testConnection(LocalLlmSettings settings, Token token, LlmServiceTimeouts timeouts)
{
    throwIfCancelled(token);
    settings = settings.normalized();
    if (!hasConnectionTarget(settings))
        co_return false;
    settings = co_await settingsWithResolvedModel(settings, token, timeouts);
    if (!hasConnectionTarget(settings))
        co_return false;
    const QString model = co_await resolveChatModel(settings, token, timeouts);
    std::exception_ptr failure;
    try {
        HttpClient client;
        CancellationAttachment attachment(token, client);
        const QByteArray body =
            chatCompletionBody(model, {{"user", QStringLiteral("Ответь одним словом: ok")}}, 4, false);
        co_await client.send(chatRequest(settings, timeouts.probe, body));
        // The status decides; the body is not waited for (a server that never
        // finishes it must not hold the probe), the client closes here.
        co_return client.status() == 200;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellationFailure(token, failure))
        throw LlmRequestCancelledException();
    co_return false;
}

QCoro::Task<LocalLlmSettings> ensureConnected(LocalLlmSettings settings, Token token,
                                              LlmServiceTimeouts timeouts)
{
    throwIfCancelled(token);
    settings = settings.normalized();
    if (const auto error = connectionValidationError(settings))
        throw Exception(*error);
    settings = co_await settingsWithResolvedModel(settings, token, timeouts);
    if (const auto error = connectionValidationError(settings))
        throw Exception(*error);
    if (co_await testConnection(settings, token, timeouts))
        co_return settings;
    throwIfCancelled(token);
    throw Exception(QStringLiteral("Нет связи с LLM-сервером: ") + activeUrl(settings));
}

QCoro::Task<> streamReport(PushStream<ChatStreamEvent>::Sink sink, Token token, LocalLlmSettings settings,
                           QString systemPrompt, QString userText, LlmServiceTimeouts timeouts)
{
    throwIfCancelled(token);
    settings = co_await ensureConnected(settings, token, timeouts);
    const QString model = co_await resolveChatModel(settings, token, timeouts);
    if (sink.isCancelled())
        co_return;
    // A long transcript takes a while to encode: not on this thread.
    auto encoding = runInBackground([model, systemPrompt, userText] {
        return chatCompletionBody(model, {{"system", systemPrompt}, {"user", userText}}, 4096, true);
    });
    const QByteArray body = co_await encoding;
    throwIfCancelled(token);
    if (sink.isCancelled())
        co_return;
    HttpClient client;
    CancellationAttachment attachment(token, client);
    auto closeOnCancel = sink.onCancel([&client] { client.close(); });
    std::exception_ptr failure;
    try {
        co_await client.send(chatRequest(settings, timeouts.report, body));
        if (client.status() != 200) {
            // Decoded leniently: an error page in another encoding still
            // gives this message.
            const QByteArray reply = co_await client.readAll();
            throw Exception(QStringLiteral("LLM вернула %1: ").arg(client.status())
                            + QString::fromUtf8(reply));
        }
        ChatStreamReader reader;
        const ChatStreamReader::Deliver deliver = [&sink](ChatStreamEvent event) {
            return sink.push(std::move(event));
        };
        bool done = false;
        while (!done) {
            const QByteArray bytes = co_await client.read();
            if (bytes.isEmpty()) {
                reader.finish();
                co_return;
            }
            throwIfCancelled(token);
            reader.append(bytes);
            std::optional<QByteArrayView> line = reader.nextLine();
            while (line && !done) {
                ChatStreamLine meaning;
                if (line->size() < kLongStreamLineBytes) {
                    meaning = ChatStreamReader::readLine(*line);
                } else {
                    // A long line (a whole report in one piece) is checked
                    // and decoded on the pool: megabytes of it would hold
                    // up the window.
                    auto decoding = runInBackground(
                        [copy = line->toByteArray()] { return ChatStreamReader::readLine(copy); });
                    meaning = co_await decoding;
                    throwIfCancelled(token);
                    if (sink.isCancelled())
                        co_return;
                }
                done = reader.take(meaning, deliver) == ChatStreamReader::Status::Done;
                line = reader.nextLine();
            }
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellationFailure(token, failure))
        throw LlmRequestCancelledException();
    std::rethrow_exception(failure);
}

} // namespace

QCoro::Task<bool> LocalLlmService::isRunning(LocalLlmSettings settings,
                                             std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    const LlmServiceTimeouts timeouts = timeouts_;
    try {
        co_return co_await nuv::testConnection(std::move(settings), std::move(cancellation), timeouts);
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<bool> LocalLlmService::testConnection(LocalLlmSettings settings,
                                                  std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    return nuv::testConnection(std::move(settings), std::move(cancellation), timeouts_);
}

QCoro::Task<LocalLlmSettings>
LocalLlmService::ensureConnected(LocalLlmSettings settings,
                                 std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    return nuv::ensureConnected(std::move(settings), std::move(cancellation), timeouts_);
}

PushStream<ChatStreamEvent> LocalLlmService::streamText(std::shared_ptr<LlmRequestCancellation> cancellation,
                                                        LocalLlmSettings settings, QString systemPrompt,
                                                        QString userText) const
{
    const LlmServiceTimeouts timeouts = timeouts_;
    return PushStream<ChatStreamEvent>([=](PushStream<ChatStreamEvent>::Sink sink) {
        return streamReport(std::move(sink), cancellation, settings, systemPrompt, userText, timeouts);
    });
}

} // namespace nuv
