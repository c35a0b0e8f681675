/*
 * Checks HttpClient against small local servers that reply, stall, drop or refuse as scripted.
 * Most tests run one exchange(), which sends a request and reads the body to its end, under
 * awaitTask(), which turns the event loop that client and server share. Failures come out as
 * HttpException, and failureOf() and failureKind() turn them into values to compare, from the kind
 * down to the Russian text shown to the user. Where it matters, the server's own record is checked
 * too: how many requests arrived and whether the client let go of the connection.
 */
#include "llm/http_client.h"

#include "fakes/http_test_server.h"
#include "fakes/tls_test_server.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <optional>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::HttpTestServer;
using test::ScriptedReply;

// One exchange from send to the end of the body.
QCoro::Task<QByteArray> exchange(HttpClient &client, HttpRequest request)
{
    // The client belongs to the caller, so status and headers can still be asked for after the
    // body is read. It must outlive the task.
    co_await client.send(std::move(request));
    co_return co_await client.readAll();
}

// The time-out covers the wait for the reply head unless a test widens its scope.
HttpRequest get(const QUrl &url, std::chrono::milliseconds timeout = 2s)
{
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

// Catches HttpException alone; another exception type passes through and fails the test by itself.
// An exchange that succeeds is recorded as a failure and gives nullopt.
std::optional<HttpException> failureOf(QCoro::Task<QByteArray> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const HttpException &error) {
        return error;
    }
    ADD_FAILURE() << "the exchange did not fail";
    return std::nullopt;
}

HttpException::Kind failureKind(QCoro::Task<QByteArray> task)
{
    const std::optional<HttpException> failure = failureOf(std::move(task));
    // Closed is a mere filler when nothing failed. No caller expects that kind, so the comparison
    // there fails as well.
    return failure ? failure->kind() : HttpException::Kind::Closed;
}

TEST(HttpClientTest, SendsTheRequestAndReadsStatusHeadersAndBody)
{
    HttpTestServer server;
    server.enqueue("POST", "/v1/things",
                   ScriptedReply::json(201, {{"ok", true}}).withHeader("X-Reply", "yes"));
    HttpClient client;
    HttpRequest request = get(server.url("/v1/things?x=1"));
    request.method = "POST";
    // The letter "б" takes two bytes in UTF-8, so the comparison below also shows that the body
    // goes out byte for byte.
    request.setHeader("X-Custom", "value").setJsonBody(R"({"a":"б"})");

    const QByteArray body = awaitTask(exchange(client, request));

    EXPECT_EQ(client.status(), 201);
    // The reply carries "X-Reply": header names are looked up without regard to case.
    EXPECT_EQ(client.header("x-reply"), "yes");
    EXPECT_EQ(body, R"({"ok":true})");
    ASSERT_EQ(server.requests().size(), 1);
    const test::RecordedRequest &recorded = server.requests().first();
    EXPECT_EQ(recorded.method, "POST");
    // The query is part of the recorded path.
    EXPECT_EQ(recorded.path, "/v1/things?x=1");
    EXPECT_EQ(recorded.header("x-custom"), "value");
    EXPECT_EQ(recorded.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(recorded.body, R"({"a":"б"})");
}

TEST(HttpClientTest, ReadsBodiesOfEveryFramingWhateverTheirPieces)
{
    // Cyrillic letters take two bytes each here, so a cut may fall inside one. Of the offsets
    // below, 1 splits the first letter and 5 the third, while 6 and 20 fall between letters.
    const QByteArray body = "данные, разрезанные где угодно\nвторая строка";
    struct Case {
        const char *name;
        ScriptedReply reply;
    };
    // The three framings differ in how the client learns that the body is over: a stated length, a
    // last chunk, or the close of the connection.
    const Case cases[] = {
        {"length, one byte at a time", ScriptedReply::text(200, body).splitEvery(1).withPieceInterval(0ms)},
        {"chunked, inside characters",
         ScriptedReply::text(200, body).chunked().splitAtOffsets({1, 5, 6, 20})},
        {"closed by the server", ScriptedReply::text(200, body).closeDelimited().splitEvery(3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        server.enqueue("GET", "/body", c.reply);
        HttpClient client;
        EXPECT_EQ(awaitTask(exchange(client, get(server.url("/body")))), body);
        EXPECT_EQ(client.status(), 200);
    }
}

// A status of 404 or 500 does not throw: the caller needs the body, which often explains the
// error. Only an exchange that breaks off is an HttpException.
TEST(HttpClientTest, AnErrorStatusIsAnAnswerWithItsBody)
{
    HttpTestServer server;
    server.enqueue("GET", "/missing", ScriptedReply::text(404, "<html>нет</html>", "text/html"));
    server.enqueue("GET", "/broken", ScriptedReply::text(500, "boom"));
    HttpClient missing;
    EXPECT_EQ(awaitTask(exchange(missing, get(server.url("/missing")))), "<html>нет</html>");
    EXPECT_EQ(missing.status(), 404);
    HttpClient broken;
    EXPECT_EQ(awaitTask(exchange(broken, get(server.url("/broken")))), "boom");
    EXPECT_EQ(broken.status(), 500);
}

TEST(HttpClientTest, ARefusedConnectionIsAConnectionFailure)
{
    // Gives an address at which connecting is refused, so the exchange fails before a request can
    // go out.
    test::RefusingPort refusing;
    HttpClient client;
    const std::optional<HttpException> failure =
        failureOf(exchange(client, get(QUrl(refusing.urlText("/")))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpException::Kind::Connection);
    // In Russian, not Qt's English words.
    EXPECT_EQ(failure->detail(), QStringLiteral("сервер отклонил соединение"));
    // One sentence with its reason in brackets: it reads on after another
    // text's colon.
    EXPECT_EQ(failure->message(),
              QStringLiteral("Ошибка соединения с сервером (сервер отклонил соединение)."));
}

// The peer's certificate is checked: an exchange goes through only with a
// certificate the system trusts, for the host asked for.
TEST(HttpClientTest, TlsAnswersOnlyATrustedCertificateForItsHost)
{
    // One connection for each case below, the two refused handshakes included, since the server
    // may stop after the number given.
    test::TlsTestServer server(3);
    if (!server.available())
        GTEST_SKIP() << server.unavailableReason().toStdString();
    // The default configuration is shared by the whole process, so the original is kept to be put
    // back after the loop.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(test::tlsTestCertificate());
    struct Case {
        const char *name;
        bool trusted;
        QString host;
        QString reason; // empty: the exchange goes through
    };
    // The last case reaches the same server with a trusted certificate, but under the name
    // localhost, which the certificate does not carry. Only the name check can fail there.
    const Case cases[] = {
        {"trusted", true, QStringLiteral("127.0.0.1"), {}},
        {"not trusted", false, QStringLiteral("127.0.0.1"),
         QStringLiteral("сертификат сервера не заверен доверенным центром сертификации")},
        {"another host name", true, QStringLiteral("localhost"),
         QStringLiteral("сертификат сервера выдан для другого имени")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The client is not handed a configuration of its own, so the default is the way to reach
        // it. It is set before the client exists, whenever the client may read it.
        QSslConfiguration::setDefaultConfiguration(c.trusted ? trusting : original);
        HttpClient client;
        if (!c.reason.isEmpty()) {
            const std::optional<HttpException> failure = failureOf(exchange(client, get(server.url(c.host))));
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), HttpException::Kind::Tls);
            EXPECT_EQ(failure->detail(), c.reason);
            EXPECT_EQ(failure->message(),
                      QStringLiteral("Ошибка защищенного соединения (%1).").arg(c.reason));
        } else {
            EXPECT_EQ(awaitTask(exchange(client, get(server.url(c.host)))), "ok");
            EXPECT_EQ(client.status(), 200);
        }
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

// A handshake the server refuses leaves no certificate to blame: the reason
// is the handshake itself, written with "е" like the sentence around it.
TEST(HttpClientTest, AHandshakeTheServerRefusesIsATlsFailure)
{
    // The connection itself comes up here, so the failure must be told as Tls and not as
    // Connection.
    test::HandshakeRefusingPort refusing;
    HttpClient client;
    const std::optional<HttpException> failure =
        failureOf(exchange(client, get(QUrl(refusing.httpsUrlText(QStringLiteral("/"))))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpException::Kind::Tls);
    EXPECT_EQ(failure->detail(), QStringLiteral("не удалось установить защищенное соединение"));
    EXPECT_EQ(failure->message(),
              QStringLiteral("Ошибка защищенного соединения (не удалось установить защищенное соединение)."));
}

TEST(HttpClientTest, AConnectionThatDoesNotComeUpInTimeIsAConnectionFailure)
{
    // Takes the TCP connection but never answers the TLS handshake.
    QTcpServer silent;
    // Listening is enough: the system completes the TCP connection, and nothing here ever speaks
    // TLS on it.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    {
        // The block ends the client's life before the server's side is looked at below.
        HttpClient client;
        // The zero limit for the head must not expire at once: the failure expected below comes
        // from the 50 ms connection limit and names that number.
        HttpRequest request =
            get(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort())), 0ms);
        request.connectTimeout = 50ms;
        try {
            awaitTask(exchange(client, request));
            FAIL() << "the exchange did not fail";
        } catch (const HttpException &error) {
            EXPECT_EQ(error.kind(), HttpException::Kind::Connection);
            EXPECT_EQ(error.detail(), QStringLiteral("соединение не установлено за 50 мс"));
            EXPECT_EQ(error.message(),
                      QStringLiteral("Ошибка соединения с сервером (соединение не установлено за 50 мс)."));
        }
    }
    // The end of the exchange tears the half-open connection down.
    QTcpSocket *peer = silent.nextPendingConnection();
    // The connection was taken in while awaitTask() turned the event loop, so it is already
    // waiting here.
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(HttpTestServer::waitUntil([peer] {
        peer->readAll();
        return peer->state() == QAbstractSocket::UnconnectedState;
    }));
}

TEST(HttpClientTest, TheConnectionTimeOutEndsOnceTheRequestHasGoneOut)
{
    HttpTestServer server;
    server.setDefault("GET", "/slow", ScriptedReply::text(200, "late").stallHead());
    server.setDefault("POST", "/slow", ScriptedReply::text(200, "late").stallHead());
    // The head never comes. With 400 ms for the head and 200 ms for the connection, a connection
    // limit that kept running would strike first and give the kind Connection instead of TimedOut.
    HttpRequest withoutBody = get(server.url("/slow"), 400ms);
    HttpRequest withBody = withoutBody;
    withBody.method = "POST";
    // A body this large is unlikely to leave in a single write, so the sending itself is part of
    // what the connection limit has to cope with.
    withBody.body = QByteArray(200000, 'x');
    for (HttpRequest request : {withoutBody, withBody}) {
        SCOPED_TRACE(request.method.toStdString());
        request.connectTimeout = 200ms;
        HttpClient client;
        // The head's time-out, not the connection's.
        EXPECT_EQ(failureKind(exchange(client, request)), HttpException::Kind::TimedOut);
    }
    ASSERT_EQ(server.requests().size(), 2);
    // The whole body arrived, so the time-out did strike after the request had gone out.
    EXPECT_EQ(server.requests().last().body.size(), 200000);
}

// A server that closes the connection before its reply head fails the
// exchange after one request on the wire: trying again is the caller's choice.
TEST(HttpClientTest, ARequestGoesOutOnceWhenTheServerClosesBeforeTheHead)
{
    struct Case {
        const char *name;
        QByteArray method;
        QByteArray body;
    };
    const Case cases[] = {
        {"GET", "GET", {}},
        {"POST with a body", "POST", R"({"a":1})"},
        {"POST without a body", "POST", {}},
    };
    // One server serves all the cases, so each case counts the requests added since its own start.
    HttpTestServer server;
    // A default reply answers every request for its path, so a second attempt would be met in the
    // same way and show up in the count.
    server.setDefault("GET", "/closing", ScriptedReply::text(200, "never").dropHead());
    server.setDefault("POST", "/closing", ScriptedReply::text(200, "never").dropHead());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        HttpRequest request = get(server.url("/closing"));
        request.method = c.method;
        request.body = c.body;
        HttpClient client;
        EXPECT_EQ(failureKind(exchange(client, request)), HttpException::Kind::Connection);
        EXPECT_EQ(server.requests().size() - before, 1);
    }
}

TEST(HttpClientTest, AHeadThatDoesNotComeTimesOutAndClosesTheConnection)
{
    HttpTestServer server;
    server.enqueue("GET", "/slow", ScriptedReply::text(200, "late").stallHead());
    HttpClient client;
    // The reply head is held back, so the 50 ms limit is what ends the exchange.
    const std::optional<HttpException> failure = failureOf(exchange(client, get(server.url("/slow"), 50ms)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpException::Kind::TimedOut);
    EXPECT_EQ(failure->message(), QStringLiteral("Сервер не ответил вовремя."));
    // The reason alone reads on after another text's colon.
    EXPECT_EQ(failure->detail(), QStringLiteral("сервер не ответил вовремя"));
    // A time-out must not leave the connection open behind the caller's back.
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

TEST(HttpClientTest, TheHeadTimeOutDoesNotLimitASlowBody)
{
    // The head itself must come within the limit: the limit leaves a new
    // connection its margin, which is wider under wine, where connections
    // come up slowly. The body takes twice the limit.
#ifdef Q_OS_WIN
    constexpr auto kHeadLimit = 300ms;
#else
    constexpr auto kHeadLimit = 30ms;
#endif
    HttpTestServer server;
    const QByteArray body = "abcdefghij";
    // With the 30 ms limit the pieces come 30 * 2 / 5 = 12 ms apart. Ten bytes make five pieces,
    // and their four gaps alone last 48 ms, so a limit that also covered the body would fail this
    // read.
    server.enqueue("GET", "/slow-body",
                   ScriptedReply::text(200, body).splitEvery(2).withPieceInterval(kHeadLimit * 2 / 5));
    HttpClient client;
    EXPECT_EQ(awaitTask(exchange(client, get(server.url("/slow-body"), kHeadLimit))), body);
}

TEST(HttpClientTest, AWholeExchangeTimeOutAlsoLimitsTheBody)
{
    HttpTestServer server;
    // The head and four of the ten bytes arrive, then nothing more. Under the default scope the
    // limit would already be met by the head.
    server.enqueue("GET", "/endless", ScriptedReply::text(200, "0123456789").stallAfter(4));
    HttpClient client;
    HttpRequest request = get(server.url("/endless"), 80ms);
    // Makes the 80 ms run from the start to the last byte of the body.
    request.timeoutScope = HttpRequest::TimeoutScope::WholeExchange;
    EXPECT_EQ(failureKind(exchange(client, request)), HttpException::Kind::TimedOut);
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

// With a Content-Length the cut is plain to see. (Qt may take a chunked body
// cut by a dropped connection for a complete one, so that framing proves
// nothing here.)
TEST(HttpClientTest, AConnectionDroppedInsideTheBodyFailsTheRead)
{
    HttpTestServer server;
    // Four bytes of a promised ten arrive. The short body must not be handed out as if it were
    // whole.
    server.enqueue("GET", "/dropped", ScriptedReply::text(200, "0123456789").dropAfter(4));
    HttpClient client;
    EXPECT_EQ(failureKind(exchange(client, get(server.url("/dropped")))), HttpException::Kind::Connection);
}

TEST(HttpClientTest, CloseFailsAWaitingReadAndTearsTheConnectionDown)
{
    HttpTestServer server;
    server.enqueue("GET", "/stalled", ScriptedReply::text(200, "0123456789").stallAfter(3));
    HttpClient client;
    // Sending and reading are awaited apart, because the test needs the client between the two:
    // send() is done once the head is there, while the body has stalled.
    awaitTask(client.send(get(server.url("/stalled"))));
    // Takes the three bytes that arrived before the stall, so the next read has nothing to return
    // and must wait.
    EXPECT_EQ(awaitTask(client.read()), "012");
    // The timer fires while failureOf() turns the event loop, and so closes the client in the
    // middle of the waiting read. The captured client outlives it, as that read does not end
    // before.
    QTimer::singleShot(10ms, [&client] { client.close(); });
    const std::optional<HttpException> failure = failureOf(client.readAll());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpException::Kind::Closed);
    EXPECT_EQ(failure->detail(), QStringLiteral("соединение закрыто"));
    EXPECT_TRUE(client.isClosed());
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

TEST(HttpClientTest, TheEndOfAnExchangeClosesItsConnection)
{
    HttpTestServer server;
    server.enqueue("GET", "/done", ScriptedReply::text(200, "ok"));
    {
        // Leaving the block destroys the client. Its connection must go with it even after a
        // complete reply, and not be kept for another request.
        HttpClient client;
        EXPECT_EQ(awaitTask(exchange(client, get(server.url("/done")))), "ok");
    }
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

// A redirect that is not followed is the answer, with its Location for a
// caller that follows it itself.
TEST(HttpClientTest, RedirectsAreNotFollowedWhenCredentialsTravelOrTheCallerFollowsThem)
{
    // The target is a server of its own, so its list of requests tells whether a redirect was
    // followed.
    HttpTestServer other;
    other.setDefault("GET", "/landing", ScriptedReply::text(200, "elsewhere"));
    HttpTestServer server;
    server.setDefault(
        "GET", "/moved",
        ScriptedReply::text(302, "").withHeader("Location", other.urlText("/landing").toUtf8()));

    HttpClient withKey;
    HttpRequest request = get(server.url("/moved"));
    // This header alone is enough to keep the client from following; nothing else in the request
    // is set.
    request.setHeader("Authorization", "Bearer secret");
    awaitTask(exchange(withKey, request));
    EXPECT_EQ(withKey.status(), 302);

    HttpClient withOtherCredentials;
    HttpRequest marked = get(server.url("/moved"));
    // For credentials that do not show as an Authorization header, the caller marks the request.
    marked.carriesCredentials = true;
    awaitTask(exchange(withOtherCredentials, marked));
    EXPECT_EQ(withOtherCredentials.status(), 302);

    HttpClient followedByCaller;
    HttpRequest own = get(server.url("/moved"));
    // Here no credentials travel: the caller simply wants to see the redirect.
    own.followRedirects = false;
    awaitTask(exchange(followedByCaller, own));
    EXPECT_EQ(followedByCaller.status(), 302);
    EXPECT_EQ(followedByCaller.header("location"), other.urlText("/landing").toUtf8());
    // Checked before the last exchange, which does reach the other server: none of the three
    // requests above got there.
    EXPECT_TRUE(other.requests().isEmpty());

    // The counterpart: a plain request to the same address is followed, so the 302 answers above
    // are due to their settings.
    HttpClient plain;
    EXPECT_EQ(awaitTask(exchange(plain, get(server.url("/moved")))), "elsewhere");
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests().first().hasHeader("authorization"));
}

TEST(HttpClientTest, AFollowedRedirectAnswersWithTheHeadOfItsTarget)
{
    HttpTestServer other;
    other.setDefault("GET", "/landing",
                     ScriptedReply::text(200, "elsewhere").withHeader("X-Reply", "landed"));
    HttpTestServer server;
    const QByteArray landing = other.urlText("/landing").toUtf8();
    server.setDefault("GET", "/moved", ScriptedReply::text(302, "moved").withHeader("Location", landing));
    // Points back to itself, so following it can never reach an answer.
    server.setDefault("GET", "/loop", ScriptedReply::text(302, "").withHeader("Location", "/loop"));
    // A redirect status without a Location header leaves nowhere to go.
    server.setDefault("GET", "/nowhere", ScriptedReply::text(302, "no location"));

    HttpClient moved;
    EXPECT_EQ(awaitTask(exchange(moved, get(server.url("/moved")))), "elsewhere");
    // Status and headers must both come from the target: the 302 and its own body "moved" leave no
    // trace.
    EXPECT_EQ(moved.status(), 200);
    EXPECT_EQ(moved.header("x-reply"), "landed");

    HttpClient loop; // a time limit that leaves room for every redirect, as wine makes each one slowly
    // The endless redirect must be given up by the client as a Connection failure, well before the
    // 30 s run out, which would give TimedOut.
    EXPECT_EQ(failureKind(exchange(loop, get(server.url("/loop"), 30s))), HttpException::Kind::Connection);

    HttpClient nowhere; // not followed: the redirect is the answer
    awaitTask(exchange(nowhere, get(server.url("/nowhere"))));
    EXPECT_EQ(nowhere.status(), 302);
}

} // namespace
} // namespace nuv
