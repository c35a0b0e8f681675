#include "http_client.h"

#include "base/event_waiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <optional>

namespace nuv {

namespace {

// Bytes a reply may hold before the connection should stop reading ahead.
// Qt 6.4 honours it only in part: a server that sends far faster than we
// parse still gets read ahead (see bench/llm/stream_bench).
constexpr qint64 kReadBufferSize = 1 << 20;

// Most bytes one read() hands out, so a large backlog is taken apart piece by
// piece instead of being copied whole.
constexpr qint64 kReadPieceSize = 64 * 1024;

// Failures below the content, protocol and server ranges are those of the
// network, the TLS layer and proxies: no reply, or a broken one.
bool isTransportError(QNetworkReply::NetworkError error)
{
    return (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
           || error == QNetworkReply::ProtocolFailure;
}

// The statuses whose Location Qt follows unless redirects are off.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

HttpException connectTimeoutFailure(std::chrono::milliseconds limit)
{
    const QString detail = limit.count() % 1000 == 0
                               ? QStringLiteral("соединение не установлено за %1 с").arg(limit.count() / 1000)
                               : QStringLiteral("соединение не установлено за %1 мс").arg(limit.count());
    return HttpException(HttpException::Kind::Connection,
                         QStringLiteral("Ошибка соединения с сервером: ") + detail, detail);
}

HttpException transportFailure(const QNetworkReply &reply)
{
    const QString detail = reply.errorString();
    if (reply.error() == QNetworkReply::SslHandshakeFailedError)
        return HttpException(HttpException::Kind::Tls,
                             QStringLiteral("Ошибка защищённого соединения: ") + detail, detail);
    return HttpException(HttpException::Kind::Connection,
                         QStringLiteral("Ошибка соединения с сервером: ") + detail, detail);
}

} // namespace

HttpException::HttpException(Kind kind, QString message, QString detail)
    : Exception(std::move(message))
    , kind_(kind)
    , detail_(std::move(detail))
{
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

// The Qt side of one exchange. It outlives the HttpClient that owns it until
// the event loop deletes it, so the HttpClient may go at any time.
class HttpClientCore : public QObject {
public:
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr;
    QTimer timer;
    QTimer connectTimer;
    HttpRequest::TimeoutScope timeoutScope = HttpRequest::TimeoutScope::Head;
    bool followsRedirects = true;
    bool headArrived = false;
    std::optional<HttpException> timeoutFailure; // the time limit that passed
    bool closed = false;
    int status = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    EventWaiter waiter;

    HttpClientCore()
    {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this] {
            failOnTimeout(
                HttpException(HttpException::Kind::TimedOut, QStringLiteral("Сервер не ответил вовремя.")));
        });
        connectTimer.setSingleShot(true);
        connect(&connectTimer, &QTimer::timeout, this, [this] {
            failOnTimeout(connectTimeoutFailure(std::chrono::milliseconds(connectTimer.interval())));
        });
    }

    void failOnTimeout(HttpException failure)
    {
        timer.stop();
        connectTimer.stop();
        timeoutFailure = std::move(failure);
        dropReply();
        waiter.wake();
    }

    void start(const HttpRequest &request)
    {
        manager = new QNetworkAccessManager;
        QNetworkRequest qtRequest(request.url);
        bool credentials = request.carriesCredentials;
        for (const auto &[name, value] : request.headers) {
            qtRequest.setRawHeader(name, value);
            credentials = credentials || name.compare("authorization", Qt::CaseInsensitive) == 0;
        }
        followsRedirects = !credentials;
        if (credentials)
            qtRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                   QNetworkRequest::ManualRedirectPolicy);
        if (request.method == "GET")
            reply = manager->get(qtRequest);
        else if (request.method == "POST")
            reply = manager->post(qtRequest, request.body);
        else
            reply = manager->sendCustomRequest(qtRequest, request.method, request.body);
        reply->setReadBufferSize(kReadBufferSize);
        timeoutScope = request.timeoutScope;
        connect(reply, &QNetworkReply::metaDataChanged, this, &HttpClientCore::onActivity);
        connect(reply, &QNetworkReply::readyRead, this, &HttpClientCore::onActivity);
        connect(reply, &QNetworkReply::finished, this, &HttpClientCore::onActivity);
        if (request.timeout.count() > 0)
            timer.start(request.timeout);
        // The connection is up once the TLS handshake is done (encrypted) or,
        // for plain HTTP, once the request head has been written to the
        // connected socket (requestSent). socketStartedConnecting would be
        // of no use: it marks the start of connecting. Whichever comes first
        // stops the timer, and so do the reply head and the end of the reply.
        if (request.connectTimeout.count() > 0) {
            connectTimer.start(request.connectTimeout);
            connect(reply, &QNetworkReply::encrypted, &connectTimer, qOverload<>(&QTimer::stop));
            connect(reply, &QNetworkReply::requestSent, &connectTimer, qOverload<>(&QTimer::stop));
        }
    }

    void onActivity()
    {
        if (!headArrived) {
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The head of a redirect that Qt follows is not the answer: the
            // head of the request it leads to is. A redirect that ends the
            // reply without a failure was not followed and is the answer; one
            // that ends it with a failure (a loop, a less safe scheme) fails
            // the exchange.
            const bool followed = followsRedirects && code.isValid() && isRedirectStatus(code.toInt())
                                  && !(reply->isFinished() && !isTransportError(reply->error()));
            if (code.isValid() && !followed) {
                headArrived = true;
                status = code.toInt();
                headers = reply->rawHeaderPairs();
            }
        }
        if ((headArrived && timeoutScope == HttpRequest::TimeoutScope::Head) || reply->isFinished())
            timer.stop();
        if (headArrived || reply->isFinished())
            connectTimer.stop();
        waiter.wake();
    }

    // Deleting a reply that has not finished aborts its request and tears its
    // connection down (abort() would also report a second error for a reply
    // with an error status). Never called from inside a reply's signal: the
    // waiting operations resume from the event loop.
    void dropReply()
    {
        delete reply;
        reply = nullptr;
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        timer.stop();
        connectTimer.stop();
        dropReply();
        if (manager != nullptr) {
            manager->clearConnectionCache();
            manager->deleteLater();
        }
        manager = nullptr;
        waiter.wake();
    }

    // Throws when the exchange can no longer deliver anything.
    void throwIfBroken() const
    {
        if (closed)
            throw HttpException(HttpException::Kind::Closed, QStringLiteral("Соединение закрыто."));
        if (timeoutFailure)
            throw *timeoutFailure;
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
    core->throwIfBroken();
    core->start(request);
    for (;;) {
        core->throwIfBroken();
        if (core->headArrived)
            co_return;
        if (core->reply->isFinished())
            throw transportFailure(*core->reply);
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
        core->throwIfBroken();
        QNetworkReply *reply = core->reply;
        if (reply->bytesAvailable() > 0)
            co_return reply->read(kReadPieceSize);
        if (reply->isFinished()) {
            if (isTransportError(reply->error()))
                throw transportFailure(*reply);
            co_return QByteArray();
        }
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
