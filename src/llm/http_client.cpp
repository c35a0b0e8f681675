#include "http_client.h"

#include "base/event_waiter.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <optional>

namespace nuv {

namespace {

// Body bytes held for the reader before the socket is no longer read, so a
// server that sends faster than the reader takes the pieces waits in TCP
// flow control instead of filling memory.
constexpr qint64 kReadBufferSize = 1 << 20;

// Most bytes one read() hands out, and one read from the socket takes.
constexpr qint64 kReadPieceSize = 64 * 1024;

// Longest reply head (status line and headers) taken.
constexpr qsizetype kMaxHeadSize = 64 * 1024;

// Redirects followed in one exchange before it fails.
constexpr int kMaxRedirects = 50;

// The statuses whose Location is followed unless redirects are off.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

HttpException connectionFailure(const QString &detail)
{
    return HttpException::connectionFailure(detail);
}

HttpException connectTimeoutFailure(std::chrono::milliseconds limit)
{
    const QString detail = limit.count() % 1000 == 0
                               ? QStringLiteral("соединение не установлено за %1 с").arg(limit.count() / 1000)
                               : QStringLiteral("соединение не установлено за %1 мс").arg(limit.count());
    return connectionFailure(detail);
}

// Why the server's certificate was refused, in Russian.
QString certificateReason(QSslError::SslError error)
{
    switch (error) {
    // A certificate signed by itself reads on some systems as one of an
    // unknown issuer: one text for both.
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate:
        return QStringLiteral("сертификат сервера не заверен доверенным центром сертификации");
    case QSslError::HostNameMismatch:
        return QStringLiteral("сертификат сервера выдан для другого имени");
    case QSslError::CertificateExpired:
        return QStringLiteral("срок действия сертификата сервера истек");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("сертификат сервера еще не действует");
    case QSslError::CertificateRevoked:
        return QStringLiteral("сертификат сервера отозван");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("сервер не предъявил сертификат");
    default:
        return QStringLiteral("сертификат сервера не прошел проверку");
    }
}

// The socket's failure in Russian (Qt's own texts are English): for a
// refused certificate its first fault. Written with "е" where "ё" could
// stand ("защищенное"), as the messages that quote these reasons are.
QString socketReason(const QAbstractSocket &socket)
{
    if (const auto *ssl = qobject_cast<const QSslSocket *>(&socket)) {
        const QList<QSslError> errors = ssl->sslHandshakeErrors();
        if (!errors.isEmpty())
            return certificateReason(errors.first().error());
    }
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("сервер отклонил соединение");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("сервер закрыл соединение");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("сервер не найден");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("нет доступа к сети");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("не хватает системных ресурсов для соединения");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("сервер не ответил вовремя");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("сеть недоступна");
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return QStringLiteral("прокси-сервер не пропустил соединение");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("не удалось установить защищенное соединение");
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QStringLiteral("сбой защищенного соединения");
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("временный сбой сети");
    default:
        return QStringLiteral("сбой сети");
    }
}

HttpException socketFailure(const QAbstractSocket &socket)
{
    const QString detail = socketReason(socket);
    if (socket.error() == QAbstractSocket::SslHandshakeFailedError)
        return HttpException(HttpException::Kind::Tls,
                             networkFailureSentence(QStringLiteral("Ошибка защищенного соединения"), detail),
                             detail);
    return connectionFailure(detail);
}

bool isHeaderSafe(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool sameName(const QByteArray &name, QByteArrayView expected)
{
    return QByteArrayView(name).compare(expected, Qt::CaseInsensitive) == 0;
}

// "Host" of a URL: the host as sent on the wire, IPv6 literals in brackets,
// and the port when the URL names one.
QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

QString networkFailureSentence(const QString &lead, const QString &reason)
{
    return reason.isEmpty() ? lead + u'.' : lead + QStringLiteral(" (") + reason + QStringLiteral(").");
}

HttpException::HttpException(Kind kind, QString message, QString detail)
    : Exception(std::move(message))
    , kind_(kind)
    , detail_(std::move(detail))
{
}

HttpException HttpException::connectionFailure(const QString &detail)
{
    return HttpException(Kind::Connection,
                         networkFailureSentence(QStringLiteral("Ошибка соединения с сервером"), detail),
                         detail);
}

HttpRequest &HttpRequest::setHeader(QByteArray name, QByteArray value)
{
    headers.append({std::move(name), std::move(value)});
    return *this;
}

HttpRequest &HttpRequest::setJsonBody(QByteArray utf8Json)
{
    body = std::move(utf8Json);
    return setHeader("content-type", "application/json; charset=utf-8");
}

// The exchange itself: HTTP/1.1 on a socket of its own, one request on the
// wire per connection. A request is never sent again on its own: a
// connection that ends before the reply is complete fails the exchange, and
// whether to try again is the caller's decision. The body's framing
// (length, chunks or the end of the connection) decides whether the reply
// arrived whole.
//
// The core outlives the HttpClient that owns it until the event loop deletes
// it, so the HttpClient may go at any time.
class HttpClientCore : public QObject {
public:
    enum class Stage { Idle, Connecting, Head, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkStage { Size, Data, DataEnd, Trailer };

    HttpRequest request; // the one on the wire (changed by a followed redirect)
    bool followsRedirects = true;
    int redirectsLeft = kMaxRedirects;

    QAbstractSocket *socket = nullptr;
    bool tls = false;
    qint64 unwritten = 0; // request bytes not yet written to the socket
    bool requestSent = false;
    bool peerClosed = false;

    Stage stage = Stage::Idle;
    QByteArray inbound; // received bytes not yet taken apart, from inboundAt
    qsizetype inboundAt = 0;
    Framing framing = Framing::UntilClose;
    ChunkStage chunkStage = ChunkStage::Size;
    qint64 remaining = 0;        // body bytes left (Length) or bytes left of the current chunk
    std::deque<QByteArray> body; // decoded body bytes not yet read
    qint64 bodyBytes = 0;

    QTimer timer;
    QTimer connectTimer;
    bool headArrived = false;
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    std::optional<HttpException> failure; // the exchange broke, or a time limit passed
    bool closed = false;
    EventWaiter waiter;

    HttpClientCore()
    {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this] {
            fail(HttpException(HttpException::Kind::TimedOut, QStringLiteral("Сервер не ответил вовремя."),
                               QStringLiteral("сервер не ответил вовремя")));
        });
        connectTimer.setSingleShot(true);
        connect(&connectTimer, &QTimer::timeout, this,
                [this] { fail(connectTimeoutFailure(std::chrono::milliseconds(connectTimer.interval()))); });
    }

    void start(const HttpRequest &first)
    {
        for (const auto &[name, value] : first.headers) {
            if (!isHeaderSafe(name) || !isHeaderSafe(value))
                throw connectionFailure(QStringLiteral("недопустимый заголовок запроса"));
        }
        request = first;
        bool credentials = request.carriesCredentials;
        for (const auto &[name, value] : request.headers)
            credentials = credentials || sameName(name, "authorization");
        followsRedirects = request.followRedirects && !credentials;
        if (request.timeout.count() > 0)
            timer.start(request.timeout);
        // The connection is up once the TLS handshake is done or, for plain
        // HTTP, once the request has been written to the connected socket.
        // Whichever comes first stops the timer, and so do the reply head and
        // the end of the exchange.
        if (request.connectTimeout.count() > 0)
            connectTimer.start(request.connectTimeout);
        open();
    }

    void open()
    {
        const QUrl &url = request.url;
        const QString scheme = url.scheme().toLower();
        tls = scheme == QLatin1String("https");
        if (!tls && scheme != QLatin1String("http")) {
            fail(connectionFailure(QStringLiteral("адрес с неподдерживаемой схемой: ") + url.scheme()));
            return;
        }
        stage = Stage::Connecting;
        const QString host = url.host(QUrl::FullyEncoded);
        const quint16 port = quint16(url.port(tls ? 443 : 80));
        if (tls) {
            auto *ssl = new QSslSocket(this);
            socket = ssl;
            connect(ssl, &QSslSocket::encrypted, this, &HttpClientCore::onConnected);
        } else {
            socket = new QTcpSocket(this);
            connect(socket, &QAbstractSocket::connected, this, &HttpClientCore::onConnected);
        }
        socket->setReadBufferSize(kReadBufferSize);
        connect(socket, &QAbstractSocket::readyRead, this, &HttpClientCore::pump);
        connect(socket, &QAbstractSocket::bytesWritten, this, &HttpClientCore::onBytesWritten);
        connect(socket, &QAbstractSocket::errorOccurred, this, &HttpClientCore::onSocketError);
        connect(socket, &QAbstractSocket::disconnected, this, &HttpClientCore::onPeerClosed);
        if (tls)
            static_cast<QSslSocket *>(socket)->connectToHostEncrypted(host, port);
        else
            socket->connectToHost(host, port);
    }

    bool bodyless() const
    {
        // GET and HEAD carry no body, and so no length either.
        return request.method == "GET" || request.method == "HEAD";
    }

    // The request line and the headers, up to the blank line before the body.
    QByteArray requestHead() const
    {
        const QUrl &url = request.url;
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment
                                          | QUrl::NormalizePathSegments);
        if (!target.startsWith('/'))
            target.prepend('/');
        QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
        bool userAgent = false;
        for (const auto &[name, value] : request.headers) {
            bytes += name + ": " + value + "\r\n";
            userAgent = userAgent || sameName(name, "user-agent");
        }
        if (!userAgent)
            bytes += "User-Agent: nuv_vudozorad\r\n";
        if (!bodyless())
            bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
        bytes += "\r\n";
        return bytes;
    }

    void onConnected()
    {
        if (tls)
            connectTimer.stop();
        const QByteArray head = requestHead();
        const bool withBody = !bodyless() && !request.body.isEmpty();
        unwritten = head.size() + (withBody ? request.body.size() : 0);
        stage = Stage::Head;
        socket->write(head);
        // The body goes to the socket as it is: the socket keeps a large
        // array shared rather than copied, so a request of many megabytes
        // is not copied on the main thread before it is sent.
        if (withBody)
            socket->write(request.body);
    }

    void onBytesWritten(qint64 bytes)
    {
        unwritten -= bytes;
        if (unwritten <= 0 && !requestSent) {
            requestSent = true;
            connectTimer.stop();
        }
    }

    void onSocketError(QAbstractSocket::SocketError error)
    {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onPeerClosed();
            return;
        }
        if (stage == Stage::Done)
            return;
        fail(socketFailure(*socket));
    }

    void onPeerClosed()
    {
        peerClosed = true;
        pump();
    }

    // Takes apart what the socket holds, as far as the reader's buffer
    // allows; at the end of the connection decides how the reply ended.
    void pump()
    {
        while (socket != nullptr && (stage == Stage::Head || stage == Stage::Body)
               && bodyBytes < kReadBufferSize) {
            if (parse())
                continue;
            if (socket == nullptr || (stage != Stage::Head && stage != Stage::Body)
                || socket->bytesAvailable() <= 0)
                break;
            if (inboundAt > 0) {
                inbound.remove(0, inboundAt);
                inboundAt = 0;
            }
            inbound += socket->read(kReadPieceSize);
        }
        if (socket != nullptr && peerClosed && socket->bytesAvailable() <= 0 && inboundAt == inbound.size()
            && (stage == Stage::Head || stage == Stage::Body || stage == Stage::Connecting)) {
            if (stage == Stage::Body && framing == Framing::UntilClose)
                finish();
            else if (stage == Stage::Body)
                fail(connectionFailure(QStringLiteral("соединение оборвалось до конца ответа")));
            else
                fail(connectionFailure(QStringLiteral("сервер закрыл соединение, не ответив")));
        }
        waiter.wake();
    }

    qsizetype unread() const { return inbound.size() - inboundAt; }

    // The next line of the inbound bytes without its line end, or none until
    // a whole line has arrived.
    std::optional<QByteArray> takeLine()
    {
        const qsizetype end = inbound.indexOf('\n', inboundAt);
        if (end < 0)
            return std::nullopt;
        QByteArray line = inbound.mid(inboundAt, end - inboundAt);
        inboundAt = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    }

    void takeBody(qint64 most)
    {
        const qsizetype count = qsizetype(qMin<qint64>(most, unread()));
        if (count <= 0)
            return;
        body.push_back(inbound.mid(inboundAt, count));
        bodyBytes += count;
        inboundAt += count;
    }

    // One step of taking the inbound bytes apart; false when it needs more.
    bool parse()
    {
        if (stage == Stage::Head)
            return parseHead();
        switch (framing) {
        case Framing::UntilClose:
            if (unread() == 0)
                return false;
            takeBody(unread());
            return true;
        case Framing::Length: {
            if (unread() == 0)
                return false;
            const qint64 count = qMin<qint64>(remaining, unread());
            takeBody(count);
            remaining -= count;
            if (remaining == 0)
                finish();
            return true;
        }
        case Framing::Chunked:
            return parseChunked();
        }
        return false;
    }

    bool parseHead()
    {
        qsizetype end = inbound.indexOf("\r\n\r\n", inboundAt);
        qsizetype skip = 4;
        const qsizetype bare = inbound.indexOf("\n\n", inboundAt);
        if (bare >= 0 && (end < 0 || bare < end)) {
            end = bare;
            skip = 2;
        }
        if (end < 0) {
            if (unread() > kMaxHeadSize)
                fail(connectionFailure(QStringLiteral("слишком длинный заголовок ответа")));
            return false;
        }
        const QList<QByteArray> lines = inbound.mid(inboundAt, end - inboundAt).split('\n');
        inboundAt = end + skip;
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool numeric = false;
        const int code = statusLine.value(1).toInt(&numeric);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !numeric || code < 100 || code > 599) {
            fail(connectionFailure(QStringLiteral("ответ сервера не по протоколу HTTP")));
            return false;
        }
        QList<std::pair<QByteArray, QByteArray>> fields;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r'))
                line.chop(1);
            if ((line.startsWith(' ') || line.startsWith('\t')) && !fields.isEmpty()) {
                fields.last().second += ' ' + line.trimmed();
                continue;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        if (code >= 100 && code < 200 && code != 101)
            return true; // an interim reply; the real one follows
        return onHead(code, std::move(fields));
    }

    bool onHead(int code, QList<std::pair<QByteArray, QByteArray>> fields)
    {
        QByteArray location;
        QByteArray transferEncoding;
        std::optional<QByteArray> contentLength;
        for (const auto &[name, value] : fields) {
            if (sameName(name, "location"))
                location = value;
            else if (sameName(name, "transfer-encoding"))
                transferEncoding = transferEncoding.isEmpty() ? value : transferEncoding + ',' + value;
            else if (sameName(name, "content-length")) {
                if (contentLength && *contentLength != value) {
                    fail(connectionFailure(QStringLiteral("ответ сервера с противоречивой длиной")));
                    return false;
                }
                contentLength = value;
            }
        }
        if (followsRedirects && isRedirectStatus(code) && !location.isEmpty()) {
            const QUrl target = request.url.resolved(QUrl::fromEncoded(location));
            if (target.isValid()) {
                redirectTo(target, code);
                return false;
            }
        }

        headArrived = true;
        status = code;
        headers = std::move(fields);
        if (request.timeoutScope == HttpRequest::TimeoutScope::Head)
            timer.stop();
        connectTimer.stop();

        const bool noBody = request.method == "HEAD" || code == 204 || code == 304 || code < 200;
        if (noBody) {
            finish();
            return false;
        }
        stage = Stage::Body;
        if (!transferEncoding.isEmpty()) {
            // The last coding decides; anything but chunked runs to the end
            // of the connection.
            const QByteArray last = transferEncoding.split(',').constLast().trimmed();
            framing = sameName(last, "chunked") ? Framing::Chunked : Framing::UntilClose;
            chunkStage = ChunkStage::Size;
        } else if (contentLength) {
            bool valid = false;
            remaining = contentLength->toLongLong(&valid);
            if (!valid || remaining < 0) {
                fail(connectionFailure(QStringLiteral("ответ сервера с неверной длиной")));
                return false;
            }
            framing = Framing::Length;
            if (remaining == 0) {
                finish();
                return false;
            }
        } else {
            framing = Framing::UntilClose;
        }
        return true;
    }

    bool parseChunked()
    {
        switch (chunkStage) {
        case ChunkStage::Size: {
            const std::optional<QByteArray> line = takeLine();
            if (!line)
                return false;
            const qsizetype extension = line->indexOf(';');
            const QByteArray digits = (extension < 0 ? *line : line->left(extension)).trimmed();
            bool valid = false;
            const qint64 size = digits.size() <= 15 ? digits.toLongLong(&valid, 16) : -1;
            if (!valid || size < 0) {
                fail(connectionFailure(QStringLiteral("ответ сервера с неверным блоком данных")));
                return false;
            }
            remaining = size;
            chunkStage = size == 0 ? ChunkStage::Trailer : ChunkStage::Data;
            return true;
        }
        case ChunkStage::Data: {
            if (unread() == 0)
                return false;
            const qint64 count = qMin<qint64>(remaining, unread());
            takeBody(count);
            remaining -= count;
            if (remaining == 0)
                chunkStage = ChunkStage::DataEnd;
            return true;
        }
        case ChunkStage::DataEnd: {
            const std::optional<QByteArray> line = takeLine();
            if (!line)
                return false;
            if (!line->isEmpty()) {
                fail(connectionFailure(QStringLiteral("ответ сервера с неверным блоком данных")));
                return false;
            }
            chunkStage = ChunkStage::Size;
            return true;
        }
        case ChunkStage::Trailer: {
            const std::optional<QByteArray> line = takeLine();
            if (!line)
                return false;
            if (line->isEmpty()) {
                finish();
                return false;
            }
            return true; // trailer fields are not used
        }
        }
        return false;
    }

    void redirectTo(const QUrl &target, int code)
    {
        const QString scheme = target.scheme().toLower();
        if (redirectsLeft-- <= 0) {
            fail(connectionFailure(QStringLiteral("слишком много перенаправлений")));
            return;
        }
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            fail(connectionFailure(QStringLiteral("перенаправление на адрес с неподдерживаемой схемой")));
            return;
        }
        if (request.url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")) {
            fail(connectionFailure(QStringLiteral("перенаправление с защищённого адреса на незащищённый")));
            return;
        }
        dropSocket();
        request.url = target;
        // 307 and 308 repeat the request as it was; the others ask for the
        // target with GET (a HEAD stays one).
        if (code != 307 && code != 308 && request.method != "HEAD") {
            request.method = "GET";
            request.body.clear();
            request.headers.removeIf(
                [](const auto &header) { return sameName(header.first, "content-type"); });
        }
        inbound.clear();
        inboundAt = 0;
        peerClosed = false;
        unwritten = 0;
        open();
    }

    void finish()
    {
        stage = Stage::Done;
        timer.stop();
        connectTimer.stop();
        dropSocket();
        waiter.wake();
    }

    void fail(HttpException error)
    {
        if (failure || stage == Stage::Done)
            return;
        failure = std::move(error);
        timer.stop();
        connectTimer.stop();
        dropSocket();
        waiter.wake();
    }

    // Tears the connection down at once. The socket is deleted from the event
    // loop: this may run inside one of its own signals.
    void dropSocket()
    {
        if (socket == nullptr)
            return;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        timer.stop();
        connectTimer.stop();
        dropSocket();
        waiter.wake();
    }

    // Throws when the exchange has been closed or its time limit passed.
    void throwIfClosed() const
    {
        if (closed)
            throw HttpException(HttpException::Kind::Closed, QStringLiteral("Соединение закрыто."),
                                QStringLiteral("соединение закрыто"));
    }

    // The next decoded body bytes, at most kReadPieceSize; empty when none
    // are held.
    QByteArray takePiece()
    {
        if (body.empty())
            return {};
        QByteArray piece = std::move(body.front());
        body.pop_front();
        if (piece.size() > kReadPieceSize) {
            body.push_front(piece.mid(kReadPieceSize));
            piece.truncate(kReadPieceSize);
        }
        bodyBytes -= piece.size();
        return piece;
    }
};

HttpClient::HttpClient()
    : core_(new HttpClientCore)
{
}

HttpClient::~HttpClient()
{
    core_->close();
    core_->deleteLater();
}

QCoro::Task<> HttpClient::send(HttpRequest request)
{
    HttpClientCore *core = core_;
    core->throwIfClosed();
    core->start(request);
    for (;;) {
        core->throwIfClosed();
        if (core->headArrived)
            co_return;
        if (core->failure)
            throw *core->failure;
        co_await core->waiter.wait();
    }
}

int HttpClient::status() const
{
    return core_->status;
}

QByteArray HttpClient::header(QByteArrayView name) const
{
    for (const auto &[key, value] : core_->headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QCoro::Task<QByteArray> HttpClient::read()
{
    HttpClientCore *core = core_;
    for (;;) {
        core->throwIfClosed();
        // A time-out fails at once; a broken connection after what arrived.
        if (core->failure && core->failure->kind() == HttpException::Kind::TimedOut)
            throw *core->failure;
        QByteArray piece = core->takePiece();
        if (!piece.isEmpty()) {
            core->pump(); // the socket may have waited for room
            co_return piece;
        }
        if (core->failure)
            throw *core->failure;
        if (core->stage == HttpClientCore::Stage::Done)
            co_return QByteArray();
        co_await core->waiter.wait();
    }
}

QCoro::Task<QByteArray> HttpClient::readAll()
{
    QByteArray body;
    for (;;) {
        QByteArray piece = co_await read();
        if (piece.isEmpty())
            co_return body;
        body += piece;
    }
}

void HttpClient::close()
{
    core_->close();
}

bool HttpClient::isClosed() const
{
    return core_->closed;
}

} // namespace nuv
