/*
 * Plays back scripted HTTP replies over local sockets and records what clients send. Bytes
 * arriving on a socket collect in its Connection until onReadable() can cut out a whole request;
 * dispatch() records it, asks replyFor() for a reply and starts writing. A fixed body goes out
 * through writeNextPiece() and finishBody(), a generated one through writeGenerated(). The
 * replying and silent flags of the Connection hold back further requests, so replies on one
 * connection leave in request order. Everything runs in event loop callbacks, and the waiting
 * helpers spin that loop. Two small classes beside the server stand for ports that refuse a
 * connection or a TLS handshake.
 */
#include "http_test_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace nuv::test {

namespace {

// Bytes the server lets pile up unsent before it waits for the client to read.
constexpr qint64 kGeneratedBodyBacklog = 256 * 1024;

QByteArray reasonPhrase(int status)
{
    static const QHash<int, QByteArray> phrases = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    // A status outside the table still gives a valid status line: 418 is sent as "HTTP/1.1 418
    // Status".
    return phrases.value(status, "Status");
}

// Gives the form of a path used for matching: "/v1/models?limit=5" becomes "/v1/models", and a
// path without '?' comes back unchanged.
QByteArray withoutQuery(const QByteArray &path)
{
    const qsizetype query = path.indexOf('?');
    return query < 0 ? path : path.left(query);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

QByteArray RecordedRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Tells an absent header from one sent with an empty value; header() gives an empty array for
// both.
bool RecordedRequest::hasHeader(QByteArrayView name) const
{
    for (const auto &entry : headers) {
        if (QByteArrayView(entry.first).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

OrderedJson RecordedRequest::json() const
{
    // The last argument turns parse exceptions off, so a malformed or empty body yields a
    // discarded value instead of throwing inside a test.
    return OrderedJson::parse(body.begin(), body.end(), nullptr, false);
}

ScriptedReply ScriptedReply::json(int status, const OrderedJson &body)
{
    return text(status, QByteArray::fromStdString(body.dump()), "application/json");
}

ScriptedReply ScriptedReply::text(int status, QByteArray body, QByteArray contentType)
{
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    // Content-Type is an ordinary entry in the header list. withHeader() appends and does not
    // replace, so adding another Content-Type there sends two lines.
    reply.headers.append({"Content-Type", std::move(contentType)});
    return reply;
}

ScriptedReply ScriptedReply::eventStream(QByteArray body)
{
    return text(200, std::move(body), "text/event-stream");
}

QByteArray ScriptedReply::sseData(const OrderedJson &payload)
{
    return "data: " + QByteArray::fromStdString(payload.dump()) + "\n\n";
}

ScriptedReply &ScriptedReply::withHeader(QByteArray name, QByteArray value)
{
    headers.append({std::move(name), std::move(value)});
    return *this;
}

ScriptedReply &ScriptedReply::chunked()
{
    framing = Framing::Chunked;
    return *this;
}

ScriptedReply &ScriptedReply::closeDelimited()
{
    framing = Framing::CloseDelimited;
    return *this;
}

// Computes piece boundaries from the body as it is now, so the body must be set first and bytes
// must be above zero for the loop to advance. A body of 20 bytes with bytes = 7 gives offsets 7
// and 14, hence pieces of 7, 7 and 6 bytes.
ScriptedReply &ScriptedReply::splitEvery(qsizetype bytes)
{
    splitAt.clear();
    for (qsizetype offset = bytes; offset < body.size(); offset += bytes)
        splitAt.append(offset);
    return *this;
}

// Offsets must ascend: dispatch() passes over one that does not lie beyond the previous cut or
// that reaches the end of what is sent.
ScriptedReply &ScriptedReply::splitAtOffsets(QList<qsizetype> offsets)
{
    splitAt = std::move(offsets);
    return *this;
}

ScriptedReply &ScriptedReply::withPieceInterval(std::chrono::milliseconds interval)
{
    pieceInterval = interval;
    return *this;
}

ScriptedReply &ScriptedReply::stallHead()
{
    stallBeforeHead = true;
    return *this;
}

ScriptedReply &ScriptedReply::dropHead()
{
    dropBeforeHead = true;
    return *this;
}

// Shares cutAfter and dropAtCut with dropAfter(), so the later of the two calls decides. The cut
// applies to a fixed body only; a generated one ends when its source does.
ScriptedReply &ScriptedReply::stallAfter(qsizetype bodyBytes)
{
    cutAfter = bodyBytes;
    dropAtCut = false;
    return *this;
}

ScriptedReply &ScriptedReply::dropAfter(qsizetype bodyBytes)
{
    cutAfter = bodyBytes;
    dropAtCut = true;
    return *this;
}

// Once a source is set, dispatch() ignores body, splitAt and cutAfter, and the framing follows
// from length alone: chunked without one, Content-Length with one.
ScriptedReply &ScriptedReply::generated(std::function<QByteArray()> source, std::optional<qint64> length)
{
    bodySource = std::move(source);
    generatedLength = length;
    return *this;
}

RefusingPort::RefusingPort()
    : socket_(new QTcpSocket)
{
    // Port 0 lets the system pick a free port, so the number can be read only after bind().
    socket_->bind(QHostAddress::LocalHost, 0);
    port_ = socket_->localPort();
}

RefusingPort::~RefusingPort()
{
    delete socket_;
}

QString RefusingPort::urlText(const QString &path) const
{
    // The path is filled in last, so percent sequences in it, such as "%20", are not taken for
    // placeholders.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

HandshakeRefusingPort::HandshakeRefusingPort()
    : server_(new QTcpServer)
{
    server_->listen(QHostAddress::LocalHost, 0);
    QObject::connect(server_, &QTcpServer::newConnection, server_, [server = server_] {
        // The sockets are the server's children: they go with it.
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // The client's bytes are drained and never looked at; whatever arrives is answered
                // with the same alert.
                socket->readAll();
                // An alert record (TLS 1.0 framing, which every version
                // reads): level fatal (2), description handshake_failure (40).
                static const char alert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};
                socket->write(alert, sizeof alert);
            });
        }
    });
}

HandshakeRefusingPort::~HandshakeRefusingPort()
{
    delete server_;
}

quint16 HandshakeRefusingPort::port() const
{
    return server_->serverPort();
}

QString HandshakeRefusingPort::httpsUrlText(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

// State of one accepted socket. Entries stay in connections_ after the socket closes, so tests can
// still ask about them by id. silent is never reset, while replying is cleared when a reply has
// been completed and the next request may be taken.
struct HttpTestServer::Connection {
    int id = 0;
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    bool replying = false; // a reply is being written; later requests wait
    bool silent = false;   // stalled or closed: nothing more is answered
    bool closingByServer = false;
    std::optional<qint64> closedAtMs;
};

// One reply being written in pieces.
struct HttpTestServer::Exchange {
    Connection *connection;
    ScriptedReply reply;
    QList<QByteArray> pieces;
    qsizetype next = 0;
    QMetaObject::Connection generator; // bytesWritten, for a generated body
};

HttpTestServer::HttpTestServer(const QHostAddress &address, quint16 port)
    : server_(new QTcpServer(this))
    , startedAtMs_(nowMs())
{
    connect(server_, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    // The result of listen() is not reported here; a test learns of a taken port or unusable
    // address through isListening().
    server_->listen(address, port);
}

HttpTestServer::~HttpTestServer()
{
    for (auto &[id, connection] : connections_) {
        // abort() emits disconnected, and the sockets, being children of server_, outlive the
        // connections_ map. Cutting their signals to this object first keeps the handlers from
        // reaching a Connection that is gone.
        connection->socket->disconnect(this);
        connection->socket->abort();
    }
}

bool HttpTestServer::isListening() const
{
    return server_->isListening();
}

quint16 HttpTestServer::port() const
{
    return server_->serverPort();
}

QUrl HttpTestServer::url(const QString &path) const
{
    return QUrl(urlText(path));
}

QString HttpTestServer::urlText(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

// Replies for the same key are used in the order they were queued. The key is compared exactly
// with the request's method and its path without query, so a path given here with a '?' never
// matches.
void HttpTestServer::enqueue(const QByteArray &method, const QByteArray &path, ScriptedReply reply)
{
    queued_[{method, path}].push_back(std::move(reply));
}

void HttpTestServer::setDefault(const QByteArray &method, const QByteArray &path, ScriptedReply reply)
{
    defaults_[{method, path}] = std::move(reply);
}

void HttpTestServer::setHandler(Handler handler)
{
    handler_ = std::move(handler);
}

QList<RecordedRequest> HttpTestServer::requestsTo(QByteArrayView path) const
{
    QList<RecordedRequest> result;
    for (const RecordedRequest &request : requests_) {
        if (withoutQuery(request.path) == path)
            result.append(request);
    }
    return result;
}

QList<ConnectionRecord> HttpTestServer::connections() const
{
    QList<ConnectionRecord> result;
    for (const auto &[id, connection] : connections_)
        result.append(*this->connection(id));
    return result;
}

std::optional<ConnectionRecord> HttpTestServer::connection(int id) const
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return std::nullopt;
    const Connection &connection = *it->second;
    ConnectionRecord record;
    record.id = id;
    record.closedByServer = connection.closingByServer;
    // A close counts as the client's when closeByServer() did not mark it first.
    record.closedByClient = connection.closedAtMs && !connection.closingByServer;
    if (connection.closedAtMs)
        record.closedAtMs = *connection.closedAtMs - startedAtMs_;
    return record;
}

// Counts all requests since the server started, not those since this call. A request counts once
// it has been read in full, even if its reply is stalled or dropped.
bool HttpTestServer::waitForRequests(qsizetype count, std::chrono::milliseconds limit)
{
    return waitUntil([&] { return requests_.size() >= count; }, limit);
}

// An unknown id or a connection the server closed does not satisfy the condition, so the call then
// runs to its limit.
bool HttpTestServer::waitForClientDisconnect(int id, std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            const auto record = connection(id);
            return record && record->closedByClient;
        },
        limit);
}

bool HttpTestServer::waitForAllClosed(std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            for (const ConnectionRecord &record : connections()) {
                if (!record.closedAtMs)
                    return false;
            }
            return true;
        },
        limit);
}

bool HttpTestServer::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    // The condition is tested before the deadline, so one that is already true succeeds even with
    // a limit of zero, and one that came true in the last round still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void HttpTestServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->id = nextConnectionId_++;
        connection->socket = socket;
        // The handlers keep this plain pointer; it stays valid because the map owns the Connection
        // on the heap and does not move it.
        Connection *raw = connection.get();
        connections_[raw->id] = std::move(connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadable(*raw); });
        connect(socket, &QTcpSocket::disconnected, this, [raw] {
            if (!raw->closedAtMs)
                raw->closedAtMs = nowMs();
        });
    }
}

// Cuts whole requests out of the buffer, whatever way the bytes were split on arrival. An
// incomplete head or body leaves the buffer untouched, and the next call parses it from the start.
// finishBody() calls this again for requests that came in during a reply.
void HttpTestServer::onReadable(Connection &connection)
{
    connection.buffer += connection.socket->readAll();
    while (!connection.replying && !connection.silent) {
        const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.connection = connection.id;
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            QByteArray name = lines[i].left(colon).trimmed();
            QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
            request.headers.append({std::move(name), std::move(value)});
        }
        const qsizetype bodyStart = headEnd + 4;
        // With a head of 100 bytes, the 4 byte separator and Content-Length 20, the request is
        // complete at 124 bytes. Without a Content-Length the body is empty.
        if (connection.buffer.size() < bodyStart + contentLength)
            return;
        request.body = connection.buffer.mid(bodyStart, contentLength);
        // The request must leave the buffer before dispatch(), which can finish a short reply at
        // once and re-enter onReadable() through finishBody(); otherwise the same request would be
        // read again.
        connection.buffer.remove(0, bodyStart + contentLength);
        dispatch(connection, std::move(request));
    }
}

ScriptedReply HttpTestServer::replyFor(const RecordedRequest &request)
{
    const std::pair key{request.method, withoutQuery(request.path)};
    // A used-up queue stays in the map as an empty deque, hence the second test before front().
    if (auto queued = queued_.find(key); queued != queued_.end() && !queued->second.empty()) {
        ScriptedReply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    if (auto fallback = defaults_.find(key); fallback != defaults_.end())
        return fallback->second;
    if (handler_) {
        if (auto reply = handler_(request))
            return *reply;
    }
    return ScriptedReply::json(404, {{"error", {{"code", 404}, {"message", "File Not Found"}}}});
}

void HttpTestServer::dispatch(Connection &connection, RecordedRequest request)
{
    // Recorded before a reply is chosen, so stalled and dropped requests show up in requests()
    // too.
    requests_.append(request);
    ScriptedReply reply = replyFor(request);
    if (reply.stallBeforeHead) {
        connection.silent = true;
        return;
    }
    if (reply.dropBeforeHead) {
        closeByServer(connection);
        return;
    }
    connection.replying = true;
    writeHead(connection, reply);
    auto exchange = std::make_shared<Exchange>(Exchange{&connection, std::move(reply), {}, 0, {}});
    if (exchange->reply.bodySource) {
        if (exchange->reply.generatedInterval.count() > 0) {
            // In paced mode the first piece goes out after one interval, not together with the
            // head.
            auto *pace = new QTimer(connection.socket);
            pace->setTimerType(Qt::PreciseTimer);
            pace->start(exchange->reply.generatedInterval);
            exchange->generator =
                connect(pace, &QTimer::timeout, this, [this, exchange] { writeGenerated(exchange); });
        } else {
            exchange->generator = connect(connection.socket, &QTcpSocket::bytesWritten, this,
                                          [this, exchange] { writeGenerated(exchange); });
            // The head may already have been written when the signal was connected, so the first
            // piece is sent directly; later calls follow from bytesWritten.
            writeGenerated(exchange);
        }
        return;
    }
    const ScriptedReply &r = exchange->reply;
    const qsizetype sent = r.cutAfter ? qMin(*r.cutAfter, r.body.size()) : r.body.size();
    qsizetype start = 0;
    // Cuts the part to be sent into non-empty pieces. A 20 byte body with offsets 7 and 14 and
    // cutAfter 10 gives bytes 0 to 6 and 7 to 9; offset 14 lies past the cut. An empty piece must
    // not arise, since as a chunk it would end the body.
    for (qsizetype offset : r.splitAt) {
        if (offset > start && offset < sent) {
            exchange->pieces.append(r.body.mid(start, offset - start));
            start = offset;
        }
    }
    if (sent > start)
        exchange->pieces.append(r.body.mid(start, sent - start));
    writeNextPiece(exchange);
}

void HttpTestServer::writeHead(Connection &connection, const ScriptedReply &reply)
{
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // The framing chosen here must agree with how writeNextPiece(), writeGenerated() and
    // finishBody() send the body. Content-Length is the full body size even when cutAfter shortens
    // it, which lets the client notice the missing bytes.
    const bool generated = static_cast<bool>(reply.bodySource);
    if (generated && reply.generatedLength)
        head += "Content-Length: " + QByteArray::number(*reply.generatedLength) + "\r\n";
    else if (reply.framing == ScriptedReply::Framing::Chunked || generated)
        head += "Transfer-Encoding: chunked\r\n";
    else if (reply.framing == ScriptedReply::Framing::ContentLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    else
        head += "Connection: close\r\n";
    head += "\r\n";
    connection.socket->write(head);
    connection.socket->flush();
}

void HttpTestServer::writeNextPiece(const std::shared_ptr<Exchange> &exchange)
{
    Connection &connection = *exchange->connection;
    if (connection.socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (exchange->next < exchange->pieces.size()) {
        const QByteArray &piece = exchange->pieces[exchange->next++];
        // The chunk size is hexadecimal: a piece of 26 bytes is preceded by "1a".
        if (exchange->reply.framing == ScriptedReply::Framing::Chunked)
            connection.socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        else
            connection.socket->write(piece);
        connection.socket->flush();
        if (exchange->next < exchange->pieces.size()) {
            // The socket is the timer's context, so a pending piece is dropped if the socket is
            // destroyed.
            QTimer::singleShot(exchange->reply.pieceInterval, connection.socket,
                               [this, exchange] { writeNextPiece(exchange); });
            return;
        }
    }
    finishBody(connection, exchange->reply);
}

// Disconnecting the generator can destroy the callback that holds the exchange, so the parameter
// is an own shared_ptr that keeps it alive until return.
void HttpTestServer::writeGenerated(std::shared_ptr<Exchange> exchange)
{
    Connection &connection = *exchange->connection;
    if (!connection.replying)
        return;
    // The backlog is checked before each piece, so it can be passed by one piece: with 100000 byte
    // pieces and nothing yet sent, the third starts at 200000 and the loop stops at 300000, above
    // 262144.
    while (connection.socket->bytesToWrite() < kGeneratedBodyBacklog) {
        const QByteArray piece = exchange->reply.bodySource();
        const bool sized = exchange->reply.generatedLength.has_value();
        if (piece.isEmpty()) {
            disconnect(exchange->generator);
            connection.replying = false;
            if (!sized) {
                connection.socket->write("0\r\n\r\n");
                connection.silent = true; // a generated body ends the test conversation
            } else {
                closeByServer(connection); // any missing bytes stay missing
            }
            return;
        }
        if (sized)
            connection.socket->write(piece);
        else
            connection.socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        if (exchange->reply.generatedInterval.count() > 0)
            return; // one piece per tick
    }
}

void HttpTestServer::finishBody(Connection &connection, const ScriptedReply &reply)
{
    // A cut applies even if cutAfter covers the whole body. It comes before the final chunk, so a
    // cut chunked reply stays visibly unfinished.
    if (reply.cutAfter) {
        if (reply.dropAtCut)
            closeByServer(connection);
        else
            connection.silent = true;
        return;
    }
    if (reply.framing == ScriptedReply::Framing::Chunked)
        connection.socket->write("0\r\n\r\n");
    if (reply.framing == ScriptedReply::Framing::CloseDelimited) {
        closeByServer(connection);
        return;
    }
    connection.socket->flush();
    connection.replying = false;
    // Bytes received during the reply raise no new readyRead, so a waiting request has to be
    // picked up here.
    if (!connection.buffer.isEmpty())
        onReadable(connection);
}

void HttpTestServer::dropOpenConnections()
{
    for (auto &entry : connections_) {
        Connection &connection = *entry.second;
        if (!connection.closedAtMs && connection.socket->state() == QAbstractSocket::ConnectedState)
            closeByServer(connection);
    }
}

void HttpTestServer::closeByServer(Connection &connection)
{
    // The flags and time are set before disconnectFromHost(), because disconnected may be emitted
    // during that call and its handler keeps a time already set. Bytes still waiting in the socket
    // are sent before it closes, so the body up to a cut can reach the client.
    connection.silent = true;
    connection.closingByServer = true;
    connection.closedAtMs = nowMs();
    connection.socket->disconnectFromHost();
}

} // namespace nuv::test
