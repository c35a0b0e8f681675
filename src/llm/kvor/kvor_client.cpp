/*
 * Runs the cloud service's requests over HTTP in two shapes: a JSON request with a JSON object as
 * its reply, and a chat stream of "data: " lines. The JSON calls go through requestJson, which
 * sends, reads the whole body, checks the status and parses; the callers then pick out the members
 * they need. streamChat only prepares a stream, and runChat does the work when it is listened to,
 * passing each line through deliverLine to the sink. On both paths an HttpException becomes an
 * exception of the service, and the device token is masked in the server's error texts.
 */
#include "kvor_client.h"

#include "base/background_work.h"
#include "base/unicode_text.h"
#include "kvor_protocol.h"
#include "llm/http_client.h"
#include "llm/text_lines.h"

#include <QRandomGenerator>
#include <QTimer>

#include <array>

namespace nuv {

namespace {

const QString kRegisterPath = QStringLiteral("/api/v1/devices/register");
const QString kStatusPath = QStringLiteral("/api/v1/devices/status");
const QString kWebTokenPath = QStringLiteral("/api/v1/auth/get-web-token");
const QString kChatPath = QStringLiteral("/api/v1/cloud/chat/completions");
// Named, not literal: a string literal inside a co_await expression trips
// GCC 12's coroutine support.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");

// Masks the device token wherever a text from outside could echo it.
QString withoutToken(QString text, const std::optional<KvorCredentials> &credentials)
{
    // An empty token is skipped because replacing an empty string would insert the mask between
    // all the characters of the text.
    if (credentials && !credentials->deviceToken.isEmpty())
        text.replace(credentials->deviceToken, QStringLiteral("***"));
    return text;
}

QString decodeUtf8(QByteArrayView bytes)
{
    // fromUtf8 does not fail on bad bytes but puts replacement characters in their place, so the
    // check has to come first.
    if (!isValidUtf8(bytes))
        throw FormatException(QStringLiteral("Ответ сервера КВОР содержит текст не в кодировке UTF-8."));
    return QString::fromUtf8(bytes);
}

OrderedJson decodeJson(const QString &text)
{
    std::optional<OrderedJson> value = parseJson(text.toStdString());
    if (!value)
        throw FormatException(QStringLiteral("Ответ сервера КВОР не является JSON."));
    return std::move(*value);
}

// Passes a 2xx status; any other fails with its kind and message.
void throwIfError(int status, const QString &body, const std::optional<KvorCredentials> &credentials)
{
    if (status >= 200 && status <= 299)
        return;
    // Parsed directly and not through decodeJson: an error page in HTML still gives an exception
    // with its status, only without a detail.
    const std::optional<OrderedJson> json = parseJson(body.toStdString());
    const QString detail = json ? jsonMemberAsText(*json, "detail").value_or(QString()) : QString();
    throw KvorException::fromStatus(status, withoutToken(detail, credentials));
}

KvorException networkFailure(const HttpException &error)
{
    switch (error.kind()) {
    case HttpException::Kind::Tls:
        return KvorException(
            KvorErrorKind::network,
            networkFailureSentence(QStringLiteral("Ошибка защищенного соединения с сервером КВОР"),
                                   error.detail()));
    case HttpException::Kind::TimedOut:
        return KvorException(KvorErrorKind::network, QStringLiteral("Сервер КВОР не ответил вовремя."));
    default:
        return KvorException(
            KvorErrorKind::network,
            networkFailureSentence(QStringLiteral("Нет связи с сервером КВОР"), error.detail()));
    }
}

QByteArray encodeJson(const OrderedJson &value)
{
    // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default handler
    // would throw; -1 gives compact text without line breaks.
    const std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

HttpRequest jsonRequest(QByteArray method, const QString &baseUrl, const QString &path, QByteArray accept,
                        const std::optional<KvorCredentials> &credentials,
                        std::chrono::milliseconds connectTimeout)
{
    HttpRequest request;
    request.method = std::move(method);
    // Throws for an address that may not carry the token, before the Authorization header is
    // filled in.
    request.url = kvor::endpointUrl(baseUrl, path);
    request.connectTimeout = connectTimeout;
    request.carriesCredentials = true; // never follow a redirect
    request.setHeader("Content-Type", "application/json").setHeader("Accept", std::move(accept));
    if (credentials)
        request.setHeader("Authorization", credentials->authorizationHeader().toUtf8());
    return request;
}

// Force-closes a client when its time limit passes and remembers that it did,
// so the failure of the waiting read can be told from any other close.
class Watchdog {
public:
    // The timer starts at construction and its handler keeps a reference to the client, so a
    // watchdog must be declared after its client in order to be destroyed before it.
    Watchdog(HttpClient &client, std::chrono::milliseconds limit)
    {
        timer_.setSingleShot(true);
        timer_.setInterval(limit);
        QObject::connect(&timer_, &QTimer::timeout, [this, &client] {
            // Set before close(), so that whoever wakes up because of the close already finds
            // fired() true.
            fired_ = true;
            client.close();
        });
        timer_.start();
    }

    void restart() { timer_.start(); }
    bool fired() const { return fired_; }

private:
    QTimer timer_;
    bool fired_ = false;
};

// Delivers the event of one line of the chat stream; false when the stream
// ends with it (or the listener has gone).
bool deliverLine(const QString &line, PushStream<KvorEvent>::Sink &sink, const KvorCredentials &credentials)
{
    static const QString prefix = QStringLiteral("data: ");
    // Blank separator lines and lines of other fields carry no event; true keeps the stream going.
    if (!line.startsWith(prefix))
        return true;
    const QString payload = trimmed(line.mid(prefix.size()));
    if (payload.isEmpty())
        return true;
    if (payload == QLatin1String("[DONE]")) {
        sink.push(KvorDone{});
        return false;
    }
    // One payload can give no event, one, or a text and a finish reason; a broken payload gives
    // none and the stream goes on.
    for (KvorEvent &event : kvor::parseEventPayload(payload)) {
        if (auto *error = std::get_if<KvorStreamError>(&event))
            error->error = withoutToken(error->error, credentials);
        const bool ends =
            std::holds_alternative<KvorCancelled>(event) || std::holds_alternative<KvorStreamError>(event);
        // The push comes first in the condition, so that a cancelled or error event is still
        // handed to the listener before the stream ends.
        if (!sink.push(std::move(event)) || ends)
            return false;
    }
    return true;
}

} // namespace

KvorClient::KvorClient(QString baseUrl, KvorTimeouts timeouts)
    : baseUrl_(std::move(baseUrl))
    , timeouts_(timeouts)
{
}

QString KvorClient::normalizeBaseUrl(const QString &text)
{
    QString result = trimmed(text);
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

QString KvorClient::newUuidV4()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    // Byte 6 gets the version 4 in its high half and byte 8 the variant bits 10 at its top: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4)
           + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// A static coroutine with its parameters by value: the frame owns copies, so nothing in it dangles
// when the KvorClient or the caller's arguments are gone while it waits. Without credentials no
// Authorization header is set.
QCoro::Task<OrderedJson> KvorClient::requestJson(KvorClient client, QByteArray method, QString path,
                                                 std::optional<OrderedJson> body,
                                                 std::optional<KvorCredentials> credentials,
                                                 std::shared_ptr<LlmRequestCancellation> cancellation)
{
    HttpRequest request = jsonRequest(std::move(method), client.baseUrl_, path, "application/json",
                                      credentials, client.timeouts_.connect);
    if (body)
        request.body = encodeJson(*body);
    // Covers the wait for the reply head; the body gets a limit of its own from the watchdog
    // below, started once send() returns.
    request.timeout = client.timeouts_.replyHead;

    HttpClient http;
    const CancellationAttachment attached(cancellation, http); // throws when already cancelled
    QString text;
    try {
        co_await http.send(std::move(request));
        const Watchdog bodyLimit(http, client.timeouts_.replyBody);
        try {
            text = decodeUtf8(co_await http.readAll());
        } catch (const HttpException &error) {
            // The watchdog's close reaches the read as an ordinary HttpException; fired() tells it
            // from a lost connection. The watchdog sits outside this inner try so that it is still
            // alive here.
            if (bodyLimit.fired())
                throw KvorException(KvorErrorKind::network,
                                    QStringLiteral("Сервер КВОР не ответил вовремя."));
            throw;
        }
    } catch (const HttpException &error) {
        // cancel() closes the connection too, so the token must be checked before the failure is
        // reported as a network error.
        if (cancellation && cancellation->isCancelled())
            throw LlmRequestCancelledException();
        throw networkFailure(error);
    }
    // The status comes before decodeJson, so that an error reply without JSON fails with its
    // status and not with a format error.
    throwIfError(http.status(), text, credentials);
    OrderedJson json = decodeJson(text);
    if (!json.is_object())
        throw KvorException(KvorErrorKind::badResponse,
                            QStringLiteral("Неожиданный формат ответа сервера КВОР."), http.status());
    co_return json;
}

QCoro::Task<KvorCredentials>
KvorClient::registerDevice(QString hwidHash, std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    const OrderedJson body = {{"hwid_hash", hwidHash.toStdString()}};
    const OrderedJson reply = co_await requestJson(*this, kPost, kRegisterPath, body, {}, cancellation);
    KvorCredentials credentials{jsonMemberAsText(reply, "device_id").value_or(QString()),
                                jsonMemberAsText(reply, "device_token").value_or(QString())};
    // A reply with an id but no token is refused whole, so the returned credentials are complete.
    if (credentials.deviceId.isEmpty() || credentials.deviceToken.isEmpty())
        throw KvorException(KvorErrorKind::badResponse,
                            QStringLiteral("Сервер КВОР вернул некорректный ответ регистрации."));
    co_return credentials;
}

namespace {

// A counter of the status reply cut to an integer; 0 when missing.
qint64 statusCounter(const OrderedJson &reply, const char *key)
{
    const OrderedJson *member = jsonMember(reply, key);
    if (member == nullptr || member->is_null())
        return 0;
    // Unlike a missing counter, one of a wrong type fails the whole status: the number 12.9 is cut
    // to 12, while the text "12" throws.
    if (!member->is_number())
        throw FormatException(QStringLiteral("Ответ сервера КВОР содержит нечисловое значение \"%1\".")
                                  .arg(QLatin1String(key)));
    return kvor::cutToInteger(*member).value_or(0);
}

std::optional<QDateTime> statusDateTime(const OrderedJson &reply, const char *key)
{
    const std::optional<QString> text = jsonMemberAsText(reply, key);
    if (!text)
        return std::nullopt;
    const QDateTime value = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

} // namespace

// Fills gaps rather than failing: a missing text becomes empty and a missing counter 0, so callers
// cannot tell a zero from an omitted counter.
QCoro::Task<KvorDeviceStatus> KvorClient::status(KvorCredentials credentials,
                                                 std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    const OrderedJson reply = co_await requestJson(*this, kGet, kStatusPath, {}, credentials, cancellation);
    KvorDeviceStatus status;
    status.deviceId = jsonMemberAsText(reply, "device_id").value_or(QString());
    status.subscriptionStatus = jsonMemberAsText(reply, "subscription_status").value_or(QString());
    status.subscriptionExpiresAt = statusDateTime(reply, "subscription_expires_at");
    status.requestsLimit = statusCounter(reply, "requests_limit");
    status.requestsUsed = statusCounter(reply, "requests_used");
    status.tokensUsed = statusCounter(reply, "tokens_used");
    co_return status;
}

QCoro::Task<QString> KvorClient::requestWebToken(KvorCredentials credentials,
                                                 std::shared_ptr<LlmRequestCancellation> cancellation) const
{
    const OrderedJson reply =
        co_await requestJson(*this, kPost, kWebTokenPath, {}, credentials, cancellation);
    const QString code = jsonMemberAsText(reply, "auth_code").value_or(QString());
    if (code.isEmpty())
        throw KvorException(KvorErrorKind::badResponse,
                            QStringLiteral("Сервер КВОР не выдал код входа в личный кабинет."));
    co_return code;
}

QCoro::Task<> KvorClient::cancelTask(KvorCredentials credentials, QString taskId) const
{
    // The id is one path segment: percent-encoding turns "a/b" into "a%2Fb", which keeps a slash
    // in it from changing the path.
    const QString path = kChatPath + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(taskId))
                         + QStringLiteral("/cancel");
    // The reply's content is not used, but requestJson still requires a JSON object with a 2xx
    // status, so a failed cancel throws.
    co_await requestJson(*this, kPost, path, {}, credentials);
}

PushStream<KvorEvent> KvorClient::streamChat(KvorCredentials credentials, QString requestId,
                                             QString systemPrompt, QString userText) const
{
    // A long transcript takes a while to encode: that is done on the file
    // work's pool once the stream is listened to, not on the caller's thread.
    auto encode = [requestId, systemPrompt, userText] {
        const OrderedJson body = {
            {"model", "base"},
            {"messages",
             OrderedJson::array({OrderedJson{{"role", "system"}, {"content", systemPrompt.toStdString()}},
                                 OrderedJson{{"role", "user"}, {"content", userText.toStdString()}}})},
            {"stream", true},
            {"max_tokens", 4096},
            {"temperature", 0.7},
            {"top_p", 0.9},
            {"request_id", requestId.toStdString()},
            {"stream_options", {{"include_usage", true}}},
        };
        return encodeJson(body);
    };
    // The client and the credentials are copied into the stream, so it may be listened to after
    // this KvorClient is gone.
    return PushStream<KvorEvent>(
        [client = *this, credentials = std::move(credentials), encode = std::move(encode)](auto sink) {
            return runChat(client, credentials, encode, std::move(sink));
        });
}

QCoro::Task<> KvorClient::runChat(KvorClient client, KvorCredentials credentials,
                                  std::function<QByteArray()> encodeBody, PushStream<KvorEvent>::Sink sink)
{
    auto encoding = runInBackground(std::move(encodeBody));
    QByteArray body = co_await encoding;
    // The listener may have gone while the body was encoded; then no connection is opened.
    if (sink.isCancelled())
        co_return;
    // No limit on the wait for the reply head: the inactivity limit covers it.
    HttpRequest request = jsonRequest(kPost, client.baseUrl_, kChatPath, "text/event-stream", credentials,
                                      client.timeouts_.connect);
    request.body = std::move(body);

    HttpClient http;
    const auto closeOnCancel = sink.onCancel([&http] { http.close(); });
    // Runs from before send(), so it spans connecting, the reply head and the first line; each
    // further line starts it again.
    Watchdog inactivity(http, client.timeouts_.streamInactivity);
    try {
        co_await http.send(std::move(request));
        if (http.status() != 200) {
            const QString text = decodeUtf8(co_await http.readAll());
            throwIfError(http.status(), text, credentials);
            // A success status other than 200 carries no event stream.
            throw KvorException::fromStatus(http.status(), QString());
        }
        ByteLineSplitter lines(ByteLineSplitter::LineEnds::AnyNewline);
        for (;;) {
            const QByteArray piece = co_await http.read();
            if (piece.isEmpty())
                break;
            lines.append(piece);
            // A piece may end inside a line or hold several, so all complete lines are delivered
            // before the next read. Decoding whole lines also keeps a multi-byte character intact
            // that was split between two pieces.
            while (const std::optional<QByteArrayView> line = lines.nextLine()) {
                // Each complete line counts as activity, also a blank one or one without an event;
                // bytes of an unfinished line do not.
                inactivity.restart();
                if (!deliverLine(decodeUtf8(*line), sink, credentials))
                    co_return;
            }
        }
        // A last line without its line end still counts. A stream is
        // complete only with its own end (done, cancelled or an error
        // event): a body that ends before was cut off, whatever its framing
        // said.
        const QByteArray rest = lines.takeRest();
        if (!rest.isEmpty() && !deliverLine(decodeUtf8(rest), sink, credentials))
            co_return;
        // Thrown inside the try, so the handler below turns it into the inactivity message or a
        // connection failure like any other HttpException.
        throw HttpException::connectionFailure(QStringLiteral("ответ оборвался до конца потока"));
    } catch (const HttpException &error) {
        if (inactivity.fired())
            throw KvorException(KvorErrorKind::network,
                                QStringLiteral("Сервер КВОР перестал отвечать во время обработки."));
        throw networkFailure(error);
    }
}

} // namespace nuv
