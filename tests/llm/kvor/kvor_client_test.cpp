/*
 * Runs KvorClient against servers on the local machine and checks both sides of each exchange:
 * what the client sent, and what it made of the answer. A fixture test queues a scripted reply,
 * makes the call, waits for it with awaitTask, kvorFailureOf or collect, and then compares values,
 * error kinds and the exact Russian messages. The reply has to be queued before the call that
 * consumes it. JSON requests report failure by throwing, while the chat stream hands its events
 * and its failure to a StreamOutcome. Tests of connecting and of TLS stand outside the fixture
 * because they need a server that misbehaves below HTTP.
 */
#include "llm/kvor/kvor_client.h"

#include "fakes/tls_test_server.h"
#include "kvor_test_support.h"
#include "support/qt_printers.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::collect;
using test::HttpTestServer;
using test::kvorFailureOf;
using test::OrderedJson;
using test::ScriptedReply;

// The client joins these as "Device <id>.<token>" in the Authorization header. The token is a
// distinctive string so that the redaction test can tell whether it leaked into a message.
const KvorCredentials kCredentials{QStringLiteral("dev-7"), QStringLiteral("secret-token-42")};

// GoogleTest builds a new fixture for each test, so the reply queue and the list of recorded
// requests start empty every time.
class KvorClientTest : public testing::Test {
protected:
    // Each call builds a separate client for the same server. The temporary is gone at the end of
    // the calling statement, so a stream kept in a variable has to work without it, as in
    // CancellingTheListenerClosesTheConnection.
    KvorClient client(KvorTimeouts timeouts = {}) const { return KvorClient(server_.urlText(), timeouts); }

    // Meant for tests that have made one request so far. Call it before any further request, or
    // the size check fails.
    const test::RecordedRequest &onlyRequest() const
    {
        EXPECT_EQ(server_.requests().size(), 1);
        return server_.requests().constLast();
    }

    HttpTestServer server_;
};

TEST_F(KvorClientTest, RegisterSendsTheHashWithoutAuthorization)
{
    // The id arrives as the number 17 and is expected back as the text "17"; the unknown "extra"
    // key must not disturb the parsing.
    server_.enqueue("POST", "/api/v1/devices/register",
                    ScriptedReply::json(200, {{"device_id", 17}, {"device_token", "tok"}, {"extra", true}}));
    EXPECT_EQ(awaitTask(client().registerDevice(QStringLiteral("ab12"))),
              (KvorCredentials{QStringLiteral("17"), QStringLiteral("tok")}));
    const test::RecordedRequest &request = onlyRequest();
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // Registration is the call that obtains the token, so there is nothing to authorize with yet.
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(request.body, R"({"hwid_hash":"ab12"})");

    // The three replies lack the token, lack the id, and carry an empty id. All come with HTTP
    // 200, so only the check of the fields can turn them into badResponse.
    for (const OrderedJson &reply : {OrderedJson{{"device_id", "d"}}, OrderedJson{{"device_token", "t"}},
                                     OrderedJson{{"device_id", ""}, {"device_token", "t"}}}) {
        server_.enqueue("POST", "/api/v1/devices/register", ScriptedReply::json(200, reply));
        const KvorException error = kvorFailureOf(client().registerDevice(QStringLiteral("ab12")));
        EXPECT_EQ(error.kind(), KvorErrorKind::badResponse);
        EXPECT_EQ(error.message(), QStringLiteral("Сервер КВОР вернул некорректный ответ регистрации."));
    }
}

TEST_F(KvorClientTest, StatusReadsTheDeviceLeniently)
{
    // Each field tests one tolerance: a time with microseconds and an offset, a fractional counter
    // and a null counter. 12.9 is cut to 12, not rounded to 13, and null counts as 0.
    server_.enqueue("GET", "/api/v1/devices/status",
                    ScriptedReply::json(200, {{"device_id", "dev-7"},
                                              {"subscription_status", "active"},
                                              {"subscription_expires_at", "2026-03-01T10:20:30.123456+03:00"},
                                              {"requests_limit", 100},
                                              {"requests_used", 12.9},
                                              {"tokens_used", nullptr}}));
    const KvorDeviceStatus status = awaitTask(client().status(kCredentials));
    EXPECT_EQ(status.deviceId, QStringLiteral("dev-7"));
    EXPECT_TRUE(status.isActive());
    ASSERT_TRUE(status.subscriptionExpiresAt.has_value());
    // 10:20:30 at +03:00 is 07:20:30 UTC. QTime holds milliseconds, so .123456 is expected as 123.
    EXPECT_EQ(status.subscriptionExpiresAt->toUTC(),
              QDateTime(QDate(2026, 3, 1), QTime(7, 20, 30, 123), Qt::UTC));
    EXPECT_EQ(status.requestsLimit, 100);
    EXPECT_EQ(status.requestsUsed, 12);
    EXPECT_EQ(status.tokensUsed, 0);
    const test::RecordedRequest &request = onlyRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Device dev-7.secret-token-42");
    EXPECT_EQ(request.header("Accept"), "application/json");

    // A date that cannot be parsed leaves the optional empty instead of failing the call, and
    // absent keys keep their defaults. Comparing with a default KvorDeviceStatus covers all the
    // fields that its equality looks at.
    server_.enqueue("GET", "/api/v1/devices/status",
                    ScriptedReply::json(200, {{"subscription_expires_at", "next week"}}));
    const KvorDeviceStatus sparse = awaitTask(client().status(kCredentials));
    EXPECT_EQ(sparse, KvorDeviceStatus{});
}

TEST_F(KvorClientTest, UnusableSuccessRepliesFail)
{
    // Valid JSON, but an array where an object is required. This is a KvorException of kind
    // badResponse, unlike the FormatException cases further down.
    server_.enqueue("GET", "/api/v1/devices/status", ScriptedReply::json(200, OrderedJson::array({1, 2})));
    const KvorException list = kvorFailureOf(client().status(kCredentials));
    EXPECT_EQ(list.kind(), KvorErrorKind::badResponse);
    EXPECT_EQ(list.message(), QStringLiteral("Неожиданный формат ответа сервера КВОР."));

    // An empty code is as useless as a missing one and must not be returned as a success.
    server_.enqueue("POST", "/api/v1/auth/get-web-token", ScriptedReply::json(200, {{"auth_code", ""}}));
    const KvorException code = kvorFailureOf(client().requestWebToken(kCredentials));
    EXPECT_EQ(code.kind(), KvorErrorKind::badResponse);
    EXPECT_EQ(code.message(), QStringLiteral("Сервер КВОР не выдал код входа в личный кабинет."));

    // Not JSON, not UTF-8, a counter of another type: format failures, not
    // cloud failures, so nothing retries them.
    const std::pair<ScriptedReply, const char *> broken[] = {
        {ScriptedReply::text(200, "<html>proxy login</html>", "text/html"),
         "Ответ сервера КВОР не является JSON."},
        {ScriptedReply::text(200, "{\"device_id\":\"\xff\"}", "application/json"),
         "Ответ сервера КВОР содержит текст не в кодировке UTF-8."},
        {ScriptedReply::json(200, {{"requests_limit", "100"}}),
         "Ответ сервера КВОР содержит нечисловое значение \"requests_limit\"."},
    };
    // The counter case marks the limit of the leniency in StatusReadsTheDeviceLeniently: null and
    // fractions pass, but the text "100" is an error that names the key.
    for (const auto &[reply, message] : broken) {
        server_.enqueue("GET", "/api/v1/devices/status", reply);
        // Caught by hand because the expected type is FormatException, not KvorException. A call
        // that returns normally reaches ADD_FAILURE, which records the case and lets the loop go
        // on.
        try {
            awaitTask(client().status(kCredentials));
            ADD_FAILURE() << message;
        } catch (const FormatException &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(message));
        }
    }
}

TEST_F(KvorClientTest, WebTokenAndCancelRequests)
{
    // As with the device id, a numeric code is accepted and turned into text.
    server_.enqueue("POST", "/api/v1/auth/get-web-token", ScriptedReply::json(200, {{"auth_code", 9911}}));
    EXPECT_EQ(awaitTask(client().requestWebToken(kCredentials)), QStringLiteral("9911"));
    EXPECT_EQ(onlyRequest().header("Authorization"), "Device dev-7.secret-token-42");
    EXPECT_TRUE(onlyRequest().body.isEmpty());

    // Answers whatever path is requested, so the escaping of the task id is judged by the path
    // assertion below.
    server_.setHandler([](const test::RecordedRequest &) {
        return ScriptedReply::json(200, {{"ok", true}});
    });
    awaitTask(client().cancelTask(kCredentials, QStringLiteral("task/1 ä")));
    const test::RecordedRequest &cancel = server_.requests().constLast();
    EXPECT_EQ(cancel.method, "POST");
    // The id must stay a single path segment: its slash becomes %2F, its blank %20, and "ä" the
    // two UTF-8 bytes %C3%A4. An unescaped slash would address another resource.
    EXPECT_EQ(cancel.path, "/api/v1/cloud/chat/completions/task%2F1%20%C3%A4/cancel");
    EXPECT_EQ(cancel.header("Authorization"), "Device dev-7.secret-token-42");
}

// One row of the error table. The status stands beside the reply because it is also the expected
// statusCode() of the exception, so the two have to agree in each row; the message is UTF-8 text.
struct ErrorCase {
    int status;
    ScriptedReply reply;
    KvorErrorKind kind;
    const char *message;
};

TEST_F(KvorClientTest, ErrorStatusesGiveTheirKinds)
{
    // Builds the usual error body, an object with the reason under "detail".
    const auto detail = [](int status, const char *text) {
        return ScriptedReply::json(status, {{"detail", text}});
    };
    // For 429 and 409 the status alone does not decide the kind, the detail text does. 429 means
    // quota when the text mentions it, in either case of the letter, and activeTask with an empty
    // body. "HWID known; request completed" matches two of the 409 kinds, and the HWID one has to
    // win. For other server errors the detail is appended to the message: a string as it is, an
    // object as compact JSON, and an HTML page not at all.
    const ErrorCase cases[] = {
        {401, detail(401, "Invalid token"), KvorErrorKind::auth,
         "Сервер КВОР не принял ключ устройства. Повторите подключение."},
        {403, detail(403, "Subscription expired"), KvorErrorKind::expired,
         "Подписка на сервере КВОР истекла. Продлите ее в личном кабинете."},
        {429, detail(429, "Daily Quota exceeded"), KvorErrorKind::quota,
         "Лимит запросов на сервере КВОР исчерпан. Пополните его в личном кабинете."},
        {429, ScriptedReply::text(429, ""), KvorErrorKind::activeTask,
         "Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите."},
        {409, detail(409, "HWID known; request completed"), KvorErrorKind::deviceConflict,
         "Устройство уже зарегистрировано на сервере КВОР, но его ключ утерян. Обратитесь в поддержку "
         "Тарвел."},
        {409, detail(409, "request_id already completed"), KvorErrorKind::conflictCompleted,
         "Сервер КВОР отклонил повторный запрос. Повторите обработку."},
        {409, ScriptedReply::text(409, ""), KvorErrorKind::conflictActive,
         "Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите."},
        {413, detail(413, "too big"), KvorErrorKind::tooLarge,
         "Транскрипт слишком велик для обработки на сервере КВОР."},
        {503, detail(503, "busy"), KvorErrorKind::busy,
         "Сервер КВОР перегружен. Попробуйте через несколько минут."},
        {500, detail(500, "Внутренняя ошибка"), KvorErrorKind::server,
         "Ошибка сервера КВОР (HTTP 500). Внутренняя ошибка"},
        {500, ScriptedReply::json(500, {{"detail", {{"loc", "body"}}}}), KvorErrorKind::server,
         "Ошибка сервера КВОР (HTTP 500). {\"loc\":\"body\"}"},
        {502, ScriptedReply::text(502, "<html>Bad gateway</html>", "text/html"), KvorErrorKind::server,
         "Ошибка сервера КВОР (HTTP 502)."},
        // A redirect is not followed, even to the same server.
        {302, ScriptedReply::text(302, "").withHeader("Location", "/api/v1/elsewhere"), KvorErrorKind::server,
         "Ошибка сервера КВОР (HTTP 302)."},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.message);
        server_.enqueue("GET", "/api/v1/devices/status", c.reply);
        // Requests pile up over the loop, so each case is measured against the count taken just
        // before its call.
        const qsizetype before = server_.requests().size();
        const KvorException error = kvorFailureOf(client().status(kCredentials));
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(error.statusCode(), c.status);
        // Exactly one more request shows that the client neither repeated the failed call nor went
        // after the redirect's Location.
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
}

TEST_F(KvorClientTest, DeviceTokenNeverReachesAMessage)
{
    // The server echoes the credentials in its error detail. Messages can be shown or logged, so
    // the token must be replaced by "***"; the device id may stay.
    server_.enqueue("GET", "/api/v1/devices/status",
                    ScriptedReply::json(500, {{"detail", "bad header Device dev-7.secret-token-42"}}));
    const KvorException error = kvorFailureOf(client().status(kCredentials));
    EXPECT_EQ(error.message(), QStringLiteral("Ошибка сервера КВОР (HTTP 500). bad header Device dev-7.***"));

    // The same rule for text that arrives inside the stream. Here the error is delivered as an
    // event, not as a failure of the stream, so it takes another way through the client.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                    ScriptedReply::eventStream(ScriptedReply::sseData(
                        {{"type", "error"}, {"error", "token secret-token-42 refused"}})));
    const test::StreamOutcome outcome = collect(
        client().streamChat(kCredentials, QStringLiteral("r"), QStringLiteral("s"), QStringLiteral("u")));
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"error token *** refused"}));
}

TEST_F(KvorClientTest, PlatformFailuresBecomeNetworkErrors)
{
    // In the order reply head, reply body, stream inactivity, as
    // SilentStreamFailsAfterTheInactivityLimit fills them. The short values keep the stalled cases
    // below quick.
    const KvorTimeouts quick{100ms, 100ms, 100ms};

    // The server takes the request and sends no reply head, so the wait for the head has to run
    // out.
    server_.enqueue("GET", "/api/v1/devices/status", ScriptedReply::json(200, {}).stallHead());
    const KvorException head = kvorFailureOf(client(quick).status(kCredentials));
    EXPECT_EQ(head.kind(), KvorErrorKind::network);
    EXPECT_EQ(head.message(), QStringLiteral("Сервер КВОР не ответил вовремя."));

    // The head and four body bytes arrive and then nothing more, so this time the wait for the
    // body runs out. The user sees the same message for both.
    server_.enqueue("GET", "/api/v1/devices/status",
                    ScriptedReply::json(200, {{"device_id", "dev-7"}}).stallAfter(4));
    const KvorException body = kvorFailureOf(client(quick).status(kCredentials));
    EXPECT_EQ(body.kind(), KvorErrorKind::network);
    EXPECT_EQ(body.message(), QStringLiteral("Сервер КВОР не ответил вовремя."));

    // The inner scope destroys the server and leaves its port without a listener, which makes the
    // system refuse the connection at once. The address has to be copied out before that.
    QString closedUrl;
    {
        HttpTestServer closed;
        closedUrl = closed.urlText();
    }
    const KvorException refused = kvorFailureOf(KvorClient(closedUrl).status(kCredentials));
    EXPECT_EQ(refused.kind(), KvorErrorKind::network);
    EXPECT_EQ(refused.message(), QStringLiteral("Нет связи с сервером КВОР (сервер отклонил соединение)."));
}

// Takes connections but never answers the TLS handshake: the connection
// never comes up, for the JSON requests and the chat stream alike.
TEST(KvorClientConnectTest, AConnectionThatDoesNotComeUpIsNoConnection)
{
    // Listening is enough for the system to complete the TCP connection. The client's TLS greeting
    // then gets no answer, so the attempt hangs instead of being refused.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Only the connect limit is shortened. The other limits keep their defaults, and the expected
    // message quotes the 50 ms, so the failure can be traced to this limit.
    const KvorClient client(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()),
                            KvorTimeouts{.connect = 50ms});
    const QString message = QStringLiteral("Нет связи с сервером КВОР (соединение не установлено за 50 мс).");

    const KvorException json = kvorFailureOf(client.status(kCredentials));
    EXPECT_EQ(json.kind(), KvorErrorKind::network);
    EXPECT_EQ(json.message(), message);

    // The prompts and the request id are empty because the connection fails before they matter.
    // The stream does not throw: its failure is read from the outcome.
    const test::StreamOutcome chat = collect(client.streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(chat.failure<KvorException>().kind(), KvorErrorKind::network);
    EXPECT_EQ(chat.failure<KvorException>().message(), message);
}

TEST_F(KvorClientTest, PlainHttpToAnotherHostIsRefusedBeforeSending)
{
    // The message tells this refusal from a failed name lookup, which would also be a network
    // error. The address is judged before anything is sent, since the device token would otherwise
    // cross the network in the clear.
    const KvorException error =
        kvorFailureOf(KvorClient(QStringLiteral("http://kvor.example")).status(kCredentials));
    EXPECT_EQ(error.kind(), KvorErrorKind::network);
    EXPECT_EQ(error.message(),
              QStringLiteral("Адрес сервера КВОР должен начинаться с https://: ключ устройства "
                             "нельзя передавать по незащищенному соединению."));
}

// A TLS server whose certificate no one trusts: the client must refuse it.
TEST(KvorClientTlsTest, UntrustedCertificateIsAFailure)
{
    test::TlsTestServer server(1);
    // Where the TLS server cannot be set up there is nothing to test, so the case is skipped with
    // the reason rather than failed.
    if (!server.available())
        GTEST_SKIP() << server.unavailableReason().toStdString();
    const KvorClient client(QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
    const KvorException error = kvorFailureOf(client.status(kCredentials));
    EXPECT_EQ(error.kind(), KvorErrorKind::network);
    // The bracketed reason must name the certificate, so that it can be told from the refused
    // handshake in the next test, which shares the rest of the sentence.
    EXPECT_EQ(error.message(), QStringLiteral("Ошибка защищенного соединения с сервером КВОР (сертификат "
                                              "сервера не заверен доверенным центром сертификации)."));
}

// A handshake the server refuses, with no certificate to blame: the reason
// in brackets is written with "е", as the sentence that quotes it.
TEST(KvorClientTlsTest, AHandshakeTheServerRefusesIsOneSpelling)
{
    test::HandshakeRefusingPort refusing;
    const KvorClient client(refusing.httpsUrlText());
    const QString message = QStringLiteral("Ошибка защищенного соединения с сервером КВОР (не удалось "
                                           "установить защищенное соединение).");

    // The JSON request and the stream are checked against one string, so a change in how either of
    // them words TLS errors shows up here.
    const KvorException json = kvorFailureOf(client.status(kCredentials));
    EXPECT_EQ(json.kind(), KvorErrorKind::network);
    EXPECT_EQ(json.message(), message);

    const test::StreamOutcome chat = collect(client.streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(chat.failure<KvorException>().kind(), KvorErrorKind::network);
    EXPECT_EQ(chat.failure<KvorException>().message(), message);
}

TEST_F(KvorClientTest, ChatSendsTheTaskAndDeliversItsEvents)
{
    // Lines end in CRLF, LF or a lone CR, and each "data: " line is an event of its own, with no
    // blank line needed. These give no event and do not break the stream: the comment, the
    // "event:" line, "data:" without a blank after it, text that is not JSON, upper-case "DATA:",
    // and an unknown type. The spare "start" lines would show up as extra "started" entries if
    // they were accepted.
    const QByteArray body = "data: {\"type\":\"task_created\",\"task_id\":\"t-1\"}\r\n\r\n"
                            ": keep-alive\r\n"
                            "event: ping\r\n"
                            "data:{\"type\":\"start\"}\r\n"
                            "data: {\"type\":\"queue_position\",\"position\":2}\r\r"
                            "data: not json\n"
                            "data: {\"type\":\"start\"}\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\"Отчёт \"}}]}\n"
                            "DATA: {\"type\":\"start\"}\n"
                            "data: {\"type\":\"mystery\"}\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\"готов\"},"
                            "\"finish_reason\":\"length\"}]}\n"
                            "data: {\"type\":\"usage\",\"quota_remaining\":{\"requests\":41.9}}\n"
                            "data: [DONE]\n"
                            "data: {\"type\":\"start\"}\n";
    // Cutting the body every five bytes makes the client join lines from pieces. It also splits a
    // character: the ten bytes of "Отчёт" hold two cuts five bytes apart, so one of them falls
    // inside a two-byte letter. Decoding piece by piece would spoil the text.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions", ScriptedReply::eventStream(body).splitEvery(5));
    const test::StreamOutcome outcome =
        collect(client().streamChat(kCredentials, QStringLiteral("req-1"),
                                    QStringLiteral("Системная \"подсказка\""), QStringLiteral("Текст")));
    EXPECT_TRUE(outcome.done);
    // "queue 2" comes before "started" because the first start line has no blank after its colon.
    // A chunk with both text and finish_reason gives the text first, 41.9 is cut to 41, and
    // nothing is delivered after [DONE].
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"task t-1", "queue 2", "started", "text Отчёт ",
                                                        "text готов", "finish length", "usage 41", "done"}));

    const test::RecordedRequest &request = onlyRequest();
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    EXPECT_EQ(request.header("Authorization"), "Device dev-7.secret-token-42");
    // Compared as text, not as parsed JSON, so the order of the keys, the compact form and the
    // numbers are fixed too. Quotes in the prompt are escaped, and Cyrillic goes out as plain
    // UTF-8.
    EXPECT_EQ(
        QString::fromUtf8(request.body),
        QStringLiteral(R"({"model":"base","messages":[{"role":"system","content":"Системная \"подсказка\""},)"
                       R"({"role":"user","content":"Текст"}],"stream":true,"max_tokens":4096,)"
                       R"("temperature":0.7,"top_p":0.9,"request_id":"req-1",)"
                       R"("stream_options":{"include_usage":true}})"));
}

// The cancelled and error events finish a stream just as [DONE] does, so the start that follows
// them is not delivered. An error event without a text gets a general message.
TEST_F(KvorClientTest, ChatStreamEnds)
{
    const auto sse = [](const OrderedJson &payload) { return ScriptedReply::sseData(payload); };
    // A last line without its line end counts.
    const std::pair<QByteArray, std::vector<std::string>> cases[] = {
        {sse({{"type", "cancelled"}}) + sse({{"type", "start"}}), {"cancelled"}},
        {sse({{"type", "error"}}) + sse({{"type", "start"}}), {"error Ошибка сервера КВОР."}},
        {sse({{"type", "start"}}) + "data: [DONE]", {"started", "done"}},
    };
    // The reply has no length, so closing the connection marks its end. That is when the client
    // learns that the unfinished "data: [DONE]" line is whole.
    for (const auto &[body, events] : cases) {
        server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                        ScriptedReply::eventStream(body).closeDelimited());
        const test::StreamOutcome outcome =
            collect(client().streamChat(kCredentials, QStringLiteral("r"), QString(), QString()));
        // The flag means that the stream ended in order, not that a "done" event came: it is set
        // for cancelled and error as well.
        EXPECT_TRUE(outcome.done) << body.toStdString();
        EXPECT_EQ(outcome.events, events) << body.toStdString();
    }
}

// A task stream is complete only with its own end: done, cancelled or an
// error event. Cut off anywhere before, with whichever framing, it fails as a
// broken connection after the events that did arrive, so the generation can
// try again; whether the cut shows in the framing or not makes no
// difference.
TEST_F(KvorClientTest, AChatStreamCutOffBeforeItsEndIsANetworkFailure)
{
    // The body is built from three named parts so that the cut positions below can be computed
    // from their sizes.
    const QByteArray created = ScriptedReply::sseData({{"type", "task_created"}, {"task_id", "t-1"}});
    const QByteArray chunk = ScriptedReply::sseData({{"choices", {{{"delta", {{"content", "x"}}}}}}});
    const QByteArray done = "data: [DONE]\n\n";
    const QByteArray body = created + chunk + done;
    struct Cut {
        const char *name;
        qsizetype sent; // body bytes that go out before the cut
        std::vector<std::string> events;
        // Whether the server's own end marker went out before the cut; if not, the stream has to
        // fail.
        bool complete;
    };
    // Nine bytes into the last part leave "data: [DO". ChatStreamEnds accepts a last line without
    // its line end, but this one is not the marker, so the stream still counts as cut off.
    const Cut cuts[] = {
        {"before any byte", 0, {}, false},
        {"inside the first line", 20, {}, false},
        {"after the first event", created.size(), {"task t-1"}, false},
        {"after the text", created.size() + chunk.size(), {"task t-1", "text x"}, false},
        {"inside [DONE]", created.size() + chunk.size() + 9, {"task t-1", "text x"}, false},
        {"after [DONE]", body.size(), {"task t-1", "text x", "done"}, true},
    };
    // The first two framings promise more than they send, so HTTP itself shows the cut. The last
    // two are correct HTTP around a shortened body, and only the missing end marker gives them
    // away. Each entry builds a new reply for the given number of bytes.
    const std::pair<const char *, std::function<ScriptedReply(qsizetype)>> framings[] = {
        {"chunked, connection dropped",
         [&](qsizetype sent) { return ScriptedReply::eventStream(body).chunked().dropAfter(sent); }},
        {"with its length, connection dropped",
         [&](qsizetype sent) { return ScriptedReply::eventStream(body).dropAfter(sent); }},
        {"chunked, ended in order",
         [&](qsizetype sent) { return ScriptedReply::eventStream(body.left(sent)).chunked(); }},
        {"ended by closing the connection",
         [&](qsizetype sent) { return ScriptedReply::eventStream(body.left(sent)).closeDelimited(); }},
    };
    // Four framings by six cuts make 24 streams; the trace names the pair that failed.
    for (const auto &[framing, reply] : framings) {
        for (const Cut &cut : cuts) {
            SCOPED_TRACE(std::string(framing) + ", " + cut.name);
            server_.enqueue("POST", "/api/v1/cloud/chat/completions", reply(cut.sent));
            const test::StreamOutcome outcome =
                collect(client().streamChat(kCredentials, QStringLiteral("r"), QString(), QString()));
            EXPECT_EQ(outcome.events, cut.events);
            if (cut.complete) {
                // Once [DONE] has arrived, losing the connection no longer matters.
                EXPECT_TRUE(outcome.done);
            } else {
                const KvorException failure = outcome.failure<KvorException>();
                EXPECT_EQ(failure.kind(), KvorErrorKind::network);
                // The reason in brackets may differ with the framing, so only the fixed start and
                // end of the sentence are compared.
                EXPECT_TRUE(failure.message().startsWith(QStringLiteral("Нет связи с сервером КВОР (")))
                    << failure.message().toStdString();
                EXPECT_TRUE(failure.message().endsWith(QStringLiteral(").")))
                    << failure.message().toStdString();
            }
        }
    }
}

TEST_F(KvorClientTest, ChatFailures)
{
    // An error status on the stream request goes through the same mapping as the JSON calls, but
    // reaches the listener as the stream's failure.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                    ScriptedReply::json(429, {{"detail", "quota exhausted"}}));
    const test::StreamOutcome quota = collect(client().streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(quota.failure<KvorException>().kind(), KvorErrorKind::quota);
    EXPECT_EQ(quota.failure<KvorException>().statusCode(), 429);

    // 202 is a success code in HTTP, yet it brings no event stream, so it must be reported as an
    // error and not read as an empty answer.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions", ScriptedReply::json(202, {{"queued", true}}));
    const test::StreamOutcome accepted = collect(client().streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(accepted.failure<KvorException>().message(), QStringLiteral("Ошибка сервера КВОР (HTTP 202)."));

    // 0xD0 opens a two-byte UTF-8 character and a line feed cannot complete it. A line that merely
    // is not JSON is passed over, but broken encoding ends the stream, after the event that was
    // already delivered.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                    ScriptedReply::eventStream("data: {\"type\":\"start\"}\ndata: \xd0\n"));
    const test::StreamOutcome malformed = collect(client().streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(malformed.events, std::vector<std::string>{"started"});
    EXPECT_EQ(malformed.failure<FormatException>().message(),
              QStringLiteral("Ответ сервера КВОР содержит текст не в кодировке UTF-8."));

    // The start event takes 22 bytes before its line end, so a drop after 30 lets it through whole
    // and breaks off in the unfinished line behind it.
    server_.enqueue(
        "POST", "/api/v1/cloud/chat/completions",
        ScriptedReply::eventStream(ScriptedReply::sseData({{"type", "start"}}) + "data: {").dropAfter(30));
    const test::StreamOutcome dropped = collect(client().streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(dropped.events, std::vector<std::string>{"started"});
    EXPECT_EQ(dropped.failure<KvorException>().kind(), KvorErrorKind::network);
}

TEST_F(KvorClientTest, SilentStreamFailsAfterTheInactivityLimit)
{
    // Only the inactivity limit is shortened. With the usual head and body limits in place, a
    // failure after 400 ms can come from this limit alone.
    const KvorTimeouts inactivity{kKvorReplyHeadTimeout, kKvorReplyBodyTimeout, 400ms};
    const QString message = QStringLiteral("Сервер КВОР перестал отвечать во время обработки.");

    // Never answers at all: the limit also covers the wait for the head.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions", ScriptedReply::eventStream({}).stallHead());
    const test::StreamOutcome silent = collect(client(inactivity).streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(silent.failure<KvorException>().kind(), KvorErrorKind::network);
    EXPECT_EQ(silent.failure<KvorException>().message(), message);

    // Stops after one line.
    const QByteArray start = ScriptedReply::sseData({{"type", "start"}});
    // Two events are promised and the server stops after the first, so the client is left waiting
    // with the connection open.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                    ScriptedReply::eventStream(start + start).stallAfter(start.size()));
    const test::StreamOutcome stalled = collect(client(inactivity).streamChat(kCredentials, {}, {}, {}));
    EXPECT_EQ(stalled.events, std::vector<std::string>{"started"});
    EXPECT_EQ(stalled.failure<KvorException>().message(), message);
    // A stream that timed out must also let go of its connection; otherwise the server would go on
    // working for a listener that has given up.
    EXPECT_TRUE(server_.waitForAllClosed());

    // Lines that keep coming more often than the limit keep the stream going
    // for longer than the limit in all.
    QByteArray slow;
    // Twelve text lines and the [DONE] line make 567 bytes in 13 lines.
    for (int i = 0; i < 12; ++i)
        slow += "data: {\"choices\":[{\"delta\":{\"content\":\"" + QByteArray::number(i) + "\"}}]}\n";
    slow += "data: [DONE]\n";
    // 567 / 13 + 1 gives pieces of 44 bytes, 13 in all, with 12 pauses of 50 ms between them. The
    // stream thus lasts about 600 ms, longer than the 400 ms limit, while no single pause comes
    // near it. A limit on the whole duration would fail here.
    server_.enqueue(
        "POST", "/api/v1/cloud/chat/completions",
        ScriptedReply::eventStream(slow).splitEvery(slow.size() / 13 + 1).withPieceInterval(50ms));
    const test::StreamOutcome steady = collect(client(inactivity).streamChat(kCredentials, {}, {}, {}));
    EXPECT_TRUE(steady.done);
    EXPECT_EQ(steady.events.back(), "done");
}

TEST_F(KvorClientTest, CancellingTheListenerClosesTheConnection)
{
    const QByteArray start = ScriptedReply::sseData({{"type", "start"}});
    // The server holds back the second event, so the stream cannot end by itself before it is
    // cancelled.
    server_.enqueue("POST", "/api/v1/cloud/chat/completions",
                    ScriptedReply::eventStream(start + start).stallAfter(start.size()));
    PushStream<KvorEvent> stream = client().streamChat(kCredentials, {}, {}, {});
    const std::shared_ptr<test::StreamOutcome> outcome = test::listenTo(stream);
    // Waits for the first event, so that the cancel hits a running stream and not one that is
    // still connecting.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !outcome->events.empty(); }));
    stream.cancel();
    // Stopping the listener must close the connection itself, because that is how the server
    // notices that nobody reads any more.
    EXPECT_TRUE(server_.waitForClientDisconnect(1));
    // A cancelled listener hears nothing further: neither an orderly end nor a failure.
    EXPECT_FALSE(outcome->ended());
}

} // namespace
} // namespace nuv
