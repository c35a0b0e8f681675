#pragma once

// HttpTestServer: a scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP
// clients (target nuv_fake_http_server). It runs on the thread that creates it
// and is driven by that thread's event loop, so a test that awaits its client
// (QCoro::waitFor, QTest::qWaitFor, a local event loop) lets the server work.
//
//   nuv::test::HttpTestServer server;                  // a free port of 127.0.0.1
//   server.enqueue("GET", "/v1/models",                // answers the next GET of that path, once
//                  ScriptedReply::json(200, {{"data", OrderedJson::array()}}));
//   server.setDefault("POST", "/v1/chat/completions",  // answers every request with nothing queued
//                     ScriptedReply::eventStream(ScriptedReply::sseData(payload) + "data: [DONE]\n\n")
//                         .splitEvery(7));             // body in pieces of 7 bytes, also inside UTF-8
//   client.get(server.url("/v1/models")) ...
//   server.requests()                                  // method, path, headers, body of each request
//   server.waitForClientDisconnect(1)                  // the client itself closed connection 1
//
// Matching: a queued reply for (method, path without query) first, then the
// default for it, then the handler (setHandler), else 404 with a JSON error.
// Replies can be cut short: stallBeforeHead, dropHead (the server closes the
// connection once it has read the request), stallAfter(n) (head and n body
// bytes, then silence with the connection kept open), dropAfter(n) (head and n
// body bytes, then the server closes the connection). A body comes with a
// Content-Length (the full length, also when it is cut short), chunked, or
// delimited by closing the connection; a generated body (bodySource) is sent
// chunked or with a given length, as fast as the client reads it or one piece per generatedInterval.
// Connections are kept alive between replies, so a disconnect recorded as the client's was the client's own.
// Waiting helpers process events for at most the limit given and return whether the condition came true; a
// passing test never waits for the limit.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace nuv::test {

using OrderedJson = nlohmann::ordered_json;
using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

inline constexpr std::chrono::milliseconds kTestWaitLimit{5000};

struct RecordedRequest {
    int connection = 0; // id of the connection it came on, from 1
    QByteArray method;
    QByteArray path; // as sent, query included
    HeaderList headers;
    QByteArray body;

    // First value of a header (name without regard to case); empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    OrderedJson json() const;
};

struct ConnectionRecord {
    int id = 0;
    bool closedByClient = false;
    bool closedByServer = false;
    std::optional<qint64> closedAtMs; // since the server started
};

struct ScriptedReply {
    enum class Framing { ContentLength, Chunked, CloseDelimited };

    int status = 200;
    HeaderList headers;
    QByteArray body;
    Framing framing = Framing::ContentLength;
    QList<qsizetype> splitAt;                   // body offsets where a new piece starts
    std::chrono::milliseconds pieceInterval{1}; // pause between pieces
    bool stallBeforeHead = false;
    bool dropBeforeHead = false;       // close the connection once the request has been read
    std::optional<qsizetype> cutAfter; // body bytes sent before the stall or the drop
    bool dropAtCut = false;            // close the connection at the cut instead of stalling
    // Generated body: called for the next piece until it gives an empty one.
    std::function<QByteArray()> bodySource;
    std::chrono::milliseconds generatedInterval{0}; // 0: as fast as the client reads
    // Sends a generated body with this Content-Length instead of chunked; a
    // source that ends before the length ends the connection there.
    std::optional<qint64> generatedLength;

    static ScriptedReply json(int status, const OrderedJson &body);
    static ScriptedReply text(int status, QByteArray body,
                              QByteArray contentType = "text/plain; charset=utf-8");
    static ScriptedReply eventStream(QByteArray body); // status 200, text/event-stream
    // "data: " + compact JSON + "\n\n"
    static QByteArray sseData(const OrderedJson &payload);

    ScriptedReply &withHeader(QByteArray name, QByteArray value);
    ScriptedReply &chunked();
    ScriptedReply &closeDelimited();
    ScriptedReply &splitEvery(qsizetype bytes);
    ScriptedReply &splitAtOffsets(QList<qsizetype> offsets);
    ScriptedReply &withPieceInterval(std::chrono::milliseconds interval);
    ScriptedReply &stallHead();
    ScriptedReply &dropHead();
    ScriptedReply &stallAfter(qsizetype bodyBytes);
    ScriptedReply &dropAfter(qsizetype bodyBytes);
    // A generated body (see bodySource), chunked or with the length given.
    ScriptedReply &generated(std::function<QByteArray()> source, std::optional<qint64> length = std::nullopt);
};

// A port of 127.0.0.1 that refuses connections: bound but never listening,
// so no other test can take it while this object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    quint16 port() const { return port_; }
    QString urlText(const QString &path = {}) const; // "http://127.0.0.1:<port>" + path

private:
    QTcpSocket *socket_;
    quint16 port_;
};

// A port of 127.0.0.1 that refuses every TLS handshake: it answers the
// client's first bytes with a fatal TLS alert (handshake_failure) and keeps
// the connection open, so the handshake fails without a certificate to find
// fault with, as against a server that shares no protocol version or cipher
// with the client.
class HandshakeRefusingPort {
public:
    HandshakeRefusingPort();
    ~HandshakeRefusingPort();
    HandshakeRefusingPort(const HandshakeRefusingPort &) = delete;
    HandshakeRefusingPort &operator=(const HandshakeRefusingPort &) = delete;
    quint16 port() const;
    QString httpsUrlText(const QString &path = {}) const; // "https://127.0.0.1:<port>" + path

private:
    QTcpServer *server_;
};

class HttpTestServer : public QObject {
public:
    using Handler = std::function<std::optional<ScriptedReply>(const RecordedRequest &)>;

    explicit HttpTestServer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    ~HttpTestServer() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by path.
    QUrl url(const QString &path = {}) const;
    QString urlText(const QString &path = {}) const;

    void enqueue(const QByteArray &method, const QByteArray &path, ScriptedReply reply);
    void setDefault(const QByteArray &method, const QByteArray &path, ScriptedReply reply);
    void setHandler(Handler handler);

    const QList<RecordedRequest> &requests() const { return requests_; }
    QList<RecordedRequest> requestsTo(QByteArrayView path) const; // path without query
    QList<ConnectionRecord> connections() const;
    std::optional<ConnectionRecord> connection(int id) const;

    // Closes every connection that is still open, as a server that ends
    // does: a stalled reply breaks off there.
    void dropOpenConnections();

    bool waitForRequests(qsizetype count, std::chrono::milliseconds limit = kTestWaitLimit);
    bool waitForClientDisconnect(int connection, std::chrono::milliseconds limit = kTestWaitLimit);
    // Every connection so far was closed, by the client or the server.
    bool waitForAllClosed(std::chrono::milliseconds limit = kTestWaitLimit);

    // Processes events until condition() holds or the limit passes.
    static bool waitUntil(const std::function<bool()> &condition,
                          std::chrono::milliseconds limit = kTestWaitLimit);

private:
    struct Connection;
    struct Exchange;

    void onNewConnection();
    void onReadable(Connection &connection);
    void dispatch(Connection &connection, RecordedRequest request);
    ScriptedReply replyFor(const RecordedRequest &request);
    void writeHead(Connection &connection, const ScriptedReply &reply);
    void writeNextPiece(const std::shared_ptr<Exchange> &exchange);
    void writeGenerated(std::shared_ptr<Exchange> exchange); // a copy: it may end the connection holding it
    void finishBody(Connection &connection, const ScriptedReply &reply);
    void closeByServer(Connection &connection);

    QTcpServer *server_;
    qint64 startedAtMs_;
    std::map<std::pair<QByteArray, QByteArray>, std::deque<ScriptedReply>> queued_;
    std::map<std::pair<QByteArray, QByteArray>, ScriptedReply> defaults_;
    Handler handler_;
    QList<RecordedRequest> requests_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    int nextConnectionId_ = 1;
};

} // namespace nuv::test
